# The teleoperation loop against two simulated arms in this process: step
# cost, follow delay, missed periods and the boxes' timeliness count, beside a
# bare SCHED_FIFO loop measured over the same window; then two JointTeleopWAN
# sites on loopback TCP: follow delay across the link and activation
# agreement, beside a bare loopback TCP stream.
if(TARGET oxbrin_sim)
  add_executable(teleop_bench ${CMAKE_CURRENT_LIST_DIR}/teleop.cpp)
  set_target_properties(teleop_bench PROPERTIES OUTPUT_NAME teleop)
  target_link_libraries(teleop_bench PRIVATE oxbrin_core oxbrin_sim)
  # tests/teleop first: its wan_test_util.h (the sites' loopback settings).
  target_include_directories(teleop_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/teleop
    ${PROJECT_SOURCE_DIR}/tests/middleware)
  oxbrin_bench_usage(teleop $<TARGET_FILE:teleop_bench>)
endif()
