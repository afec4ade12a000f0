// Each sample crosses the link between sites once, in both directions, with
// and without security: the bytes the TCP connection carries per sample,
// against the payload's size. (Fast DDS 2.9's TCP client used to send each
// message about 12 times, 25 times secured, to a server with a WAN address.)
// Server and client live in this process with intra-process delivery off, so
// their samples take the TCP connection and its byte counters see them.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "mw_test_util.h"
#include "wan_test_util.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"

namespace {

using namespace oxbrin::middleware2;
using zul_msgs::msg::RPCRequest;
using DataType = zul_msgs::msg::RPCRequestPubSubType;

// Large enough that headers (and the encryption's overhead) stay well below
// one payload per message, so bytes / (samples x payload) rounds to the copies.
constexpr size_t kPayload = 4000;
constexpr int kSamples = 200;

struct Copies {
  double client_to_server;
  double server_to_client;
  int connections;
  int received_by_server;
  int received_by_client;
};

// Empty when a direction of the link never carried a sample.
std::optional<Copies> MeasureCopies(const std::string& test) {
  const uint16_t port = mwtest::FreeTcpPort();
  const std::string up = mwtest::UniqueTopic(test + "/up");
  const std::string down = mwtest::UniqueTopic(test + "/down");
  RealtimeTcpNode server("oxbrin_mwtest_copies_server", true, "127.0.0.1", port, 7,
                         mwtest::Loopback());
  RealtimeTcpNode client("oxbrin_mwtest_copies_client", false, "127.0.0.1", port, 7,
                         mwtest::Loopback());
  std::atomic<int> at_server{0}, at_client{0};
  RPCRequest server_buffer, client_buffer;
  auto server_sub = std::make_shared<FastDDSSubscriber<DataType>>(
      server.participant(), up, [&] { ++at_server; }, &server_buffer, 1);
  server_sub->InitializeRealtimeSocketProfile();
  auto client_sub = std::make_shared<FastDDSSubscriber<DataType>>(
      client.participant(), down, [&] { ++at_client; }, &client_buffer, 1);
  client_sub->InitializeRealtimeSocketProfile();
  auto client_pub = std::make_shared<FastDDSPublisher<DataType>>(client.participant(), up);
  client_pub->InitializeRealtimeSocketProfile(true);
  auto server_pub = std::make_shared<FastDDSPublisher<DataType>>(server.participant(), down);
  server_pub->InitializeRealtimeSocketProfile(true);
  EXPECT_TRUE(mwtest::WaitFor(
      [&] { return server_sub->listener.matched.load() && client_sub->listener.matched.load(); },
      30.0));
  RPCRequest sample;
  sample.raw_bytes_arg().assign(kPayload, 0x5a);
  // The link carries samples both ways before counting starts (matching may
  // come before the TCP channel is open, on a loaded machine well before),
  // then discovery's own traffic settles.
  const bool flowing = mwtest::WaitFor(
      [&] {
        client_pub->writer->write(&sample);
        server_pub->writer->write(&sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return at_server.load() > 0 && at_client.load() > 0;
      },
      30.0);
  if (!flowing) {
    std::cout << "no sample crossed the link: " << at_server.load() << " at the server, "
              << at_client.load() << " at the client" << std::endl;
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  at_server = 0;
  at_client = 0;

  const wantest::TcpBytes before = wantest::TcpBytesSent(port);
  for (int i = 0; i < kSamples; ++i) {
    client_pub->writer->write(&sample);
    server_pub->writer->write(&sample);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Everything written has left once the byte counts stop growing (a loaded
  // machine may still be sending long after the last write).
  wantest::TcpBytes after = wantest::TcpBytesSent(port);
  for (int quiet = 0, polls = 0; quiet < 3 && polls < 100; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const wantest::TcpBytes now = wantest::TcpBytesSent(port);
    quiet = now.to_port == after.to_port && now.from_port == after.from_port ? quiet + 1 : 0;
    after = now;
  }
  Copies copies{double(after.to_port - before.to_port) / (kSamples * double(kPayload)),
                double(after.from_port - before.from_port) / (kSamples * double(kPayload)),
                after.connections_to_port, at_server.load(), at_client.load()};
  client_pub.reset();
  server_pub.reset();
  client_sub.reset();
  server_sub.reset();
  return copies;
}

void ExpectOneCopy(const Copies& c) {
  EXPECT_EQ(c.connections, 1);
  // The link carried samples (a loaded machine may drop some: best effort,
  // keep last 1), never more than were sent.
  EXPECT_GT(c.received_by_server, 0);
  EXPECT_LE(c.received_by_server, kSamples);
  EXPECT_GT(c.received_by_client, 0);
  EXPECT_LE(c.received_by_client, kSamples);
  EXPECT_EQ(std::lround(c.client_to_server), 1) << c.client_to_server << " copies client->server";
  EXPECT_EQ(std::lround(c.server_to_client), 1) << c.server_to_client << " copies server->client";
}

// Fast DDS 2.9's TCP channel registers a logical port's open request only
// after sending it; a reply that overtakes the registration is dropped ("the
// transaction id wasn't registered") and that port stays closed until the
// connection is made anew: one direction of the link then carries nothing.
// Between two participants of one process it hits about one link in 70 on a
// loaded machine. Counting copies needs a link that carries samples, so a
// link that came up dead is built anew, with its own port and topics.
Copies MeasureCopiesOnALiveLink(const std::string& test) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::optional<Copies> copies = MeasureCopies(test + std::to_string(attempt));
    if (copies) return *copies;
  }
  ADD_FAILURE() << kAttempts << " links in a row carried no sample in one direction";
  return Copies{};
}

TEST(WanCopies, UnsecuredLinkSendsEachSampleOnce) {
  wantest::KeystoreVariable variable("");
  ExpectOneCopy(MeasureCopiesOnALiveLink("wan_copies_open"));
}

TEST(WanCopies, SecuredLinkSendsEachSampleOnce) {
  wantest::TempDir dir;
  wantest::MakeKeystore(dir.path(), {"site_a"});
  // Both ends in this process share one identity.
  wantest::KeystoreVariable variable(dir.path() + "/site_a");
  ExpectOneCopy(MeasureCopiesOnALiveLink("wan_copies_secured"));
}

}  // namespace
