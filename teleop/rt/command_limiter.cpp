#include "teleop/rt/command_limiter.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <spdlog/spdlog.h>

namespace oxbrin {
namespace qev {
namespace rt {

namespace {

template <typename C>
bool Finite(const C& values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Scales the 3-vector at v down to norm `limit` when it is longer.
bool Saturate3(double* v, double limit) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(n > limit)) return false;
  const double s = limit / n;
  for (int i = 0; i < 3; ++i) v[i] *= s;
  return true;
}

// The largest share (0 to 1) of the twist x that keeps every arm joint
// within reach[i]: from the least-squares joint motion J⁺ x. A pose where
// the arm cannot follow at all (singular) allows none. `need`, when given,
// receives the largest share of its reach that a joint needs for the share
// allowed (1 when the share was cut).
double JointShare(const CartesianCommandLimiter::ArmJacobian& J,
                  const Eigen::Matrix<double, 6, 1>& x, const std::array<double, 7>& reach,
                  double* need_out = nullptr) {
  if (need_out != nullptr) *need_out = 0.0;
  if (x.isZero(0.0)) return 1.0;
  if (need_out != nullptr) *need_out = 1.0;
  const Eigen::Matrix<double, 6, 6> A = J * J.transpose();
  const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> ldlt(A);
  if (ldlt.info() != Eigen::Success) return 0.0;
  const Eigen::Matrix<double, 7, 1> dq = J.transpose() * ldlt.solve(x);
  // A motion the arm cannot make at this pose at all (singular) is not made.
  if (!((J * dq - x).norm() <= 1e-6 * x.norm())) return 0.0;
  double share = 1.0, most = 0.0;
  for (int i = 0; i < 7; ++i) {
    const double need = std::fabs(dq[i]);
    if (!std::isfinite(need)) return 0.0;
    const double r = reach[static_cast<std::size_t>(i)];
    if (need > r) {
      share = std::min(share, r / need);
    } else if (need > 0.0) {
      most = std::max(most, need / r);
    }
  }
  if (need_out != nullptr) *need_out = share < 1.0 ? 1.0 : most;
  return share;
}

// The credit at now_ns: what the commands before left plus the time
// elapsed since the last one, at most kCommandCreditNs (ns).
int64_t Credit(int64_t left_ns, int64_t last_ns, int64_t now_ns) noexcept {
  const int64_t gap = std::clamp<int64_t>(now_ns - last_ns, 0, kCommandCreditNs);
  return std::min<int64_t>(left_ns + gap, kCommandCreditNs);
}

// The time one command may use of `credit_ns` (at most one period), in seconds.
double Usable(int64_t credit_ns) noexcept {
  return static_cast<double>(std::min(credit_ns, kCommandPeriodNs)) * 1e-9;
}

// The credit left after a command that used `used` (0 to 1) of `dt` seconds.
int64_t CreditLeft(int64_t credit_ns, double dt, double used) noexcept {
  const double spent = std::clamp(used, 0.0, 1.0) * dt * 1e9;
  return std::max<int64_t>(0, credit_ns - static_cast<int64_t>(std::ceil(spent)));
}

// The share of its reach that a move of `step` needs (the reach is bound * dt).
double Used(double step, double bound, double dt) noexcept {
  if (!(step > 0.0)) return 0.0;
  const double reach = bound * dt;
  return reach > 0.0 ? std::min(1.0, step / reach) : 1.0;
}

}  // namespace

// Timing ---------------------------------------------------------------------

void CommandTiming::Reset(bool has_command, int64_t now_ns) noexcept {
  last_ns_ = now_ns;
  credit_ns_ = 0;
  has_command_ = has_command;
  held_run_ = 0;
}

bool CommandTiming::Start(int64_t now_ns) noexcept {
  held_run_ = 0;
  if (has_command_) return false;
  Reset(true, now_ns);
  return true;
}

double CommandTiming::Advance(int64_t now_ns) noexcept {
  credit_ns_ = Credit(credit_ns_, last_ns_, now_ns);
  last_ns_ = now_ns;
  return Usable(credit_ns_);
}

void CommandTiming::Spend(double dt, double used) noexcept {
  credit_ns_ = CreditLeft(credit_ns_, dt, used);
}

LimitOutcome CommandTiming::Held(int64_t now_ns) noexcept {
  // The last command goes out again: the time since the one before comes
  // out of the credit.
  if (has_command_) Advance(now_ns);
  LimitOutcome out;
  out.result = ++held_run_ >= kMaxHeldCycles ? LimitResult::kGiveUp : LimitResult::kHeld;
  out.warn = warn_held_.Allow(now_ns);
  return out;
}

LimitOutcome CommandTiming::Passed(bool limited, int64_t now_ns) noexcept {
  LimitOutcome out;
  if (limited) {
    out.result = LimitResult::kLimited;
    out.warn = warn_limited_.Allow(now_ns);
  }
  return out;
}

void CheckHeldRun(const LimitOutcome& out, const char* tag, const std::string& serial) {
  if (out.result == LimitResult::kGiveUp) {
    throw NonFiniteTargets(std::string(tag) + " Targets of robot " + serial + " not finite for " +
                           std::to_string(kMaxHeldCycles) + " cycles in a row.");
  }
  if (out.result == LimitResult::kHeld && out.warn) {
    spdlog::warn("{} Target of robot {} is not finite, holding its last command", tag, serial);
  }
}

CartesianBounds CartesianBoundsOf(const std::vector<double>& dq_limit, std::size_t dof_e) {
  double slowest = 0.0;
  bool any = false;
  for (std::size_t i = dof_e; i < dq_limit.size(); ++i) {
    const double l = dq_limit[i];
    if (!(l > 0.0) || !std::isfinite(l)) continue;
    slowest = any ? std::min(slowest, l) : l;
    any = true;
  }
  CartesianBounds b;
  b.angular = slowest;
  b.linear = slowest * kCartesianLeverM;
  return b;
}

// Cartesian -----------------------------------------------------------------

void CartesianCommandLimiter::SetBounds(const CartesianBounds& arm, double share) noexcept {
  linear_ = std::max(0.0, share * arm.linear);
  angular_ = std::max(0.0, share * arm.angular);
  if (!std::isfinite(linear_)) linear_ = 0.0;
  if (!std::isfinite(angular_)) angular_ = 0.0;
}

void CartesianCommandLimiter::SetJointLimits(const std::array<double, kArmJoints>& dq_limit,
                                             double share) noexcept {
  for (std::size_t i = 0; i < joint_bound_.size(); ++i) {
    const double b = share * dq_limit[i];
    joint_bound_[i] = std::isfinite(b) && b > 0.0 ? b : 0.0;
  }
}

void CartesianCommandLimiter::Reset(const Pose& pose, int64_t now_ns) noexcept {
  pose_ = pose;
  velocity_.fill(0.0);
  timing_.Reset(Finite(pose, pose.size()), now_ns);
}

LimitOutcome CartesianCommandLimiter::Hold(int64_t now_ns) noexcept {
  velocity_.fill(0.0);
  return timing_.Held(now_ns);
}

LimitOutcome CartesianCommandLimiter::Keep(int64_t now_ns) noexcept {
  velocity_.fill(0.0);
  if (timing_.has_command()) timing_.Advance(now_ns);
  return LimitOutcome{};
}

LimitOutcome CartesianCommandLimiter::Limit(const Pose& target, const Twist& velocity,
                                            int64_t now_ns, const ArmJacobian* jacobian) noexcept {
  const Eigen::Quaterniond q(target[3], target[4], target[5], target[6]);
  if (!Finite(target, target.size()) || !Finite(velocity, velocity.size()) ||
      !(q.squaredNorm() > 0.0)) {
    return Hold(now_ns);
  }
  if (timing_.Start(now_ns)) {
    pose_ = target;
    velocity_ = velocity;
    return LimitOutcome{};
  }
  const double dt = timing_.Advance(now_ns);

  // The straight step and the shortest turn, each cut to its reach.
  Eigen::Vector3d step(target[0] - pose_[0], target[1] - pose_[1], target[2] - pose_[2]);
  double step_share = 1.0;
  const double step_norm = step.norm();
  if (step_norm > linear_ * dt) step_share = linear_ * dt / step_norm;
  const Eigen::Quaterniond p(pose_[3], pose_[4], pose_[5], pose_[6]);
  const double pn = p.norm();
  Eigen::Quaterniond qs = q;  // the target's orientation on p's side
  if (pn > 0.0 && p.dot(q) < 0.0) qs.coeffs() = -q.coeffs();
  const double c = pn > 0.0 ? std::min(1.0, std::fabs(q.dot(p)) / (q.norm() * pn)) : 1.0;
  const double angle = 2.0 * std::acos(c);
  double turn_share = 1.0;
  if (pn > 0.0 && angle > angular_ * dt) turn_share = angular_ * dt / angle;

  Twist vel = velocity;
  double joint_used = 0.0;  // the largest share of its reach a joint needs
  if (jacobian != nullptr) {
    // The joints the cut step would need, against their reach in dt.
    std::array<double, 7> reach;
    for (std::size_t i = 0; i < reach.size(); ++i) reach[i] = joint_bound_[i] * dt;
    Eigen::Matrix<double, 6, 1> x;
    x.head<3>() = step * step_share;
    Eigen::Vector3d axis = Eigen::Vector3d::Zero();
    if (pn > 0.0 && angle > 0.0) {
      const Eigen::Quaterniond d = qs.normalized() * p.normalized().conjugate();
      const Eigen::Vector3d v = d.vec();
      if (v.norm() > 0.0) axis = v.normalized();
    }
    x.tail<3>() = axis * angle * turn_share;
    const double share = JointShare(*jacobian, x, reach, &joint_used);
    step_share *= share;
    turn_share *= share;
    // The feed-forward velocity against the joints' bounds.
    Eigen::Matrix<double, 6, 1> v;
    for (int i = 0; i < 6; ++i) v[i] = vel[static_cast<std::size_t>(i)];
    const double v_share = JointShare(*jacobian, v, joint_bound_);
    if (v_share < 1.0) {
      for (double& e : vel) e *= v_share;
    }
  }

  bool limited = step_share < 1.0 || turn_share < 1.0;
  // What the command does not use of its credit is left for the next one:
  // a late step followed by an early one (a jittery loop) costs an
  // unlimited motion nothing, while steps run back to back share the time
  // they took.
  timing_.Spend(dt, std::max({Used(step_norm * step_share, linear_, dt),
                              Used(angle * turn_share, angular_, dt), joint_used}));
  if (step_share < 1.0) {
    for (int i = 0; i < 3; ++i) pose_[static_cast<std::size_t>(i)] += step[i] * step_share;
  } else {
    for (int i = 0; i < 3; ++i) pose_[static_cast<std::size_t>(i)] = target[static_cast<std::size_t>(i)];
  }
  if (turn_share < 1.0) {
    const Eigen::Quaterniond r = p.normalized().slerp(turn_share, qs.normalized()).normalized();
    pose_[3] = r.w();
    pose_[4] = r.x();
    pose_[5] = r.y();
    pose_[6] = r.z();
  } else {
    for (std::size_t i = 3; i < 7; ++i) pose_[i] = target[i];
  }

  velocity_ = vel;
  limited |= vel != velocity;
  limited |= Saturate3(&velocity_[0], linear_);
  limited |= Saturate3(&velocity_[3], angular_);
  return timing_.Passed(limited, now_ns);
}

// Joints --------------------------------------------------------------------

void JointCommandLimiter::SetLimits(const std::vector<double>& dq_limit, double share) {
  bound_.assign(dq_limit.size(), 0.0);
  for (std::size_t i = 0; i < dq_limit.size(); ++i) {
    const double b = share * dq_limit[i];
    bound_[i] = std::isfinite(b) && b > 0.0 ? b : 0.0;
  }
  position_.assign(bound_.size(), 0.0);
  velocity_.assign(bound_.size(), 0.0);
  timing_.Reset(false, 0);
}

void JointCommandLimiter::Reset(const std::vector<double>& q, int64_t now_ns) noexcept {
  const std::size_t n = std::min(q.size(), position_.size());
  std::copy(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n), position_.begin());
  std::fill(velocity_.begin(), velocity_.end(), 0.0);
  timing_.Reset(n == position_.size() && Finite(position_, n), now_ns);
}

LimitOutcome JointCommandLimiter::Hold(int64_t now_ns) noexcept {
  std::fill(velocity_.begin(), velocity_.end(), 0.0);
  return timing_.Held(now_ns);
}

LimitOutcome JointCommandLimiter::Limit(const std::vector<double>& target,
                                        const std::vector<double>& velocity,
                                        int64_t now_ns) noexcept {
  const std::size_t n = bound_.size();
  const std::size_t nv = std::min(n, velocity.size());
  if (target.size() < n || !Finite(target, n) || !Finite(velocity, nv)) return Hold(now_ns);
  if (timing_.Start(now_ns)) {
    std::copy(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(n), position_.begin());
    for (std::size_t i = 0; i < n; ++i) velocity_[i] = i < nv ? velocity[i] : 0.0;
    return LimitOutcome{};
  }
  const double dt = timing_.Advance(now_ns);

  // One scale for the whole step: the joint that needs the most of its
  // reach sets it.
  double scale = 1.0, used = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double step = std::fabs(target[i] - position_[i]);
    const double reach = bound_[i] * dt;
    if (step > reach) scale = std::min(scale, reach / step);
    used = std::max(used, Used(step, bound_[i], dt));
  }
  bool limited = scale < 1.0;
  timing_.Spend(dt, limited ? 1.0 : used);
  for (std::size_t i = 0; i < n; ++i) {
    position_[i] = limited ? position_[i] + (target[i] - position_[i]) * scale : target[i];
    double v = i < nv ? velocity[i] : 0.0;
    if (std::fabs(v) > bound_[i]) {
      v = std::copysign(bound_[i], v);
      limited = true;
    }
    velocity_[i] = v;
  }
  return timing_.Passed(limited, now_ns);
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
