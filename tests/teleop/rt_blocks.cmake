# The real-time building blocks of the teleoperation classes, without robots
# or links (pure logic on simulated clocks; also run under ThreadSanitizer).
oxbrin_add_gtest(test_activation_agreement LABEL teleop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_activation_agreement.cpp)
oxbrin_add_gtest(test_mailbox LABEL teleop SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mailbox.cpp)
oxbrin_add_gtest(test_triple_buffer LABEL teleop TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_triple_buffer.cpp)
oxbrin_add_gtest(test_sample_queue LABEL teleop TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sample_queue.cpp)
# Clock, warning rate limit, command limiter, velocity guard.
oxbrin_add_gtest(test_rt_blocks LABEL teleop DISCOVER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rt_blocks.cpp)
# When a step calls a robot's mode a mismatch (a fault's stream behind).
oxbrin_add_gtest(test_mode_verdict LABEL teleop SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mode_verdict.cpp)
