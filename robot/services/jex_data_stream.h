#pragma once
// The data-kit stream of a robot: joint and Cartesian states, system and
// safety states, inputs and contact data, served as copies to any thread.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/nyr_state.h"
#include "base/pi_mutex.h"
#include "robot/data.h"
#include "robot/services/dds_types.h"
#include "robot/types.h"

namespace oxbrin {
namespace zul_impl {

// Reads a stream sample into a robot-state record: every value widened to
// double, the per-joint vectors resized to the sample's counts (in place, so
// a record that has the robot's size allocates nothing), then the external
// wrenches rotated into the world frame (JEXDataStream::SetExtWrenchInWorld).
void ParseRobotStates(const oxbrin_jex_msgs::msg::AllBasicStreamData& sample,
                      zul::RobotStates& out);

class JEXDataStream {
 public:
  JEXDataStream() = default;
  virtual ~JEXDataStream();
  JEXDataStream(const JEXDataStream&) = delete;
  JEXDataStream& operator=(const JEXDataStream&) = delete;

  // Subscribes to "oxbrin_jex/basic_stream_data/" + suffix; always 100000.
  NyrSt Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix);
  // Subscription callback: publishes the received sample to the getters.
  void SubCallback();

  // The latest states, with the external wrenches rotated into the world frame.
  zul::RobotStates GetRobotStates();
  // The same into a caller-owned record: its vectors keep their capacity, so
  // once they have the robot's size nothing is allocated (real-time steps).
  void GetRobotStates(zul::RobotStates& out) const;
  // Fills ext_wrench_in_world and ext_wrench_in_world_raw from the TCP
  // wrenches and the (normalised) TCP orientation.
  static void SetExtWrenchInWorld(zul::RobotStates& states);

  nyr::SystemState GetSystemState() const;
  nyr::SafetyBoardState SafetyBoardState() const;
  std::array<bool, 8> SafetyInputs() const;
  std::array<bool, 18> GetDigitalInput() const;
  std::vector<float> GetMultiContactForces() const;
  std::vector<float> GetMultiContactPos() const;

 private:
  oxbrin_jex_msgs::msg::AllBasicStreamData recv_;
  oxbrin_jex_msgs::msg::AllBasicStreamData data_;
  std::shared_ptr<middleware2::FastDDSSubscriber<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>>
      subscriber_;
  mutable base::PiMutex mutex_;
};

}  // namespace zul_impl
}  // namespace oxbrin
