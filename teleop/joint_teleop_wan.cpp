#include "teleop/joint_teleop_wan.h"

#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/pi_mutex.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "teleop/bringup.h"
#include "teleop/client/network_config.h"
#include "teleop/frame.h"
#include "teleop_msgs/msg/JointTeleopDataPubSubTypes.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::zul::Mode;
using oxbrin::zul::Robot;
using oxbrin::zul::RobotInfo;
using oxbrin::zul::RobotStates;
using RobotPtr = std::shared_ptr<Robot>;
using Data = teleop_msgs::msg::JointTeleopData;
using DataType = teleop_msgs::msg::JointTeleopDataPubSubType;

#define JTW_TAG "[oxbrin::qev::JointTeleopWAN]"
#define JTW_OP(op) "[oxbrin::qev::JointTeleopWAN::" op "]"

const char kNodeNamePrefix[] = "JointTeleopWAN/";
// Topic prefix of the link; the middleware prepends "rt/".
const std::string kTopicPrefix = "oxbrin_qev/joint_teleop_wan/";

constexpr double kPi = 3.141592653589793;
// Joint values a sample carries per field.
constexpr std::size_t kWireJoints = 7;
constexpr double kJointStiffnessFactor = 0.02;
constexpr double kJointDampingRatio = 0.7;
constexpr double kVelocityGuardFraction = 0.9;
constexpr int kVelocityGuardPercent = 90;
// The peer counts as connected after more than this many samples.
constexpr uint32_t kConnectSamples = 50;
// A peer whose newest sample is older than this has stopped or is cut off.
constexpr int64_t kStaleNs = 100 * 1000 * 1000;
// The control period, for the largest step a target may take.
constexpr double kPeriodS = 0.001;
// A peer sample may carry up to two of the peer's periods (its publisher
// sleeps 1 ms after each write, so now and then a period is skipped), and
// several samples may arrive between two steps (at most this many counted).
constexpr double kJumpSlack = 2.0;
constexpr uint64_t kMaxSamplesPerJump = 10;
// Refused targets in a row after which the coupling is deactivated.
constexpr uint32_t kMaxRefusedSteps = 100;
// Longest a synchronising motion may take.
constexpr double kSyncMoveBoundS = 120.0;
constexpr double kDefaultPeerWaitS = 60.0;
// A sample no step has refreshed for this long is not sent: the loop stopped.
constexpr int64_t kOutgoingMaxAgeNs = 20 * 1000 * 1000;
// Shortest time between two warnings of one kind on the task thread.
constexpr int64_t kWarnIntervalNs = 1000 * 1000 * 1000;

// Bits of the activation word: the activated flag; whether a change made at
// this site must still be marked in the outgoing samples (kept until the
// peer's samples show this site's value); and an activation that waits for
// the peer's deactivation mark, already taken over here, to end.
constexpr uint8_t kActive = 1;
constexpr uint8_t kPending = 2;
constexpr uint8_t kDeferred = 4;

// Sites that still disagree this long with no change marked on either side
// deactivate (the safe side of a disagreement). A mark can be answered by
// peer samples that left before the peer saw it, when they show the same
// value by chance (an activation undone a millisecond later): the mark ends
// early and the peer keeps the value in between.
constexpr int64_t kMaxDisagreementNs = 100 * 1000 * 1000;

// What the newest valid peer sample marks.
constexpr uint8_t kPeerNoMark = 0;
constexpr uint8_t kPeerMarksFalse = 1;
constexpr uint8_t kPeerMarksTrue = 2;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps the whole interval, resuming after a signal.
void SleepMs(long ms) {
  timespec rest{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

std::string NodeName(const std::string& robot_sn) {
  std::string name = kNodeNamePrefix + robot_sn;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

bool SampleFinite(const Data& d) {
  for (std::size_t i = 0; i < kWireJoints; ++i) {
    if (!std::isfinite(d.positions()[i]) || !std::isfinite(d.velocities()[i])) return false;
  }
  return true;
}

// A warning of the task thread, written at most once a second.
class RateLimitedWarning {
 public:
  bool Due(int64_t now_ns) {
    if (last_ns_ != 0 && now_ns - last_ns_ < kWarnIntervalNs) return false;
    last_ns_ = now_ns;
    return true;
  }

 private:
  int64_t last_ns_ = 0;
};

}  // namespace

class JointTeleopWAN::Impl {
 public:
  Impl(const std::string& robot_sn, const NetworkCfg& network_cfg)
      : loop_(JTW_TAG, 1, frame::TaskNames::kSingle) {
    frame::LogBanner();
    try {
      OpenLink(robot_sn, network_cfg);
      spdlog::info(JTW_TAG " Connecting to local robot [{}]", robot_sn);
      {
        frame::ScopedLogLevel quiet(spdlog::level::err);
        robot_ = std::make_shared<Robot>(robot_sn, network_cfg.lan_interface_whitelist, false,
                                         false);
      }
      info_ = robot_->info();
      dof_ = static_cast<std::size_t>(info_.DoF);
      if (dof_ == 0 || dof_ > kWireJoints || info_.q_lower.size() < dof_ ||
          info_.q_upper.size() < dof_ || info_.dq_limit.size() < dof_ ||
          info_.K_q_nominal.size() < dof_) {
        throw std::invalid_argument(JTW_TAG " Robot [" + robot_sn + "] has " +
                                    std::to_string(dof_) +
                                    " degrees of freedom; the link carries 1 to 7 joints");
      }
    } catch (...) {
      CloseLink();
      throw;
    }
    spdlog::info(JTW_TAG " Connected to the local robot");
    spdlog::info(JTW_TAG " Waiting for connection from the remote robot");
    inertia_.assign(dof_, {false, 1.0});
    new_target_.assign(dof_, 0.0);
    w_.target.assign(dof_, 0.0);
    w_.candidate.assign(dof_, 0.0);
    w_.candidate_vel.assign(dof_, 0.0);
    w_.vel.assign(dof_, 0.0);
    w_.acc.assign(dof_, 0.0);
    w_.inertia = inertia_;
  }

  virtual ~Impl() {
    frame::ShutDown(JTW_TAG, loop_, [this] {
      initialized_.store(false);
      synced_.store(false);
      WithdrawOutgoing();
      // A robot that is not operational refuses Stop; it runs nothing anyway.
      if (robot_->operational()) robot_->Stop();
    });
    running_.store(false);
    WithdrawOutgoing();
    pub_stop_.store(true);
    if (pub_thread_.joinable()) pub_thread_.join();
    loop_.Release();
    CloseLink();
  }

  // ---- link ---------------------------------------------------------------

  void OpenLink(const std::string& robot_sn, const NetworkCfg& cfg) {
    qev_client::validateNetworkConfig(cfg);
    node_ = std::make_shared<middleware2::RealtimeTcpNode>(
        NodeName(robot_sn), cfg.is_tcp_server, cfg.public_ipv4_address, cfg.listening_port, 0,
        cfg.wan_interface_whitelist);
    const std::string own = cfg.is_tcp_server ? "server_tx" : "client_tx";
    const std::string peer = cfg.is_tcp_server ? "client_tx" : "server_tx";
    publisher_ = std::make_shared<middleware2::FastDDSPublisher<DataType>>(node_->participant(),
                                                                           kTopicPrefix + own);
    publisher_->InitializeRealtimeSocketProfile(false);
    SleepMs(100);
    subscriber_ = std::make_shared<middleware2::FastDDSSubscriber<DataType>>(
        node_->participant(), kTopicPrefix + peer, [this] { SubscriberCallback(); }, &received_,
        1);
    subscriber_->InitializeRealtimeSocketProfile();
    SleepMs(100);
  }

  // The subscriber first: no callback runs once it is gone.
  void CloseLink() noexcept {
    subscriber_.reset();
    publisher_.reset();
    node_.reset();
  }

  // Withdraws the outgoing sample: nothing is sent until a step fills it.
  void WithdrawOutgoing() {
    std::lock_guard<base::PiMutex> lock(out_mu_);
    out_filled_ns_ = 0;
  }

  // Publisher thread: the newest filled sample about every millisecond. A
  // site whose loop does not run (before its first step, after Stop, or
  // with its step halted by a failure) sends nothing, which its peer
  // notices within 100 ms, instead of repeating a frozen sample.
  void AsyncPub() {
    // Real-time where allowed, at the lowest priority (below the control
    // loop): a busy machine must not starve the link for the 100 ms after
    // which the peer holds its robot. Refused: it runs as an ordinary thread.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    Data local;
    while (!pub_stop_.load()) {
      bool send = false;
      {
        std::lock_guard<base::PiMutex> lock(out_mu_);
        if (out_filled_ns_ != 0 && NowNs() - out_filled_ns_ <= kOutgoingMaxAgeNs) {
          local = out_;
          send = true;
        }
      }
      // A failed write is not reported: the next one follows.
      if (send) publisher_->writer->write(&local);
      SleepMs(1);
    }
  }

  // DDS listener thread, once per sample taken into received_.
  void SubscriberCallback() {
    const Data& d = received_;
    if (!SampleFinite(d)) {
      if (!warned_non_finite_.exchange(true)) {
        spdlog::warn(JTW_TAG " Dropped a sample of the remote robot with non-finite values");
      }
      return;
    }
    ApplyPeerActivation(d.activated(), d.pending_activation_sync());
    {
      std::lock_guard<base::PiMutex> lock(peer_mu_);
      peer_ = d;
      ++peer_seq_;
    }
    last_rx_ns_.store(NowNs(), std::memory_order_release);
    if (!peer_connected_.load()) {
      if (++rx_count_ > kConnectSamples) {
        peer_connected_.exchange(true);
        spdlog::info(JTW_TAG " Connected to the remote robot");
      }
    }
  }

  // The activation rules of both sites. A change is marked in every outgoing
  // sample until the peer's samples show the new value. A peer's mark is
  // taken over, except that when both sites marked different values at
  // once, deactivation wins: the site that marked true takes false, the
  // other keeps marking false until the peer shows it. An activation made
  // here while the peer still repeats a deactivation mark that this site
  // already took over waits until that mark ends (the peer has seen this
  // site's false), so it is not mistaken for a simultaneous one and lost.
  void ApplyPeerActivation(bool peer_active, bool peer_mark) {
    peer_mark_.store(!peer_mark ? kPeerNoMark : peer_active ? kPeerMarksTrue : kPeerMarksFalse);
    peer_active_.store(peer_active);
    uint8_t cur = act_.load();
    for (;;) {
      uint8_t next = cur;
      const bool mine = (cur & kActive) != 0;
      if (peer_mark) {
        if (!(cur & kPending)) {
          // Taken over; a waiting activation is met by the peer's own.
          next = peer_active ? kActive : static_cast<uint8_t>(cur & kDeferred);
        } else if (mine != peer_active && !peer_active) {
          next = 0;  // both marked: deactivation wins
        }
      } else if (cur & kDeferred) {
        next = kActive | kPending;  // the peer's mark ended: now ours goes out
      }
      if ((next & kPending) && ((next & kActive) != 0) == peer_active) {
        next = static_cast<uint8_t>(next & ~kPending);  // the peer shows our value
      }
      if (next == cur || act_.compare_exchange_weak(cur, next)) return;
    }
  }

  // Sets the activated flag and marks the change for the peer; an activation
  // against the peer's ongoing deactivation mark waits for it to end.
  void SetActivated(bool active) {
    if (!active) {
      act_.store(kPending);
      return;
    }
    uint8_t cur = act_.load();
    for (;;) {
      const bool wait = peer_mark_.load() == kPeerMarksFalse && !(cur & kPending);
      const uint8_t next = wait ? static_cast<uint8_t>((cur & kActive) | kDeferred)
                                : static_cast<uint8_t>(kActive | kPending);
      if (act_.compare_exchange_weak(cur, next)) return;
    }
  }

  // Clears the activated flag (marking the change) and drops a waiting
  // activation; whether the flag was set.
  bool Deactivate() {
    uint8_t cur = act_.load();
    while (cur & (kActive | kDeferred)) {
      const uint8_t next = (cur & kActive) ? kPending : static_cast<uint8_t>(cur & kPending);
      if (act_.compare_exchange_weak(cur, next)) return (cur & kActive) != 0;
    }
    return false;
  }

  bool PeerFresh(int64_t now_ns) const {
    const int64_t last = last_rx_ns_.load(std::memory_order_acquire);
    return last != 0 && now_ns - last <= kStaleNs;
  }

  // ---- operations ---------------------------------------------------------

  void Init() {
    bringup::Sequence seq;
    seq.tag = JTW_OP("Init");
    seq.flavor = bringup::Flavor::kSingle;
    seq.robots = {robot_};
    seq.record_targets = [this] { HandOverTargets(robot_->states().link_position); };
    seq.initialized = &initialized_;
    bringup::Run(seq);
  }

  void HandOverTargets(const std::vector<double>& q) {
    if (q.size() < dof_) {
      throw std::runtime_error(JTW_TAG " Robot states hold fewer joint positions than its DoF");
    }
    std::lock_guard<base::PiMutex> lock(settings_mu_);
    std::copy(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(dof_), new_target_.begin());
    target_fresh_ = true;
  }

  void SetPeerWaitTimeout(double seconds) {
    frame::CheckRange(JTW_OP("SetPeerWaitTimeout"),
                      "Input parameter [seconds] must be positive and finite", seconds,
                      DBL_MIN, DBL_MAX);
    peer_wait_s_.store(seconds);
  }

  void SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions) {
    static const char* const tag = JTW_OP("SyncPose");
    if (!initialized_.load()) {
      throw std::logic_error(JTW_OP("SyncPose") " Initialization sequence has not been triggered yet");
    }
    std::vector<double> target_deg;
    if (sync_with_remote) {
      spdlog::info(JTW_OP("SyncPose") " Waiting for connection with remote robot ...");
      WaitForPeer();
      spdlog::info(JTW_OP("SyncPose") " Connected to remote robot, syncing pose with remote robot ...");
      Data peer;
      {
        std::lock_guard<base::PiMutex> lock(peer_mu_);
        peer = peer_;
      }
      target_deg.resize(dof_);
      for (std::size_t i = 0; i < dof_; ++i) {
        const double q = static_cast<double>(peer.positions()[i]);
        target_deg[i] = std::clamp(q, info_.q_lower[i], info_.q_upper[i]) / kPi * 180.0;
      }
    } else if (!sync_positions.empty()) {
      spdlog::info(JTW_OP("SyncPose") " Moving to specified joint positions ...");
      if (sync_positions.size() != dof_) {
        throw std::invalid_argument(JTW_OP(
            "SyncPose") " Size of input vector [sync_positions] does not match robot DoF");
      }
      target_deg.resize(dof_);
      for (std::size_t i = 0; i < dof_; ++i) target_deg[i] = sync_positions[i] / kPi * 180.0;
    }
    if (!target_deg.empty()) {
      frame::ScopedLogLevel quiet(spdlog::level::warn);
      robot_->ExecutePrimitive("MoveJ", {{"target", target_deg}}, true);
      bringup::WaitPrimitiveState(tag, {robot_}, "reachedTarget", kSyncMoveBoundS,
                                  "pose synchronization");
    }
    HandOverTargets(robot_->states().link_position);
    synced_.store(true);
  }

  // Until more than 50 samples have come and the newest is fresh; bounded,
  // and ended by a fault of the local robot.
  void WaitForPeer() {
    const double bound = peer_wait_s_.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
    for (;;) {
      if (peer_connected_.load() && PeerFresh(NowNs())) return;
      if (robot_->fault()) {
        throw std::runtime_error(JTW_OP("SyncPose") " Robot fault while waiting for the remote robot");
      }
      if (std::chrono::steady_clock::now() >= end) {
        throw std::runtime_error(fmt::format(
            JTW_OP("SyncPose") " No data from the remote robot within {} s", bound));
      }
      SleepMs(200);
    }
  }

  void Start() {
    if (!initialized_.load()) {
      throw std::logic_error(JTW_OP("Start") " Initialization sequence has not been triggered yet");
    }
    if (!synced_.load()) {
      throw std::logic_error(JTW_OP("Start") " Robot pose has not been synced yet");
    }
    {
      frame::ScopedLogLevel quiet(spdlog::level::warn);
      robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
      std::vector<double> K(dof_), Z(dof_, kJointDampingRatio);
      for (std::size_t i = 0; i < dof_; ++i) K[i] = info_.K_q_nominal[i] * kJointStiffnessFactor;
      robot_->SetJointImpedance(K, Z);
      loop_.Start([this](unsigned int) { StepTeleop(); },
                  [this] {
                    // No task runs: size the step's state record so that
                    // the step never allocates.
                    robot_->states(w_.states);
                    w_.refused = 0;
                    w_.stale = false;
                  });
      if (!pub_thread_.joinable()) pub_thread_ = std::thread([this] { AsyncPub(); });
    }
    spdlog::info(JTW_OP("Start") " Teleoperation control loop has started");
    running_.store(true);
  }

  void Stop() {
    initialized_.store(false);
    synced_.store(false);
    running_.store(false);
    WithdrawOutgoing();
    robot_->Stop();
    try {
      loop_.Stop();
    } catch (...) {
      WithdrawOutgoing();
      throw;
    }
    // A step that was under way when the flags fell may have filled it again.
    WithdrawOutgoing();
  }

  void Activate(bool activated) { SetActivated(activated); }
  bool activated() const { return (act_.load() & kActive) != 0; }
  bool peer_connected() const { return peer_connected_.load() && PeerFresh(NowNs()); }

  void SetSoftLimit(double zone_degrees) {
    if (!std::isfinite(zone_degrees)) {
      throw std::invalid_argument(JTW_OP(
          "SetSoftLimit") " Input parameter [zone_degrees] contains value outside the valid range");
    }
    std::lock_guard<base::PiMutex> lock(settings_mu_);
    soft_enabled_ = std::fabs(zone_degrees) > DBL_EPSILON;
    soft_zone_ = zone_degrees / 180.0 * kPi;
  }

  void SetInertiaShaping(const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
    if (shaped_joint_inertia.size() != dof_) {
      throw std::invalid_argument(JTW_OP(
          "SetInertiaShaping") " Size of input vector [shaped_joint_inertia] does not match robot DoF");
    }
    for (const auto& e : shaped_joint_inertia) {
      if (e.first && !(std::isfinite(e.second) && e.second > 0.0)) {
        throw std::invalid_argument(JTW_OP(
            "SetInertiaShaping") " Input parameter [shaped_joint_inertia] contains value outside the valid range");
      }
    }
    std::lock_guard<base::PiMutex> lock(settings_mu_);
    inertia_ = shaped_joint_inertia;
  }

  void SetJointImpedance(const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q) {
    static const char* const tag = JTW_OP("SetJointImpedance");
    if (!running_.load()) {
      throw std::logic_error(JTW_OP(
          "SetJointImpedance") " Teleoperation control loop is not started yet");
    }
    if (K_q_ratio.size() != dof_) {
      throw std::invalid_argument(JTW_OP(
          "SetJointImpedance") " Size of input vector [K_q_ratio] does not match robot DoF");
    }
    for (double r : K_q_ratio) {
      frame::CheckRange(tag, "Input parameter [K_q_ratio] contains value outside the valid range",
                        r, 0.0, 1.0);
    }
    std::vector<double> K(dof_);
    for (std::size_t i = 0; i < dof_; ++i) K[i] = K_q_ratio[i] * info_.K_q_nominal[i];
    frame::Retagged(tag, [&] { robot_->SetJointImpedance(K, Z_q); },
                    frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  std::size_t DoF() const { return dof_; }
  bool fault() const { return robot_->fault(); }
  bool ClearFault(unsigned int timeout_sec) { return robot_->ClearFault(timeout_sec); }
  std::array<bool, 18> digital_inputs() const { return robot_->digital_inputs(); }
  RobotPtr instance() const { return robot_; }
  RobotStates robot_states() const {
    const RobotPtr robot = robot_;
    return robot->states();
  }

  // ---- the 1 ms step ------------------------------------------------------

  // One control cycle on the task thread. Throws (to the loop's failing-step
  // policy) when the robot is in another mode or not operational. Allocates
  // nothing but the text of such an exception and of a rate-limited warning.
  void StepTeleop() {
    if (!initialized_.load(std::memory_order_acquire) || !synced_.load(std::memory_order_acquire)) {
      return;
    }
    if (robot_->mode() != Mode::RT_JOINT_IMPEDANCE) {
      throw std::runtime_error(std::string(JTW_TAG " ") + frame::kModeMismatch);
    }
    if (!robot_->operational()) {
      throw std::runtime_error(std::string(JTW_TAG " ") + frame::kNotOperational);
    }
    robot_->states(w_.states);
    const RobotStates& s = w_.states;
    const std::size_t n = dof_;
    if (s.link_position.size() < n || s.link_velocity.size() < n) return;  // no states yet

    {
      std::lock_guard<base::PiMutex> lock(settings_mu_);
      if (target_fresh_) {
        std::copy(new_target_.begin(), new_target_.end(), w_.target.begin());
        target_fresh_ = false;
      }
      w_.soft_enabled = soft_enabled_;
      w_.soft_zone = soft_zone_;
      std::copy(inertia_.begin(), inertia_.end(), w_.inertia.begin());
    }

    // Outgoing update.
    {
      const uint8_t act = act_.load();
      std::lock_guard<base::PiMutex> lock(out_mu_);
      for (std::size_t i = 0; i < n; ++i) {
        out_.positions()[i] = static_cast<float>(s.link_position[i]);
        out_.velocities()[i] = static_cast<float>(s.link_velocity[i]);
      }
      out_.activated((act & kActive) != 0);
      out_.pending_activation_sync((act & kPending) != 0);
      out_filled_ns_ = NowNs();
    }

    const int64_t now = NowNs();
    if (!peer_connected_.load(std::memory_order_acquire)) {
      // Nothing is streamed before the peer is connected; but a peer that
      // went silent after its first samples (and perhaps a mark) still ends
      // the coupling.
      if (last_rx_ns_.load(std::memory_order_acquire) != 0 && !PeerFresh(now) && Deactivate() &&
          w_.stale_warning.Due(now)) {
        spdlog::warn(JTW_TAG
                     " No data from the remote robot for 100 ms, holding the robot; a "
                     "re-activation is required to resume the teleoperation");
      }
      return;
    }

    std::fill(w_.vel.begin(), w_.vel.end(), 0.0);
    std::fill(w_.acc.begin(), w_.acc.end(), 0.0);
    if (!PeerFresh(now)) {
      // Hold where the last target is; resume only through Activate.
      const bool was_active = Deactivate();
      if ((!w_.stale || was_active) && w_.stale_warning.Due(now)) {
        spdlog::warn(JTW_TAG
                     " No data from the remote robot for 100 ms, holding the robot; a "
                     "re-activation is required to resume the teleoperation");
      }
      w_.stale = true;
    } else {
      w_.stale = false;
      CheckAgreement(now);
      if (act_.load() & kActive) FollowPeer(s, now);
    }

    if (s.torque_ext.size() >= n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (w_.inertia[i].first) w_.acc[i] = s.torque_ext[i] / w_.inertia[i].second;
      }
    }
    robot_->StreamJointPosition(w_.target, w_.vel, w_.acc);
  }

  // An activated site whose peer shows deactivated, with no change marked on
  // either side, has missed a mark (or the peer has): after a while it
  // deactivates too, and the sites agree again.
  void CheckAgreement(int64_t now) {
    const uint8_t act = act_.load();
    const bool disagree = (act & kActive) && !(act & kPending) &&
                          peer_mark_.load() == kPeerNoMark && !peer_active_.load();
    if (!disagree) {
      w_.disagree_since_ns = 0;
      return;
    }
    if (w_.disagree_since_ns == 0) w_.disagree_since_ns = now;
    if (now - w_.disagree_since_ns < kMaxDisagreementNs) return;
    w_.disagree_since_ns = 0;
    if (Deactivate() && w_.disagree_warning.Due(now)) {
      spdlog::warn(JTW_TAG " The remote robot is not activated, deactivating this site too; "
                   "a re-activation is required to resume the teleoperation");
    }
  }

  // The targets of an activated step from the newest peer sample: clamped to
  // the joint limits, held in the soft-limit zone, and refused as a whole
  // when a joint would jump farther than the arm moves in the time the
  // samples since the last accepted target stand for.
  void FollowPeer(const RobotStates& s, int64_t now) {
    const std::size_t n = dof_;
    uint64_t seq;
    {
      std::lock_guard<base::PiMutex> lock(peer_mu_);
      for (std::size_t i = 0; i < n; ++i) {
        w_.candidate[i] = static_cast<double>(peer_.positions()[i]);
        w_.candidate_vel[i] = static_cast<double>(peer_.velocities()[i]);
      }
      seq = peer_seq_;
    }
    const uint64_t samples =
        std::clamp<uint64_t>(seq - w_.accepted_seq, 1, kMaxSamplesPerJump);
    bool jump = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double q = s.link_position[i];
      const double lo = info_.q_lower[i], hi = info_.q_upper[i];
      if (w_.soft_enabled && !(q > lo + w_.soft_zone && q < hi - w_.soft_zone)) {
        w_.candidate[i] = w_.target[i];
        w_.candidate_vel[i] = 0.0;
        continue;
      }
      const double limit = info_.dq_limit[i];
      if (w_.candidate[i] < lo || w_.candidate[i] > hi) {
        w_.candidate[i] = std::clamp(w_.candidate[i], lo, hi);
        w_.candidate_vel[i] = 0.0;
      } else {
        w_.candidate_vel[i] = std::clamp(w_.candidate_vel[i], -limit, limit);
      }
      const double reach = limit * kPeriodS * kJumpSlack * static_cast<double>(samples);
      if (std::fabs(w_.candidate[i] - w_.target[i]) > reach) jump = true;
    }
    if (jump) {
      if (++w_.refused >= kMaxRefusedSteps) {
        w_.refused = 0;
        if (Deactivate()) {
          spdlog::warn(JTW_TAG
                       " The remote robot's joint positions are too far from this robot's "
                       "targets, please sync the pose and re-activate");
        }
      } else if (w_.jump_warning.Due(now)) {
        spdlog::warn(JTW_TAG
                     " Refused a target of the remote robot that jumps farther than the robot "
                     "can move in one period, holding");
      }
    } else {
      w_.refused = 0;
      w_.accepted_seq = seq;
      std::copy(w_.candidate.begin(), w_.candidate.end(), w_.target.begin());
      std::copy(w_.candidate_vel.begin(), w_.candidate_vel.end(), w_.vel.begin());
    }
    bool over = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::fabs(s.link_velocity[i]) > kVelocityGuardFraction * info_.dq_limit[i]) over = true;
    }
    if (over) {
      Deactivate();
      spdlog::warn(JTW_TAG
                   " One or more joints exceeded {}% of joint velocity limit, a re-activation "
                   "is required to resume the teleoperation",
                   kVelocityGuardPercent);
    }
  }

 private:
  RobotPtr robot_;
  RobotInfo info_;
  std::size_t dof_ = 0;

  // Link. The subscriber's callback uses the members below it up to the
  // outgoing sample; CloseLink releases the subscriber before anything else.
  std::shared_ptr<middleware2::RealtimeTcpNode> node_;
  std::shared_ptr<middleware2::FastDDSPublisher<DataType>> publisher_;
  std::shared_ptr<middleware2::FastDDSSubscriber<DataType>> subscriber_;
  Data received_;                          // listener thread only
  mutable base::PiMutex peer_mu_;
  Data peer_;                              // newest valid peer sample
  uint64_t peer_seq_ = 0;                  // valid peer samples so far
  uint32_t rx_count_ = 0;                  // listener thread only
  std::atomic<bool> peer_connected_{false};
  std::atomic<int64_t> last_rx_ns_{0};     // steady clock of the newest valid sample
  std::atomic<bool> warned_non_finite_{false};
  std::atomic<uint8_t> act_{0};            // kActive | kPending | kDeferred
  std::atomic<uint8_t> peer_mark_{kPeerNoMark};  // mark of the newest valid peer sample
  std::atomic<bool> peer_active_{false};         // activation of the newest valid peer sample
  std::atomic<double> peer_wait_s_{kDefaultPeerWaitS};

  base::PiMutex out_mu_;
  Data out_;
  int64_t out_filled_ns_ = 0;              // steady clock of the last step's fill; 0: none
  std::atomic<bool> pub_stop_{false};
  std::thread pub_thread_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> synced_{false};

  // Handed from the caller's thread to the step; held only for copies.
  base::PiMutex settings_mu_;
  bool soft_enabled_ = false;
  double soft_zone_ = 0.0;  // rad
  std::vector<std::pair<bool, double>> inertia_;
  std::vector<double> new_target_;
  bool target_fresh_ = false;

  // The step's own (task thread only, or while no task runs).
  struct Work {
    RobotStates states;
    std::vector<double> target, candidate, candidate_vel, vel, acc;
    bool soft_enabled = false;
    double soft_zone = 0.0;
    std::vector<std::pair<bool, double>> inertia;
    uint64_t accepted_seq = 0;  // peer sample of the last accepted target
    uint32_t refused = 0;       // refused targets in a row
    bool stale = false;
    int64_t disagree_since_ns = 0;  // 0: the sites agree
    RateLimitedWarning stale_warning, jump_warning, disagree_warning;
  } w_;

  frame::TeleopLoop loop_;  // last: its tasks end before the members they use
};

JointTeleopWAN::JointTeleopWAN(const std::string& robot_sn, const NetworkCfg& network_cfg)
    : impl_(std::make_unique<Impl>(robot_sn, network_cfg)) {}
JointTeleopWAN::~JointTeleopWAN() = default;

void JointTeleopWAN::Init() { impl_->Init(); }
void JointTeleopWAN::SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions) {
  impl_->SyncPose(sync_with_remote, sync_positions);
}
void JointTeleopWAN::SetPeerWaitTimeout(double seconds) { impl_->SetPeerWaitTimeout(seconds); }
void JointTeleopWAN::Start() { impl_->Start(); }
void JointTeleopWAN::Stop() { impl_->Stop(); }
void JointTeleopWAN::Activate(bool activated) { impl_->Activate(activated); }
bool JointTeleopWAN::activated() const { return impl_->activated(); }
bool JointTeleopWAN::peer_connected() const { return impl_->peer_connected(); }
void JointTeleopWAN::SetSoftLimit(double zone_degrees) { impl_->SetSoftLimit(zone_degrees); }
void JointTeleopWAN::SetInertiaShaping(
    const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
  impl_->SetInertiaShaping(shaped_joint_inertia);
}
void JointTeleopWAN::SetJointImpedance(const std::vector<double>& K_q_ratio,
                                       const std::vector<double>& Z_q) {
  impl_->SetJointImpedance(K_q_ratio, Z_q);
}
std::size_t JointTeleopWAN::DoF() const { return impl_->DoF(); }
bool JointTeleopWAN::fault() const { return impl_->fault(); }
bool JointTeleopWAN::ClearFault(unsigned int timeout_sec) { return impl_->ClearFault(timeout_sec); }
std::array<bool, 18> JointTeleopWAN::digital_inputs() const { return impl_->digital_inputs(); }
std::shared_ptr<oxbrin::zul::Robot> JointTeleopWAN::instance() const { return impl_->instance(); }
oxbrin::zul::RobotStates JointTeleopWAN::robot_states() const { return impl_->robot_states(); }

#undef JTW_OP
#undef JTW_TAG

}  // namespace qev
}  // namespace oxbrin
