#pragma once
// Combination of the wrenches that drive a virtual body, with the axis locks
// applied in it, and the damping adaptation of the LAN client's bodies.

#include <Eigen/Core>

#include "teleop/client/robot_side.h"
#include "teleop/client/types.h"
#include "teleop/rt/mailbox.h"

namespace oxbrin {
namespace qev_client {

// The axis-lock command in force: the caller's thread sets it, the step
// reads it once per combination (the kit's hand-off to the step,
// teleop/rt/mailbox.h). Set replaces it; it takes effect in the next
// combination. Get (any thread) and Read (the step) give the one in force.
class AxisLockCmd : public qev::rt::Mailbox<qev::AxisLock> {
 public:
  void Set(const qev::AxisLock& cmd) { Post(cmd); }
};

// Which part of a wrench a combination works on.
enum class WrenchPart { kForce, kMoment };

// Applies the lock `lock` to the incoming sum s of one wrench part of `side`:
// TCP frame: the side's TCP-frame part plus s turned into the TCP frame,
// locked axes zeroed, turned back; WORLD: the side's world-frame part plus s,
// locked axes zeroed; UNKNOWN: the plain sum.
Eigen::Vector3d ApplyAxisLock(const qev::AxisLock& lock, WrenchPart part, const Eigen::Vector3d& s,
                              const RobotSide& side);

// WAN combination of a + b for the side: a follower adds its own world-frame
// part and ignores the lock; a leader applies it. Any other role: std::logic_error
// "[oxbrin::qev::TransparentCartesianTeleopWAN] Invalid role:<name>".
Eigen::Vector3d CombineWanWrench(qev::Role role, const qev::AxisLock& lock, WrenchPart part,
                                 const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                 const RobotSide& side);

// What the LAN combination reads of the client in one call.
struct LanCouplingInputs {
  bool engaged = false;
  double wrench_feedback_scale = 1.0;
  Eigen::Vector3d user_repulsive_force = Eigen::Vector3d::Zero();  // world frame, N
};

// LAN force: the repulsive force f_rep plus, while engaged, the scaled
// follower force and (only while |f_rep| <= 0.5 N) the user force; sets the
// shared translational damping from that sum (90 when a joint of either robot
// is too fast), then adds the leader's own force and applies the lock.
Eigen::Vector3d CombineLanForce(const Eigen::Vector3d& f_rep, const LanCouplingInputs& in,
                                const qev::AxisLock& lock, RobotSide& leader,
                                const RobotSide& follower);

// LAN moment: the repulsive moment m_rep plus, while engaged, the scaled
// follower moment; sets the shared rotational damping, then adds the leader's
// own moment and applies the lock.
Eigen::Vector3d CombineLanMoment(const Eigen::Vector3d& m_rep, const Eigen::Vector3d& f_rep,
                                 const LanCouplingInputs& in, const qev::AxisLock& lock,
                                 RobotSide& leader, const RobotSide& follower);

}  // namespace qev_client
}  // namespace oxbrin
