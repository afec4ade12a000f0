#pragma once
// Two small rules of the joint and Cartesian classes, written once: the soft
// limit (an arm near a joint limit keeps that joint's target) and inertia
// shaping (an axis's feed-forward acceleration is the external effort over
// its shaped inertia).

#include <cstddef>

namespace oxbrin {
namespace qev {
namespace rt {

// The soft limit: an arm that stands within `zone` (rad) of a joint limit
// keeps that joint's target.
struct SoftLimit {
  bool enabled = false;
  double zone = 0.0;

  // Whether an arm at `q`, its limits [lo, hi], stands in the zone (never
  // while disabled; a q that is not a number counts as in it).
  bool Holds(double q, double lo, double hi) const noexcept {
    return enabled && !(q > lo + zone && q < hi - zone);
  }
};

// Inertia shaping over the first n axes: acc[i] := effort[i] / inertia for
// each axis whose shaping[i] is (true, inertia); other axes keep acc[i].
template <typename Shaping, typename Effort, typename Acc>
void ShapeInertia(const Shaping& shaping, const Effort& effort, std::size_t n, Acc& acc) {
  for (std::size_t i = 0; i < n; ++i) {
    if (shaping[i].first) acc[i] = effort[i] / shaping[i].second;
  }
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
