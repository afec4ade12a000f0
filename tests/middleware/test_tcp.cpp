// A TCP server and a TCP client exchanging teleoperation data on 127.0.0.1,
// each publishing on its own topic and subscribing to the other's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "middleware/nodes.h"
#include "middleware/participant_qos.h"
#include "mw_test_util.h"
#include "teleop_msgs/msg/JointTeleopDataPubSubTypes.h"

namespace {

using namespace oxbrin::middleware2;
using teleop_msgs::msg::JointTeleopData;
using DataType = teleop_msgs::msg::JointTeleopDataPubSubType;

// One side of the link: publishes on `tx`, takes the peer's samples from `rx`.
struct Side {
  Side(RealtimeTcpNode& node, const std::string& tx, const std::string& rx) {
    sub = std::make_shared<FastDDSSubscriber<DataType>>(
        node.participant(), rx,
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          last = buffer;
          ++count;
        },
        &buffer, 1);
    sub->InitializeRealtimeSocketProfile();
    pub = std::make_shared<FastDDSPublisher<DataType>>(node.participant(), tx);
    pub->InitializeRealtimeSocketProfile(false);
  }
  ~Side() {
    sub.reset();
    pub.reset();
  }
  JointTeleopData Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

  JointTeleopData buffer;
  std::mutex mutex;
  JointTeleopData last;
  std::atomic<int> count{0};
  std::shared_ptr<FastDDSSubscriber<DataType>> sub;
  std::shared_ptr<FastDDSPublisher<DataType>> pub;
};

// A server and a client node on a free port, each with its side of the link.
struct Pair {
  Pair(const std::string& name, uint32_t domain, const std::string& prefix)
      : port(mwtest::FreeTcpPort()),
        server_node(name + "_server", true, "127.0.0.1", port, domain, mwtest::Loopback()),
        client_node(name + "_client", false, "127.0.0.1", port, domain, mwtest::Loopback()),
        server(server_node, prefix + "server_tx", prefix + "client_tx"),
        client(client_node, prefix + "client_tx", prefix + "server_tx") {}

  // Both sides write until each has taken ten of the other's samples.
  bool Flows(double seconds) {
    int n = 0;
    return mwtest::WaitFor(
        [&] {
          ++n;
          JointTeleopData from_server, from_client;
          from_server.positions()[0] = 1000.0f + n;
          from_client.positions()[0] = 2000.0f + n;
          from_client.activated(true);
          server.pub->writer->write(&from_server);
          client.pub->writer->write(&from_client);
          return server.count.load() >= 10 && client.count.load() >= 10;
        },
        seconds);
  }

  uint16_t port;
  RealtimeTcpNode server_node, client_node;
  Side server, client;
};

// A pair whose samples flow both ways. On a loaded machine a Fast DDS 2.9
// TCP link now and then comes up with one direction closed for the
// connection's life (the WAN link rebuilds its participant for that); here
// the pair is made anew once, on another port.
std::unique_ptr<Pair> FlowingPair(const std::string& name, uint32_t domain,
                                  const std::string& prefix) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pair = std::make_unique<Pair>(name, domain, prefix + std::to_string(attempt) + "/");
    if (pair->Flows(20.0)) return pair;
    std::fprintf(stderr, "no flow both ways within 20 s (server took %d, client %d); made anew\n",
                 pair->server.count.load(), pair->client.count.load());
  }
  return nullptr;
}

TEST(Tcp, ServerAndClientExchangeDataBothWays) {
  // The WAN links use the pair index as domain.
  auto pair = FlowingPair("oxbrin_mwtest_tcp", 3, mwtest::UniqueTopic("tcp/"));
  ASSERT_NE(pair, nullptr);
  // Each side sees the other's samples, never its own.
  EXPECT_GT(pair->client.Last().positions()[0], 1000.0f);
  EXPECT_LT(pair->client.Last().positions()[0], 2000.0f);
  EXPECT_FALSE(pair->client.Last().activated());
  EXPECT_GT(pair->server.Last().positions()[0], 2000.0f);
  EXPECT_TRUE(pair->server.Last().activated());
}

// Fast DDS numbers participants per process and never reuses a number; the
// server's discovery port used to follow that number, out of the client's
// reach from the fifth participant of the process on (a site that had made
// two robots and a link before, or reconnects).
TEST(Tcp, ServerIsFoundHoweverManyParticipantsItsProcessMadeBefore) {
  auto* factory = eprosima::fastdds::dds::DomainParticipantFactory::get_instance();
  for (int i = 0; i < 6; ++i) {
    auto* p = factory->create_participant(
        mwtest::kDomain, MakeRealtimeUdpQos("oxbrin_mwtest_tcp_filler", mwtest::Loopback()));
    ASSERT_NE(p, nullptr);
    factory->delete_participant(p);
  }
  EXPECT_NE(FlowingPair("oxbrin_mwtest_tcp_late", 9, mwtest::UniqueTopic("tcp_late/")), nullptr);
}

}  // namespace
