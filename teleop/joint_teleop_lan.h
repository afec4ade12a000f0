#pragma once
// oxbrin::qev::JointTeleopLAN: bilateral joint-space teleoperation of one or
// more leader-follower pairs of 7-joint arms on a local network. Every 1 ms
// each robot of an activated pair is commanded, in real-time joint impedance
// mode, to its partner's measured joint positions and velocities.
//
// Use: construct, Init, SyncPose of every pair, Start, then Activate and the
// setters while it runs; Stop (or destruction) ends it, and Start after Stop
// needs Init and SyncPose again. A pair's step that finds a robot not
// operational or in another control mode logs one warning and stops that
// pair until the next Init and Start.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "robot/data.h"
#include "robot/robot.h"

namespace oxbrin {
namespace qev {

class JointTeleopLAN {
 public:
  class Impl;

  // Connects every pair (leader serial number, follower serial number) over
  // the listed interfaces (IPv4 addresses; empty: all). Both robots of a pair
  // must have the same number of degrees of freedom (std::logic_error), and
  // that number must be 7 (std::invalid_argument naming the serial number).
  // Errors of the whitelist check and the robots are re-tagged with
  // "[oxbrin::qev::JointTeleopLAN]"; robots already connected are released.
  JointTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                 const std::vector<std::string>& network_interface_whitelist);
  // Stops the loop and releases the robots in whatever mode they are in.
  virtual ~JointTeleopLAN();
  JointTeleopLAN(const JointTeleopLAN&) = delete;
  JointTeleopLAN& operator=(const JointTeleopLAN&) = delete;

  // Enables every robot, zeroes the force-torque sensors and takes each
  // robot's starting target from its partner's joint positions. Robot errors
  // pass unchanged; waits that end on their own end with std::runtime_error
  // when a robot faults or disconnects.
  void Init();
  // Moves pair `idx` to a common posture: with sync_positions (rad, DoF
  // values) both robots, leader first; empty: the follower to the leader's
  // posture. Needs Init (std::logic_error).
  void SyncPose(unsigned int idx, const std::vector<double>& sync_positions);
  // Joint impedance mode, default gains and a new 1 ms loop with one task per
  // pair. Needs Init and every pair synced (std::logic_error).
  void Start();
  // Ends the loop: clears the flags, stops every robot, stops the tasks.
  void Stop();

  // Couples (true) or holds (false) pair `idx`; allowed in every state.
  void Activate(unsigned int idx, bool activated);
  // Zone (degrees) near the leader's joint limits in which the leader stops
  // following the follower; |zone| <= DBL_EPSILON disables it.
  void SetSoftLimit(unsigned int idx, double zone_degrees);
  // Stiffness of both robots as ratios in [0, 1] of each robot's nominal
  // joint stiffness, with damping ratios Z_q (the robot checks them). Only
  // while running.
  void SetJointImpedance(unsigned int idx, const std::vector<double>& K_q_ratio,
                         const std::vector<double>& Z_q);
  // Per joint (enabled, shaped inertia > 0): acceleration feed-forward of
  // external torque / shaped inertia for both robots of the pair.
  void SetInertiaShaping(unsigned int idx,
                         const std::vector<std::pair<bool, double>>& shaped_joint_inertia);

  // (leader, follower) latest measured states.
  std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates> robot_states(
      unsigned int idx) const;
  // The leader's number of degrees of freedom.
  std::size_t DoF(unsigned int idx) const;
  // (leader, follower) fault flags.
  std::pair<bool, bool> fault(unsigned int idx) const;
  // Whether any robot of any pair is in fault.
  bool any_fault() const;
  // (leader, follower) digital inputs, port 0 first.
  std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs(unsigned int idx) const;
  // (leader, follower) robot objects, shared with this object.
  std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>> instances(
      unsigned int idx) const;
  // Clears the faults of the robots in fault, waiting up to timeout_sec each;
  // per pair (leader cleared, follower cleared), true for a robot without fault.
  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
}  // namespace oxbrin
