/*
 * Asks the robot for data over a request and reply channel and turns the replies into the caller's
 * outputs. Init has to create the client first; until then each request fails without sending
 * anything. Requests pass through Exchange, which drops missing, unsuccessful or mismatched
 * replies, and the plan and manipulability parsers then check the size before copying. Those
 * failures return kGeneralFault, but unreadable numbers in the plan information throw, so callers
 * must handle both.
 */
#include "robot/services/jex_data_rpc.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>

#include "robot/constants.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul_impl {

namespace {

NyrSt Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt Fail() { return _MakeNyrState(kGeneralFault); }

// Reads one number of the plan information with the standard conversion;
// its errors are rethrown naming the operation and the text.
template <typename T, typename Convert>
T PlanInfoNumber(const std::string& text, int index, const char* kind, Convert convert) {
  // Limits what an error message quotes: a text of 50 characters shows its first 40 followed by
  // "...".
  constexpr std::size_t kShown = 40;  // characters of the text quoted
  const std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  const std::string what = "[oxbrin::zul::Robot::plan_info] Malformed plan info reply: text " +
                           std::to_string(index) + " [" + shown + "] ";
  try {
    return convert(text);
  } catch (const std::out_of_range&) {
    throw std::out_of_range(what + "is out of range");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(what + "is not a decimal " + kind);
  }
}

}  // namespace

NyrSt ParsePlanInfoReply(const oxbrin_jex_msgs::msg::RPCReply& reply, zul::PlanInfo& info) {
  const auto& texts = reply.string_container();
  if (texts.size() != 8) {
    spdlog::error("[oxbrin::zul::Robot] Size of plan info container is incorrect");
    return Fail();
  }
  // Both numbers are converted before the first field is written, so a throw leaves info as it
  // was. The index passed along counts from 1, hence texts[6] is reported as text 7.
  const double value = PlanInfoNumber<double>(texts[6], 7, "number",
                                              [](const std::string& t) { return std::stod(t); });
  const int flag = PlanInfoNumber<int>(texts[7], 8, "integer",
                                       [](const std::string& t) { return std::stoi(t); });
  info.text_1 = texts[0];
  info.text_2 = texts[1];
  info.text_3 = texts[2];
  info.text_4 = texts[3];
  info.text_5 = texts[4];
  info.text_6 = texts[5];
  info.value = value;
  // Any nonzero integer counts as true, so "2" and "-1" both set the flag.
  info.flag = flag != 0;
  return Ok();
}

NyrSt ParseManipulabilityReply(const oxbrin_jex_msgs::msg::RPCReply& reply,
                               std::array<double, 3>& first, std::array<double, 3>& second) {
  const auto& f = reply.float_container();
  // The highest index read below is 5 + 2 = 7, hence at least 8 floats. Floats 0 and 1 are
  // skipped.
  if (f.size() < 8) {
    spdlog::debug("Remote procedure failed");
    return Fail();
  }
  for (std::size_t i = 0; i < 3; ++i) {
    first[i] = f[2 + i];
    second[i] = f[5 + i];
  }
  return Ok();
}

NyrSt JEXDataRpc::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicNonStreamRpc + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating RPC client on topic: {}", topic);
  client_ = std::make_shared<JexRpcClient>(node.participant(), topic);
  return Ok();
}

bool JEXDataRpc::Exchange(uint16_t id, oxbrin_jex_msgs::msg::RPCReply& reply) {
  oxbrin_jex_msgs::msg::RPCRequest request;
  request.request_id(id);
  // The null test comes first, so a call made before Init ends here as a failure.
  if (!client_ || !client_->SendRequestAndGetReply(request, reply, 2.0)) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return false;
  }
  // A reply marked successful is still refused when it carries the id of another request.
  if (!reply.success() || reply.request_id() != request.request_id()) {
    spdlog::debug("Remote procedure failed");
    return false;
  }
  return true;
}

// An empty list from the robot is a success and empties out; a failed exchange leaves out
// untouched.
NyrSt JEXDataRpc::RequestStringList(uint16_t id, std::vector<std::string>& out) {
  oxbrin_jex_msgs::msg::RPCReply reply;
  if (!Exchange(id, reply)) return Fail();
  out = reply.string_container();
  return Ok();
}

NyrSt JEXDataRpc::RequestPtStates(std::vector<std::string>& out) { return RequestStringList(wire::jex::kPrimitiveStates, out); }

NyrSt JEXDataRpc::RequestPlanInfo(zul::PlanInfo& info) {
  oxbrin_jex_msgs::msg::RPCReply reply;
  if (!Exchange(wire::jex::kPlanInfo, reply)) return Fail();
  return ParsePlanInfoReply(reply, info);
}

NyrSt JEXDataRpc::RequestManipulability(std::array<double, 3>& first,
                                        std::array<double, 3>& second) {
  oxbrin_jex_msgs::msg::RPCReply reply;
  if (!Exchange(wire::jex::kManipulability, reply)) return Fail();
  return ParseManipulabilityReply(reply, first, second);
}

}  // namespace zul_impl
}  // namespace oxbrin
