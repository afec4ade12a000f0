#pragma once
// One robot of a joint, Cartesian or device teleoperation: the robot and the
// facts read from it once, when it is connected. A class derives from Side
// the record its step keeps for each robot, and its step law runs over the
// sides of a unit: one side per robot, two for a leader-follower pair
// (indexed by PairSide), so that nothing is written once for the leader and
// again for the follower.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "robot/data.h"
#include "robot/robot.h"
#include "teleop/rt/clock.h"
#include "teleop/rt/command_limiter.h"

namespace oxbrin {
namespace qev {
namespace frame {

using RobotPtr = std::shared_ptr<oxbrin::zul::Robot>;

// The robots of a leader-follower pair, as indices of its sides.
enum PairSide : std::size_t { kLeader = 0, kFollower = 1 };
constexpr std::size_t kPairSides = 2;

// The other robot of a pair.
constexpr std::size_t Partner(std::size_t side) { return kFollower - side; }

struct Side {
  RobotPtr robot;
  oxbrin::zul::RobotInfo info;  // fixed facts, read by the step
};

// The end of a step that streams to every side of a unit: each side's target
// (targets[i] for side i) goes through the side's command limiter with the
// side's feed-forward `vel` and `acc`; a non-finite target or feed-forward
// holds that robot's last command, and a long run of them ends the unit
// (rt::CheckHeldRun with `tag`). Once every side has a command,
// stream(side) runs for each side in order. Allocates nothing.
template <typename SideT, std::size_t N, typename Targets, typename Stream>
void LimitAndStream(std::array<SideT, N>& sides, const Targets& targets, const char* tag,
                    Stream&& stream) {
  const int64_t now = rt::MonotonicNs();
  std::array<rt::LimitOutcome, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = rt::LimitWithFeedForward(sides[i].limiter, targets[i], sides[i].vel, sides[i].acc,
                                      now);
  }
  for (std::size_t i = 0; i < N; ++i) rt::CheckHeldRun(out[i], tag, sides[i].info.serial_number);
  for (const SideT& s : sides) {
    if (!s.limiter.has_command()) return;
  }
  for (SideT& s : sides) stream(s);
}

}  // namespace frame
}  // namespace qev
}  // namespace oxbrin
