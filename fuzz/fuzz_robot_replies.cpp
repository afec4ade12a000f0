// Fuzz harness of the robot client's reply checks: a reply payload of the
// operations channel as a peer can send it, decoded by the topic data type,
// then read by every reader of an operations reply (robot information, file
// transfer, device status, work-coordinate pose, reachability, device
// parameters, tool record).
//
// The readers must refuse what does not fit (status 300000) without touching
// their outputs, never read past a container, and on success hand back
// exactly what the reply announced.

#include <fastdds/rtps/common/SerializedPayload.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "robot/constants.h"
#include "robot/services/crc32.h"
#include "robot/services/operations_rpc.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"

using namespace oxbrin;

namespace {

// Aborting makes libFuzzer keep the input as a crash. Since this never returns, code after a
// failed check can rely on what the check established, such as indexing up to a compared count.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_robot_replies: %s\n", what);
  std::abort();
}

// The two partial counts must add up to DoF, and the float list must hold four limits per joint.
// Counts of 2, 7 and 9 therefore need exactly 36 floats; one more or one less must have been
// refused.
void CheckRobotInfo(const zul_msgs::msg::RPCReply& reply) {
  zul::RobotInfo info;
  if (zul_impl::ParseRobotInfoReply(reply, info).value != kGeneralOK) return;
  const auto dof = static_cast<std::size_t>(info.DoF);
  if (info.DoF_e + info.DoF_m != info.DoF) Fail("robot information: counts do not add up");
  if (info.q_upper.size() != dof || info.q_lower.size() != dof || info.dq_limit.size() != dof ||
      info.tau_limit.size() != dof) {
    Fail("robot information: limit lists do not have DoF entries");
  }
  if (reply.float_container().size() != 4 * dof) Fail("robot information: float count ignored");
}

void CheckFile(const zul_msgs::msg::RPCReply& reply) {
  // Ask for the name the reply carries (the only one it can match) and for
  // another one.
  const std::string name = reply.string_container().empty() ? std::string("robot.urdf")
                                                           : reply.string_container()[0];
  // Filled beforehand, so that a reader that appends to the output instead of replacing it is
  // caught by the comparison below.
  std::vector<uint8_t> bytes{1, 2, 3};
  if (zul_impl::CheckFileReply(reply, name, bytes).value == kGeneralOK) {
    const auto& raw = reply.raw_bytes_container();
    if (bytes != std::vector<uint8_t>(raw.begin(), raw.end())) Fail("file: content altered");
    // The checksum travels in a signed field and is compared as unsigned: 0xFFFFFFFF arrives as
    // -1. Reading entry 0 relies on the reader having refused a reply without ints.
    if (static_cast<uint32_t>(reply.int_container()[0]) !=
        zul_impl::Crc32(raw.data(), raw.size())) {
      Fail("file: accepted with a wrong checksum");
    }
  }
  std::vector<uint8_t> other;
  // The longer name can never equal the one in the reply, so success here means the name was not
  // compared.
  if (zul_impl::CheckFileReply(reply, name + "x", other).value == kGeneralOK) {
    Fail("file: accepted a reply for another file");
  }
}

// Same value, NaN equal to NaN (a float widened keeps being NaN).
bool Same(double a, float b) {
  // Widening a float to double is exact, so plain equality is right and needs no tolerance.
  return (std::isnan(a) && std::isnan(b)) || a == static_cast<double>(b);
}

// The sizes are compared first, which keeps b[i] in range.
template <typename Seq>
bool SameValues(const std::vector<double>& a, const Seq& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

void CheckDeviceStatus(const zul_msgs::msg::RPCReply& reply) {
  const auto& ints = reply.int_container();
  // Start values that a refused reply must leave in place. An accepted one overwrites both: ints 0
  // and 5 give false and true. Ints after the second do not change the verdict.
  std::pair<bool, bool> status{true, false};
  const bool ok = zul_impl::ParseDeviceStatusReply(reply, status).value == kGeneralOK;
  if (ok != (ints.size() >= 2)) Fail("device status: verdict does not follow the int count");
  if (!ok && status != std::make_pair(true, false)) Fail("device status: refused reply written");
  if (ok && (status.first != (ints[0] != 0) || status.second != (ints[1] != 0))) {
    Fail("device status: flags differ from the reply");
  }
}

void CheckWorkCoordPose(const zul_msgs::msg::RPCReply& reply) {
  const auto& floats = reply.float_container();
  std::array<double, 7> pose{};
  // A marker value in each entry shows a partial write by a reader that then refuses.
  pose.fill(-7.0);
  const bool ok = zul_impl::ParseWorkCoordPoseReply(reply, pose).value == kGeneralOK;
  if (ok != (floats.size() == 7)) Fail("work coordinate: verdict does not follow the float count");
  for (std::size_t i = 0; i < pose.size(); ++i) {
    // When ok holds, the check above has already proved seven floats, so floats[i] is in range.
    // Otherwise each entry must still be the marker.
    if (ok ? !Same(pose[i], floats[i]) : pose[i] != -7.0) Fail("work coordinate: pose altered");
  }
}

void CheckReachability(const zul_msgs::msg::RPCReply& reply) {
  const auto& ints = reply.int_container();
  const auto& floats = reply.float_container();
  // The seed count the reply fits, and one it does not.
  for (std::size_t seeds : {floats.size(), floats.size() + 1}) {
    // Built anew for each seed count, so the accepted first pass cannot hide a write by the
    // refused second one. The single -7.0 reveals both a changed value and a changed length.
    std::pair<bool, std::vector<double>> result{false, {-7.0}};
    const bool ok = zul_impl::ParseReachabilityReply(reply, seeds, result).value == kGeneralOK;
    if (ok != (ints.size() == 1 && floats.size() == seeds)) {
      Fail("reachability: verdict does not follow the counts");
    }
    if (!ok && (result.first || result.second != std::vector<double>{-7.0})) {
      Fail("reachability: refused reply written");
    }
    if (ok && (result.first != (ints[0] != 0) || !SameValues(result.second, floats))) {
      Fail("reachability: result differs from the reply");
    }
  }
}

void CheckDeviceParam(const zul_msgs::msg::RPCReply& reply) {
  using zul_impl::DeviceParamValue;
  const auto& ints = reply.int_container();
  const auto& floats = reply.float_container();
  const auto& strings = reply.string_container();
  // The map is passed in already holding an entry, because the reader adds to it: a reply may set
  // "p" but must leave "kept" alone.
  zul_impl::DeviceParamMap params{{"kept", DeviceParamValue(5)}};
  const bool ok = zul_impl::ParseDeviceParamReply(reply, "p", params).value == kGeneralOK;
  if (ok != (ints.size() <= 1)) Fail("device parameter: verdict does not follow the int count");
  if (params.at("kept") != DeviceParamValue(5)) Fail("device parameter: another entry altered");
  const bool any = !ints.empty() || !floats.empty() || !strings.empty();
  // A reply without values is accepted but stores nothing, so "p" exists only when the reply was
  // accepted and carried something.
  if (params.count("p") != (ok && any ? 1u : 0u)) Fail("device parameter: stored wrongly");
  // Without this return, the at("p") below would throw for a reply that stored nothing.
  if (!ok || !any) return;
  const DeviceParamValue& v = params.at("p");
  bool right = false;
  // The first non-empty container decides, in the order ints, floats, strings. One int with three
  // floats gives the int; three floats alone give a list of doubles, and a single float gives a
  // plain double.
  if (!ints.empty()) {
    right = std::holds_alternative<int>(v) && std::get<int>(v) == ints[0];
  } else if (floats.size() == 1) {
    right = std::holds_alternative<double>(v) && Same(std::get<double>(v), floats[0]);
  } else if (!floats.empty()) {
    right = std::holds_alternative<std::vector<double>>(v) &&
            SameValues(std::get<std::vector<double>>(v), floats);
  } else if (strings.size() == 1) {
    right = std::holds_alternative<std::string>(v) && std::get<std::string>(v) == strings[0];
  } else {
    right = std::holds_alternative<std::vector<std::string>>(v) &&
            std::get<std::vector<std::string>>(v) == strings;
  }
  if (!right) Fail("device parameter: value or type differs from the reply");
}

// The copy returns no status, so there is no refusal to check: whatever was decoded, NaN included,
// must come out the same.
void CheckToolParams(const zul_msgs::msg::RPCReply& reply) {
  const auto& from = reply.tool_params();
  zul::ToolParams to;
  zul_impl::CopyToolParams(from, to);
  bool same = Same(to.mass, from.mass());
  for (std::size_t i = 0; i < 3; ++i) same = same && Same(to.CoM[i], from.CoM()[i]);
  for (std::size_t i = 0; i < 6; ++i) same = same && Same(to.inertia[i], from.inertia()[i]);
  for (std::size_t i = 0; i < 7; ++i) {
    same = same && Same(to.tcp_location[i], from.tcp_location()[i]);
  }
  if (!same) Fail("tool: record differs from the reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the type object is built once and serves every input.
  static zul_msgs::msg::RPCReplyPubSubType type;
  eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(size));
  // Skipped for an empty input, where the data pointer may be null.
  if (size > 0) std::memcpy(payload.data, data, size);
  // The constructor only reserves space; the decoder goes by length, which has to be set
  // separately.
  payload.length = static_cast<uint32_t>(size);
  zul_msgs::msg::RPCReply reply;
  if (!type.deserialize(&payload, &reply)) return 0;
  // Every reader gets every decoded reply, whatever its procedure number, so one input exercises
  // them all. They take the reply as const, so their order does not matter.
  CheckRobotInfo(reply);
  CheckFile(reply);
  CheckDeviceStatus(reply);
  CheckWorkCoordPose(reply);
  CheckReachability(reply);
  CheckDeviceParam(reply);
  CheckToolParams(reply);
  return 0;
}
