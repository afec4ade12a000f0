// Peer process of the secured-link tests: a TCP client of the link that
// publishes CartTeleopData samples marked with <marker> (effort_wrench[0])
// every 2 ms on <tx> and counts the samples it receives on <rx>.
//   mw_wan_peer <port> <domain> <tx> <rx> <marker> <seconds> <result_file>
// Security follows OXBRIN_QEV_KEYSTORE of its environment, as a site's would.
// Writes "received <n>" to <result_file> after <seconds> or on SIGTERM; exits
// 3 when the node cannot be created (the reason on standard error).

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"

using namespace oxbrin::middleware2;
using DataType = teleop_msgs::msg::CartTeleopDataPubSubType;

namespace {
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: mw_wan_peer <port> <domain> <tx> <rx> <marker> <seconds> <result_file>\n");
    return 2;
  }
  const uint32_t port = static_cast<uint32_t>(std::stoul(argv[1]));
  const uint32_t domain = static_cast<uint32_t>(std::stoul(argv[2]));
  const float marker = std::stof(argv[5]);
  const double seconds = std::stod(argv[6]);
  std::atomic<int> received{0};
  ::signal(SIGTERM, OnTerm);
  try {
    RealtimeTcpNode node("oxbrin_mwtest_wan_peer", false, "127.0.0.1", port, domain, {"127.0.0.1"});
    teleop_msgs::msg::CartTeleopData buffer;
    auto sub = std::make_shared<FastDDSSubscriber<DataType>>(
        node.participant(), argv[4], [&] { ++received; }, &buffer, 1);
    sub->InitializeRealtimeSocketProfile();
    auto pub = std::make_shared<FastDDSPublisher<DataType>>(node.participant(), argv[3]);
    pub->InitializeRealtimeSocketProfile(true);
    teleop_msgs::msg::CartTeleopData sample;
    sample.effort_wrench()[0] = marker;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    for (int64_t i = 0; !g_stop && std::chrono::steady_clock::now() < end; ++i) {
      sample.milliseconds_since_epoch(i);
      pub->writer->write(&sample);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sub.reset();
    pub.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mw_wan_peer: %s\n", e.what());
    return 3;
  }
  FILE* out = std::fopen(argv[7], "w");
  if (out == nullptr) return 4;
  std::fprintf(out, "received %d\n", received.load());
  std::fclose(out);
  return 0;
}
