oxbrin_add_gtest(test_base_log_time LABEL foundation DISCOVER
  SOURCES test_log.cpp test_time.cpp)
