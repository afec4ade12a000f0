# teleop_python_bench: the Python benchmark bench/teleop_python.py, started
# with the 3.13 interpreter and this build's modules on its path.
if(TARGET oxbrinqev AND TARGET oxbrinsim)
  file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/teleop_python_bench
    CONTENT "#!/bin/sh
# 1 kHz JointTeleopLAN loop with the Python main thread idle, then busy.
PYTHONPATH=\"${OXBRIN_PYTHON_DIR}\${PYTHONPATH:+:\$PYTHONPATH}\" exec \"${OXBRIN_PYTHON_EXECUTABLE}\" \"${CMAKE_CURRENT_LIST_DIR}/teleop_python.py\" \"\$@\"
"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Built with the modules it loads.
  add_custom_target(teleop_python_bench ALL DEPENDS oxbrinqev oxbrinzul oxbrinsim)
  oxbrin_bench_usage(teleop_python ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/teleop_python_bench)
endif()
