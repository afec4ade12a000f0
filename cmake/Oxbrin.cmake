# Helpers shared by the project's CMake files.

# The tests that CI also runs under ThreadSanitizer (scripts/tsan_subset.sh):
# those of our own concurrency whose verdict hangs neither on DDS nor on the
# machine's speed. A test joins with the TSAN keyword of oxbrin_add_gtest;
# this target builds them all, and ctest finds them by the label `tsan`.
add_custom_target(tsan_subset)

# In a sanitizer build the code runs 5-15 times slower, and a test that runs
# real-time loops (simulated arms at 1 kHz, a teleoperation pair) beside
# others of its kind misses so many ticks that its robots lose the client's
# heartbeat or its bodies never integrate (a step late by more than two
# periods only holds). Such tests (the teleop label and the Python tests)
# take this lock there: one at a time, beside the lighter tests.
set(OXBRIN_SANITIZED_LOOP_LOCK oxbrin_sanitized_realtime_loop)

# oxbrin_add_gtest(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>]
#                  [DISCOVER] [SERIAL] [TSAN] [KEYSTORE] [TIMEOUT <s>])
# A GoogleTest executable linked against the core library and registered with
# ctest under <label>. DISCOVER registers every test case on its own (more
# parallelism); without it the executable is one ctest test (use that for
# fixtures that are expensive to set up, like a running scheduler). TSAN puts
# it in the ThreadSanitizer subset (label `tsan`, target tsan_subset).
# KEYSTORE: the test makes keystores (OXBRIN_MAKE_KEYSTORE names the script)
# and runs secured links; under AddressSanitizer its allocations are unwound
# in full (see scripts/sanitize.sh).
# A run whose every case skipped (tests/common/gtest_main.cpp) counts as
# skipped in ctest, not as passed.
function(oxbrin_add_gtest name)
  cmake_parse_arguments(T "DISCOVER;SERIAL;TSAN;KEYSTORE" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE oxbrin_core GTest::gtest GTest::gmock oxbrin_gtest_main ${T_LIBS})
  if(TARGET oxbrin_test_netns)
    # Run (and list) the cases through the test launcher (tests/CMakeLists.txt).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${OXBRIN_TEST_LAUNCHER}")
    add_dependencies(${name} oxbrin_test_netns)
  endif()
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  if(OXBRIN_SANITIZER AND T_LABEL STREQUAL "teleop")
    # A sanitizer build's 1 kHz loops keep their pace only one test at a time.
    list(APPEND props RESOURCE_LOCK ${OXBRIN_SANITIZED_LOOP_LOCK})
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_KEYSTORE)
    target_compile_definitions(${name} PRIVATE
      OXBRIN_MAKE_KEYSTORE="${PROJECT_SOURCE_DIR}/scripts/make_keystore.sh")
    if(OXBRIN_SANITIZER STREQUAL "address")
      # Fast DDS's authentication plugin leaks through libcrypto, which has no
      # frame pointers: only the full unwinder reaches the plugin's frames
      # that scripts/sanitizers/lsan.supp names, and tells its leaks from
      # those of our own OpenSSL use (the tunnel and keystore checks of the
      # secured link, which only these tests run).
      list(APPEND props ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
    endif()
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

# Python tests and examples (stdlib unittest, run by the 3.13 interpreter).
# OXBRIN_PYTHON_TESTS: whether the interpreter can load this build's modules:
# not in a fuzzing or ThreadSanitizer build (their runtimes cannot come into a
# running, uninstrumented interpreter); in an AddressSanitizer build with the
# runtime preloaded (oxbrin_python_test_env).
if(OXBRIN_BUILD_FUZZ OR OXBRIN_SANITIZER STREQUAL "thread")
  set(OXBRIN_PYTHON_TESTS OFF)
else()
  set(OXBRIN_PYTHON_TESTS ON)
endif()
if(OXBRIN_SANITIZER STREQUAL "address")
  # The compiler's own runtime, the one the modules were linked against.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE OXBRIN_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${OXBRIN_LIBASAN}" OR NOT EXISTS "${OXBRIN_LIBASAN}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not name its libasan.so: no Python tests "
                        "can run in this AddressSanitizer build")
  endif()
  # The C++ runtime, preloaded right after it: the runtime resolves the real
  # __cxa_throw when it starts, and the interpreter does not link libstdc++,
  # so without it the first C++ exception a module throws stops the process
  # in a CHECK of the runtime's throw interceptor.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
    OUTPUT_VARIABLE OXBRIN_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${OXBRIN_LIBSTDCXX}" OR NOT EXISTS "${OXBRIN_LIBSTDCXX}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not name its libstdc++.so.6: no Python tests "
                        "can run in this AddressSanitizer build")
  endif()
endif()

# oxbrin_python_test_env(<tests...>)
# In an AddressSanitizer build, runs the tests' interpreter (and the
# interpreters and programs they start) with the sanitizer's runtime
# preloaded (and the C++ runtime after it), after whatever LD_PRELOAD already
# holds (scripts/sanitize.sh puts its Fast DDS delete shim there, which must
# come before the runtime), with
# ASAN_OPTIONS for CPython added to the caller's:
#   detect_leaks=0: the interpreter keeps its objects and the modules' statics
#     to the end and frees not all of them; LeakSanitizer would report them
#     all at every exit. Leaks of our code are the C++ tests' to find.
# PYTHONMALLOC=malloc: objects come from malloc, not from CPython's arenas,
# so that the runtime sees each one (a use after free or an overflow of an
# object that the bindings hold is reported).
# Elsewhere: nothing.
function(oxbrin_python_test_env)
  if(NOT OXBRIN_SANITIZER STREQUAL "address")
    return()
  endif()
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK ${OXBRIN_SANITIZED_LOOP_LOCK})
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT_MODIFICATION
    "LD_PRELOAD=path_list_append:${OXBRIN_LIBASAN};LD_PRELOAD=path_list_append:${OXBRIN_LIBSTDCXX};ASAN_OPTIONS=string_append::detect_leaks=0;PYTHONMALLOC=set:malloc")
endfunction()
