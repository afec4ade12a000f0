#pragma once
// TransparentCartesianTeleopWAN: transparent Cartesian teleoperation between
// two sites. Each site runs one object, which drives the local robot of each
// of up to kMaxRobotPairsNum pairs (the leaders at the leader site, the
// followers at the follower site) and exchanges wrench and engage flag with
// the peer site over one TCP link per pair. One real-time scheduler, made and
// started with the object, calls each pair's control step every 1 ms from
// construction to destruction; a pair streams commands only between Init +
// Start and Stop. A peer that falls silent or lags beyond the latency limit
// disengages the follower.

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

class TransparentCartesianTeleopWAN {
 public:
  class Impl;

  // Opens one link per (leader, follower) serial-number pair (TCP port
  // network_cfg.listening_port + index, DDS domain index; server or client by
  // network_cfg.is_tcp_server), then connects this site's robot of each pair
  // (role WAN_TELEOP_LEADER: the leader, WAN_TELEOP_FOLLOWER: the follower)
  // through the LAN whitelist, and starts the 1 ms loop. Both sites pass the
  // same pairs in the same order. More than kMaxRobotPairsNum pairs, or a
  // port range leaving 1..65535: std::invalid_argument before anything is
  // opened. Errors of the links, the clients and the scheduler are rethrown
  // with this class's tag; what was already opened is released.
  TransparentCartesianTeleopWAN(
      const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
      const NetworkCfg& network_cfg);
  // Stops every pair (local robots to IDLE), then the loop, logs the exit line
  // and closes the links, pair 1 before pair 0; never throws.
  virtual ~TransparentCartesianTeleopWAN();
  TransparentCartesianTeleopWAN(const TransparentCartesianTeleopWAN&) = delete;
  TransparentCartesianTeleopWAN& operator=(const TransparentCartesianTeleopWAN&) = delete;

  // True unless pair idx runs (from construction to its first Start, and after Stop).
  bool stopped(unsigned int idx) const;
  // Brings the local robot of every pair up in index order: enable, zero the
  // force-torque sensor (unless ZeroFTSensor::Disable), real-time Cartesian
  // mode, stiffness.
  void Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor);
  // Brings the local robot of pair idx up as Init does.
  void InitWithIdx(unsigned int idx, bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor);
  // Lets every pair stream (each needs Init); pairs in index order.
  void Start();
  // Lets pair idx stream (needs Init).
  void StartWithIdx(unsigned int idx);
  // Ends streaming of every pair and switches its local robot to IDLE; Init
  // is needed again before Start.
  void Stop();
  // Stop for pair idx.
  void StopWithIdx(unsigned int idx);
  // Couples (true) or uncouples pair idx; leader site only, pair running. The
  // follower site takes the flag from the leader's data.
  void Engage(unsigned int idx, bool engaged);

  // Mean delay (ms) of the peer's data of pair idx over its last samples into
  // latency_ms (0.0 before any); true while it is above 0 and below the
  // latency limit.
  bool CheckTeleopConnectionLatency(unsigned int idx, double& latency_ms) const;
  // Largest mean delay (ms, in (0, 350]) before pair idx ignores the peer and
  // a follower disengages (default 200); per pair and per site.
  void SetTeleopLatencyLimit(unsigned int idx, double threshold_ms);

  // Axis locks of pair idx (leader site only): stores (and logs) the command,
  // or reads it back.
  void SetAxisLockCmd(unsigned int idx, const AxisLock cmd);
  void GetAxisLockState(unsigned int idx, AxisLock& state);
  AxisLock GetAxisLockState(unsigned int idx);

  // This site's robot of pair idx, shared with this object.
  std::shared_ptr<oxbrin::zul::Robot> instance(unsigned int idx) const;
  // Null-space reference joint positions (rad) of the local robot of pair
  // idx; needs the pair running.
  void SetNullSpacePosture(unsigned int idx, const std::vector<double>& ref_joint_positions);
  // Largest contact wrench of the local robot of pair idx; needs the pair running.
  void SetMaxContactWrench(unsigned int idx, const std::array<double, kCartDoF>& max_wrench);

  // Latest measured states of the local robot of pair idx.
  oxbrin::zul::RobotStates robot_states(unsigned int idx) const;
  // Whether the local robot of pair idx is in fault.
  bool fault(unsigned int idx) const;
  // Digital inputs of the local robot of pair idx.
  std::array<bool, kIOPorts> digital_inputs(unsigned int idx) const;
  // Asks the local robot of every pair, in pair order, to clear its fault,
  // waiting up to timeout_sec seconds each; one result per pair.
  std::vector<bool> ClearFault(unsigned int timeout_sec);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
}  // namespace oxbrin
