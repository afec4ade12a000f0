// A TCP server and a TCP client exchanging teleoperation data on 127.0.0.1,
// each publishing on its own topic and subscribing to the other's.

#include <gtest/gtest.h>

#include <atomic>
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

TEST(Tcp, ServerAndClientExchangeDataBothWays) {
  const uint16_t port = mwtest::FreeTcpPort();
  const uint32_t domain = 3;  // the WAN links use the pair index as domain
  const std::string prefix = mwtest::UniqueTopic("tcp/");
  RealtimeTcpNode server_node("oxbrin_mwtest_tcp_server", true, "127.0.0.1", port, domain,
                              mwtest::Loopback());
  RealtimeTcpNode client_node("oxbrin_mwtest_tcp_client", false, "127.0.0.1", port, domain,
                              mwtest::Loopback());
  Side server(server_node, prefix + "server_tx", prefix + "client_tx");
  Side client(client_node, prefix + "client_tx", prefix + "server_tx");
  ASSERT_TRUE(mwtest::WaitFor(
      [&] { return server.sub->listener.matched.load() && client.sub->listener.matched.load(); },
      20.0));

  int n = 0;
  ASSERT_TRUE(mwtest::WaitFor(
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
      20.0));
  // Each side sees the other's samples, never its own.
  EXPECT_GT(client.Last().positions()[0], 1000.0f);
  EXPECT_LT(client.Last().positions()[0], 2000.0f);
  EXPECT_FALSE(client.Last().activated());
  EXPECT_GT(server.Last().positions()[0], 2000.0f);
  EXPECT_TRUE(server.Last().activated());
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
  const uint16_t port = mwtest::FreeTcpPort();
  const std::string prefix = mwtest::UniqueTopic("tcp_late/");
  RealtimeTcpNode server_node("oxbrin_mwtest_tcp_late_server", true, "127.0.0.1", port, 9,
                              mwtest::Loopback());
  RealtimeTcpNode client_node("oxbrin_mwtest_tcp_late_client", false, "127.0.0.1", port, 9,
                              mwtest::Loopback());
  Side server(server_node, prefix + "server_tx", prefix + "client_tx");
  Side client(client_node, prefix + "client_tx", prefix + "server_tx");
  EXPECT_TRUE(mwtest::WaitFor(
      [&] {
        JointTeleopData sample;
        server.pub->writer->write(&sample);
        client.pub->writer->write(&sample);
        return server.count.load() >= 10 && client.count.load() >= 10;
      },
      20.0));
}

}  // namespace
