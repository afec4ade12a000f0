#pragma once
// Waiting in a test for something that must happen.
//
// The bound a test gives is what an idle machine needs; a loaded one (other
// test processes beside it, two cores, a sanitizer build) can take many
// times that. So a wait allows at least kWaitBoundS: its bound only ends a
// hang, and no verdict depends on the machine's speed. A check that
// something does NOT happen sleeps its time and looks once instead.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace oxbrin {
namespace testwait {

constexpr double kWaitBoundS = 30.0;

// Polls `pred` every `poll` until it holds or max(timeout_s, kWaitBoundS)
// passed; its last value.
inline bool Until(const std::function<bool()>& pred, double timeout_s,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::max(timeout_s, kWaitBoundS)));
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

// As Until, but false as soon as `hopeless` holds (and `pred` does not): what
// the wait is for can then no longer come (the robot's box left the mode a
// stream needs, the loop that would do it has ended), and a test that failed
// goes on to its end instead of waiting out the bound at each later check.
inline bool UntilUnless(const std::function<bool()>& pred, const std::function<bool()>& hopeless,
                        double timeout_s,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  return Until([&] { return pred() || hopeless(); }, timeout_s, poll) && pred();
}

// For a trial that may end either way (a loaded machine's stall can spoil
// it, and it is then run again): polls `pred` until it holds or `timeout_s`
// passed, with no floor; its last value.
inline bool WithinOrNot(const std::function<bool()>& pred, double timeout_s,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeout_s));
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

// Waits until what `read` returns moves by no more than `tolerance` (in any
// of its values) over a window of `window_s` (a stream falls silent, an arm
// comes to rest): true then, false if it still moves after kWaitBoundS. On a
// loaded machine what was already on its way when the wait began may still
// land first.
inline bool Settles(const std::function<std::vector<double>()>& read, double window_s,
                    double tolerance = 0.0) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(kWaitBoundS));
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(window_s));
  std::vector<double> before = read();
  while (true) {
    std::this_thread::sleep_for(window);
    const std::vector<double> now = read();
    bool still = now.size() == before.size();
    for (size_t i = 0; still && i < now.size(); ++i) {
      still = std::fabs(now[i] - before[i]) <= tolerance;
    }
    if (still) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    before = now;
  }
}

inline bool Settles(const std::function<double()>& read, double window_s,
                    double tolerance = 0.0) {
  return Settles(std::function<std::vector<double>()>(
                     [&read] { return std::vector<double>{read()}; }),
                 window_s, tolerance);
}

}  // namespace testwait
}  // namespace oxbrin
