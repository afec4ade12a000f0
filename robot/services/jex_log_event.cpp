/*
 * Collects robot log messages into a growing list and repeats them through spdlog. Each subscriber
 * callback turns recv_ into an event, appends it under mutex_ and then logs it. Readers either
 * wait for the mutex and copy the list, or, in ReceivedSince, give up at once if it is taken.
 */
#include "robot/services/jex_log_event.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "robot/constants.h"

namespace oxbrin {
namespace zul_impl {

// Ends the subscription before events_ and mutex_, which the callback uses and which would
// otherwise be destroyed first.
JEXLogEvent::~JEXLogEvent() { subscriber_.reset(); }

NyrSt JEXLogEvent::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicRobotLog + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<
      middleware2::FastDDSSubscriber<oxbrin_jex_msgs::msg::EventLogPubSubType>>(
      node.participant(), topic, [this]() { SubCallback(); }, &recv_, 1u);
  sub->InitializeDefaultProfile(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  subscriber_ = std::move(sub);
  return _MakeNyrState(kGeneralOK);
}

void JEXLogEvent::SubCallback() {
  zul::RobotEvent event;
  event.level = static_cast<int>(recv_.level());
  event.id = recv_.id();
  event.description = recv_.description();
  event.consequences = recv_.consequences();
  event.probable_causes = recv_.probable_causes();
  event.recommended_actions = recv_.recommended_actions();
  // This is the local time of receipt, so the `since` given to ReceivedSince has to come from the
  // same clock.
  event.time = std::chrono::system_clock::now();
  {
    // Held for the append alone; logging happens after release, so slow console output does not
    // make ReceivedSince fail its lock attempt.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  spdlog::level::level_enum level;
  switch (event.level) {
    case 1:
      level = spdlog::level::info;
      break;
    case 2:
      level = spdlog::level::warn;
      break;
    case 3:
      level = spdlog::level::err;
      break;
    case 4:
      level = spdlog::level::critical;
      break;
    // Levels outside 1 to 4 stay in the list but are not echoed.
    default:
      return;
  }
  spdlog::log(level, "[Event Log] [{}] {}", event.id, event.description);
}

std::vector<zul::RobotEvent> JEXLogEvent::GetRobotEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool JEXLogEvent::ReceivedSince(const char* description,
                                std::chrono::system_clock::time_point since) const noexcept {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Newest first, as far back as `since`.
  for (auto e = events_.rbegin(); e != events_.rend() && e->time >= since; ++e) {
    if (e->description == description) return true;
  }
  return false;
}

}  // namespace zul_impl
}  // namespace oxbrin
