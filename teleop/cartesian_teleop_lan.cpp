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

// One leader-follower pair with everything its step and the caller's
// operations share. Fixed facts are read once at construction.
struct CartesianPair {
  std::shared_ptr<Robot> leader;
  std::shared_ptr<Robot> follower;
  std::string leader_sn, follower_sn;  // as the robots report them
  std::array<double, 6> leader_K_nominal{};
  std::array<double, 6> follower_K_nominal{};
  std::vector<double> leader_dq_limit;
  std::vector<double> follower_dq_limit;

  std::atomic<bool> activated{false};
  std::atomic<bool> synced{false};

  // Held targets (leader first): posted by Init and SyncPose on the caller's
  // thread and taken by the next step, which also moves them while activated.
  using Targets = std::array<std::array<double, 7>, 2>;
  qev::rt::Mailbox<Targets> new_targets;
  Targets targets{};  // the step's own

  // Inertia shaping, replaced whole by SetInertiaShaping.
  qev::rt::Mailbox<Shaping> shaping{DefaultShaping()};

  // What each robot is streamed: its target, limited to what the arm can do
  // (the pair's task only, or while no task runs).
  qev::rt::CartesianCommandLimiter leader_limiter, follower_limiter;

  // The step's own copies of the robots' states (only the pair's task uses them).
  RobotStates leader_states;
  RobotStates follower_states;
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
        pair->leader = std::make_shared<Robot>(sn.first, network_interface_whitelist, false, false);
        pair->follower =
            std::make_shared<Robot>(sn.second, network_interface_whitelist, false, false);
        const auto li = pair->leader->info();
        const auto fi = pair->follower->info();
        pair->leader_sn = li.serial_number;
        pair->follower_sn = fi.serial_number;
        pair->leader_K_nominal = li.K_x_nominal;
        pair->follower_K_nominal = fi.K_x_nominal;
        pair->leader_dq_limit = li.dq_limit;
        pair->follower_dq_limit = fi.dq_limit;
        // Sizes the step's state copies, so that it allocates nothing.
        pair->leader->states(pair->leader_states);
        pair->follower->states(pair->follower_states);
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
      out.push_back(p->leader->info().serial_number);
      out.push_back(p->follower->info().serial_number);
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
      seq.robots.push_back(p->leader);
      seq.robots.push_back(p->follower);
    }
    seq.quiet_zeroing = true;
    seq.record_targets = [this] {
      for (const auto& p : pairs_) {
        const RobotStates ls = p->leader->states();
        const RobotStates fs = p->follower->states();
        p->new_targets.Post({fs.tcp_pose, ls.tcp_pose});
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
    p.leader->ExecutePrimitive("MovePTP", params, true);
    p.follower->ExecutePrimitive("MovePTP", params, true);
    bringup::WaitPrimitiveState(op.c_str(), {p.leader, p.follower}, "reachedTarget", kSyncBoundS,
                                "pose synchronization");
    const RobotStates ls = p.leader->states();
    const RobotStates fs = p.follower->states();
    p.new_targets.Post({ls.tcp_pose, fs.tcp_pose});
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
        p->leader->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
        p->follower->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
      }
      for (const auto& p : pairs_) {
        std::array<double, 6> K{};
        for (std::size_t a = 0; a < 6; ++a) K[a] = p->leader_K_nominal[a] * kStiffnessFactors[a];
        p->leader->SetCartesianImpedance(K, kDampingRatios);
        p->follower->SetCartesianImpedance(K, kDampingRatios);
        // The limiters start where the arms are.
        const int64_t now = qev::rt::MonotonicNs();
        const auto li = p->leader->info();
        const auto fi = p->follower->info();
        p->leader_limiter.SetBounds(qev::rt::CartesianBoundsOf(li.dq_limit, li.DoF_e));
        p->follower_limiter.SetBounds(qev::rt::CartesianBoundsOf(fi.dq_limit, fi.DoF_e));
        p->leader_limiter.Reset(p->leader->states().tcp_pose, now);
        p->follower_limiter.Reset(p->follower->states().tcp_pose, now);
      }
      loop_.Start([this](unsigned int i) { StepTeleop(i); });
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
      p->leader->Stop();
      p->follower->Stop();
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
    std::array<double, 6> K_leader{};
    std::array<double, 6> K_follower{};
    for (std::size_t a = 0; a < 6; ++a) {
      K_leader[a] = p.leader_K_nominal[a] * K_x_ratio[a];
      K_follower[a] = p.follower_K_nominal[a] * K_x_ratio[a];
    }
    frame::Retagged(
        op,
        [&] {
          p.leader->SetCartesianImpedance(K_leader, Z_x);
          p.follower->SetCartesianImpedance(K_follower, Z_x);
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
    const auto li = p.leader->info();
    const auto fi = p.follower->info();
    if (ref.first.size() != li.DoF) {
      throw std::invalid_argument(op + " Input parameter [ref_positions.first] size is {" +
                                  std::to_string(ref.first.size()) +
                                  "}, however the DoF of first robot is {" +
                                  std::to_string(li.DoF) + "}");
    }
    if (ref.second.size() != fi.DoF) {
      throw std::invalid_argument(op + " Input parameter [ref_positions.second] size is {" +
                                  std::to_string(ref.second.size()) +
                                  "}, however the DoF of second robot is {" +
                                  std::to_string(fi.DoF) + "}");
    }
    auto clamp = [](std::vector<double> v, const oxbrin::zul::RobotInfo& info) {
      for (std::size_t j = 0; j < v.size(); ++j) {
        if (v[j] < info.q_lower[j]) {
          v[j] = info.q_lower[j];
        } else {
          v[j] = std::min(v[j], info.q_upper[j]);
        }
      }
      return v;
    };
    const std::vector<double> leader_ref = clamp(ref.first, li);
    const std::vector<double> follower_ref = clamp(ref.second, fi);
    frame::Retagged(
        op,
        [&] {
          p.leader->SetNullSpacePosture(leader_ref);
          p.follower->SetNullSpacePosture(follower_ref);
        },
        frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  const CartesianPair& At(const char* op, unsigned int idx) const {
    frame::CheckIndex(Op(op).c_str(), idx, pairs_.size());
    return *pairs_[idx];
  }

  bool any_fault() const {
    for (const auto& p : pairs_) {
      if (p->leader->fault() || p->follower->fault()) return true;
    }
    return false;
  }

  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec) {
    std::vector<std::pair<bool, bool>> out;
    out.reserve(pairs_.size());
    for (const auto& p : pairs_) {
      const bool l = p->leader->fault() ? p->leader->ClearFault(timeout_sec) : true;
      const bool f = p->follower->fault() ? p->follower->ClearFault(timeout_sec) : true;
      out.emplace_back(l, f);
    }
    return out;
  }

  // One control cycle of pair idx (its task thread). Throws to end the unit
  // under the loop's failing-step policy.
  void StepTeleop(unsigned int idx) {
    if (!initialized_.load(std::memory_order_acquire)) return;
    for (const auto& p : pairs_) {
      if (!p->synced.load(std::memory_order_acquire)) return;
    }
    CartesianPair& p = *pairs_[idx];
    Robot& leader = *p.leader;
    Robot& follower = *p.follower;
    if (leader.mode() != Mode::RT_CARTESIAN_MOTION_FORCE ||
        follower.mode() != Mode::RT_CARTESIAN_MOTION_FORCE) {
      throw std::runtime_error(mode_mismatch_);
    }
    if (!leader.operational() || !follower.operational()) {
      throw std::runtime_error(not_operational_);
    }
    const bool activated = p.activated.load(std::memory_order_acquire);
    leader.states(p.leader_states);
    follower.states(p.follower_states);
    const RobotStates& ls = p.leader_states;
    const RobotStates& fs = p.follower_states;

    std::array<double, 6> leader_vel{};
    std::array<double, 6> follower_vel{};
    std::array<double, 6> leader_acc{};
    std::array<double, 6> follower_acc{};
    p.new_targets.Take(p.targets);
    if (activated) {
      p.targets[0] = fs.tcp_pose;
      leader_vel = fs.tcp_velocity;
      p.targets[1] = ls.tcp_pose;
      follower_vel = ls.tcp_velocity;
    }
    const std::array<double, 7>& leader_pose = p.targets[0];
    const std::array<double, 7>& follower_pose = p.targets[1];
    if (activated) {
      const std::size_t nl = std::min(p.leader_dq_limit.size(), ls.link_velocity.size());
      const std::size_t nf = std::min(p.follower_dq_limit.size(), fs.link_velocity.size());
      const std::size_t n = std::max(nl, nf);
      for (std::size_t j = 0; j < n; ++j) {
        if (j < nl && std::abs(ls.link_velocity[j]) > kVelocityGuardFraction * p.leader_dq_limit[j]) {
          TripVelocityGuard(p);
        }
        if (j < nf &&
            std::abs(fs.link_velocity[j]) > kVelocityGuardFraction * p.follower_dq_limit[j]) {
          TripVelocityGuard(p);
        }
      }
    }
    Shaping shaping;
    p.shaping.Read(shaping);
    for (std::size_t a = 0; a < 6; ++a) {
      if (shaping[a].first) {
        leader_acc[a] = ls.ext_wrench_in_world[a] / shaping[a].second;
        follower_acc[a] = fs.ext_wrench_in_world[a] / shaping[a].second;
      }
    }
    static constexpr std::array<double, 6> kNoWrench{};
    // Each robot's command through its limiter; a non-finite target or
    // feed-forward holds the robot's last command, and a long run of them
    // ends the pair.
    const int64_t now = qev::rt::MonotonicNs();
    const qev::rt::LimitOutcome leader_out = qev::rt::LimitWithFeedForward(
        p.leader_limiter, leader_pose, leader_vel, leader_acc, now);
    const qev::rt::LimitOutcome follower_out = qev::rt::LimitWithFeedForward(
        p.follower_limiter, follower_pose, follower_vel, follower_acc, now);
    qev::rt::CheckHeldRun(leader_out, kTag, p.leader_sn);
    qev::rt::CheckHeldRun(follower_out, kTag, p.follower_sn);
    if (!p.leader_limiter.has_command() || !p.follower_limiter.has_command()) return;
    leader.StreamCartesianMotionForce(p.leader_limiter.pose(), kNoWrench,
                                      p.leader_limiter.velocity(), leader_acc);
    follower.StreamCartesianMotionForce(p.follower_limiter.pose(), kNoWrench,
                                        p.follower_limiter.velocity(), follower_acc);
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
  return {p.leader->states(), p.follower->states()};
}

std::pair<bool, bool> CartesianTeleopLAN::fault(unsigned int idx) const {
  const CartesianPair& p = impl_->At("fault", idx);
  return {p.leader->fault(), p.follower->fault()};
}

bool CartesianTeleopLAN::any_fault() const { return impl_->any_fault(); }

std::pair<std::array<bool, 18>, std::array<bool, 18>> CartesianTeleopLAN::digital_inputs(
    unsigned int idx) const {
  const CartesianPair& p = impl_->At("digital_inputs", idx);
  return {p.leader->digital_inputs(), p.follower->digital_inputs()};
}

std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
CartesianTeleopLAN::instances(unsigned int idx) const {
  const CartesianPair& p = impl_->At("instances", idx);
  return {p.leader, p.follower};
}

std::vector<std::pair<bool, bool>> CartesianTeleopLAN::ClearFault(unsigned int timeout_sec) {
  return impl_->ClearFault(timeout_sec);
}

}  // namespace qev
}  // namespace oxbrin
