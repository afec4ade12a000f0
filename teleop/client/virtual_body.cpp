/*
 * Simulates a small damped rigid body that the driving wrench pushes, and blends it with the
 * robot's TCP into the motion target. The parameters and a body at rest have to be in place first;
 * then each StepBody call covers one 1 ms cycle, translation before rotation, and writes
 * target_pose and target_vel. The state lives in the caller's RobotSide, whose shared block
 * supplies the scale and the dampings.
 */
#include "teleop/client/virtual_body.h"

#include <cfloat>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

namespace oxbrin {
namespace qev_client {

namespace {

constexpr int kSubSteps = 100;
constexpr double kSubStep = 1e-5;  // s; 100 sub-steps make one 1 ms cycle

void CheckScale(double c) {
  // Negated so that a NaN, which fails both comparisons, is refused too.
  if (!(c >= DBL_EPSILON && c <= 1.0)) {
    char text[64];
    std::snprintf(text, sizeof(text), "Invalid scale %f", c);
    throw std::runtime_error(text);
  }
}

}  // namespace

void InitVBModelParams(RobotSide& side, double rot_damping) {
  VBSharedParams& shared = *side.shared;
  VBModelParams& p = side.vb_params;
  p.mass = 0.1;
  shared.scale = 0.3;
  shared.rot_damping = rot_damping;
  shared.trans_damping = 22.5;
  p.inertia_mass = 0.1;

  p.inertia_inv.setZero();
  const double a = shared.semi_axes[0];
  const double b = shared.semi_axes[1];
  const double c = shared.semi_axes[2];
  // A solid ellipsoid has the moment m/5 * (b^2 + c^2) about its first axis. With semi-axes of 0.1
  // m, k is 0.02, each moment 0.0004 kg m^2 and each inverse 2500.
  const double k = 0.2 * p.inertia_mass;
  p.inertia_inv(0, 0) = 1.0 / (k * (b * b + c * c));
  p.inertia_inv(1, 1) = 1.0 / (k * (a * a + c * c));
  p.inertia_inv(2, 2) = 1.0 / (k * (a * a + b * b));

  std::vector<double> q(side.info.DoF, 0.0);
  if (side.info.DoF_e + 1 < q.size()) q[side.info.DoF_e + 1] = -1.57;
  UpdateFK(side, q);
  side.ref_arm_length = (side.link_pos[5] - side.link_pos[1]).norm();
}

void ResetVBToTcp(RobotSide& side) {
  VBModelStates& vb = side.vb_states;
  vb.vel.setZero();
  vb.ang_vel.setZero();
  vb.quat_dot.setZero();
  vb.pos = side.tcp_pos;
  vb.quat = Eigen::Vector4d(side.tcp_quat.w(), side.tcp_quat.x(), side.tcp_quat.y(),
                            side.tcp_quat.z());
}

void InitVBModelStates(RobotSide& side) {
  // The reset copies the TCP pose held in the side, so the states must be refreshed before it.
  UpdateStates(side);
  ResetVBToTcp(side);
  side.target_pose = side.states.tcp_pose;
}

void ComputeVBPos(RobotSide& side, const Eigen::Vector3d& F) {
  // Returning here leaves the velocity as well as the position unchanged; a NaN norm also ends
  // here.
  if (!(F.norm() > 0.5)) return;
  VBModelStates& vb = side.vb_states;
  const double m = side.vb_params.mass;
  const double d = side.shared->trans_damping;
  const double h = kSubStep;
  for (int s = 0; s < kSubSteps; ++s) {
    for (int i = 0; i < 3; ++i) {
      const double f = F[i];
      const double v = vb.vel[i];
      const double k1 = h * ((f - d * v) / m);
      const double k2 = h * ((f - d * (v + 0.5 * k1)) / m);
      const double k3 = h * ((f - d * (v + 0.5 * k2)) / m);
      const double k4 = h * ((f - d * (v + k3)) / m);
      vb.vel[i] = v + (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
      // 0.01 * 0.001 is the sub-step of 1e-5 s, so at 1 m/s the 100 sub-steps move the body 1 mm.
      vb.pos[i] = vb.pos[i] + 0.01 * vb.vel[i] * 0.001;
    }
  }
}

void ComputeVBQuat(RobotSide& side, const Eigen::Vector3d& M) {
  const Eigen::Matrix3d R = side.tcp_quat.toRotationMatrix();
  if (!(M.norm() > 0.1)) return;
  VBModelStates& vb = side.vb_states;
  const double dr = side.shared->rot_damping;
  // R turns the inverse inertia into the world frame, where M and the angular velocity are given.
  // W stays fixed for the cycle and has the sub-step folded in, so alpha returns a velocity
  // change, not an acceleration.
  const Eigen::Matrix3d W = kSubStep * R * side.vb_params.inertia_inv * R.transpose();
  auto alpha = [&](const Eigen::Vector3d& w) -> Eigen::Vector3d { return W * (M - dr * w); };
  for (int s = 0; s < kSubSteps; ++s) {
    const Eigen::Vector3d w = vb.ang_vel;
    const Eigen::Vector3d k1 = alpha(w);
    const Eigen::Vector3d k2 = alpha(w + 0.5 * k1);
    const Eigen::Vector3d k3 = alpha(w + 0.5 * k2);
    const Eigen::Vector3d k4 = alpha(w + k3);
    vb.ang_vel = w + (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
    vb.quat_dot = 0.5 * (computeQuatProductMatrix(vb.quat) * vb.ang_vel);
    // Adding increments lets the quaternion's length drift from 1; StepBody normalises a copy
    // before using it.
    for (int i = 0; i < 4; ++i) vb.quat[i] = vb.quat[i] + 0.01 * vb.quat_dot[i] * 0.001;
  }
}

void ComputeTargetPose(RobotSide& side, const Eigen::Vector3d& F, const Eigen::Vector3d& M) {
  StepBody(side, F, M, true);
}

void StepBody(RobotSide& side, const Eigen::Vector3d& F, const Eigen::Vector3d& M,
              bool integrate) {
  // A step that moves no body still finds out whether integrating would
  // have made the body non-finite (a non-finite damping, say), and then makes
  // non-finite targets as integrating would have: a run of them stays one
  // run for the limiter through such steps (the body reset after a held
  // step would otherwise give a finite target there and start it anew).
  if (!integrate) {
    const VBModelStates kept = side.vb_states;
    ComputeVBPos(side, F);
    ComputeVBQuat(side, M);
    const VBModelStates& would = side.vb_states;
    const bool finite = would.pos.allFinite() && would.vel.allFinite() &&
                        would.quat.allFinite() && would.ang_vel.allFinite();
    side.vb_states = kept;
    if (!finite) {
      side.target_pose.fill(std::numeric_limits<double>::quiet_NaN());
      side.target_vel.fill(std::numeric_limits<double>::quiet_NaN());
      return;
    }
  }
  if (integrate) ComputeVBPos(side, F);
  const double c = side.shared->scale;
  CheckScale(c);
  const VBModelStates& vb = side.vb_states;
  // With a scale of 0.3, a TCP at 0.50 m and a body at 0.60 m give a target at 0.53 m.
  for (int i = 0; i < 3; ++i) side.target_pose[i] = (1.0 - c) * side.tcp_pos[i] + c * vb.pos[i];

  if (integrate) ComputeVBQuat(side, M);
  Eigen::Vector4d qb = vb.quat;
  const double n2 = qb.squaredNorm();
  if (n2 > 0.0) qb /= std::sqrt(n2);
  CheckScale(c);
  const Eigen::Quaterniond body(qb[0], qb[1], qb[2], qb[3]);
  // Slerp starts at the body, hence 1 - c: with c = 0.3 it goes 0.7 of the way to the TCP, which
  // keeps the same 30 % share as the position.
  const Eigen::Quaterniond target = body.slerp(1.0 - c, side.tcp_quat);
  side.target_pose[3] = target.w();
  side.target_pose[4] = target.x();
  side.target_pose[5] = target.y();
  side.target_pose[6] = target.z();

  for (int i = 0; i < 3; ++i) {
    side.target_vel[i] = c * vb.vel[i];
    side.target_vel[3 + i] = c * vb.ang_vel[i];
  }
}

void LockVB(RobotSide& side, Vector6d& vb_wrench) {
  side.pose_safe = false;
  VBModelStates& vb = side.vb_states;
  vb.vel.setZero();
  vb.ang_vel.setZero();
  vb.quat_dot.setZero();
  vb_wrench.setZero();
  // last_safe_pose holds its quaternion w first, the body's own order, so the elements are copied
  // straight across.
  const Pose& p = side.last_safe_pose;
  vb.pos = Eigen::Vector3d(p[0], p[1], p[2]);
  vb.quat = Eigen::Vector4d(p[3], p[4], p[5], p[6]);
}

Eigen::Matrix<double, 4, 3> computeQuatProductMatrix(const Eigen::Vector4d& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  Eigen::Matrix<double, 4, 3> G;
  // The quaternion product (0, omega) * q written as a matrix; body-frame rates would need the
  // off-diagonal signs of the lower three rows flipped. For q = (1, 0, 0, 0) those rows are the
  // identity.
  G << -x, -y, -z,
        w,  z, -y,
       -z,  w,  x,
        y, -x,  w;
  return G;
}

Eigen::Matrix3d computeCrossProductMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d S;
  S << 0.0, -v.z(), v.y(),
       v.z(), 0.0, -v.x(),
       -v.y(), v.x(), 0.0;
  return S;
}

}  // namespace qev_client
}  // namespace oxbrin
