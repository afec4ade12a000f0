# pair_memory_bench: the Python benchmark bench/pair_memory.py (resident and
# locked memory, threads and the step threads' page faults of a process with
# one pair), started with the 3.13 interpreter and this build's modules on its
# path, against this build's oxbrin-sim.
if(TARGET oxbrinqev AND TARGET oxbrin-sim)
  file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/pair_memory_bench
    CONTENT "#!/bin/sh
# Memory, threads and page faults of a process driving one LAN pair.
OXBRIN_SIM_EXE=\"$<TARGET_FILE:oxbrin-sim>\" PYTHONPATH=\"${OXBRIN_PYTHON_DIR}\${PYTHONPATH:+:\$PYTHONPATH}\" exec \"${OXBRIN_PYTHON_EXECUTABLE}\" \"${CMAKE_CURRENT_LIST_DIR}/pair_memory.py\" \"\$@\"
"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Built with the modules and the simulator it runs.
  add_custom_target(pair_memory_bench ALL DEPENDS oxbrinqev oxbrinzul oxbrin-sim)
  oxbrin_bench_usage(pair_memory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/pair_memory_bench)
endif()
