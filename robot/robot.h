#pragma once
// The robot interface: one object stands for one connected, identified robot,
// named by its serial number.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/data.h"
#include "robot/types.h"

namespace oxbrin {
namespace zul {

class Model;

class Robot {
 public:
  class Impl;

  // Finds the robot by serial number ("<model>-<id>" or "<model>_<id>";
  // spaces are ignored), waits until it answers, checks its server version
  // and loads its information. network_interface_whitelist limits both DDS
  // participants to those interface addresses (e.g. {"127.0.0.1"}).
  // verbose: informational log lines; lite: request channels and real-time
  // states only (no heartbeat, streams, event log, monitors or wait).
  // Throws std::invalid_argument for a malformed serial number,
  // std::logic_error for an unsupported model, an incompatible version or
  // invalid limits, std::runtime_error when the robot cannot be reached or
  // its information cannot be obtained.
  Robot(const std::string& serial_number,
        const std::vector<std::string>& network_interface_whitelist, bool verbose = false,
        bool lite = false);
  virtual ~Robot();
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // Whether this is a lite instance.
  bool lite() const;
  // Whether the robot's real-time states keep arriving.
  bool connected() const;
  // A copy of the robot's fixed facts.
  RobotInfo info() const;
  // The latest measured states.
  RobotStates states() const;
  // Whether more streamed commands missed their deadline in the last second
  // than the timeliness limit allows.
  bool reached_timeliness_failure_limit() const;
  // Every event the robot reported since this object connected, oldest first.
  std::vector<RobotEvent> event_log() const;

  // Control modes, status, motion ----------------------------------------
  // The current control mode as the robot reports it (AUTO_RECOVERY is 12;
  // values it does not know are UNKNOWN).
  Mode mode() const;
  // Derived from the safety-board and system states.
  OperationalStatus operational_status() const;
  // Status "Ready" or "In reduced state".
  bool operational() const;
  // Every motor velocity at most 0.017 in magnitude.
  bool stopped() const;
  // The robot runs a program (plan or primitive).
  bool busy() const;
  // System state is one of the fault states.
  bool fault() const;
  // Safety board REDUCED / RECOVERY.
  bool reduced() const;
  bool recovery() const;
  // E-stop not pressed; enabling button pressed.
  bool estop_released() const;
  bool enabling_button_pressed() const;

  // Switches to mode through IDLE, waiting up to 700 ms for the arm to rest
  // in between. Restarts the command sequence numbers and empties the command
  // buffer. std::invalid_argument for a mode outside 1..11 or one the model
  // lacks, std::logic_error when not operational (unless lite) or the
  // current mode is unknown, std::runtime_error when a request fails.
  void SwitchMode(Mode mode);
  // SwitchMode(IDLE).
  void Stop();

  // One command per call, in a real-time mode: RT_JOINT_TORQUE.
  void StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp = true,
                         bool enable_soft_limits = true);
  // RT_JOINT_IMPEDANCE or RT_JOINT_POSITION.
  void StreamJointPosition(const std::vector<double>& positions,
                           const std::vector<double>& velocities,
                           const std::vector<double>& accelerations);
  // A target with limits: NRT_JOINT_IMPEDANCE or NRT_JOINT_POSITION.
  void SendJointPosition(const std::vector<double>& positions,
                         const std::vector<double>& velocities,
                         const std::vector<double>& max_vel, const std::vector<double>& max_acc);
  // Pose x y z qw qx qy qz; RT_CARTESIAN_MOTION_FORCE.
  void StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                  const std::array<double, 6>& wrench = {},
                                  const std::array<double, 6>& velocity = {},
                                  const std::array<double, 6>& acceleration = {});
  // NRT_CARTESIAN_MOTION_FORCE or NRT_SUPER_PRIMITIVE.
  void SendCartesianMotionForce(const std::array<double, 7>& pose,
                                const std::array<double, 6>& wrench,
                                const std::array<double, 6>& velocity, double max_linear_vel,
                                double max_angular_vel, double max_linear_acc,
                                double max_angular_acc);
  // Each: operational check, mode check, argument check (std::runtime_error,
  // std::logic_error, std::invalid_argument); nothing sent after a throw.

  // Brings joints that went past their limits back inside them (safety board
  // RECOVERY; otherwise nothing is done) and waits until the arm rests.
  // std::runtime_error, before anything is sent, when the measured joint
  // count differs from DoF; std::runtime_error when the mode request fails
  // or the wait ends by a fault, a lost link or after 60 s. The robot must
  // then be rebooted.
  void RunAutoRecovery();
  // End of control modes, status, motion ----------------------------------

  // The implementation object, for the robot model built on this robot.
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zul
}  // namespace oxbrin
