# The null-space posture setters of every class, on running pairs of
# simulated arms hosted in the test process (the WAN pair's two sites too,
# linked over loopback TCP on a free port).
if(TARGET oxbrin_sim)
  set(t test_null_space_postures)
  oxbrin_add_gtest(${t} LABEL teleop TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
  target_include_directories(${t} PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware
    ${CMAKE_CURRENT_LIST_DIR})
endif()
