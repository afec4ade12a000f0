add_executable(scheduler_latency ${CMAKE_CURRENT_LIST_DIR}/scheduler_latency.cpp)
target_link_libraries(scheduler_latency PRIVATE oxbrin_core)
oxbrin_bench_usage(scheduler_latency $<TARGET_FILE:scheduler_latency>)
