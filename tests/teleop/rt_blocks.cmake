# The real-time building blocks of the teleoperation classes, without robots
# or links (pure logic on simulated clocks; also run under ThreadSanitizer).
oxbrin_add_gtest(test_activation_agreement LABEL teleop TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_activation_agreement.cpp)
oxbrin_add_gtest(test_mailbox LABEL teleop TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mailbox.cpp)
