# TransparentCartesianTeleopLAN with two pairs of simulated arms hosted in
# the benchmark's own process (the simulator's command hooks time the
# feedback), beside a bare SCHED_FIFO loop.
if(TARGET oxbrin_sim)
  add_executable(teleop_transparent ${CMAKE_CURRENT_LIST_DIR}/teleop_transparent.cpp)
  target_link_libraries(teleop_transparent PRIVATE oxbrin_sim oxbrin_core)
  oxbrin_bench_usage(teleop_transparent $<TARGET_FILE:teleop_transparent>)
endif()
