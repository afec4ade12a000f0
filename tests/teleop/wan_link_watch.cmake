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
