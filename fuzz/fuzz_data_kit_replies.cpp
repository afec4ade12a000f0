// Fuzz harness of the robot client's data-kit reply readers: a reply payload
// of the data-kit request channel as a peer can send it, decoded by the topic
// data type, then read as plan information and as manipulability measures.
//
// A reader must refuse what does not fit without touching its output. The
// plan information's only exceptions are std::invalid_argument and
// std::out_of_range for a text 7 or 8 that is no number, each naming the
// operation; anything else thrown ends the run as a finding.

#include <fastdds/rtps/common/SerializedPayload.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "robot/services/jex_data_rpc.h"

using namespace oxbrin;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_data_kit_replies: %s\n", what);
  std::abort();
}

const std::string kContext = "[oxbrin::zul::Robot::plan_info] Malformed plan info reply: ";

bool Untouched(const zul::PlanInfo& info) {
  return info.text_1 == "untouched" && info.text_6.empty() && info.value == -7.0 && !info.flag;
}

void CheckPlanInfo(const oxbrin_jex_msgs::msg::RPCReply& reply) {
  const auto& texts = reply.string_container();
  zul::PlanInfo info;
  info.text_1 = "untouched";
  info.value = -7.0;
  try {
    const bool ok = zul_impl::ParsePlanInfoReply(reply, info).value == kGeneralOK;
    if (texts.size() != 8) {
      if (ok) Fail("plan info: accepted a reply without 8 texts");
      if (!Untouched(info)) Fail("plan info: refused reply written");
      return;
    }
    if (!ok) Fail("plan info: refused 8 texts holding numbers");
    if (info.text_1 != texts[0] || info.text_2 != texts[1] || info.text_3 != texts[2] ||
        info.text_4 != texts[3] || info.text_5 != texts[4] || info.text_6 != texts[5]) {
      Fail("plan info: texts differ from the reply");
    }
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()).rfind(kContext, 0) != 0) Fail("plan info: error without context");
    if (!Untouched(info)) Fail("plan info: malformed reply written");
  } catch (const std::out_of_range& e) {
    if (std::string(e.what()).rfind(kContext, 0) != 0) Fail("plan info: error without context");
    if (!Untouched(info)) Fail("plan info: malformed reply written");
  }
}

bool Same(double a, float b) {
  return (std::isnan(a) && std::isnan(b)) || a == static_cast<double>(b);
}

void CheckManipulability(const oxbrin_jex_msgs::msg::RPCReply& reply) {
  const auto& f = reply.float_container();
  std::array<double, 3> first{-7, -7, -7}, second{-7, -7, -7};
  const bool ok = zul_impl::ParseManipulabilityReply(reply, first, second).value == kGeneralOK;
  if (ok != (f.size() >= 8)) Fail("manipulability: verdict does not follow the float count");
  for (std::size_t i = 0; i < 3; ++i) {
    const bool right = ok ? Same(first[i], f[2 + i]) && Same(second[i], f[5 + i])
                          : first[i] == -7 && second[i] == -7;
    if (!right) Fail("manipulability: outputs differ from the reply");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static oxbrin_jex_msgs::msg::RPCReplyPubSubType type;
  eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(payload.data, data, size);
  payload.length = static_cast<uint32_t>(size);
  oxbrin_jex_msgs::msg::RPCReply reply;
  if (!type.deserialize(&payload, &reply)) return 0;
  CheckPlanInfo(reply);
  CheckManipulability(reply);
  return 0;
}
