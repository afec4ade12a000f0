# Common types, network checks, the class frame, bring-up and JointTeleopLAN.
oxbrin_add_gtest(test_teleop_frame_common LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_teleop_frame_common.cpp)
target_include_directories(test_teleop_frame_common PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
if(TARGET oxbrin_sim)
  target_link_libraries(test_teleop_frame_common PRIVATE oxbrin_sim)
endif()
