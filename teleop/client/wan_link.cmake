# The DDS link between the two sites of a WAN teleoperation, shared by the
# transparent pairs' DataStreamOverWAN and by JointTeleopWAN.
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/wan_link.cpp)
