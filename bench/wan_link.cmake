# Copies per sample and one-way delay of the link between sites (TCP, with and
# without DDS Security) beside a raw TCP socket.
add_executable(wan_link ${CMAKE_CURRENT_LIST_DIR}/wan_link.cpp)
target_link_libraries(wan_link PRIVATE oxbrin_core)
target_compile_definitions(wan_link PRIVATE
  OXBRIN_MAKE_KEYSTORE="${PROJECT_SOURCE_DIR}/scripts/make_keystore.sh")
oxbrin_bench_usage(wan_link $<TARGET_FILE:wan_link>)
