#pragma once
// Whether a robot's state record is renewed: a step drives a virtual body
// from the arm's states only while the box keeps sending them. When the link
// to the box stalls, the last record stays in place and its force would go
// on pushing the body (and the command after it) away from an arm that
// neither moves nor reports; a step then derives its targets from the
// unchanged body, as a catch-up step does.

#include <cstdint>

#include "teleop/rt/clock.h"
#include "teleop/rt/rate_limit.h"

namespace oxbrin {
namespace qev {
namespace rt {

// A state record whose box time has not advanced for longer than this (step
// time) is stale: 20 of the box's 1 ms periods, far beyond the jitter of a
// loaded link, while a body driven blind for that long moves a few mm at most.
constexpr int64_t kStateStaleNs = 20 * kNsPerMs;

// Tracks when a robot's state record last carried a new box time. The clock
// (the step's time) and the box time are given as data.
class StateFreshness {
 public:
  // Notes the box time (ns) of the record read by the step at `step_ns`;
  // returns whether the record is fresh. The first record seen counts as
  // renewed.
  bool Note(int64_t box_time_ns, int64_t step_ns) noexcept {
    if (!seen_ || box_time_ns != box_time_ns_) {
      seen_ = true;
      box_time_ns_ = box_time_ns;
      renewed_ns_ = step_ns;
    }
    return Fresh(step_ns);
  }
  // As new: no record seen, nothing said.
  void Reset() noexcept {
    seen_ = said_stale_ = false;
    stale_lines_.Reset();
    box_time_ns_ = renewed_ns_ = 0;
  }
  // Whether a record was renewed at most kStateStaleNs before `step_ns`.
  bool Fresh(int64_t step_ns) const noexcept {
    return seen_ && step_ns - renewed_ns_ <= kStateStaleNs;
  }

  // What a running loop's step at `step_ns` tells its user about the box,
  // after Note: that its states went stale (at most once a second; a box
  // whose time never advances goes stale kStateStaleNs after its first
  // record), or that they came back after such a word. Nothing otherwise.
  enum class Change { kNone, kWentStale, kCameBack };
  Change TakeChange(int64_t step_ns) noexcept {
    const bool fresh = Fresh(step_ns);
    if (!fresh && !said_stale_ && stale_lines_.Allow(step_ns)) {
      said_stale_ = true;
      return Change::kWentStale;
    }
    if (fresh && said_stale_) {
      said_stale_ = false;
      return Change::kCameBack;
    }
    return Change::kNone;
  }

 private:
  bool seen_ = false;
  bool said_stale_ = false;  // the user was told the states went stale
  RateLimit stale_lines_;
  int64_t box_time_ns_ = 0;
  int64_t renewed_ns_ = 0;
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
