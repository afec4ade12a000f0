#include "teleop/client/transparent_wan_client.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "teleop/client/client_common.h"
#include "teleop/client/mode_cause.h"
#include "teleop/frame.h"
#include "teleop/client/guards.h"
#include "teleop/client/virtual_body.h"

namespace oxbrin {
namespace qev_client {

namespace {

using qev::tag::Op;
constexpr auto& kTag = qev::tag::kTransparentWAN;
constexpr auto kLatencyOp = Op(qev::tag::kTransparentWANClient, "SetTeleopLatencyLimit");
constexpr const char* kLatencyTag = kLatencyOp.c_str();
constexpr double kForceLimit = 25.0;   // N, repulsive force
constexpr double kMomentLimit = 3.0;   // Nm, repulsive moment
constexpr double kDelayWarningMs = 200.0;
constexpr auto kGetAxisLockTag = Op(kTag, "GetAxisLockState");

bool Leader(qev::Role role) { return role == qev::Role::WAN_TELEOP_LEADER; }

// A peer sample that can be applied: a finite wrench and a time stamp after
// the epoch.
bool SoundPeerSample(const DataStreamOverWAN::Data& d) {
  for (float v : d.effort_wrench()) {
    if (!std::isfinite(v)) return false;
  }
  return d.milliseconds_since_epoch() > 0;
}

}  // namespace

TransparentWANClient::TransparentWANClient(const std::pair<std::string, std::string>& robot_pair_sn,
                                           unsigned int id,
                                           std::shared_ptr<DataStreamOverWAN> data_stream,
                                           qev::Role role, const qev::NetworkCfg& network_cfg)
    : id_(id), data_stream_(std::move(data_stream)), role_(role) {
  side_.kind = SideKind::kWan;
  side_.shared = &shared_;
  side_.limit_wrist_singular = true;

  try {
    const char* role_word = nullptr;
    if (role == qev::Role::WAN_TELEOP_LEADER) {
      side_.serial_number = robot_pair_sn.first;
      role_word = "LEADER";
    } else if (role == qev::Role::WAN_TELEOP_FOLLOWER) {
      side_.serial_number = robot_pair_sn.second;
      role_word = "FOLLOWER";
    } else {
      throw std::invalid_argument(std::string(kTag) + " Invalid role provided.");
    }
    if (data_stream_ == nullptr) {
      throw std::invalid_argument(std::string(kTag) + " No data stream given.");
    }
    const std::string& sn = side_.serial_number;
    spdlog::info("{} {} | {} | {} | ID: {}", kTag, sn, role_word,
                 network_cfg.is_tcp_server ? "server" : "client", id_);
    spdlog::info("{} Server IP:port {}:{}", kTag, network_cfg.public_ipv4_address,
                 static_cast<uint64_t>(network_cfg.listening_port) + id_);
    spdlog::info("{} Connecting to robot [{}]", kTag, sn);
    // Quiet while connecting; then the level found (also when the
    // connection fails: it is set back before the error is re-tagged).
    qev::frame::ScopedLogLevel quiet(spdlog::level::err);
    side_.robot =
        std::make_shared<zul::Robot>(sn, network_cfg.lan_interface_whitelist, false, false);
    side_.model = std::make_unique<zul::Model>(*side_.robot, Eigen::Vector3d(0, 0, -9.81));
    side_.robot->SetTimelinessFailureLimit(5.0);
  } catch (...) {
    RethrowTagged(kTag);
  }
  side_.info = side_.robot->info();
  // The guards index seven arm joints and their links.
  CheckArmJoints(side_.info, side_.serial_number, kTag);
  AttachEngine(side_, side_.model->engine());
  InitVBModelParams(side_, 1.0);
  if (!side_.info.ft_sensor_fitted) {
    throw std::logic_error(std::string(kTag) + " A force-torque (FT) sensor is not installed on robot [" +
                           side_.serial_number + "]");
  }
  spdlog::info("{} Connected to robot [{}]", kTag, side_.serial_number);
  spdlog::info("{} Waiting for TCP connection with the other robot over internet ...", kTag);
}

TransparentWANClient::~TransparentWANClient() {
  // The model first, then the robot share.
  side_.engine = nullptr;
  side_.model.reset();
  side_.robot.reset();
}

BringupTarget TransparentWANClient::Target() const {
  BringupTarget t;
  t.role = BringupRole::kWan;
  t.robot = side_.robot;
  t.serial_number = side_.serial_number;
  t.info_serial_number = side_.info.serial_number;
  return t;
}

void TransparentWANClient::EnableLocalRobot() { EnableRobot(Target()); }
void TransparentWANClient::LocalRobotCaliSensor() { ZeroSensor(Target()); }
void TransparentWANClient::LocalRobotSwitchRTMode() { SwitchRTMode(Target()); }

// Lifecycle -----------------------------------------------------------------

void TransparentWANClient::Init(bool limit_wrist_singular, qev::ZeroFTSensor zero_ft_sensor) {
  // The bring-up switches the robot's mode under a running step: let the
  // step stop moving it first. Init ends initialized, not running.
  running_ = false;
  EnableLocalRobot();
  if (zero_ft_sensor == qev::ZeroFTSensor::Enable) {
    LocalRobotCaliSensor();
  } else {
    spdlog::warn("{} Skipping force/torque sensor calibration as per user request.",
                 Op(kTag, "Init").c_str());
  }
  LocalRobotSwitchRTMode();
  SetLocalCartStiff(Leader(role_) ? 0.75 : 0.2);
  {
    std::lock_guard<base::PiMutex> cycle(cycle_mutex_);
    InitVBModelStates(side_);
    side_.hold_pose = side_.states.tcp_pose;
    side_.last_safe_pose = side_.states.tcp_pose;
    StartLimiter(side_, side_.hold_pose);
  }
  side_.limit_wrist_singular = limit_wrist_singular;
  initialized_ = true;
}

void TransparentWANClient::Start() {
  if (!initialized_) {
    throw std::logic_error(Op(kTag, "Start") +
                           " Initialization sequence has not been triggered yet");
  }
  running_ = true;
}

void TransparentWANClient::Engage(bool engaged) {
  if (!running_) {
    throw std::logic_error(Op(kTag, "Engage") + " Start has not been triggered yet");
  }
  if (!Leader(role_)) {
    throw std::logic_error(Op(kTag, "Engage") + " Current role is not 'leader' !");
  }
  engaged_ = engaged;
}

void TransparentWANClient::Stop() {
  initialized_ = false;
  running_ = false;
  // Wait for a cycle in progress, so that nothing is streamed after the stop.
  { std::lock_guard<base::PiMutex> cycle(cycle_mutex_); }
  StopRobots({&side_}, Op(kTag, "Stop"));
}

std::shared_ptr<zul::Robot> TransparentWANClient::instance() const { return side_.robot; }

// Latency supervision -------------------------------------------------------

bool TransparentWANClient::CheckTeleopConnectionLatency(double& latency_ms) const {
  if (!delay_average_.Average(latency_ms)) {
    latency_ms = 0.0;
    return false;
  }
  return latency_ms > 0.0 && latency_ms < latency_limit_ms_.load();
}

void TransparentWANClient::SetTeleopLatencyLimit(double threshold_ms) {
  // A NaN limit would compare false with every average: disconnections would
  // never be detected again.
  if (std::isnan(threshold_ms)) {
    throw std::invalid_argument(std::string(kLatencyTag) + " threshold_ms must be a number.");
  }
  if (threshold_ms < DBL_EPSILON) {
    throw std::invalid_argument(std::string(kLatencyTag) + " threshold_ms must be positive.");
  }
  if (threshold_ms > kMaxLatencyLimitMs) {
    throw std::invalid_argument(fmt::format(
        "{} The threshold for maximum delay cannot exceed {}ms.", kLatencyTag, kMaxLatencyLimitMs));
  }
  latency_limit_ms_ = threshold_ms;
}

// Settings ------------------------------------------------------------------

void TransparentWANClient::SetLocalCartStiff(double stiff_scale) {
  SendScaledCartStiff(
      side_, stiff_scale,
      Op(kTag, "SetLocalCartStiff") + " Input scale outside the valid range (0,1].",
      nullptr);
}

void TransparentWANClient::SetNullSpacePosture(const std::vector<double>& ref_joint_positions) {
  static constexpr auto tag = Op(kTag, "SetNullSpacePosture");
  SetSidePosture(running_, side_, ref_joint_positions, tag, tag);
}

void TransparentWANClient::SetMaxContactWrench(const std::array<double, 6>& max_wrench) {
  SetSideContactWrench(running_, side_, max_wrench, Op(kTag, "SetMaxContactWrench").c_str(),
                       nullptr);
}

void TransparentWANClient::AxisLockRoleCheck(const char* tag) const {
  if (Leader(role_)) return;
  const unsigned int r = static_cast<unsigned int>(role_);
  throw std::logic_error(std::string(tag) + " Current role: " +
                         (r < qev::RoleTypeStr.size() ? qev::RoleTypeStr[r] : std::to_string(r)) +
                         ", expected role: " + "WAN_TELEOP_LEADER");
}

void TransparentWANClient::SetAxisLockCmd(const qev::AxisLock& cmd) {
  static constexpr auto tag = Op(kTag, "SetAxisLockCmd");
  AxisLockRoleCheck(tag);
  SetAxisLockLogged(axis_lock_, cmd, tag);
}

void TransparentWANClient::GetAxisLockState(qev::AxisLock& out) const {
  AxisLockRoleCheck(kGetAxisLockTag);
  out = axis_lock_.Get();
}

qev::AxisLock TransparentWANClient::GetAxisLockState() const {
  AxisLockRoleCheck(kGetAxisLockTag);
  return axis_lock_.Get();
}

// The cycle -----------------------------------------------------------------

void TransparentWANClient::Step() { Step(qev::rt::StepTime::Now()); }

void TransparentWANClient::Step(const qev::rt::StepTime& t) {
  cycle_counter_.fetch_add(1);
  std::lock_guard<base::PiMutex> cycle(cycle_mutex_);
  try {
    Cycle(t);
  } catch (...) {
    // The client falls back to the state Stop leaves (the robot not stopped).
    cycle_faults_.Handle(t.now_ns, [this] {
      initialized_ = false;
      running_ = false;
    });
  }
}

void TransparentWANClient::Cycle(const qev::rt::StepTime& t) {
  const bool warn = guard_warnings_.Allow(t.now_ns);
  UpdateStates(side_);
  // A step catching up on ticks whose time the body has integrated, or on
  // states the box has stopped renewing, integrates no body here and
  // measures nothing new for the peer: one decision per step. The user hears
  // of a silent box while the loop runs.
  const bool fresh = StatesFresh(side_, t, initialized_ && running_);
  const bool catching_up = catch_up_.Note(t);
  const bool integrate = !catching_up && fresh;
  UpdateFK(side_, side_.states.link_position);
  side_.pose_safe = true;

  // Repulsive wrench, each part limited in norm (direction kept).
  const Vector6d rep = ComputeRepulsiveWrench(side_, warn);
  Eigen::Vector3d m_rep = rep.tail<3>();
  LimitNorm(m_rep, kMomentLimit);
  Eigen::Vector3d f_rep = rep.head<3>();
  LimitNorm(f_rep, kForceLimit);

  // What this site feels goes to the peer while running and engaged. A step
  // that integrates nothing here measures nothing new: it sends the last
  // wrench again with the stamp of the step that measured it, so the peer
  // goes on feeling what it felt, for as long as the peer's age limit
  // accepts the stamp. A wrench older than that goes out as zero, stamped
  // at the step's tick: this site no longer vouches for it, and the peer's
  // delay supervision judges the link, not this site's box.
  qev::AxisLock lock;
  axis_lock_.Read(lock);
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  auto& out = tx_data_.effort_wrench();
  const bool engaged = running_ && engaged_;
  if (engaged && integrate) {
    const Eigen::Vector3d f = CombineWanWrench(role_, lock, WrenchPart::kForce, f_rep, zero, side_);
    const Eigen::Vector3d m = CombineWanWrench(role_, lock, WrenchPart::kMoment, m_rep, zero, side_);
    for (int i = 0; i < 3; ++i) {
      out[i] = static_cast<float>(f[i]);
      out[3 + i] = static_cast<float>(m[i]);
    }
    sent_stamp_ms_ = t.epoch_ms;
    sent_at_ms_ = t.now_ms();
    sent_measured_ = true;
  } else if (!engaged || !sent_measured_ ||
             t.now_ms() - sent_at_ms_ > kMaxPeerWrenchAgeMs) {
    out.fill(0.0f);
    sent_stamp_ms_ = t.tick_epoch_ms();
    sent_measured_ = false;
  }
  if (Leader(role_)) tx_data_.engage(engaged_);
  tx_data_.milliseconds_since_epoch(sent_stamp_ms_);
  data_stream_->WriteDataToTripleBufAndPub(tx_data_);

  TakePeerSample(t);
  Supervise(t);

  // The driving wrench: own external plus repulsive plus the peer's.
  vb_wrench_.head<3>() = CombineWanWrench(role_, lock, WrenchPart::kForce, f_rep,
                                          peer_wrench_.head<3>(), side_);
  vb_wrench_.tail<3>() = CombineWanWrench(role_, lock, WrenchPart::kMoment, m_rep,
                                          peer_wrench_.tail<3>(), side_);

  // A follower's body moves only over the leader's time.
  const bool move =
      Leader(role_) ? integrate
                    : TakeLeaderTime(integrate, initialized_ && running_ && engaged_, t);
  if (!initialized_ || !running_) return;
  MoveRobot(f_rep, t, move, warn);
}

void TransparentWANClient::TakePeerSample(const qev::rt::StepTime& t) {
  const DataStreamOverWAN::Data* sample = data_stream_->SubDataFromTripleBuf();
  // The follower counts the leader's time over each of the leader's steps
  // that measured anew, with the wrench that step measured: a link that held
  // samples up (a leader site's process stopped and continued) delivers them
  // together, and the newest one's wrench would stand for all of them.
  // Samples sent again are left out: a leader's catch-up steps after a stall
  // send its last wrench again, and its body integrated no time for them.
  // (A sample just on its way may count a step early.)
  data_stream_->TakeStampedSamples([&](const DataStreamOverWAN::Data& d) {
    if (!Leader(role_) && SoundPeerSample(d)) CountLeaderTime(d, t);
  });
  if (sample != nullptr) {
    if (SoundPeerSample(*sample)) {
      for (int i = 0; i < 6; ++i) peer_sample_wrench_[i] = sample->effort_wrench()[i];
      if (!Leader(role_)) engaged_ = sample->engage();
      peer_timestamp_ms_ = sample->milliseconds_since_epoch();
      peer_arrival_ms_ = t.now_ms();
    } else {
      dropped_peer_samples_.fetch_add(1);
    }
  }
  delay_ms_ = t.epoch_ms - peer_timestamp_ms_.load();
  // A wrench stamped long ago, or from a peer that has fallen silent, no
  // longer pushes this site's body. Silence is judged by this site's clock
  // too: a peer whose clock runs ahead stamps samples that never look old.
  auto young = [&](int64_t stamp_ms, int64_t arrival_ms) {
    return t.epoch_ms - stamp_ms <= kMaxPeerWrenchAgeMs &&
           t.now_ms() - arrival_ms <= kMaxPeerWrenchAgeMs;
  };
  if (Leader(role_)) {
    if (young(peer_timestamp_ms_.load(), peer_arrival_ms_)) {
      peer_wrench_ = peer_sample_wrench_;
    } else {
      peer_wrench_.setZero();
    }
    return;
  }
  // The follower applies the leader's wrench only while it owes leader time:
  // that of the oldest period owed (which the step takes if it integrates).
  if (!young(leader_counted_ms_, leader_arrival_ms_)) leader_owed_.Clear();
  if (leader_owed_.total() > 0) {
    peer_wrench_ = leader_owed_.oldest();
  } else {
    peer_wrench_.setZero();
  }
}

void TransparentWANClient::CountLeaderTime(const DataStreamOverWAN::Data& sample,
                                           const qev::rt::StepTime& t) {
  const int64_t stamp = sample.milliseconds_since_epoch();
  // A sample sent again (a leader step that integrated nothing), or one of
  // a past already counted: no leader time. Nor one stamped too long ago to
  // push this site's body (samples that waited while this site's step did
  // not run): the next one counts a period.
  if (stamp <= leader_counted_ms_ || t.epoch_ms - stamp > kMaxPeerWrenchAgeMs) return;
  const int64_t moved = stamp - leader_counted_ms_;
  leader_counted_ms_ = stamp;
  // A long way at once: the leader's loop stalled, and the step after it
  // integrated one period (or the samples between were lost: the follower
  // then falls short rather than guess).
  const int64_t counted = moved <= kMaxLeaderStepMs ? moved : 1;
  Vector6d wrench;
  for (int i = 0; i < 6; ++i) wrench[i] = sample.effort_wrench()[i];
  leader_owed_.Add(wrench, counted);
  leader_arrival_ms_ = t.now_ms();
}

bool TransparentWANClient::TakeLeaderTime(bool integrate, bool report,
                                          const qev::rt::StepTime& t) {
  // (Supervise drops what is owed with the leader's wrench.)
  if (leader_owed_.total() > 0) {
    if (holding_ && said_holding_) {
      spdlog::warn("{} New data from the leader again, ID:{}", kTag, id_);
    }
    holding_ = false;
    said_holding_ = false;
    if (integrate) leader_owed_.TakeOldest();
    return integrate;
  }
  if (!report) {
    holding_ = false;
    said_holding_ = false;
    return false;
  }
  if (!holding_) {
    holding_ = true;
    holding_since_ns_ = t.now_ns;
  }
  if (!said_holding_ &&
      t.now_ns - holding_since_ns_ >= kMaxPeerWrenchAgeMs * qev::rt::kNsPerMs &&
      warn_hold_.Allow(t.now_ns)) {
    said_holding_ = true;
    spdlog::warn("{} No new data from the leader for {} ms, ID:{}: the follower is held where it is",
                 kTag, kMaxPeerWrenchAgeMs, id_);
  }
  return false;
}

void TransparentWANClient::Supervise(const qev::rt::StepTime& t) {
  if (peer_timestamp_ms_.load() == 0) {
    // No sample from the peer yet: there is no delay to judge (nor a peer
    // wrench or engagement to drop), only a peer to wait for, said once
    // after a second of steps.
    if (waiting_since_ns_ == 0) waiting_since_ns_ = t.now_ns;
    if (!said_waiting_ && t.now_ns - waiting_since_ns_ >= qev::rt::kNsPerSecond) {
      said_waiting_ = true;
      spdlog::warn("No sample from the peer yet, ID:{}: waiting for the peer", id_);
    }
    return;
  }
  delay_average_.Push(delay_ms_);
  const double avg_ms = delay_average_.Average();
  const double limit = latency_limit_ms_.load();
  if (avg_ms >= kDelayWarningMs && warn_delay_.Allow(t.now_ns)) {
    spdlog::warn("TCP connection delay: {} ms, ID:{}", avg_ms, id_);
  }
  if (avg_ms > limit && warn_disconnect_.Allow(t.now_ns)) {
    spdlog::warn("TCP disconnection, ID:{}", id_);
  }
  if (avg_ms > limit) {
    peer_wrench_.setZero();
    if (!Leader(role_)) {
      engaged_ = false;
      // Nothing is owed, and the leader's next sample counts one period,
      // whatever its stamp (a leader whose clock was set back included).
      leader_owed_.Clear();
      leader_counted_ms_ = 0;
    }
    delay_average_.Reset();
  }
}

void TransparentWANClient::MoveRobot(const Eigen::Vector3d& f_rep, const qev::rt::StepTime& t,
                                     bool integrate, bool warn) {
  // Damping from the follower's wrench: the leader knows it from the peer,
  // the follower from its own sensor.
  const Vector6d& fw = Leader(role_) ? peer_wrench_ : side_.ext_wrench;
  const double Ff = fw.head<3>().norm();
  const double Mf = fw.tail<3>().norm();
  shared_.trans_damping = 22.5 + std::min(10.0 * Ff, 45.0);
  shared_.rot_damping = std::min(1.0 + 2.5 * (f_rep.norm() + 0.1 * Ff + Mf), 41.0);
  if (IsJntVelLarge(side_)) shared_.trans_damping = 90.0;

  JntLimitAvoidance(side_, vb_wrench_, warn);
  if (side_.pose_safe) side_.last_safe_pose = side_.states.tcp_pose;
  // A step catching up on ticks missed during a stall, or on stale states,
  // does not move the body.
  StepBody(side_, vb_wrench_.head<3>(), vb_wrench_.tail<3>(), integrate);

  StreamBetweenModeChecks([&] { return RobotOutOfMode(t); }, [&] { StreamRobot(t); });
}

bool TransparentWANClient::RobotOutOfMode(const qev::rt::StepTime& t) {
  zul::Robot& robot = *side_.robot;
  if (!robot.operational()) {
    throw std::logic_error(std::string(kTag) + " Robots is not operational.");
  }
  if (robot.mode() != zul::Mode::RT_CARTESIAN_MOTION_FORCE) {
    // A fault or an e-stop drops the arm to IDLE, and may be known a sample
    // after the mode, a box's own cause later still: the cycle streams
    // nothing until the check above or the box's event log can name it
    // (AwaitModeCause).
    const std::array<ModeCheckedRobot, 1> checked{{{&robot, &side_.serial_number,
                                                    qev::rt::BoxTimeNs(side_.states.server_time),
                                                    true}}};
    if (AwaitModeCause(mode_verdict_, t.now_ns, kTag, checked)) return true;
    throw std::logic_error(std::string(kTag) + " Control mode mismatch.");
  }
  mode_verdict_.Clear();
  return false;
}

void TransparentWANClient::StreamRobot(const qev::rt::StepTime& t) {
  // Every command goes through the limiter: it moves toward its target as
  // fast as the arm may and never jumps, however many steps a stalled
  // scheduler runs back to back.
  static const Twist kZero{};
  const int64_t now = t.now_ns;
  if (!Leader(role_) && !engaged_) {
    // A disengaged follower holds its last commanded pose; its body starts
    // again from the robot when engagement returns.
    ResetVBToTcp(side_);
    StreamLimited(side_, side_.hold_pose, kZero, now, kTag);
    return;
  }
  // A body whose target is not finite starts again from the robot, which
  // holds its last command meanwhile.
  if (StreamLimited(side_, side_.target_pose, side_.target_vel, now, kTag) ==
      qev::rt::LimitResult::kHeld) {
    ResetVBToTcp(side_);
  }
  side_.hold_pose = side_.limiter.pose();
}

}  // namespace qev_client
}  // namespace oxbrin
