#include "teleop/cartesian_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>

#include "teleop/client/tags.h"
#include "teleop/rt/joint_rules.h"
#include "teleop/rt/mailbox.h"
#include "teleop/side.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::zul::Mode;
using oxbrin::zul::RobotStates;

constexpr auto& kTag = tag::kCartesianTeleopLAN;
constexpr std::array<double, 6> kStiffnessFactors{0.1, 0.1, 0.1, 0.005, 0.005, 0.005};
constexpr std::array<double, 6> kDampingRatios{0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
// A coupled joint faster than this share of its speed limit decouples the pair.
constexpr double kPi = 3.141592653589793;

using Shaping = std::array<std::pair<bool, double>, 6>;

Shaping DefaultShaping() {
  Shaping s;
  s.fill({false, 1.0});
  return s;
}

// Z-Y-X Euler angles (degrees, about X, Y, Z) of the unnormalised quaternion
// (qw, qx, qy, qz), with the Z angle kept in [0, 180].
std::array<double, 3> EulerDegrees(double qw, double qx, double qy, double qz) {
  const double r00 = 1 - 2 * (qy * qy + qz * qz);
  const double r01 = 2 * (qx * qy - qw * qz);
  const double r02 = 2 * (qx * qz + qw * qy);
  const double r10 = 2 * (qx * qy + qw * qz);
  const double r11 = 1 - 2 * (qx * qx + qz * qz);
  const double r12 = 2 * (qy * qz - qw * qx);
  const double r20 = 2 * (qx * qz - qw * qy);
  const double r21 = 2 * (qy * qz + qw * qx);
  const double r22 = 1 - 2 * (qx * qx + qy * qy);
  double gamma = std::atan2(r10, r00);
  const double c = std::sqrt(r22 * r22 + r21 * r21);
  double beta;
  if (gamma < 0) {
    gamma += kPi;
    beta = std::atan2(-r20, -c);
  } else {
    beta = std::atan2(-r20, c);
  }
  const double sg = std::sin(gamma);
  const double cg = std::cos(gamma);
  const double alpha = std::atan2(sg * r02 - cg * r12, cg * r11 - sg * r01);
  const double to_deg = 180.0 / kPi;
  return {alpha * to_deg, beta * to_deg, gamma * to_deg};
}

// Bound of the wait for both robots of a pair to reach the sync pose.
constexpr double kSyncBoundS = 120.0;

}  // namespace

// One robot of a pair with what the pair's step keeps for it (the pair's
// task only, or while no task runs).
struct CartesianSide : frame::Side {
  RobotStates states;
  std::array<double, 6> vel{}, acc{};  // feed-forward of this cycle
  // What the robot is streamed: its target, limited to what the arm can do.
  qev::rt::CartesianCommandLimiter limiter;
};

// One leader-follower pair with everything its step and the caller's
// operations share.
struct CartesianPair {
  std::array<CartesianSide, frame::kPairSides> sides;

  std::atomic<bool> activated{false};

  // Held TCP poses, one per side: posted by Init and SyncPose on the caller's
  // thread and taken by the next step, which also moves them while activated.
  using Targets = std::array<std::array<double, 7>, frame::kPairSides>;
  qev::rt::Mailbox<Targets> new_targets;
  Targets targets{};  // the step's own

  // Inertia shaping, replaced whole by SetInertiaShaping.
  qev::rt::Mailbox<Shaping> shaping{DefaultShaping()};
};

class CartesianTeleopLAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist)
      : units_(kTag, robot_pairs_sn.size(), [this] { Stop(); }) {
    units_.Connect(robot_pairs_sn, network_interface_whitelist, "robot_pairs_sn",
                   [](CartesianPair& p) {
                     // Sizes the step's state copies, so that it allocates nothing.
                     for (CartesianSide& side : p.sides) side.robot->states(side.states);
                   });
  }

  virtual ~Impl() { units_.Close(); }

  std::string Op(const char* op) const { return units_.Op(op); }

  void Init() {
    units_.Init([this](bringup::Sequence& seq) {
      seq.quiet_zeroing = true;
      seq.record_targets = [this] {
        // Each robot holds its partner's pose.
        for (std::size_t i = 0; i < units_.size(); ++i) {
          CartesianPair& p = units_.unit(static_cast<unsigned int>(i));
          CartesianPair::Targets poses = MeasuredPoses(p);
          std::swap(poses[frame::kLeader], poses[frame::kFollower]);
          p.new_targets.Post(poses);
        }
      };
    });
  }

  void SyncPose(unsigned int idx, const std::array<double, 7>& sync_pose) {
    const std::string op = Op("SyncPose");
    units_.CheckInitialized(op);
    CartesianPair& p = units_.At(op, idx);
    units_.CheckFree(op);
    for (double v : sync_pose) {
      if (!std::isfinite(v)) {
        throw std::invalid_argument(op + " Input parameter [sync_pose] contains non-finite value");
      }
    }
    spdlog::info("{} Syncing pose for robot pair [{}] ...", tag::Op(kTag, "SyncPos").c_str(), idx);
    oxbrin::zul::Coord target;
    target.position = {sync_pose[0], sync_pose[1], sync_pose[2]};
    const auto euler = EulerDegrees(sync_pose[3], sync_pose[4], sync_pose[5], sync_pose[6]);
    target.orientation = {euler[0], euler[1], euler[2]};
    target.ref_frame = {"WORLD", "WORLD_ORIGIN"};
    const std::map<std::string, oxbrin::zul::ParamValue> params{{"target", target}};
    for (const CartesianSide& side : p.sides) side.robot->ExecutePrimitive("MovePTP", params, true);
    bringup::WaitPrimitiveState(op.c_str(),
                                {p.sides[frame::kLeader].robot, p.sides[frame::kFollower].robot},
                                "reachedTarget", kSyncBoundS, "pose synchronization");
    p.new_targets.Post(MeasuredPoses(p));
    units_.SetSynced(idx);
  }

  void Start() {
    const std::string op = Op("Start");
    units_.CheckInitialized(op);
    units_.CheckSynced(op);
    units_.Start(
        [this] {
          units_.SwitchModes(Mode::RT_CARTESIAN_MOTION_FORCE);
          for (std::size_t i = 0; i < units_.size(); ++i) {
            const CartesianPair& p = units_.unit(static_cast<unsigned int>(i));
            // Both robots get the stiffness of the leader's nominal values.
            std::array<double, 6> K{};
            for (std::size_t a = 0; a < 6; ++a) {
              K[a] = p.sides[frame::kLeader].info.K_x_nominal[a] * kStiffnessFactors[a];
            }
            for (const CartesianSide& side : p.sides) {
              side.robot->SetCartesianImpedance(K, kDampingRatios);
            }
          }
        },
        [this](unsigned int i, const rt::StepTime& t) { StepTeleop(i, t); },
        [this] {
          // No task runs: the limiters start where the arms are.
          const int64_t now = qev::rt::MonotonicNs();
          units_.ForEachSide([now](CartesianSide& side) {
            side.limiter.SetBounds(qev::rt::CartesianBoundsOf(side.info.dq_limit, side.info.DoF_e));
            side.robot->states(side.states);
            side.limiter.Reset(side.states.tcp_pose, now);
          });
        });
  }

  void Stop() { units_.Stop(); }

  void Activate(unsigned int idx, bool activated) {
    units_.At(Op("Activate"), idx).activated.store(activated);
  }

  void SetCartesianImpedance(unsigned int idx, const std::array<double, 6>& K_x_ratio,
                             const std::array<double, 6>& Z_x) {
    const std::string op = Op("SetCartesianImpedance");
    units_.CheckRunning(op);
    const CartesianPair& p = units_.At(op, idx);
    for (double r : K_x_ratio) {
      frame::CheckRange(op.c_str(), "Input parameter [K_x_ratio] contains value outside the valid range",
                        r, 0.0, 1.0);
    }
    // Each robot's own nominal stiffness times the ratios.
    std::array<std::array<double, 6>, frame::kPairSides> K{};
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      for (std::size_t a = 0; a < 6; ++a) K[s][a] = p.sides[s].info.K_x_nominal[a] * K_x_ratio[a];
    }
    frame::Retagged(
        op,
        [&] {
          for (std::size_t s = 0; s < frame::kPairSides; ++s) {
            p.sides[s].robot->SetCartesianImpedance(K[s], Z_x);
          }
        },
        frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  void SetInertiaShaping(unsigned int idx, const Shaping& shaped_cart_inertia) {
    const std::string op = Op("SetInertiaShaping");
    CartesianPair& p = units_.At(op, idx);
    for (const auto& axis : shaped_cart_inertia) {
      if (axis.first && !(std::isfinite(axis.second) && axis.second > 0.0)) {
        throw std::invalid_argument(
            op + " Input parameter [shaped_cart_inertia] contains value outside the valid range");
      }
    }
    p.shaping.Post(shaped_cart_inertia);
  }

  void SetNullSpacePostures(unsigned int idx,
                            const std::pair<std::vector<double>, std::vector<double>>& ref) {
    const std::string op = Op("SetNullSpacePostures");
    units_.CheckRunning(op);
    const CartesianPair& p = units_.At(op, idx);
    // Each robot's reference, checked against its DoF, refused unless finite and
    // clamped to its limits.
    const std::array<const std::vector<double>*, frame::kPairSides> refs{&ref.first, &ref.second};
    static constexpr std::array<const char*, frame::kPairSides> kWhich{"first", "second"};
    std::array<std::vector<double>, frame::kPairSides> clamped;
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      const oxbrin::zul::RobotInfo& info = p.sides[s].info;
      if (refs[s]->size() != info.DoF) {
        throw std::invalid_argument(op + " Input parameter [ref_positions." + kWhich[s] +
                                    "] size is {" + std::to_string(refs[s]->size()) +
                                    "}, however the DoF of " + kWhich[s] + " robot is {" +
                                    std::to_string(info.DoF) + "}");
      }
    }
    for (const std::vector<double>* r : refs) frame::CheckAllFinite(op, frame::kPostureOutOfRange, *r);
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      const oxbrin::zul::RobotInfo& info = p.sides[s].info;
      clamped[s] = *refs[s];
      for (std::size_t j = 0; j < clamped[s].size(); ++j) {
        double& v = clamped[s][j];
        if (v < info.q_lower[j]) {
          v = info.q_lower[j];
        } else {
          v = std::min(v, info.q_upper[j]);
        }
      }
    }
    frame::Retagged(
        op,
        [&] {
          for (std::size_t s = 0; s < frame::kPairSides; ++s) {
            p.sides[s].robot->SetNullSpacePosture(clamped[s]);
          }
        },
        frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  // Each side's measured TCP pose.
  static CartesianPair::Targets MeasuredPoses(const CartesianPair& p) {
    CartesianPair::Targets poses{};
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      poses[s] = p.sides[s].robot->states().tcp_pose;
    }
    return poses;
  }

  // One control cycle of pair idx (its task thread). Throws to end the unit
  // under the loop's failing-step policy.
  void StepTeleop(unsigned int idx, const rt::StepTime& t) {
    if (!units_.Ready()) return;
    CartesianPair& p = units_.unit(idx);
    for (CartesianSide& side : p.sides) {
      side.robot->states(side.states);
      units_.WatchStates(side, side.states, t);
    }
    if (units_.CheckRobots(idx, Mode::RT_CARTESIAN_MOTION_FORCE, t)) return;  // awaits its cause
    const bool activated = p.activated.load(std::memory_order_acquire);
    for (CartesianSide& side : p.sides) {
      side.vel.fill(0.0);
      side.acc.fill(0.0);
    }
    p.new_targets.Take(p.targets);
    if (activated) {
      // Each robot follows its partner's TCP pose, with its TCP velocity as
      // feed-forward.
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        const RobotStates& partner = p.sides[frame::Partner(s)].states;
        p.targets[s] = partner.tcp_pose;
        p.sides[s].vel = partner.tcp_velocity;
      }
      GuardJoints(p);
    }
    Shaping shaping;
    p.shaping.Read(shaping);
    for (CartesianSide& side : p.sides) {
      rt::ShapeInertia(shaping, side.states.ext_wrench_in_world, shaping.size(), side.acc);
    }
    static constexpr std::array<double, 6> kNoWrench{};
    frame::LimitAndStream(p.sides, p.targets, kTag, t.now_ns, [](CartesianSide& side) {
      side.robot->StreamCartesianMotionForce(side.limiter.pose(), kNoWrench,
                                             side.limiter.velocity(), side.acc);
    });
  }

  // Joint by joint, the leader's then the follower's: each joint faster than
  // the guard's share of its limit deactivates the pair with one warning.
  void GuardJoints(CartesianPair& p) {
    const std::size_t warnings = frame::kPairVelocityGuard.Warnings(
        frame::GuardedArms(p.sides), rt::GuardWarnings::kOnePerFastJointOfArm);
    if (warnings > 0) p.activated.store(false, std::memory_order_release);
    frame::WarnVelocityGuard(kTag, warnings);
  }

  frame::RobotUnits<CartesianPair> units_;  // last: its loop ends before the pairs go
};

CartesianTeleopLAN::CartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

CartesianTeleopLAN::~CartesianTeleopLAN() = default;

void CartesianTeleopLAN::Init() { impl_->Init(); }

void CartesianTeleopLAN::SyncPose(unsigned int idx, const std::array<double, 7>& sync_pose) {
  impl_->SyncPose(idx, sync_pose);
}

void CartesianTeleopLAN::Start() { impl_->Start(); }

void CartesianTeleopLAN::Stop() { impl_->Stop(); }

void CartesianTeleopLAN::Activate(unsigned int idx, bool activated) {
  impl_->Activate(idx, activated);
}

void CartesianTeleopLAN::SetCartesianImpedance(unsigned int idx,
                                               const std::array<double, 6>& K_x_ratio,
                                               const std::array<double, 6>& Z_x) {
  impl_->SetCartesianImpedance(idx, K_x_ratio, Z_x);
}

void CartesianTeleopLAN::SetInertiaShaping(
    unsigned int idx, const std::array<std::pair<bool, double>, 6>& shaped_cart_inertia) {
  impl_->SetInertiaShaping(idx, shaped_cart_inertia);
}

void CartesianTeleopLAN::SetNullSpacePostures(
    unsigned int idx, const std::pair<std::vector<double>, std::vector<double>>& ref_positions) {
  impl_->SetNullSpacePostures(idx, ref_positions);
}

std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates> CartesianTeleopLAN::robot_states(
    unsigned int idx) const {
  return impl_->units_.robot_states(idx);
}

std::pair<bool, bool> CartesianTeleopLAN::fault(unsigned int idx) const {
  return impl_->units_.fault(idx);
}

bool CartesianTeleopLAN::any_fault() const { return impl_->units_.any_fault(); }

std::pair<std::array<bool, 18>, std::array<bool, 18>> CartesianTeleopLAN::digital_inputs(
    unsigned int idx) const {
  return impl_->units_.digital_inputs(idx);
}

std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
CartesianTeleopLAN::instances(unsigned int idx) const {
  return impl_->units_.instances(idx);
}

std::vector<std::pair<bool, bool>> CartesianTeleopLAN::ClearFault(unsigned int timeout_sec) {
  return impl_->units_.ClearFault(timeout_sec);
}

}  // namespace qev
}  // namespace oxbrin
