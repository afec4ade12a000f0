// Fuzz harness of the simulated control box's request handling: a request
// payload of the operations channel or of the data-kit channel (chosen by the
// first byte), as any peer can send it, decoded by the topic data type and
// answered by the handler the served channel uses.
//
// The box must answer every request it can decode without crashing, throwing
// or hanging, with a reply that names the request's procedure and that it can
// send (encode) again. One robot serves all inputs, so state carries over from
// request to request as it does on a real link.

#include <fastdds/rtps/common/SerializedPayload.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "sim/sim_robot.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"

using Payload = eprosima::fastrtps::rtps::SerializedPayload_t;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_sim_requests: %s\n", what);
  std::abort();
}

// Ends the process at libFuzzer's normal exit without running the static
// destructors: Fast DDS's participant factory would tear down the robot's
// endpoints there, and its statistics writers are freed with a mismatched
// size (a Fast DDS fault that ASan reports as new-delete-type-mismatch, with
// the last input blamed for it). Crashes do not pass through here.
void EndWithoutTeardown() {
  std::fflush(nullptr);
  std::_Exit(0);
}

oxbrin::sim::SimRobot& Robot() {
  static oxbrin::sim::SimRobot* robot = [] {
    oxbrin::sim::SimOptions options;
    options.domain_id = 93;  // loopback only (the default whitelist), a domain of its own
    options.publish_rate_hz = 100.0;
    options.start_enabled = true;
    auto* r = new oxbrin::sim::SimRobot("Tolva4-FUZZ00001", options);
    // Registered after Fast DDS's factory exists, so it runs before its teardown.
    std::atexit(EndWithoutTeardown);
    return r;
  }();
  return *robot;
}

template <class ReplyType>
void CheckEncodes(typename ReplyType::type& reply) {
  static ReplyType type;
  Payload out;
  out.reserve(type.getSerializedSizeProvider(&reply)());
  if (!type.serialize(&reply, &out)) Fail("the reply does not encode");
}

template <class RequestType>
bool Decode(const uint8_t* data, size_t size, typename RequestType::type& request) {
  static RequestType type;
  Payload in(static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(in.data, data, size);
  in.length = static_cast<uint32_t>(size);
  return type.deserialize(&in, &request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool data_kit = (data[0] & 1) != 0;
  ++data;
  --size;
  if (data_kit) {
    oxbrin_jex_msgs::msg::RPCRequest request;
    if (!Decode<oxbrin_jex_msgs::msg::RPCRequestPubSubType>(data, size, request)) return 0;
    auto reply = Robot().HandleDataRequest(request);
    if (reply.request_id() != request.request_id()) Fail("data-kit reply names another request");
    CheckEncodes<oxbrin_jex_msgs::msg::RPCReplyPubSubType>(reply);
  } else {
    zul_msgs::msg::RPCRequest request;
    if (!Decode<zul_msgs::msg::RPCRequestPubSubType>(data, size, request)) return 0;
    auto reply = Robot().HandleRequest(request);
    if (reply.procedure_id() != request.procedure_id()) Fail("reply names another procedure");
    CheckEncodes<zul_msgs::msg::RPCReplyPubSubType>(reply);
  }
  return 0;
}
