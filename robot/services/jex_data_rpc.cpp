#include "robot/services/jex_data_rpc.h"

#include <spdlog/spdlog.h>

#include <string>

#include "robot/constants.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul_impl {

namespace {
NyrSt Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt Fail() { return _MakeNyrState(kGeneralFault); }
}  // namespace

NyrSt JEXDataRpc::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicNonStreamRpc + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating RPC client on topic: {}", topic);
  client_ = std::make_shared<JexRpcClient>(node.participant(), topic);
  return Ok();
}

bool JEXDataRpc::Exchange(uint16_t id, oxbrin_jex_msgs::msg::RPCReply& reply) {
  oxbrin_jex_msgs::msg::RPCRequest request;
  request.request_id(id);
  if (!client_ || !client_->SendRequestAndGetReply(request, reply, 2.0)) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return false;
  }
  if (!reply.success() || reply.request_id() != request.request_id()) {
    spdlog::debug("Remote procedure failed");
    return false;
  }
  return true;
}

NyrSt JEXDataRpc::RequestStringList(uint16_t id, std::vector<std::string>& out) {
  oxbrin_jex_msgs::msg::RPCReply reply;
  if (!Exchange(id, reply)) return Fail();
  out = reply.string_container();
  return Ok();
}

NyrSt JEXDataRpc::RequestPtStates(std::vector<std::string>& out) { return RequestStringList(wire::jex::kPrimitiveStates, out); }

NyrSt JEXDataRpc::RequestPlanInfo(zul::PlanInfo& info) {
  std::vector<std::string> texts;
  if (RequestStringList(wire::jex::kPlanInfo, texts).value != kGeneralOK) return Fail();
  if (texts.size() != 8) {
    spdlog::error("[oxbrin::zul::Robot] Size of plan info container is incorrect");
    return Fail();
  }
  info.text_1 = texts[0];
  info.text_2 = texts[1];
  info.text_3 = texts[2];
  info.text_4 = texts[3];
  info.text_5 = texts[4];
  info.text_6 = texts[5];
  info.value = std::stod(texts[6]);
  info.flag = std::stoi(texts[7]) != 0;
  return Ok();
}

NyrSt JEXDataRpc::RequestManipulability(std::array<double, 3>& first,
                                        std::array<double, 3>& second) {
  oxbrin_jex_msgs::msg::RPCReply reply;
  oxbrin_jex_msgs::msg::RPCRequest request;
  request.request_id(wire::jex::kManipulability);
  if (!client_ || !client_->SendRequestAndGetReply(request, reply, 2.0)) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return Fail();
  }
  const auto& f = reply.float_container();
  if (!reply.success() || reply.request_id() != request.request_id() || f.size() < 8) {
    spdlog::debug("Remote procedure failed");
    return Fail();
  }
  for (int i = 0; i < 3; ++i) {
    first[i] = f[2 + i];
    second[i] = f[5 + i];
  }
  return Ok();
}

}  // namespace zul_impl
}  // namespace oxbrin
