# How the two sites of a joint WAN teleoperation agree on their activation.
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/activation_agreement.cpp)
