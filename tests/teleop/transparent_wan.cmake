# TransparentCartesianTeleopWAN: C++ cases with both sites in the test process
# (simulated robots hosted there), and the two-process run from Python, each
# site a process of its own with its own simulated control box.
if(TARGET oxbrin_sim)
  set(t test_transparent_cartesian_teleop_wan)
  oxbrin_add_gtest(${t} LABEL teleop DISCOVER TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
  target_include_directories(${t} PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware
    ${CMAKE_CURRENT_LIST_DIR})
endif()

# The two sites as two processes from Python, each hosting its own simulated
# robot. Judged against timing: alone, like the other run cases.
if(TARGET oxbrinqev AND TARGET oxbrinsim AND OXBRIN_PYTHON_TESTS)
  add_test(NAME python_run_transparent_wan_two_sites
    COMMAND ${OXBRIN_TEST_LAUNCHER} ${OXBRIN_PYTHON_EXECUTABLE} -B
      ${PROJECT_SOURCE_DIR}/tests/python/run_transparent_wan_two_sites.py -v)
  set_tests_properties(python_run_transparent_wan_two_sites PROPERTIES
    LABELS "teleop;python"
    RUN_SERIAL TRUE
    TIMEOUT 180
    SKIP_REGULAR_EXPRESSION "OK \\(skipped="
    ENVIRONMENT "PYTHONPATH=${OXBRIN_PYTHON_DIR}:${PROJECT_SOURCE_DIR}/tests/python")
  oxbrin_python_test_env(python_run_transparent_wan_two_sites)
endif()

# A flood of TCP connections to a running site, whose process is a child of
# the test: its resident memory and its streaming are judged.
if(TARGET oxbrin_sim)
  set(t test_wan_connection_flood)
  oxbrin_add_gtest(${t} LABEL teleop KEYSTORE TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
  target_include_directories(${t} PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware
    ${CMAKE_CURRENT_LIST_DIR})
endif()
