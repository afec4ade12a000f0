#pragma once
// Common types, name tables and constants of the teleoperation kit, shared by
// the control clients, the teleoperation classes and the Python module.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/pi_mutex.h"

namespace oxbrin {
namespace qev {

// Version text of the teleoperation kit, shown in the classes' start-up banner.
extern const std::string kVersion;

// Length of a twist, acceleration or wrench.
constexpr unsigned int kCartDoF = 6;
// Length of a pose: x, y, z, then the quaternion qw, qx, qy, qz.
constexpr unsigned int kPoseSize = 7;
// Digital input ports of a robot.
constexpr unsigned int kIOPorts = 18;
// Largest wrench feedback scaling factor.
constexpr double kMaxWrenchFeedbackScale = 3.0;
// The transparent WAN classes' limit of the peer's mean delay (ms): its
// default, and the largest a user may set.
constexpr double kDefaultLatencyLimitMs = 200.0;
constexpr double kMaxLatencyLimitMs = 350.0;
// Most robot pairs that one transparent teleoperation object drives.
constexpr unsigned int kMaxRobotPairsNum = 2;

// Default joint stiffness of joint teleoperation, as a fraction of the robot's
// nominal joint stiffness (7 joints).
extern const std::vector<double> kDefaultKqRatio;
// Default joint damping ratios of joint teleoperation (7 joints).
extern const std::vector<double> kDefaultZq;

// Which side of a teleoperation this process drives.
enum class Role : unsigned int {
  UNKNOWN = 0,
  LAN_TELEOP = 1,
  WAN_TELEOP_LEADER = 2,
  WAN_TELEOP_FOLLOWER = 3,
};

// Frame of an axis lock (not the robot kit's oxbrin::zul::CoordType).
enum class CoordType : unsigned int {
  UNKNOWN = 0,
  TCP = 1,
  WORLD = 2,
};

// Whether initialisation zeroes the force-torque sensors.
enum class ZeroFTSensor : int {
  Enable = 0,
  Disable = 1,
};

// Names of the Role members, indexed by value.
extern const std::array<std::string, 4> RoleTypeStr;
// Names of the CoordType members, indexed by value.
extern const std::array<std::string, 3> CoordTypeStr;

// The CoordType whose name equals `text` exactly (case-sensitive, no
// trimming); UNKNOWN for any other text. Never throws.
CoordType GetCoordType(const std::string& text);

// WAN network settings of a teleoperation site. A default object (not a
// server, empty address, port 0, no interfaces) fails validation.
struct NetworkCfg {
  bool is_tcp_server = false;                     // this site listens for the peer
  std::string public_ipv4_address;                // the server site's address, dotted quad
  uint32_t listening_port = 0;                    // the server's TCP port, 1..65535
  std::vector<std::string> lan_interface_whitelist;  // interfaces for the robots
  std::vector<std::string> wan_interface_whitelist;  // interfaces for the peer link
};

// An axis-lock command or state: the frame and the locked axes.
struct AxisLock {
  CoordType coord = CoordType::UNKNOWN;   // frame in which the locks apply
  std::array<bool, 3> lock_trans_axis{};  // translation along x, y, z
  std::array<bool, 3> lock_ori_axis{};    // rotation about x, y, z
};

// One robot's Cartesian command buffer, written by the user's program and
// copied by the device teleoperation's 1 ms step. Every reader and writer of
// the three arrays holds `mtx` while copying them; the mutex inherits
// priority, so a writer preempted while holding it cannot stall the step.
// A value-initialised buffer is all zero, the quaternion included.
struct MotionControlCmds {
  using Mutex = oxbrin::base::PiMutex;

  std::array<double, 7> pose;          // x, y, z (m), qw, qx, qy, qz
  std::array<double, 6> velocity;      // linear (m/s), angular (rad/s)
  std::array<double, 6> acceleration;  // linear, angular
  mutable Mutex mtx;                   // guards the three arrays

  MotionControlCmds() : pose{}, velocity{}, acceleration{} {}
  MotionControlCmds(const MotionControlCmds&) = delete;
  MotionControlCmds& operator=(const MotionControlCmds&) = delete;

  // The three arrays, copied out together.
  struct Values {
    std::array<double, 7> pose;
    std::array<double, 6> velocity;
    std::array<double, 6> acceleration;
  };

  // Under the mutex: identity pose (0, 0, 0, 1, 0, 0, 0), zero velocity and
  // acceleration.
  void zero();
  // Under the mutex: a copy of the three arrays.
  Values read() const;
  // Under the mutex: sets the three arrays.
  void write(const std::array<double, 7>& new_pose, const std::array<double, 6>& new_velocity,
             const std::array<double, 6>& new_acceleration);
};

}  // namespace qev

namespace qev_client {

// Robot models that transparent teleoperation accepts, by index (0 "Unknown").
extern const std::array<std::string, 8> TeleopModelStr;
// Names of the arm links of a 7-joint arm, base side first.
extern const std::array<std::string, 7> LinkNameStr;

// Index of `model_name` in TeleopModelStr (exact, case-sensitive match); 0
// for any other name.
unsigned int getRobotModel(const std::string& model_name);

}  // namespace qev_client
}  // namespace oxbrin
