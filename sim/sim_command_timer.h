#pragma once
// Arrival times of the motion commands a simulated robot receives, and the
// gaps between them: what a test or a benchmark reads to judge how regularly
// a client streams its 1 ms commands.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxbrin {
namespace sim {

class SimRobot;

// The gaps between consecutive commands, summarised.
struct CommandGapStats {
  std::size_t commands = 0;      // commands recorded
  long long missed_periods = 0;  // for each gap, the whole periods it lasted beyond one
  double gap_p50_us = 0.0;
  double gap_p99_us = 0.0;
  double gap_max_us = 0.0;
  bool overflow = false;         // commands came after the storage was full
};

// Arrival stamps in storage reserved up front: one writer records them
// without allocating or locking; any thread summarises those recorded so far.
class CommandStamps {
 public:
  explicit CommandStamps(std::size_t capacity);
  CommandStamps(const CommandStamps&) = delete;
  CommandStamps& operator=(const CommandStamps&) = delete;

  // Writer: one command arrived at stamp_ns (nanoseconds of a steady clock).
  // With the storage full, only the overflow is noted.
  void Record(int64_t stamp_ns);

  // Gaps between consecutive commands, microseconds, in arrival order.
  std::vector<double> Gaps() const;

  // Count, p50/p99/max of the gaps in microseconds (the gap at rank
  // floor(p * (gaps - 1)) in ascending order; 0 without gaps), and missed
  // periods: for each gap, the number of periods of period_us it lasted,
  // rounded to the nearest, beyond one.
  CommandGapStats Stats(double period_us) const;

 private:
  std::vector<double> GapsOfFirst(std::size_t n) const;

  std::vector<int64_t> stamps_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> overflow_{false};
};

// Records, on the box's listener thread, the steady-clock arrival time of
// every motion command a simulated robot receives, until stopped.
class CommandTimer {
 public:
  CommandTimer(SimRobot& robot, std::size_t capacity);
  ~CommandTimer();
  CommandTimer(const CommandTimer&) = delete;
  CommandTimer& operator=(const CommandTimer&) = delete;

  // Removes the hook; no command is recorded afterwards.
  void Stop();

  std::vector<double> Gaps() const { return stamps_.Gaps(); }
  CommandGapStats Stats(double period_us) const { return stamps_.Stats(period_us); }

 private:
  SimRobot& robot_;
  CommandStamps stamps_;
  bool stopped_ = false;
};

}  // namespace sim
}  // namespace oxbrin
