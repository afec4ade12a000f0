# Simulated robot brought up as a user would, streaming a small TCP circle at
# 1 kHz in real-time Cartesian mode.
if(TARGET oxbrin_sim)
  add_executable(stream_circle ${CMAKE_CURRENT_LIST_DIR}/stream_circle.cpp)
  target_link_libraries(stream_circle PRIVATE oxbrin_core oxbrin_sim)
endif()
