#pragma once
// The control client of one leader-follower pair of a transparent Cartesian
// teleoperation on one local network: both robots in this process, each
// following a virtual body that the leader's hand, the follower's contacts
// (fed back, scaled) and the guards push. The teleoperation object calls
// Step every 1 ms from the pair's task thread and everything else from the
// caller's thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/pi_mutex.h"
#include "teleop/client/robot_side.h"
#include "teleop/client/tags.h"
#include "teleop/client/transparent_bringup.h"
#include "teleop/client/types.h"
#include "teleop/client/wrench_combination.h"
#include "teleop/frame.h"
#include "teleop/rt/mailbox.h"
#include "teleop/rt/rate_limit.h"
#include "teleop/rt/mode_verdict.h"
#include "teleop/rt/step_time.h"

namespace oxbrin {
namespace qev_client {

class TransparentLANClient {
 public:
  // Connects the leader and the follower (not verbose) and builds their
  // models. Errors of the whitelist check and the connections are re-tagged
  // "[oxbrin::qev::TransparentCartesianTeleopLAN]"; std::invalid_argument for
  // an arm with other than 7 joints; std::logic_error for a robot without a
  // force-torque sensor or a leader model transparent teleoperation does not
  // support.
  TransparentLANClient(const std::string& leader_sn, const std::string& follower_sn,
                       const std::vector<std::string>& network_interface_whitelist);
  // Sends nothing to the robots (call Stop first).
  virtual ~TransparentLANClient();
  TransparentLANClient(const TransparentLANClient&) = delete;
  TransparentLANClient& operator=(const TransparentLANClient&) = delete;

  // Brings both robots up (enable, optional sensor zeroing, real-time
  // Cartesian mode), puts the virtual bodies on them, marks the pair
  // initialized and gives both their starting stiffness. A running pair is
  // stopped first (its step finishes before anything is written).
  void Init(bool limit_wrist_singular, qev::ZeroFTSensor zero_ft_sensor);
  // Lets the step run; std::logic_error unless initialized.
  void Start();
  // Couples (true) or uncouples the follower; std::logic_error unless running.
  void Engage(bool engaged);
  // Ends the step's work and switches both robots to IDLE.
  void Stop();
  // One control cycle; returns at once unless initialized and running.
  void Step();
  // The same at the step time `t` (the loop's, or a test's scripted one): a
  // step catching up on ticks missed during a stall moves neither body.
  void Step(const qev::rt::StepTime& t);

  // The user's force in the world frame (in_world) or the leader's TCP frame,
  // acting while engaged and the repulsion is negligible. Non-finite values:
  // std::invalid_argument.
  void SetRepulsiveForce(const std::array<double, 3>& force, bool in_world);

  // Queries of both robots: (leader, follower).
  std::pair<bool, bool> fault() const;
  bool any_fault() const;
  bool operational() const;
  bool ClearFault();
  std::pair<bool, bool> ClearFault(unsigned int timeout_sec);
  std::pair<std::array<bool, qev::kIOPorts>, std::array<bool, qev::kIOPorts>> digital_inputs() const;

  // Bring-up steps of the leader (Local) and the follower (Remote).
  void EnableLocalRobot();
  void EnableRemoteRobot();
  // The follower's enable step, then the leader's.
  void Enable();
  void LocalRobotCaliSensor();
  void RemoteRobotCaliSensor();
  void LocalRobotSwitchRTMode();
  // Also takes the follower's TCP pose as its last safe pose.
  void RemoteRobotSwitchRTMode();

  // Settings. Stiffness scales lie in (0, 1], feedback scales in
  // [0, kMaxWrenchFeedbackScale]; non-finite values are refused
  // (std::invalid_argument) before anything is sent.
  void SetLocalCartStiff(const std::array<double, 6>& K_x);
  void SetLocalCartStiff(double stiff_scale);
  void SetFollowerCartStiff(const std::array<double, 6>& K_x);
  void SetFollowerCartStiff(double stiff_scale);
  // Leader 0.75 (translation) and 0.85 (rotation) of nominal, follower 0.2.
  void SetCartStiff();
  void SetLeaderNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetFollowerNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetLeaderMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetFollowerMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetWrenchFeedbackScalingFactor(double factor);

  // Axis locks, applied in the leader's TCP frame or the world frame.
  void SetLocalAxisLockCmd(const qev::AxisLock& cmd);
  void GetLocalAxisLockState(qev::AxisLock& out) const;
  qev::AxisLock GetLocalAxisLockState() const;

  const std::shared_ptr<zul::Robot>& local_robot() const { return leader_.robot; }
  const std::shared_ptr<zul::Robot>& remote_robot() const { return follower_.robot; }
  bool initialized() const { return initialized_.load(); }
  bool running() const { return running_.load(); }
  bool engaged() const { return engaged_.load(); }
  double wrench_feedback_scale() const { return wrench_feedback_scale_.load(); }
  // The user force as stored (world frame).
  std::array<double, 3> user_repulsive_force() const;

  // The two sides, for inspection while the step does not run.
  const RobotSide& leader_side() const { return leader_; }
  const RobotSide& follower_side() const { return follower_; }
  // The driving wrench of the last cycle (while the step does not run).
  const Vector6d& vb_wrench() const { return vb_wrench_; }

  // This client's cycles that reached their end.
  uint32_t cycle_counter() const { return cycles_.load(std::memory_order_relaxed); }

 private:
  BringupTarget Target(const RobotSide& side, BringupRole role) const;
  void StreamCycle(const qev::rt::StepTime& t, bool integrate, bool engaged);
  // Throws when a robot is not operational or (its cause named, or waited
  // for in vain) out of its mode; true while a mode change waits for its
  // cause (the cycle streams nothing).
  bool RobotsOutOfMode(const qev::rt::StepTime& t);
  void StreamRobots(const qev::rt::StepTime& t, bool integrate, bool engaged);
  // The end of a cycle that ran: the busy check over this pair's last cycles.
  void CountCycle(const qev::rt::StepTime& t);

  VBSharedParams shared_;  // one set of shared body parameters for both bodies
  RobotSide leader_;
  RobotSide follower_;
  Vector6d vb_wrench_ = Vector6d::Zero();

  std::atomic<bool> engaged_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::atomic<double> wrench_feedback_scale_{1.0};

  // The caller's repulsive force (world frame), for the step.
  qev::rt::Mailbox<Eigen::Vector3d> user_repulsive_force_{Eigen::Vector3d::Zero()};
  // The leader's TCP orientation as the step last derived it, for the caller's thread.
  qev::rt::Mailbox<Eigen::Quaterniond> leader_tcp_quat_{Eigen::Quaterniond::Identity()};

  AxisLockCmd axis_lock_;
  // The steps in which the guards may warn: one a second.
  qev::rt::RateLimit guard_warnings_;
  // Which steps catch up on ticks missed during a stall (no body integrates).
  qev::rt::CatchUp catch_up_;
  qev::rt::ModeVerdict mode_verdict_;  // a mode mismatch waiting for its cause
  // What a failing cycle does (qev::frame::kTransparentLanCycleFaults).
  qev::frame::StepFaults cycle_faults_{qev::tag::kTransparentLAN,
                                       qev::frame::kTransparentLanCycleFaults};
  // The busy check: cycles that reached their end, the slow ones in the
  // current window, and the warning's rate limit.
  std::atomic<uint32_t> cycles_{0};
  uint32_t slow_cycles_ = 0;
  qev::rt::RateLimit busy_warning_;
  // Held by the step for its whole cycle (taken without waiting) and by
  // Init and Stop, so neither writes while a cycle runs.
  base::PiMutex cycle_mutex_;
};

}  // namespace qev_client
}  // namespace oxbrin
