# Control laws of transparent teleoperation: one robot's side (states,
# kinematics), its virtual body, the guards and the wrench combination.
# The bring-up of a robot and the LAN client of one pair build on them.
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/robot_side.cpp
  ${CMAKE_CURRENT_LIST_DIR}/states_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mode_cause.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guards.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wrench_combination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transparent_bringup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transparent_lan_client.cpp)
