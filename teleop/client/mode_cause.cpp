#include "teleop/client/mode_cause.h"

#include <spdlog/spdlog.h>

#include <chrono>

namespace oxbrin {
namespace qev_client {

bool SayModeDropCause(const char* context, const zul::Robot& robot,
                      const std::string& serial_number) {
  const auto since =
      std::chrono::system_clock::now() - std::chrono::milliseconds(kModeCauseWindowMs);
  for (const zul::RobotEvent& e : robot.event_log()) {
    if (e.time >= since && e.description == kHeartbeatLostEvent) {
      spdlog::warn("{} Robot [{}]: its box lost this client's heartbeat and stopped real-time motion",
                   context, serial_number);
      return true;
    }
  }
  return false;
}

}  // namespace qev_client
}  // namespace oxbrin
