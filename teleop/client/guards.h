#pragma once
// The three guards that keep a side's arm away from configurations in which
// free dragging would end badly: the repulsive wrench (away from full stretch
// and from the wrist joints' limits), the joint-limit guard (locks the virtual
// body when the driving force pushes a joint further into its limit or into
// the stretched-shoulder '-|' pose) and the joint-speed guard. Warnings are
// written only in the steps the caller lets warn (`warn`): one step a second,
// by a rate limit on the step's time.
// All three need a 7-joint arm (CheckArmJoints).

#include <cstdint>

#include "teleop/client/robot_side.h"

namespace oxbrin {
namespace qev_client {

// World-frame repulsive wrench of the side (force N, then moment Nm) from its
// link frames, TCP, flange and joint states of this cycle. Never throws.
Vector6d ComputeRepulsiveWrench(const RobotSide& side, bool warn);

// Locks the side's virtual body (and then `also_lock`'s, when given: the LAN
// follower holds the leader too) wherever the force part of vb_wrench, read
// once at the start, pushes a joint of A1 to A4 further into a near limit or
// the arm into the '-|' pose. A lock zeroes vb_wrench.
void JntLimitAvoidance(RobotSide& side, Vector6d& vb_wrench, bool warn,
                       RobotSide* also_lock = nullptr);

// Whether a joint moves faster than 0.75 of its speed limit (the elbow joint
// A4: 0.55).
bool IsJntVelLarge(const RobotSide& side);

}  // namespace qev_client
}  // namespace oxbrin
