# Helpers shared by the project's CMake files.

# The tests that CI also runs under ThreadSanitizer (scripts/tsan_subset.sh):
# those of our own concurrency whose verdict hangs neither on DDS nor on the
# machine's speed. A test joins with the TSAN keyword of oxbrin_add_gtest;
# this target builds them all, and ctest finds them by the label `tsan`.
add_custom_target(tsan_subset)

# oxbrin_add_gtest(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>]
#                  [DISCOVER] [SERIAL] [TSAN] [TIMEOUT <s>])
# A GoogleTest executable linked against the core library and registered with
# ctest under <label>. DISCOVER registers every test case on its own (more
# parallelism); without it the executable is one ctest test (use that for
# fixtures that are expensive to set up, like a running scheduler). TSAN puts
# it in the ThreadSanitizer subset (label `tsan`, target tsan_subset).
function(oxbrin_add_gtest name)
  cmake_parse_arguments(T "DISCOVER;SERIAL;TSAN" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE oxbrin_core GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  if(TARGET oxbrin_test_netns)
    # Run (and list) the cases through the test launcher (tests/CMakeLists.txt).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${OXBRIN_TEST_LAUNCHER}")
    add_dependencies(${name} oxbrin_test_netns)
  endif()
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_DISCOVER)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    add_test(NAME ${name} COMMAND ${OXBRIN_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${props})
  endif()
  if(T_TSAN)
    add_dependencies(tsan_subset ${name})
    if(T_DISCOVER)
      # The cases are known only once discovered: a script that ctest reads
      # after the discovery's own labels them.
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan_label.cmake)
      file(WRITE ${script}
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABEL};tsan\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    else()
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};tsan")
    endif()
  endif()
endfunction()
