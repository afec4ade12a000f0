#pragma once
// Helpers of the teleoperation tests: the robot tests' helpers (unique serial
// numbers, waiting, log capture, exact exception texts) and simulated robots
// hosted in this process.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "robot_test_util.h"
#include "sim/sim_box.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace test {

// True when this process may run the scheduler's real-time threads
// (SCHED_FIFO and locked memory; sanitizer builds leave memory unlocked).
inline bool CanRunScheduler() {
  static const bool ok = [] {
    bool fifo = false;
    std::thread([&fifo] {
      sched_param p{};
      p.sched_priority = 1;
      fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return fifo;
#else
    if (!fifo || mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return false;
    munlockall();
    return true;
#endif
  }();
  return ok;
}

#define SKIP_WITHOUT_SCHEDULER()                                                          \
  do {                                                                                    \
    if (!::oxbrin::test::CanRunScheduler())                                               \
      GTEST_SKIP() << "SCHED_FIFO or mlockall refused: this process lacks real-time "     \
                      "privileges (CAP_SYS_NICE / RLIMIT_RTPRIO, CAP_IPC_LOCK)";          \
  } while (0)

// The lines of the kit and the robot client, without the simulator's own.
inline std::vector<LogCapture::Line> KitLines(const LogCapture& log) {
  std::vector<LogCapture::Line> out;
  for (const auto& l : log.lines()) {
    if (l.second.rfind("[oxbrin-sim]", 0) != 0) out.push_back(l);
  }
  return out;
}

// Texts of KitLines.
inline std::vector<std::string> KitTexts(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : KitLines(log)) out.push_back(l.second);
  return out;
}

// Simulated robots of one test, on one box whose participants use loopback
// only. Serial numbers are "<model>-<tag><n>", unique per process and tag.
class SimRobots {
 public:
  SimRobots() : box_(Options()) {}

  static sim::SimOptions Options() {
    sim::SimOptions o;
    o.interface_whitelist = {"127.0.0.1"};
    return o;
  }

  // Hosts a robot of `model` with a serial number unique to this process.
  sim::SimRobot& Add(const std::string& model, std::string* serial = nullptr) {
    const std::string sn = UniqueSerial(model);
    if (serial) *serial = sn;
    return box_.AddRobot(sn);
  }
  sim::SimRobot& Add(const std::string& serial_number, const sim::RobotDescription& d) {
    return box_.AddRobot(serial_number, d);
  }
  sim::SimRobot* robot(const std::string& serial_number) { return box_.robot(serial_number); }
  sim::SimBox& box() { return box_; }

 private:
  sim::SimBox box_;
};

}  // namespace test
}  // namespace oxbrin
