#pragma once
// The client side of the robot's topics, written straight on the middleware:
// what a robot client sends and receives, without the robot client itself, so
// the simulated box is checked at the DDS level.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_rpc_client.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "robot/types.h"
#include "robot/wire.h"
#include "sim/sim_robot.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"
#include "zul_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "tests/common/wait.h"

namespace nyr {
// Readable failure messages for the wire enumerations: name and number.
template <typename Table, typename E>
void PrintWireName(const Table& names, E v, std::ostream* os) {
  const auto it = names.find(v);
  *os << (it == names.end() ? std::string("?") : it->second) << " (" << static_cast<int>(v) << ")";
}
inline void PrintTo(ExtCtrlMode v, std::ostream* os) {
  const auto i = static_cast<std::size_t>(v);
  *os << (i < oxbrin::zul::ExtCtrlModeTypeStr.size() ? oxbrin::zul::ExtCtrlModeTypeStr[i] : "?")
      << " (" << static_cast<int>(v) << ")";
}
inline void PrintTo(SystemState v, std::ostream* os) {
  PrintWireName(oxbrin::zul::SystemStateStr, v, os);
}
inline void PrintTo(SafetyBoardState v, std::ostream* os) {
  PrintWireName(oxbrin::zul::SafetyBoardStateStr, v, os);
}
}  // namespace nyr

namespace oxbrin {
namespace sim_test {

using namespace std::chrono_literals;
namespace mw = oxbrin::middleware2;
// The wire vocabulary (robot/wire.h) under short names.
using M = nyr::ExtCtrlMode;
using S = nyr::SystemState;
using B = nyr::SafetyBoardState;

// Polls `pred` every 5 ms until it holds; `timeout_s` is what an idle
// machine needs, and the wait allows at least 30 s (tests/common/wait.h).
inline bool WaitFor(const std::function<bool()>& pred, double timeout_s) {
  return oxbrin::testwait::Until(pred, timeout_s);
}

class Probe {
 public:
  using OpsClient =
      mw::FastDDSRpcClient<zul_msgs::msg::RPCRequestPubSubType, zul_msgs::msg::RPCReplyPubSubType>;
  using JexClient = mw::FastDDSRpcClient<oxbrin_jex_msgs::msg::RPCRequestPubSubType,
                                         oxbrin_jex_msgs::msg::RPCReplyPubSubType>;

  explicit Probe(const std::string& serial)
      : suffix_(sim::TopicSuffix(serial)),
        default_node_("probe_default_node", 0, 10, {"127.0.0.1"}),
        rt_node_("probe_rt_udp_node", 10, {"127.0.0.1"}) {
    auto* rt = rt_node_.participant();
    auto* def = default_node_.participant();
    rt_sub_ = std::make_shared<mw::FastDDSSubscriber<zul_msgs::msg::RealtimeStatesPubSubType>>(
        rt, "oxbrin_zul/rt_states/" + suffix_,
        [this] {
          std::lock_guard<std::mutex> lock(mu_);
          rt_ = rt_buf_;
          ++rt_count_;
        },
        &rt_buf_, 1);
    rt_sub_->InitializeRealtimeSocketProfile();
    stream_sub_ =
        std::make_shared<mw::FastDDSSubscriber<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>>(
            rt, "oxbrin_jex/basic_stream_data/" + suffix_,
            [this] {
              std::lock_guard<std::mutex> lock(mu_);
              stream_ = stream_buf_;
              ++stream_count_;
            },
            &stream_buf_, 1);
    stream_sub_->InitializeRealtimeSocketProfile();
    event_sub_ = std::make_shared<mw::FastDDSSubscriber<oxbrin_jex_msgs::msg::EventLogPubSubType>>(
        def, "oxbrin_jex/robot_log/" + suffix_,
        [this] {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back(event_buf_);
        },
        &event_buf_, 1);
    event_sub_->InitializeDefaultProfile(10);
    cmd_pub_ = std::make_shared<mw::FastDDSPublisher<zul_msgs::msg::MotionCommandsPubSubType>>(
        rt, "oxbrin_zul/motion_commands/" + suffix_);
    cmd_pub_->InitializeRealtimeSocketProfile(true);
    hb_pub_ = std::make_shared<mw::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(
        rt, "oxbrin_zul/heartbeat/" + suffix_);
    hb_pub_->InitializeRealtimeSocketProfile(false);
    ops_ = std::make_unique<OpsClient>(def, "oxbrin_zul/RPC/" + suffix_);
    jex_ = std::make_unique<JexClient>(def, "oxbrin_jex/non_stream_rpc/" + suffix_);
  }

  ~Probe() {
    ops_.reset();
    jex_.reset();
    rt_sub_.reset();
    stream_sub_.reset();
    event_sub_.reset();
    cmd_pub_.reset();
    hb_pub_.reset();
  }

  // True once the box serves both request channels and the event log and
  // the command topic match it.
  //
  // Matching is seen from each side on its own: our writer matching the box's
  // request reader says nothing of that reader knowing our writer, nor does
  // our reply reader matching the box's reply writer tell that the writer
  // knows our reader. A request sent on our side's matches alone can stay
  // unanswered for as long as the box's side of the discovery takes (seconds,
  // when a discovery message is lost on a busy machine). A reply proves both
  // directions, so each channel is asked a question that changes nothing
  // (the version, the primitive states) until it answers.
  bool WaitMatched(double timeout_s) {
    timeout_s = std::max(timeout_s, oxbrin::testwait::kWaitBoundS);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    auto left = [&end] {
      return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    };
    auto matched = [](eprosima::fastdds::dds::DataWriter* w) {
      eprosima::fastdds::dds::PublicationMatchedStatus s;
      return w->get_publication_matched_status(s) == ReturnCode_t::RETCODE_OK &&
             s.current_count > 0;
    };
    if (!WaitFor(
            [&] {
              return matched(ops_->request_publisher->writer) &&
                     ops_->reply_subscriber->listener.matched.load() &&
                     matched(jex_->request_publisher->writer) &&
                     jex_->reply_subscriber->listener.matched.load() &&
                     event_sub_->listener.matched.load() && matched(cmd_pub_->writer);
            },
            timeout_s)) {
      return false;
    }
    bool ops = false, jex = false;
    while (!(ops && jex) && left() > 0.0) {
      zul_msgs::msg::RPCReply r;
      oxbrin_jex_msgs::msg::RPCReply j;
      ops = ops || Call(wire::proc::kServerVersion, r);
      jex = jex || CallJex(2, j);
    }
    return ops && jex;
  }

  // One request of the operations channel; false when no reply came in 2 s.
  bool Call(uint16_t id, zul_msgs::msg::RPCReply& reply, std::vector<int32_t> ints = {},
            std::vector<float> floats = {}, std::vector<std::string> strings = {},
            const std::string& long_string = {}, const std::string& tool_name = {}) {
    zul_msgs::msg::RPCRequest req;
    req.procedure_id(id);
    req.int_args(std::move(ints));
    req.float_args(std::move(floats));
    req.string_args(std::move(strings));
    req.long_string_arg(long_string);
    req.tool_params().name(tool_name);
    return ops_->SendRequestAndGetReply(req, reply, 2.0);
  }

  // A successful call answered with its own id.
  bool CallOk(uint16_t id, std::vector<int32_t> ints = {}, std::vector<float> floats = {},
              std::vector<std::string> strings = {}, const std::string& long_string = {}) {
    zul_msgs::msg::RPCReply reply;
    return Call(id, reply, std::move(ints), std::move(floats), std::move(strings), long_string) &&
           reply.success() && reply.procedure_id() == id;
  }

  bool CallJex(uint16_t id, oxbrin_jex_msgs::msg::RPCReply& reply) {
    oxbrin_jex_msgs::msg::RPCRequest req;
    req.request_id(id);
    return jex_->SendRequestAndGetReply(req, reply, 2.0);
  }

  void SendCommand(const zul_msgs::msg::MotionCommands& cmd) {
    auto copy = cmd;
    cmd_pub_->writer->write(&copy);
  }

  void SendHeartbeat() {
    std_msgs::msg::Bool b;
    hb_pub_->writer->write(&b);
  }

  zul_msgs::msg::RealtimeStates rt() {
    std::lock_guard<std::mutex> lock(mu_);
    return rt_;
  }
  oxbrin_jex_msgs::msg::AllBasicStreamData stream() {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_;
  }
  uint64_t rt_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return rt_count_;
  }
  uint64_t stream_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_count_;
  }
  std::vector<oxbrin_jex_msgs::msg::EventLog> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::string suffix_;
  mw::DefaultNode default_node_;
  mw::RealtimeUdpNode rt_node_;
  std::mutex mu_;
  zul_msgs::msg::RealtimeStates rt_buf_, rt_;
  oxbrin_jex_msgs::msg::AllBasicStreamData stream_buf_, stream_;
  oxbrin_jex_msgs::msg::EventLog event_buf_;
  std::vector<oxbrin_jex_msgs::msg::EventLog> events_;
  uint64_t rt_count_ = 0, stream_count_ = 0;
  std::shared_ptr<mw::FastDDSSubscriber<zul_msgs::msg::RealtimeStatesPubSubType>> rt_sub_;
  std::shared_ptr<mw::FastDDSSubscriber<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>>
      stream_sub_;
  std::shared_ptr<mw::FastDDSSubscriber<oxbrin_jex_msgs::msg::EventLogPubSubType>> event_sub_;
  std::shared_ptr<mw::FastDDSPublisher<zul_msgs::msg::MotionCommandsPubSubType>> cmd_pub_;
  std::shared_ptr<mw::FastDDSPublisher<std_msgs::msg::BoolPubSubType>> hb_pub_;
  std::unique_ptr<OpsClient> ops_;
  std::unique_ptr<JexClient> jex_;
};

}  // namespace sim_test
}  // namespace oxbrin
