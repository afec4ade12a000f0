# TransparentCartesianTeleopLAN against simulated robots hosted in the test
# process; each case its own box and scheduler.
if(TARGET oxbrin_sim)
  foreach(t test_transparent_cartesian_teleop_lan test_transparent_cartesian_teleop_lan_run)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
      oxbrin_add_gtest(${t} LABEL teleop DISCOVER TIMEOUT 180
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
      target_include_directories(${t} PRIVATE
        ${PROJECT_SOURCE_DIR}/tests/robot ${CMAKE_CURRENT_LIST_DIR})
    endif()
  endforeach()
endif()
