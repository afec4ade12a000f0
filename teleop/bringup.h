#pragma once
// The bring-up sequence that the Init of the joint, Cartesian and device
// classes runs: every robot from whatever state it is in to enabled and
// operational, its force-torque sensor zeroed, the class's starting targets
// recorded, and the object marked initialised.
//
// Waits a person must end (e-stop pressed, pendant in Manual mode) have no
// time limit, but end with std::runtime_error when the robot disconnects.
// The waits for the robots to become operational and for the sensor zeroing
// to finish end with std::runtime_error (the sequence's tag, the serial
// number) when a robot faults, disconnects, or the bound of `Bounds` passes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "robot/robot.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace qev {
namespace bringup {

// How the robots are grouped, which decides texts, waits and call order.
enum class Flavor {
  kDevice,  // robots one after another ("Enabling connected robots ...")
  kPairs,   // leader-follower pairs, leader first ("Enabling all connected robots ...")
  kSingle,  // the one local robot of a WAN site (texts without serial numbers)
};

// Limits of the waits that end on their own.
struct Bounds {
  double operational_s = 60.0;  // all robots operational after Enable
  double zeroing_s = 60.0;      // every "ZeroFTSensor" primitive terminated
};

// One run of the sequence.
struct Sequence {
  // Context of every message, e.g. "[oxbrin::qev::JointTeleopLAN::Init]".
  const char* tag = "";
  Flavor flavor = Flavor::kDevice;
  // The robots in the object's order; for kPairs leader, follower, leader, ...
  std::vector<std::shared_ptr<oxbrin::zul::Robot>> robots;
  // kDevice only: any value but Enable skips the zeroing with a warning.
  ZeroFTSensor zero_ft_sensor = ZeroFTSensor::Enable;
  // Global log level at error from the zeroing message through the zeroing
  // calls, then set back to the level saved before (on every path).
  bool quiet_zeroing = false;
  Bounds bounds;
  // Records the class's starting targets, after the zeroing (may be empty).
  std::function<void()> record_targets;
  // Set to true as the last state change of a successful run.
  std::atomic<bool>* initialized = nullptr;
};

using RobotPtr = std::shared_ptr<oxbrin::zul::Robot>;

// How a wait polls and when it gives up.
struct Polling {
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(200);
  // The pause also follows the poll that finds every robot done.
  bool pause_when_done = true;
  // Gives up after a pause that ends more than this after the start (0: never).
  double bound_s = 0.0;
  // Gives up after the pause that follows this many polls that found a robot
  // not done (0: never).
  int max_polls = 0;
};

// The wait of every bring-up: polls `done` over `robots` in order (a poll
// stops at the first robot for which it is false) until it holds for all,
// with the pause of `polling` after each poll. `check` (may be empty) runs on
// the robot that holds a poll up and throws to end the wait (a fault, a lost
// link) or logs why the wait goes on; when a bound of `polling` passes, the
// wait throws what `give_up` returns for that robot. Each poll and every
// 50 ms of a pause run base::CheckCancel first: a pending Ctrl-C ends the
// wait with the host's exception before anything further happens to the
// robots.
void WaitAll(const std::vector<RobotPtr>& robots, const Polling& polling,
             const std::function<bool(const RobotPtr&)>& done,
             const std::function<void(const RobotPtr&)>& check,
             const std::function<std::runtime_error(const RobotPtr&)>& give_up = {});

// A wait for an integer primitive state of the robots to become non-zero
// (a missing entry counts as 0; a value that is no integer throws
// std::bad_variant_access). It ends with std::runtime_error "<tag> Robot
// [<sn>] ..." when the robot that holds it up disconnects ("disconnected
// <during>"), faults ("faulted <during>"), leaves NRT_PRIMITIVE_EXECUTION
// ("<left_mode> <during>"), or the bound passes ("did not finish <what>
// within <bound_s> s").
struct PrimitiveWait {
  const char* key = "terminated";
  double bound_s = 60.0;
  bool pause_when_done = true;
  std::string what;
  std::string during;  // empty: "during <what>"
  std::string left_mode = "left NRT_PRIMITIVE_EXECUTION";
};
void WaitPrimitive(const std::string& tag, const std::vector<RobotPtr>& robots,
                   const PrimitiveWait& wait);

// WaitPrimitive every 200 ms, the pause also after the poll that finds them
// all done; `what` names the activity (e.g. "pose synchronization").
void WaitPrimitiveState(const char* tag, const std::vector<RobotPtr>& robots, const char* key,
                        double bound_s, const char* what);

// Starts the robot's "ZeroFTSensor" primitive (blocking start, no
// parameters); the robot must be in NRT_PRIMITIVE_EXECUTION.
void StartZeroing(const RobotPtr& robot);

// Runs the sequence on the calling thread. Robot errors pass unchanged; an
// uncleared fault is std::runtime_error "<tag> Robot fault cannot be
// cleared"; a "terminated" state that is no integer is
// std::bad_variant_access. On failure the flag and targets keep their values.
void Run(const Sequence& seq);

}  // namespace bringup
}  // namespace qev
}  // namespace oxbrin
