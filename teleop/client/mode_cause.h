#pragma once
// The cause a box gives for having dropped an arm out of its real-time mode
// while the robot stays operational (a fault or an e-stop is named by the
// operational check): a box that lost the client's heartbeat stops the arm
// and says so in its event log. A step that is about to call a control mode
// mismatch names that cause first.

#include <string>

#include "robot/robot.h"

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

}  // namespace qev_client
}  // namespace oxbrin
