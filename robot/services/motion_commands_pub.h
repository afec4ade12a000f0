#pragma once
// The one outgoing motion-command message of a robot, rewritten in place and
// published once per streamed command.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/nyr_state.h"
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
  // A copy of the current message.
  zul_msgs::msg::MotionCommands commands() const;

 private:
  std::shared_ptr<middleware2::FastDDSPublisher<zul_msgs::msg::MotionCommandsPubSubType>>
      publisher_;
  zul_msgs::msg::MotionCommands commands_;
  mutable std::mutex mutex_;
};

}  // namespace zul_impl
}  // namespace oxbrin
