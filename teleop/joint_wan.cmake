# JointTeleopWAN: one local robot coupled over a DDS TCP link with the robot
# of a peer site.
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/joint_teleop_wan.cpp)
