/*
 * Turns one side's joint and link state into protection near joint limits and singular poses.
 * ComputeRepulsiveWrench returns a smooth wrench that grows as the elbow stretches or a wrist
 * joint nears its limit. JntLimitAvoidance instead judges the direction of the wrench it is given
 * and locks the virtual body when its tests say so. IsJntVelLarge stands apart from both and only
 * reports. They read joint states, link poses and the TCP from RobotSide, which must therefore
 * belong to the same step. The warn flags switch log lines and leave the results alone.
 */
#include "teleop/client/guards.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <Eigen/Geometry>
#include <spdlog/spdlog.h>

#include "teleop/client/virtual_body.h"
#include "teleop/rt/velocity_guard.h"

namespace oxbrin {
namespace qev_client {

namespace {

constexpr double kElbowZone = 0.05;          // m
constexpr double kElbowMaxForce = 25.0;      // N
constexpr double kElbowDamping = 22.5;       // N·s/m
constexpr double kWristZone = 0.17453292519943295;  // 10 deg
constexpr double kWristMaxMoment = 3.0;      // Nm
constexpr double kWristSingularCentre = 1.3788101090755203;  // 79 deg
// Equals -6 / kWristZone, so this curve is as steep as the one at a joint limit; centred on 79
// deg, it does most of its rise between 74 and 84 deg.
constexpr double kWristSingularSlope = -34.37746770784939;
constexpr double kLimitZone = 0.17976891295541597;  // 10.3 deg
constexpr double kShoulderZone = 0.2617993877991494;  // 15 deg
constexpr double kUpperArmTurn = 1.2217304763960306;  // 70 deg
constexpr double kAngle150 = 2.6179938779914944;
constexpr double kAngle30 = 0.5235987755982988;
// Words of a side's warnings.
struct Words {
  const char* elbow;     // "<context> ... robot <SN> is near elbow singularity!"
  const char* joint;     // "<context> Joint [Ak] of ... robot <SN> ..."
  const char* singular;  // "<context> ... robot <SN> is near '-|' singular pose!"
};

Words WordsOf(SideKind kind) {
  switch (kind) {
    case SideKind::kLanLeader:
      return {" Leader robot ", "] of leader robot ", " leader robot "};
    case SideKind::kLanFollower:
      return {" Follower robot ", "] of follower robot ", " Follower robot "};
    case SideKind::kWan:
    default:
      return {" Local robot ", "] of local robot ", " Local robot "};
  }
}

void Lock(RobotSide& side, Vector6d& vb_wrench, RobotSide* also_lock) {
  LockVB(side, vb_wrench);
  if (also_lock != nullptr) LockVB(*also_lock, vb_wrench);
}

void WarnJoint(const RobotSide& side, std::size_t k, const char* ending) {
  spdlog::warn("{} Joint [A{}{}{}{}", SideContext(side.kind), k, WordsOf(side.kind).joint,
               side.serial_number, ending);
}

}  // namespace

Vector6d ComputeRepulsiveWrench(const RobotSide& side, bool warn) {
  Vector6d wrench = Vector6d::Zero();

  // Elbow: pull the TCP toward the shoulder as the arm nears full stretch.
  const double d = (side.link_pos[5] - side.link_pos[1]).norm();
  const double L = side.ref_arm_length;
  const double margin = L - d;
  if (margin < kElbowZone && warn) {
    spdlog::warn("{}{}{} is near elbow singularity!", SideContext(side.kind),
                 WordsOf(side.kind).elbow, side.serial_number);
  }
  Eigen::Vector3d u = side.link_pos[1] - side.tcp_pos;
  const double u2 = u.squaredNorm();
  // With the TCP exactly on link_pos[1] there is no direction to pull in; u stays zero, which
  // avoids a division by zero.
  if (u2 > 0.0) u /= std::sqrt(u2);
  const double L1 = L - kElbowZone;
  // Logistic curve centred half a zone before full stretch: x runs from 3 at L1 to -3 at L. The
  // pull is about 1.2 N at the zone's edge, 12.5 N in the middle and 23.8 N at d = L. It is not
  // cut off outside the zone but fades out, to about 0.003 N at 0.1 m before full stretch.
  const double x = (d - (L1 + L) * 0.5) * (-6.0 / (L - L1));
  const double f = 1.0 / (std::exp(x) + 1.0) * kElbowMaxForce;
  Eigen::Vector3d force = f * u;
  // Damping, unlike the pull, acts only inside the zone. It opposes the whole TCP velocity, not
  // just the part along u: 0.1 m/s gives 2.25 N.
  if (margin < kElbowZone) {
    const std::array<double, 6>& v = side.states.tcp_velocity;
    force -= kElbowDamping * Eigen::Vector3d(v[0], v[1], v[2]);
  }
  wrench.head<3>() = force;

  // Wrist: twist joints A5, A6, A7 away from their position limits.
  const std::size_t e = side.info.DoF_e;
  double tau[3];
  for (int w = 0; w < 3; ++w) {
    const std::size_t j = e + 4 + w;
    const double q = side.states.link_position[j];
    // The sign of q picks the limit to push away from. On the upper side the moment is negative:
    // about -0.14 Nm at lo, -1.5 Nm midway and -2.86 Nm at hi.
    if (q > 0.0) {
      const double hi = side.info.q_upper[j];
      const double lo = hi - kWristZone;
      double xq = (q - (hi + lo) * 0.5) * (-6.0 / (hi - lo));
      // Only A6 (w = 1) at positive angles switches to the curve around 79 deg; it then replaces
      // the one at the upper limit.
      if (w == 1 && side.limit_wrist_singular.load()) {
        xq = (q - kWristSingularCentre) * kWristSingularSlope;
      }
      tau[w] = 1.0 / (std::exp(xq) + 1.0) * (-kWristMaxMoment);
    } else {
      const double lo = side.info.q_lower[j];
      const double hi = lo + kWristZone;
      // Mirror image of the upper side: the slope is positive, so xq is -3 at q = lo and the
      // moment is about +2.86 Nm there.
      const double xq = (q - (lo + hi) * 0.5) * (6.0 / (hi - lo));
      tau[w] = 1.0 / (std::exp(xq) + 1.0) * kWristMaxMoment;
    }
  }
  const Eigen::Matrix3d flange_rot = side.flange_quat.toRotationMatrix();
  // Each moment acts along its joint's axis, taken as a column of a rotation matrix; the sum is
  // one moment vector in the frame those rotations map into.
  wrench.tail<3>() = tau[0] * side.link_rot[4].col(2) + tau[1] * side.link_rot[5].col(1) +
                     tau[2] * flange_rot.col(2);
  return wrench;
}

void JntLimitAvoidance(RobotSide& side, Vector6d& vb_wrench, bool warn,
                       RobotSide* also_lock) {
  // A copy, not a reference: the tests below keep judging the force as it came in, whatever an
  // earlier lock does to vb_wrench.
  const Eigen::Vector3d F = vb_wrench.head<3>();
  const Eigen::Vector3d& p = side.tcp_pos;
  const Eigen::Vector3d& l2 = side.link_pos[1];
  const Eigen::Vector3d& l3 = side.link_pos[2];
  const Eigen::Vector3d& l4 = side.link_pos[3];
  const Eigen::Vector3d& l6 = side.link_pos[5];
  const double eps = DBL_EPSILON;
  const std::size_t e = side.info.DoF_e;

  // The quantity each of joints A1 to A4 tests (A5 to A7 never lock).
  const double a1 = p.cross(F).dot(l2);
  const double a2 = F.dot(l2);
  const double a3 = (p - l3).cross(F).dot(l4 - l2);
  const double a4 = (l6 - l2).dot(F);

  const std::size_t arm = side.info.DoF - side.info.DoF_e;
  for (std::size_t k = 1; k <= arm; ++k) {
    const std::size_t j = e + k - 1;
    const double q = side.states.link_position[j];
    // The distance is absolute, so a joint slightly past its limit still counts. With an upper
    // limit of 2.80 rad, 2.65 is inside the zone (0.15 < 0.18) and 2.60 is not.
    if (std::fabs(q - side.info.q_upper[j]) < kLimitZone) {
      bool lock = false;
      switch (k) {
        case 1: lock = a1 > eps; break;
        case 2: lock = a2 < eps; break;
        case 3: lock = a3 > eps; break;
        case 4: lock = a4 < eps; break;
        default: break;
      }
      if (lock) Lock(side, vb_wrench, also_lock);
      if (warn) WarnJoint(side, k, " is near joint upper limit!");
    }
    if (std::fabs(q - side.info.q_lower[j]) < kLimitZone) {
      bool lock = false;
      // A1 and A3 reverse their comparison against the upper limit, while A2 and A4 keep theirs. A
      // zero force gives 0 < eps and so locks here.
      switch (k) {
        case 1: lock = a1 < eps; break;
        case 2: lock = a2 < eps; break;
        case 3: lock = a3 < eps; break;
        case 4: lock = a4 < eps; break;
        default: break;
      }
      if (lock) Lock(side, vb_wrench, also_lock);
      if (warn) WarnJoint(side, k, " is near joint lower limit!");
    }
  }

  // The '-|' pose: shoulder joint A2 near zero with the upper arm turned far.
  if (std::fabs(side.states.link_position[e + 1]) < kShoulderZone) {
    const double q3 = side.states.link_position[e + 2];
    if (q3 < -kUpperArmTurn || q3 > kUpperArmTurn) {
      const Eigen::Vector3d y3 = side.link_rot[2].col(1);
      const double den = F.norm() * y3.norm();
      // A zero force has no direction and never locks; the cosine of a
      // rounded product may leave [-1, 1] and is clamped back.
      if (den > 0.0 && std::isfinite(den)) {
        const double cosine = std::min(1.0, std::max(-1.0, F.dot(y3) / den));
        const double theta = std::acos(cosine);
        // Only a force within 30 deg of one direction stays unlocked: -y3 when q3 is negative, +y3
        // when it is positive. A force along y3 has theta = 0, which locks at q3 = -80 deg but not
        // at +80 deg; one at 90 deg locks in both cases.
        const bool lock = q3 < -kUpperArmTurn ? theta <= kAngle150 : theta >= kAngle30;
        if (lock) Lock(side, vb_wrench, also_lock);
      }
      if (warn) {
        spdlog::warn("{}{}{} is near '-|' singular pose!", SideContext(side.kind),
                     WordsOf(side.kind).singular, side.serial_number);
      }
    }
  }
}

bool IsJntVelLarge(const RobotSide& side) {
  // The joint index counts the DoF_e entries ahead of the arm, so with DoF_e = 2 the elbow is
  // index 5.
  const qev::rt::VelocityGuard guard(0.75, side.info.DoF_e + 3, 0.55);  // the elbow A4: 0.55
  return guard.Tripped(side.states.link_velocity, side.info.dq_limit, side.info.DoF);
}

}  // namespace qev_client
}  // namespace oxbrin
