#pragma once
// The command limiter: what a class streams to a robot moves from the last
// streamed command toward the class's target no faster than the arm may
// move, and never jumps. One limiter per robot; every class passes its
// target through it right before it streams.
//
// The bound is one of time, not of steps: a command may move as far as the
// arm's speed bound times its credit, and never more than one period's
// worth. The credit is the monotonic time elapsed since the last streamed
// command plus what the commands before left unused, at most
// kCommandCreditNs. A burst
// of steps run back to back (a scheduler catching up after a stall) thus
// moves the arm no faster than the bound, however many steps it holds,
// while a jittery loop (a late step, then an early one) costs a motion
// within the bound nothing. The velocity feed-forward is saturated to the
// same bound.
//
// A target that is not finite is never streamed: the limiter holds the last
// command (velocity zero) and counts the run of such targets; a run of
// kMaxHeldCycles ends it (the class ends its pair). Every class applies the
// same rule to the outcome: CheckHeldRun below.
//
// Limit never allocates and never blocks: it runs in the 1 ms step. It
// takes the time as an argument (MonotonicNs() in the classes, a clock of
// their own in tests).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "teleop/rt/clock.h"
#include "teleop/rt/rate_limit.h"

namespace oxbrin {
namespace qev {
namespace rt {

// Share of an arm's speed limits a command may ask of it. The arm tracks a
// command through its impedance, underdamped (a damping ratio of 0.3
// overshoots a step by about 37 %): a command that turns about at full
// speed changes its speed by twice the bound at once, and drove a simulated
// arm's joints to 1.7 times the command's share of their limits. At this
// share that peak stays clear of the arm's overspeed stop.
constexpr double kCommandSpeedShare = 0.45;
// The most time one command is credited with (one period of the step): after
// a pause, the arm held its last command and starts again from rest.
constexpr int64_t kCommandPeriodNs = kNsPerMs;
// The most credit a limiter keeps: what a late step could not use carries
// over to an early one, up to this much. Two commands in one period of the
// arm then ask at most 1.5 periods' motion of it, within its limits at the
// kCommandSpeedShare.
constexpr int64_t kCommandCreditNs = kCommandPeriodNs * 3 / 2;
// Non-finite targets in a row after which the limiter gives up.
constexpr uint32_t kMaxHeldCycles = 1000;
// Lever (m) that turns the slowest arm joint's speed limit into the TCP's
// linear speed bound: the joints that move the TCP act on it through levers
// of about this length or more in the arm's working poses.
constexpr double kCartesianLeverM = 0.5;

// What one call did.
enum class LimitResult {
  kPassed,   // the target went out as it came
  kLimited,  // the step or the velocity was cut to the bound
  kHeld,     // the target was not finite: the last command holds
  kGiveUp,   // the same, for the kMaxHeldCycles-th time in a row
};

struct LimitOutcome {
  LimitResult result = LimitResult::kPassed;
  // True at most once a second per limiter and kind (held, limited): the
  // class writes its warning then.
  bool warn = false;
};

// The end of a run of kMaxHeldCycles non-finite targets of one robot.
class NonFiniteTargets : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The text a class adds, after its tag and a blank, when a run of
// non-finite targets ended its pair.
constexpr const char* kReinitialize = "Please reinitialize and start again.";

// The rule for non-finite targets, the same in every class, applied to what
// a limiter of robot `serial` did right before its command is streamed: a
// held target writes (when out.warn: once a second) the warning "<tag>
// Target of robot <serial> is not finite, holding its last command"; the
// end of the run throws NonFiniteTargets "<tag> Targets of robot <serial>
// not finite for 1000 cycles in a row." (the class ends the pair with it and
// "<tag> " kReinitialize).
void CheckHeldRun(const LimitOutcome& out, const char* tag, const std::string& serial);

// The timing both limiters share: the last streamed command's time, the
// credit the next command may use, and the run of held targets. A limiter
// asks it, per target, whether there is a last command at all (Start), how
// much time the command may use (Advance), and tells it what the command
// used (Spend).
class CommandTiming {
 public:
  // A last command (finite: `has_command`) was streamed at now_ns; no credit.
  void Reset(bool has_command, int64_t now_ns) noexcept;
  void Clear() noexcept { has_command_ = false; }
  // A finite target arrived at now_ns: the run of held targets ends. True
  // when there was no last command: the target goes out as it is and
  // becomes the last command.
  bool Start(int64_t now_ns) noexcept;
  // The seconds a command at now_ns may use: its credit (time since the
  // last command plus what earlier ones left, at most kCommandCreditNs), at
  // most one period.
  double Advance(int64_t now_ns) noexcept;
  // The command used `used` (0 to 1) of the `dt` seconds Advance gave; the
  // rest carries over.
  void Spend(double dt, double used) noexcept;
  // A held target at now_ns: the last command (if any) goes out again, and
  // the run grows; its kMaxHeldCycles-th is the end.
  LimitOutcome Held(int64_t now_ns) noexcept;
  // The outcome of a finite target, `limited` or not.
  LimitOutcome Passed(bool limited, int64_t now_ns) noexcept;

  bool has_command() const noexcept { return has_command_; }
  uint32_t held_run() const noexcept { return held_run_; }

 private:
  int64_t last_ns_ = 0;
  int64_t credit_ns_ = 0;  // time the next command may use (at most kCommandCreditNs)
  bool has_command_ = false;
  uint32_t held_run_ = 0;
  RateLimit warn_held_, warn_limited_;
};

// An arm's speed bounds at its TCP.
struct CartesianBounds {
  double linear = 0.0;   // m/s
  double angular = 0.0;  // rad/s
};

// The TCP speed bounds of an arm from its joint speed limits (robot joint
// order, external axes first; only the arm joints after the first `dof_e`
// count): angular, the slowest arm joint's limit; linear, that times
// kCartesianLeverM. Non-positive or non-finite limits are skipped; none
// left: zero bounds (the arm is held where it is).
CartesianBounds CartesianBoundsOf(const std::vector<double>& dq_limit, std::size_t dof_e);

// Limiter of Cartesian commands: pose x, y, z, qw, qx, qy, qz and twist
// (linear, angular). Where the arm's kinematics are known, a step is also
// cut so that no arm joint would need more than its share of its speed
// limit for it (near a singular pose the command then slows down instead of
// asking the impossible of a joint).
class CartesianCommandLimiter {
 public:
  using Pose = std::array<double, 7>;
  using Twist = std::array<double, 6>;
  static constexpr int kArmJoints = 7;
  // World-frame Jacobian of the arm's wrist (linear rows first), arm joints only.
  using ArmJacobian = Eigen::Matrix<double, 6, kArmJoints>;

  // The arm joints' speed limits (external axes left out), for the joint
  // check of Limit with a Jacobian.
  void SetJointLimits(const std::array<double, kArmJoints>& dq_limit,
                      double share = kCommandSpeedShare) noexcept;

  // The arm's bounds, of which `share` may be commanded. Before any call,
  // both bounds are zero: nothing moves.
  void SetBounds(const CartesianBounds& arm, double share = kCommandSpeedShare) noexcept;
  // `pose` becomes the last command, streamed at now_ns (bring-up: the
  // robot's TCP pose); the run of held targets starts again.
  void Reset(const Pose& pose, int64_t now_ns) noexcept;
  // Forgets the last command: the next finite target goes out unlimited.
  void Clear() noexcept { timing_.Clear(); }

  // Limits (target, velocity) into pose() and velocity(), the command to
  // stream now; they become the last command. Without a last command a
  // finite target passes as it is and a non-finite one leaves nothing to
  // stream (has_command() false).
  // With `jacobian` (the arm's, at its present pose) the step and the
  // velocity are cut further to the joints' bounds of SetJointLimits.
  LimitOutcome Limit(const Pose& target, const Twist& velocity, int64_t now_ns,
                     const ArmJacobian* jacobian = nullptr) noexcept;
  // What Limit does with a non-finite target: the last command holds
  // (velocity zero) and the run of held targets grows. For a command that
  // cannot go out for another reason (a non-finite feed-forward).
  LimitOutcome Hold(int64_t now_ns) noexcept;
  // The last command goes out again (velocity zero), whatever the target:
  // for a step on states the arm's box no longer renews (StateFreshness).
  // The arm is not seen to move then, and a command that went on toward a
  // target ahead of it (a body already away from the arm) walked away from
  // it at the bound, for the box's impedance to chase in one jump once the
  // link or the box came back: the arm overspeeded. The run of held
  // targets stays as it is.
  LimitOutcome Keep(int64_t now_ns) noexcept;

  const Pose& pose() const noexcept { return pose_; }
  const Twist& velocity() const noexcept { return velocity_; }
  bool has_command() const noexcept { return timing_.has_command(); }
  // Bounds a command may ask: m/s and rad/s.
  double linear_bound() const noexcept { return linear_; }
  double angular_bound() const noexcept { return angular_; }
  uint32_t held_run() const noexcept { return timing_.held_run(); }

 private:
  double linear_ = 0.0;
  double angular_ = 0.0;
  std::array<double, kArmJoints> joint_bound_{};
  Pose pose_{};
  Twist velocity_{};
  CommandTiming timing_;
};

// Limiter of joint commands (positions and velocities in robot joint order).
class JointCommandLimiter {
 public:
  // The arm's joint speed limits, of which `share` may be commanded; sizes
  // the limiter for them (allocates: call it outside the step).
  void SetLimits(const std::vector<double>& dq_limit, double share = kCommandSpeedShare);
  // `q` (its first size() values) becomes the last command, streamed at now_ns.
  void Reset(const std::vector<double>& q, int64_t now_ns) noexcept;
  void Clear() noexcept { timing_.Clear(); }

  // As CartesianCommandLimiter::Limit over the first size() values of
  // target and velocity (a shorter velocity counts as zero). The step is
  // scaled as a whole, so the command moves straight toward the target.
  LimitOutcome Limit(const std::vector<double>& target, const std::vector<double>& velocity,
                     int64_t now_ns) noexcept;
  // As CartesianCommandLimiter::Hold.
  LimitOutcome Hold(int64_t now_ns) noexcept;

  const std::vector<double>& position() const noexcept { return position_; }
  const std::vector<double>& velocity() const noexcept { return velocity_; }
  bool has_command() const noexcept { return timing_.has_command(); }
  std::size_t size() const noexcept { return bound_.size(); }
  // Speed a command may ask of each joint (rad/s).
  const std::vector<double>& bounds() const noexcept { return bound_; }
  uint32_t held_run() const noexcept { return timing_.held_run(); }

 private:
  std::vector<double> bound_;
  std::vector<double> position_;
  std::vector<double> velocity_;
  CommandTiming timing_;
};

// Limit for a command that also carries an acceleration feed-forward `acc`
// (a class's inertia shaping): a non-finite one holds the last command as a
// non-finite target does; a held command goes out without feed-forward (acc
// is zeroed).
template <typename Limiter, typename Target, typename Velocity, typename Acceleration>
LimitOutcome LimitWithFeedForward(Limiter& limiter, const Target& target, const Velocity& velocity,
                                  Acceleration& acc, int64_t now_ns) noexcept {
  const bool finite =
      std::all_of(acc.begin(), acc.end(), [](double a) { return std::isfinite(a); });
  const LimitOutcome out = finite ? limiter.Limit(target, velocity, now_ns) : limiter.Hold(now_ns);
  if (out.result == LimitResult::kHeld || out.result == LimitResult::kGiveUp) {
    std::fill(acc.begin(), acc.end(), 0.0);
  }
  return out;
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
