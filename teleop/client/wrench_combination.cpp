/*
 * Adds up the force and moment terms that drive a virtual body and zeroes the axes the lock
 * command names. The WAN function picks its sum by role. The two LAN functions first build the
 * incoming sum, write a damping value into the leader's shared parameters, and then hand the sum
 * to ApplyAxisLock. Damping is therefore worked out before the leader's own wrench is added and
 * before an axis is zeroed.
 */
#include "teleop/client/wrench_combination.h"

#include <algorithm>
#include <stdexcept>

#include <Eigen/Geometry>

#include "teleop/client/guards.h"
#include "teleop/client/tags.h"

namespace oxbrin {
namespace qev_client {

Eigen::Vector3d ApplyAxisLock(const qev::AxisLock& lock, WrenchPart part, const Eigen::Vector3d& s,
                              const RobotSide& side) {
  // A wrench holds its force in elements 0 to 2 and its moment in 3 to 5.
  const int at = part == WrenchPart::kForce ? 0 : 3;
  const std::array<bool, 3>& k =
      part == WrenchPart::kForce ? lock.lock_trans_axis : lock.lock_ori_axis;
  const Eigen::Vector3d e_w = side.ext_wrench.segment<3>(at);
  switch (lock.coord) {
    case qev::CoordType::TCP: {
      const Eigen::Matrix3d R = side.tcp_quat.toRotationMatrix();
      // R turns TCP coordinates into world ones, so its transpose brings s into the TCP frame. The
      // side's own part is added before the zeroing, so a locked axis loses that as well.
      Eigen::Vector3d v = side.ext_wrench_tcp.segment<3>(at) + R.transpose() * s;
      for (int i = 0; i < 3; ++i) {
        if (k[i]) v[i] = 0.0;
      }
      return R * v;
    }
    case qev::CoordType::WORLD: {
      Eigen::Vector3d v = e_w + s;
      for (int i = 0; i < 3; ++i) {
        if (k[i]) v[i] = 0.0;
      }
      return v;
    }
    case qev::CoordType::UNKNOWN:
    default:
      return e_w + s;
  }
}

Eigen::Vector3d CombineWanWrench(qev::Role role, const qev::AxisLock& lock, WrenchPart part,
                                 const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                 const RobotSide& side) {
  switch (role) {
    case qev::Role::WAN_TELEOP_FOLLOWER:
      return side.ext_wrench.segment<3>(part == WrenchPart::kForce ? 0 : 3) + a + b;
    case qev::Role::WAN_TELEOP_LEADER:
      return ApplyAxisLock(lock, part, a + b, side);
    default: {
      // Read as unsigned, a negative role becomes a huge number, fails the size test and is
      // printed as a number instead of indexing the table.
      const unsigned int r = static_cast<unsigned int>(role);
      const std::string name = r < qev::RoleTypeStr.size() ? qev::RoleTypeStr[r] : std::to_string(r);
      throw std::logic_error(std::string(qev::tag::kTransparentWAN) + " Invalid role:" + name);
    }
  }
}

Eigen::Vector3d CombineLanForce(const Eigen::Vector3d& f_rep, const LanCouplingInputs& in,
                                const qev::AxisLock& lock, RobotSide& leader,
                                const RobotSide& follower) {
  Eigen::Vector3d s = f_rep;
  if (in.engaged) {
    s = f_rep + in.wrench_feedback_scale * follower.ext_wrench.head<3>();
    if (f_rep.norm() <= 0.5) s += in.user_repulsive_force;
  }
  const double n = s.norm();
  VBSharedParams& shared = *leader.shared;
  // The ramp meets its cap without a jump: |s| = 2 gives 42.5, and from |s| = 4.5 on it stays at
  // 67.5.
  shared.trans_damping = 10.0 * n > 45.0 ? 67.5 : 22.5 + 10.0 * n;
  // Comes after the ramp because it must override it.
  if (IsJntVelLarge(leader) || IsJntVelLarge(follower)) shared.trans_damping = 90.0;
  return ApplyAxisLock(lock, WrenchPart::kForce, s, leader);
}

Eigen::Vector3d CombineLanMoment(const Eigen::Vector3d& m_rep, const Eigen::Vector3d& f_rep,
                                 const LanCouplingInputs& in, const qev::AxisLock& lock,
                                 RobotSide& leader, const RobotSide& follower) {
  Eigen::Vector3d s;
  VBSharedParams& shared = *leader.shared;
  if (!in.engaged) {
    s = m_rep;
    shared.rot_damping = std::min(0.75 + 2.5 * (m_rep.norm() + f_rep.norm()), 40.75);
  } else {
    s = m_rep + in.wrench_feedback_scale * follower.ext_wrench.tail<3>();
    // With |f_rep| = 2, |s| = 1 and a follower force of 10 this gives 0.75 + 2.5 * (2 + 1 + 1) =
    // 10.75. The cap is reached when the bracket comes to 16.
    shared.rot_damping = std::min(
        0.75 + 2.5 * (f_rep.norm() + s.norm() + 0.1 * follower.ext_wrench.head<3>().norm()),
        40.75);
  }
  return ApplyAxisLock(lock, WrenchPart::kMoment, s, leader);
}

}  // namespace qev_client
}  // namespace oxbrin
