# How soon a secured link's client site links again after a restart while
# strangers hold connections to the server site's TLS port.
add_executable(wan_tunnel_restart ${CMAKE_CURRENT_LIST_DIR}/wan_tunnel_restart.cpp)
find_package(OpenSSL REQUIRED COMPONENTS SSL)
target_link_libraries(wan_tunnel_restart PRIVATE oxbrin_core OpenSSL::SSL)
target_compile_definitions(wan_tunnel_restart PRIVATE
  OXBRIN_MAKE_KEYSTORE="${PROJECT_SOURCE_DIR}/scripts/make_keystore.sh")
oxbrin_bench_usage(wan_tunnel_restart $<TARGET_FILE:wan_tunnel_restart>)
