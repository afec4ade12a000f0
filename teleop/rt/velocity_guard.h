#pragma once
// The velocity guard: whether an arm's joints move faster than a share of
// their speed limits. The classes decide what a tripped guard does (the
// joint and Cartesian classes deactivate, the transparent clients raise the
// virtual body's damping); the test itself lives here once.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxbrin {
namespace qev {
namespace rt {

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

  double share() const noexcept { return share_; }

 private:
  double share_;
  std::size_t joint_ = SIZE_MAX;
  double joint_share_ = 0.0;
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
