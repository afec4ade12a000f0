#pragma once
// CartesianTeleopLAN: leader-follower pairs of robots on the local network
// coupled in Cartesian space. While a pair is activated each robot is
// commanded, every 1 ms, to its partner's measured TCP pose with the
// partner's TCP velocity as feed-forward; otherwise it holds a recorded pose.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "robot/data.h"
#include "robot/robot.h"

namespace oxbrin {
namespace qev {

class CartesianTeleopLAN {
 public:
  class Impl;

  // Connects the robots of every (leader, follower) serial-number pair through
  // the listed network interfaces (dotted-quad IPv4 addresses; empty: all).
  // Errors of the whitelist check and of the robot connections are rethrown
  // with this class's tag; robots already connected are released.
  CartesianTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                     const std::vector<std::string>& network_interface_whitelist);
  // Stops the loop if it runs and releases the robots (without stopping them).
  virtual ~CartesianTeleopLAN();
  CartesianTeleopLAN(const CartesianTeleopLAN&) = delete;
  CartesianTeleopLAN& operator=(const CartesianTeleopLAN&) = delete;

  // Enables every robot, zeroes the force-torque sensors and records each
  // pair's held poses; leaves the robots in NRT_PRIMITIVE_EXECUTION.
  void Init();
  // Moves both robots of pair idx to sync_pose (x y z qw qx qy qz) and records
  // where they end up as the pair's held poses. Needs Init; before Start.
  void SyncPose(unsigned int idx, const std::array<double, 7>& sync_pose);
  // Switches every robot to RT_CARTESIAN_MOTION_FORCE, sets the coupling
  // stiffness and starts one 1 ms task per pair. Needs Init and every pair synced.
  void Start();
  // Ends the loop and switches every robot to IDLE; Init, SyncPose and Start
  // are needed again. Activation, inertia shaping and held poses are kept.
  void Stop();
  // Couples (true) or decouples (false) pair idx from its next step on.
  void Activate(unsigned int idx, bool activated);
  // Stiffness of both robots of pair idx as ratios in [0, 1] of each robot's
  // own nominal stiffness, with damping ratios Z_x. Needs the loop running.
  void SetCartesianImpedance(unsigned int idx, const std::array<double, 6>& K_x_ratio,
                             const std::array<double, 6>& Z_x);
  // Per world axis (x, y, z, rx, ry, rz): whether the robot's external wrench
  // on that axis, divided by the ratio (> 0), is fed forward as acceleration.
  void SetInertiaShaping(unsigned int idx,
                         const std::array<std::pair<bool, double>, 6>& shaped_cart_inertia);
  // Null-space reference joint positions of the leader (first) and follower
  // (second), clamped to each robot's joint limits. Needs the loop running.
  void SetNullSpacePostures(unsigned int idx,
                            const std::pair<std::vector<double>, std::vector<double>>& ref_positions);

  // Latest measured states of the leader and the follower of pair idx.
  std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates> robot_states(
      unsigned int idx) const;
  // Whether the leader and the follower of pair idx are in fault.
  std::pair<bool, bool> fault(unsigned int idx) const;
  // Whether any robot is in fault.
  bool any_fault() const;
  // Digital inputs of the leader and the follower of pair idx.
  std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs(unsigned int idx) const;
  // The robot objects of pair idx, shared with this object.
  std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>> instances(
      unsigned int idx) const;
  // Clears the faults of the robots that are in fault; (leader, follower)
  // per pair, true for a robot without fault.
  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
}  // namespace oxbrin
