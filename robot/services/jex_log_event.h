#pragma once
// The robot's event log: every received event kept in arrival order and
// echoed to the console at its level.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/nyr_state.h"
#include "robot/data.h"
#include "robot/services/dds_types.h"

namespace oxbrin {
namespace zul_impl {

class JEXLogEvent {
 public:
  JEXLogEvent() = default;
  virtual ~JEXLogEvent();
  JEXLogEvent(const JEXLogEvent&) = delete;
  JEXLogEvent& operator=(const JEXLogEvent&) = delete;

  // Subscribes to "oxbrin_jex/robot_log/" + suffix (reliable, depth 10); 100000.
  NyrSt Init(const middleware2::DefaultNode& node, const std::string& suffix);
  // Subscription callback: records the received event and logs it.
  void SubCallback();
  // Every event received so far, oldest first.
  std::vector<zul::RobotEvent> GetRobotEvents() const;
  // Whether an event with `description` was received at `since` or later;
  // for a real-time step: allocates nothing and never waits (false while the
  // list is being appended to or copied; the step asks again next time).
  bool ReceivedSince(const char* description,
                     std::chrono::system_clock::time_point since) const noexcept;

 private:
  oxbrin_jex_msgs::msg::EventLog recv_;
  std::shared_ptr<middleware2::FastDDSSubscriber<oxbrin_jex_msgs::msg::EventLogPubSubType>>
      subscriber_;
  std::vector<zul::RobotEvent> events_;
  mutable std::mutex mutex_;
};

}  // namespace zul_impl
}  // namespace oxbrin
