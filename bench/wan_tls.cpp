// The link between sites over TLS (the kit's tunnel, Fast DDS's TLS channel): whether a secured
// pair (RealtimeTcpNode's QoS and DDS Security, both sites in one process on
// loopback) keeps a two-way 1 kHz stream of CartTeleopData flowing when the
// TCP transport runs over TLS with the keystore's certificates (both sides
// verified), beside the same pair over plain TCP.
//
//   wan_tls [seconds]   prints "name: value" lines per configuration
//                       (progress on standard error); 30 s each by default
//
// Figures per configuration: samples received each way (`*_samples_up`:
// client to server, `*_samples_down` back; 1000 per second are sent), the
// longest gap between two samples (`*_max_gap_ms_*`), and `*_stalled` (1 when
// a direction received nothing in the last 2 s: the stream stopped for good).
// Target for a usable transport: no stall, no gap over 100 ms.
//
// Configurations: `plain` (plain TCP with DDS Security, the raw baseline),
// `tunnel` (the kit's secured link: the same inside its TLS tunnel,
// middleware/wan_tls_tunnel.h), `tls` (TLS with the transport's
// default socket buffers), `tls_buffers_4mb` (TLS with 4 MB socket buffers,
// capped by net.core.wmem_max/rmem_max); each also as `*_pause` with the
// server's listener held up once for 2 s at its 3000th sample, as a loaded
// machine or a slow callback can (the up direction's longest gap then
// includes the pause): plain TCP catches up, TLS with the default buffers
// stops for good.
//
// What stops the TLS stream (Fast DDS 2.9.1, TCPChannelResourceSecure): every
// send posts a blocking asio::write on the TLS stream to the transport's one
// io_service thread and waits for it; every read of a receiving thread is an
// async_read completed on that same thread. When the peer's receive window is
// full, the io_service thread blocks in the write (poll for POLLOUT, no
// timeout) and this site reads nothing more on any connection; when the peer's
// io_service thread is at that moment blocked in its own write to this site,
// neither site reads again and every DataWriter::write blocks for good. The
// transport sets fixed socket buffers (no autotuning), so a backlog of a few
// hundred kB under load is enough. Larger buffers only delay it.
//
// Each configuration runs in a child process: a stalled pair cannot be
// closed (its participants' deletion waits on the blocked thread), so the
// child prints its figures and exits without closing, and is killed if it
// does not. The keystore is made by scripts/make_keystore.sh in a temporary
// directory (openssl needed).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/TCPTransportDescriptor.h>

#include "bench/figures.h"
#include "bench/harness.h"
#include "bench/keystore.h"
#include "bench/usage.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/participant_qos.h"
#include "middleware/wan_ports.h"
#include "middleware/wan_security.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"

namespace {

constexpr const char* kUsage =
    "usage: wan_tls [SECONDS]\n"
    "  Whether a secured pair keeps a two-way 1 kHz stream flowing over the kit's\n"
    "  TLS tunnel and Fast DDS's TLS channel, beside plain TCP: SECONDS per\n"
    "  configuration (5..86400, default 30).\n";

namespace dds = eprosima::fastdds::dds;
using namespace oxbrin::middleware2;
using CartType = teleop_msgs::msg::CartTeleopDataPubSubType;
using bench::NowNs;

const std::vector<std::string> kLoopback{"127.0.0.1"};
constexpr uint32_t kDomain = 0;

struct Config {
  const char* name;
  bool tls;
  uint32_t buffer_bytes;  // 0: the transport's default
  int pause_ms;           // the server's listener held up once this long
  bool tunnel = false;    // the kit's secured link: RealtimeTcpNode's TLS tunnel
};

// Runs every TCP transport of `qos` over TLS with the site's certificate and
// key in `dir`, the peer verified against the identity CA both ways.
void EnableTls(dds::DomainParticipantQos& qos, const std::string& dir, uint32_t buffer_bytes) {
  using TLS = eprosima::fastdds::rtps::TCPTransportDescriptor::TLSConfig;
  for (const auto& transport : qos.transport().user_transports) {
    auto* tcp = dynamic_cast<eprosima::fastdds::rtps::TCPTransportDescriptor*>(transport.get());
    if (tcp == nullptr) continue;
    tcp->apply_security = true;
    TLS& tls = tcp->tls_config;
    tls.verify_file = dir + "/identity_ca.cert.pem";
    tls.cert_chain_file = dir + "/cert.pem";
    tls.private_key_file = dir + "/key.pem";
    tls.verify_mode = TLS::TLSVerifyMode::UNUSED;
    tls.add_verify_mode(TLS::TLSVerifyMode::VERIFY_PEER);
    tls.add_verify_mode(TLS::TLSVerifyMode::VERIFY_FAIL_IF_NO_PEER_CERT);
    tls.options = TLS::TLSOptions::NONE;
    for (TLS::TLSOptions option : {TLS::DEFAULT_WORKAROUNDS, TLS::NO_COMPRESSION, TLS::NO_SSLV2,
                                   TLS::NO_SSLV3, TLS::NO_TLSV1, TLS::NO_TLSV1_1}) {
      tls.add_option(option);
    }
    if (buffer_bytes != 0) {
      tcp->sendBufferSize = buffer_bytes;
      tcp->receiveBufferSize = buffer_bytes;
    }
  }
}

dds::DomainParticipant* Site(bool is_server, uint16_t port, const std::string& keystore,
                             const Config& config) {
  if (config.tunnel) {
    // Kept to the child's end (it exits without closing).
    auto* node = new RealtimeTcpNode(is_server ? "oxbrin_bench_tls_server" : "oxbrin_bench_tls_client",
                                     is_server, "127.0.0.1", port, kDomain, kLoopback, keystore);
    return node->participant();
  }
  dds::DomainParticipantQos qos =
      MakeRealtimeTcpQos(is_server ? "oxbrin_bench_tls_server" : "oxbrin_bench_tls_client",
                         is_server, "127.0.0.1", port, kLoopback);
  PinWanDiscoveryPort(qos, is_server, port, kDomain);
  EnableWanSecurity(qos, keystore);
  if (config.tls) EnableTls(qos, keystore, config.buffer_bytes);
  return dds::DomainParticipantFactory::get_instance()->create_participant(kDomain, qos);
}

// Arrivals of one direction: count and longest gap, written by a listener
// thread, read by the child's main thread.
struct Arrivals {
  int pause_ms = 0;  // held up once this long at the 3000th sample
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> last_ns{0};
  std::atomic<int64_t> max_gap_ns{0};
  void Add() {
    const int64_t now = NowNs();
    const int64_t last = last_ns.exchange(now);
    if (last != 0 && now - last > max_gap_ns.load()) max_gap_ns = now - last;
    if (++count == 3000 && pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
};

// The child: one pair, `seconds` of two-way 1 kHz; prints the figures and
// exits without closing the pair (a stalled one cannot be closed).
[[noreturn]] void RunPair(const Config& config, uint16_t port, const std::string& keystore,
                          int seconds, FILE* out) {
  dds::DomainParticipant* server = Site(true, port, keystore, config);
  dds::DomainParticipant* client = Site(false, port, keystore, config);
  if (server == nullptr || client == nullptr) {
    std::fprintf(out, "%s_error: participant\n", config.name);
    std::_Exit(1);
  }
  teleop_msgs::msg::CartTeleopData at_server, at_client;
  Arrivals up, down;
  up.pause_ms = config.pause_ms;
  auto server_sub = std::make_shared<FastDDSSubscriber<CartType>>(
      server, "oxbrin_bench/tls/up", [&up] { up.Add(); }, &at_server, 1);
  server_sub->InitializeRealtimeSocketProfile();
  auto client_sub = std::make_shared<FastDDSSubscriber<CartType>>(
      client, "oxbrin_bench/tls/down", [&down] { down.Add(); }, &at_client, 1);
  client_sub->InitializeRealtimeSocketProfile();
  auto up_pub = std::make_shared<FastDDSPublisher<CartType>>(client, "oxbrin_bench/tls/up");
  up_pub->InitializeRealtimeSocketProfile(true);
  auto down_pub = std::make_shared<FastDDSPublisher<CartType>>(server, "oxbrin_bench/tls/down");
  down_pub->InitializeRealtimeSocketProfile(true);
  for (int i = 0; i < 600 && !(server_sub->listener.matched && client_sub->listener.matched); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!(server_sub->listener.matched && client_sub->listener.matched)) {
    std::fprintf(out, "%s_error: no match in 30 s\n", config.name);
    std::_Exit(1);
  }
  // The writers as a site writes: one loop, both directions each tick. A
  // write that blocks for good stops the loop; the main thread still reports.
  std::thread writer([&] {
    teleop_msgs::msg::CartTeleopData sample;
    sample.engage(true);
    bench::EveryMillisecond(seconds * 1000, [&](int) {
      up_pub->writer->write(&sample);
      down_pub->writer->write(&sample);
    });
  });
  writer.detach();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t now = NowNs();
  auto stalled = [now](const Arrivals& a) {
    return a.last_ns.load() == 0 || now - a.last_ns.load() > 2000000000;
  };
  std::fprintf(out, "%s_samples_up: %llu\n", config.name,
               static_cast<unsigned long long>(up.count.load()));
  std::fprintf(out, "%s_samples_down: %llu\n", config.name,
               static_cast<unsigned long long>(down.count.load()));
  std::fprintf(out, "%s_max_gap_ms_up: %.1f\n", config.name, up.max_gap_ns.load() / 1e6);
  std::fprintf(out, "%s_max_gap_ms_down: %.1f\n", config.name, down.max_gap_ns.load() / 1e6);
  std::fprintf(out, "%s_stalled: %d\n", config.name, stalled(up) || stalled(down) ? 1 : 0);
  std::fflush(out);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  long n = 30;
  if (argc > 2 || (argc == 2 && !bench::ReadCount(argv[1], 5, 86400, &n))) {
    return bench::UsageError(kUsage);
  }
  const int seconds = static_cast<int>(n);
  FILE* out = bench::TakeStdoutForFigures();
  std::string temp_dir;
  const std::string keystore = bench::MakeKeystore(temp_dir);
  if (keystore.empty()) {
    bench::Progress("wan_tls: cannot make a keystore (openssl and scripts/make_keystore.sh)");
    return 1;
  }
  const Config configs[] = {{"plain", false, 0, 0},
                            {"plain_pause", false, 0, 2000},
                            {"tls", true, 0, 0},
                            {"tls_pause", true, 0, 2000},
                            {"tls_buffers_4mb", true, 4u << 20, 0},
                            {"tls_buffers_4mb_pause", true, 4u << 20, 2000},
                            {"tunnel", false, 0, 0, true},
                            {"tunnel_pause", false, 0, 2000, true}};
  uint16_t port = static_cast<uint16_t>(47000 + ::getpid() % 2000);
  for (const Config& config : configs) {
    bench::Progress("wan_tls: %s, two-way 1 kHz for %d s ...", config.name, seconds);
    ++port;
    const pid_t child = ::fork();
    if (child == 0) RunPair(config, port, keystore, seconds, out);
    // Matching takes a few seconds; a child that is not done well after its
    // time is stuck before reporting.
    int status = 0;
    const int64_t deadline = NowNs() + int64_t(seconds + 60) * 1000000000;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (NowNs() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        std::fprintf(out, "%s_error: killed after %d s\n", config.name, seconds + 60);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bench::RemoveKeystore(temp_dir);
  return 0;
}
