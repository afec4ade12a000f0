/*
 * Keeps the newest real-time sample behind a lock and counts arrivals. The subscriber fills recv_,
 * SubCallback copies it to states_ under mutex_, and the getters read states_ under the same lock;
 * the two counters are atomics and need none. Until the first sample arrives the getters give the
 * values of a default-constructed message.
 */
#include "robot/services/realtime_states_sub.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "robot/constants.h"

namespace oxbrin {
namespace zul_impl {

RealtimeStatesSub::~RealtimeStatesSub() {
  // No callback may reach the buffers once they start to go.
  subscriber_.reset();
}

NyrSt RealtimeStatesSub::Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicRtStates + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<
      middleware2::FastDDSSubscriber<zul_msgs::msg::RealtimeStatesPubSubType>>(
      node.participant(), topic, [this]() { SubCallback(); }, &recv_, 1u);
  sub->InitializeRealtimeSocketProfile();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The callback may run before this assignment: it uses the buffers and counters, not
  // subscriber_.
  subscriber_ = std::move(sub);
  return _MakeNyrState(kGeneralOK);
}

void RealtimeStatesSub::SubCallback() {
  {
    std::lock_guard<base::PiMutex> lock(mutex_);
    states_ = recv_;
  }
  if (recv_.system_status().program_running()) program_samples_.fetch_add(1);
  // Raised after the copy, so a thread that sees the count move finds that sample, or a newer one,
  // in states_.
  msg_count_.fetch_add(1);
}

uint64_t RealtimeStatesSub::TimelinessFailures() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  return states_.system_status().timeliness_failures();
}

zul::GripperStatesData RealtimeStatesSub::GripperStates() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  zul::GripperStatesData data;
  data.width = states_.gripper_states().width();
  data.force = states_.gripper_states().force();
  data.is_moving = states_.gripper_states().is_moving();
  return data;
}

bool RealtimeStatesSub::ProgramRunning() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  return states_.system_status().program_running();
}

nyr::ExtCtrlMode RealtimeStatesSub::CurrExtCtrlMode() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  // Reported numbers convert without a check: 12 becomes AUTO_RECOVERY, while 20 stays 20 and has
  // no enumerator.
  return static_cast<nyr::ExtCtrlMode>(static_cast<int16_t>(states_.system_status().ctrl_mode()));
}

}  // namespace zul_impl
}  // namespace oxbrin
