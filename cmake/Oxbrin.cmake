# Helpers shared by the project's CMake files.

# oxbrin_add_gtest(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>]
#                  [DISCOVER] [SERIAL] [TIMEOUT <s>])
# A GoogleTest executable linked against the core library and registered with
# ctest under <label>. DISCOVER registers every test case on its own (more
# parallelism); without it the executable is one ctest test (use that for
# fixtures that are expensive to set up, like a running scheduler).
function(oxbrin_add_gtest name)
  cmake_parse_arguments(T "DISCOVER;SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE oxbrin_core GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_DISCOVER)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  endif()
endfunction()
