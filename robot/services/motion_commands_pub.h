#pragma once
// The one outgoing motion-command message of a robot, rewritten in place and
// published once per streamed command.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/nyr_state.h"
#include "base/pi_mutex.h"
#include "robot/services/dds_types.h"

namespace oxbrin {
namespace zul_impl {

class MotionCommandsPub {
 public:
  MotionCommandsPub() = default;
  virtual ~MotionCommandsPub() = default;
  MotionCommandsPub(const MotionCommandsPub&) = delete;
  MotionCommandsPub& operator=(const MotionCommandsPub&) = delete;

  // Creates the publication on "oxbrin_zul/motion_commands/" + suffix
  // (synchronous writes); always 100000.
  NyrSt Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix);
  // Replaces the joint part and the sequence number; the Cartesian part stays.
  void SetJointCommands(const zul_msgs::msg::JointCommands& commands, uint64_t sequence_num);
  // Replaces the Cartesian part and the sequence number; the joint part stays.
  void SetCartesianCommands(const zul_msgs::msg::CartesianCommands& commands,
                            uint64_t sequence_num);
  // Writes the message once: 100000, or 300000 with an error line when the
  // write fails or the publication was never created.
  NyrSt Publish();
  // Resets the message to its default (sequence number 0, empty commands).
  void Clear();

  // Rewrites the message in place with fill(message) and writes it, as one
  // step under the message's lock: a concurrent ClearWith never leaves an
  // emptied message to be published, and sequence numbers drawn inside fill
  // reach the robot in order. fill must not throw. Result as Publish.
  template <class Fill>
  NyrSt FillAndPublish(Fill&& fill) {
    std::lock_guard<base::PiMutex> lock(mutex_);
    fill(commands_);
    return WriteLocked();
  }
  // Clear, with also() run under the same lock (e.g. restarting the
  // sequence numbering together with the buffer).
  template <class Fn>
  void ClearWith(Fn&& also) {
    std::lock_guard<base::PiMutex> lock(mutex_);
    commands_ = zul_msgs::msg::MotionCommands();
    also();
  }
  // A copy of the current message.
  zul_msgs::msg::MotionCommands commands() const;

 private:
  // Writes commands_; the caller holds mutex_.
  NyrSt WriteLocked();

  std::shared_ptr<middleware2::FastDDSPublisher<zul_msgs::msg::MotionCommandsPubSubType>>
      publisher_;
  zul_msgs::msg::MotionCommands commands_;
  mutable base::PiMutex mutex_;
};

}  // namespace zul_impl
}  // namespace oxbrin
