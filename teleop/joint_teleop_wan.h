#pragma once
// oxbrin::qev::JointTeleopWAN: joint-space teleoperation between two sites
// across the internet. Each site runs one object for its one local 7-joint
// robot; the two objects exchange their robots' measured joint positions,
// velocities and activation state over a DDS link on TCP (one site the TCP
// server, the other the client), and while the coupling is activated each
// robot follows the other's joints every 1 ms in real-time joint impedance
// mode. Either site may activate or deactivate the coupling for both.
//
// Use at each site: construct, Init, SyncPose, Start, then Activate and the
// setters while it runs; Stop (or destruction) ends it, and Start after Stop
// needs Init and SyncPose again. The site that synchronises its pose with the
// peer (SyncPose(true, ...)) can finish only after the peer has started.
//
// The activation state travels in every sample: a change at either site (an
// Activate, or the velocity guard) is marked until the peer's samples show
// it, so both sites agree; when both change at once, deactivation wins.
// A peer whose samples stop arriving (none for 100 ms) or that stops its own
// loop makes this site hold its robot and deactivate; the coupling resumes
// only through Activate(true). Peer samples with non-finite values are
// dropped; peer targets are clamped to the joint limits, and the robot's
// command limiter moves the robot toward them no faster than its joints may
// (a target far away, after a re-activation for instance, is reached at the
// limiter's bound, never in a jump). A target that is not finite is never
// streamed (the last command holds); a run of 1000 ends this site's loop
// as a failing step does (the peer, without samples, holds its robot).

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "robot/data.h"
#include "robot/robot.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace qev {

class JointTeleopWAN {
 public:
  class Impl;

  // Checks `network_cfg` (std::invalid_argument), opens the link towards the
  // peer site and connects the local robot over the LAN interfaces. Does not
  // wait for the peer. Robots of more than 7 joints are refused
  // (std::invalid_argument). Whatever was built is released on failure.
  JointTeleopWAN(const std::string& robot_sn, const NetworkCfg& network_cfg);
  // Stops the robot and the loop, ends the link's publisher thread and
  // releases the link and the robot; never throws.
  virtual ~JointTeleopWAN();
  JointTeleopWAN(const JointTeleopWAN&) = delete;
  JointTeleopWAN& operator=(const JointTeleopWAN&) = delete;

  // Enables the robot, zeroes its force-torque sensor and takes the measured
  // joint positions as the starting target. Needed before SyncPose and Start.
  void Init();
  // Moves the robot to a common posture and takes the measured positions as
  // target. sync_with_remote: to the peer's joints (waits for the peer, then
  // for the motion, each with a bound: std::runtime_error when it passes or
  // the robot faults); else to sync_positions (rad, DoF values), or nowhere
  // when empty. Needs Init (std::logic_error).
  void SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions = {});
  // Bound (seconds, > 0) of SyncPose(true, ...)'s wait for the peer's
  // samples; 60 s unless set (std::invalid_argument otherwise).
  void SetPeerWaitTimeout(double seconds);
  // Joint impedance mode, default gains, a new 1 ms loop and the link's
  // publisher thread. Needs Init and SyncPose (std::logic_error).
  void Start();
  // Ends the loop: clears the flags, stops the robot, stops the task. The
  // peer then sees this site stopped and holds.
  void Stop();

  // Couples (true) or holds (false) both sites; allowed in every state.
  void Activate(bool activated);
  // Whether this site's coupling is activated.
  bool activated() const;
  // Whether the peer's samples have been arriving (more than 50 filled
  // samples, the latest less than 100 ms old).
  bool peer_connected() const;
  // Zone (degrees) inside each joint limit in which the robot stops following
  // the peer; |zone| <= DBL_EPSILON disables it.
  void SetSoftLimit(double zone_degrees);
  // Per joint (enabled, shaped inertia > 0): acceleration feed-forward of
  // external torque / shaped inertia.
  void SetInertiaShaping(const std::vector<std::pair<bool, double>>& shaped_joint_inertia);
  // Stiffness as ratios in [0, 1] of the robot's nominal joint stiffness,
  // with damping ratios Z_q (empty: 0.7 each). Only while running.
  void SetJointImpedance(const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q);

  // The local robot's number of degrees of freedom.
  std::size_t DoF() const;
  // Whether the local robot is in fault.
  bool fault() const;
  // Clears the local robot's fault, waiting up to timeout_sec; true on success.
  bool ClearFault(unsigned int timeout_sec);
  // The local robot's digital inputs, port 0 first.
  std::array<bool, 18> digital_inputs() const;
  // The local robot object, shared with this object.
  std::shared_ptr<oxbrin::zul::Robot> instance() const;
  // The local robot's latest measured states.
  oxbrin::zul::RobotStates robot_states() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
}  // namespace oxbrin
