#pragma once
// Pieces that the transparent clients (LAN and WAN) share: the rate limit of
// the real-time step's console lines, the text helpers of their messages and
// the settings they apply to one side's robot (stiffness, null-space posture,
// contact wrench, axis locks).

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "teleop/client/robot_side.h"
#include "teleop/client/types.h"
#include "teleop/client/wrench_combination.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/rate_limit.h"

namespace oxbrin {
namespace qev_client {

// The rate limit of the real-time step's console lines (one a second per kind).
using RateLimit = qev::rt::RateLimit;

// `v` written with printf's "%f".
std::string Fixed(double v);

// Whether every value is finite.
template <typename C>
bool AllFinite(const C& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Scales v down to norm `limit` when its norm exceeds it (direction kept).
void LimitNorm(Eigen::Vector3d& v, double limit);

// Damping ratio of every Cartesian stiffness setting, on all six axes.
constexpr double kCartDampingRatio = 0.3;

// Sends the Cartesian stiffness K_x to the side's robot with damping
// kCartDampingRatio. Raises the log level to warning first and sets it to
// info on every way out. Non-finite K_x: std::invalid_argument
// "<finite_tag> Input stiffness must be finite", nothing sent. Robot errors
// are re-tagged with `robot_tag`, or pass unchanged when it is null.
void SendCartStiff(RobotSide& side, const std::array<double, 6>& K_x, const char* finite_tag,
                   const char* robot_tag);

// The same with stiff_scale × the side's K_x_nominal. A scale outside (0, 1]
// (NaN included) is refused with std::invalid_argument(range_error) after the
// level is raised; nothing is sent.
void SendScaledCartStiff(RobotSide& side, double stiff_scale, const std::string& range_error,
                         const char* robot_tag);

// The robot's null-space posture: std::logic_error "<op_tag> Teleoperation
// control loop is not started yet" unless running; non-finite values:
// std::invalid_argument "<tag> Input joint positions must be finite"; robot
// errors re-tagged with `tag`.
void SetSidePosture(bool running, RobotSide& side, const std::vector<double>& q, const char* op_tag,
                    const char* tag);

// The robot's maximum contact wrench: std::logic_error "<tag> Teleoperation
// control loop is not started yet" unless running; non-finite values:
// std::invalid_argument "<tag> Input wrench must be finite"; then, when `who`
// is given, the info line "<tag> Set <who> robot max contact wrench: [...]";
// robot errors re-tagged with `tag`.
void SetSideContactWrench(bool running, RobotSide& side, const std::array<double, 6>& w,
                          const std::string& tag, const char* who);

// Stops the sides' robots (to IDLE) one after another with the log level
// raised to warning, and puts the level back on every way out. Robot errors
// are re-tagged with `tag`.
void StopRobots(std::initializer_list<RobotSide*> sides, const char* tag);

// Gives the side's limiter the bounds of its robot (from side.info) and
// starts it at `pose`.
void StartLimiter(RobotSide& side, const Pose& pose);

// Streams (pose, vel) to the side's robot in Cartesian motion-force mode
// (zero wrench and acceleration) through the side's command limiter, at
// now_ns on the monotonic clock. A target that is not finite is not
// streamed: the last command goes out again, under the rule of
// qev::rt::CheckHeldRun (a warning once a second; the kMaxHeldCycles-th in
// a row throws qev::rt::NonFiniteTargets, a std::logic_error). While the
// side's states are stale (side.freshness, noted by this step's
// StatesFresh) the last command goes out again, whatever the target
// (qev::rt::CartesianCommandLimiter::Keep). Robot errors pass unchanged.
// Returns what the limiter did.
qev::rt::LimitResult StreamLimited(RobotSide& side, const Pose& pose, const Twist& vel, int64_t now_ns,
                              const char* tag);

// One cycle's streaming, between mode checks: out_of_mode() throws when a
// robot is not operational or out of its mode, and returns true while a mode
// change waits for its cause (the cycle then streams nothing). A box may
// change its robot's state between that check and a stream call, which then
// refuses the command with its own text, a symptom of the change: the check
// runs again and names its cause, or waits for it as it would have on the
// next cycle. Any other failure of stream() passes on unchanged.
template <typename OutOfMode, typename Stream>
void StreamBetweenModeChecks(OutOfMode&& out_of_mode, Stream&& stream) {
  if (out_of_mode()) return;
  try {
    stream();
  } catch (...) {
    if (out_of_mode()) return;
    throw;
  }
}

// Stores cmd and logs it at info level: "<tag> frame type:[<coord>], X Y Z Rx
// Ry Rz: [<six flags>]".
void SetAxisLockLogged(AxisLockCmd& axis_lock, const qev::AxisLock& cmd, const char* tag);

}  // namespace qev_client
}  // namespace oxbrin
