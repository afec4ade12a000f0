// A link between sites that comes up dead rebuilds itself, at a bounded rate,
// and only when a peer is there. The dead link is provoked on loopback: the
// client's TCP connection is accepted by a listener that never answers (as
// when the reply that opens the server's port is dropped: the connection
// stands, nothing of the peer ever arrives), then the real server takes the
// port. Links whose peer is absent stay as they are.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../middleware/wan_test_util.h"
#include "robot_test_util.h"
#include "teleop/client/data_stream_over_wan.h"
#include "teleop/client/wan_link_watch.h"
#include "wan_test_util.h"

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::WanLinkWatch;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::LogCapture;
using oxbrin::test::LoopbackSite;

// A TCP listener on 127.0.0.1 that accepts connections and never answers;
// they stay open until it goes. It listens on a port the kernel picks, so no
// other process can take that port between a choice and the bind.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    port_ = mwtest::BindLoopback(fd_);
    if (port_ == 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // The thread has its own copy of the socket: StopListening changes fd_.
    thread_ = std::thread([this, fd = fd_] {
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;  // closed
        std::lock_guard<std::mutex> lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~MuteListener() {
    StopListening();
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : held_) ::close(c);
  }
  // Accepts no more; the connections it holds stay open. The shutdown wakes
  // the blocked accept; the socket is closed only after the thread is gone, so
  // that no accept can run on a closed (or reused) descriptor.
  void StopListening() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  size_t accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> held_;
};

// Writes a sample on every given link about every 2 ms until it goes.
class Writers {
 public:
  explicit Writers(std::vector<DataStreamOverWAN*> links)
      : thread_([this, links] {
          DataStreamOverWAN::Data d;
          while (!stop_.load()) {
            for (DataStreamOverWAN* l : links) l->WriteDataToTripleBufAndPub(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Writers() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(WanLinkHeal, ALinkStuckOnADeadConnectionIsRebuiltAndAnAbsentPeerCausesNone) {
  wantest::KeystoreVariable variable("");
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  MuteListener stuck_peer, mute;
  const uint16_t stuck_port = stuck_peer.port(), mute_port = mute.port();
  const uint16_t no_server_port = FreeTcpPorts(1), no_client_port = FreeTcpPorts(1);
  // Absent peers: a client with no server, a server with no client.
  DataStreamOverWAN no_server(0, LoopbackSite(false, no_server_port));
  DataStreamOverWAN no_client(0, LoopbackSite(true, no_client_port));
  // A client whose peer never answers, for the whole test.
  DataStreamOverWAN muted(0, LoopbackSite(false, mute_port));
  // A client whose first connection is dead; the real server comes next.
  auto client = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(false, stuck_port));
  ASSERT_TRUE(mwtest::WaitFor([&] { return stuck_peer.accepted() > 0; }, 30.0));
  stuck_peer.StopListening();
  auto server = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(true, stuck_port));
  {
    Writers writers({client.get(), server.get()});
    EXPECT_TRUE(mwtest::WaitFor(
        [&] { return client->received_count() > 0 && server->received_count() > 0; }, 60.0))
        << "the link never carried samples both ways";
  }
  EXPECT_GE(client->rebuild_count(), 1u);
  // The muted one is rebuilt too, at a bounded rate.
  ASSERT_TRUE(mwtest::WaitFor([&] { return muted.rebuild_count() > 0; }, 60.0));
  const double elapsed = SecondsSince(t0);
  // At most one after 5 s of stall, then one per 10 s at most.
  const double bound = 1.0 + (elapsed - WanLinkWatch::kRebuildAfterMs / 1000.0) /
                                 (WanLinkWatch::kFirstRetryMs / 1000.0);
  EXPECT_LE(static_cast<double>(muted.rebuild_count()), bound) << "after " << elapsed << " s";
  EXPECT_LE(static_cast<double>(client->rebuild_count()), bound);
  EXPECT_GT(elapsed, WanLinkWatch::kRebuildAfterMs / 1000.0);
  // The server may have been rebuilt too: the mute listener's connection on
  // its port never spoke either.
  EXPECT_LE(static_cast<double>(server->rebuild_count()), bound);
  EXPECT_EQ(no_server.rebuild_count(), 0u);
  EXPECT_EQ(no_client.rebuild_count(), 0u);
  // One warning per link that was rebuilt.
  EXPECT_EQ(log.matching("is connected over TCP but has not matched for 12 s").size(),
            static_cast<size_t>((muted.rebuild_count() > 0) + (client->rebuild_count() > 0) +
                                (server->rebuild_count() > 0)));
  client.reset();
  server.reset();
}

// A measurement, not a verdict (run it with --gtest_also_run_disabled_tests,
// beside a load): OXBRIN_BRINGUPS (default 100) link bring-ups on loopback,
// four at a time, each with samples written both ways; how many needed a
// rebuild (a direction still dead 12 s on), and how many never carried
// samples both ways within 60 s.
// Drops the link's connections between the sites, to 127.0.0.1:port (as a
// network fault or a NAT's timeout ends them); the number dropped (-1 when
// the kernel refuses: `ss -K` needs socket destruction in the kernel).
int DropConnectionsTo(uint16_t port) {
  const std::string filter = "dst 127.0.0.1 dport = :" + std::to_string(port);
  FILE* ss = ::popen(("ss -K -t " + filter + " 2>&1").c_str(), "r");
  if (ss == nullptr) return -1;
  char line[512];
  int dropped = 0;
  bool refused = false;
  while (std::fgets(line, sizeof(line), ss) != nullptr) {
    const std::string text(line);
    if (text.find("ESTAB") != std::string::npos) ++dropped;
    if (text.find("answers") != std::string::npos && dropped == 0) refused = true;
  }
  ::pclose(ss);
  return refused ? -1 : dropped;
}

// A link whose connection between the sites drops carries samples both ways
// again, open or secured (Fast DDS 2.9 reconnects the client, but never
// resumes the server's sending on the new connection by itself: the link's
// watch rebuilds the side that hears nothing more).
TEST(WanLinkHeal, ALinkWhoseConnectionDropsCarriesSamplesAgain) {
  wantest::TempDir dir;
  wantest::MakeKeystore(dir.path() + "/ks", {"site_a", "site_b"});
  for (const bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "secured" : "open");
    const uint16_t port = FreeTcpPorts(1);
    std::unique_ptr<DataStreamOverWAN> server, client;
    {
      wantest::KeystoreVariable variable(secured ? dir.path() + "/ks/site_a" : "");
      server = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(true, port));
    }
    {
      wantest::KeystoreVariable variable(secured ? dir.path() + "/ks/site_b" : "");
      client = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(false, port));
    }
    Writers writers({client.get(), server.get()});
    ASSERT_TRUE(mwtest::WaitFor(
        [&] { return client->received_count() > 100 && server->received_count() > 100; }, 60.0))
        << "the link never carried samples both ways";
    const uint64_t at_client = client->received_count(), at_server = server->received_count();
    const int dropped = DropConnectionsTo(port);
    if (dropped < 0) GTEST_SKIP() << "the kernel refuses to drop a connection (ss -K)";
    ASSERT_GE(dropped, 1);
    const auto t0 = std::chrono::steady_clock::now();
    const bool again = mwtest::WaitFor(
        [&] {
          return client->received_count() > at_client + 500 &&
                 server->received_count() > at_server + 500;
        },
        90.0);
    std::printf("%s: dropped %d connection(s); samples both ways again: %s after %.1f s; "
                "rebuilds: server %llu, client %llu\n",
                secured ? "secured" : "open", dropped, again ? "yes" : "no", SecondsSince(t0),
                static_cast<unsigned long long>(server->rebuild_count()),
                static_cast<unsigned long long>(client->rebuild_count()));
    EXPECT_TRUE(again) << "after the drop: " << client->received_count() - at_client
                       << " samples at the client, " << server->received_count() - at_server
                       << " at the server";
  }
}

TEST(WanLinkHeal, DISABLED_BringUpsOnALoadedMachine) {
  wantest::KeystoreVariable variable("");
  const char* env = std::getenv("OXBRIN_BRINGUPS");
  const int total = env != nullptr ? std::atoi(env) : 100;
  std::atomic<int> next{0}, rebuilt{0}, dead{0};
  std::mutex mu;
  std::vector<double> times;
  auto lane = [&] {
    for (int i = next++; i < total; i = next++) {
      const uint16_t port = FreeTcpPorts(1);
      auto server = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(true, port));
      auto client = std::make_unique<DataStreamOverWAN>(0, LoopbackSite(false, port));
      const auto t = std::chrono::steady_clock::now();
      bool flowing = false;
      {
        Writers writers({client.get(), server.get()});
        flowing = mwtest::WaitFor(
            [&] { return client->received_count() > 0 && server->received_count() > 0; }, 60.0);
      }
      const double took = SecondsSince(t);
      const bool needed = client->rebuild_count() + server->rebuild_count() > 0;
      rebuilt += needed;
      dead += !flowing;
      std::printf("bring-up %d: %s after %.1f s, rebuilds %llu/%llu (server/client)\n", i,
                  flowing ? "flowing" : "DEAD", took,
                  static_cast<unsigned long long>(server->rebuild_count()),
                  static_cast<unsigned long long>(client->rebuild_count()));
      std::lock_guard<std::mutex> lock(mu);
      times.push_back(took);
    }
  };
  std::vector<std::thread> lanes;
  for (int i = 0; i < 4; ++i) lanes.emplace_back(lane);
  for (auto& l : lanes) l.join();
  std::printf("%d bring-ups: %d needed a rebuild, %d never carried samples both ways\n", total,
              rebuilt.load(), dead.load());
  EXPECT_EQ(dead.load(), 0);
}

}  // namespace
