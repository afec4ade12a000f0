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

#include <cstdint>

#include "teleop/rt/clock.h"

namespace oxbrin {
namespace qev {
namespace rt {

// The longest a mismatch waits (step time): the data-kit stream renews every
// 1 ms, so this is far beyond its lag behind the real-time states on a loaded
// link, and an arm in IDLE takes no command meanwhile.
constexpr int64_t kModeVerdictWaitNs = 50 * kNsPerMs;
// Renewals of every watched record that show the stream caught up.
constexpr int kModeVerdictRenewals = 2;

// Tracks one mismatch over consecutive steps; the clock (the step's time) and
// the box times of the step's state records are given as data.
class ModeVerdict {
 public:
  // A step at `step_ns` found a robot out of its mode, reading records of box
  // times a_ns and b_ns (the two robots of a pair; a single robot passes its
  // time twice). Returns true while the verdict waits (the step streams
  // nothing), false once the mismatch is to be called. A mismatch not seen
  // by the previous kModeVerdictWaitNs of steps starts a new wait.
  bool Wait(int64_t step_ns, int64_t a_ns, int64_t b_ns) noexcept {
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
    if (caught_up || step_ns - since_ns_ >= kModeVerdictWaitNs) {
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
