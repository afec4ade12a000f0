#pragma once
// Bring-up of one robot of a transparent teleoperation: enable it, zero its
// force-torque sensor, switch it into real-time Cartesian motion-force
// control with the world as force-control frame. The LAN client runs these on
// its leader and its follower, the WAN client on its one robot; the variants
// differ only in the words of their messages. The steps wait as the other
// classes' bring-up does (bringup::WaitAll): a pending Ctrl-C ends a wait
// with the host's exception, unchanged, before anything further happens to
// the robot; a robot the step enabled stays enabled.

#include <memory>
#include <string>

#include "robot/robot.h"
#include "teleop/client/robot_side.h"

namespace oxbrin {
namespace qev_client {

// Which robot the steps act on, for their messages: the kind of its side.
using BringupRole = SideKind;

// One robot to bring up.
struct BringupTarget {
  BringupRole role = BringupRole::kWan;
  std::shared_ptr<zul::Robot> robot;
  std::string serial_number;       // as given to the client
  std::string info_serial_number;  // RobotInfo's normalised form (LAN texts)
};

// Longest wait for the sensor-zeroing primitive to report its end.
constexpr double kZeroingTimeoutS = 60.0;

// Leaves the robot operational: e-stop check, fault clearing (30 s), enable,
// then up to 10 polls a second apart. std::runtime_error for a pressed e-stop
// or a robot still not operational; robot errors re-tagged with the Init tag.
void EnableRobot(const BringupTarget& t);

// Runs the "ZeroFTSensor" primitive to its end (the robot is left in
// NRT_PRIMITIVE_EXECUTION). Ends with std::runtime_error when the robot
// faults, disconnects or leaves the primitive mode while waiting, or after
// kZeroingTimeoutS. Robot errors re-tagged with the class tag; the log level
// is info on every way out.
void ZeroSensor(const BringupTarget& t);

// Stop, RT_CARTESIAN_MOTION_FORCE, force-control frame WORLD at the origin.
// Robot errors re-tagged with the class tag; the log level is info after.
void SwitchRTMode(const BringupTarget& t);

// "[...TeleopLAN::Init]" or "[...TeleopWAN::Init]".
const char* BringupInitTag(BringupRole role);
// "[...TeleopLAN]" or "[...TeleopWAN]".
const char* BringupClassTag(BringupRole role);

// Re-throws the exception in flight: std::invalid_argument, std::logic_error
// and std::runtime_error as the same type with `tag` in place of everything
// up to the first ']' of their text; others unchanged. Call from a catch block.
[[noreturn]] void RethrowTagged(const std::string& tag);

}  // namespace qev_client
}  // namespace oxbrin
