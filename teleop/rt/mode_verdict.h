#pragma once
// When a step may tell the user that a robot left its control mode. A box
// that faults, or whose e-stop is pressed, drops the arm to IDLE: the new mode
// arrives with the real-time states, the fault or e-stop with the data-kit
// stream, two topics that arrive in either order. A step that sees the mode
// first would name the symptom ("Control mode mismatch.") instead of its
// cause. So a step that finds a robot out of its mode streams nothing and
// waits until the data-kit records it reads have been renewed twice since (one
// may have been on its way), or kModeVerdictWaitNs passed (a stream that
// stopped); the operational check, which each step makes first, names a fault
// or an e-stop as soon as it is known. Only then is the mismatch called.
// A box that stopped the arm for another reason (a lost heartbeat) says so
// in its event log, a third topic that a loaded machine may deliver later
// still: while no cause is known, the wait goes on until one is, or until
// kModeCauseWaitNs passed (a mode switched from outside has none).

#include <cstdint>

#include "teleop/rt/clock.h"

namespace oxbrin {
namespace qev {
namespace rt {

// The longest a mismatch waits for the data-kit stream (step time): it renews
// every 1 ms, so this is far beyond its lag behind the real-time states on a
// loaded link, and an arm in IDLE takes no command meanwhile.
constexpr int64_t kModeVerdictWaitNs = 50 * kNsPerMs;
// Renewals of every watched record that show the stream caught up.
constexpr int kModeVerdictRenewals = 2;
// The longest a mismatch whose cause is still unknown waits (step time). The
// box writes its event in the tick that drops the arm, but its log travels on
// a third, reliable topic that a loaded machine may deliver well after the
// states. A second of steps is long beside a delivery held up by scheduling,
// and short for the user of a mode switched from outside, which no event
// explains and which is still reported within the second; an arm out of its
// mode ignores commands, so nothing moves meanwhile. A sample that the wire
// lost comes again only at the box's next reliability heartbeat, seconds
// later: that is not awaited.
constexpr int64_t kModeCauseWaitNs = 1000 * kNsPerMs;

// Tracks one mismatch over consecutive steps; the clock (the step's time) and
// the box times of the step's state records are given as data.
class ModeVerdict {
 public:
  // A step at `step_ns` found a robot out of its mode, reading records of box
  // times a_ns and b_ns (the two robots of a pair; a single robot passes its
  // time twice); `cause_known`: every robot out of its mode has a known
  // cause (a fault, an e-stop, its box's event). Returns true while the
  // verdict waits (the step streams nothing), false once the mismatch is to
  // be called: once the records caught up (or kModeVerdictWaitNs passed)
  // and the cause is known, or kModeCauseWaitNs passed. A mismatch not seen
  // by the previous kModeVerdictWaitNs of steps starts a new wait.
  bool Wait(int64_t step_ns, int64_t a_ns, int64_t b_ns, bool cause_known) noexcept {
    if (!waiting_ || step_ns - last_step_ns_ > kModeVerdictWaitNs) {
      waiting_ = true;
      since_ns_ = step_ns;
      box_ns_[0] = a_ns;
      box_ns_[1] = b_ns;
      renewals_[0] = renewals_[1] = 0;
    } else {
      const int64_t box[2] = {a_ns, b_ns};
      for (int i = 0; i < 2; ++i) {
        if (box[i] != box_ns_[i]) {
          box_ns_[i] = box[i];
          ++renewals_[i];
        }
      }
    }
    last_step_ns_ = step_ns;
    const bool caught_up =
        renewals_[0] >= kModeVerdictRenewals && renewals_[1] >= kModeVerdictRenewals;
    const int64_t waited = step_ns - since_ns_;
    if (((caught_up || waited >= kModeVerdictWaitNs) && cause_known) ||
        waited >= kModeCauseWaitNs) {
      waiting_ = false;
      return false;
    }
    return true;
  }
  // The mode is right again (or the pair stopped for another cause).
  void Clear() noexcept { waiting_ = false; }

 private:
  bool waiting_ = false;
  int64_t since_ns_ = 0;
  int64_t last_step_ns_ = 0;
  int64_t box_ns_[2] = {0, 0};
  int renewals_[2] = {0, 0};
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
