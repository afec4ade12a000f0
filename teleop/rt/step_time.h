#pragma once
// The time of one step of the 1 ms loop: read once when the step starts and
// handed to every rule that decides by time (the command limiter, the
// catch-up rule of the virtual bodies, the rate limits of warnings, the
// activation agreement, the supervision of a WAN peer). A law never reads a
// clock itself, so a test drives it with a scripted StepTime and gets the
// same verdict on any machine.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "teleop/rt/clock.h"

namespace oxbrin {
namespace qev {
namespace rt {

// The loop's period.
constexpr int64_t kStepPeriodNs = kNsPerMs;

// A step that starts more than this long after its tick is a catch-up step:
// the scheduler runs the ticks missed during a stall back to back, and such
// a step stands for time that has already passed.
constexpr int64_t kCatchUpLatenessNs = 2 * kStepPeriodNs;

struct StepTime {
  int64_t now_ns = 0;   // monotonic clock when the step started (MonotonicNs)
  int64_t tick_ns = 0;  // monotonic time the step's tick was due; now_ns when unknown
  int64_t epoch_ms = 0; // wall clock, ms since the epoch: the stamps exchanged with a peer

  // All three read now; the tick taken as now (a step called outside the
  // loop is never late).
  static StepTime Now() noexcept {
    StepTime t;
    t.now_ns = MonotonicNs();
    t.tick_ns = t.now_ns;
    t.epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return t;
  }
  // The same for a step of the tick due at `tick_ns` (0: unknown). A tick
  // reported later than now counts as now.
  static StepTime ForTick(int64_t tick_ns) noexcept {
    StepTime t = Now();
    if (tick_ns != 0 && tick_ns < t.now_ns) t.tick_ns = tick_ns;
    return t;
  }

  int64_t now_ms() const noexcept { return now_ns / kNsPerMs; }
  // The wall clock's ms since the epoch at the step's tick: what a step
  // stands for. A catch-up step's data is stamped so: a peer takes it as
  // the late data it is.
  int64_t tick_epoch_ms() const noexcept { return epoch_ms - lateness_ns() / kNsPerMs; }
  // How long after its tick the step started.
  int64_t lateness_ns() const noexcept { return now_ns - tick_ns; }
  // Whether the step started more than kCatchUpLatenessNs after its tick.
  // Alone this does not tell a burst of missed ticks from a loop that runs
  // behind its pace for good: CatchUp below tells them apart.
  bool catching_up() const noexcept { return lateness_ns() > kCatchUpLatenessNs; }
};

// Steps closer together than this run back to back: the scheduler released
// them without waiting for their ticks.
constexpr int64_t kBackToBackNs = kStepPeriodNs / 2;

// The most real time a loop's bodies may have left to integrate: a steady
// loop's jitter (a step a little early, the next a little late) never costs
// it an integration, and the time a stall took is never integrated.
constexpr int64_t kMaxUnintegratedNs = 2 * kStepPeriodNs;

// Whether a loop's step catches up on a tick missed during a stall: it runs
// the step's rules but integrates nothing over time that did not pass. A
// step on time always integrates one period. A late one
// (StepTime::catching_up) integrates only
//  - when it did not start right after the step before it (within
//    kBackToBackNs), as the scheduler runs the missed ticks back to back:
//    a loop that runs behind its pace for good, its steps a period apart,
//    is not catching up; real time passed before each of its steps, and a
//    step that did not integrate it would leave the virtual bodies standing
//    for as long as the loop stays late, the arms held where they were;
//  - and when a period of real time has passed that no step integrated yet:
//    a burst whose steps are slow (each takes more than kBackToBackNs on a
//    loaded machine) integrates at most the time it takes, never a period
//    for each missed tick, which would throw the bodies ahead of arms that
//    could not follow.
// The first step after a stall integrates one period; a fast burst after
// it, none. One per loop.
class CatchUp {
 public:
  // Notes the step at `t`; returns whether it catches up on a missed tick.
  bool Note(const StepTime& t) noexcept {
    const int64_t since = seen_ ? t.now_ns - last_ns_ : kStepPeriodNs;
    seen_ = true;
    last_ns_ = t.now_ns;
    unintegrated_ns_ = std::min(unintegrated_ns_ + std::max<int64_t>(since, 0), kMaxUnintegratedNs);
    const bool catches_up =
        t.catching_up() && (since < kBackToBackNs || unintegrated_ns_ < kStepPeriodNs);
    if (!catches_up) unintegrated_ns_ = std::max<int64_t>(unintegrated_ns_ - kStepPeriodNs, 0);
    return catches_up;
  }

 private:
  bool seen_ = false;
  int64_t last_ns_ = 0;
  int64_t unintegrated_ns_ = 0;  // real time passed that no step integrated
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
