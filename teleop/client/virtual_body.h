#pragma once
// The virtual body of a side: a small simulated rigid body (mass, ellipsoidal
// inertia, viscous damping) pushed every 1 ms cycle by the driving wrench, and
// the motion target derived from it. The robot is sent a share `scale` of the
// way from its TCP to the body, with that share of the body's velocity.

#include <Eigen/Core>

#include "teleop/client/robot_side.h"

namespace oxbrin {
namespace qev_client {

// Sets the body's parameters: mass 0.1 kg, inertia mass 0.1 kg, the inverse
// inertia of a solid ellipsoid with the shared semi-axes, and the shared
// scale 0.3, translational damping 22.5 and rotational damping rot_damping
// (LAN 0.75, WAN 1.0). Then runs the kinematics of the reference posture
// (all joints 0, the second arm joint -1.57 rad) and stores the link2-to-link6
// distance as ref_arm_length. Errors of the kinematics pass through.
void InitVBModelParams(RobotSide& side, double rot_damping);

// Puts the body at rest on the robot: refreshes the states, then pos and quat
// from the TCP, zero velocities, and target_pose := the TCP pose. The last
// safe pose and the hold pose are the client's to set.
void InitVBModelStates(RobotSide& side);

// The same from the states already in the side (no robot read).
void ResetVBToTcp(RobotSide& side);

// One cycle (1 ms, 100 fourth-order Runge-Kutta sub-steps) of the body's
// translation under the force F (N, world frame). Nothing moves while |F| is
// at most 0.5 N.
void ComputeVBPos(RobotSide& side, const Eigen::Vector3d& F);

// One cycle of the body's rotation under the moment M (Nm, world frame), with
// the inverse inertia turned by the robot's TCP orientation. Nothing moves
// while |M| is at most 0.1 Nm.
void ComputeVBQuat(RobotSide& side, const Eigen::Vector3d& M);

// Advances the body under (F, M) and derives target_pose and target_vel.
// Throws std::runtime_error "Invalid scale <%f>" for a shared scale outside
// [DBL_EPSILON, 1] (or not a number).
void ComputeTargetPose(RobotSide& side, const Eigen::Vector3d& F, const Eigen::Vector3d& M);

// One step of the body: ComputeTargetPose when `integrate`, else the targets
// derived from the body as it is. A step that catches up on ticks missed
// during a stall (rt::CatchUp) does not integrate: the arm's states it reads
// are those of the stall's end, and integrating a period of them per missed
// tick would throw the body far ahead of the arm. Such a step makes
// non-finite targets where integrating would have made the body non-finite,
// whichever input (the wrench or the shared damping) would have done it.
void StepBody(RobotSide& side, const Eigen::Vector3d& F, const Eigen::Vector3d& M,
              bool integrate);

// Locks the body: pose_safe := false, the body at rest at last_safe_pose and
// the driving wrench `vb_wrench` zeroed. The targets are left as they are.
void LockVB(RobotSide& side, Vector6d& vb_wrench);

// The 4x3 matrix G(q), q = (w, x, y, z), with 0.5 * G(q) * w the derivative
// of q under the world-frame angular velocity w.
Eigen::Matrix<double, 4, 3> computeQuatProductMatrix(const Eigen::Vector4d& q);

// The skew-symmetric matrix [v]x with [v]x * u = v x u.
Eigen::Matrix3d computeCrossProductMatrix(const Eigen::Vector3d& v);

}  // namespace qev_client
}  // namespace oxbrin
