#pragma once
// Whether the tests run in a sanitizer build (scripts/sanitize.sh).
//
// Sanitizer builds run the code 5-15 times slower. Checks of speed (how far an
// arm got in a given time, how many commands a 1 kHz loop sent, tracking
// tolerances of a real-time loop) are the optimised build's to hold: a
// sanitizer build skips them with SkipSpeedCheckIfSanitized and keeps every
// check of correctness.

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// How much longer than in the optimised build waits for progress should be.
inline double SanitizerTimeScale() { return kSanitizerBuild ? 10.0 : 1.0; }

// Ends the test as skipped in a sanitizer build, naming the speed check
// (`what`) that the optimised build holds.
#define SKIP_SPEED_CHECK_IF_SANITIZED(what)                                           \
  do {                                                                                \
    if (::kSanitizerBuild)                                                            \
      GTEST_SKIP() << "speed-dependent (" << (what)                                   \
                   << "): sanitizer builds run several times slower; checked in the " \
                      "optimised build";                                              \
  } while (0)
