# The velocity guard's test of an arm's joint speeds.
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/velocity_guard.cpp)
