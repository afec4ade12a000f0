#pragma once
// Helpers shared by the scheduler tests.

#include <dirent.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time_utils.h"
#include "tests/common/console_capture.h"

// Pattern of a complete console line (time stamp, level word, text). The
// level word is coloured only when standard output is a terminal.
inline std::string LinePattern(const std::string& level, const std::string& textRegex) {
  const std::string color = level == "warning" ? "1;33" : "1;31";
  return std::string(kStampPattern) + "\\[(?:\x1b\\[" + color + "m" + level + "\x1b\\[0m|" +
         level + ")\\] " + textRegex + "\n";
}

// Escapes regex metacharacters of a literal text.
inline std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// True when this process may use SCHED_FIFO (probed on a short-lived thread).
inline bool CanUseRealtime() {
  bool ok = false;
  std::thread([&ok] {
    sched_param p{};
    p.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

// Waits until `pred` holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Checks of runs (or ticks) made on a grid of release times `periodMs` apart
// that hold however late a loaded machine runs them: a late run is caught up,
// never lost, and never doubled. `runs` reads the count; `originS` is a
// _Clock_CurrentTime() reading taken before the grid began. Returns "" when
// the runs keep to the grid, or what went wrong.
//   - None lost: every tick that passes over a short window is owed a run,
//     and the run comes (waited for generously: it may be late, not missing).
//   - None doubled: never more runs than the grid's ticks since its origin.
inline std::string RunsKeepToTheGrid(const std::function<long()>& runs, double periodMs,
                                     double originS) {
  const long r0 = runs();  // read before the clock: r0 counts no tick after t0
  const double t0 = oxbrin::base::_Clock_CurrentTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ticks pass (not a verdict)
  const long owed = r0 + static_cast<long>((oxbrin::base::_Clock_CurrentTime() - t0) * 1000.0 / periodMs);
  long seen = 0;
  if (!WaitFor([&] { return (seen = runs()) >= owed; }, std::chrono::seconds(30))) {
    return "runs lost: " + std::to_string(seen) + " after 30 s, " + std::to_string(owed) + " owed";
  }
  const long n = runs();  // read before the clock: every run counted had its tick by then
  const double ticks = (oxbrin::base::_Clock_CurrentTime() - originS) * 1000.0 / periodMs;
  if (static_cast<double>(n) > ticks + 2.0) {
    return "more runs than ticks: " + std::to_string(n) + " in " + std::to_string(ticks) + " ticks";
  }
  return "";
}

// Semaphore files of process `pid` in /dev/shm.
inline std::vector<std::string> ShmSemaphoresOf(long pid) {
  std::vector<std::string> out;
  const std::string prefix = "sem.oxbrin." + std::to_string(pid) + ".";
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// True when this process may lock its memory, as every scheduler thread does
// (sanitizer builds of the scheduler leave memory unlocked).
inline bool CanLockMemory() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return true;
#else
  static const bool ok = [] {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return false;
    munlockall();
    return true;
  }();
  return ok;
#endif
}

// Scheduler threads at normal priority need the memory lock.
#define SKIP_WITHOUT_MEMLOCK()                                                               \
  do {                                                                                       \
    if (!CanLockMemory())                                                                    \
      GTEST_SKIP() << "mlockall refused: this process may not lock its memory "              \
                      "(CAP_IPC_LOCK or RLIMIT_MEMLOCK)";                                    \
  } while (0)

// Real-time scheduler threads need SCHED_FIFO and the memory lock.
#define SKIP_WITHOUT_REALTIME()                                                              \
  do {                                                                                       \
    SKIP_WITHOUT_MEMLOCK();                                                                  \
    if (!CanUseRealtime())                                                                   \
      GTEST_SKIP() << "SCHED_FIFO refused: this process lacks real-time privileges "          \
                      "(CAP_SYS_NICE or RLIMIT_RTPRIO)";                                     \
  } while (0)
