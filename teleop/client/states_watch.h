#pragma once
// What a running loop tells its user about a robot's state record: that its
// box sends no new states (a step of such a record integrates or follows
// nothing new), or, when the step's own loop stood still for the time the
// record aged, that the loop was held up (this process or its machine
// stalled; the box may well have sent on). Every teleoperation class says
// these words through one StatesWatch per robot.

#include <cstdint>
#include <string>

#include "teleop/rt/rate_limit.h"
#include "teleop/rt/state_freshness.h"
#include "teleop/rt/step_time.h"

namespace oxbrin {
namespace qev_client {

class StatesWatch {
 public:
  // How the words end after "Robot [<serial>] sends no new states": e.g.
  // ": its arm is held where it is"; "" for nothing.
  explicit StatesWatch(const char* consequence = "") : consequence_(consequence) {}

  // Notes the box time (ns) of the record read by the step of time `t`;
  // returns whether the record is fresh (rt::StateFreshness). With
  // `report`, warns at most once a second per kind, each once until the
  // states come back:
  //  - "<context> Robot [<serial>] sends no new states<consequence>" when
  //    the record went stale while the loop ran;
  //  - "<context> The control loop was held up for <n> ms: robot
  //    [<serial>]'s last states are that old" when it went stale within
  //    kStateStaleNs of steps after the loop stood still (a gap between two
  //    steps, or a step that late, of more than kStateStaleNs);
  //  - "<context> Robot [<serial>] sends new states again" once a record
  //    that was said to be stale is renewed (not after the loop's word).
  // Allocation-free unless it writes a line.
  bool Note(int64_t box_time_ns, const qev::rt::StepTime& t, const char* context,
            const std::string& serial_number, bool report = true);
  // As new (a loop that starts again): no step or record seen, nothing said.
  void Reset() noexcept;
  // Whether the last noted record was renewed at most kStateStaleNs before `step_ns`.
  bool Fresh(int64_t step_ns) const noexcept { return freshness_.Fresh(step_ns); }

 private:
  const char* consequence_;
  qev::rt::StateFreshness freshness_;  // and the box's words (TakeChange)
  bool stepped_ = false;
  int64_t last_step_ns_ = 0;
  int64_t resumed_ns_ = 0;  // the first step after the loop last stood still
  int64_t held_up_ns_ = 0;  // how long it stood then
  bool said_loop_ = false;  // the loop's word was said for the present staleness
  qev::rt::RateLimit loop_lines_;
};

}  // namespace qev_client
}  // namespace oxbrin
