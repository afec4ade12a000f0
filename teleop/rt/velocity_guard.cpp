/*
 * Scans joints in index order against their share of the speed limit, stopping at the first one
 * over it.
 */
#include "teleop/rt/velocity_guard.h"

#include <algorithm>
#include <cmath>

namespace oxbrin {
namespace qev {
namespace rt {

// Indexes both vectors unchecked, so callers clip i first.
bool VelocityGuard::Fast(std::size_t i, const std::vector<double>& velocity,
                         const std::vector<double>& limit) const noexcept {
  // Without a special joint, joint_ is SIZE_MAX and matches no index.
  const double share = i == joint_ ? joint_share_ : share_;
  // With share 0.9 and limit 2.0, -1.9 trips: 1.9 > 1.8.
  return std::fabs(velocity[i]) > share * limit[i];
}

int VelocityGuard::FirstTripped(const std::vector<double>& velocity,
                                const std::vector<double>& limit, std::size_t n) const noexcept {
  n = std::min({n, velocity.size(), limit.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (Fast(i, velocity, limit)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
