#pragma once
// Clocks, date texts, the fixed-rate sleeper and running time statistics.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/nyr_state.h"

namespace oxbrin {
namespace base {

// Monotonic clock in seconds, whole microseconds.
double _Clock_CurrentTime();
// Monotonic clock in milliseconds, whole microseconds.
double _Clock_CurrentTime_ms();
// Local date and time of now as "YYYY-mm-dd_HH-MM-SS".
std::string getDateTimeStr();
// Local date and time of now as "YYYY-mm-dd HH:MM:SS".
std::string _Clock_CurrentTime_ISO8061();
// Parses "YYYY-mm-dd HH:MM:SS" into *out; Fault (with an error line) on bad input.
NyrSt _Clock_Parse_ISO8061(const std::string& text, std::tm* out);
// Clock hook called once when the scheduler's internal timer initialises; does nothing.
void _AdjustClockPeriod();

// Paces a loop at a fixed rate against an absolute steady-clock schedule.
class LoopTimer {
 public:
  LoopTimer();
  virtual ~LoopTimer() = default;

  // Restarts the schedule from now.
  void updateCurrentTime();
  // Advances the schedule by one interval and sleeps until it, if it lies ahead.
  void sleepInterval(unsigned int interval_ms);

  static void usleep(unsigned int us);
  static void msleep(unsigned int ms);
  static void sleep(unsigned int s);

  // Reference instant of the schedule.
  std::chrono::steady_clock::time_point currentTime;
};

// Running statistics of a sampled time value (the unit is the caller's).
class NyrTimeStatistics {
 public:
  explicit NyrTimeStatistics(const std::string& name);
  virtual ~NyrTimeStatistics() = default;

  // Back to the initial values, with an empty name.
  void reset();
  // Records one sample.
  void setCurAndCalc(double v);
  // Informational only: writes nothing to the console.
  void printStatistics(const std::string& prefix) const;

  std::string name;
  double cur;
  double max;
  double min;
  double avg;
  double total;
  std::uint64_t count;
  std::uint64_t maxAt;
  std::uint64_t minAt;
};

// Duration statistics of a task's runs, with the times around the last run.
class PeriodStat : public NyrTimeStatistics {
 public:
  explicit PeriodStat(const std::string& name) : NyrTimeStatistics(name) {}
  ~PeriodStat() override = default;

  double m_startTime = 0.0;
  double m_endTime = 0.0;
};

}  // namespace base
}  // namespace oxbrin
