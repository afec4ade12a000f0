#include "teleop/cartesian_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>

#include "teleop/bringup.h"
#include "teleop/client/network_config.h"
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
using oxbrin::zul::RobotStates;

constexpr const char* kTag = "[oxbrin::qev::CartesianTeleopLAN]";
constexpr std::array<double, 6> kStiffnessFactors{0.1, 0.1, 0.1, 0.005, 0.005, 0.005};
constexpr std::array<double, 6> kDampingRatios{0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
// A coupled joint faster than this share of its speed limit decouples the pair.
constexpr double kVelocityGuardPercent = 90.0;
constexpr double kVelocityGuardFraction = kVelocityGuardPercent / 100.0;
constexpr double kPi = 3.141592653589793;

std::string Op(const char* op) { return std::string("[oxbrin::qev::CartesianTeleopLAN::") + op + "]"; }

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
  std::atomic<bool> synced{false};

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
      : loop_(kTag, robot_pairs_sn.size()) {
    rt::CheckRealtimePrivileges(kTag);  // before any robot is touched
    frame::LogBanner();
    CheckDistinctRobots(kTag, robot_pairs_sn, "robot_pairs_sn");
    frame::Retagged(kTag, [&] {
      oxbrin::qev_client::validateNetworkConfig(network_interface_whitelist);
      for (const auto& sn : robot_pairs_sn) {
        spdlog::info("{} Connecting to robot pair [{}]-[{}]", kTag, sn.first, sn.second);
        frame::ScopedLogLevel quiet(spdlog::level::err);
        auto pair = std::make_unique<CartesianPair>();
        pair->sides[frame::kLeader].robot =
            std::make_shared<Robot>(sn.first, network_interface_whitelist, false, false);
        pair->sides[frame::kFollower].robot =
            std::make_shared<Robot>(sn.second, network_interface_whitelist, false, false);
        for (CartesianSide& side : pair->sides) {
          side.info = side.robot->info();
          // Sizes the step's state copy, so that it allocates nothing.
          side.robot->states(side.states);
        }
        pairs_.push_back(std::move(pair));
      }
    });
    spdlog::info("{} Connected to all robots", kTag);
    loop_.HoldAtExit([this] { Stop(); });
  }

  virtual ~Impl() {
    frame::ShutDown(kTag, loop_);
    loop_.Release();
  }

  std::vector<std::string> Serials() const {
    std::vector<std::string> out;
    for (const auto& p : pairs_) {
      for (const CartesianSide& side : p->sides) out.push_back(side.info.serial_number);
    }
    return out;
  }

  void Init() {
    const std::string tag = Op("Init");
    claim_.CheckFree(tag, Serials());
    bringup::Sequence seq;
    seq.tag = tag.c_str();
    seq.flavor = bringup::Flavor::kPairs;
    for (const auto& p : pairs_) {
      for (const CartesianSide& side : p->sides) seq.robots.push_back(side.robot);
    }
    seq.quiet_zeroing = true;
    seq.record_targets = [this] {
      // Each robot holds its partner's pose.
      for (const auto& p : pairs_) {
        CartesianPair::Targets poses = MeasuredPoses(*p);
        std::swap(poses[frame::kLeader], poses[frame::kFollower]);
        p->new_targets.Post(poses);
      }
    };
    seq.initialized = &initialized_;
    bringup::Run(seq);
  }

  void SyncPose(unsigned int idx, const std::array<double, 7>& sync_pose) {
    const std::string op = Op("SyncPose");
    if (!initialized_.load()) {
      throw std::logic_error(op + " Initialization sequence has not been triggered yet");
    }
    frame::CheckIndex(op.c_str(), idx, pairs_.size());
    for (double v : sync_pose) {
      if (!std::isfinite(v)) {
        throw std::invalid_argument(op + " Input parameter [sync_pose] contains non-finite value");
      }
    }
    spdlog::info("[oxbrin::qev::CartesianTeleopLAN::SyncPos] Syncing pose for robot pair [{}] ...",
                 idx);
    CartesianPair& p = *pairs_[idx];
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
    p.synced.store(true);
  }

  void Start() {
    const std::string op = Op("Start");
    if (!initialized_.load()) {
      throw std::logic_error(op + " Initialization sequence has not been triggered yet");
    }
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (!pairs_[i]->synced.load()) {
        throw std::logic_error(op + " Pose of robot pair [" + std::to_string(i) +
                               "] has not been synced yet");
      }
    }
    claim_.CheckFree(op, Serials());
    {
      frame::ScopedLogLevel quiet(spdlog::level::warn);
      for (const auto& p : pairs_) {
        for (const CartesianSide& side : p->sides) {
          side.robot->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
        }
      }
      for (const auto& p : pairs_) {
        // Both robots get the stiffness of the leader's nominal values.
        std::array<double, 6> K{};
        for (std::size_t a = 0; a < 6; ++a) {
          K[a] = p->sides[frame::kLeader].info.K_x_nominal[a] * kStiffnessFactors[a];
        }
        for (const CartesianSide& side : p->sides) {
          side.robot->SetCartesianImpedance(K, kDampingRatios);
        }
      }
      loop_.Start([this](unsigned int i) { StepTeleop(i); },
                  [this] {
                    // No task runs: the limiters start where the arms are.
                    const int64_t now = qev::rt::MonotonicNs();
                    for (const auto& p : pairs_) {
                      for (CartesianSide& side : p->sides) {
                        side.limiter.SetBounds(
                            qev::rt::CartesianBoundsOf(side.info.dq_limit, side.info.DoF_e));
                        side.robot->states(side.states);
                        side.limiter.Reset(side.states.tcp_pose, now);
                      }
                    }
                  });
    }
    spdlog::info("{} Teleoperation control loop has started", op);
    running_.store(true);
    claim_.Take(op, Serials());
  }

  void Stop() {
    initialized_.store(false);
    running_.store(false);
    for (const auto& p : pairs_) p->synced.store(false);
    for (const auto& p : pairs_) {
      for (const CartesianSide& side : p->sides) side.robot->Stop();
    }
    loop_.Stop();
    claim_.Release();
  }

  void Activate(unsigned int idx, bool activated) {
    frame::CheckIndex(Op("Activate").c_str(), idx, pairs_.size());
    pairs_[idx]->activated.store(activated);
  }

  void SetCartesianImpedance(unsigned int idx, const std::array<double, 6>& K_x_ratio,
                             const std::array<double, 6>& Z_x) {
    const std::string op = Op("SetCartesianImpedance");
    if (!running_.load()) {
      throw std::logic_error(op + " Teleoperation control loop is not started yet");
    }
    frame::CheckIndex(op.c_str(), idx, pairs_.size());
    for (double r : K_x_ratio) {
      frame::CheckRange(op.c_str(), "Input parameter [K_x_ratio] contains value outside the valid range",
                        r, 0.0, 1.0);
    }
    const CartesianPair& p = *pairs_[idx];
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
    frame::CheckIndex(op.c_str(), idx, pairs_.size());
    for (const auto& axis : shaped_cart_inertia) {
      if (axis.first && !(std::isfinite(axis.second) && axis.second > 0.0)) {
        throw std::invalid_argument(
            op + " Input parameter [shaped_cart_inertia] contains value outside the valid range");
      }
    }
    CartesianPair& p = *pairs_[idx];
    p.shaping.Post(shaped_cart_inertia);
  }

  void SetNullSpacePostures(unsigned int idx,
                            const std::pair<std::vector<double>, std::vector<double>>& ref) {
    const std::string op = Op("SetNullSpacePostures");
    if (!running_.load()) {
      throw std::logic_error(op + " Teleoperation control loop is not started yet");
    }
    frame::CheckIndex(op.c_str(), idx, pairs_.size());
    const CartesianPair& p = *pairs_[idx];
    // Each robot's reference, checked against its DoF and clamped to its limits.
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

  const CartesianPair& At(const char* op, unsigned int idx) const {
    frame::CheckIndex(Op(op).c_str(), idx, pairs_.size());
    return *pairs_[idx];
  }

  bool any_fault() const {
    for (const auto& p : pairs_) {
      for (const CartesianSide& side : p->sides) {
        if (side.robot->fault()) return true;
      }
    }
    return false;
  }

  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec) {
    std::vector<std::pair<bool, bool>> out;
    out.reserve(pairs_.size());
    for (const auto& p : pairs_) {
      std::array<bool, frame::kPairSides> cleared{};
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        const std::shared_ptr<Robot>& r = p->sides[s].robot;
        cleared[s] = r->fault() ? r->ClearFault(timeout_sec) : true;
      }
      out.emplace_back(cleared[frame::kLeader], cleared[frame::kFollower]);
    }
    return out;
  }

  CartesianPair::Targets MeasuredPoses(const CartesianPair& p) const {
    CartesianPair::Targets poses{};
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      poses[s] = p.sides[s].robot->states().tcp_pose;
    }
    return poses;
  }

  // One control cycle of pair idx (its task thread). Throws to end the unit
  // under the loop's failing-step policy.
  void StepTeleop(unsigned int idx) {
    if (!initialized_.load(std::memory_order_acquire)) return;
    for (const auto& p : pairs_) {
      if (!p->synced.load(std::memory_order_acquire)) return;
    }
    CartesianPair& p = *pairs_[idx];
    for (const CartesianSide& side : p.sides) {
      if (side.robot->mode() != Mode::RT_CARTESIAN_MOTION_FORCE) {
        throw std::runtime_error(mode_mismatch_);
      }
    }
    for (const CartesianSide& side : p.sides) {
      if (!side.robot->operational()) throw std::runtime_error(not_operational_);
    }
    const bool activated = p.activated.load(std::memory_order_acquire);
    for (CartesianSide& side : p.sides) {
      side.robot->states(side.states);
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
    for (std::size_t a = 0; a < 6; ++a) {
      if (!shaping[a].first) continue;
      for (CartesianSide& side : p.sides) {
        side.acc[a] = side.states.ext_wrench_in_world[a] / shaping[a].second;
      }
    }
    static constexpr std::array<double, 6> kNoWrench{};
    frame::LimitAndStream(p.sides, p.targets, kTag, [](CartesianSide& side) {
      side.robot->StreamCartesianMotionForce(side.limiter.pose(), kNoWrench,
                                             side.limiter.velocity(), side.acc);
    });
  }

  // Joint by joint, the leader's then the follower's: each joint faster than
  // the guard's share of its limit deactivates the pair with one warning.
  void GuardJoints(CartesianPair& p) {
    std::array<std::size_t, frame::kPairSides> joints{};
    std::size_t n = 0;
    for (std::size_t s = 0; s < frame::kPairSides; ++s) {
      const CartesianSide& side = p.sides[s];
      joints[s] = std::min(side.info.dq_limit.size(), side.states.link_velocity.size());
      n = std::max(n, joints[s]);
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t s = 0; s < frame::kPairSides; ++s) {
        const CartesianSide& side = p.sides[s];
        if (j < joints[s] &&
            std::abs(side.states.link_velocity[j]) > kVelocityGuardFraction * side.info.dq_limit[j]) {
          TripVelocityGuard(p);
        }
      }
    }
  }

  void TripVelocityGuard(CartesianPair& p) {
    p.activated.store(false, std::memory_order_release);
    spdlog::warn(
        "{} One or more joints exceeded {}% of joint velocity limit, a re-activation is required "
        "to resume the teleoperation",
        kTag, kVelocityGuardPercent);
  }

  std::vector<std::unique_ptr<CartesianPair>> pairs_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  const std::string mode_mismatch_ = std::string(kTag) + " " + frame::kModeMismatch;
  const std::string not_operational_ = std::string(kTag) + " " + frame::kNotOperational;
  // Declared last: destroyed (tasks joined) before the pairs.
  RobotClaim claim_;  // held from Start to Stop
  frame::TeleopLoop loop_;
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
  const CartesianPair& p = impl_->At("robot_states", idx);
  return {p.sides[frame::kLeader].robot->states(), p.sides[frame::kFollower].robot->states()};
}

std::pair<bool, bool> CartesianTeleopLAN::fault(unsigned int idx) const {
  const CartesianPair& p = impl_->At("fault", idx);
  return {p.sides[frame::kLeader].robot->fault(), p.sides[frame::kFollower].robot->fault()};
}

bool CartesianTeleopLAN::any_fault() const { return impl_->any_fault(); }

std::pair<std::array<bool, 18>, std::array<bool, 18>> CartesianTeleopLAN::digital_inputs(
    unsigned int idx) const {
  const CartesianPair& p = impl_->At("digital_inputs", idx);
  return {p.sides[frame::kLeader].robot->digital_inputs(),
          p.sides[frame::kFollower].robot->digital_inputs()};
}

std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
CartesianTeleopLAN::instances(unsigned int idx) const {
  const CartesianPair& p = impl_->At("instances", idx);
  return {p.sides[frame::kLeader].robot, p.sides[frame::kFollower].robot};
}

std::vector<std::pair<bool, bool>> CartesianTeleopLAN::ClearFault(unsigned int timeout_sec) {
  return impl_->ClearFault(timeout_sec);
}

}  // namespace qev
}  // namespace oxbrin
