# The priority-inheritance mutexes shared by real-time steps and other threads.
oxbrin_add_gtest(test_base_pi_mutex LABEL foundation DISCOVER TSAN SOURCES test_pi_mutex.cpp)
