/*
 * Keeps the newest robot sample behind a lock and converts it into plain records and small values
 * for callers. The subscriber created in Init is given recv_ as its receive buffer; SubCallback
 * copies recv_ into data_ under mutex_, and the getters read data_ under the same mutex, so no
 * reader sees a half-copied message. GetRobotStates goes through ParseRobotStates, which ends by
 * deriving the world-frame wrenches. Until a first sample arrives, the getters work on a
 * default-constructed message.
 */
#include "robot/services/jex_data_stream.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "robot/constants.h"

namespace oxbrin {
namespace zul_impl {

namespace {

// Resizes the target to the source's count, so the joint vectors follow the sample and not a
// configured robot size.
template <typename Seq>
void Widen(const Seq& from, std::vector<double>& to) {
  to.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i];
}

// Takes the count from the target: the source must hold at least N elements, because its own size
// is not consulted.
template <typename Arr, std::size_t N>
void Widen(const Arr& from, std::array<double, N>& to) {
  for (std::size_t i = 0; i < N; ++i) to[i] = from[i];
}

}  // namespace

void ParseRobotStates(const oxbrin_jex_msgs::msg::AllBasicStreamData& sample, zul::RobotStates& s) {
  s.server_time.sec = sample.server_time().sec();
  s.server_time.nanosec = sample.server_time().nanosec();
  const auto& j = sample.joint();
  Widen(j.link_position(), s.link_position);
  Widen(j.motor_position(), s.motor_position);
  Widen(j.link_velocity(), s.link_velocity);
  Widen(j.motor_velocity(), s.motor_velocity);
  Widen(j.torque(), s.torque);
  Widen(j.torque_des(), s.torque_des);
  Widen(j.torque_dot(), s.torque_dot);
  Widen(j.torque_ext(), s.torque_ext);
  Widen(j.torque_interact(), s.torque_interact);
  Widen(j.temperature(), s.temperature);
  const auto& c = sample.cartesian();
  Widen(c.tcp_pose(), s.tcp_pose);
  Widen(c.tcp_velocity(), s.tcp_velocity);
  Widen(c.flange_pose(), s.flange_pose);
  Widen(c.ft_sensor_raw(), s.ft_sensor_raw);
  Widen(c.ext_wrench_in_tcp(), s.ext_wrench_in_tcp);
  Widen(c.ext_wrench_in_tcp_raw(), s.ext_wrench_in_tcp_raw);
  JEXDataStream::SetExtWrenchInWorld(s);
}

// The callback captures this and uses mutex_, which is declared after subscriber_ and so would be
// destroyed before it. Dropping the subscriber here, while the other members still exist, keeps
// that order from mattering.
JEXDataStream::~JEXDataStream() { subscriber_.reset(); }

NyrSt JEXDataStream::Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicBasicStreamData + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<
      middleware2::FastDDSSubscriber<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>>(
      node.participant(), topic, [this]() { SubCallback(); }, &recv_, 1u);
  sub->InitializeRealtimeSocketProfile();
  // Init blocks its caller for 100 ms here. SubCallback does not use subscriber_, so a sample that
  // arrives before the assignment below is still stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  subscriber_ = std::move(sub);
  return _MakeNyrState(kGeneralOK);
}

void JEXDataStream::SubCallback() {
  std::lock_guard<base::PiMutex> lock(mutex_);
  data_ = recv_;
}

zul::RobotStates JEXDataStream::GetRobotStates() {
  zul::RobotStates s;
  GetRobotStates(s);
  return s;
}

void JEXDataStream::GetRobotStates(zul::RobotStates& s) const {
  // Conversion and rotation both run with the mutex held, reading data_ directly instead of
  // copying the whole message first; ParseRobotStates must therefore never call a locking getter.
  std::lock_guard<base::PiMutex> lock(mutex_);
  ParseRobotStates(data_, s);
}

void JEXDataStream::SetExtWrenchInWorld(zul::RobotStates& states) {
  double w = states.tcp_pose[3];
  double x = states.tcp_pose[4];
  double y = states.tcp_pose[5];
  double z = states.tcp_pose[6];
  const double n = w * w + x * x + y * y + z * z;
  // A zero quaternion is left as it is, which avoids a division by zero and makes R the identity,
  // so the world wrenches equal the TCP ones. Otherwise any length works: w = z = 2 gives n = 8
  // and w = z = 0.707, and R then turns a TCP force (1, 0, 0) into (0, 1, 0).
  if (n > 0.0) {
    const double norm = std::sqrt(n);
    w /= norm;
    x /= norm;
    y /= norm;
    z /= norm;
  }
  const double R[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
  };
  // Turns elements 0-2 and 3-5 separately by the same R; the TCP position plays no part. The input
  // and output must be different arrays, since out[o] is written before in[o] is read for the next
  // row.
  auto rotate = [&R](const std::array<double, 6>& in, std::array<double, 6>& out) {
    for (int part = 0; part < 2; ++part) {
      const int o = 3 * part;
      for (int r = 0; r < 3; ++r) {
        out[o + r] = R[r][0] * in[o] + R[r][1] * in[o + 1] + R[r][2] * in[o + 2];
      }
    }
  };
  rotate(states.ext_wrench_in_tcp, states.ext_wrench_in_world);
  rotate(states.ext_wrench_in_tcp_raw, states.ext_wrench_in_world_raw);
}

nyr::SystemState JEXDataStream::GetSystemState() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  return static_cast<nyr::SystemState>(data_.system_status().system_state());
}

nyr::SafetyBoardState JEXDataStream::SafetyBoardState() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  return static_cast<nyr::SafetyBoardState>(data_.system_status().safety_state());
}

std::array<bool, 8> JEXDataStream::SafetyInputs() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  std::array<bool, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = data_.system_status().safety_inputs()[i];
  return out;
}

std::array<bool, 18> JEXDataStream::GetDigitalInput() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  std::array<bool, 18> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = data_.system_status().digital_inputs()[i];
  return out;
}

std::vector<float> JEXDataStream::GetMultiContactForces() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  const auto& v = data_.joint().link_contact_force();
  return std::vector<float>(v.begin(), v.end());
}

std::vector<float> JEXDataStream::GetMultiContactPos() const {
  std::lock_guard<base::PiMutex> lock(mutex_);
  const auto& v = data_.joint().link_contact_pos();
  return std::vector<float>(v.begin(), v.end());
}

}  // namespace zul_impl
}  // namespace oxbrin
