# The frame every teleoperation class is built from, the bring-up sequence of
# the joint, Cartesian and device classes, and JointTeleopLAN.
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bringup.cpp)
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/joint_teleop_lan.cpp)
