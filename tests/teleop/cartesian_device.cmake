# CartesianTeleopLAN and DeviceTeleopLan against simulated robots hosted in
# the test process. Each case runs in its own process with its own robots.
if(TARGET oxbrin_sim)
  foreach(t test_cartesian_teleop_lan test_device_teleop_lan)
    oxbrin_add_gtest(${t} LABEL teleop DISCOVER TIMEOUT 180
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
    target_include_directories(${t} PRIVATE
      ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
  endforeach()
endif()

# JointTeleopLAN and CartesianTeleopLAN when a robot's target turns non-finite.
if(TARGET oxbrin_sim)
  oxbrin_add_gtest(test_lan_pair_non_finite_targets LABEL teleop DISCOVER TIMEOUT 240
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lan_pair_non_finite_targets.cpp LIBS oxbrin_sim)
  target_include_directories(test_lan_pair_non_finite_targets PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
endif()
