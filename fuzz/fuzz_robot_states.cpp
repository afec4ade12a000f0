// Fuzz harness of the robot client's reader of the data-kit stream: a stream
// sample as a peer can publish it, decoded by the topic data type, then read
// into a robot-state record twice: into a fresh record and into one that held
// another sample (the getters reuse one record).
//
// Every per-joint vector must take the sample's count and values, and the
// world wrenches must be the TCP wrenches turned by the normalised TCP
// orientation: the same length whenever the orientation and the wrench are
// finite, the TCP wrench itself when the orientation is zero.

#include <fastdds/rtps/common/SerializedPayload.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "robot/services/jex_data_stream.h"

using namespace oxbrin;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_robot_states: %s\n", what);
  std::abort();
}

bool Same(double a, float b) {
  return (std::isnan(a) && std::isnan(b)) || a == static_cast<double>(b);
}

template <typename Seq>
void CheckVector(const std::vector<double>& got, const Seq& sent, const char* what) {
  if (got.size() != sent.size()) Fail(what);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], sent[i])) Fail(what);
  }
}

template <typename Arr, std::size_t N>
void CheckArray(const std::array<double, N>& got, const Arr& sent, const char* what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!Same(got[i], sent[i])) Fail(what);
  }
}

bool Finite(const std::array<double, 6>& w) {
  for (double v : w) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

double Norm3(const std::array<double, 6>& w, int o) {
  return std::sqrt(w[o] * w[o] + w[o + 1] * w[o + 1] + w[o + 2] * w[o + 2]);
}

void CheckRotated(const std::array<double, 6>& tcp, const std::array<double, 6>& world,
                  double qnorm2) {
  if (!Finite(tcp) || !std::isfinite(qnorm2)) return;
  if (qnorm2 == 0.0) {
    if (world != tcp) Fail("world wrench: a zero orientation must leave the wrench as it is");
    return;
  }
  for (int o : {0, 3}) {
    const double a = Norm3(tcp, o);
    const double b = Norm3(world, o);
    if (std::abs(a - b) > 1e-9 * a + 1e-300) Fail("world wrench: the rotation changed its length");
  }
}

void Check(const oxbrin_jex_msgs::msg::AllBasicStreamData& m, const zul::RobotStates& s) {
  if (s.server_time.sec != m.server_time().sec() ||
      s.server_time.nanosec != m.server_time().nanosec()) {
    Fail("server time differs from the sample");
  }
  const auto& j = m.joint();
  CheckVector(s.link_position, j.link_position(), "link_position");
  CheckVector(s.motor_position, j.motor_position(), "motor_position");
  CheckVector(s.link_velocity, j.link_velocity(), "link_velocity");
  CheckVector(s.motor_velocity, j.motor_velocity(), "motor_velocity");
  CheckVector(s.torque, j.torque(), "torque");
  CheckVector(s.torque_des, j.torque_des(), "torque_des");
  CheckVector(s.torque_dot, j.torque_dot(), "torque_dot");
  CheckVector(s.torque_ext, j.torque_ext(), "torque_ext");
  CheckVector(s.torque_interact, j.torque_interact(), "torque_interact");
  CheckVector(s.temperature, j.temperature(), "temperature");
  const auto& c = m.cartesian();
  CheckArray(s.tcp_pose, c.tcp_pose(), "tcp_pose");
  CheckArray(s.tcp_velocity, c.tcp_velocity(), "tcp_velocity");
  CheckArray(s.flange_pose, c.flange_pose(), "flange_pose");
  CheckArray(s.ft_sensor_raw, c.ft_sensor_raw(), "ft_sensor_raw");
  CheckArray(s.ext_wrench_in_tcp, c.ext_wrench_in_tcp(), "ext_wrench_in_tcp");
  CheckArray(s.ext_wrench_in_tcp_raw, c.ext_wrench_in_tcp_raw(), "ext_wrench_in_tcp_raw");
  double qnorm2 = 0.0;
  for (int i = 3; i < 7; ++i) qnorm2 += s.tcp_pose[i] * s.tcp_pose[i];
  CheckRotated(s.ext_wrench_in_tcp, s.ext_wrench_in_world, qnorm2);
  CheckRotated(s.ext_wrench_in_tcp_raw, s.ext_wrench_in_world_raw, qnorm2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType type;
  eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(payload.data, data, size);
  payload.length = static_cast<uint32_t>(size);
  oxbrin_jex_msgs::msg::AllBasicStreamData sample;
  if (!type.deserialize(&payload, &sample)) return 0;

  zul::RobotStates fresh;
  zul_impl::ParseRobotStates(sample, fresh);
  Check(sample, fresh);
  // A record that held a sample of 9 joints with other values.
  zul::RobotStates reused;
  for (auto* v : {&reused.link_position, &reused.motor_position, &reused.link_velocity,
                  &reused.motor_velocity, &reused.torque, &reused.torque_des, &reused.torque_dot,
                  &reused.torque_ext, &reused.torque_interact, &reused.temperature}) {
    v->assign(9, 42.0);
  }
  reused.ext_wrench_in_world.fill(42.0);
  reused.ext_wrench_in_world_raw.fill(42.0);
  zul_impl::ParseRobotStates(sample, reused);
  Check(sample, reused);
  return 0;
}
