/*
 * Explains why an arm dropped out of its real-time mode before a step reports the mismatch.
 * AwaitModeCause asks ModeDropCauseKnown about the robots out of their mode and hands the answer
 * to the caller's ModeVerdict. Once that stops waiting, SayModeDropCause logs a recent heartbeat
 * loss, if there is one. Both look back over the same length of time, counted from the moment of
 * the call.
 */
#include "teleop/client/mode_cause.h"

#include <spdlog/spdlog.h>

#include <chrono>

namespace oxbrin {
namespace qev_client {
namespace {

// The earliest receipt of an event that may explain a mismatch seen now.
std::chrono::system_clock::time_point CauseWindowStart() noexcept {
  return std::chrono::system_clock::now() - std::chrono::milliseconds(kModeCauseWindowMs);
}

}  // namespace

bool SayModeDropCause(const char* context, const zul::Robot& robot,
                      const std::string& serial_number) {
  const auto since = CauseWindowStart();
  for (const zul::RobotEvent& e : robot.event_log()) {
    if (e.time >= since && e.description == kHeartbeatLostEvent) {
      spdlog::warn("{} Robot [{}]: its box lost this client's heartbeat and stopped real-time motion",
                   context, serial_number);
      return true;
    }
  }
  return false;
}

bool ModeDropCauseKnown(const zul::Robot& robot) {
  // A robot that is not operational settles the question, so its event log is not consulted.
  return !robot.operational() ||
         robot.event_received_since(kHeartbeatLostEvent, CauseWindowStart());
}

bool AwaitModeCause(qev::rt::ModeVerdict& verdict, int64_t step_ns, const char* context,
                    const ModeCheckedRobot* robots, std::size_t count) {
  bool cause_known = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (robots[i].out_of_mode && !ModeDropCauseKnown(*robots[i].robot)) cause_known = false;
  }
  // With one robot both indexes name the same record, so a_ns equals b_ns; count must be at least
  // 1, or robots[count - 1] lies outside the array.
  const int64_t a_ns = robots[0].box_ns;
  const int64_t b_ns = robots[count - 1].box_ns;
  if (verdict.Wait(step_ns, a_ns, b_ns, cause_known)) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if (robots[i].out_of_mode) SayModeDropCause(context, *robots[i].robot, *robots[i].serial_number);
  }
  return false;
}

}  // namespace qev_client
}  // namespace oxbrin
