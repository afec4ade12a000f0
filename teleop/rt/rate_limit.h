#pragma once
// The rate limit of console lines written by real-time threads (one line of a
// kind per second at most), as the real-time building blocks name it.

#include "base/rate_limit.h"
#include "teleop/rt/clock.h"

namespace oxbrin {
namespace qev {
namespace rt {

using RateLimit = base::RateLimit;

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
