# Included by the top-level CMakeLists.txt when OXBRIN_BUILD_FUZZ is on, before
# any target exists: every object of the build gets libFuzzer's coverage
# instrumentation and ASan+UBSan, so that the harnesses in fuzz/ see into the
# message types, the robot client and the simulator they link.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "OXBRIN_BUILD_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14 "
                      "-DCMAKE_C_COMPILER=clang-14); found ${CMAKE_CXX_COMPILER_ID}")
endif()
if(NOT OXBRIN_SANITIZER STREQUAL "")
  message(FATAL_ERROR "OXBRIN_BUILD_FUZZ brings its own sanitizers: leave OXBRIN_SANITIZER empty")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
