// The link between two sites (RealtimeTcpNode server and client on loopback):
// copies of each sample on the TCP connection, and the one-way delay of
// CartTeleopData from client to server at 1 kHz, unsecured and secured.
//
//   wan_link      prints "name: value" lines (progress on standard error)
//
// Copies: bytes the connection carried per 4000-byte sample in each direction
// (*_bytes_per_payload: headers and encryption add a little over 1 per copy),
// and their ratio rounded (the server's direction always sends one copy; -1
// when both multiply). Baseline from the same run: the same pair with the
// client's initial peer lacking the server's WAN address, as it was before
// (wan_unfixed_copies_per_sample*: Fast DDS 2.9 multiplies every client
// message). Target: wan_copies_per_sample 1, secured too.
//
// Delay: the client stamps each sample with CLOCK_MONOTONIC; the server's
// listener takes the difference on arrival. Baseline from the same run: 8-byte
// stamps over a raw TCP socket with TCP_NODELAY between two threads at 1 kHz
// (wan_raw_tcp_latency_*). Targets (the teleoperation's): p99 under 3 ms
// unsecured, under 5 ms secured.
//
// Both sites run in this process; every sample takes the TCP connection, as
// the nodes turn Fast DDS's intra-process delivery off for the whole process
// before its first participant (the first pair measured is made of nodes). The secured runs use a keystore
// made by scripts/make_keystore.sh in a temporary directory (openssl needed;
// without it the secured figures are left out with a warning).

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastrtps/utils/IPLocator.h>

#include "bench/figures.h"
#include "bench/harness.h"
#include "bench/keystore.h"
#include "bench/raw_links.h"
#include "bench/usage.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/participant_qos.h"
#include "middleware/wan_ports.h"
#include "middleware/wan_security.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"

namespace {

constexpr const char* kUsage =
    "usage: wan_link\n"
    "  Copies per sample and the one-way delay of the link between two sites on\n"
    "  loopback, unsecured and secured, beside a raw TCP socket.\n";

namespace dds = eprosima::fastdds::dds;
using namespace oxbrin::middleware2;
using eprosima::fastrtps::rtps::IPLocator;
using CartType = teleop_msgs::msg::CartTeleopDataPubSubType;
using BulkType = zul_msgs::msg::RPCRequestPubSubType;

using bench::EveryMillisecond;
using bench::NowNs;

FILE* g_out = stdout;
const std::vector<std::string> kLoopback{"127.0.0.1"};
constexpr int kDelaySamples = 5000;  // 5 s at 1 kHz
constexpr int kWarmUp = 200;
constexpr int kCopySamples = 300;
constexpr size_t kCopyPayload = 4000;

// Bytes sent by this process on TCP connections to `port` (the client's) and
// on connections accepted on it (the server's).
void TcpBytesSent(uint16_t port, uint64_t& to_port, uint64_t& from_port) {
  to_port = from_port = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof(self), b = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 ||
        self.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) {
      continue;
    }
    tcp_info info{};
    socklen_t c = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &c) != 0) continue;
    if (ntohs(peer.sin_port) == port) to_port += info.tcpi_bytes_sent;
    if (ntohs(self.sin_port) == port) from_port += info.tcpi_bytes_sent;
  }
}

// A server and a client of the link. `fixed`: the nodes as they are;
// otherwise the same participants with the client's initial peer lacking the
// server's WAN address (the configuration before the fix).
class Pair {
 public:
  Pair(uint16_t port, uint32_t domain, const std::string& keystore, bool fixed) {
    if (keystore.empty()) {
      ::unsetenv(kWanKeystoreVariable);
    } else {
      ::setenv(kWanKeystoreVariable, keystore.c_str(), 1);
    }
    if (fixed) {
      server_node_ = std::make_unique<RealtimeTcpNode>("oxbrin_bench_wan_server", true,
                                                       "127.0.0.1", port, domain, kLoopback);
      client_node_ = std::make_unique<RealtimeTcpNode>("oxbrin_bench_wan_client", false,
                                                       "127.0.0.1", port, domain, kLoopback);
      server_ = server_node_->participant();
      client_ = client_node_->participant();
    } else {
      dds::DomainParticipantQos sq =
          MakeRealtimeTcpQos("oxbrin_bench_wan_server", true, "127.0.0.1", port, kLoopback);
      dds::DomainParticipantQos cq =
          MakeRealtimeTcpQos("oxbrin_bench_wan_client", false, "127.0.0.1", port, kLoopback);
      eprosima::fastrtps::rtps::LocatorList_t peers;
      for (auto peer : cq.wire_protocol().builtin.initialPeersList) {
        IPLocator::setWan(peer, "0.0.0.0");
        peers.push_back(peer);
      }
      cq.wire_protocol().builtin.initialPeersList = peers;
      PinWanDiscoveryPort(sq, true, port, domain);
      PinWanDiscoveryPort(cq, false, port, domain);
      if (!keystore.empty()) {
        EnableWanSecurity(sq, keystore);
        EnableWanSecurity(cq, keystore);
      }
      auto* factory = dds::DomainParticipantFactory::get_instance();
      server_ = factory->create_participant(domain, sq);
      client_ = factory->create_participant(domain, cq);
    }
    ::unsetenv(kWanKeystoreVariable);
  }
  ~Pair() {
    if (!server_node_) {
      auto* factory = dds::DomainParticipantFactory::get_instance();
      if (client_ != nullptr) factory->delete_participant(client_);
      if (server_ != nullptr) factory->delete_participant(server_);
    }
  }
  bool ok() const { return server_ != nullptr && client_ != nullptr; }
  dds::DomainParticipant* server() const { return server_; }
  dds::DomainParticipant* client() const { return client_; }

 private:
  std::unique_ptr<RealtimeTcpNode> server_node_, client_node_;
  dds::DomainParticipant* server_ = nullptr;
  dds::DomainParticipant* client_ = nullptr;
};

bool WaitMatched(const std::atomic<bool>& a, const std::atomic<bool>& b) {
  for (int i = 0; i < 600 && !(a.load() && b.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return a.load() && b.load();
}

// A topic each way between the sites, written and read as the link's
// streams are: "<prefix>_up" from the client to the server (each sample
// handed to `on_up` on the server's listener thread), "<prefix>_down" back.
template <typename Type>
struct BothWays {
  using Msg = typename Type::type;

  BothWays(const Pair& pair, const std::string& prefix, std::function<void(const Msg&)> on_up)
      : on_up_(std::move(on_up)) {
    server_sub_ = std::make_shared<FastDDSSubscriber<Type>>(
        pair.server(), prefix + "_up", [this] { on_up_(at_server_); }, &at_server_, 1);
    server_sub_->InitializeRealtimeSocketProfile();
    client_sub_ = std::make_shared<FastDDSSubscriber<Type>>(
        pair.client(), prefix + "_down", [] {}, &at_client_, 1);
    client_sub_->InitializeRealtimeSocketProfile();
    up = std::make_shared<FastDDSPublisher<Type>>(pair.client(), prefix + "_up");
    up->InitializeRealtimeSocketProfile(true);
    down = std::make_shared<FastDDSPublisher<Type>>(pair.server(), prefix + "_down");
    down->InitializeRealtimeSocketProfile(true);
  }
  ~BothWays() { Close(); }
  BothWays(const BothWays&) = delete;
  BothWays& operator=(const BothWays&) = delete;

  // Whether both readers matched within 30 s.
  bool Matched() const {
    return WaitMatched(server_sub_->listener.matched, client_sub_->listener.matched);
  }
  // The writers first, then the readers: `on_up` is not called afterwards.
  void Close() {
    up.reset();
    down.reset();
    server_sub_.reset();
    client_sub_.reset();
  }

  std::shared_ptr<FastDDSPublisher<Type>> up, down;  // the client's and the server's writer

 private:
  std::function<void(const Msg&)> on_up_;
  Msg at_server_, at_client_;
  std::shared_ptr<FastDDSSubscriber<Type>> server_sub_, client_sub_;
};

// Bytes per payload in each direction (negative when the pair did not match).
struct CopyRatios {
  double up = -1;    // client -> server
  double down = -1;  // server -> client
};

CopyRatios MeasureCopies(const Pair& pair, uint16_t port, const std::string& tag) {
  BothWays<BulkType> ways(pair, "oxbrin_bench/" + tag + "/bulk",
                          [](const zul_msgs::msg::RPCRequest&) {});
  if (!ways.Matched()) return {};
  std::this_thread::sleep_for(std::chrono::seconds(1));

  zul_msgs::msg::RPCRequest sample;
  sample.raw_bytes_arg().assign(kCopyPayload, 0x5a);
  uint64_t to0, from0, to1, from1;
  TcpBytesSent(port, to0, from0);
  EveryMillisecond(kCopySamples, [&](int) {
    ways.up->writer->write(&sample);
    ways.down->writer->write(&sample);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TcpBytesSent(port, to1, from1);
  const double denominator = double(kCopySamples) * kCopyPayload;
  return {double(to1 - to0) / denominator, double(from1 - from0) / denominator};
}

// One-way delay client -> server of CartTeleopData at 1 kHz.
bench::Summary MeasureDelay(const Pair& pair, const std::string& tag) {
  std::vector<double> delays;
  delays.reserve(kDelaySamples + kWarmUp);
  // The listener thread owns `delays` until the ways are closed.
  BothWays<CartType> ways(pair, "oxbrin_bench/" + tag + "/cart",
                          [&delays](const teleop_msgs::msg::CartTeleopData& at_server) {
                            if (at_server.engage() && delays.size() < delays.capacity()) {
                              delays.push_back(
                                  (NowNs() - at_server.milliseconds_since_epoch()) / 1000.0);
                            }
                          });
  if (!ways.Matched()) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The server streams back at 1 kHz as a site would, so both directions load
  // the connection.
  teleop_msgs::msg::CartTeleopData up, down;
  up.engage(true);
  EveryMillisecond(kDelaySamples + kWarmUp, [&](int) {
    up.milliseconds_since_epoch(NowNs());  // nanoseconds here: the bench's own stamp
    ways.up->writer->write(&up);
    ways.down->writer->write(&down);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ways.Close();
  if (delays.size() > size_t(kWarmUp)) delays.erase(delays.begin(), delays.begin() + kWarmUp);
  return bench::Summarise(delays);
}

// 8-byte stamps over a TCP_NODELAY socket between two threads at 1 kHz, the
// warm-up's left out; us.
bench::Summary RawTcpBaseline() {
  std::vector<std::int64_t> delays =
      bench::RawTcpOneWayNs(kDelaySamples + kWarmUp, bench::SenderIn::kThread);
  if (delays.size() > size_t(kWarmUp)) delays.erase(delays.begin(), delays.begin() + kWarmUp);
  return bench::Summarise(delays, 1000.0);
}

struct Config {
  const char* name;
  bool secured;
  bool fixed;
  bool delay;
};

// The raw TCP baseline of the delays.
void ReportRawTcpDelay() {
  bench::Progress("wan_link: one-way delay of a raw TCP socket at 1 kHz (%d s) ...",
                  (kDelaySamples + kWarmUp) / 1000);
  const bench::Summary raw = RawTcpBaseline();
  std::fprintf(g_out, "wan_raw_tcp_latency_p50_us: %.1f\n", raw.p50);
  std::fprintf(g_out, "wan_raw_tcp_latency_p99_us: %.1f\n", raw.p99);
}

// Copies per sample of one configuration's pair; -1 when they are unknown.
long ReportCopies(const Config& c, const std::string& keystore, uint32_t domain) {
  bench::Progress("wan_link: %s: copies per sample (%d samples) ...", c.name, kCopySamples);
  CopyRatios ratios;
  {
    const uint16_t port = bench::FreeLoopbackPort();
    Pair pair(port, domain, c.secured ? keystore : "", c.fixed);
    if (pair.ok()) ratios = MeasureCopies(pair, port, c.name);
  }
  if (ratios.up <= 0 || ratios.down <= 0) {
    std::fprintf(stderr, "warning: %s: the pair did not match\n", c.name);
    return -1;
  }
  // Both directions carry the same samples, so the ratio of their bytes is
  // the ratio of their copies free of the headers' and the encryption's
  // share; the absolute figures show which direction sends one copy.
  long copies = std::lround(std::max(ratios.up, ratios.down) / std::min(ratios.up, ratios.down));
  if (std::min(ratios.up, ratios.down) >= 1.5) copies = -1;  // both multiplied: no reference
  std::fprintf(g_out, "%s_copies_per_sample: %ld\n", c.name, copies);
  std::fprintf(g_out, "%s_client_to_server_bytes_per_payload: %.2f\n", c.name, ratios.up);
  std::fprintf(g_out, "%s_server_to_client_bytes_per_payload: %.2f\n", c.name, ratios.down);
  return copies;
}

// One-way delay of one configuration's pair, with the verdicts of a fixed one.
void ReportDelay(const Config& c, const std::string& keystore, uint32_t domain, long copies) {
  bench::Progress("wan_link: %s: one-way delay at 1 kHz (%d s) ...", c.name,
                  (kDelaySamples + kWarmUp) / 1000);
  bench::Summary delay;
  {
    const uint16_t port = bench::FreeLoopbackPort();
    Pair pair(port, domain, c.secured ? keystore : "", c.fixed);
    if (pair.ok()) delay = MeasureDelay(pair, c.name);
  }
  if (delay.n == 0) {
    std::fprintf(stderr, "warning: %s: no samples arrived\n", c.name);
    return;
  }
  std::fprintf(g_out, "%s_latency_p50_us: %.1f\n", c.name, delay.p50);
  std::fprintf(g_out, "%s_latency_p99_us: %.1f\n", c.name, delay.p99);
  if (c.fixed) {
    std::fprintf(g_out, "%s_latency_verdict: %s\n", c.name,
                 bench::Verdict(delay.p99, c.secured ? 5000.0 : 3000.0));
    std::fprintf(g_out, "%s_copies_verdict: %s\n", c.name, copies == 1 ? "pass" : "fail");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  if (argc != 1) return bench::UsageError(kUsage);
  g_out = bench::TakeStdoutForFigures();
  std::string temp_dir;
  const std::string keystore = bench::MakeKeystore(temp_dir);
  if (keystore.empty()) {
    std::fprintf(stderr, "warning: no keystore (openssl?); the secured figures are left out\n");
  }
  // The first pair is made of nodes: they turn intra-process delivery off
  // before the unfixed pairs' bare participants exist.
  const Config configs[] = {
      {"wan", false, true, true},
      {"wan_secured", true, true, true},
      {"wan_unfixed", false, false, false},
      {"wan_unfixed_secured", true, false, true},
  };
  ReportRawTcpDelay();
  uint32_t domain = 20;
  for (const Config& c : configs) {
    if (c.secured && keystore.empty()) continue;
    const long copies = ReportCopies(c, keystore, domain++);
    if (c.delay) ReportDelay(c, keystore, domain++, copies);
  }
  bench::RemoveKeystore(temp_dir);
  return 0;
}
