# How soon a secured link's client site links again after a restart while
# idle connections are kept open against the server site's TLS port.
add_executable(wan_tunnel_restart ${CMAKE_CURRENT_LIST_DIR}/wan_tunnel_restart.cpp)
target_link_libraries(wan_tunnel_restart PRIVATE oxbrin_core)
target_compile_definitions(wan_tunnel_restart PRIVATE
  OXBRIN_MAKE_KEYSTORE="${PROJECT_SOURCE_DIR}/scripts/make_keystore.sh")
oxbrin_bench_usage(wan_tunnel_restart $<TARGET_FILE:wan_tunnel_restart>)
