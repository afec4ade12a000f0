# Robot client against the simulated control box in a second process.
if(TARGET oxbrin_sim)
  add_executable(robot_client ${CMAKE_CURRENT_LIST_DIR}/robot_client.cpp)
  target_link_libraries(robot_client PRIVATE oxbrin_sim oxbrin_core)
  oxbrin_bench_usage(robot_client $<TARGET_FILE:robot_client>)
endif()
