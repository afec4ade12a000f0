// A secured link's restart while strangers hold connections to its TLS
// port: a server site and a client site (RealtimeTcpNode with a keystore,
// both in this process on loopback) link and stream CartTeleopData every
// 2 ms; then connections are held against the server's TLS port, each made
// anew as soon as the site drops it, and the client site is closed and made
// again. The figure is how long the new client takes until the server
// receives its samples; when it does not within the timeout, the held
// connections stop and how long it takes after that.
//
//   wan_tunnel_restart [idle] [timeout_s] [only]   64, 60 and all cases by default
//
// `only`: the cases whose figure's name contains it (e.g. "hello").
//
// Held, in turn (one restart each):
//   - <idle> silent connections from 127.0.0.66 (one other address);
//   - 40 silent connections, one from each of 127.0.1.1-40;
//   - 4 silent connections from 127.0.0.1, the peer's own address (its
//     machine, or a NAT it shares);
//   - 40 connections, one from each of 127.0.2.1-40, each stalled after its
//     TLS ClientHello.
// Figures: `first_link_s` (the first link, nothing held), `restart_link_s`,
// `restart_link_spread_s`, `restart_link_own_address_s`,
// `restart_link_hello_s` (the new client's link in each case; the timeout
// when it never linked), `restart_link_..._after_stop_s` for a case that
// timed out (its link once the held connections stopped),
// `idle_connects_per_s` (how often the first case's connections were made
// anew), and `restart_verdict`, `restart_spread_verdict`,
// `restart_own_address_verdict` (pass: within 10 s).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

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
    "usage: wan_tunnel_restart [IDLE] [TIMEOUT_SECONDS] [ONLY]\n"
    "  How soon a secured link's client site links again after a restart while IDLE\n"
    "  connections (0..500, default 64) are kept open against the server site's\n"
    "  TLS port; a link waited for longer than TIMEOUT_SECONDS (1..3600, default\n"
    "  60) is reported as that. ONLY: the cases whose figure's name contains it\n"
    "  (e.g. hello); all by default.\n";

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

// Connections held against 127.0.0.1:`port`, `per_source` from each of
// `sources`, each made anew as soon as the far end closes it; with `hello`,
// each sends a TLS ClientHello (no certificate) and then nothing more.
class Held {
 public:
  Held(std::vector<std::string> sources, int per_source, uint16_t port, bool hello)
      : thread_([this, sources, per_source, port, hello] {
          std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                                SSL_CTX_free);
          struct Conn {
            std::string source;
            int fd = -1;
            SSL* ssl = nullptr;
          };
          std::vector<Conn> conns;
          for (const auto& s : sources) {
            for (int i = 0; i < per_source; ++i) conns.push_back({s});
          }
          auto drop = [](Conn& c) {
            if (c.ssl != nullptr) SSL_free(c.ssl);
            if (c.fd >= 0) ::close(c.fd);
            c.ssl = nullptr;
            c.fd = -1;
          };
          while (!stop_) {
            for (Conn& c : conns) {
              if (c.fd >= 0) continue;
              c.fd = wantest::ConnectFrom(c.source, port);
              if (c.fd < 0) continue;
              ++connects_;
              if (hello) {
                ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL, 0) | O_NONBLOCK);
                c.ssl = SSL_new(ctx.get());
                SSL_set_fd(c.ssl, c.fd);
                SSL_connect(c.ssl);  // the ClientHello goes out; the reply is never read by TLS
              }
            }
            std::vector<pollfd> p;
            for (const Conn& c : conns) p.push_back({c.fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 20) <= 0) continue;
            for (size_t i = 0; i < conns.size(); ++i) {
              char b[4096];
              if (p[i].revents != 0 && ::recv(conns[i].fd, b, sizeof(b), MSG_DONTWAIT) <= 0) {
                drop(conns[i]);
              }
            }
          }
          for (Conn& c : conns) drop(c);
        }) {}
  ~Held() {
    stop_ = true;
    thread_.join();
  }
  uint64_t connects() const { return connects_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connects_{0};
  std::thread thread_;
};

std::vector<std::string> Addresses(const std::string& prefix, int n) {
  std::vector<std::string> a;
  for (int i = 1; i <= n; ++i) a.push_back(prefix + std::to_string(i));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  long idle_arg = 64;
  double timeout_s = 60.0;
  if (argc > 4 || (argc > 1 && !bench::ReadCount(argv[1], 0, 500, &idle_arg)) ||
      (argc > 2 && !bench::ReadNumber(argv[2], 1.0, 3600.0, &timeout_s))) {
    return bench::UsageError(kUsage);
  }
  const int idle = static_cast<int>(idle_arg);
  FILE* figures = bench::TakeStdoutForFigures();
  const std::string only = argc > 3 ? argv[3] : "";
  // A held connection's ClientHello written to a socket the site closed.
  ::signal(SIGPIPE, SIG_IGN);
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

  struct Case {
    const char* figure;
    const char* verdict;  // nullptr: a figure only
    std::vector<std::string> sources;
    int per_source;
    bool hello;
  };
  const Case cases[] = {
      {"restart_link_s", "restart_verdict", {"127.0.0.66"}, idle, false},
      {"restart_link_spread_s", "restart_spread_verdict", Addresses("127.0.1.", 40), 1, false},
      {"restart_link_own_address_s", "restart_own_address_verdict", {"127.0.0.1"}, 4, false},
      {"restart_link_hello_s", nullptr, Addresses("127.0.2.", 40), 1, true},
  };
  for (const Case& c : cases) {
    if (std::string(c.figure).find(only) == std::string::npos) continue;
    // The link as it runs, first.
    SecondsUntilSamples(server->received, timeout_s);
    auto held = std::make_unique<Held>(c.sources, c.per_source, port, c.hello);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bench::Progress("%s: restarting the client site", c.figure);
    client.reset();
    const auto t0 = Clock::now();
    const uint64_t connects0 = held->connects();
    client = std::make_unique<Site>(false, port, keystore);
    const double restart = SecondsUntilSamples(server->received, timeout_s);
    const double held_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = static_cast<double>(held->connects() - connects0) / held_s;
    held.reset();
    std::fprintf(figures, "%s: %.2f\n", c.figure, restart);
    if (restart >= timeout_s) {
      const std::string base(c.figure, std::strlen(c.figure) - 2);  // without "_s"
      std::fprintf(figures, "%s_after_stop_s: %.2f\n", base.c_str(),
                   SecondsUntilSamples(server->received, timeout_s));
    }
    if (&c == &cases[0]) std::fprintf(figures, "idle_connects_per_s: %.1f\n", rate);
    if (c.verdict != nullptr) {
      std::fprintf(figures, "%s: %s\n", c.verdict, bench::Verdict(restart, 10.0));
    }
  }
  client.reset();
  server.reset();
  bench::RemoveKeystore(temp);
  return 0;
}
