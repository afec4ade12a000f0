# Common types, name tables and constants of the teleoperation kit, and the
# network-settings checks.
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config.cpp)
