# Transparent Cartesian teleoperation across sites: the WAN link of a pair
# and the control client of the site's robot.
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_stream_over_wan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transparent_wan_client.cpp)
# What the LAN and the WAN client share (rate limit, settings of a side).
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/client_common.cpp)
