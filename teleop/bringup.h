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
#include <functional>
#include <memory>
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

// Polls the integer primitive state `key` of `robots` in order every 200 ms
// (a poll stops at the first robot whose value is 0; a missing entry counts
// as 0) until every value is non-zero; the pause also follows the poll that
// finds them all done. Ends with std::runtime_error "<tag> Robot [<sn>] ..."
// when the robot that holds the wait up faults, disconnects, leaves
// NRT_PRIMITIVE_EXECUTION, or `bound_s` passes; `what` names the activity in
// those texts (e.g. "pose synchronization"). A value that is no integer
// throws std::bad_variant_access.
void WaitPrimitiveState(const char* tag,
                        const std::vector<std::shared_ptr<oxbrin::zul::Robot>>& robots,
                        const char* key, double bound_s, const char* what);

// Runs the sequence on the calling thread. Robot errors pass unchanged; an
// uncleared fault is std::runtime_error "<tag> Robot fault cannot be
// cleared"; a "terminated" state that is no integer is
// std::bad_variant_access. On failure the flag and targets keep their values.
void Run(const Sequence& seq);

}  // namespace bringup
}  // namespace qev
}  // namespace oxbrin
