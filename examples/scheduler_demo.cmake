add_executable(scheduler_demo ${CMAKE_CURRENT_LIST_DIR}/scheduler_demo.cpp)
target_link_libraries(scheduler_demo PRIVATE oxbrin_core)
foreach(args "3x" "0" "1;2")
  string(MAKE_C_IDENTIFIER "${args}" id)
  add_test(NAME scheduler_demo_refuses_${id}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/expect_usage_error.sh $<TARGET_FILE:scheduler_demo> ${args})
  set_tests_properties(scheduler_demo_refuses_${id} PROPERTIES LABELS foundation)
endforeach()
