#pragma once
// TransparentCartesianTeleopLAN: up to kMaxRobotPairsNum leader-follower pairs
// of robots on the local network, each run by a transparent LAN control
// client: the follower follows the leader's virtual body and what the
// follower touches is fed back to the leader. One real-time scheduler, made
// and started with the object, calls each pair's control step every 1 ms from
// construction to destruction; a pair streams commands only between Init +
// Start and Stop.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "robot/data.h"
#include "robot/robot.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace qev {

class TransparentCartesianTeleopLAN {
 public:
  class Impl;

  // Connects both robots of every (leader, follower) serial-number pair through
  // the listed network interfaces (dotted-quad IPv4 addresses; empty: all),
  // builds their models and starts the 1 ms loop. More than kMaxRobotPairsNum
  // pairs: std::invalid_argument before any robot is contacted. Errors of the
  // clients and the scheduler are rethrown with this class's tag; pairs already
  // connected are released.
  TransparentCartesianTeleopLAN(
      const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
      const std::vector<std::string>& network_interface_whitelist);
  // Stops every pair (robots to IDLE), then the loop, logs the exit line and
  // releases the clients; never throws.
  virtual ~TransparentCartesianTeleopLAN();
  TransparentCartesianTeleopLAN(const TransparentCartesianTeleopLAN&) = delete;
  TransparentCartesianTeleopLAN& operator=(const TransparentCartesianTeleopLAN&) = delete;

  // True unless pair idx runs (from construction to its first Start, and after Stop).
  bool stopped(unsigned int idx) const;
  // Brings every pair up in index order: enable, zero the force-torque sensors
  // (unless ZeroFTSensor::Disable), real-time Cartesian mode, stiffness.
  void Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor);
  // Brings pair idx up as Init does.
  void InitWithIdx(unsigned int idx, bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor);
  // Lets every pair stream (each needs Init); pairs in index order.
  void Start();
  // Lets pair idx stream (needs Init).
  void StartWithIdx(unsigned int idx);
  // Ends streaming of every pair and switches its robots to IDLE; Init is
  // needed again before Start.
  void Stop();
  // Stop for pair idx.
  void StopWithIdx(unsigned int idx);
  // Couples (true) or uncouples the follower of pair idx; needs the pair running.
  void Engage(unsigned int idx, bool engaged);

  // Latest measured states of the leader and the follower of pair idx (read
  // one after the other).
  std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates> robot_states(
      unsigned int idx) const;
  // Whether the leader and the follower of pair idx are in fault.
  std::pair<bool, bool> fault(unsigned int idx) const;
  // Whether any robot of any pair is in fault (false with no pair).
  bool any_fault() const;
  // Digital inputs of the leader and the follower of pair idx.
  std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> digital_inputs(
      unsigned int idx) const;

  // Follower stiffness of pair idx: a scale in (0, 1] of its nominal stiffness,
  // or absolute values; damping ratio 0.3. Needs the pair initialised.
  void SetFollowerCartStiff(unsigned int idx, double stiff_scale);
  void SetFollowerCartStiff(unsigned int idx, const std::array<double, kCartDoF>& K_x);
  // A user force (N) added to the virtual body of pair idx while engaged, in
  // the world frame (in_world) or the leader's TCP frame.
  void SetRepulsiveForce(unsigned int idx, const std::array<double, 3>& repulsive_force,
                         bool in_world);
  // Axis locks of pair idx: stores (and logs) the command, or reads it back.
  void SetAxisLockCmd(unsigned int idx, const AxisLock cmd);
  void GetAxisLockState(unsigned int idx, AxisLock& state);
  AxisLock GetAxisLockState(unsigned int idx);
  // The robot objects of pair idx (leader, follower), shared with this object.
  std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>> instances(
      unsigned int idx) const;
  // Null-space reference joint positions (rad) of the leader or the follower
  // of pair idx; needs the pair running.
  void SetLeaderNullSpacePosture(unsigned int idx, const std::vector<double>& ref_joint_positions);
  void SetFollowerNullSpacePosture(unsigned int idx,
                                   const std::vector<double>& ref_joint_positions);
  // Largest contact wrench of the follower or the leader of pair idx; needs
  // the pair running.
  void SetFollowerMaxContactWrench(unsigned int idx,
                                   const std::array<double, kCartDoF>& max_wrench);
  void SetLeaderMaxContactWrench(unsigned int idx, const std::array<double, kCartDoF>& max_wrench);
  // Asks every robot, in pair order and leader first, to clear its fault,
  // waiting up to timeout_sec seconds each; (leader, follower) per pair.
  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec);
  // Scale of the follower's contact wrench fed back to the leader of pair
  // idx, in [0, kMaxWrenchFeedbackScale] (default 1).
  void SetWrenchFeedbackScalingFactor(unsigned int idx, double factor);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
}  // namespace oxbrin
