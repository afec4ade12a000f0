#pragma once
// Ready-made hand motions for demos and the oxbrin-sim options: a joint
// swinging about the arm's posture, or the TCP going round a circle, each
// starting where the arm is and easing in over the first second. And the
// hand paths that tests and examples give: a joint sine about a posture, or
// waypoints of the joints or of the TCP.

#include <optional>
#include <string>
#include <vector>

#include "sim/sim_types.h"

namespace oxbrin {
namespace sim {

// One scripted hand motion.
struct HandScript {
  enum class Kind { kJoint, kCircle } kind = Kind::kJoint;
  std::size_t joint = 0;   // kJoint: index of the joint (0-based)
  double amplitude = 0.0;  // kJoint: rad (m for a prismatic axis)
  double radius = 0.0;     // kCircle: m, in the world's horizontal plane
  double period_s = 4.0;   // one swing or one round
  double stiffness = 0.0;  // the hand's spring; 0: SimHand's default
};

// Parses "joint:N:AMPLITUDE:PERIOD" (N counted from 1) or
// "circle:RADIUS:PERIOD"; nothing (and `error` set) when malformed.
std::optional<HandScript> ParseHandScript(const std::string& text, std::string& error);

// The hand for a script, about the arm's joint positions `q` and TCP pose
// `tcp` (x y z qw qx qy qz) at the start; std::invalid_argument when the
// joint index is outside q.
SimHand MakeScriptedHand(const HandScript& script, const std::vector<double>& q,
                         const std::array<double, 7>& tcp);

// A hand pulling the joints along a sine about `center`, with each joint's
// own amplitude (rad); std::invalid_argument unless both lists have `dof`
// values and the period is positive and finite.
SimHand MakeJointSineHand(const std::vector<double>& center, const std::vector<double>& amplitude,
                          double period_s, std::size_t dof);

// A hand pulling the joints through `points` (each of `dof` values) reached
// at `times` (s), linear in between and held before the first and after the
// last; std::invalid_argument unless the lists are non-empty and of equal
// length, the times finite and increasing, and every point of `dof` values.
SimHand MakeJointWaypointHand(const std::vector<double>& times,
                              const std::vector<std::vector<double>>& points, std::size_t dof);

// The same for the TCP: each pose x y z qw qx qy qz in the world frame (a
// zero quaternion pulls the position only).
SimHand MakeTcpWaypointHand(const std::vector<double>& times,
                            const std::vector<std::vector<double>>& poses);

}  // namespace sim
}  // namespace oxbrin
