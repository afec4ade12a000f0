# TransparentCartesianTeleopWAN: one WAN link and transparent WAN control
# client per pair, run by one scheduler per object. What it shares with the
# LAN class is header-only (transparent_frame.h).
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/transparent_cartesian_teleop_wan.cpp)
