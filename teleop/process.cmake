# Process-wide pieces the teleoperation classes share: the exit hold of every
# live loop, and the claims that keep one robot to one running teleoperation.
target_sources(oxbrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/exit_hold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robot_claims.cpp)
