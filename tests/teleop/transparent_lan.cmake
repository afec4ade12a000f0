# TransparentCartesianTeleopLAN against simulated robots hosted in the test
# process; each case its own box and scheduler.
if(TARGET oxbrin_sim)
  # The run cases judge motion against timing (how far a follower gets in 2 s,
  # feedback within a few cycles): they run alone, not beside the suite's other
  # real-time tests.
  foreach(t test_transparent_cartesian_teleop_lan test_transparent_cartesian_teleop_lan_run)
    set(serial "")
    if(t MATCHES "_run$")
      set(serial SERIAL)
    endif()
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
      oxbrin_add_gtest(${t} LABEL teleop DISCOVER TIMEOUT 180 ${serial}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
      target_include_directories(${t} PRIVATE
        ${PROJECT_SOURCE_DIR}/tests/robot ${CMAKE_CURRENT_LIST_DIR})
    endif()
  endforeach()
endif()
