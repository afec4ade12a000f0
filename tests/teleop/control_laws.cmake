# Control laws of transparent teleoperation (robot side, virtual body, guards,
# wrench combination) and the WAN link's receive side: unit tests without
# robots.
oxbrin_add_gtest(test_control_laws LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_laws_vb.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_control_laws_guards.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_control_laws_combination.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_control_laws_side.cpp)
target_include_directories(test_control_laws PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/model ${PROJECT_SOURCE_DIR}/tests/robot ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(test_control_laws PRIVATE OXBRIN_ROBOTS_DIR="${PROJECT_SOURCE_DIR}/sim/robots")

# The WAN link's receive side, without DDS.
oxbrin_add_gtest(test_wan_inbox LABEL teleop TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wan_inbox.cpp)

# Interposes malloc: an executable of its own.
oxbrin_add_gtest(test_control_laws_no_alloc LABEL teleop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_laws_no_alloc.cpp)
target_include_directories(test_control_laws_no_alloc PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/model ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(test_control_laws_no_alloc PRIVATE OXBRIN_ROBOTS_DIR="${PROJECT_SOURCE_DIR}/sim/robots")

# The LAN client of one pair against two simulated robots (in-process box).
if(TARGET oxbrin_sim)
  oxbrin_add_gtest(test_transparent_lan_client LABEL teleop DISCOVER TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transparent_lan_client.cpp LIBS oxbrin_sim)
  target_include_directories(test_transparent_lan_client PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/model ${PROJECT_SOURCE_DIR}/tests/robot ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(test_transparent_lan_client PRIVATE
    OXBRIN_ROBOTS_DIR="${PROJECT_SOURCE_DIR}/sim/robots")

  oxbrin_add_gtest(test_transparent_bringup LABEL teleop DISCOVER TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transparent_bringup.cpp LIBS oxbrin_sim)
  target_include_directories(test_transparent_bringup PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${CMAKE_CURRENT_LIST_DIR})
endif()
