/*
 * Holds one motion-command message that callers edit and then send. The setters change one part
 * and the shared sequence number, and Publish writes whatever the message holds at that moment.
 * The message and the publisher pointer are both guarded by mutex_, so edits, writes and resets do
 * not overlap.
 */
#include "robot/services/motion_commands_pub.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "robot/constants.h"

namespace oxbrin {
namespace zul_impl {

NyrSt MotionCommandsPub::Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicMotionCommands + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating publisher on topic: {}", topic);
  auto pub =
      std::make_shared<middleware2::FastDDSPublisher<zul_msgs::msg::MotionCommandsPubSubType>>(
          node.participant(), topic);
  pub->InitializeRealtimeSocketProfile(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken only now, so the setup and the 100 ms wait do not hold up other callers. Until the
  // assignment, Publish finds no publisher and returns the fault state.
  std::lock_guard<base::PiMutex> lock(mutex_);
  publisher_ = std::move(pub);
  return _MakeNyrState(kGeneralOK);
}

void MotionCommandsPub::SetJointCommands(const zul_msgs::msg::JointCommands& commands,
                                         uint64_t sequence_num) {
  std::lock_guard<base::PiMutex> lock(mutex_);
  // Both parts share this number and the last setter wins: joint commands set with 7, then
  // Cartesian commands with 8, go out together under 8.
  commands_.sequence_num(sequence_num);
  commands_.joint_commands(commands);
}

void MotionCommandsPub::SetCartesianCommands(const zul_msgs::msg::CartesianCommands& commands,
                                             uint64_t sequence_num) {
  std::lock_guard<base::PiMutex> lock(mutex_);
  commands_.sequence_num(sequence_num);
  commands_.cartesian_commands(commands);
}

NyrSt MotionCommandsPub::Publish() {
  std::lock_guard<base::PiMutex> lock(mutex_);
  return WriteLocked();
}

NyrSt MotionCommandsPub::WriteLocked() {
  // The tests run left to right, so a missing publisher or writer ends the chain before it is
  // dereferenced. No lock is taken here because Publish and FillAndPublish already hold it.
  if (!publisher_ || !publisher_->writer || !publisher_->writer->write(&commands_)) {
    spdlog::error("[oxbrin::zul::Robot] Failed to publish motion commands message");
    return _MakeNyrState(kGeneralFault);
  }
  return _MakeNyrState(kGeneralOK);
}

void MotionCommandsPub::Clear() {
  std::lock_guard<base::PiMutex> lock(mutex_);
  commands_ = zul_msgs::msg::MotionCommands();
}

zul_msgs::msg::MotionCommands MotionCommandsPub::commands() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  return commands_;
}

}  // namespace zul_impl
}  // namespace oxbrin
