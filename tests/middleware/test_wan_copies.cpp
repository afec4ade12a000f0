// Each sample crosses the link between sites once, in both directions, with
// and without security: the bytes the TCP connection carries per sample,
// against the payload's size, over the link both WAN classes use. (Fast DDS
// 2.9's TCP client used to send each message about 12 times, 25 times
// secured, to a server with a WAN address.)
// Server and client live in this process with intra-process delivery off, so
// their samples take the TCP connection and its byte counters see them.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "mw_test_util.h"
#include "teleop/client/wan_link.h"
#include "wan_test_util.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"

namespace {

using oxbrin::qev_client::WanLink;
using oxbrin::qev_client::WanLinkSettings;
using zul_msgs::msg::RPCRequest;
using DataType = zul_msgs::msg::RPCRequestPubSubType;
using Link = WanLink<DataType>;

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

Copies MeasureCopies(const std::string& test) {
  const uint16_t port = mwtest::FreeTcpPort();
  std::atomic<int> at_server{0}, at_client{0};
  // The kit's link between sites: a link that comes up with one direction
  // dead (Fast DDS 2.9 can drop the reply that opens a logical port) rebuilds
  // itself (teleop/client/wan_link_watch.h).
  auto settings = [&](bool is_server) {
    WanLinkSettings s;
    s.node_name = "oxbrin_mwtest_copies_" + std::string(is_server ? "server" : "client");
    s.topic_prefix = mwtest::UniqueTopic(test) + "/";
    s.is_tcp_server = is_server;
    s.public_ipv4_address = "127.0.0.1";
    s.port = port;
    s.domain = 7;
    s.interface_whitelist = mwtest::Loopback();
    s.log_tag = "[oxbrin::mwtest::WanCopies]";
    return s;
  };
  auto server = std::make_unique<Link>(settings(true), [&](const RPCRequest&) { ++at_server; });
  auto client = std::make_unique<Link>(settings(false), [&](const RPCRequest&) { ++at_client; });
  RPCRequest sample;
  sample.raw_bytes_arg().assign(kPayload, 0x5a);
  // The link carries samples both ways before counting starts (matching may
  // come before the TCP channel is open, on a loaded machine well before),
  // then discovery's own traffic settles.
  const bool flowing = mwtest::WaitFor(
      [&] {
        client->Write(sample);
        server->Write(sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return at_server.load() > 0 && at_client.load() > 0;
      },
      60.0);
  EXPECT_TRUE(flowing) << "no sample crossed the link: " << at_server.load()
                       << " at the server, " << at_client.load() << " at the client";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  at_server = 0;
  at_client = 0;

  const wantest::TcpBytes before = wantest::TcpBytesSent(port);
  const uint64_t sent_by_client = client->sent_count(), sent_by_server = server->sent_count();
  for (int i = 0; i < kSamples; ++i) {
    client->Write(sample);
    server->Write(sample);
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
  // The link's thread sends the newest sample; one written while the
  // previous was still waiting replaces it.
  const double up = double(client->sent_count() - sent_by_client);
  const double down = double(server->sent_count() - sent_by_server);
  Copies copies{double(after.to_port - before.to_port) / (up * double(kPayload)),
                double(after.from_port - before.from_port) / (down * double(kPayload)),
                after.connections_to_port, at_server.load(), at_client.load()};
  client.reset();
  server.reset();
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

TEST(WanCopies, UnsecuredLinkSendsEachSampleOnce) {
  wantest::KeystoreVariable variable("");
  ExpectOneCopy(MeasureCopies("wan_copies_open"));
}

TEST(WanCopies, SecuredLinkSendsEachSampleOnce) {
  wantest::TempDir dir;
  wantest::MakeKeystore(dir.path(), {"site_a"});
  // Both ends in this process share one identity.
  wantest::KeystoreVariable variable(dir.path() + "/site_a");
  ExpectOneCopy(MeasureCopies("wan_copies_secured"));
}

}  // namespace
