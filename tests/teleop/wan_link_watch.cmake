# What a link between sites says about its peer (authentication), with a
# keystore made by scripts/make_keystore.sh.
oxbrin_add_gtest(test_wan_link_watch LABEL teleop DISCOVER KEYSTORE TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wan_link_watch.cpp)
target_include_directories(test_wan_link_watch PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})
# A link that comes up dead is rebuilt; one whose peer is absent is not.
oxbrin_add_gtest(test_wan_link_heal LABEL teleop DISCOVER KEYSTORE TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wan_link_heal.cpp)
target_include_directories(test_wan_link_heal PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})
# What the robot's box and a link's peer hear of a client whose CPU another
# process's lowest-priority real-time thread holds; alone, as that load would
# hold other tests' threads too.
oxbrin_add_gtest(test_client_realtime_load LABEL teleop SERIAL KEYSTORE TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_realtime_load.cpp LIBS oxbrin_sim)
target_include_directories(test_client_realtime_load PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})
