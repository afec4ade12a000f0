// CDR encoding/decoding cost of the streamed messages (7-joint robot) and the
// one-way latency of MotionCommands between two processes at 1 kHz, best
// effort, over UDP, shared memory and TCP on loopback.
//
//   msgs_middleware            runs everything, prints "name: value" lines
//   msgs_middleware --peer <udp|shm|tcp> <topic> <port>
//                              the publishing process (started by the above)
//
// The publisher stamps each sample with CLOCK_MONOTONIC (system-wide on one
// machine) in sequence_num; the subscriber takes the difference on arrival.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/log/Log.hpp>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"

extern char** environ;

namespace {

using namespace oxbrin::middleware2;
using MotionType = zul_msgs::msg::MotionCommandsPubSubType;
using StreamType = oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType;

constexpr int kSamples = 5000;
constexpr uint32_t kDomain = 88;        // UDP and shared memory
constexpr uint32_t kTcpDomain = 9;      // TCP link
constexpr uint32_t kShmSegment = 1024 * 1024;
const std::vector<std::string> kLoopback{"127.0.0.1"};

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

zul_msgs::msg::MotionCommands MakeMotion() {
  zul_msgs::msg::MotionCommands m;
  m.sequence_num(123456789);
  auto& j = m.joint_commands();
  const std::vector<float> seven{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f};
  j.torque(seven);
  j.position(seven);
  j.velocity(seven);
  j.acceleration(seven);
  j.max_vel(seven);
  j.max_acc(seven);
  auto& c = m.cartesian_commands();
  c.pose() = {0.4f, 0.1f, 0.3f, 1.0f, 0.0f, 0.0f, 0.0f};
  c.wrench() = {1, 2, 3, 0.1f, 0.2f, 0.3f};
  c.max_linear_vel(0.5f);
  return m;
}

oxbrin_jex_msgs::msg::AllBasicStreamData MakeStream() {
  oxbrin_jex_msgs::msg::AllBasicStreamData d;
  const std::vector<float> seven{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f};
  auto& j = d.joint();
  j.link_position(seven);
  j.motor_position(seven);
  j.link_velocity(seven);
  j.motor_velocity(seven);
  j.torque(seven);
  j.torque_dot(seven);
  j.torque_ext(seven);
  j.torque_interact(seven);
  j.torque_des(seven);
  j.temperature(seven);
  j.link_contact_force(seven);
  j.link_contact_pos(seven);
  d.cartesian().tcp_pose() = {0.4f, 0.1f, 0.3f, 1.0f, 0.0f, 0.0f, 0.0f};
  return d;
}

// Mean time of one encode and one decode, in ns.
template <typename Type, typename Msg>
void BenchCdr(const Msg& msg, const char* encode_name, const char* decode_name) {
  Type type;
  eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(
      const_cast<Msg*>(&msg))());
  Msg out;
  constexpr int kIters = 200000;
  for (int i = 0; i < 1000; ++i) type.serialize(const_cast<Msg*>(&msg), &payload);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIters; ++i) type.serialize(const_cast<Msg*>(&msg), &payload);
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) type.deserialize(&payload, &out);
  auto t2 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIters; ++i) type.deserialize(&payload, &out);
  auto t3 = std::chrono::steady_clock::now();
  if (!(out == msg)) std::fprintf(stderr, "warning: %s round trip differs\n", decode_name);
  std::printf("%s: %.1f\n", encode_name,
              std::chrono::duration<double, std::nano>(t1 - t0).count() / kIters);
  std::printf("%s: %.1f\n", decode_name,
              std::chrono::duration<double, std::nano>(t3 - t2).count() / kIters);
}

// Real-time scheduling for the measuring processes; threads created later
// (the DDS library's included) inherit it. Quietly skipped when refused.
// No CPU pinning: every thread of the DDS library inherits the policy, and
// threads of one FIFO priority on one CPU would starve each other.
void TryRealtime() {
  sched_param param{};
  param.sched_priority = 80;
  sched_setscheduler(0, SCHED_FIFO, &param);
  mlockall(MCL_CURRENT | MCL_FUTURE);
}

struct Participant {
  std::unique_ptr<RealtimeUdpNode> udp;
  std::unique_ptr<DefaultNode> shm;
  std::unique_ptr<RealtimeTcpNode> tcp;
  eprosima::fastdds::dds::DomainParticipant* get() const {
    return udp ? udp->participant() : shm ? shm->participant() : tcp->participant();
  }
};

Participant Open(const std::string& mode, bool server, uint16_t port) {
  Participant p;
  if (mode == "udp") {
    p.udp = std::make_unique<RealtimeUdpNode>("oxbrin_bench_udp", kDomain, kLoopback);
  } else if (mode == "shm") {
    p.shm = std::make_unique<DefaultNode>("oxbrin_bench_shm", kShmSegment, kDomain, kLoopback);
  } else {
    p.tcp = std::make_unique<RealtimeTcpNode>("oxbrin_bench_tcp", server, "127.0.0.1", port,
                                              kTcpDomain, kLoopback);
  }
  return p;
}

// The publishing process: waits for the subscriber, then writes kSamples
// samples at 1 kHz, synchronously as the robot client writes motion commands.
// (The WAN links write asynchronously: with keep-last-1, a sample that the
// library's sending thread has not sent yet is replaced by the next one.)
int RunPeer(const std::string& mode, const std::string& topic, uint16_t port) {
  TryRealtime();
  Participant p = Open(mode, false, port);
  auto pub = std::make_shared<FastDDSPublisher<MotionType>>(p.get(), topic);
  pub->InitializeRealtimeSocketProfile(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    eprosima::fastdds::dds::PublicationMatchedStatus s;
    pub->writer->get_publication_matched_status(s);
    if (s.current_count > 0) break;
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  zul_msgs::msg::MotionCommands msg = MakeMotion();
  // Warm-up samples (index -1, not counted): the first write to a new
  // reader opens its port, which the measured samples must not pay.
  double first_write_us = 0;
  for (int i = 0; i < 200; ++i) {
    msg.cartesian_commands().pose()[0] = -1.0f;
    msg.sequence_num(NowNs());
    const uint64_t t0 = NowNs();
    pub->writer->write(&msg);
    if (i == 0) first_write_us = (NowNs() - t0) / 1000.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reported to the measuring process on standard output (a pipe).
  std::printf("first_write_us %.1f\n", first_write_us);
  std::fflush(stdout);

  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  double max_write_us = 0;
  for (int i = 0; i < kSamples; ++i) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    msg.cartesian_commands().pose()[0] = static_cast<float>(i);
    const uint64_t t0 = NowNs();
    msg.sequence_num(t0);
    pub->writer->write(&msg);
    max_write_us = std::max(max_write_us, (NowNs() - t0) / 1000.0);
  }
  std::printf("max_write_us %.1f\n", max_write_us);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pub.reset();
  return 0;
}

uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct LatencyResult {
  double p50_us = 0, p99_us = 0, max_us = 0;
  double first_write_us = -1, max_write_us = -1;  // as seen by the publisher
  int lost = kSamples;
  bool ok = false;
};

// The measuring process: subscribes, starts the peer, collects one-way
// latencies of the kSamples indexed samples.
LatencyResult Measure(const std::string& mode) {
  LatencyResult result;
  const std::string topic = "oxbrin_bench/p" + std::to_string(::getpid()) + "/" + mode;
  const uint16_t port = mode == "tcp" ? FreeTcpPort() : 0;
  Participant p = Open(mode, true, port);

  std::vector<double> latencies(kSamples, -1.0);
  zul_msgs::msg::MotionCommands buffer;
  auto sub = std::make_shared<FastDDSSubscriber<MotionType>>(
      p.get(), topic,
      [&] {
        const uint64_t now = NowNs();
        const float index = buffer.cartesian_commands().pose()[0];
        if (index < 0.0f || index >= kSamples) return;
        latencies[static_cast<size_t>(index)] = (now - buffer.sequence_num()) / 1000.0;
      },
      &buffer, 1);
  sub->InitializeRealtimeSocketProfile();

  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> args{self, "--peer", mode, topic, std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  int status = 0;
  // The peer ends on its own (30 s discovery limit at most, plus 5 s of samples).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sub.reset();
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string report;
  char chunk[256];
  ssize_t got_bytes;
  while ((got_bytes = read(out[0], chunk, sizeof(chunk))) > 0) report.append(chunk, got_bytes);
  close(out[0]);
  std::sscanf(report.c_str(), "first_write_us %lf max_write_us %lf", &result.first_write_us,
              &result.max_write_us);

  std::vector<double> got;
  int first_lost = -1, last_lost = -1;
  for (int i = 0; i < kSamples; ++i) {
    if (latencies[i] >= 0) {
      got.push_back(latencies[i]);
    } else {
      if (first_lost < 0) first_lost = i;
      last_lost = i;
    }
  }
  if (first_lost >= 0) {
    std::fprintf(stderr, "%s: lost samples between index %d and %d\n", mode.c_str(), first_lost,
                 last_lost);
  }
  result.lost = kSamples - static_cast<int>(got.size());
  if (!got.empty()) {
    std::sort(got.begin(), got.end());
    result.p50_us = got[got.size() / 2];
    result.p99_us = got[std::min(got.size() - 1, got.size() * 99 / 100)];
    result.max_us = got.back();
  }
  return result;
}

// Baseline of the machine: one-way latency of a bare 8-byte UDP datagram on
// loopback between two processes at 1 kHz, same scheduling, no DDS.
void RawUdpBaseline() {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  constexpr int kCount = 3000;
  const pid_t pid = fork();
  if (pid == 0) {
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < kCount + 100; ++i) {
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      const uint64_t t = NowNs();
      ::sendto(tx, &t, sizeof(t), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    _exit(0);
  }
  timeval timeout{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::vector<double> lat;
  uint64_t t = 0;
  while (static_cast<int>(lat.size()) < kCount && ::recv(rx, &t, sizeof(t), 0) == sizeof(t)) {
    lat.push_back((NowNs() - t) / 1000.0);
  }
  waitpid(pid, nullptr, 0);
  ::close(rx);
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  std::printf("raw_udp_latency_p50_us: %.1f\n", lat[lat.size() / 2]);
  std::printf("raw_udp_latency_p99_us: %.1f\n", lat[lat.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  // Fast DDS logs errors to the console; keep the figures readable.
  eprosima::fastdds::dds::Log::SetVerbosity(eprosima::fastdds::dds::Log::Error);
  if (argc >= 5 && std::strcmp(argv[1], "--peer") == 0) {
    return RunPeer(argv[2], argv[3], static_cast<uint16_t>(std::stoi(argv[4])));
  }

  BenchCdr<MotionType>(MakeMotion(), "cdr_encode_motioncmd_ns", "cdr_decode_motioncmd_ns");
  BenchCdr<StreamType>(MakeStream(), "cdr_encode_streamdata_ns", "cdr_decode_streamdata_ns");
  std::fflush(stdout);

  TryRealtime();
  RawUdpBaseline();
  int lost = 0;
  for (const std::string mode : {"udp", "shm", "tcp"}) {
    const LatencyResult r = Measure(mode);
    if (!r.ok) std::fprintf(stderr, "warning: %s peer did not finish cleanly\n", mode.c_str());
    lost += r.lost;
    if (mode == "tcp") {
      std::printf("tcp_latency_p50_us: %.1f\n", r.p50_us);
      std::printf("tcp_latency_p99_us: %.1f\n", r.p99_us);
      std::printf("tcp_latency_max_us: %.1f\n", r.max_us);
    } else {
      std::printf("%s_latency_p50_us: %.1f\n", mode.c_str(), r.p50_us);
      std::printf("%s_latency_p99_us: %.1f\n", mode.c_str(), r.p99_us);
      std::printf("%s_latency_max_us: %.1f\n", mode.c_str(), r.max_us);
    }
    // The first write to a freshly matched reader (paid once, before the
    // measured samples) and the slowest measured write, in the publisher.
    std::printf("%s_first_write_us: %.1f\n", mode.c_str(), r.first_write_us);
    std::printf("%s_max_write_us: %.1f\n", mode.c_str(), r.max_write_us);
    std::fflush(stdout);
  }
  std::printf("lost_samples: %d\n", lost);
  return 0;
}
