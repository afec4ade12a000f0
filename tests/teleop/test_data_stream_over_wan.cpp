// The WAN link of a pair on loopback: two sites exchange samples both ways,
// the pair index moves the port and the domain, every sample written is sent
// in order and the newest received one is handed on, bad ports are refused
// before anything opens, destruction ends the publisher thread, and a site
// released while its peer streams is reached no more.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "robot_test_util.h"
#include "teleop/client/data_stream_over_wan.h"
#include "wan_test_util.h"

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::test::ExpectThrowText;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::LogCapture;
using oxbrin::test::LoopbackSite;
using oxbrin::test::WaitFor;
using Data = DataStreamOverWAN::Data;

Data Sample(float first, bool engage, int64_t ms) {
  Data d;
  d.effort_wrench()[0] = first;
  d.engage(engage);
  d.milliseconds_since_epoch(ms);
  return d;
}

// Writes `d` every few ms until the peer has received `count` samples.
bool SendUntilReceived(DataStreamOverWAN& from, DataStreamOverWAN& to, const Data& d,
                       uint64_t count) {
  return WaitFor(
      [&] {
        from.WriteDataToTripleBufAndPub(d);
        return to.received_count() >= count;
      },
      20.0);
}

TEST(DataStreamOverWan, TwoSitesExchangeSamplesBothWays) {
  const uint16_t port = FreeTcpPorts(1);
  DataStreamOverWAN server(0, LoopbackSite(true, port));
  DataStreamOverWAN client(0, LoopbackSite(false, port));
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.SubDataFromTripleBuf(), nullptr);  // nothing before the first sample

  ASSERT_TRUE(SendUntilReceived(server, client, Sample(11.5f, true, 1000), 1));
  ASSERT_TRUE(SendUntilReceived(client, server, Sample(-2.25f, false, 2000), 1));
  const Data* at_client = client.SubDataFromTripleBuf();
  const Data* at_server = server.SubDataFromTripleBuf();
  ASSERT_NE(at_client, nullptr);
  ASSERT_NE(at_server, nullptr);
  EXPECT_EQ(at_client->effort_wrench()[0], 11.5f);
  EXPECT_TRUE(at_client->engage());
  EXPECT_EQ(at_client->milliseconds_since_epoch(), 1000);
  EXPECT_EQ(at_server->effort_wrench()[0], -2.25f);
  EXPECT_FALSE(at_server->engage());
  EXPECT_EQ(at_server->milliseconds_since_epoch(), 2000);
}

TEST(DataStreamOverWan, ThePairIndexMovesThePortAndTheDomain) {
  const uint16_t port = FreeTcpPorts(2);
  DataStreamOverWAN server1(1, LoopbackSite(true, port));
  EXPECT_EQ(server1.port(), port + 1u);
  EXPECT_EQ(server1.index(), 1u);
  // The pair-1 server listens on port + 1: nothing listens on the base port.
  EXPECT_TRUE(oxbrin::test::TcpPortFree(port));
  EXPECT_FALSE(oxbrin::test::TcpPortFree(port + 1));

  // A pair-0 client aims at the base port and domain 0: it never meets the
  // pair-1 server. A pair-1 client does.
  DataStreamOverWAN client0(0, LoopbackSite(false, port));
  DataStreamOverWAN client1(1, LoopbackSite(false, port));
  ASSERT_TRUE(SendUntilReceived(server1, client1, Sample(1.0f, true, 1), 1));
  for (int i = 0; i < 50; ++i) {
    client0.WriteDataToTripleBufAndPub(Sample(5.0f, false, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(client0.received_count(), 0u);
  EXPECT_FALSE(client0.peer_matched());
}

TEST(DataStreamOverWan, EverySampleIsSentInOrderAndTheNewestIsHandedOn) {
  const uint16_t port = FreeTcpPorts(1);
  DataStreamOverWAN server(0, LoopbackSite(true, port));
  DataStreamOverWAN client(0, LoopbackSite(false, port));
  // Until the link is up, the first sample goes out many times; copies of it
  // may still be on their way. One marker sample written once comes after
  // all of them (one writer, in order): once it is read, nothing is in
  // flight.
  ASSERT_TRUE(SendUntilReceived(server, client, Sample(1.0f, false, 1), 1));
  server.WriteDataToTripleBufAndPub(Sample(1.5f, false, 100));
  const Data* marker = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        const Data* d = client.SubDataFromTripleBuf();
        if (d != nullptr) marker = d;
        return marker != nullptr && marker->milliseconds_since_epoch() == 100;
      },
      20.0));
  EXPECT_EQ(client.SubDataFromTripleBuf(), nullptr);  // nothing new since

  // Two samples, each written once, arrive between two reads: the read
  // gives the second, once.
  const uint64_t n = client.received_count();
  server.WriteDataToTripleBufAndPub(Sample(2.0f, false, 2));
  ASSERT_TRUE(WaitFor([&] { return client.received_count() >= n + 1; }, 20.0));
  server.WriteDataToTripleBufAndPub(Sample(3.0f, false, 3));
  ASSERT_TRUE(WaitFor([&] { return client.received_count() >= n + 2; }, 20.0));
  const Data* newest = client.SubDataFromTripleBuf();
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->effort_wrench()[0], 3.0f);
  EXPECT_EQ(newest->milliseconds_since_epoch(), 3);
  EXPECT_EQ(client.SubDataFromTripleBuf(), nullptr);
  EXPECT_EQ(newest->effort_wrench()[0], 3.0f);  // unchanged until the next sample is read

  // The outgoing side sends every sample, in order: a burst written back to
  // back, faster than the publisher thread's millisecond (a leader's loop
  // catching up), reaches the peer whole. The peer's step takes each sample
  // of a new stamp, oldest first; copies of one sample count once.
  std::vector<int64_t> stamps;
  auto take = [&] {
    client.TakeStampedSamples(
        [&](const Data& d) { stamps.push_back(d.milliseconds_since_epoch()); });
    return stamps.size();
  };
  take();
  stamps.clear();
  std::vector<int64_t> expected;
  for (int i = 0; i < 100; ++i) {
    server.WriteDataToTripleBufAndPub(Sample(4.0f, false, 1000 + i));
    if (i % 10 == 0) {
      for (int copy = 0; copy < 5; ++copy) {
        server.WriteDataToTripleBufAndPub(Sample(4.0f, false, 1000 + i));
      }
    }
    expected.push_back(1000 + i);
  }
  EXPECT_TRUE(WaitFor([&] { return take() >= 100; }, 20.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  take();
  EXPECT_EQ(stamps, expected);
  const Data* last = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (last = client.SubDataFromTripleBuf()) != nullptr; }, 20.0));
  EXPECT_EQ(last->milliseconds_since_epoch(), 1099);
  EXPECT_EQ(server.refused_count(), 0u);
  EXPECT_EQ(client.dropped_stamped_count(), 0u);
  // Writes beyond what the queue holds are refused and counted, none lost
  // without a count.
  const uint64_t sent = server.sent_count();
  for (int i = 0; i < 10000; ++i) server.WriteDataToTripleBufAndPub(Sample(9.0f, false, 9000 + i));
  EXPECT_TRUE(WaitFor(
      [&] { return server.sent_count() - sent + server.refused_count() == 10000u; }, 20.0))
      << (server.sent_count() - sent) << " sent, " << server.refused_count() << " refused";
}

TEST(DataStreamOverWan, BadSettingsAreRefusedBeforeAnythingOpens) {
  // The pair index would carry the port past 65535.
  ExpectThrowText<std::invalid_argument>(
      [] { DataStreamOverWAN s(1, LoopbackSite(true, 65535)); },
      "[oxbrin::qev_client::DataStreamOverWAN] listening_port + pair index (65536) is outside the "
      "TCP port range 1-65535");
  ExpectThrowText<std::invalid_argument>(
      [] { DataStreamOverWAN s(4000000000u, LoopbackSite(false, 100)); },
      "[oxbrin::qev_client::DataStreamOverWAN] listening_port + pair index (4000000100) is "
      "outside the TCP port range 1-65535");
  // The network checks come first.
  auto bad_wan = LoopbackSite(true, 7000);
  bad_wan.wan_interface_whitelist = {"127.0.0.256"};
  ExpectThrowText<std::invalid_argument>(
      [&] { DataStreamOverWAN s(0, bad_wan); },
      "[oxbrin::qev::NetworkConfig] Invalid IPv4 address in wan_interface_whitelist.");
  ExpectThrowText<std::invalid_argument>([] { DataStreamOverWAN s(0, LoopbackSite(true, 0)); },
                                         "[oxbrin::qev::NetworkConfig] Invalid listening_port.");
}

// A site released while its peer streams samples into it, in either role:
// its link stops the watch and the publisher thread, deletes the reader
// (whose listener hands each sample to the site) and then the participant,
// its peer listener removed, while the peer's samples and discovery keep
// coming; once the site's destructor returned nothing reaches it. (The site
// lives on the heap, so that AddressSanitizer reports a listener call that
// reaches it later.) The peer then links with a new site on the same port.
TEST(DataStreamOverWan, ASiteReleasedWhileItsPeerStreamsIsReachedNoMore) {
  for (const bool release_server : {false, true}) {
    SCOPED_TRACE(release_server ? "the server goes" : "the client goes");
    const uint16_t port = FreeTcpPorts(1);
    DataStreamOverWAN stays(0, LoopbackSite(!release_server, port));
    // The peer's step: a sample every millisecond.
    struct Streamer {
      std::atomic<bool> stop{false};
      std::thread thread;
      ~Streamer() {
        stop = true;
        thread.join();
      }
    } streamer;
    streamer.thread = std::thread([&] {
      for (int64_t ms = 1; !streamer.stop.load(); ++ms) {
        stays.WriteDataToTripleBufAndPub(Sample(1.0f, true, ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int round = 0; round < 2; ++round) {
      auto goes = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(release_server, port));
      const uint64_t at_peer = stays.received_count();
      // This thread is the going site's step until it goes.
      ASSERT_TRUE(WaitFor(
          [&] {
            goes->WriteDataToTripleBufAndPub(Sample(2.0f, false, round));
            return goes->received_count() >= 50 && stays.received_count() > at_peer;
          },
          60.0))
          << "round " << round << ": the link never carried samples both ways";
      goes.reset();
    }
  }
}

TEST(DataStreamOverWan, DestructionEndsThePublisherThread) {
  LogCapture log;
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);
  {
    DataStreamOverWAN s(0, LoopbackSite(true, FreeTcpPorts(1)));
    // The thread runs when the constructor returns: it takes a sample at once.
    s.WriteDataToTripleBufAndPub(Sample(1.0f, false, 1));
    EXPECT_TRUE(WaitFor([&] { return s.sent_count() == 1; }, 1.0));
  }
  spdlog::set_level(level);
  EXPECT_EQ(log.matching("AsyncPub exit").size(), 1u);
}

}  // namespace
