#pragma once
// The one monotonic clock of the real-time code: nanoseconds since an
// arbitrary start, never going back, unaffected by changes of the wall
// clock. Building blocks that decide by time take `now_ns` as an argument,
// so that tests can drive them with a clock of their own.

#include <cstdint>
#include <ctime>

namespace oxbrin {
namespace qev {
namespace rt {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Now on the monotonic clock, in nanoseconds. Lock-free, allocation-free.
inline int64_t MonotonicNs() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Now on the monotonic clock, in whole milliseconds.
inline int64_t MonotonicMs() noexcept { return MonotonicNs() / kNsPerMs; }

// A box time (any record with `sec` and `nanosec`) in ns.
template <typename BoxTime>
constexpr int64_t BoxTimeNs(const BoxTime& time) noexcept {
  return static_cast<int64_t>(time.sec) * kNsPerSecond + static_cast<int64_t>(time.nanosec);
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
