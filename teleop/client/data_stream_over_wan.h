#pragma once
// The teleoperation data of one robot pair between the two sites of a WAN
// teleoperation, over the WAN link both WAN classes share (teleop/client/
// wan_link.h): each sample the step writes is sent once, in order, none left
// out; the peer's newest sample is kept on the link's receive side, and each
// of its newly stamped samples waits in a queue for the step. The control
// step and the link's threads meet only in lock-free buffers, so none of the
// step's calls waits, allocates or touches the network.

#include <cstdint>
#include <memory>

#include "teleop/client/wan_link.h"
#include "teleop/client/types.h"
#include "teleop/rt/sample_queue.h"
#include "teleop/rt/triple_buffer.h"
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

  // Control step: queues a copy of data; the publisher thread sends it
  // within about 1 ms, after the samples queued before it.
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
  uint64_t sent_count() const { return link_->sent_count(); }
  // Samples received from the peer so far.
  uint64_t received_count() const { return link_->received_count(); }
  // Control step (one thread): use(sample) for each sample received since
  // the previous call that is stamped otherwise than the sample before it,
  // oldest first: each is one of the peer's steps that measured anew (a
  // sample sent again carries its predecessor's stamp). At most
  // kQueueDepth of them wait; one that comes while that many wait is
  // dropped (dropped_stamped_count).
  template <typename Use>
  void TakeStampedSamples(Use&& use) {
    while (stamped_.Pop(use)) {
    }
  }
  uint64_t dropped_stamped_count() const { return stamped_.refused(); }
  // Samples written but never sent: the link's queue stood full.
  uint64_t refused_count() const { return link_->refused_count(); }
  // Whether the subscriber is matched with the peer's writer.
  bool peer_matched() const { return link_->peer_matched(); }
  // Times the link was rebuilt because it came up dead (wan_link_watch.h).
  uint64_t rebuild_count() const { return link_->rebuild_count(); }

 private:
  uint32_t index_;
  uint32_t port_ = 0;
  Data received_;  // the sample SubDataFromTripleBuf returned last (the step's)
  int64_t last_stamp_ms_ = 0;  // listener thread: the stamp of the last sample received
  qev::SampleQueue<Data, WanLink<DataType>::kQueueDepth> stamped_;
  std::unique_ptr<WanLink<DataType>> link_;  // last: its threads end first
};

}  // namespace qev_client
}  // namespace oxbrin
