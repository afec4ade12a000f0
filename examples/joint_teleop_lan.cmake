# Two simulated arms in this process coupled by JointTeleopLAN; a scripted
# hand guides the leader and the follower tracks it.
if(TARGET oxbrin_sim)
  add_executable(joint_teleop_lan ${CMAKE_CURRENT_LIST_DIR}/joint_teleop_lan.cpp)
  target_link_libraries(joint_teleop_lan PRIVATE oxbrin_core oxbrin_sim)
  add_test(NAME joint_teleop_lan_help COMMAND ${CMAKE_CURRENT_LIST_DIR}/expect_help.sh $<TARGET_FILE:joint_teleop_lan>)
  set_tests_properties(joint_teleop_lan_help PROPERTIES LABELS sim)
endif()
