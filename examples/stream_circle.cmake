# Simulated robot brought up as a user would, streaming a small TCP circle at
# 1 kHz in real-time Cartesian mode.
if(TARGET oxbrin_sim)
  add_executable(stream_circle ${CMAKE_CURRENT_LIST_DIR}/stream_circle.cpp)
  target_link_libraries(stream_circle PRIVATE oxbrin_core oxbrin_sim)
  foreach(args "3x" "-1" "nan" "5;0.3" "5;abc" "1;0.01;3")
    string(MAKE_C_IDENTIFIER "${args}" id)
    add_test(NAME stream_circle_refuses_${id}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/expect_usage_error.sh $<TARGET_FILE:stream_circle> ${args})
    set_tests_properties(stream_circle_refuses_${id} PROPERTIES LABELS sim)
  endforeach()
  add_test(NAME stream_circle_help COMMAND ${CMAKE_CURRENT_LIST_DIR}/expect_help.sh $<TARGET_FILE:stream_circle>)
  set_tests_properties(stream_circle_help PROPERTIES LABELS sim)
endif()
