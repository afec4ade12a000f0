# Process-wide piece the teleoperation classes share: the claims that keep
# one robot to one running teleoperation (the exit hold is in base/).
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/robot_claims.cpp)
