#include "teleop/joint_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <map>
#include <stdexcept>

#include "teleop/bringup.h"
#include "teleop/client/network_config.h"
#include "teleop/client/types.h"
#include "teleop/frame.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/mailbox.h"
#include "teleop/rt/privileges.h"
#include "teleop/robot_claims.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::zul::Mode;
using oxbrin::zul::Robot;
using oxbrin::zul::RobotInfo;
using oxbrin::zul::RobotStates;
using RobotPtr = std::shared_ptr<Robot>;

#define JTL_TAG "[oxbrin::qev::JointTeleopLAN]"
#define JTL_OP(op) "[oxbrin::qev::JointTeleopLAN::" op "]"

constexpr double kPi = 3.141592653589793;
// Joint tables of the class (gains) have one entry per joint of a 7-joint arm.
constexpr std::size_t kJoints = 7;
constexpr double kVelocityGuardFraction = 0.9;
constexpr int kVelocityGuardPercent = 90;
// Longest a synchronising motion may take before SyncPose gives up.
constexpr double kSyncBoundS = 120.0;

std::vector<double> ToDegrees(const std::vector<double>& rad) {
  std::vector<double> deg(rad.size());
  for (std::size_t i = 0; i < rad.size(); ++i) deg[i] = rad[i] / kPi * 180.0;
  return deg;
}

void MoveJ(const RobotPtr& robot, const std::vector<double>& target_deg) {
  robot->ExecutePrimitive("MoveJ", {{"target", target_deg}}, true);
}

}  // namespace

class JointTeleopLAN::Impl {
 public:
  // One leader-follower pair with everything its step uses.
  struct Pair {
    RobotPtr leader, follower;
    RobotInfo leader_info, follower_info;  // fixed facts, read by the step
    std::size_t dof = 0;

    std::atomic<bool> activated{false};
    std::atomic<bool> synced{false};

    // Handed from the caller's thread to the step.
    struct Settings {
      bool soft_enabled = false;
      double soft_margin = 0.0;                      // rad
      std::vector<std::pair<bool, double>> inertia;  // (enabled, shaped inertia) per joint
    };
    struct Targets {
      std::vector<double> leader, follower;
    };
    qev::rt::Mailbox<Settings> settings;
    qev::rt::Mailbox<Targets> targets;  // taken by the next step

    // The step's own (task thread only, or while no task runs).
    struct Work {
      RobotStates leader_states, follower_states;
      std::vector<double> leader_target, follower_target;
      std::vector<double> leader_vel, leader_acc, follower_vel, follower_acc;
      Targets targets;
      Settings settings;
      // What each robot is streamed: its target, limited to what the arm can do.
      qev::rt::JointCommandLimiter leader_limiter, follower_limiter;
    } work;
  };

  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist)
      : loop_(JTL_TAG, robot_pairs_sn.size()) {
    rt::CheckRealtimePrivileges(JTL_TAG);  // before any robot is touched
    frame::LogBanner();
    CheckDistinctRobots(JTL_TAG, robot_pairs_sn, "robot_pairs_sn");
    frame::Retagged(JTL_TAG, [&] {
      qev_client::validateNetworkConfig(network_interface_whitelist);
      for (const auto& sn : robot_pairs_sn) {
        spdlog::info(JTL_TAG " Connecting to robot pair [{}]-[{}]", sn.first, sn.second);
        frame::ScopedLogLevel quiet(spdlog::level::err);
        auto p = std::make_unique<Pair>();
        p->leader = std::make_shared<Robot>(sn.first, network_interface_whitelist, false, false);
        p->follower =
            std::make_shared<Robot>(sn.second, network_interface_whitelist, false, false);
        p->leader_info = p->leader->info();
        p->follower_info = p->follower->info();
        if (p->leader_info.DoF != p->follower_info.DoF) {
          throw std::logic_error(JTL_TAG " Robots in a pair must have the same DoF");
        }
        if (p->leader_info.DoF != kJoints) {
          throw std::invalid_argument(JTL_TAG " Robot [" + p->leader_info.serial_number +
                                      "] has " + std::to_string(p->leader_info.DoF) +
                                      " degrees of freedom; joint teleoperation needs " +
                                      std::to_string(kJoints));
        }
        p->dof = p->leader_info.DoF;
        Work& w = p->work;
        w.settings.inertia.assign(p->dof, {false, 1.0});
        p->settings.Post(w.settings);
        w.targets.leader.assign(p->dof, 0.0);
        w.targets.follower.assign(p->dof, 0.0);
        w.leader_vel.assign(p->dof, 0.0);
        w.leader_acc.assign(p->dof, 0.0);
        w.follower_vel.assign(p->dof, 0.0);
        w.follower_acc.assign(p->dof, 0.0);
        pairs_.push_back(std::move(p));
      }
    });
    spdlog::info(JTL_TAG " Connected to all robots");
    loop_.HoldAtExit([this] { Stop(); });
  }

  virtual ~Impl() {
    frame::ShutDown(JTL_TAG, loop_);
    loop_.Release();
  }

  using Work = Pair::Work;

  Pair& pair(const char* tag, unsigned int idx) const {
    frame::CheckIndex(tag, idx, pairs_.size());
    return *pairs_[idx];
  }

  std::vector<std::string> Serials() const {
    std::vector<std::string> out;
    for (const auto& p : pairs_) {
      out.push_back(p->leader_info.serial_number);
      out.push_back(p->follower_info.serial_number);
    }
    return out;
  }

  void Init() {
    claim_.CheckFree(JTL_OP("Init"), Serials());
    bringup::Sequence seq;
    seq.tag = JTL_OP("Init");
    seq.flavor = bringup::Flavor::kPairs;
    for (const auto& p : pairs_) {
      seq.robots.push_back(p->leader);
      seq.robots.push_back(p->follower);
    }
    seq.record_targets = [this] {
      for (const auto& p : pairs_) {
        const RobotStates ls = p->leader->states();
        const RobotStates fs = p->follower->states();
        p->targets.Post({fs.link_position, ls.link_position});
      }
    };
    seq.initialized = &initialized_;
    bringup::Run(seq);
  }

  void SyncPose(unsigned int idx, const std::vector<double>& sync_positions) {
    static const char* const tag = JTL_OP("SyncPose");
    if (!initialized_.load()) {
      throw std::logic_error(JTL_OP("SyncPose") " Initialization sequence has not been triggered yet");
    }
    Pair& p = pair(tag, idx);
    spdlog::info(JTL_OP("SyncPose") " Syncing pose for robot pair [{}] ...", idx);
    frame::ScopedLogLevel quiet(spdlog::level::warn);
    if (!sync_positions.empty()) {
      if (sync_positions.size() != p.dof) {
        throw std::invalid_argument(JTL_OP(
            "SyncPose") " Size of input vector [sync_positions] does not match robot DoF");
      }
      const std::vector<double> deg = ToDegrees(sync_positions);
      MoveJ(p.leader, deg);
      MoveJ(p.follower, deg);
      bringup::WaitPrimitiveState(tag, {p.leader, p.follower}, "reachedTarget", kSyncBoundS,
                                  "pose synchronization");
    } else {
      MoveJ(p.follower, ToDegrees(p.leader->states().link_position));
      bringup::WaitPrimitiveState(tag, {p.follower}, "reachedTarget", kSyncBoundS,
                                  "pose synchronization");
    }
    const RobotStates ls = p.leader->states();
    const RobotStates fs = p.follower->states();
    p.targets.Post({ls.link_position, fs.link_position});
    p.synced.store(true);
  }

  void Start() {
    if (!initialized_.load()) {
      throw std::logic_error(JTL_OP("Start") " Initialization sequence has not been triggered yet");
    }
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (!pairs_[i]->synced.load()) {
        throw std::logic_error(JTL_OP("Start") " Pose of robot pair [" + std::to_string(i) +
                               "] has not been synced yet");
      }
    }
    claim_.CheckFree(JTL_OP("Start"), Serials());
    {
      frame::ScopedLogLevel quiet(spdlog::level::warn);
      for (const auto& p : pairs_) {
        p->leader->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
        p->follower->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
      }
      for (const auto& p : pairs_) {
        std::vector<double> K(kJoints);
        for (std::size_t j = 0; j < kJoints; ++j) {
          K[j] = p->leader_info.K_q_nominal[j] * kDefaultKqRatio[j];
        }
        p->leader->SetJointImpedance(K, kDefaultZq);
        p->follower->SetJointImpedance(K, kDefaultZq);
      }
      loop_.Start([this](unsigned int idx) { StepTeleop(idx); },
                  [this] {
                    // No task runs: give the step's state records their
                    // capacity so that the step never allocates.
                    // The limiters start where the arms are.
                    const int64_t now = qev::rt::MonotonicNs();
                    for (const auto& p : pairs_) {
                      Pair::Work& w = p->work;
                      p->leader->states(w.leader_states);
                      p->follower->states(w.follower_states);
                      w.leader_limiter.SetLimits(p->leader_info.dq_limit);
                      w.follower_limiter.SetLimits(p->follower_info.dq_limit);
                      w.leader_limiter.Reset(w.leader_states.link_position, now);
                      w.follower_limiter.Reset(w.follower_states.link_position, now);
                    }
                  });
    }
    spdlog::info(JTL_OP("Start") " Teleoperation control loop has started");
    running_.store(true);
    claim_.Take(JTL_OP("Start"), Serials());
  }

  void Stop() {
    running_.store(false);
    initialized_.store(false);
    for (const auto& p : pairs_) p->synced.store(false);
    for (const auto& p : pairs_) {
      p->leader->Stop();
      p->follower->Stop();
    }
    loop_.Stop();
    claim_.Release();
  }

  void Activate(unsigned int idx, bool activated) {
    pair(JTL_OP("Activate"), idx).activated.store(activated);
  }

  void SetSoftLimit(unsigned int idx, double zone_degrees) {
    Pair& p = pair(JTL_OP("SetSoftLimit"), idx);
    if (!std::isfinite(zone_degrees)) {
      throw std::invalid_argument(JTL_OP(
          "SetSoftLimit") " Input parameter [zone_degrees] contains value outside the valid range");
    }
    p.settings.Modify([&](Pair::Settings& st) {
      st.soft_enabled = std::fabs(zone_degrees) > DBL_EPSILON;
      st.soft_margin = zone_degrees / 180.0 * kPi;
    });
  }

  void SetJointImpedance(unsigned int idx, const std::vector<double>& K_q_ratio,
                         const std::vector<double>& Z_q) {
    static const char* const tag = JTL_OP("SetJointImpedance");
    if (!running_.load()) {
      throw std::logic_error(JTL_OP(
          "SetJointImpedance") " Teleoperation control loop is not started yet");
    }
    Pair& p = pair(tag, idx);
    if (K_q_ratio.size() != p.dof) {
      throw std::invalid_argument(JTL_OP(
          "SetJointImpedance") " Size of input vector [K_q_ratio] does not match robot DoF");
    }
    for (double r : K_q_ratio) {
      frame::CheckRange(tag, "Input parameter [K_q_ratio] contains value outside the valid range",
                        r, 0.0, 1.0);
    }
    std::vector<double> K_leader(p.dof), K_follower(p.dof);
    for (std::size_t j = 0; j < p.dof; ++j) {
      K_leader[j] = K_q_ratio[j] * p.leader_info.K_q_nominal[j];
      K_follower[j] = K_q_ratio[j] * p.follower_info.K_q_nominal[j];
    }
    frame::Retagged(
        tag,
        [&] {
          p.leader->SetJointImpedance(K_leader, Z_q);
          p.follower->SetJointImpedance(K_follower, Z_q);
        },
        frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  void SetInertiaShaping(unsigned int idx,
                         const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
    Pair& p = pair(JTL_OP("SetInertiaShaping"), idx);
    if (shaped_joint_inertia.size() != p.dof) {
      throw std::invalid_argument(JTL_OP(
          "SetInertiaShaping") " Size of input vector [shaped_joint_inertia] does not match robot DoF");
    }
    for (const auto& e : shaped_joint_inertia) {
      if (e.first && !(std::isfinite(e.second) && e.second > 0.0)) {
        throw std::invalid_argument(JTL_OP(
            "SetInertiaShaping") " Input parameter [shaped_joint_inertia] contains value outside the valid range");
      }
    }
    p.settings.Modify([&](Pair::Settings& st) { st.inertia = shaped_joint_inertia; });
  }

  std::pair<RobotStates, RobotStates> robot_states(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("robot_states"), idx);
    return {p.leader->states(), p.follower->states()};
  }

  std::size_t DoF(unsigned int idx) const { return pair(JTL_OP("DoF"), idx).dof; }

  std::pair<bool, bool> fault(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("fault"), idx);
    return {p.leader->fault(), p.follower->fault()};
  }

  bool any_fault() const {
    for (const auto& p : pairs_) {
      if (p->leader->fault() || p->follower->fault()) return true;
    }
    return false;
  }

  std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("digital_inputs"), idx);
    return {p.leader->digital_inputs(), p.follower->digital_inputs()};
  }

  std::pair<RobotPtr, RobotPtr> instances(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("instances"), idx);
    return {p.leader, p.follower};
  }

  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec) {
    std::vector<std::pair<bool, bool>> out;
    for (const auto& p : pairs_) {
      const bool l = p->leader->fault() ? p->leader->ClearFault(timeout_sec) : true;
      const bool f = p->follower->fault() ? p->follower->ClearFault(timeout_sec) : true;
      out.emplace_back(l, f);
    }
    return out;
  }

  // One control cycle of pair `idx`, on its task thread. Throws (to the
  // loop's failing-step policy) when a robot is in another mode or not
  // operational. Allocates nothing.
  void StepTeleop(unsigned int idx) {
    if (!initialized_.load(std::memory_order_acquire)) return;
    for (const auto& p : pairs_) {
      if (!p->synced.load(std::memory_order_acquire)) return;
    }
    Pair& p = *pairs_[idx];
    if (p.leader->mode() != Mode::RT_JOINT_IMPEDANCE ||
        p.follower->mode() != Mode::RT_JOINT_IMPEDANCE) {
      throw std::runtime_error(std::string(JTL_TAG " ") + frame::kModeMismatch);
    }
    if (!p.leader->operational() || !p.follower->operational()) {
      throw std::runtime_error(std::string(JTL_TAG " ") + frame::kNotOperational);
    }
    Work& w = p.work;
    p.targets.Take(w.targets);
    p.settings.Read(w.settings);
    const std::size_t n = p.dof;
    std::fill(w.leader_vel.begin(), w.leader_vel.end(), 0.0);
    std::fill(w.leader_acc.begin(), w.leader_acc.end(), 0.0);
    std::fill(w.follower_vel.begin(), w.follower_vel.end(), 0.0);
    std::fill(w.follower_acc.begin(), w.follower_acc.end(), 0.0);
    p.leader->states(w.leader_states);
    p.follower->states(w.follower_states);
    const RobotStates& ls = w.leader_states;
    const RobotStates& fs = w.follower_states;
    const RobotInfo& li = p.leader_info;
    const RobotInfo& fi = p.follower_info;
    if (ls.link_position.size() < n || fs.link_position.size() < n ||
        ls.link_velocity.size() < n || fs.link_velocity.size() < n) {
      return;  // no complete states yet: hold
    }

    if (p.activated.load(std::memory_order_acquire)) {
      bool leader_followed = false;
      for (std::size_t j = 0; j < n; ++j) {
        const double q = ls.link_position[j];
        const double zone = w.settings.soft_margin;
        if (!w.settings.soft_enabled || (q > li.q_lower[j] + zone && q < li.q_upper[j] - zone)) {
          w.targets.leader[j] = fs.link_position[j];
          leader_followed = true;
        }
        w.targets.follower[j] = q;
        if (std::fabs(ls.link_velocity[j]) > kVelocityGuardFraction * li.dq_limit[j] ||
            std::fabs(fs.link_velocity[j]) > kVelocityGuardFraction * fi.dq_limit[j]) {
          p.activated.store(false);
          spdlog::warn(JTL_TAG
                       " One or more joints exceeded {}% of joint velocity limit, a "
                       "re-activation is required to resume the teleoperation",
                       kVelocityGuardPercent);
        }
      }
      // A robot that follows in any joint gets its partner's whole velocity.
      if (leader_followed) {
        std::copy(fs.link_velocity.begin(), fs.link_velocity.begin() + n, w.leader_vel.begin());
      }
      std::copy(ls.link_velocity.begin(), ls.link_velocity.begin() + n, w.follower_vel.begin());
    }

    const bool torques = ls.torque_ext.size() >= n && fs.torque_ext.size() >= n;
    for (std::size_t j = 0; j < n && torques; ++j) {
      if (!w.settings.inertia[j].first) continue;
      w.leader_acc[j] = ls.torque_ext[j] / w.settings.inertia[j].second;
      w.follower_acc[j] = fs.torque_ext[j] / w.settings.inertia[j].second;
    }

    // Each robot's command through its limiter; a non-finite target or
    // feed-forward holds the robot's last command, and a long run of them
    // ends the pair.
    const int64_t now = qev::rt::MonotonicNs();
    const qev::rt::LimitOutcome leader_out = qev::rt::LimitWithFeedForward(
        w.leader_limiter, w.targets.leader, w.leader_vel, w.leader_acc, now);
    const qev::rt::LimitOutcome follower_out = qev::rt::LimitWithFeedForward(
        w.follower_limiter, w.targets.follower, w.follower_vel, w.follower_acc, now);
    qev::rt::CheckHeldRun(leader_out, JTL_TAG, li.serial_number);
    qev::rt::CheckHeldRun(follower_out, JTL_TAG, fi.serial_number);
    if (!w.leader_limiter.has_command() || !w.follower_limiter.has_command()) return;
    p.leader->StreamJointPosition(w.leader_limiter.position(), w.leader_limiter.velocity(),
                                  w.leader_acc);
    p.follower->StreamJointPosition(w.follower_limiter.position(), w.follower_limiter.velocity(),
                                    w.follower_acc);
  }

 private:
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  RobotClaim claim_;        // held from Start to Stop
  frame::TeleopLoop loop_;  // after the pairs: gone before them
};

JointTeleopLAN::JointTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

JointTeleopLAN::~JointTeleopLAN() = default;

void JointTeleopLAN::Init() { impl_->Init(); }
void JointTeleopLAN::SyncPose(unsigned int idx, const std::vector<double>& sync_positions) {
  impl_->SyncPose(idx, sync_positions);
}
void JointTeleopLAN::Start() { impl_->Start(); }
void JointTeleopLAN::Stop() { impl_->Stop(); }
void JointTeleopLAN::Activate(unsigned int idx, bool activated) {
  impl_->Activate(idx, activated);
}
void JointTeleopLAN::SetSoftLimit(unsigned int idx, double zone_degrees) {
  impl_->SetSoftLimit(idx, zone_degrees);
}
void JointTeleopLAN::SetJointImpedance(unsigned int idx, const std::vector<double>& K_q_ratio,
                                       const std::vector<double>& Z_q) {
  impl_->SetJointImpedance(idx, K_q_ratio, Z_q);
}
void JointTeleopLAN::SetInertiaShaping(
    unsigned int idx, const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
  impl_->SetInertiaShaping(idx, shaped_joint_inertia);
}
std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates> JointTeleopLAN::robot_states(
    unsigned int idx) const {
  return impl_->robot_states(idx);
}
std::size_t JointTeleopLAN::DoF(unsigned int idx) const { return impl_->DoF(idx); }
std::pair<bool, bool> JointTeleopLAN::fault(unsigned int idx) const { return impl_->fault(idx); }
bool JointTeleopLAN::any_fault() const { return impl_->any_fault(); }
std::pair<std::array<bool, 18>, std::array<bool, 18>> JointTeleopLAN::digital_inputs(
    unsigned int idx) const {
  return impl_->digital_inputs(idx);
}
std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
JointTeleopLAN::instances(unsigned int idx) const {
  return impl_->instances(idx);
}
std::vector<std::pair<bool, bool>> JointTeleopLAN::ClearFault(unsigned int timeout_sec) {
  return impl_->ClearFault(timeout_sec);
}

#undef JTL_OP
#undef JTL_TAG

}  // namespace qev
}  // namespace oxbrin
