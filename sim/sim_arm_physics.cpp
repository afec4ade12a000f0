/*
 * Computes the forces on the simulated arm and advances its joints by one time step. The functions
 * keep no state, so results depend on the arguments alone. Gains, damping and pose errors become
 * spring-damper torques or wrenches, and the caller combines these with contact forces into one
 * joint torque. ImplicitEulerStep takes that torque together with its stiffness and damping
 * matrices and updates position and velocity within the joint limits.
 */
#include "sim/sim_arm_physics.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "sim/sim_kinematics.h"

namespace oxbrin {
namespace sim {

// A zeta of 1 is critical damping. With k 100, zeta 0.7 and mass 4 the result is 2 * 0.7 * 20 =
// 28; negative inputs count as zero to keep the root real.
double DampingFromRatio(double k, double zeta, double mass) {
  return 2.0 * zeta * std::sqrt(std::max(0.0, k) * std::max(0.0, mass));
}

void ImplicitEulerStep(Eigen::VectorXd& q, Eigen::VectorXd& dq, const Eigen::VectorXd& tau,
                       const Eigen::MatrixXd& M, const Eigen::MatrixXd& K,
                       const Eigen::MatrixXd& D, double dt, const Eigen::VectorXd& lower,
                       const Eigen::VectorXd& upper) {
  const Eigen::Index n = q.size();
  // The torque is taken at the end of the step, which keeps stiff springs stable at a large dt.
  // For one joint with M 1, K 100, D 0, dt 0.1, tau 1 and dq 0, A is 2 and b is 0.1, so the speed
  // rises by 0.05 where an explicit step gives 0.1.
  const Eigen::MatrixXd A = M + dt * D + (dt * dt) * K;
  const Eigen::VectorXd b = dt * (tau - dt * K * dq);
  // Active set: a locked joint ends the step on its limit, the others solve
  // the system with the locked ones' velocity change imposed.
  std::vector<double> locked(static_cast<std::size_t>(n), 0.0);  // 0: free, else the limit
  Eigen::VectorXd dv = Eigen::VectorXd::Zero(n);
  // Locks are never released, so each repeated pass has at least one more locked joint and n + 1
  // passes are enough.
  for (int pass = 0; pass <= n; ++pass) {
    std::vector<Eigen::Index> free_idx, lock_idx;
    for (Eigen::Index i = 0; i < n; ++i) {
      (locked[static_cast<std::size_t>(i)] != 0.0 ? lock_idx : free_idx).push_back(i);
    }
    Eigen::VectorXd dv_l(static_cast<Eigen::Index>(lock_idx.size()));
    for (std::size_t k = 0; k < lock_idx.size(); ++k) {
      const Eigen::Index i = lock_idx[k];
      const double limit = locked[static_cast<std::size_t>(i)] > 0.0 ? upper[i] : lower[i];
      // Solves q + dt * (dq + dv) = limit. With q 0.9, limit 1.0, dt 0.1 and dq 3, dv is -2 and
      // the joint arrives at speed 1.
      dv_l[static_cast<Eigen::Index>(k)] = (limit - q[i]) / dt - dq[i];
    }
    const auto nf = static_cast<Eigen::Index>(free_idx.size());
    Eigen::MatrixXd Aff(nf, nf);
    Eigen::VectorXd bf(nf);
    for (Eigen::Index r = 0; r < nf; ++r) {
      bf[r] = b[free_idx[r]];
      for (Eigen::Index c = 0; c < nf; ++c) Aff(r, c) = A(free_idx[r], free_idx[c]);
      for (std::size_t k = 0; k < lock_idx.size(); ++k) {
        bf[r] -= A(free_idx[r], lock_idx[k]) * dv_l[static_cast<Eigen::Index>(k)];
      }
    }
    const Eigen::VectorXd dv_f = nf > 0 ? Eigen::VectorXd(Aff.ldlt().solve(bf)) : Eigen::VectorXd();
    for (Eigen::Index r = 0; r < nf; ++r) dv[free_idx[r]] = dv_f[r];
    for (std::size_t k = 0; k < lock_idx.size(); ++k) dv[lock_idx[k]] = dv_l[k];
    // Lock every free joint that this step would carry out of its range.
    bool more = false;
    for (Eigen::Index i : free_idx) {
      const double v = dq[i] + dv[i];
      const double next = q[i] + dt * v;
      // The sign test leaves a joint free when it is already past its limit but moving back.
      if (next > upper[i] && v > 0.0) {
        locked[static_cast<std::size_t>(i)] = 1.0;
        more = true;
      } else if (next < lower[i] && v < 0.0) {
        locked[static_cast<std::size_t>(i)] = -1.0;
        more = true;
      }
    }
    if (!more) break;
  }
  // A failed solve leaves q and dq as they were.
  if (!dv.allFinite()) return;
  dq += dv;
  q += dt * dq;
  ClampToLimits(q, dq, lower, upper);
}

void ClampToLimits(Eigen::VectorXd& q, Eigen::VectorXd& dq, const Eigen::VectorXd& lower,
                   const Eigen::VectorXd& upper) {
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    if (q[i] < lower[i]) {
      q[i] = lower[i];
      // Only the velocity pointing further out is removed; a joint already returning keeps its
      // speed.
      dq[i] = std::max(0.0, dq[i]);
    } else if (q[i] > upper[i]) {
      q[i] = upper[i];
      dq[i] = std::min(0.0, dq[i]);
    }
  }
}

int OverspeedJoint(const Eigen::VectorXd& dq, const Eigen::VectorXd& limit) {
  for (Eigen::Index i = 0; i < dq.size(); ++i) {
    // The negated comparison also reports a NaN speed, which a plain greater-than test would miss.
    if (!(std::abs(dq[i]) <= limit[i])) return static_cast<int>(i);
  }
  return -1;
}

Eigen::VectorXd JointImpedanceTorque(const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                     const Eigen::VectorXd& q_d, const Eigen::VectorXd& dq_d,
                                     const Eigen::VectorXd& ddq_d, const Eigen::VectorXd& K,
                                     const Eigen::VectorXd& D, const Eigen::MatrixXd& M,
                                     const Eigen::VectorXd& max_spring) {
  const Eigen::VectorXd spring =
      K.cwiseProduct(q_d - q).cwiseMax(-max_spring).cwiseMin(max_spring);
  return spring + D.cwiseProduct(dq_d - dq) + M * ddq_d;
}

Matrix6 GainsInWorld(const Eigen::Matrix3d& R, const Vector6& k) {
  Matrix6 G = Matrix6::Zero();
  // Turning the frame by 90 degrees about z carries a stiffness of 1000 along its x axis to the
  // world y axis.
  G.topLeftCorner<3, 3>() = R * k.head<3>().asDiagonal() * R.transpose();
  G.bottomRightCorner<3, 3>() = R * k.tail<3>().asDiagonal() * R.transpose();
  return G;
}

Vector6 SpringDamperWrench(const Eigen::Isometry3d& T, const Vector6& v,
                           const Eigen::Isometry3d& target, const Vector6& v_target,
                           const Matrix6& K, const Matrix6& D, const Vector6& max_spring) {
  const Vector6 e = PoseError(T, target);
  Vector6 spring = K * e;
  // Clamp per axis of the TCP frame.
  const Eigen::Matrix3d R = T.linear();
  Eigen::Vector3d f = R.transpose() * spring.head<3>();
  Eigen::Vector3d m = R.transpose() * spring.tail<3>();
  f = f.cwiseMax(-max_spring.head<3>()).cwiseMin(max_spring.head<3>());
  m = m.cwiseMax(-max_spring.tail<3>()).cwiseMin(max_spring.tail<3>());
  spring.head<3>() = R * f;
  spring.tail<3>() = R * m;
  return spring + D * (v_target - v);
}

WallContact ContactWithWall(const SimWall& wall, const Eigen::Vector3d& p,
                            const Eigen::Vector3d& v) {
  WallContact c;
  const Eigen::Vector3d n = Eigen::Vector3d(wall.normal[0], wall.normal[1], wall.normal[2]);
  const Eigen::Vector3d o = Eigen::Vector3d(wall.point[0], wall.point[1], wall.point[2]);
  const double depth = -(p - o).dot(n);
  if (!(depth > 0.0)) return c;
  c.depth = depth;
  const double going_in = -v.dot(n);
  // With depth 0.01, stiffness 10000 and damping 50, entering at 0.2 gives 100 + 10 = 110. Leaving
  // at 3 gives 100 - 150, which is raised to zero because a wall cannot pull. The normal must have
  // unit length.
  const double push = wall.stiffness * depth + wall.damping * going_in;
  c.force = std::max(0.0, push) * n;
  return c;
}

Eigen::MatrixXd NullSpaceProjector(const Eigen::Matrix<double, 6, Eigen::Dynamic>& J,
                                   double damping) {
  const Eigen::Index n = J.cols();
  Matrix6 JJt = J * J.transpose();
  // Keeps the matrix invertible where the arm is singular, at the price of a slightly inexact
  // projection.
  JJt.diagonal().array() += damping;
  return Eigen::MatrixXd::Identity(n, n) - J.transpose() * JJt.ldlt().solve(J);
}

double NullSpacePullShare(const Eigen::MatrixXd& N, const Eigen::VectorXd& e, double k, double d,
                          const Eigen::VectorXd& v_max) {
  if (!(k > 0.0 && d > 0.0)) return 1.0;
  // The speed at which damping balances the full spring pull. One share for all joints keeps the
  // direction: speeds of 4 and 1 against limits of 2 give 0.5, hence 2 and 0.5.
  const Eigen::VectorXd v = N * e * (k / d);
  double share = 1.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    if (a > v_max[i]) share = std::min(share, v_max[i] / a);
  }
  return share;
}

Vector6 ApparentMass(const Eigen::Matrix<double, 6, Eigen::Dynamic>& J, const Eigen::MatrixXd& M,
                     double lo, double hi) {
  Matrix6 JJt = J * M.ldlt().solve(J.transpose());
  // A direction in which the arm cannot move would otherwise have infinite mass; the clamp to lo
  // and hi follows.
  JJt.diagonal().array() += 1e-6;
  const Matrix6 L = JJt.ldlt().solve(Matrix6::Identity());
  Vector6 m = L.diagonal();
  for (int i = 0; i < 6; ++i) m[i] = std::isfinite(m[i]) ? std::clamp(m[i], lo, hi) : hi;
  return m;
}

void LowPass(Vector6& y, const Vector6& x, double dt, double tau) {
  // When dt equals tau, y covers about 63 percent of the gap. The factor never exceeds 1, so a
  // long step cannot overshoot, and a tau of zero or less copies x.
  const double a = tau > 0.0 ? 1.0 - std::exp(-dt / tau) : 1.0;
  y += a * (x - y);
}

}  // namespace sim
}  // namespace oxbrin
