#pragma once
// The box's count of timeliness failures in a real-time mode: one for each
// command period that passes without a new command, beyond a tolerance,
// counted from the last command's arrival; a stalled client is counted once
// per period for as long as it stalls. Plain arithmetic on the times given
// (steady seconds), so it is checked on made-up times.

#include <cstdint>

namespace oxbrin {
namespace sim {

// The first time past which a command arrived at `arrival` is overdue.
inline double TimelinessDeadline(double arrival, double period, double tolerance) {
  return arrival + period + tolerance;
}

// The failures counted up to time `t`; moves `deadline` past the periods
// counted (an infinite deadline counts none).
inline uint64_t CountMissedPeriods(double t, double& deadline, double period) {
  uint64_t missed = 0;
  while (t > deadline) {
    ++missed;
    deadline += period;
  }
  return missed;
}

}  // namespace sim
}  // namespace oxbrin
