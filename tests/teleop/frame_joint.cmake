# Common types, network checks, the class frame, bring-up and JointTeleopLAN.
oxbrin_add_gtest(test_teleop_frame_common LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_teleop_frame_common.cpp)
target_include_directories(test_teleop_frame_common PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
if(TARGET oxbrin_sim)
  target_link_libraries(test_teleop_frame_common PRIVATE oxbrin_sim)
endif()

# The frame's pieces; the loop cases run a real-time scheduler each.
oxbrin_add_gtest(test_teleop_frame LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_teleop_frame.cpp)
target_include_directories(test_teleop_frame PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
if(TARGET oxbrin_sim)
  target_link_libraries(test_teleop_frame PRIVATE oxbrin_sim)
endif()

if(TARGET oxbrin_sim)
  # The bring-up sequence against simulated robots; each case its own box.
  oxbrin_add_gtest(test_teleop_frame_bringup LABEL teleop DISCOVER TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_teleop_frame_bringup.cpp LIBS oxbrin_sim)
  target_include_directories(test_teleop_frame_bringup PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
endif()

if(TARGET oxbrin_sim)
  # JointTeleopLAN against two simulated arms; each case its own box and loop.
  foreach(t test_joint_teleop_lan test_joint_teleop_lan_run)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
      oxbrin_add_gtest(${t} LABEL teleop DISCOVER TIMEOUT 180
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
      target_include_directories(${t} PRIVATE
        ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
    endif()
  endforeach()
endif()

if(TARGET oxbrin_sim)
  # A hundred teleoperation objects built and deleted one after the other in
  # one process (a few minutes on a loaded machine).
  oxbrin_add_gtest(test_teleop_objects_per_process LABEL teleop TIMEOUT 900
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_teleop_objects_per_process.cpp LIBS oxbrin_sim)
  target_include_directories(test_teleop_objects_per_process PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/teleop)
endif()
