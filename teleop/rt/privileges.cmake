# The real-time privileges check every teleoperation class runs first.
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/privileges.cpp)
