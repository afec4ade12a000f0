# The command limiter every class streams through (the clock and the
# warning rate limit it uses are header-only: clock.h, rate_limit.h).
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/command_limiter.cpp)
