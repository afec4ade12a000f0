#pragma once
// Dynamics of the simulated arm: a joint-space body (one inertia per joint)
// pulled by the controller's impedance law, the hand, injected forces and
// contacts, advanced by a linearly implicit Euler step that stays stable at
// 1 kHz for any stiffness the arm meets. Plain functions, no state: the arm
// (sim_arm.cpp) and the environment (sim_environment.cpp) compose them.

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sim/sim_types.h"

namespace oxbrin {
namespace sim {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

// Damping of a spring `k` with damping ratio `zeta` on a mass `mass`:
// 2 zeta sqrt(k mass).
double DampingFromRatio(double k, double zeta, double mass = 1.0);

// One step of M ddq = tau(q, dq), linearly implicit:
// (M + dt D + dt^2 K) dv = dt (tau - dt K dq), dq += dv, q += dt dq. `tau`
// is the total generalised force at the current state, `K` and `D` its
// (positive) stiffness and damping with respect to q and dq, M the joint-space
// mass matrix. The equilibrium (tau = 0) is exact whatever K and D are.
// A joint that would leave [lower, upper] is stopped at the limit and held
// there (its velocity zero) while the others move on: the limit takes the
// force, as a joint's end stop does.
void ImplicitEulerStep(Eigen::VectorXd& q, Eigen::VectorXd& dq, const Eigen::VectorXd& tau,
                       const Eigen::MatrixXd& M, const Eigen::MatrixXd& K,
                       const Eigen::MatrixXd& D, double dt, const Eigen::VectorXd& lower,
                       const Eigen::VectorXd& upper);

// Keeps q within [lower, upper]; a joint held at a limit stops moving into it.
void ClampToLimits(Eigen::VectorXd& q, Eigen::VectorXd& dq, const Eigen::VectorXd& lower,
                   const Eigen::VectorXd& upper);

// Index of the first joint whose speed exceeds its limit, or -1.
int OverspeedJoint(const Eigen::VectorXd& dq, const Eigen::VectorXd& limit);

// Joint impedance law, gains per joint: K (q_d - q), each term clamped to
// +-max_spring, plus D (dq_d - dq) + M ddq_d.
Eigen::VectorXd JointImpedanceTorque(const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                     const Eigen::VectorXd& q_d, const Eigen::VectorXd& dq_d,
                                     const Eigen::VectorXd& ddq_d, const Eigen::VectorXd& K,
                                     const Eigen::VectorXd& D, const Eigen::MatrixXd& M,
                                     const Eigen::VectorXd& max_spring);

// blockdiag(R diag(k[0..2]) R^T, R diag(k[3..5]) R^T): axis gains given in a
// frame with orientation R, expressed in the world frame.
Matrix6 GainsInWorld(const Eigen::Matrix3d& R, const Vector6& k);

// Wrench (world frame, about the TCP) of a spring-damper pulling a TCP at
// pose `T` with twist `v` towards `target` moving with `v_target`: K e + D
// (v_target - v), e = PoseError(T, target). The spring part, seen in the TCP
// frame, is clamped per axis to +-max_spring. `K` and `D` are world-frame
// gains (GainsInWorld).
Vector6 SpringDamperWrench(const Eigen::Isometry3d& T, const Vector6& v,
                           const Eigen::Isometry3d& target, const Vector6& v_target,
                           const Matrix6& K, const Matrix6& D, const Vector6& max_spring);

// A point against a wall: depth behind the plane (0 when in free space) and
// the force on the point (world), stiffness x depth plus damping x the speed
// going in, never pulling.
struct WallContact {
  double depth = 0.0;
  Eigen::Vector3d force = Eigen::Vector3d::Zero();
};
WallContact ContactWithWall(const SimWall& wall, const Eigen::Vector3d& p,
                            const Eigen::Vector3d& v);

// Null-space projector of a Jacobian: I - J^T (J J^T + damping I)^-1 J.
// Symmetric, so null-space torques and task wrenches never balance each
// other: at rest both vanish, whatever the mass matrix.
Eigen::MatrixXd NullSpaceProjector(const Eigen::Matrix<double, 6, Eigen::Dynamic>& J,
                                   double damping = 1e-6);

// Share (0, 1] of a null-space spring's pull that keeps the self-motion it
// drives within `v_max` per joint: the pull k e (e the posture error),
// projected by N, moves the joints at N k e / d against the damping d, and
// the share scales it down until no joint of that velocity exceeds its
// v_max (velocity saturation: far from the posture the joints move at a
// bounded speed, near it the spring acts whole). 1 for a non-positive k or d.
double NullSpacePullShare(const Eigen::MatrixXd& N, const Eigen::VectorXd& e, double k, double d,
                          const Eigen::VectorXd& v_max);

// Apparent mass along each Cartesian axis: the diagonal of
// (J M^-1 J^T)^-1, kept within [lo, hi] near singularities.
Vector6 ApparentMass(const Eigen::Matrix<double, 6, Eigen::Dynamic>& J, const Eigen::MatrixXd& M,
                     double lo = 0.05, double hi = 50.0);

// First-order low-pass: y += (x - y) (1 - exp(-dt / tau)).
void LowPass(Vector6& y, const Vector6& x, double dt, double tau);

}  // namespace sim
}  // namespace oxbrin
