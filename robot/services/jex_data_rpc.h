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
  // State lines of the running primitive (procedure 2).
  NyrSt RequestPtStates(std::vector<std::string>& out);
  // Information on the running plan (procedure 3, exactly 8 texts). Texts 7
  // and 8 that are no numbers raise the standard conversion errors.
  NyrSt RequestPlanInfo(zul::PlanInfo& info);
  // Reply floats 2..4 into first, 5..7 into second (procedure 8).
  NyrSt RequestManipulability(std::array<double, 3>& first, std::array<double, 3>& second);

 private:
  // Sends one request; true when a successful reply answering it arrived.
  bool Exchange(uint16_t id, oxbrin_jex_msgs::msg::RPCReply& reply);

  std::shared_ptr<JexRpcClient> client_;
};

}  // namespace zul_impl
}  // namespace oxbrin
