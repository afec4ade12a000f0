#include "teleop/bringup.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "base/cancel.h"
#include "teleop/frame.h"

namespace oxbrin {
namespace qev {
namespace bringup {
namespace {

using Clock = std::chrono::steady_clock;
using RobotPtr = std::shared_ptr<oxbrin::zul::Robot>;

constexpr auto kHumanPoll = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr unsigned int kClearFaultTimeoutS = 30;

std::string Sn(const RobotPtr& r) { return r->info().serial_number; }

std::runtime_error Error(const char* tag, const std::string& text) {
  return std::runtime_error(std::string(tag) + " " + text);
}

// Ends a wait when the robot is gone.
void CheckConnected(const char* tag, const RobotPtr& r, const std::string& during) {
  if (!r->connected()) throw Error(tag, "Robot [" + Sn(r) + "] disconnected " + during);
}

// Ends a wait when the robot faults or is gone.
void CheckHealthy(const char* tag, const RobotPtr& r, const std::string& during) {
  CheckConnected(tag, r, during);
  if (r->fault()) throw Error(tag, "Robot [" + Sn(r) + "] faulted " + during);
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// E-stop, Manual mode, fault clearing and Enable of one robot.
void EnableOne(const Sequence& s, const RobotPtr& r) {
  const bool single = s.flavor == Flavor::kSingle;
  while (!r->estop_released()) {
    CheckConnected(s.tag, r, "while waiting for the e-stop release");
    if (single) {
      spdlog::warn("{} Robot E-stop is not released", s.tag);
    } else {
      spdlog::warn("{} E-stop is not released for robot [{}]", s.tag, Sn(r));
    }
    base::SleepCancellable(kHumanPoll);
  }
  while (r->operational_status() == oxbrin::zul::OperationalStatus::IN_MANUAL_MODE) {
    CheckConnected(s.tag, r, "while waiting for it to leave Manual mode");
    spdlog::warn(
        "{} Robot [{}] is in Manual mode, need to switch to Auto (Remote) mode via Oxbrin "
        "Pavorin.",
        s.tag, Sn(r));
    base::SleepCancellable(kHumanPoll);
  }
  // A wait ended by a pending cancellation goes no further with the robot.
  base::CheckCancel();
  if (r->fault()) {
    if (single) {
      spdlog::warn("{} Fault occurred on the connected robot, trying to clear ...", s.tag);
    } else {
      spdlog::warn("{} Fault occurred on robot [{}], trying to clear ...", s.tag, Sn(r));
    }
    if (!r->ClearFault(kClearFaultTimeoutS)) throw Error(s.tag, "Robot fault cannot be cleared");
    spdlog::info("{} Fault cleared", s.tag);
  }
  if (single) spdlog::info("{} Enabling the robot ...", s.tag);
  base::CheckCancel();
  r->Enable();
}

// Polls `done(robot)` over the robots in order every 200 ms until all hold
// (a scan stops at the first robot that does not), with the pause also after
// the scan that finds them all done, unless `pause_when_done` is false. Ends
// with an error when `check` throws for the robot that holds the scan up, or
// when the bound passes.
template <typename Done, typename Check>
void WaitAll(const char* tag, const std::vector<RobotPtr>& robots, Done&& done, Check&& check,
             double bound_s, bool pause_when_done, const std::string& bound_text) {
  const auto end = Clock::now() + std::chrono::duration<double>(bound_s);
  for (;;) {
    base::CheckCancel();
    const RobotPtr* pending = nullptr;
    for (const RobotPtr& r : robots) {
      if (!done(r)) {
        pending = &r;
        break;
      }
    }
    if (pending == nullptr && !pause_when_done) return;
    if (pending != nullptr) check(*pending);
    base::SleepCancellable(kPoll);
    if (pending == nullptr) return;
    if (Clock::now() > end) {
      throw Error(tag, "Robot [" + Sn(*pending) + "] " + bound_text + " within " +
                           Seconds(bound_s) + " s");
    }
  }
}

bool StateSet(const RobotPtr& r, const char* key) {
  auto states = r->primitive_states();
  return std::get<int>(states[key]) != 0;
}

void WaitStates(const char* tag, const std::vector<RobotPtr>& robots, const char* key,
                double bound_s, const char* what, bool pause_when_done) {
  const std::string during = std::string("during ") + what;
  WaitAll(
      tag, robots, [key](const RobotPtr& r) { return StateSet(r, key); },
      [&](const RobotPtr& r) {
        CheckHealthy(tag, r, during);
        if (r->mode() != oxbrin::zul::Mode::NRT_PRIMITIVE_EXECUTION) {
          throw Error(tag, "Robot [" + Sn(r) + "] left NRT_PRIMITIVE_EXECUTION " + during);
        }
      },
      bound_s, pause_when_done, std::string("did not finish ") + what);
}

void StartZeroing(const RobotPtr& r) {
  r->ExecutePrimitive("ZeroFTSensor", {}, true);
}

}  // namespace

void WaitPrimitiveState(const char* tag, const std::vector<RobotPtr>& robots, const char* key,
                        double bound_s, const char* what) {
  WaitStates(tag, robots, key, bound_s, what, true);
}

void Run(const Sequence& s) {
  switch (s.flavor) {
    case Flavor::kDevice:
      spdlog::info("{} Enabling connected robots ...", s.tag);
      break;
    case Flavor::kPairs:
      spdlog::info("{} Enabling all connected robots ...", s.tag);
      break;
    case Flavor::kSingle:
      break;
  }
  base::CheckCancel();
  for (const RobotPtr& r : s.robots) EnableOne(s, r);

  const bool single = s.flavor == Flavor::kSingle;
  WaitAll(
      s.tag, s.robots, [](const RobotPtr& r) { return r->operational(); },
      [&s](const RobotPtr& r) {
        CheckHealthy(s.tag, r, "while waiting for it to become operational");
      },
      s.bounds.operational_s, !single, "did not become operational");

  const bool zero = s.flavor != Flavor::kDevice || s.zero_ft_sensor == ZeroFTSensor::Enable;
  if (!zero) {
    spdlog::warn("{} Skipping force/torque sensor zeroing as per user request", s.tag);
  } else {
    spdlog::info("{} Zeroing force/torque sensors ... Make sure {} not in contact with anything",
                 s.tag, s.flavor == Flavor::kSingle ? "the robot is" : "all robots are");
    {
      std::unique_ptr<frame::ScopedLogLevel> quiet;
      if (s.quiet_zeroing) quiet = std::make_unique<frame::ScopedLogLevel>(spdlog::level::err);
      if (s.flavor == Flavor::kPairs) {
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
    WaitStates(s.tag, s.robots, "terminated", s.bounds.zeroing_s, "force/torque sensor zeroing",
               !single);
  }

  if (s.record_targets) s.record_targets();
  if (s.initialized != nullptr) s.initialized->store(true);
  spdlog::info("{} Initialization sequence complete", s.tag);
}

}  // namespace bringup
}  // namespace qev
}  // namespace oxbrin
