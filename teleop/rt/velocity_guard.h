#pragma once
// The velocity guard: whether an arm's joints move faster than a share of
// their speed limits. The classes decide what a tripped guard does (the
// joint and Cartesian classes deactivate, the transparent clients raise the
// virtual body's damping); the test itself lives here once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxbrin {
namespace qev {
namespace rt {

// How many warnings a tripped guard is worth in one step: the rule of the
// class that owns the guard.
enum class GuardWarnings {
  kOnePerStep,            // one, whatever trips
  kOnePerFastJoint,       // one per joint index fast on any arm
  kOnePerFastJointOfArm,  // one per fast joint of each arm
};

// One arm's joint velocities and their speed limits.
struct GuardedArm {
  const std::vector<double>* velocity;
  const std::vector<double>* limit;
};

class VelocityGuard {
 public:
  // Every joint may move up to `share` of its speed limit.
  explicit VelocityGuard(double share) noexcept : share_(share) {}
  // The same, with one joint (index in the robot's joint order) held to a
  // share of its own.
  VelocityGuard(double share, std::size_t joint, double joint_share) noexcept
      : share_(share), joint_(joint), joint_share_(joint_share) {}

  // Index of the first of the first n joints whose |velocity| exceeds its
  // share of its limit, or -1 when none does (n is clipped to both sizes; a
  // velocity that is not a number trips nothing).
  int FirstTripped(const std::vector<double>& velocity, const std::vector<double>& limit,
                   std::size_t n = SIZE_MAX) const noexcept;
  bool Tripped(const std::vector<double>& velocity, const std::vector<double>& limit,
               std::size_t n = SIZE_MAX) const noexcept {
    return FirstTripped(velocity, limit, n) >= 0;
  }

  // The warnings the arms of one step are worth by `rule` (0: nothing
  // trips), joint by joint over the first n joints of each arm (clipped as
  // above).
  template <std::size_t N>
  std::size_t Warnings(const std::array<GuardedArm, N>& arms, GuardWarnings rule,
                       std::size_t n = SIZE_MAX) const noexcept {
    std::size_t joints = 0;
    for (const GuardedArm& a : arms) joints = std::max(joints, Clip(a, n));
    std::size_t count = 0;
    for (std::size_t j = 0; j < joints; ++j) {
      std::size_t fast = 0;
      for (const GuardedArm& a : arms) fast += j < Clip(a, n) && Fast(j, *a.velocity, *a.limit);
      if (fast == 0) continue;
      if (rule == GuardWarnings::kOnePerStep) return 1;
      count += rule == GuardWarnings::kOnePerFastJoint ? 1 : fast;
    }
    return count;
  }

  double share() const noexcept { return share_; }

 private:
  bool Fast(std::size_t i, const std::vector<double>& velocity,
            const std::vector<double>& limit) const noexcept;
  static std::size_t Clip(const GuardedArm& a, std::size_t n) noexcept {
    return std::min({n, a.velocity->size(), a.limit->size()});
  }

  double share_;
  std::size_t joint_ = SIZE_MAX;
  double joint_share_ = 0.0;
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
