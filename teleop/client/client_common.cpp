/*
 * Applies settings and streams motion to one side's robot, with local checks and error tags around
 * the robot calls. Stiffness, posture and contact wrench are checked first and reach the robot
 * only if they pass. Motion takes a longer path: StartLimiter gives the side's limiter its bounds
 * and start pose, then StreamLimited passes each target through it and sends the limiter's own
 * pose and velocity, not the caller's. Both work on state kept in RobotSide (limiter, freshness,
 * link poses, Jacobian buffers), so the step must refresh that state before it streams.
 */
#include "teleop/client/client_common.h"

#include <cstdio>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "model/rigid_body_model.h"
#include "teleop/client/transparent_bringup.h"
#include "teleop/frame.h"

namespace oxbrin {
namespace qev_client {

std::string Fixed(double v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", v);
  return text;
}

// With v = (3, 4, 0) and limit 2.5 the norm is 5 and v becomes (1.5, 2, 0). A zero vector is not
// divided as long as limit is not negative, because 0 > limit is then false.
void LimitNorm(Eigen::Vector3d& v, double limit) {
  const double n = v.norm();
  if (n > limit) v = v * limit / n;
}

void SendCartStiff(RobotSide& side, const std::array<double, 6>& K_x, const char* finite_tag,
                   const char* robot_tag) {
  qev::frame::ScopedLogLevel quiet(spdlog::level::warn, qev::frame::LevelAtExit::kInfo);
  if (!AllFinite(K_x)) {
    throw std::invalid_argument(std::string(finite_tag) + " Input stiffness must be finite");
  }
  const std::array<double, 6> Z = {kCartDampingRatio, kCartDampingRatio, kCartDampingRatio,
                                   kCartDampingRatio, kCartDampingRatio, kCartDampingRatio};
  if (robot_tag == nullptr) {
    side.robot->SetCartesianImpedance(K_x, Z);
    return;
  }
  // RethrowTagged is given only the tag, so it has to be called inside the handler, while the
  // exception is still in flight.
  try {
    side.robot->SetCartesianImpedance(K_x, Z);
  } catch (...) {
    RethrowTagged(robot_tag);
  }
}

void SendScaledCartStiff(RobotSide& side, double stiff_scale, const std::string& range_error,
                         const char* robot_tag) {
  qev::frame::ScopedLogLevel quiet(spdlog::level::warn, qev::frame::LevelAtExit::kInfo);
  // Not (0, 1]: zero stiffness would leave the robot unable to follow, and a
  // NaN compares false with both ends.
  if (!(stiff_scale > 0.0 && stiff_scale <= 1.0)) throw std::invalid_argument(range_error);
  std::array<double, 6> K;
  // Each axis scales on its own: stiff_scale 0.25 on a nominal 4000 gives 1000. SendCartStiff then
  // tests the products for finite values.
  for (int i = 0; i < 6; ++i) K[i] = stiff_scale * side.info.K_x_nominal[i];
  SendCartStiff(side, K, "", robot_tag);
}

namespace {

// Begins with a space because it is appended directly to the caller's tag.
constexpr char kNotStarted[] = " Teleoperation control loop is not started yet";

}  // namespace

void SetSidePosture(bool running, RobotSide& side, const std::vector<double>& q, const char* op_tag,
                    const char* tag) {
  // The loop state is tested before the values, so a call outside the running loop reports that,
  // even if q is bad too.
  if (!running) throw std::logic_error(std::string(op_tag) + kNotStarted);
  qev::frame::CheckAllFinite(tag, "Input joint positions must be finite", q);
  try {
    side.robot->SetNullSpacePosture(q);
  } catch (...) {
    RethrowTagged(tag);
  }
}

void SetSideContactWrench(bool running, RobotSide& side, const std::array<double, 6>& w,
                          const std::string& tag, const char* who) {
  if (!running) throw std::logic_error(tag + kNotStarted);
  if (!AllFinite(w)) throw std::invalid_argument(tag + " Input wrench must be finite");
  if (who != nullptr) {
    spdlog::info("{} Set {} robot max contact wrench: [{},{},{},{},{},{}]", tag, who, w[0], w[1],
                 w[2], w[3], w[4], w[5]);
  }
  try {
    side.robot->SetMaxContactWrench(w);
  } catch (...) {
    RethrowTagged(tag);
  }
}

void StopRobots(std::initializer_list<RobotSide*> sides, const char* tag) {
  try {
    qev::frame::ScopedLogLevel quiet(spdlog::level::warn);  // the level found, also on errors
    for (RobotSide* side : sides) side->robot->Stop();
  } catch (...) {
    RethrowTagged(tag);
  }
}

void StartLimiter(RobotSide& side, const Pose& pose) {
  side.limiter.SetBounds(qev::rt::CartesianBoundsOf(side.info.dq_limit, side.info.DoF_e));
  // dq_limit holds DoF_e entries ahead of the arm's, so with DoF_e = 2, arm[0] is dq_limit[2]. If
  // the list ends early, the joints left over keep the limit 0.
  std::array<double, kArmJoints> arm{};
  for (std::size_t i = 0; i < kArmJoints && side.info.DoF_e + i < side.info.dq_limit.size(); ++i) {
    arm[i] = side.info.dq_limit[side.info.DoF_e + i];
  }
  side.limiter.SetJointLimits(arm);
  // The start time is on the monotonic clock, the same one StreamLimited's now_ns must come from.
  side.limiter.Reset(pose, qev::rt::MonotonicNs());
}

namespace {

// The arm's Jacobian at its TCP for the posture of the last UpdateFK, or
// null without an engine.
const qev::rt::CartesianCommandLimiter::ArmJacobian* ArmJacobianOf(RobotSide& side) {
  // rightCols below needs at least kArmJoints columns, so a smaller buffer is treated like a
  // missing engine.
  if (side.engine == nullptr || side.jacobian.cols() < static_cast<Eigen::Index>(kArmJoints)) {
    return nullptr;
  }
  side.engine->JacobianInto(side.link_body[kArmJoints - 1], side.jacobian);
  auto& J = side.arm_jacobian;
  J = side.jacobian.rightCols<kArmJoints>();
  // From the last link's origin to the TCP: v_tcp = v + w x r.
  const Eigen::Vector3d r = side.tcp_pos - side.link_pos[kArmJoints - 1];
  // Moves the linear rows to the TCP: w = (0, 0, 1) with r = (0.1, 0, 0) adds (0, 0.1, 0). The
  // angular rows stay, since a rigid body turns at the same rate at every point.
  for (Eigen::Index i = 0; i < J.cols(); ++i) {
    const Eigen::Vector3d w = J.col(i).tail<3>();
    J.col(i).head<3>() += w.cross(r);
  }
  // The pointer leads into side.arm_jacobian, which the next call for this side overwrites.
  return J.allFinite() ? &J : nullptr;
}

}  // namespace

qev::rt::LimitResult StreamLimited(RobotSide& side, const Pose& pose, const Twist& vel, int64_t now_ns,
                              const char* tag) {
  // States the box no longer renews: the command stays where it was.
  const qev::rt::LimitOutcome out = side.freshness.Fresh(now_ns)
                                        ? side.limiter.Limit(pose, vel, now_ns, ArmJacobianOf(side))
                                        : side.limiter.Keep(now_ns);
  // Runs before the has_command test, so held cycles are checked even when nothing has been
  // streamed yet. If it throws, this cycle sends nothing.
  qev::rt::CheckHeldRun(out, tag, side.serial_number);
  if (!side.limiter.has_command()) return out.result;  // nothing was ever sound to stream
  static const Twist kZero{};
  side.robot->StreamCartesianMotionForce(side.limiter.pose(), kZero, side.limiter.velocity(),
                                         kZero);
  return out.result;
}

void SetAxisLockLogged(AxisLockCmd& axis_lock, const qev::AxisLock& cmd, const char* tag) {
  axis_lock.Set(cmd);
  // A coord beyond the table, or a negative one that wraps to a large unsigned value, is printed
  // as a number instead of indexing past the end of CoordTypeStr.
  const unsigned int c = static_cast<unsigned int>(cmd.coord);
  spdlog::info("{} frame type:[{}], X Y Z Rx Ry Rz: [{},{},{},{},{},{}]", tag,
               c < qev::CoordTypeStr.size() ? qev::CoordTypeStr[c] : std::to_string(c),
               cmd.lock_trans_axis[0], cmd.lock_trans_axis[1], cmd.lock_trans_axis[2],
               cmd.lock_ori_axis[0], cmd.lock_ori_axis[1], cmd.lock_ori_axis[2]);
}

}  // namespace qev_client
}  // namespace oxbrin
