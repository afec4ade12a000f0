/*
 * Stamps each motion command a robot receives and works out how evenly they came. CommandTimer
 * installs a hook on the robot that appends to CommandStamps, and Gaps and Stats read from there.
 * The count is the hand-over between threads: the writer fills a slot and then publishes it, and
 * readers touch only slots below the count they loaded.
 */
#include "sim/sim_command_timer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sim/sim_robot.h"

namespace oxbrin {
namespace sim {

CommandStamps::CommandStamps(std::size_t capacity) : stamps_(capacity) {}

void CommandStamps::Record(int64_t stamp_ns) {
  const std::size_t i = count_.load(std::memory_order_relaxed);
  if (i < stamps_.size()) {
    stamps_[i] = stamp_ns;
    count_.store(i + 1, std::memory_order_release);
  } else {
    overflow_.store(true, std::memory_order_relaxed);
  }
}

std::vector<double> CommandStamps::GapsOfFirst(std::size_t n) const {
  std::vector<double> gaps;
  // Without the test, n - 1 would wrap to a huge size when nothing was recorded.
  gaps.reserve(n > 0 ? n - 1 : 0);
  for (std::size_t i = 1; i < n; ++i) {
    gaps.push_back(static_cast<double>(stamps_[i] - stamps_[i - 1]) / 1000.0);
  }
  return gaps;
}

std::vector<double> CommandStamps::Gaps() const {
  return GapsOfFirst(count_.load(std::memory_order_acquire));
}

CommandGapStats CommandStamps::Stats(double period_us) const {
  const std::size_t n = count_.load(std::memory_order_acquire);
  std::vector<double> gaps = GapsOfFirst(n);
  CommandGapStats s;
  s.commands = n;
  for (const double us : gaps) {
    // With a 1000 us period, a gap of 2600 us rounds to 3 periods and adds 2 missed ones; 1400 us
    // rounds to 1 and adds none.
    const long long periods = std::llround(us / period_us);
    if (periods > 1) s.missed_periods += periods - 1;
  }
  std::sort(gaps.begin(), gaps.end());
  auto pct = [&](double p) {
    if (gaps.empty()) return 0.0;
    const std::size_t k = static_cast<std::size_t>(p * static_cast<double>(gaps.size() - 1));
    return gaps[k];
  };
  s.gap_p50_us = pct(0.50);
  s.gap_p99_us = pct(0.99);
  s.gap_max_us = gaps.empty() ? 0.0 : gaps.back();
  s.overflow = overflow_.load();
  return s;
}

CommandTimer::CommandTimer(SimRobot& robot, std::size_t capacity)
    : robot_(robot), stamps_(capacity) {
  robot_.SetMotionCommandHook([this](const zul_msgs::msg::MotionCommands&) {
    stamps_.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
  });
}

CommandTimer::~CommandTimer() { Stop(); }

void CommandTimer::Stop() {
  // The destructor calls Stop again, and that second call must not remove a hook someone else has
  // set since.
  if (!stopped_) {
    robot_.SetMotionCommandHook({});
    stopped_ = true;
  }
}

}  // namespace sim
}  // namespace oxbrin
