# Whether the link between sites keeps streaming over Fast DDS's TLS TCP
# channel, beside plain TCP (both secured by DDS Security).
add_executable(wan_tls ${CMAKE_CURRENT_LIST_DIR}/wan_tls.cpp)
target_link_libraries(wan_tls PRIVATE oxbrin_core)
target_compile_definitions(wan_tls PRIVATE
  OXBRIN_MAKE_KEYSTORE="${PROJECT_SOURCE_DIR}/scripts/make_keystore.sh")
oxbrin_bench_usage(wan_tls $<TARGET_FILE:wan_tls>)
