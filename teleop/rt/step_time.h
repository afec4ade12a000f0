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
  // behind its pace for good: CatchUp below decides by the real time that
  // passed.
  bool catching_up() const noexcept { return lateness_ns() > kCatchUpLatenessNs; }
};

// A gap between two steps longer than this is a stall: the loop was held up
// (a page fault, a starved thread) and the time it lost is never integrated.
// A loop that runs behind its pace wakes at least every 5 ms and runs the
// ticks it owes back to back; 8 periods stay clear of that, and the bodies
// integrate at most a period of a long stall.
constexpr int64_t kStallNs = 8 * kStepPeriodNs;

// Which steps of a loop integrate its virtual bodies: the bodies integrate
// the real time that passes, one period per step, and never the time of a
// stall. The rule keeps a virtual clock, the time up to which the bodies
// have integrated:
//  - a step integrates one period when at least half a period of real time
//    passed that no step integrated yet, and nothing otherwise; the clock
//    then moves a period on. A loop that runs behind its pace, however many
//    ticks it runs per wake, thus integrates the real time that passed (to
//    half a period), and so does the burst of missed ticks after a stall,
//    fast or slow, to its end: the time it takes, no more. Its last steps
//    (less than kCatchUpLatenessNs late, on time by that measure) run back
//    to back still, and count as its steps until one is less than half a
//    period late: the loop is on its pace again;
//  - on its pace, a step's clock moves on no further than the step's time:
//    it stands at the loop's ticks plus the least lateness of its steps,
//    and every step integrates one period, as it always did, jitter and
//    all (no step of it is half a period less late than that least);
//  - the first step's clock stands a period before its tick (a late
//    one's, a period before the step); after a gap longer than kStallNs
//    between two steps it is set a period before the step: the stall's
//    time is dropped, and the step integrates its own period. Nor is more
//    than kStallNs of real time ever owed.
// Two sites of a pair that integrate the same real time keep their bodies
// together, whichever of them ran late. A step that does not integrate runs
// the step's rules on the body as it is. One per loop.
class CatchUp {
 public:
  // Notes the step at `t`; returns whether it integrates nothing (it
  // catches up on ticks whose time the bodies have integrated already).
  bool Note(const StepTime& t) noexcept {
    const int64_t now = t.now_ns;
    if (!seen_) {
      integrated_until_ns_ = (t.catching_up() ? now : t.tick_ns) - kStepPeriodNs;
    } else if (now - last_ns_ > kStallNs) {
      integrated_until_ns_ = now - kStepPeriodNs;
    }
    seen_ = true;
    last_ns_ = now;
    integrated_until_ns_ = std::max(integrated_until_ns_, now - kStallNs);
    if (t.catching_up()) {
      behind_ = true;
    } else if (t.lateness_ns() < kStepPeriodNs / 2) {
      behind_ = false;
    }
    if (now - integrated_until_ns_ < kStepPeriodNs / 2) return true;
    integrated_until_ns_ += kStepPeriodNs;
    if (!behind_) integrated_until_ns_ = std::min(integrated_until_ns_, now);
    return false;
  }

 private:
  bool seen_ = false;
  bool behind_ = false;  // a late step came, and no step on its pace since
  int64_t last_ns_ = 0;
  int64_t integrated_until_ns_ = 0;  // the bodies have integrated the time up to here
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
