#include "teleop/rt/velocity_guard.h"

#include <algorithm>
#include <cmath>

namespace oxbrin {
namespace qev {
namespace rt {

int VelocityGuard::FirstTripped(const std::vector<double>& velocity,
                                const std::vector<double>& limit, std::size_t n) const noexcept {
  n = std::min({n, velocity.size(), limit.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double share = i == joint_ ? joint_share_ : share_;
    if (std::fabs(velocity[i]) > share * limit[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
