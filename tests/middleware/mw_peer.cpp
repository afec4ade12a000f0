// Peer process of the cross-process middleware tests: echoes every
// MotionCommands sample of topic <in> onto topic <out>.
//   mw_peer <rt|default> <in> <out> <domain> [seconds]
// The real-time profile runs on a RealtimeUdpNode, the default one on a
// DefaultNode; loopback only. Exits after a sample with sequence_num
// UINT64_MAX, or after [seconds] (default 30).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"

using namespace oxbrin::middleware2;
using MotionType = zul_msgs::msg::MotionCommandsPubSubType;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: mw_peer <rt|default> <in> <out> <domain> [seconds]\n");
    return 2;
  }
  const std::string profile = argv[1];
  const bool realtime = profile == "rt";
  const uint32_t domain = static_cast<uint32_t>(std::stoul(argv[4]));
  const double seconds = argc > 5 ? std::stod(argv[5]) : 30.0;
  const std::vector<std::string> loopback{"127.0.0.1"};

  std::unique_ptr<RealtimeUdpNode> rt_node;
  std::unique_ptr<DefaultNode> def_node;
  eprosima::fastdds::dds::DomainParticipant* participant;
  if (realtime) {
    rt_node = std::make_unique<RealtimeUdpNode>("oxbrin_mwtest_peer", domain, loopback);
    participant = rt_node->participant();
  } else {
    def_node = std::make_unique<DefaultNode>("oxbrin_mwtest_peer", 0, domain, loopback);
    participant = def_node->participant();
  }

  auto pub = std::make_shared<FastDDSPublisher<MotionType>>(participant, argv[3]);
  if (realtime) pub->InitializeRealtimeSocketProfile(true); else pub->InitializeDefaultProfile(10);
  std::atomic<bool> done{false};
  zul_msgs::msg::MotionCommands buffer;
  auto sub = std::make_shared<FastDDSSubscriber<MotionType>>(
      participant, argv[2],
      [&] {
        // Runs on the listener thread, which owns the buffer while it runs.
        if (buffer.sequence_num() == UINT64_MAX) {
          done = true;
          return;
        }
        pub->writer->write(&buffer);
      },
      &buffer, 1);
  if (realtime) sub->InitializeRealtimeSocketProfile(); else sub->InitializeDefaultProfile(10);
  std::printf("ready\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sub.reset();
  pub.reset();
  return done ? 0 : 1;
}
