# CDR cost of the streamed messages and the one-way latency of motion commands
# between two processes over UDP, shared memory and TCP (loopback).
add_executable(msgs_middleware ${CMAKE_CURRENT_LIST_DIR}/msgs_middleware.cpp)
target_link_libraries(msgs_middleware PRIVATE oxbrin_core)
oxbrin_bench_usage(msgs_middleware $<TARGET_FILE:msgs_middleware>)
