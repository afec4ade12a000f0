#include "teleop/joint_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "teleop/client/types.h"
#include "teleop/client/tags.h"
#include "teleop/rt/joint_rules.h"
#include "teleop/rt/mailbox.h"
#include "teleop/side.h"

namespace oxbrin {
namespace qev {

namespace {

using frame::RobotPtr;
using oxbrin::zul::Mode;
using oxbrin::zul::RobotInfo;
using oxbrin::zul::RobotStates;

using tag::Op;
constexpr auto& kTag = tag::kJointTeleopLAN;

constexpr double kPi = 3.141592653589793;
// Joint tables of the class (gains) have one entry per joint of a 7-joint arm.
constexpr std::size_t kJoints = 7;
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
  };

  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist)
      : units_(kTag, robot_pairs_sn.size(), [this] { Stop(); }) {
    units_.Connect(robot_pairs_sn, network_interface_whitelist, "robot_pairs_sn", [](Pair& p) {
      const RobotInfo& li = p.sides[frame::kLeader].info;
      if (li.DoF != p.sides[frame::kFollower].info.DoF) {
        throw std::logic_error(std::string(kTag) + " Robots in a pair must have the same DoF");
      }
      if (li.DoF != kJoints) {
        throw std::invalid_argument(
            std::string(kTag) + " Robot [" + li.serial_number + "] has " + std::to_string(li.DoF) +
            " degrees of freedom; joint teleoperation needs " + std::to_string(kJoints));
      }
      p.dof = li.DoF;
      p.sides[frame::kLeader].soft_limited = true;
      p.setting.inertia.assign(p.dof, {false, 1.0});
      p.settings.Post(p.setting);
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        p.target[s].assign(p.dof, 0.0);
        p.sides[s].vel.assign(p.dof, 0.0);
        p.sides[s].acc.assign(p.dof, 0.0);
      }
    });
  }

  virtual ~Impl() { units_.Close(); }

  void Init() {
    units_.Init([this](bringup::Sequence& seq) {
      seq.record_targets = [this] {
        // Each robot starts at its partner's joint positions.
        for (std::size_t i = 0; i < units_.size(); ++i) {
          Pair& p = units_.unit(static_cast<unsigned int>(i));
          Targets q = MeasuredPositions(p);
          std::swap(q[frame::kLeader], q[frame::kFollower]);
          p.targets.Post(std::move(q));
        }
      };
    });
  }

  void SyncPose(unsigned int idx, const std::vector<double>& sync_positions) {
    static constexpr auto kOpTag = Op(kTag, "SyncPose");
    const char* const tag = kOpTag;
    units_.CheckInitialized(tag);
    Pair& p = units_.At(tag, idx);
    units_.CheckFree(tag);
    spdlog::info("{} Syncing pose for robot pair [{}] ...", tag, idx);
    frame::ScopedLogLevel quiet(spdlog::level::warn);
    const RobotPtr& leader = p.sides[frame::kLeader].robot;
    const RobotPtr& follower = p.sides[frame::kFollower].robot;
    if (!sync_positions.empty()) {
      if (sync_positions.size() != p.dof) {
        throw std::invalid_argument(
            kOpTag + " Size of input vector [sync_positions] does not match robot DoF");
      }
      const std::vector<double> deg = ToDegrees(sync_positions);
      MoveJ(leader, deg);
      MoveJ(follower, deg);
      bringup::WaitPrimitiveState(tag, {leader, follower}, "reachedTarget", kSyncBoundS,
                                  "pose synchronization");
    } else {
      MoveJ(follower, ToDegrees(leader->states().link_position));
      bringup::WaitPrimitiveState(tag, {follower}, "reachedTarget", kSyncBoundS,
                                  "pose synchronization");
    }
    p.targets.Post(MeasuredPositions(p));
    units_.SetSynced(idx);
  }

  void Start() {
    units_.CheckInitialized(Op(kTag, "Start").c_str());
    units_.CheckSynced(Op(kTag, "Start").c_str());
    units_.Start(
        [this] {
          units_.SwitchModes(Mode::RT_JOINT_IMPEDANCE);
          for (std::size_t i = 0; i < units_.size(); ++i) {
            const Pair& p = units_.unit(static_cast<unsigned int>(i));
            // Both robots get the stiffness of the leader's nominal values.
            std::vector<double> K(kJoints);
            for (std::size_t j = 0; j < kJoints; ++j) {
              K[j] = p.sides[frame::kLeader].info.K_q_nominal[j] * kDefaultKqRatio[j];
            }
            for (const JointSide& side : p.sides) side.robot->SetJointImpedance(K, kDefaultZq);
          }
        },
        [this](unsigned int idx, const rt::StepTime& t) { StepTeleop(idx, t); },
        [this] {
          // No task runs: give the step's state records their capacity so
          // that the step never allocates. The limiters start where the arms
          // are.
          const int64_t now = qev::rt::MonotonicNs();
          units_.ForEachSide([now](JointSide& side) {
            side.robot->states(side.states);
            side.limiter.SetLimits(side.info.dq_limit);
            side.limiter.Reset(side.states.link_position, now);
          });
        });
  }

  void Stop() { units_.Stop(); }

  void Activate(unsigned int idx, bool activated) {
    units_.At(Op(kTag, "Activate").c_str(), idx).activated.store(activated);
  }

  void SetSoftLimit(unsigned int idx, double zone_degrees) {
    Pair& p = units_.At(Op(kTag, "SetSoftLimit").c_str(), idx);
    if (!std::isfinite(zone_degrees)) {
      throw std::invalid_argument(
          Op(kTag, "SetSoftLimit") +
          " Input parameter [zone_degrees] contains value outside the valid range");
    }
    p.settings.Modify([&](Pair::Settings& st) {
      st.soft_enabled = std::fabs(zone_degrees) > DBL_EPSILON;
      st.soft_margin = zone_degrees / 180.0 * kPi;
    });
  }

  void SetJointImpedance(unsigned int idx, const std::vector<double>& K_q_ratio,
                         const std::vector<double>& Z_q) {
    static constexpr auto kOpTag = Op(kTag, "SetJointImpedance");
    const char* const tag = kOpTag;
    units_.CheckRunning(tag);
    Pair& p = units_.At(tag, idx);
    if (K_q_ratio.size() != p.dof) {
      throw std::invalid_argument(kOpTag +
                                  " Size of input vector [K_q_ratio] does not match robot DoF");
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
    Pair& p = units_.At(Op(kTag, "SetInertiaShaping").c_str(), idx);
    if (shaped_joint_inertia.size() != p.dof) {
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
    p.settings.Modify([&](Pair::Settings& st) { st.inertia = shaped_joint_inertia; });
  }

  std::size_t DoF(unsigned int idx) const { return units_.At(Op(kTag, "DoF").c_str(), idx).dof; }

  // One control cycle of pair `idx`, on its task thread. Throws (to the
  // loop's failing-step policy) when a robot is in another mode or not
  // operational. Allocates nothing.
  void StepTeleop(unsigned int idx, const rt::StepTime& t) {
    if (!units_.Ready()) return;
    Pair& p = units_.unit(idx);
    for (JointSide& side : p.sides) {
      side.robot->states(side.states);
      units_.WatchStates(side, side.states, t);
    }
    if (units_.CheckRobots(idx, Mode::RT_JOINT_IMPEDANCE, t)) return;  // a mismatch awaits its cause
    p.targets.Take(p.target);
    p.settings.Read(p.setting);
    const std::size_t n = p.dof;
    for (JointSide& side : p.sides) {
      std::fill(side.vel.begin(), side.vel.end(), 0.0);
      std::fill(side.acc.begin(), side.acc.end(), 0.0);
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
    if (torques) {
      for (JointSide& side : p.sides) {
        rt::ShapeInertia(p.setting.inertia, side.states.torque_ext, n, side.acc);
      }
    }

    frame::LimitAndStream(p.sides, p.target, kTag, t.now_ns, [](JointSide& side) {
      side.robot->StreamJointPosition(side.limiter.position(), side.limiter.velocity(), side.acc);
    });
  }

  // An activated cycle: each robot's target is its partner's joint positions
  // (the leader's joints in its soft-limit zone hold), and a robot that
  // follows in any joint gets its partner's whole velocity. A joint of either
  // robot faster than the guard's share of its limit deactivates the pair,
  // with one warning per such joint; this cycle still streams.
  void Couple(Pair& p, std::size_t n) {
    std::array<bool, frame::kPairSides> followed{};
    const rt::SoftLimit soft{p.setting.soft_enabled, p.setting.soft_margin};
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        const JointSide& side = p.sides[s];
        const double q = side.states.link_position[j];
        if (!side.soft_limited || !soft.Holds(q, side.info.q_lower[j], side.info.q_upper[j])) {
          p.target[s][j] = p.sides[frame::Partner(s)].states.link_position[j];
          followed[s] = true;
        }
      }
    }
    // One warning per joint that is fast on either robot.
    const std::size_t warnings = frame::kPairVelocityGuard.Warnings(
        frame::GuardedArms(p.sides), rt::GuardWarnings::kOnePerFastJoint, n);
    if (warnings > 0) p.activated.store(false);
    frame::WarnVelocityGuard(kTag, warnings);
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      if (!followed[s]) continue;
      const std::vector<double>& dq = p.sides[frame::Partner(s)].states.link_velocity;
      std::copy(dq.begin(), dq.begin() + static_cast<std::ptrdiff_t>(n), p.sides[s].vel.begin());
    }
  }

  // Each side's measured joint positions.
  static Targets MeasuredPositions(const Pair& p) {
    Targets q;
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      q[s] = p.sides[s].robot->states().link_position;
    }
    return q;
  }

  frame::RobotUnits<Pair> units_;  // last: its loop ends before the pairs go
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
  return impl_->units_.robot_states(idx);
}
std::size_t JointTeleopLAN::DoF(unsigned int idx) const { return impl_->DoF(idx); }
std::pair<bool, bool> JointTeleopLAN::fault(unsigned int idx) const {
  return impl_->units_.fault(idx);
}
bool JointTeleopLAN::any_fault() const { return impl_->units_.any_fault(); }
std::pair<std::array<bool, 18>, std::array<bool, 18>> JointTeleopLAN::digital_inputs(
    unsigned int idx) const {
  return impl_->units_.digital_inputs(idx);
}
std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
JointTeleopLAN::instances(unsigned int idx) const {
  return impl_->units_.instances(idx);
}
std::vector<std::pair<bool, bool>> JointTeleopLAN::ClearFault(unsigned int timeout_sec) {
  return impl_->units_.ClearFault(timeout_sec);
}

}  // namespace qev
}  // namespace oxbrin
