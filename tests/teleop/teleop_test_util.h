#pragma once
// Helpers of the teleoperation tests: the robot tests' helpers (unique serial
// numbers, waiting, log capture, exact exception texts) and simulated robots
// hosted in this process.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "robot/robot.h"
#include "robot/types.h"
#include "robot_test_util.h"
#include "sim/sim_box.h"
#include "sim/sim_robot.h"
#include "tests/common/sanitizer.h"
#include "teleop/rt/command_limiter.h"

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

// Whether a line reports the machine's pace, which a loaded machine or a
// sanitizer may make the kit say at any moment: a step that took long, or a
// box whose states stopped coming for a while (and came again), or a loop
// that was held up meanwhile.
inline bool PaceLine(const std::string& text) {
  return text.find("This indicates that the computation is busy.") != std::string::npos ||
         text.find("] sends no new states") != std::string::npos ||
         text.find("The control loop was held up for ") != std::string::npos ||
         text.find("sends new states again") != std::string::npos;
}

// The lines of the kit and the robot client, without the simulator's own,
// without the robot's event-log entries (which the robot client relays), and
// without the lines on the machine's pace (PaceLine; the tests of those
// lines read them from the capture).
inline std::vector<LogCapture::Line> KitLines(const LogCapture& log) {
  std::vector<LogCapture::Line> out;
  for (const auto& l : log.lines()) {
    if (l.second.rfind("[oxbrin-sim]", 0) != 0 && l.second.rfind("[Event Log]", 0) != 0 &&
        !PaceLine(l.second)) {
      out.push_back(l);
    }
  }
  return out;
}

// The kit's first and last lines of a run.
inline const std::string kBanner = "| | | | | | | | Oxbrin QEV v1.6 | | | | | | | |";
inline const std::string kExit = ">>>>> Oxbrin QEV exited <<<<<";

// Texts of KitLines.
inline std::vector<std::string> KitTexts(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : KitLines(log)) out.push_back(l.second);
  return out;
}

// Texts of KitLines at `level`, in order.
inline std::vector<std::string> KitTextsAt(const LogCapture& log,
                                           spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& l : KitLines(log)) {
    if (l.first == level) out.push_back(l.second);
  }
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

// A person guiding a simulated arm along a joint path (rad, DoF values, `t`
// seconds after the start): the box's scripted hand, a stiff spring to the
// path point, acting beside the arm's own control. Lets go when destroyed.
class Hand {
 public:
  using Path = std::function<std::vector<double>(double)>;
  // A firm but not rigid grip (Nm/rad), critically damped: a stall of the
  // loaded machine that lets the path run ahead must not fling the arm into
  // the box's overspeed fault.
  Hand(sim::SimRobot& robot, Path path, double damping_ratio = 1.0, double stiffness = 3000.0)
      : robot_(robot) {
    sim::SimHand hand;
    hand.joint_path = std::move(path);
    hand.damping_ratio = damping_ratio;
    hand.stiffness = stiffness;
    robot_.StartHand(hand);
  }
  ~Hand() { robot_.StopHand(); }
  Hand(const Hand&) = delete;
  Hand& operator=(const Hand&) = delete;

 private:
  sim::SimRobot& robot_;
};

// A path that starts at `center` and sways every joint around it (amplitude
// rad, frequency Hz), taking hold over the first `ramp_s` seconds.
inline Hand::Path Sway(std::vector<double> center, double amplitude, double hz,
                       double ramp_s = 1.0) {
  return [center, amplitude, hz, ramp_s](double t) {
    std::vector<double> q = center;
    const double a = amplitude * std::min(1.0, t / ramp_s);
    for (std::size_t j = 0; j < q.size(); ++j) {
      q[j] += a * std::sin(2.0 * 3.141592653589793 * hz * t + 0.4 * static_cast<double>(j));
    }
    return q;
  };
}

// Largest joint difference between two simulated arms.
inline double JointError(sim::SimRobot& a, sim::SimRobot& b) {
  const auto qa = a.snapshot().q, qb = b.snapshot().q;
  double e = 0.0;
  for (std::size_t j = 0; j < qa.size() && j < qb.size(); ++j) e = std::max(e, std::fabs(qa[j] - qb[j]));
  return e;
}

// The bias of a force-torque sensor whose force channel broke (reads NaN)
// while its moments still read 2 Nm: fed back by a transparent pair, it
// makes the virtual bodies' damping, and so their orientation targets, non-finite.
inline const std::array<double, 6> kBrokenForceChannel = {
    std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 2.0};

// The TCP speed (m/s) a command may ask of a simulated arm: the command
// limiter's linear bound for its description.
inline double CommandSpeedBound(const sim::SimRobot& r) {
  const sim::RobotDescription& d = r.description();
  return qev::rt::kCommandSpeedShare *
         qev::rt::CartesianBoundsOf(d.dq_limit, static_cast<std::size_t>(d.dof_e)).linear;
}

// The farthest (m) a command may be from one streamed `commands` commands
// before it (commands are numbered: a command the transport lost between two
// received ones counts), with room for the float precision of the wire.
inline double CommandStepBound(const sim::SimRobot& r, uint64_t commands = 1) {
  return CommandSpeedBound(r) * static_cast<double>(commands) *
             static_cast<double>(qev::rt::kCommandPeriodNs) * 1e-9 +
         2e-6;
}

// Commands keep arriving at the robot's box: at least `n` more, within the
// wait bound. False at once when the box is in IDLE (it stopped the arm
// itself, or someone switched it): a stream stopped for that does not start
// again on its own, and a failed test must end rather than wait out the
// bound at each later check.
inline bool Streaming(const sim::SimRobot& r, uint64_t n = 50) {
  const uint64_t before = r.snapshot().motion_commands;
  return testwait::UntilUnless([&] { return r.snapshot().motion_commands >= before + n; },
                               [&] { return r.snapshot().ctrl_mode == static_cast<uint16_t>(zul::Mode::IDLE); },
                               5.0 * SanitizerTimeScale());
}

// The robot's box falls silent: no command arrives for `seconds`, within the
// wait bound. Commands already on their way when a stream stopped may land
// first on a loaded machine (its writer's sending thread is an ordinary one).
inline bool StreamFallsSilent(const sim::SimRobot& r, double seconds = 0.3) {
  return testwait::Settles([&r] { return static_cast<double>(r.snapshot().motion_commands); },
                           seconds);
}

// The robot's TCP position in the world frame, m.
inline std::array<double, 3> TcpPosition(const sim::SimRobot& r) {
  const auto p = r.snapshot().tcp_pose;
  return {p[0], p[1], p[2]};
}

// Waits until the robot client has relayed an event of `description` from
// its box's event log.
inline bool EventRelayed(const zul::Robot& robot, const std::string& description) {
  return testwait::Until(
      [&] {
        for (const auto& e : robot.event_log()) {
          if (e.description == description) return true;
        }
        return false;
      },
      5.0);
}

// The robot's TCP comes to rest: it moves by no more than `within` metres
// along each axis over `window_s`, within the wait bound. A soft arm rings
// about its path after a push, and a loaded machine's late steps make the
// ring larger and longer: a path is judged where the arm came to rest.
inline bool TcpComesToRest(const sim::SimRobot& r, double within = 2e-4,
                           double window_s = 0.2) {
  return testwait::Settles(
      [&r] {
        const auto p = TcpPosition(r);
        return std::vector<double>(p.begin(), p.end());
      },
      window_s, within);
}

}  // namespace test
}  // namespace oxbrin
