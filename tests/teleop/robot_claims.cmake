# Robot claims between processes: a forked process holds robots, and this one
# is refused them until the holder stops or dies. No robot is contacted.
oxbrin_add_gtest(test_robot_claims_across_processes LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_robot_claims_across_processes.cpp)

# Robot claims against other users' files and directories: each scenario in a
# private mount namespace, acting as other users. Needs root; skips without.
oxbrin_add_gtest(test_robot_claims_against_other_users LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_robot_claims_against_other_users.cpp)
