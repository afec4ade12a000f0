#pragma once
// Real-time states of the robot kit: the latest sample for any thread, and a
// count of samples that tells the connection monitor the robot is alive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/nyr_state.h"
#include "base/pi_mutex.h"
#include "robot/data.h"
#include "robot/services/dds_types.h"
#include "robot/types.h"

namespace oxbrin {
namespace zul_impl {

class RealtimeStatesSub {
 public:
  RealtimeStatesSub() = default;
  virtual ~RealtimeStatesSub();
  RealtimeStatesSub(const RealtimeStatesSub&) = delete;
  RealtimeStatesSub& operator=(const RealtimeStatesSub&) = delete;

  // Subscribes to "oxbrin_zul/rt_states/" + suffix; always 100000.
  NyrSt Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix);
  // Subscription callback: publishes the received sample to the getters.
  void SubCallback();

  uint64_t TimelinessFailures() const;
  zul::GripperStatesData GripperStates() const;
  bool ProgramRunning() const;
  // Number of samples so far that reported a running program. A blocking
  // start compares it with its value from before the request, so a program
  // that starts and ends between two polls of the waiting thread still counts.
  uint64_t ProgramRunningSamples() const { return program_samples_.load(); }
  // The reported control mode, unchanged (values outside the list included).
  nyr::ExtCtrlMode CurrExtCtrlMode() const;
  // Number of samples received so far.
  uint64_t msg_count() const { return msg_count_.load(); }

 private:
  zul_msgs::msg::RealtimeStates recv_;
  zul_msgs::msg::RealtimeStates states_;
  std::shared_ptr<middleware2::FastDDSSubscriber<zul_msgs::msg::RealtimeStatesPubSubType>>
      subscriber_;
  mutable base::PiMutex mutex_;
  std::atomic<uint64_t> msg_count_{0};
  std::atomic<uint64_t> program_samples_{0};
};

}  // namespace zul_impl
}  // namespace oxbrin
