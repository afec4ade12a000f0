oxbrin_add_gtest(test_base_math_utils LABEL foundation DISCOVER SOURCES test_math_utils.cpp)
oxbrin_add_gtest(test_base_frame LABEL foundation DISCOVER SOURCES test_frame.cpp)
