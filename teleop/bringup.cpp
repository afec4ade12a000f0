/*
 * Takes the robots of a Sequence one by one through e-stop, Manual mode, fault clearing and
 * Enable, then waits for the whole group to become operational, zeroes the force/torque sensors
 * where that applies, and publishes the result. Every wait here goes through WaitAll, which gets a
 * predicate, a check and limits from its caller. A wait that cannot finish throws out of Run, so
 * the later steps, recording targets and setting the flag among them, are not reached. The flavor
 * picks the wording, the pause after a finished wait and the order of the zeroing calls.
 */
#include "teleop/bringup.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/cancel.h"
#include "teleop/frame.h"

namespace oxbrin {
namespace qev {
namespace bringup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHumanPoll = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr unsigned int kClearFaultTimeoutS = 30;

std::string Sn(const RobotPtr& r) { return r->info().serial_number; }

std::runtime_error Error(const std::string& tag, const std::string& text) {
  return std::runtime_error(tag + " " + text);
}

// Ends a wait when the robot is gone.
void CheckConnected(const std::string& tag, const RobotPtr& r, const std::string& during) {
  if (!r->connected()) throw Error(tag, "Robot [" + Sn(r) + "] disconnected " + during);
}

// Ends a wait when the robot faults or is gone.
void CheckHealthy(const std::string& tag, const RobotPtr& r, const std::string& during) {
  // The connection is tested first, so a robot that is both gone and faulted is reported as
  // disconnected.
  CheckConnected(tag, r, during);
  if (r->fault()) throw Error(tag, "Robot [" + Sn(r) + "] faulted " + during);
}

std::string Seconds(double s) {
  char text[32];
  // %g drops trailing zeros, so a bound of 60.0 reads "60" and 0.5 reads "0.5"; its longest output
  // fits easily in 32 bytes.
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// The texts and waits in which the flavors differ, each after the tag and a
// blank.
struct Words {
  const char* starting;  // nullptr: none
  std::string (*estop)(const std::string& sn);
  std::string (*fault)(const std::string& sn);
  const char* enabling;  // before Enable; nullptr: none
  const char* zeroing;
  bool pause_when_done;  // the waits pause also after the poll that finds all done
};

std::string EstopOf(const std::string& sn) {
  return "E-stop is not released for robot [" + sn + "]";
}
std::string FaultOf(const std::string& sn) {
  return "Fault occurred on robot [" + sn + "], trying to clear ...";
}
// The serial number goes unused; the parameter is there to match the function pointer type in
// Words.
std::string EstopOfTheRobot(const std::string&) { return "Robot E-stop is not released"; }
std::string FaultOfTheRobot(const std::string&) {
  return "Fault occurred on the connected robot, trying to clear ...";
}

const char kZeroingAll[] =
    "Zeroing force/torque sensors ... Make sure all robots are not in contact with anything";

const Words& WordsOf(Flavor flavor) {
  // The tables are static because callers keep the returned reference.
  static const Words kDeviceWords = {"Enabling connected robots ...", EstopOf, FaultOf, nullptr,
                                     kZeroingAll, true};
  static const Words kPairsWords = {"Enabling all connected robots ...", EstopOf, FaultOf,
                                    nullptr, kZeroingAll, true};
  static const Words kSingleWords = {
      nullptr,
      EstopOfTheRobot,
      FaultOfTheRobot,
      "Enabling the robot ...",
      "Zeroing force/torque sensors ... Make sure the robot is not in contact with anything",
      false};
  switch (flavor) {
    case Flavor::kDevice:
      return kDeviceWords;
    case Flavor::kPairs:
      return kPairsWords;
    case Flavor::kSingle:
    default:
      return kSingleWords;
  }
}

// A wait a person ends: no bound, a warning every second, over when the robot
// is gone.
template <typename Done, typename Warn>
void WaitForPerson(const std::string& tag, const RobotPtr& r, Done&& done, Warn&& warn,
                   const char* during) {
  // bound_s and max_polls keep their zero defaults, which switches off giving up. A condition that
  // already holds at the first poll returns with neither a warning nor a pause.
  Polling polling;
  polling.pause = kHumanPoll;
  polling.pause_when_done = false;
  WaitAll({r}, polling, done, [&](const RobotPtr& robot) {
    // Only the connection ends this wait. A fault must not, since EnableOne clears faults after
    // both of its waits.
    CheckConnected(tag, robot, during);
    warn(robot);
  });
}

// E-stop, Manual mode, fault clearing and Enable of one robot.
void EnableOne(const Sequence& s, const Words& w, const RobotPtr& r) {
  WaitForPerson(
      s.tag, r, [](const RobotPtr& x) { return x->estop_released(); },
      [&](const RobotPtr& x) { spdlog::warn("{} {}", s.tag, w.estop(Sn(x))); },
      "while waiting for the e-stop release");
  WaitForPerson(
      s.tag, r,
      [](const RobotPtr& x) {
        return x->operational_status() != oxbrin::zul::OperationalStatus::IN_MANUAL_MODE;
      },
      [&](const RobotPtr& x) {
        spdlog::warn(
            "{} Robot [{}] is in Manual mode, need to switch to Auto (Remote) mode via Oxbrin "
            "Pavorin.",
            s.tag, Sn(x));
      },
      "while waiting for it to leave Manual mode");
  // A wait ended by a pending cancellation goes no further with the robot.
  base::CheckCancel();
  if (r->fault()) {
    spdlog::warn("{} {}", s.tag, w.fault(Sn(r)));
    // Throwing here ends the whole sequence: this robot and those after it are not enabled, while
    // earlier ones already have been.
    if (!r->ClearFault(kClearFaultTimeoutS)) throw Error(s.tag, "Robot fault cannot be cleared");
    spdlog::info("{} Fault cleared", s.tag);
  }
  if (w.enabling != nullptr) spdlog::info("{} {}", s.tag, w.enabling);
  // Catches a cancellation that arrived while the fault was being cleared, before the robot is
  // enabled.
  base::CheckCancel();
  r->Enable();
}

bool StateSet(const RobotPtr& r, const char* key) {
  // operator[] inserts a missing key, so it works on a local copy and leaves the robot's own
  // states alone.
  auto states = r->primitive_states();
  return std::get<int>(states[key]) != 0;
}

}  // namespace

void WaitAll(const std::vector<RobotPtr>& robots, const Polling& polling,
             const std::function<bool(const RobotPtr&)>& done,
             const std::function<void(const RobotPtr&)>& check,
             const std::function<std::runtime_error(const RobotPtr&)>& give_up) {
  // Taken before the first poll, so time spent inside done and check counts towards bound_s as
  // well as the pauses.
  const auto start = Clock::now();
  for (int polls = 1;; ++polls) {
    base::CheckCancel();
    const RobotPtr* pending = nullptr;
    for (const RobotPtr& r : robots) {
      if (!done(r)) {
        // Only this first robot is passed to check. With two robots unfinished, a fault on the
        // second surfaces once the first is done. Each poll starts again from the front, so all
        // must be done within the same poll.
        pending = &r;
        break;
      }
    }
    if (pending == nullptr && !polling.pause_when_done) return;
    if (pending != nullptr && check) check(*pending);
    base::SleepCancellable(polling.pause);
    // Tested before the limits, so a poll that found all robots done never turns into a timeout,
    // even if its pause ran past the bound.
    if (pending == nullptr) return;
    // With max_polls at 3, polls 1 and 2 go round again and poll 3 throws after its pause, without
    // a fourth look at the robots.
    const bool over = (polling.max_polls > 0 && polls >= polling.max_polls) ||
                      (polling.bound_s > 0.0 &&
                       std::chrono::duration<double>(Clock::now() - start).count() >
                           polling.bound_s);
    if (over) {
      if (give_up) throw give_up(*pending);
      throw std::runtime_error("Robot [" + Sn(*pending) + "] still not ready at the wait's bound");
    }
  }
}

void WaitPrimitive(const std::string& tag, const std::vector<RobotPtr>& robots,
                   const PrimitiveWait& wait) {
  // With what set to "pose synchronization" and during empty, a fault reads "faulted during pose
  // synchronization".
  const std::string during = wait.during.empty() ? "during " + wait.what : wait.during;
  Polling polling;
  polling.pause = kPoll;
  polling.pause_when_done = wait.pause_when_done;
  polling.bound_s = wait.bound_s;
  WaitAll(
      robots, polling, [&wait](const RobotPtr& r) { return StateSet(r, wait.key); },
      [&](const RobotPtr& r) {
        // Comes before the mode test, so a robot that faulted and also left the mode is reported
        // as faulted.
        CheckHealthy(tag, r, during);
        if (r->mode() != oxbrin::zul::Mode::NRT_PRIMITIVE_EXECUTION) {
          throw Error(tag, "Robot [" + Sn(r) + "] " + wait.left_mode + " " + during);
        }
      },
      [&](const RobotPtr& r) {
        return Error(tag, "Robot [" + Sn(r) + "] did not finish " + wait.what + " within " +
                              Seconds(wait.bound_s) + " s");
      });
}

void WaitPrimitiveState(const char* tag, const std::vector<RobotPtr>& robots, const char* key,
                        double bound_s, const char* what) {
  PrimitiveWait wait;
  wait.key = key;
  wait.bound_s = bound_s;
  wait.what = what;
  WaitPrimitive(tag, robots, wait);
}

void StartZeroing(const RobotPtr& r) { r->ExecutePrimitive("ZeroFTSensor", {}, true); }

void Run(const Sequence& s) {
  const Words& w = WordsOf(s.flavor);
  if (w.starting != nullptr) spdlog::info("{} {}", s.tag, w.starting);
  base::CheckCancel();
  // A robot waiting for a person holds up those behind it, which are not yet enabled.
  for (const RobotPtr& r : s.robots) EnableOne(s, w, r);

  Polling operational;
  operational.pause = kPoll;
  operational.pause_when_done = w.pause_when_done;
  // One bound covers the group, not each robot, and its clock starts after the last Enable.
  operational.bound_s = s.bounds.operational_s;
  WaitAll(
      s.robots, operational, [](const RobotPtr& r) { return r->operational(); },
      [&s](const RobotPtr& r) {
        CheckHealthy(s.tag, r, "while waiting for it to become operational");
      },
      [&s](const RobotPtr& r) {
        return Error(s.tag, "Robot [" + Sn(r) + "] did not become operational within " +
                                Seconds(s.bounds.operational_s) + " s");
      });

  // Only kDevice heeds zero_ft_sensor; the other flavors zero regardless.
  const bool zero = s.flavor != Flavor::kDevice || s.zero_ft_sensor == ZeroFTSensor::Enable;
  if (!zero) {
    spdlog::warn("{} Skipping force/torque sensor zeroing as per user request", s.tag);
  } else {
    spdlog::info("{} {}", s.tag, w.zeroing);
    {
      // Declared outside the if so that a raised log level lasts to the end of this block. The
      // zeroing message is logged before it, and the wait below runs at the restored level.
      std::unique_ptr<frame::ScopedLogLevel> quiet;
      if (s.quiet_zeroing) quiet = std::make_unique<frame::ScopedLogLevel>(spdlog::level::err);
      if (s.flavor == Flavor::kPairs) {
        // Steps by pair: with four robots i is 0, then 2. Both robots of a pair change mode before
        // either starts zeroing.
        for (std::size_t i = 0; i + 1 < s.robots.size(); i += 2) {
          s.robots[i]->SwitchMode(oxbrin::zul::Mode::NRT_PRIMITIVE_EXECUTION);
          s.robots[i + 1]->SwitchMode(oxbrin::zul::Mode::NRT_PRIMITIVE_EXECUTION);
          StartZeroing(s.robots[i]);
          StartZeroing(s.robots[i + 1]);
        }
      } else {
        for (const RobotPtr& r : s.robots) {
          r->SwitchMode(oxbrin::zul::Mode::NRT_PRIMITIVE_EXECUTION);
          StartZeroing(r);
        }
      }
    }
    // One wait follows all the starts, so the sensors can zero at the same time; key keeps its
    // default, "terminated".
    PrimitiveWait zeroing;
    zeroing.bound_s = s.bounds.zeroing_s;
    zeroing.pause_when_done = w.pause_when_done;
    zeroing.what = "force/torque sensor zeroing";
    WaitPrimitive(s.tag, s.robots, zeroing);
  }

  // Runs before the flag is set, so code that sees the flag true finds the targets recorded; if it
  // throws, the flag is left as it was.
  if (s.record_targets) s.record_targets();
  if (s.initialized != nullptr) s.initialized->store(true);
  spdlog::info("{} Initialization sequence complete", s.tag);
}

}  // namespace bringup
}  // namespace qev
}  // namespace oxbrin
