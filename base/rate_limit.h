#pragma once
// The rate limit of console lines written by real-time threads: one line of
// a kind per interval (a second) at most. Each kind of line owns one
// RateLimit; every layer uses this one.

#include <time.h>

#include <atomic>
#include <cstdint>

namespace oxbrin {
namespace base {

// Lets a kind of line through at most once per interval (a second unless
// told otherwise); the first call lets it through. Lock-free and
// allocation-free; several threads may ask at once and exactly one of them
// gets the slot. Times are monotonic-clock nanoseconds.
class RateLimit {
 public:
  static constexpr int64_t kSecondNs = 1000000000;

  explicit RateLimit(int64_t interval_ns = kSecondNs) noexcept : interval_ns_(interval_ns) {}

  // True when the last line let through is at least one interval older than
  // now_ns (and claims the slot).
  bool Allow(int64_t now_ns) noexcept {
    int64_t last = last_ns_.load(std::memory_order_relaxed);
    while (now_ns - last >= interval_ns_) {
      if (last_ns_.compare_exchange_weak(last, now_ns, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // The same on the monotonic clock.
  bool Allow() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Allow(static_cast<int64_t>(ts.tv_sec) * kSecondNs + ts.tv_nsec);
  }
  // Forgets the last line: the next call lets one through.
  void Reset() noexcept { last_ns_.store(INT64_MIN / 2, std::memory_order_relaxed); }

 private:
  const int64_t interval_ns_;
  std::atomic<int64_t> last_ns_{INT64_MIN / 2};
};

}  // namespace base
}  // namespace oxbrin
