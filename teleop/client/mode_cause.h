#pragma once
// The cause a box gives for having dropped an arm out of its real-time mode
// while the robot stays operational (a fault or an e-stop is named by the
// operational check): a box that lost the client's heartbeat stops the arm
// and says so in its event log. A step that is about to call a control mode
// mismatch names that cause first, and waits for it (AwaitModeCause) while
// it is not known yet: the event log may arrive after the mode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "robot/robot.h"
#include "teleop/rt/mode_verdict.h"

namespace oxbrin {
namespace qev_client {

// The box's own description of an event that says it lost its client's
// heartbeat and stopped the arm.
inline constexpr const char* kHeartbeatLostEvent = "Client heartbeat lost";
// How recent such an event must be to explain a mismatch seen now: the box
// drops the arm and writes the event in the same tick, and a run that
// started again after an earlier loss took longer than this to bring up.
inline constexpr int kModeCauseWindowMs = 2000;

// When the robot's event log holds a heartbeat-loss event received within
// kModeCauseWindowMs, warns "<context> Robot [<serial>]: its box lost this
// client's heartbeat and stopped real-time motion" and returns true. Reads
// the event log (a copy): for a step that is about to end its run only.
bool SayModeDropCause(const char* context, const zul::Robot& robot,
                      const std::string& serial_number);

// Whether the cause of the robot's drop out of its mode is known: it is not
// operational (a fault, an e-stop, a box that no longer answers), or its
// event log holds a heartbeat-loss event received within kModeCauseWindowMs.
// Allocates nothing and never waits (a log being written at this moment
// answers on a later step).
bool ModeDropCauseKnown(const zul::Robot& robot);

// One robot of a step's mode check.
struct ModeCheckedRobot {
  const zul::Robot* robot;
  const std::string* serial_number;
  int64_t box_ns;    // box time of the step's record of its states
  bool out_of_mode;  // not in the step's control mode
};

// The mode check's verdict for a step at `step_ns` that found a robot of
// `robots` (one, or a pair's two, in order) out of its mode. True while the
// step streams nothing and waits (verdict: until the records caught up and
// every robot out of its mode has a known cause, ModeDropCauseKnown, or
// until the longer bound); false once the mismatch is to be called, after
// the cause of each robot out of its mode was said (SayModeDropCause): the
// caller then raises its mismatch text. Allocates nothing while it waits.
bool AwaitModeCause(qev::rt::ModeVerdict& verdict, int64_t step_ns, const char* context,
                    const ModeCheckedRobot* robots, std::size_t count);
template <std::size_t N>
bool AwaitModeCause(qev::rt::ModeVerdict& verdict, int64_t step_ns, const char* context,
                    const std::array<ModeCheckedRobot, N>& robots) {
  static_assert(N == 1 || N == 2, "one robot or a pair");
  return AwaitModeCause(verdict, step_ns, context, robots.data(), N);
}

}  // namespace qev_client
}  // namespace oxbrin
