#pragma once
// Ready-made hand motions for demos and the oxbrin-sim options: a joint
// swinging about the arm's posture, or the TCP going round a circle, each
// starting where the arm is and easing in over the first second.

#include <optional>
#include <string>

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

}  // namespace sim
}  // namespace oxbrin
