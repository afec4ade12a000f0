#include "teleop/joint_teleop_wan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "teleop/client/tags.h"
#include "teleop/client/wan_link.h"
#include "teleop/joint_wan_law.h"
#include "teleop/rt/activation_agreement.h"
#include "teleop/rt/clock.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/mailbox.h"
#include "teleop/rt/rate_limit.h"
#include "teleop/rt/velocity_guard.h"
#include "teleop/side.h"
#include "teleop_msgs/msg/JointTeleopDataPubSubTypes.h"

namespace oxbrin {
namespace qev {

namespace {

using frame::RobotPtr;
using oxbrin::zul::Mode;
using oxbrin::zul::RobotInfo;
using oxbrin::zul::RobotStates;
using Data = teleop_msgs::msg::JointTeleopData;
using DataType = teleop_msgs::msg::JointTeleopDataPubSubType;

using tag::Op;
constexpr auto& kTag = tag::kJointTeleopWAN;

const char kNodeNamePrefix[] = "JointTeleopWAN/";
// Topic prefix of the link; the middleware prepends "rt/".
const std::string kTopicPrefix = "oxbrin_qev/joint_teleop_wan/";

constexpr double kPi = 3.141592653589793;
using joint_wan::kWireJoints;
constexpr double kJointStiffnessFactor = 0.02;
constexpr double kJointDampingRatio = 0.7;
// Longest a synchronising motion may take.
constexpr double kSyncMoveBoundS = 120.0;
constexpr double kDefaultPeerWaitS = 60.0;
// A sample no step has refreshed for this long is not sent: the loop stopped.
constexpr int64_t kOutgoingMaxAgeNs = 20 * 1000 * 1000;

using rt::MonotonicNs;

std::string NodeName(const std::string& robot_sn) {
  std::string name = kNodeNamePrefix + robot_sn;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace

class JointTeleopWAN::Impl {
 public:
  // The unit of the loop: the one local robot.
  struct LocalRobot {
    std::array<frame::Side, 1> sides;
  };

  Impl(const std::string& robot_sn, const NetworkCfg& network_cfg)
      : units_(
            kTag, 1, [this] { Stop(); }, frame::TaskNames::kSingle) {
    units_.Begin();
    try {
      OpenLink(robot_sn, network_cfg);
      spdlog::info("{} Connecting to local robot [{}]", kTag, robot_sn);
      auto local = std::make_unique<LocalRobot>();
      {
        frame::ScopedLogLevel quiet(spdlog::level::err);
        frame::ConnectSide(local->sides[0], robot_sn, network_cfg.lan_interface_whitelist);
      }
      units_.Add(std::move(local));
      dof_ = static_cast<std::size_t>(info().DoF);
      if (dof_ == 0 || dof_ > kWireJoints || info().q_lower.size() < dof_ ||
          info().q_upper.size() < dof_ || info().dq_limit.size() < dof_ ||
          info().K_q_nominal.size() < dof_) {
        throw std::invalid_argument(std::string(kTag) + " Robot [" + robot_sn + "] has " +
                                    std::to_string(dof_) +
                                    " degrees of freedom; the link carries 1 to 7 joints");
      }
    } catch (...) {
      CloseLink();
      throw;
    }
    spdlog::info("{} Connected to the local robot", kTag);
    spdlog::info("{} Waiting for connection from the remote robot", kTag);
    settings_.Modify([this](Settings& st) { st.inertia.assign(dof_, {false, 1.0}); });
    new_target_.Post(std::vector<double>(dof_, 0.0));
    w_.target.assign(dof_, 0.0);
    w_.candidate.assign(dof_, 0.0);
    w_.candidate_vel.assign(dof_, 0.0);
    w_.vel.assign(dof_, 0.0);
    w_.acc.assign(dof_, 0.0);
    settings_.Read(w_.settings);
    new_target_.Take(w_.target);
  }

  virtual ~Impl() {
    units_.Close([this] {
      units_.ClearFlags();
      WithdrawOutgoing();
      // A robot that is not operational refuses Stop; it runs nothing anyway.
      if (robot()->operational()) robot()->Stop();
    });
    // No step runs any more: nothing fills the outgoing sample again.
    WithdrawOutgoing();
    CloseLink();
  }

  // The local robot and its facts.
  const RobotPtr& robot() const { return units_.unit(0).sides[0].robot; }
  const RobotInfo& info() const { return units_.unit(0).sides[0].info; }

  // ---- link ---------------------------------------------------------------

  void OpenLink(const std::string& robot_sn, const NetworkCfg& cfg) {
    qev_client::validateNetworkConfig(cfg);
    qev_client::WanLinkSettings settings;
    settings.node_name = NodeName(robot_sn);
    settings.topic_prefix = kTopicPrefix;
    settings.is_tcp_server = cfg.is_tcp_server;
    settings.public_ipv4_address = cfg.public_ipv4_address;
    settings.port = cfg.listening_port;
    settings.interface_whitelist = cfg.wan_interface_whitelist;
    settings.log_tag = kTag;
    // A site whose loop does not run (before its first step, after Stop, or
    // with its step halted by a failure) sends nothing, which its peer
    // notices within 100 ms, instead of repeating a frozen sample.
    settings.repeat_max_age_ns = kOutgoingMaxAgeNs;
    link_ = std::make_unique<Link>(
        settings, [this](const Data& d) { SubscriberCallback(d); },
        [this](const Data& d) { return ValidPeerSample(d); });
  }

  // Its threads end first: no callback runs once it is gone.
  void CloseLink() noexcept { link_.reset(); }

  // Withdraws the outgoing sample: nothing is sent until a step fills it.
  void WithdrawOutgoing() {
    if (link_) link_->Withdraw(MonotonicNs());
  }

  // DDS listener thread, once per received sample: whether it is valid. The
  // link hands the newest valid one to the step (ReadPeer).
  bool ValidPeerSample(const Data& d) {
    if (joint_wan::SampleFinite(d)) return true;
    if (!warned_non_finite_.exchange(true)) {
      spdlog::warn("{} Dropped a sample of the remote robot with non-finite values", kTag);
    }
    return false;
  }

  // DDS listener thread, once per valid sample, once the step can read it.
  void SubscriberCallback(const Data& d) {
    if (agreement_.OnPeerSample(d.activated(), d.pending_activation_sync(), MonotonicNs())) {
      spdlog::info("{} Connected to the remote robot", kTag);
    }
  }

  // ---- operations ---------------------------------------------------------

  void Init() {
    units_.Init([this](bringup::Sequence& seq) {
      seq.flavor = bringup::Flavor::kSingle;
      seq.record_targets = [this] { HandOverTargets(robot()->states().link_position); };
    });
  }

  void HandOverTargets(const std::vector<double>& q) {
    if (q.size() < dof_) {
      throw std::runtime_error(std::string(kTag) +
                               " Robot states hold fewer joint positions than its DoF");
    }
    new_target_.Post(std::vector<double>(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(dof_)));
  }

  void SetPeerWaitTimeout(double seconds) {
    frame::CheckRange(Op(kTag, "SetPeerWaitTimeout").c_str(),
                      "Input parameter [seconds] must be positive and finite", seconds, DBL_MIN,
                      DBL_MAX);
    peer_wait_s_.store(seconds);
  }

  void SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions) {
    static constexpr auto kOpTag = Op(kTag, "SyncPose");
    const char* const tag = kOpTag;
    units_.CheckInitialized(tag);
    units_.CheckFree(tag);
    std::vector<double> target_deg;
    if (sync_with_remote) {
      spdlog::info("{} Waiting for connection with remote robot ...", tag);
      WaitForPeer();
      spdlog::info("{} Connected to remote robot, syncing pose with remote robot ...", tag);
      // The peer counts as connected: a valid sample is there; a step
      // reading it at this moment only makes this thread try again.
      target_deg.resize(dof_);
      while (!ReadPeer(target_deg, nullptr)) std::this_thread::yield();
      for (std::size_t i = 0; i < dof_; ++i) {
        target_deg[i] = std::clamp(target_deg[i], info().q_lower[i], info().q_upper[i]) / kPi * 180.0;
      }
    } else if (!sync_positions.empty()) {
      spdlog::info("{} Moving to specified joint positions ...", tag);
      if (sync_positions.size() != dof_) {
        throw std::invalid_argument(
            kOpTag + " Size of input vector [sync_positions] does not match robot DoF");
      }
      target_deg.resize(dof_);
      for (std::size_t i = 0; i < dof_; ++i) target_deg[i] = sync_positions[i] / kPi * 180.0;
    }
    if (!target_deg.empty()) {
      frame::ScopedLogLevel quiet(spdlog::level::warn);
      robot()->ExecutePrimitive("MoveJ", {{"target", target_deg}}, true);
      bringup::WaitPrimitiveState(tag, {robot()}, "reachedTarget", kSyncMoveBoundS,
                                  "pose synchronization");
    }
    HandOverTargets(robot()->states().link_position);
    units_.SetSynced(0);
  }

  // Until more than 50 samples have come and the newest is fresh; bounded,
  // and ended by a fault of the local robot. The bring-up's wait: Ctrl-C
  // ends it before the robot moves.
  void WaitForPeer() {
    static constexpr auto kOpTag = Op(kTag, "SyncPose");
    bringup::Polling polling;
    polling.pause_when_done = false;
    polling.bound_s = peer_wait_s_.load();
    bringup::WaitAll(
        {robot()}, polling,
        [this](const RobotPtr&) { return agreement_.PeerConnected(MonotonicNs()); },
        [](const RobotPtr& r) {
          if (r->fault()) {
            throw std::runtime_error(kOpTag + " Robot fault while waiting for the remote robot");
          }
        },
        [&polling](const RobotPtr&) {
          return std::runtime_error(fmt::format("{} No data from the remote robot within {} s",
                                                kOpTag.c_str(), polling.bound_s));
        });
  }

  void Start() {
    units_.CheckInitialized(Op(kTag, "Start").c_str());
    units_.CheckSynced(Op(kTag, "Start").c_str());
    units_.Start(
        [this] {
          units_.SwitchModes(Mode::RT_JOINT_IMPEDANCE);
          std::vector<double> K(dof_), Z(dof_, kJointDampingRatio);
          for (std::size_t i = 0; i < dof_; ++i) K[i] = info().K_q_nominal[i] * kJointStiffnessFactor;
          robot()->SetJointImpedance(K, Z);
        },
        [this](unsigned int, const rt::StepTime& t) { StepTeleop(t); },
        [this] {
          // No task runs: size the step's state record so that the step
          // never allocates.
          robot()->states(w_.states);
          // The limiter starts where the arm is.
          w_.limiter.SetLimits(info().dq_limit);
          w_.limiter.Reset(w_.states.link_position, MonotonicNs());
          agreement_.ResetStep();
        });
  }

  // A step that was under way when the flags fell may fill the outgoing
  // sample again: it is withdrawn once more after the loop stopped.
  void Stop() {
    units_.Stop([this] { WithdrawOutgoing(); });
  }

  void Activate(bool activated) { agreement_.Activate(activated); }
  bool activated() const { return agreement_.active(); }
  bool peer_connected() const { return agreement_.PeerConnected(MonotonicNs()); }

  void SetSoftLimit(double zone_degrees) {
    if (!std::isfinite(zone_degrees)) {
      throw std::invalid_argument(
          Op(kTag, "SetSoftLimit") +
          " Input parameter [zone_degrees] contains value outside the valid range");
    }
    settings_.Modify([&](Settings& st) {
      st.soft_enabled = std::fabs(zone_degrees) > DBL_EPSILON;
      st.soft_zone = zone_degrees / 180.0 * kPi;
    });
  }

  void SetInertiaShaping(const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
    if (shaped_joint_inertia.size() != dof_) {
      throw std::invalid_argument(
          Op(kTag, "SetInertiaShaping") +
          " Size of input vector [shaped_joint_inertia] does not match robot DoF");
    }
    for (const auto& e : shaped_joint_inertia) {
      if (e.first && !(std::isfinite(e.second) && e.second > 0.0)) {
        throw std::invalid_argument(
            Op(kTag, "SetInertiaShaping") +
            " Input parameter [shaped_joint_inertia] contains value outside the valid range");
      }
    }
    settings_.Modify([&](Settings& st) { st.inertia = shaped_joint_inertia; });
  }

  void SetJointImpedance(const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q) {
    static constexpr auto kOpTag = Op(kTag, "SetJointImpedance");
    const char* const tag = kOpTag;
    units_.CheckRunning(tag);
    if (K_q_ratio.size() != dof_) {
      throw std::invalid_argument(kOpTag +
                                  " Size of input vector [K_q_ratio] does not match robot DoF");
    }
    for (double r : K_q_ratio) {
      frame::CheckRange(tag, "Input parameter [K_q_ratio] contains value outside the valid range",
                        r, 0.0, 1.0);
    }
    std::vector<double> K(dof_);
    for (std::size_t i = 0; i < dof_; ++i) K[i] = K_q_ratio[i] * info().K_q_nominal[i];
    frame::Retagged(tag, [&] { robot()->SetJointImpedance(K, Z_q); },
                    frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  std::size_t DoF() const { return dof_; }
  bool ClearFault(unsigned int timeout_sec) { return robot()->ClearFault(timeout_sec); }
  // The pass-through queries of the one unit.
  bool fault() const { return units_.fault(0); }
  std::array<bool, 18> digital_inputs() const { return units_.digital_inputs(0); }
  RobotPtr instance() const { return units_.instances(0); }
  RobotStates robot_states() const { return units_.robot_states(0); }

  // ---- the 1 ms step ------------------------------------------------------

  // One control cycle on the task thread. Throws (to the loop's failing-step
  // policy) when the robot is in another mode or not operational. Allocates
  // nothing but the text of such an exception and of a rate-limited warning.
  void StepTeleop(const rt::StepTime& t) {
    if (!units_.Ready()) return;
    robot()->states(w_.states);
    units_.WatchStates(units_.unit(0).sides[0], w_.states, t);
    if (units_.CheckRobots(0, Mode::RT_JOINT_IMPEDANCE, t)) return;  // a mismatch awaits its cause
    const RobotStates& s = w_.states;
    const std::size_t n = dof_;
    if (s.link_position.size() < n || s.link_velocity.size() < n) return;  // no states yet

    new_target_.Take(w_.target);
    settings_.Read(w_.settings);

    // Outgoing update.
    const int64_t now = t.now_ns;
    link_->WriteWith(now, [&](Data& out) {
      for (std::size_t i = 0; i < n; ++i) {
        out.positions()[i] = static_cast<float>(s.link_position[i]);
        out.velocities()[i] = static_cast<float>(s.link_velocity[i]);
      }
      out.activated(agreement_.active());
      out.pending_activation_sync(agreement_.marking());
    });

    const rt::ActivationAgreement::Verdict verdict = agreement_.Step(now);
    if (verdict.event == rt::ActivationAgreement::Event::kPeerSilent &&
        w_.stale_warning.Allow(now)) {
      spdlog::warn(
          "{} No data from the remote robot for 100 ms, holding the robot; a "
          "re-activation is required to resume the teleoperation",
          kTag);
    } else if (verdict.event == rt::ActivationAgreement::Event::kPeerDisagrees &&
               w_.disagree_warning.Allow(now)) {
      spdlog::warn(
          "{} The remote robot is not activated, deactivating this site too; "
          "a re-activation is required to resume the teleoperation",
          kTag);
    }
    // Nothing is streamed before the peer is connected.
    if (!verdict.stream) return;

    std::fill(w_.vel.begin(), w_.vel.end(), 0.0);
    std::fill(w_.acc.begin(), w_.acc.end(), 0.0);
    if (verdict.follow) FollowPeer(s);

    if (s.torque_ext.size() >= n) rt::ShapeInertia(w_.settings.inertia, s.torque_ext, n, w_.acc);
    // The command moves toward the target as fast as the arm may and never
    // jumps (a re-activation, a peer far away, a burst of catch-up steps); a
    // target that is not finite is not streamed, and a long run of them ends
    // this site's run.
    const rt::LimitOutcome out = rt::LimitWithFeedForward(w_.limiter, w_.target, w_.vel, w_.acc, now);
    rt::CheckHeldRun(out, kTag, info().serial_number);  // its end ends the loop's unit
    if (!w_.limiter.has_command()) return;
    robot()->StreamJointPosition(w_.limiter.position(), w_.limiter.velocity(), w_.acc);
  }

  // The targets of an activated step from the newest peer sample: clamped to
  // the joint limits and held in the soft-limit zone. (The command limiter
  // of the step moves the arm toward them.)
  void FollowPeer(const RobotStates& s) {
    const std::size_t n = dof_;
    // A caller's SyncPose reading the peer sample at this very moment leaves
    // the targets where they are for this one step.
    if (ReadPeer(w_.candidate, &w_.candidate_vel)) {
      const joint_wan::SoftLimit soft{w_.settings.soft_enabled, w_.settings.soft_zone};
      for (std::size_t i = 0; i < n; ++i) {
        // The limiter bounds the velocity.
        joint_wan::FollowPeerJoint(s.link_position[i], info().q_lower[i], info().q_upper[i], soft,
                                   w_.candidate[i], w_.candidate_vel[i], w_.target[i], w_.vel[i]);
      }
    }
    const std::size_t warnings = frame::kPairVelocityGuard.Warnings(
        std::array<rt::GuardedArm, 1>{{{&s.link_velocity, &info().dq_limit}}},
        rt::GuardWarnings::kOnePerStep, n);
    if (warnings > 0) agreement_.Deactivate();
    frame::WarnVelocityGuard(kTag, warnings);
  }

 private:
  std::size_t dof_ = 0;

  // The newest valid peer sample's first DoF positions (and velocities when
  // `velocities` is given), widened to double, into vectors of DoF entries;
  // false when the link had none to give (WanInbox::Read).
  bool ReadPeer(std::vector<double>& positions, std::vector<double>* velocities) {
    return link_->ReadReceived([&](const Data& peer, bool) {
      for (std::size_t i = 0; i < dof_; ++i) {
        positions[i] = static_cast<double>(peer.positions()[i]);
        if (velocities != nullptr) (*velocities)[i] = static_cast<double>(peer.velocities()[i]);
      }
    });
  }

  // Link. The subscriber's callbacks use the members below it up to the
  // agreement; CloseLink releases the link before anything else.
  using Link = qev_client::WanLink<DataType>;
  std::unique_ptr<Link> link_;
  std::atomic<bool> warned_non_finite_{false};
  // Activation of both sites, peer freshness and connection (steady clock).
  rt::ActivationAgreement agreement_;
  std::atomic<double> peer_wait_s_{kDefaultPeerWaitS};


  // Handed from the caller's thread to the step; held only for copies.
  struct Settings {
    bool soft_enabled = false;
    double soft_zone = 0.0;  // rad
    std::vector<std::pair<bool, double>> inertia;
  };
  rt::Mailbox<Settings> settings_;
  rt::Mailbox<std::vector<double>> new_target_;  // taken by the next step

  // The step's own (task thread only, or while no task runs).
  struct Work {
    RobotStates states;
    std::vector<double> target, candidate, candidate_vel, vel, acc;
    Settings settings;
    // What the robot is streamed: the target, limited to what the arm can do.
    rt::JointCommandLimiter limiter;
    rt::RateLimit stale_warning, disagree_warning;
  } w_;

  // Last: its loop ends before the members the step uses go.
  frame::RobotUnits<LocalRobot> units_;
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

}  // namespace qev
}  // namespace oxbrin
