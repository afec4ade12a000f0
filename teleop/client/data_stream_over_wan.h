#pragma once
// The teleoperation data of one robot pair between the two sites of a WAN
// teleoperation: one TCP participant (server at one site, client at the
// other), a publisher thread that sends this site's newest sample about every
// millisecond, and a subscriber that keeps the peer's newest sample. The
// control step and the stream's threads meet only in two triple buffers, so
// neither of the step's calls waits, allocates or touches the network.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "teleop/client/triple_buffer.h"
#include "teleop/client/types.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"

namespace oxbrin {
namespace qev_client {

// Participant name of the transparent WAN link.
extern const char kTransparentWanNodeName[];
// Topic prefix of the transparent WAN link; the server writes "server_tx",
// the client "client_tx" (the middleware prepends "rt/").
extern const char kTransparentWanTopicPrefix[];

// The WAN link of one robot pair. Constructed running; shared between the
// teleoperation object and the pair's client.
class DataStreamOverWAN {
 public:
  using Data = teleop_msgs::msg::CartTeleopData;
  using DataType = teleop_msgs::msg::CartTeleopDataPubSubType;

  // Opens the pair's link: TCP port listening_port + index, DDS domain index.
  // std::invalid_argument for an invalid configuration or a port that leaves
  // 1..65535 (nothing is created); the middleware's std::runtime_error when a
  // DDS entity cannot be created (what was created is released). Returns once
  // the publisher thread runs.
  DataStreamOverWAN(uint32_t index, const qev::NetworkCfg& network_cfg);
  // Stops and joins the publisher thread, then releases the subscriber, the
  // publisher and the node, in this order.
  virtual ~DataStreamOverWAN();
  DataStreamOverWAN(const DataStreamOverWAN&) = delete;
  DataStreamOverWAN& operator=(const DataStreamOverWAN&) = delete;

  // Control step: stores a copy of data as the newest outgoing sample; the
  // publisher thread sends it within about 1 ms unless a newer one replaces it.
  void WriteDataToTripleBufAndPub(const Data& data);
  // Control step: the newest sample received since the previous call that
  // returned one, or nullptr. The sample stays unchanged until the next call
  // that returns one.
  const Data* SubDataFromTripleBuf();

  // The pair's index (DDS domain and port offset).
  uint32_t index() const { return index_; }
  // The TCP port of the link: listening_port + index.
  uint32_t port() const { return port_; }
  // Samples the publisher thread has handed to the writer so far.
  uint64_t sent_count() const { return sent_count_.load(); }
  // Samples received from the peer so far.
  uint64_t received_count() const { return received_count_.load(); }
  // Whether the subscriber is matched with the peer's writer.
  bool peer_matched() const;

 private:
  // Body of the publisher thread; fulfils `started` first.
  void AsyncPub(std::promise<void>&& started);
  // Subscriber callback (DDS listener thread): hands the sample on.
  void SubscriberCallback();

  uint32_t index_;
  uint32_t port_ = 0;
  std::shared_ptr<middleware2::RealtimeTcpNode> node_;
  std::shared_ptr<middleware2::FastDDSPublisher<DataType>> publisher_;
  std::shared_ptr<middleware2::FastDDSSubscriber<DataType>> subscriber_;
  qev::TripleBuffer<Data> received_;
  qev::TripleBuffer<Data> outgoing_;
  Data receive_sample_;
  std::thread publisher_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_count_{0};
  std::atomic<uint64_t> received_count_{0};
};

}  // namespace qev_client
}  // namespace oxbrin
