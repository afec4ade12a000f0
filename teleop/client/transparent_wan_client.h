#pragma once
// The control client of one robot pair at one site of a transparent Cartesian
// teleoperation across the internet. The site's robot (the leader at the
// leader site, the follower at the follower site) follows a virtual body that
// its own external wrench, the guards' repulsive wrench and the peer site's
// wrench push; the two sites exchange wrench, engage flag and time stamp every
// cycle through the pair's DataStreamOverWAN. The teleoperation object calls
// Step every 1 ms from the pair's task thread and everything else from the
// caller's thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/pi_mutex.h"
#include "teleop/client/client_common.h"
#include "teleop/client/data_stream_over_wan.h"
#include "teleop/client/robot_side.h"
#include "teleop/client/tags.h"
#include "teleop/client/transparent_bringup.h"
#include "teleop/client/types.h"
#include "teleop/client/wrench_combination.h"
#include "teleop/frame.h"
#include "teleop/rt/moving_average.h"
#include "teleop/rt/mode_verdict.h"
#include "teleop/rt/step_time.h"

namespace oxbrin {
namespace qev_client {

// A peer wrench stamped further back than this, or taken longer ago than
// this, is not applied (it counts as zero); the delay supervision still sees
// the sample.
constexpr int64_t kMaxPeerWrenchAgeMs = 100;
// The follower's body integrates the leader's wrench over the leader's time
// that the leader's samples cover, each millisecond once, and holds where it
// is on a step that finds none it has not integrated yet: it never runs on
// with an old wrench through a silence, nor integrates again time whose
// samples come late or out of order. A leader's stamp that moves on by more
// than this at once is a stall of the leader's loop (its body integrated
// one period of that time, rt::CatchUp), samples lost on the way (it
// integrated all of it) or samples the link held up and delivers together:
// it counts a period per sample the link carried meanwhile, at least one.
// The follower owes at most kMaxPeerWrenchAgeMs of the leader's time, and
// integrates each counted sample's wrench for the periods it stands for.
constexpr int64_t kMaxLeaderStepMs = qev::rt::kStallNs / qev::rt::kNsPerMs;
// Default limit of the average peer delay, and the largest one accepted.
using qev::kDefaultLatencyLimitMs;
using qev::kMaxLatencyLimitMs;
// Number of delay samples in the moving average.
constexpr std::size_t kDelayWindow = 500;

// The leader's time a follower owes its body, oldest first: the wrench of
// each counted sample with the periods it stands for, kMaxPeerWrenchAgeMs
// periods at most in all (what comes beyond is dropped). Fixed storage, the
// step's own.
class OwedLeaderTime {
 public:
  void Clear() noexcept {
    head_ = 0;
    size_ = 0;
    total_ = 0;
  }
  // The periods owed.
  int64_t total() const noexcept { return total_; }
  void Add(const Vector6d& wrench, int64_t periods) noexcept {
    periods = std::min(periods, kMaxPeerWrenchAgeMs - total_);
    if (periods <= 0) return;
    if (size_ == kEntries) {
      entries_[(head_ + size_ - 1) % kEntries].periods += periods;
    } else {
      entries_[(head_ + size_) % kEntries] = {wrench, periods};
      ++size_;
    }
    total_ += periods;
  }
  // The wrench of the oldest period owed (total() > 0).
  const Vector6d& oldest() const noexcept { return entries_[head_].wrench; }
  // That period is integrated (total() > 0).
  void TakeOldest() noexcept {
    if (--entries_[head_].periods == 0) {
      head_ = (head_ + 1) % kEntries;
      --size_;
    }
    --total_;
  }

 private:
  struct Entry {
    Vector6d wrench = Vector6d::Zero();
    int64_t periods = 0;
  };
  static constexpr std::size_t kEntries = static_cast<std::size_t>(kMaxPeerWrenchAgeMs);
  std::array<Entry, kEntries> entries_{};
  std::size_t head_ = 0, size_ = 0;
  int64_t total_ = 0;
};

class TransparentWANClient {
 public:
  // Picks the site's robot by role (WAN_TELEOP_LEADER: the pair's first serial
  // number, WAN_TELEOP_FOLLOWER: the second; any other role:
  // std::invalid_argument before any robot is contacted), connects it through
  // lan_interface_whitelist (not verbose) and builds its model. Errors are
  // re-tagged "[oxbrin::qev::TransparentCartesianTeleopWAN]"; std::logic_error
  // for a robot without a force-torque sensor. Does not wait for the peer.
  // The global log level is the one found, on every way out.
  TransparentWANClient(const std::pair<std::string, std::string>& robot_pair_sn, unsigned int id,
                       std::shared_ptr<DataStreamOverWAN> data_stream, qev::Role role,
                       const qev::NetworkCfg& network_cfg);
  // Sends nothing to the robot (call Stop first).
  virtual ~TransparentWANClient();
  TransparentWANClient(const TransparentWANClient&) = delete;
  TransparentWANClient& operator=(const TransparentWANClient&) = delete;

  // Brings the robot up (enable, optional sensor zeroing, real-time Cartesian
  // mode), gives it its starting stiffness (leader 0.75, follower 0.2 of
  // nominal), puts the virtual body on it and marks the client initialized.
  // A running client stops moving the robot first: Init ends initialized and
  // not running (Start again). Errors reach the caller unchanged.
  void Init(bool limit_wrist_singular, qev::ZeroFTSensor zero_ft_sensor);
  // Lets the step move the robot; std::logic_error unless initialized.
  void Start();
  // Leader only: couples (true) or uncouples the pair. std::logic_error unless
  // running, then unless the role is the leader.
  void Engage(bool engaged);
  // Clears initialized and running, then switches the robot to IDLE.
  void Stop();
  // One 1 ms cycle; never throws. Exchanges data and supervises the delay in
  // every state; moves the robot only while initialized and running.
  void Step();
  // The same at the step time `t` (the loop's, or a test's scripted one): a
  // step that integrates nothing (rt::CatchUp, stale states) does not move
  // the body, and sends the peer the last wrench again with its stamp (zero
  // once that is older than kMaxPeerWrenchAgeMs).
  void Step(const qev::rt::StepTime& t);

  // The site's robot (one more share).
  std::shared_ptr<zul::Robot> instance() const;

  // The average peer delay in ms; true when some delay is held and it lies
  // in (0, latency limit). With no delay held: latency_ms 0 and false.
  bool CheckTeleopConnectionLatency(double& latency_ms) const;
  // The limit of the average peer delay above which the peer's wrench is
  // dropped and a follower disengages: (0, 350] ms, finite; otherwise
  // std::invalid_argument and the old limit stays.
  void SetTeleopLatencyLimit(double threshold_ms);

  // Settings of the robot. Stiffness scale in (0, 1]; non-finite values are
  // refused (std::invalid_argument) before anything is sent.
  void SetLocalCartStiff(double stiff_scale);
  // Need a running client; robot errors re-tagged with the operation's tag.
  void SetNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);

  // Axis locks (leader only; std::logic_error at the follower).
  void SetAxisLockCmd(const qev::AxisLock& cmd);
  void GetAxisLockState(qev::AxisLock& out) const;
  qev::AxisLock GetAxisLockState() const;

  // Bring-up steps of the site's robot.
  void EnableLocalRobot();
  void LocalRobotCaliSensor();
  void LocalRobotSwitchRTMode();

  unsigned int id() const { return id_; }
  qev::Role role() const { return role_; }
  const std::string& local_robot_sn() const { return side_.serial_number; }
  bool initialized() const { return initialized_.load(); }
  bool running() const { return running_.load(); }
  bool engaged() const { return engaged_.load(); }
  double latency_limit_ms() const { return latency_limit_ms_.load(); }
  // Step calls since construction.
  uint64_t cycle_counter() const { return cycle_counter_.load(); }
  // Time stamp (ms since the epoch) of the newest accepted peer sample.
  int64_t peer_timestamp_ms() const { return peer_timestamp_ms_.load(); }
  // Peer samples dropped for a non-finite wrench or time stamp.
  uint64_t dropped_peer_samples() const { return dropped_peer_samples_.load(); }
  const std::shared_ptr<DataStreamOverWAN>& data_stream() const { return data_stream_; }

  // For inspection while the step does not run: the site's side, the peer
  // wrench applied in the last cycle, the driving wrench and the last message
  // sent.
  const RobotSide& local_side() const { return side_; }
  const Vector6d& peer_wrench() const { return peer_wrench_; }
  const Vector6d& vb_wrench() const { return vb_wrench_; }
  const DataStreamOverWAN::Data& tx_data() const { return tx_data_; }

 private:
  BringupTarget Target() const;
  void Cycle(const qev::rt::StepTime& t);
  void TakePeerSample(const qev::rt::StepTime& t);
  // Follower: counts the leader time a sound sample, one of the leader's
  // steps that measured anew, covers beyond what was counted before.
  void CountLeaderTime(const DataStreamOverWAN::Data& sample, const qev::rt::StepTime& t);
  // Follower, every step: whether the step may integrate the leader's time
  // (it takes a period of it when it integrates). With `report` (engaged
  // and running) says once when the follower has held for lack of it for
  // kMaxPeerWrenchAgeMs, and when it comes again.
  bool TakeLeaderTime(bool integrate, bool report, const qev::rt::StepTime& t);
  void Supervise(const qev::rt::StepTime& t);
  void MoveRobot(const Eigen::Vector3d& f_rep, const qev::rt::StepTime& t, bool integrate,
                 bool warn);
  // Throws when the robot is not operational or (its cause named, or waited
  // for in vain) out of its mode; true while a mode change waits for its
  // cause (the cycle streams nothing).
  bool RobotOutOfMode(const qev::rt::StepTime& t);
  void StreamRobot(const qev::rt::StepTime& t);
  void AxisLockRoleCheck(const char* tag) const;

  unsigned int id_;
  std::shared_ptr<DataStreamOverWAN> data_stream_;
  DataStreamOverWAN::Data tx_data_;
  Vector6d peer_wrench_ = Vector6d::Zero();
  std::atomic<uint64_t> cycle_counter_{0};
  std::atomic<int64_t> peer_timestamp_ms_{0};
  qev::MovingAverage<long long, kDelayWindow> delay_average_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  VBSharedParams shared_;
  RobotSide side_;
  Vector6d vb_wrench_ = Vector6d::Zero();
  AxisLockCmd axis_lock_;
  std::atomic<bool> engaged_{false};
  qev::Role role_;
  std::atomic<double> latency_limit_ms_{kDefaultLatencyLimitMs};
  std::atomic<uint64_t> dropped_peer_samples_{0};
  Vector6d peer_sample_wrench_ = Vector6d::Zero();  // of the newest accepted sample
  int64_t delay_ms_ = 0;                             // this cycle's peer delay
  int64_t peer_arrival_ms_ = 0;  // steady clock, when the newest accepted sample was taken
  // One console line a second at most, per kind.
  RateLimit warn_delay_, warn_disconnect_;
  RateLimit guard_warnings_;     // the steps in which the guards may warn
  qev::rt::CatchUp catch_up_;    // the steps that catch up on missed ticks
  qev::rt::ModeVerdict mode_verdict_;  // a mode mismatch waiting for its cause
  int64_t sent_stamp_ms_ = 0;    // the stamp of the wrench in tx_data_ (ms since the epoch)
  int64_t sent_at_ms_ = 0;       // steady clock, when the step that measured it ran
  bool sent_measured_ = false;   // tx_data_ holds a measured wrench (not the zero)
  // Follower: the leader's time its body integrates (CountLeaderTime).
  int64_t leader_counted_ms_ = 0;   // the newest stamp counted
  OwedLeaderTime leader_owed_;      // counted, not integrated yet
  int64_t leader_arrival_ms_ = 0;   // steady clock, when that sample was taken
  bool holding_ = false;            // steps without leader time in a row
  int64_t holding_since_ns_ = 0;    // the first of them
  bool said_holding_ = false;       // the hold was said
  RateLimit warn_hold_;
  int64_t waiting_since_ns_ = 0; // the first step without a peer sample
  bool said_waiting_ = false;  // "waiting for the peer", once before its first sample
  // What a failing cycle does (qev::frame::kTransparentWanCycleFaults).
  qev::frame::StepFaults cycle_faults_{qev::tag::kTransparentWAN,
                                       qev::frame::kTransparentWanCycleFaults};
  // Held by the step for its whole cycle and by Init around the body's reset.
  base::PiMutex cycle_mutex_;
};

}  // namespace qev_client
}  // namespace oxbrin
