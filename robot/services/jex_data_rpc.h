#pragma once
// The data kit's request channel: primitive states, plan information and
// manipulability measures. One request per call, no retry.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/nyr_state.h"
#include "robot/data.h"
#include "robot/services/dds_types.h"

namespace oxbrin {
namespace zul_impl {

using JexRpcClient =
    middleware2::FastDDSRpcClient<oxbrin_jex_msgs::msg::RPCRequestPubSubType,
                                  oxbrin_jex_msgs::msg::RPCReplyPubSubType>;

// Readers of accepted replies (successful, answering their request). Each
// writes its outputs only on success.

// Plan information: exactly 8 texts (else 300000 and an error line); texts 1
// to 6 as they are, text 7 read as a decimal floating number and text 8 as a
// decimal integer (leading blanks skipped, trailing characters ignored). A
// text 7 or 8 that holds no number throws std::invalid_argument, one out of
// range std::out_of_range, each naming the operation and the text.
NyrSt ParsePlanInfoReply(const oxbrin_jex_msgs::msg::RPCReply& reply, zul::PlanInfo& info);
// Manipulability: at least 8 floats (else 300000, "Remote procedure failed");
// floats 2..4 into first, 5..7 into second.
NyrSt ParseManipulabilityReply(const oxbrin_jex_msgs::msg::RPCReply& reply,
                               std::array<double, 3>& first, std::array<double, 3>& second);

class JEXDataRpc {
 public:
  JEXDataRpc() = default;
  virtual ~JEXDataRpc() = default;
  JEXDataRpc(const JEXDataRpc&) = delete;
  JEXDataRpc& operator=(const JEXDataRpc&) = delete;

  // Creates the request client on "oxbrin_jex/non_stream_rpc/" + suffix; 100000.
  NyrSt Init(const middleware2::DefaultNode& node, const std::string& suffix);
  // One request; on success out becomes the reply's texts.
  NyrSt RequestStringList(uint16_t id, std::vector<std::string>& out);
  // State lines of the running primitive.
  NyrSt RequestPtStates(std::vector<std::string>& out);
  // Information on the running plan (exactly 8 texts, ParsePlanInfoReply).
  NyrSt RequestPlanInfo(zul::PlanInfo& info);
  // Reply floats 2..4 into first, 5..7 into second.
  NyrSt RequestManipulability(std::array<double, 3>& first, std::array<double, 3>& second);

 private:
  // Sends one request; true when a successful reply answering it arrived.
  bool Exchange(uint16_t id, oxbrin_jex_msgs::msg::RPCReply& reply);

  std::shared_ptr<JexRpcClient> client_;
};

}  // namespace zul_impl
}  // namespace oxbrin
