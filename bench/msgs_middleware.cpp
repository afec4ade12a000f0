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
//
// Each transport's latency is set beside a raw baseline measured just before
// it in the same run, the same way (a second process sending 8-byte time
// stamps at 1 kHz with the same scheduling), without DDS: a UDP datagram
// (raw_udp_latency_*), a shared-memory slot handed over with a process-shared
// semaphore (shm_raw_*) and a TCP stream with TCP_NODELAY (raw_tcp_latency_*).
// Target: the endpoint's p99 at most 1.5 x the baseline's p99 + 20 us; each
// gets a "<transport>_latency_verdict: pass|fail" line.
//
// Standard output carries only the figures; progress and warnings go to
// standard error.

#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/log/Log.hpp>

#include "figures.h"
#include "harness.h"
#include "raw_links.h"
#include "usage.h"

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: msgs_middleware\n"
    "  CDR cost of the streamed messages, and the one-way latency of motion commands\n"
    "  between two processes over UDP, shared memory and TCP on loopback, each beside\n"
    "  a raw baseline.\n";

// The figures (standard output as the process started).
FILE* g_out = stdout;

using namespace oxbrin::middleware2;
using MotionType = zul_msgs::msg::MotionCommandsPubSubType;
using StreamType = oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType;

constexpr int kSamples = 5000;
constexpr uint32_t kDomain = 88;        // UDP and shared memory
constexpr uint32_t kTcpDomain = 9;      // TCP link
constexpr uint32_t kShmSegment = 1024 * 1024;
const std::vector<std::string> kLoopback{"127.0.0.1"};

uint64_t NowNs() { return static_cast<uint64_t>(bench::NowNs()); }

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
  std::fprintf(g_out, "%s: %.1f\n", encode_name,
               std::chrono::duration<double, std::nano>(t1 - t0).count() / kIters);
  std::fprintf(g_out, "%s: %.1f\n", decode_name,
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
  std::fprintf(g_out, "first_write_us %.1f\n", first_write_us);
  std::fflush(g_out);

  double max_write_us = 0;
  bench::EveryMillisecond(kSamples, [&](int i) {
    msg.cartesian_commands().pose()[0] = static_cast<float>(i);
    const uint64_t t0 = NowNs();
    msg.sequence_num(t0);
    pub->writer->write(&msg);
    max_write_us = std::max(max_write_us, (NowNs() - t0) / 1000.0);
  });
  std::fprintf(g_out, "max_write_us %.1f\n", max_write_us);
  std::fflush(g_out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pub.reset();
  return 0;
}

struct LatencyResult {
  double p50_us = 0, p99_us = 0, max_us = 0;
  double first_write_us = -1, max_write_us = -1;  // as seen by the publisher
  int lost = kSamples;
  bool ok = false;
};

// Starts this program as the publishing peer, its standard output a pipe
// (*report_fd); the peer's pid, or -1.
pid_t SpawnPeer(const std::string& mode, const std::string& topic, uint16_t port, int* report_fd) {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> args{self, "--peer", mode, topic, std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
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
    return -1;
  }
  *report_fd = out[0];
  return pid;
}

// Waits for the peer to end (killed after 60 s: its 30 s discovery limit at
// most, plus 5 s of samples) and reads its report.
void AwaitPeer(pid_t pid, int report_fd, LatencyResult& result) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string report;
  char chunk[256];
  ssize_t got_bytes;
  while ((got_bytes = read(report_fd, chunk, sizeof(chunk))) > 0) report.append(chunk, got_bytes);
  close(report_fd);
  std::sscanf(report.c_str(), "first_write_us %lf max_write_us %lf", &result.first_write_us,
              &result.max_write_us);
}

// The latencies (us) of the indexed samples that arrived (-1: lost).
void SummariseArrivals(const std::string& mode, const std::vector<double>& latencies,
                       LatencyResult& result) {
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
  const bench::Summary s = bench::Summarise(got);
  result.p50_us = s.p50;
  result.p99_us = s.p99;
  result.max_us = s.max;
}

// The measuring process: subscribes, starts the peer, collects one-way
// latencies of the kSamples indexed samples.
LatencyResult Measure(const std::string& mode) {
  LatencyResult result;
  const std::string topic = "oxbrin_bench/p" + std::to_string(::getpid()) + "/" + mode;
  const uint16_t port = mode == "tcp" ? bench::FreeLoopbackPort() : 0;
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

  int report_fd = -1;
  const pid_t pid = SpawnPeer(mode, topic, port, &report_fd);
  if (pid < 0) return result;
  AwaitPeer(pid, report_fd, result);
  sub.reset();
  SummariseArrivals(mode, latencies, result);
  return result;
}

constexpr int kRawCount = kSamples;

// A bare 8-byte UDP datagram on loopback from a second process; us.
bench::Summary RawUdpBaseline() {
  return bench::Summarise(bench::RawUdpOneWayNs(kRawCount, bench::SenderIn::kChildProcess), 1000.0);
}

// A TCP stream on loopback with TCP_NODELAY, 8 bytes per stamp, from a
// second process; us.
bench::Summary RawTcpBaseline() {
  return bench::Summarise(bench::RawTcpOneWayNs(kRawCount, bench::SenderIn::kChildProcess), 1000.0);
}

// A slot in shared memory handed over with a process-shared semaphore: the
// sender writes the stamp and posts, the receiver wakes and reads it.
bench::Summary RawShmBaseline() {
  struct Slot {
    sem_t ready;
    std::atomic<uint64_t> stamp;
  };
  void* mem = mmap(nullptr, sizeof(Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {};
  auto* slot = new (mem) Slot;
  sem_init(&slot->ready, 1, 0);
  slot->stamp.store(0);
  // A second process posts kRawCount + 100 stamps, so that the receiver
  // gets its kRawCount even when it starts a little late.
  bench::Sender sender(bench::SenderIn::kChildProcess, [slot] {
    bench::EveryMillisecond(kRawCount + 100, [slot](int) {
      slot->stamp.store(NowNs(), std::memory_order_release);
      sem_post(&slot->ready);
    });
  });
  std::vector<std::int64_t> lat;
  lat.reserve(kRawCount);
  while (static_cast<int>(lat.size()) < kRawCount) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    int rc;
    while ((rc = sem_timedwait(&slot->ready, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0) break;
    lat.push_back(bench::NowNs() -
                  static_cast<std::int64_t>(slot->stamp.load(std::memory_order_acquire)));
  }
  sender.Join();
  sem_destroy(&slot->ready);
  munmap(mem, sizeof(Slot));
  return bench::Summarise(lat, 1000.0);
}

// The endpoint's latency figures beside its baseline, with the bar and verdict.
void Report(const std::string& mode, const LatencyResult& r, const bench::Summary& base,
            const char* base_p50_name, const char* base_p99_name) {
  std::fprintf(g_out, "%s: %.1f\n", base_p50_name, base.p50);
  std::fprintf(g_out, "%s: %.1f\n", base_p99_name, base.p99);
  std::fprintf(g_out, "%s_latency_p50_us: %.1f\n", mode.c_str(), r.p50_us);
  std::fprintf(g_out, "%s_latency_p99_us: %.1f\n", mode.c_str(), r.p99_us);
  std::fprintf(g_out, "%s_latency_max_us: %.1f\n", mode.c_str(), r.max_us);
  const double bar = 1.5 * base.p99 + 20.0;
  const bool measured = base.n > 0 && r.lost < kSamples;
  std::fprintf(g_out, "%s_latency_target_p99_us: %.1f\n", mode.c_str(), bar);
  std::fprintf(g_out, "%s_latency_verdict: %s\n", mode.c_str(),
               measured ? bench::Verdict(r.p99_us, bar) : "fail");
  // The first write to a freshly matched reader (paid once, before the
  // measured samples) and the slowest measured write, in the publisher.
  std::fprintf(g_out, "%s_first_write_us: %.1f\n", mode.c_str(), r.first_write_us);
  std::fprintf(g_out, "%s_max_write_us: %.1f\n", mode.c_str(), r.max_write_us);
}

// CDR cost of the streamed messages.
void ReportCdrCosts() {
  bench::Progress("msgs_middleware: CDR encoding and decoding cost ...");
  BenchCdr<MotionType>(MakeMotion(), "cdr_encode_motioncmd_ns", "cdr_decode_motioncmd_ns");
  BenchCdr<StreamType>(MakeStream(), "cdr_encode_streamdata_ns", "cdr_decode_streamdata_ns");
}

struct Transport {
  const char* mode;
  const char* what;
  bench::Summary (*baseline)();
  const char* base_p50_name;
  const char* base_p99_name;
};

// One transport's latency beside its raw baseline measured just before;
// the samples lost.
int ReportTransport(const Transport& t) {
  bench::Progress("msgs_middleware: one-way latency of %s between two processes at 1 kHz (%d s) ...",
                  t.what, kRawCount / 1000);
  const bench::Summary base = t.baseline();
  if (base.n == 0) std::fprintf(stderr, "warning: the %s baseline got no samples\n", t.mode);
  bench::Progress("msgs_middleware: one-way latency of MotionCommands over DDS %s at 1 kHz "
                  "(%d s after discovery) ...",
                  t.mode, kSamples / 1000);
  const LatencyResult r = Measure(t.mode);
  if (!r.ok) std::fprintf(stderr, "warning: %s peer did not finish cleanly\n", t.mode);
  Report(t.mode, r, base, t.base_p50_name, t.base_p99_name);
  return r.lost;
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  const bool peer = argc == 5 && std::strcmp(argv[1], "--peer") == 0;
  if (argc != 1 && !peer) return bench::UsageError(kUsage);
  g_out = bench::TakeStdoutForFigures();
  // Fast DDS logs errors to the console (now standard error): keep them few.
  eprosima::fastdds::dds::Log::SetVerbosity(eprosima::fastdds::dds::Log::Error);
  if (peer) return RunPeer(argv[2], argv[3], static_cast<uint16_t>(std::stoi(argv[4])));
  ReportCdrCosts();
  TryRealtime();
  const Transport transports[] = {
      {"udp", "a raw UDP datagram", RawUdpBaseline, "raw_udp_latency_p50_us", "raw_udp_latency_p99_us"},
      {"shm", "a raw shared-memory hand-off", RawShmBaseline, "shm_raw_p50_us", "shm_raw_p99_us"},
      {"tcp", "a raw TCP stream", RawTcpBaseline, "raw_tcp_latency_p50_us", "raw_tcp_latency_p99_us"},
  };
  int lost = 0;
  for (const Transport& t : transports) lost += ReportTransport(t);
  std::fprintf(g_out, "lost_samples: %d\n", lost);
  return 0;
}
