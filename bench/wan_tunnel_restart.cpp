// A secured link's restart under idle connections: a server site and a
// client site (RealtimeTcpNode with a keystore, both in this process on
// loopback) link and stream CartTeleopData every 2 ms; then <idle>
// connections from 127.0.0.66 are kept open against the server's TLS port,
// each made anew as soon as the site drops it, and the client site is closed
// and made again. The figure is how long the new client takes until the
// server receives its samples.
//
//   wan_tunnel_restart [idle] [timeout_s]   64 and 60 by default
//
// Figures: `first_link_s` (the first link, no idle connections),
// `restart_link_s` (the new client's link under the idle connections; the
// timeout when it never linked), `idle_connects_per_s` (how often the idle
// connections were made anew), and `restart_verdict` (pass: within 10 s).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/keystore.h"
#include "bench/usage.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/wan_tls_tunnel.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "tests/middleware/wan_test_util.h"

namespace {

constexpr const char* kUsage =
    "usage: wan_tunnel_restart [IDLE] [TIMEOUT_SECONDS]\n"
    "  How soon a secured link's client site links again after a restart while IDLE\n"
    "  connections (0..500, default 64) are kept open against the server site's\n"
    "  TLS port; a link waited for longer than TIMEOUT_SECONDS (1..3600, default\n"
    "  60) is reported as that.\n";

using namespace oxbrin::middleware2;
using CartType = teleop_msgs::msg::CartTeleopDataPubSubType;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDomain = 0;
const std::vector<std::string> kLoopback{"127.0.0.1"};

// A site: its node, a publisher writing every 2 ms, a subscriber counting.
struct Site {
  std::unique_ptr<RealtimeTcpNode> node;
  std::shared_ptr<FastDDSPublisher<CartType>> pub;
  std::shared_ptr<FastDDSSubscriber<CartType>> sub;
  teleop_msgs::msg::CartTeleopData buffer;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread writer;

  Site(bool server, uint16_t port, const std::string& keystore) {
    node = std::make_unique<RealtimeTcpNode>(server ? "oxbrin_bench_restart_server"
                                                    : "oxbrin_bench_restart_client",
                                             server, "127.0.0.1", port, kDomain, kLoopback,
                                             keystore);
    sub = std::make_shared<FastDDSSubscriber<CartType>>(
        node->participant(), server ? "bench/restart/up" : "bench/restart/down",
        [this] { ++received; }, &buffer, 1);
    sub->InitializeRealtimeSocketProfile();
    pub = std::make_shared<FastDDSPublisher<CartType>>(
        node->participant(), server ? "bench/restart/down" : "bench/restart/up");
    pub->InitializeRealtimeSocketProfile(true);
    writer = std::thread([this] {
      teleop_msgs::msg::CartTeleopData sample;
      while (!stop) {
        pub->writer->write(&sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Site() {
    stop = true;
    writer.join();
    pub.reset();
    sub.reset();
    node.reset();
  }
};

// Seconds until `count` rose by 50, at most timeout_s (then timeout_s).
double SecondsUntilSamples(const std::atomic<uint64_t>& count, double timeout_s) {
  const auto t0 = Clock::now();
  const uint64_t start = count;
  for (;;) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (count >= start + 50 || s >= timeout_s) return std::min(s, timeout_s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  long idle_arg = 64;
  double timeout_s = 60.0;
  if (argc > 3 || (argc > 1 && !bench::ReadCount(argv[1], 0, 500, &idle_arg)) ||
      (argc > 2 && !bench::ReadNumber(argv[2], 1.0, 3600.0, &timeout_s))) {
    return bench::UsageError(kUsage);
  }
  const int idle = static_cast<int>(idle_arg);
  FILE* figures = bench::TakeStdoutForFigures();
  std::string temp;
  const std::string keystore = bench::MakeKeystore(temp);
  if (keystore.empty()) {
    std::fprintf(stderr, "cannot make a keystore (openssl needed)\n");
    return 1;
  }
  const uint16_t port = FreeLoopbackTcpPort();
  auto server = std::make_unique<Site>(true, port, keystore);
  auto client = std::make_unique<Site>(false, port, keystore);
  const double first = SecondsUntilSamples(server->received, timeout_s);
  std::fprintf(figures, "first_link_s: %.2f\n", first);

  auto flood = std::make_unique<wantest::IdleFlood>("127.0.0.66", port, idle);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  bench::Progress("restarting the client site under %d idle connections", idle);
  client.reset();
  const auto t0 = Clock::now();
  const uint64_t connects0 = flood->connects();
  client = std::make_unique<Site>(false, port, keystore);
  const double restart = SecondsUntilSamples(server->received, timeout_s);
  const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(flood->connects() - connects0) / flood_s;
  flood.reset();
  std::fprintf(figures, "restart_link_s: %.2f\n", restart);
  std::fprintf(figures, "idle_connects_per_s: %.1f\n", rate);
  std::fprintf(figures, "restart_verdict: %s\n", bench::Verdict(restart, 10.0));
  client.reset();
  server.reset();
  bench::RemoveKeystore(temp);
  return 0;
}
