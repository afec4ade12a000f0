/*
 * Reads the steady clock for elapsed times and the system clock for local date texts, paces loops,
 * and accumulates sample statistics. All LoopTimer sleeps end in one nanosleep helper;
 * sleepInterval works against currentTime, which the constructor or updateCurrentTime sets. After
 * a long pause, call updateCurrentTime first, or the next intervals return at once until the
 * schedule catches up. The schedule and the sample fields have no locking, so one thread should do
 * the updating.
 */
#include "base/time_utils.h"

#include <cerrno>
#include <cfloat>
#include <ctime>

#include "base/log.h"

namespace oxbrin {
namespace base {

namespace {

std::int64_t _SteadyMicroseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return ns / 1000;
}

std::string _LocalNow(const char* pattern, std::size_t size) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string buf(size, '\0');
  // strftime returns the length without the terminator, or 0 if the text does not fit in size,
  // which leaves an empty string.
  const std::size_t n = std::strftime(&buf[0], size, pattern, &local);
  buf.resize(n);
  return buf;
}

// Sleeps for a relative duration, resuming with the remaining time after a signal.
void _SleepNs(std::int64_t ns) {
  if (ns <= 0) return;
  timespec req{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1) {
    if (errno != EINTR) return;
    req = rem;
  }
}

}  // namespace

double _Clock_CurrentTime() { return static_cast<double>(_SteadyMicroseconds()) * 1e-6; }

double _Clock_CurrentTime_ms() { return static_cast<double>(_SteadyMicroseconds()) * 0.001; }

std::string getDateTimeStr() { return _LocalNow("%F_%H-%M-%S", 32); }

std::string _Clock_CurrentTime_ISO8061() { return _LocalNow("%Y-%m-%d %H:%M:%S", 80); }

NyrSt _Clock_Parse_ISO8061(const std::string& text, std::tm* out) {
  if (out == nullptr || text.empty()) {
    log::error("invalid input param");
    return _MakeNyrState(kGeneralFault);
  }
  // A failed match may already have written some fields of *out, so use it only after an OK
  // status.
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", out) == nullptr) {
    log::error("strptime failed to match the format of {}", text);
    return _MakeNyrState(kGeneralFault);
  }
  return _MakeNyrState(kGeneralOK);
}

void _AdjustClockPeriod() {}

LoopTimer::LoopTimer() : currentTime(std::chrono::steady_clock::now()) {}

void LoopTimer::updateCurrentTime() { currentTime = std::chrono::steady_clock::now(); }

void LoopTimer::sleepInterval(unsigned int interval_ms) {
  // Advancing the schedule rather than now keeps lateness from adding up: with 10 ms intervals
  // from 0, work ending at 13 ms skips the sleep, and the next call still aims at 20 ms.
  currentTime += std::chrono::nanoseconds(static_cast<std::int64_t>(interval_ms) * 1000000);
  const auto now = std::chrono::steady_clock::now();
  if (now < currentTime) {
    _SleepNs(std::chrono::duration_cast<std::chrono::nanoseconds>(currentTime - now).count());
  }
}

// Widened before multiplying, since 5000000 us is already 5000000000 ns, more than 32 bits hold.
void LoopTimer::usleep(unsigned int us) { _SleepNs(static_cast<std::int64_t>(us) * 1000); }

void LoopTimer::msleep(unsigned int ms) { _SleepNs(static_cast<std::int64_t>(ms) * 1000000); }

void LoopTimer::sleep(unsigned int s) { _SleepNs(static_cast<std::int64_t>(s) * 1000000000); }

NyrTimeStatistics::NyrTimeStatistics(const std::string& n)
    : name(n), cur(0), max(DBL_MIN), min(DBL_MAX), avg(0), total(0), count(0), maxAt(0), minAt(0) {}

void NyrTimeStatistics::reset() {
  name.clear();
  cur = 0;
  max = DBL_MIN;
  min = DBL_MAX;
  avg = 0;
  total = 0;
  count = 0;
  maxAt = 0;
  minAt = 0;
}

void NyrTimeStatistics::setCurAndCalc(double v) {
  // Counted first, so positions start at 1. The strict comparisons keep the earliest of equal
  // extremes: samples 4, 6, 6 give max 6 at 2 and min 4 at 1.
  const std::uint64_t n = ++count;
  cur = v;
  if (v > max) {
    max = v;
    maxAt = n;
  }
  if (v < min) {
    min = v;
    minAt = n;
  }
  total = v + total;
  avg = total / static_cast<double>(n);
}

void NyrTimeStatistics::printStatistics(const std::string& prefix) const {
  // Informational only. The sample fields are deliberately not read: this may be
  // called from another thread while the owner records samples.
  log::info("{}[{}][total: {}]max: {} at {}, min: {} at {}, avg: {}, cur: {}", prefix, name);
}

}  // namespace base
}  // namespace oxbrin
