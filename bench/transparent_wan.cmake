# The transparent WAN client: both sites of one pair in this process on
# loopback with simulated arms; the step's cost, the delay the supervision
# measures and how fast a lost leader disengages the follower.
if(TARGET oxbrin_sim)
  add_executable(transparent_wan ${CMAKE_CURRENT_LIST_DIR}/transparent_wan.cpp)
  target_link_libraries(transparent_wan PRIVATE oxbrin_sim oxbrin_core)
  # tests/teleop first: its wan_test_util.h, not the middleware tests' one.
  target_include_directories(transparent_wan PRIVATE ${PROJECT_SOURCE_DIR}/tests/teleop
    ${PROJECT_SOURCE_DIR}/tests/middleware)
  oxbrin_bench_usage(transparent_wan $<TARGET_FILE:transparent_wan>)
endif()
