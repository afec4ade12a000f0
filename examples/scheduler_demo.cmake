add_executable(scheduler_demo ${CMAKE_CURRENT_LIST_DIR}/scheduler_demo.cpp)
target_link_libraries(scheduler_demo PRIVATE oxbrin_core)
