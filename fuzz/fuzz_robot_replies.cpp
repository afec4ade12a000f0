// Fuzz harness of the robot client's reply checks: a reply payload of the
// operations channel as a peer can send it, decoded by the topic data type,
// then read by every reply parser that works on a whole reply (robot
// information, file transfer).
//
// The parsers must refuse what does not fit (status 300000), never read past
// a container, and on success hand back exactly what the reply announced.

#include <fastdds/rtps/common/SerializedPayload.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/services/crc32.h"
#include "robot/services/operations_rpc.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"

using namespace oxbrin;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_robot_replies: %s\n", what);
  std::abort();
}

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
  std::vector<uint8_t> bytes{1, 2, 3};
  if (zul_impl::CheckFileReply(reply, name, bytes).value == kGeneralOK) {
    const auto& raw = reply.raw_bytes_container();
    if (bytes != std::vector<uint8_t>(raw.begin(), raw.end())) Fail("file: content altered");
    if (static_cast<uint32_t>(reply.int_container()[0]) !=
        zul_impl::Crc32(raw.data(), raw.size())) {
      Fail("file: accepted with a wrong checksum");
    }
  }
  std::vector<uint8_t> other;
  if (zul_impl::CheckFileReply(reply, name + "x", other).value == kGeneralOK) {
    Fail("file: accepted a reply for another file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zul_msgs::msg::RPCReplyPubSubType type;
  eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(payload.data, data, size);
  payload.length = static_cast<uint32_t>(size);
  zul_msgs::msg::RPCReply reply;
  if (!type.deserialize(&payload, &reply)) return 0;
  CheckRobotInfo(reply);
  CheckFile(reply);
  return 0;
}
