# CartesianTeleopLAN and DeviceTeleopLan.
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cartesian_teleop_lan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_teleop_lan.cpp)
