# The process's exit hook: what still runs is stopped, loops before services.
oxbrin_add_gtest(test_base_exit_hold LABEL foundation SOURCES test_exit_hold.cpp)
