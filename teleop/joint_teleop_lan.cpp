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
#include "teleop/side.h"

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
  // One robot of a pair with what the pair's step keeps for it (task thread
  // only, or while no task runs).
  struct JointSide : frame::Side {
    // Whether the soft limit holds this robot near its own joint limits (the
    // leader's only; the follower always follows).
    bool soft_limited = false;
    RobotStates states;
    std::vector<double> vel, acc;  // feed-forward of this cycle
    // What the robot is streamed: its target, limited to what the arm can do.
    qev::rt::JointCommandLimiter limiter;
  };
  // Joint targets (rad), one per side.
  using Targets = std::array<std::vector<double>, frame::kPairSides>;

  // One leader-follower pair with everything its step uses.
  struct Pair {
    std::array<JointSide, frame::kPairSides> sides;
    std::size_t dof = 0;  // the leader's

    std::atomic<bool> activated{false};
    std::atomic<bool> synced{false};

    // Handed from the caller's thread to the step.
    struct Settings {
      bool soft_enabled = false;
      double soft_margin = 0.0;                      // rad
      std::vector<std::pair<bool, double>> inertia;  // (enabled, shaped inertia) per joint
    };
    qev::rt::Mailbox<Settings> settings;
    qev::rt::Mailbox<Targets> targets;  // taken by the next step

    // The step's own copies.
    Targets target;
    Settings setting;

    JointSide& leader() { return sides[frame::kLeader]; }
    const JointSide& leader() const { return sides[frame::kLeader]; }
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
        p->sides[frame::kLeader].robot =
            std::make_shared<Robot>(sn.first, network_interface_whitelist, false, false);
        p->sides[frame::kFollower].robot =
            std::make_shared<Robot>(sn.second, network_interface_whitelist, false, false);
        for (JointSide& side : p->sides) side.info = side.robot->info();
        const RobotInfo& li = p->leader().info;
        if (li.DoF != p->sides[frame::kFollower].info.DoF) {
          throw std::logic_error(JTL_TAG " Robots in a pair must have the same DoF");
        }
        if (li.DoF != kJoints) {
          throw std::invalid_argument(JTL_TAG " Robot [" + li.serial_number + "] has " +
                                      std::to_string(li.DoF) +
                                      " degrees of freedom; joint teleoperation needs " +
                                      std::to_string(kJoints));
        }
        p->dof = li.DoF;
        p->leader().soft_limited = true;
        p->setting.inertia.assign(p->dof, {false, 1.0});
        p->settings.Post(p->setting);
        for (std::size_t s = 0; s < frame::kPairSides; ++s) {
          p->target[s].assign(p->dof, 0.0);
          p->sides[s].vel.assign(p->dof, 0.0);
          p->sides[s].acc.assign(p->dof, 0.0);
        }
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

  Pair& pair(const char* tag, unsigned int idx) const {
    frame::CheckIndex(tag, idx, pairs_.size());
    return *pairs_[idx];
  }

  std::vector<std::string> Serials() const {
    std::vector<std::string> out;
    for (const auto& p : pairs_) {
      for (const JointSide& side : p->sides) out.push_back(side.info.serial_number);
    }
    return out;
  }

  void Init() {
    claim_.CheckFree(JTL_OP("Init"), Serials());
    bringup::Sequence seq;
    seq.tag = JTL_OP("Init");
    seq.flavor = bringup::Flavor::kPairs;
    for (const auto& p : pairs_) {
      for (const JointSide& side : p->sides) seq.robots.push_back(side.robot);
    }
    seq.record_targets = [this] {
      // Each robot starts at its partner's joint positions.
      for (const auto& p : pairs_) {
        Targets q = MeasuredPositions(*p);
        std::swap(q[frame::kLeader], q[frame::kFollower]);
        p->targets.Post(std::move(q));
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
      for (const JointSide& side : p.sides) MoveJ(side.robot, deg);
      bringup::WaitPrimitiveState(tag, {p.leader().robot, p.sides[frame::kFollower].robot},
                                  "reachedTarget", kSyncBoundS, "pose synchronization");
    } else {
      const RobotPtr& follower = p.sides[frame::kFollower].robot;
      MoveJ(follower, ToDegrees(p.leader().robot->states().link_position));
      bringup::WaitPrimitiveState(tag, {follower}, "reachedTarget", kSyncBoundS,
                                  "pose synchronization");
    }
    p.targets.Post(MeasuredPositions(p));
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
        for (const JointSide& side : p->sides) side.robot->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
      }
      for (const auto& p : pairs_) {
        // Both robots get the stiffness of the leader's nominal values.
        std::vector<double> K(kJoints);
        for (std::size_t j = 0; j < kJoints; ++j) {
          K[j] = p->leader().info.K_q_nominal[j] * kDefaultKqRatio[j];
        }
        for (const JointSide& side : p->sides) side.robot->SetJointImpedance(K, kDefaultZq);
      }
      loop_.Start([this](unsigned int idx) { StepTeleop(idx); },
                  [this] {
                    // No task runs: give the step's state records their
                    // capacity so that the step never allocates.
                    // The limiters start where the arms are.
                    const int64_t now = qev::rt::MonotonicNs();
                    for (const auto& p : pairs_) {
                      for (JointSide& side : p->sides) {
                        side.robot->states(side.states);
                        side.limiter.SetLimits(side.info.dq_limit);
                        side.limiter.Reset(side.states.link_position, now);
                      }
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
      for (const JointSide& side : p->sides) side.robot->Stop();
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
    // Each robot's own nominal stiffness times the ratios.
    std::array<std::vector<double>, frame::kPairSides> K;
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      K[s].resize(p.dof);
      for (std::size_t j = 0; j < p.dof; ++j) {
        K[s][j] = K_q_ratio[j] * p.sides[s].info.K_q_nominal[j];
      }
    }
    frame::Retagged(
        tag,
        [&] {
          for (std::size_t s = 0; s < frame::kPairSides; ++s) {
            p.sides[s].robot->SetJointImpedance(K[s], Z_q);
          }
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
    return {p.sides[frame::kLeader].robot->states(), p.sides[frame::kFollower].robot->states()};
  }

  std::size_t DoF(unsigned int idx) const { return pair(JTL_OP("DoF"), idx).dof; }

  std::pair<bool, bool> fault(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("fault"), idx);
    return {p.sides[frame::kLeader].robot->fault(), p.sides[frame::kFollower].robot->fault()};
  }

  bool any_fault() const {
    for (const auto& p : pairs_) {
      for (const JointSide& side : p->sides) {
        if (side.robot->fault()) return true;
      }
    }
    return false;
  }

  std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("digital_inputs"), idx);
    return {p.sides[frame::kLeader].robot->digital_inputs(),
            p.sides[frame::kFollower].robot->digital_inputs()};
  }

  std::pair<RobotPtr, RobotPtr> instances(unsigned int idx) const {
    const Pair& p = pair(JTL_OP("instances"), idx);
    return {p.sides[frame::kLeader].robot, p.sides[frame::kFollower].robot};
  }

  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec) {
    std::vector<std::pair<bool, bool>> out;
    for (const auto& p : pairs_) {
      std::array<bool, frame::kPairSides> cleared{};
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        const RobotPtr& r = p->sides[s].robot;
        cleared[s] = r->fault() ? r->ClearFault(timeout_sec) : true;
      }
      out.emplace_back(cleared[frame::kLeader], cleared[frame::kFollower]);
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
    for (const JointSide& side : p.sides) {
      if (side.robot->mode() != Mode::RT_JOINT_IMPEDANCE) {
        throw std::runtime_error(std::string(JTL_TAG " ") + frame::kModeMismatch);
      }
    }
    for (const JointSide& side : p.sides) {
      if (!side.robot->operational()) {
        throw std::runtime_error(std::string(JTL_TAG " ") + frame::kNotOperational);
      }
    }
    p.targets.Take(p.target);
    p.settings.Read(p.setting);
    const std::size_t n = p.dof;
    for (JointSide& side : p.sides) {
      std::fill(side.vel.begin(), side.vel.end(), 0.0);
      std::fill(side.acc.begin(), side.acc.end(), 0.0);
      side.robot->states(side.states);
    }
    for (const JointSide& side : p.sides) {
      if (side.states.link_position.size() < n || side.states.link_velocity.size() < n) {
        return;  // no complete states yet: hold
      }
    }

    if (p.activated.load(std::memory_order_acquire)) Couple(p, n);

    // Inertia shaping, coupled or not: each robot's external torque over the
    // shaped inertia.
    bool torques = true;
    for (const JointSide& side : p.sides) torques = torques && side.states.torque_ext.size() >= n;
    for (std::size_t j = 0; j < n && torques; ++j) {
      if (!p.setting.inertia[j].first) continue;
      for (JointSide& side : p.sides) {
        side.acc[j] = side.states.torque_ext[j] / p.setting.inertia[j].second;
      }
    }
    Stream(p);
  }

  // An activated cycle: each robot's target is its partner's joint positions
  // (the leader's joints in its soft-limit zone hold), and a robot that
  // follows in any joint gets its partner's whole velocity. A joint of either
  // robot faster than the guard's share of its limit deactivates the pair,
  // with one warning per such joint; this cycle still streams.
  void Couple(Pair& p, std::size_t n) {
    std::array<bool, frame::kPairSides> followed{};
    const double zone = p.setting.soft_margin;
    for (std::size_t j = 0; j < n; ++j) {
      bool fast = false;
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        const JointSide& side = p.sides[s];
        const double q = side.states.link_position[j];
        if (!side.soft_limited || !p.setting.soft_enabled ||
            (q > side.info.q_lower[j] + zone && q < side.info.q_upper[j] - zone)) {
          p.target[s][j] = p.sides[frame::Partner(s)].states.link_position[j];
          followed[s] = true;
        }
        fast = fast || std::fabs(side.states.link_velocity[j]) >
                           kVelocityGuardFraction * side.info.dq_limit[j];
      }
      if (fast) {
        p.activated.store(false);
        spdlog::warn(JTL_TAG
                     " One or more joints exceeded {}% of joint velocity limit, a "
                     "re-activation is required to resume the teleoperation",
                     kVelocityGuardPercent);
      }
    }
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      if (!followed[s]) continue;
      const std::vector<double>& dq = p.sides[frame::Partner(s)].states.link_velocity;
      std::copy(dq.begin(), dq.begin() + static_cast<std::ptrdiff_t>(n), p.sides[s].vel.begin());
    }
  }

  // Each robot's command through its limiter, then to the robots.
  void Stream(Pair& p) {
    frame::LimitAndStream(p.sides, p.target, JTL_TAG, [](JointSide& side) {
      side.robot->StreamJointPosition(side.limiter.position(), side.limiter.velocity(), side.acc);
    });
  }

  Targets MeasuredPositions(const Pair& p) const {
    Targets q;
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      q[s] = p.sides[s].robot->states().link_position;
    }
    return q;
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
