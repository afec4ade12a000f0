#pragma once
// What a joint WAN site makes of its peer's samples before they reach its
// arm, as pure functions (no link, no robot, no clock): a sample with a
// value that is not finite is dropped whole, and an activated step takes
// each joint's target from the newest sample within the arm's joint limits
// and its soft-limit zone. The step's command limiter then moves the arm
// toward the targets.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "teleop/rt/joint_rules.h"
#include "teleop_msgs/msg/JointTeleopData.h"

namespace oxbrin {
namespace qev {
namespace joint_wan {

// Joint values a sample carries per field.
constexpr std::size_t kWireJoints = 7;

// Whether every position and velocity of the sample is finite.
inline bool SampleFinite(const teleop_msgs::msg::JointTeleopData& d) {
  for (std::size_t i = 0; i < kWireJoints; ++i) {
    if (!std::isfinite(d.positions()[i]) || !std::isfinite(d.velocities()[i])) return false;
  }
  return true;
}

using SoftLimit = rt::SoftLimit;

// One joint of an activated step, its arm at `q` with limits [lo, hi]: the
// peer's position `peer_q` becomes the target, with the peer's velocity
// `peer_dq` as feed-forward; a peer beyond a limit gives that limit with no
// velocity; an arm in the soft-limit zone keeps its target and no velocity.
// `target` and `vel` hold the step's values on entry (the velocity zero).
inline void FollowPeerJoint(double q, double lo, double hi, const SoftLimit& soft, double peer_q,
                            double peer_dq, double& target, double& vel) {
  if (soft.Holds(q, lo, hi)) return;
  if (peer_q < lo || peer_q > hi) {
    target = std::clamp(peer_q, lo, hi);
  } else {
    target = peer_q;
    vel = peer_dq;
  }
}

}  // namespace joint_wan
}  // namespace qev
}  // namespace oxbrin
