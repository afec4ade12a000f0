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

#include <netinet/tcp.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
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

#include "figures.h"

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"

extern char** environ;

namespace {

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
  std::fprintf(g_out, "max_write_us %.1f\n", max_write_us);
  std::fflush(g_out);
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

struct Percentiles {
  double p50_us = 0, p99_us = 0;
  std::size_t n = 0;
};

Percentiles Summarise(std::vector<double> lat) {
  Percentiles p;
  p.n = lat.size();
  if (lat.empty()) return p;
  std::sort(lat.begin(), lat.end());
  p.p50_us = lat[lat.size() / 2];
  p.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return p;
}

constexpr int kRawCount = kSamples;

// A second process calling send(time stamp) at 1 kHz, kRawCount + 100 times,
// so that the receiver gets its kRawCount samples even when it starts a little
// late. It inherits the caller's scheduling.
template <typename Send>
pid_t ForkSender(Send send) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < kRawCount + 100; ++i) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    send(NowNs());
  }
  _exit(0);
}

// Receives up to kRawCount stamps with recv_one (false: nothing more came)
// and returns their one-way latencies.
template <typename Recv>
std::vector<double> Collect(Recv recv_one) {
  std::vector<double> lat;
  uint64_t t = 0;
  while (static_cast<int>(lat.size()) < kRawCount && recv_one(&t)) {
    lat.push_back((NowNs() - t) / 1000.0);
  }
  return lat;
}

sockaddr_in LoopbackAddress() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A bare 8-byte UDP datagram on loopback.
Percentiles RawUdpBaseline() {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = LoopbackAddress();
  ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  const pid_t pid = ForkSender([&addr, tx = -1](uint64_t t) mutable {
    if (tx < 0) tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(tx, &t, sizeof(t), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  });
  timeval timeout{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const auto lat = Collect([rx](uint64_t* t) { return ::recv(rx, t, sizeof(*t), 0) == sizeof(*t); });
  waitpid(pid, nullptr, 0);
  ::close(rx);
  return Summarise(lat);
}

// A TCP stream on loopback with TCP_NODELAY, 8 bytes per stamp.
Percentiles RawTcpBaseline() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress();
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  const pid_t pid = ForkSender([&addr, tx = -1](uint64_t t) mutable {
    if (tx < 0) {
      tx = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (::connect(tx, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
    }
    ::send(tx, &t, sizeof(t), MSG_NOSIGNAL);
  });
  std::vector<double> lat;
  const int rx = ::accept(listener, nullptr, nullptr);
  if (rx >= 0) {
    const int one = 1;
    setsockopt(rx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval timeout{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    lat = Collect([rx](uint64_t* t) {
      return ::recv(rx, t, sizeof(*t), MSG_WAITALL) == static_cast<ssize_t>(sizeof(*t));
    });
    ::close(rx);
  }
  waitpid(pid, nullptr, 0);
  ::close(listener);
  return Summarise(lat);
}

// A slot in shared memory handed over with a process-shared semaphore: the
// sender writes the stamp and posts, the receiver wakes and reads it.
Percentiles RawShmBaseline() {
  struct Slot {
    sem_t ready;
    std::atomic<uint64_t> stamp;
  };
  void* mem = mmap(nullptr, sizeof(Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {};
  auto* slot = new (mem) Slot;
  sem_init(&slot->ready, 1, 0);
  slot->stamp.store(0);
  const pid_t pid = ForkSender([slot](uint64_t t) {
    slot->stamp.store(t, std::memory_order_release);
    sem_post(&slot->ready);
  });
  const auto lat = Collect([slot](uint64_t* t) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    int rc;
    while ((rc = sem_timedwait(&slot->ready, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return false;
    *t = slot->stamp.load(std::memory_order_acquire);
    return true;
  });
  waitpid(pid, nullptr, 0);
  sem_destroy(&slot->ready);
  munmap(mem, sizeof(Slot));
  return Summarise(lat);
}

// The endpoint's latency figures beside its baseline, with the bar and verdict.
void Report(const std::string& mode, const LatencyResult& r, const Percentiles& base,
            const char* base_p50_name, const char* base_p99_name) {
  std::fprintf(g_out, "%s: %.1f\n", base_p50_name, base.p50_us);
  std::fprintf(g_out, "%s: %.1f\n", base_p99_name, base.p99_us);
  std::fprintf(g_out, "%s_latency_p50_us: %.1f\n", mode.c_str(), r.p50_us);
  std::fprintf(g_out, "%s_latency_p99_us: %.1f\n", mode.c_str(), r.p99_us);
  std::fprintf(g_out, "%s_latency_max_us: %.1f\n", mode.c_str(), r.max_us);
  const double bar = 1.5 * base.p99_us + 20.0;
  const bool measured = base.n > 0 && r.lost < kSamples;
  std::fprintf(g_out, "%s_latency_target_p99_us: %.1f\n", mode.c_str(), bar);
  std::fprintf(g_out, "%s_latency_verdict: %s\n", mode.c_str(),
               measured ? bench::Verdict(r.p99_us, bar) : "fail");
  // The first write to a freshly matched reader (paid once, before the
  // measured samples) and the slowest measured write, in the publisher.
  std::fprintf(g_out, "%s_first_write_us: %.1f\n", mode.c_str(), r.first_write_us);
  std::fprintf(g_out, "%s_max_write_us: %.1f\n", mode.c_str(), r.max_write_us);
}

}  // namespace

int main(int argc, char** argv) {
  g_out = bench::TakeStdoutForFigures();
  // Fast DDS logs errors to the console (now standard error): keep them few.
  eprosima::fastdds::dds::Log::SetVerbosity(eprosima::fastdds::dds::Log::Error);
  if (argc >= 5 && std::strcmp(argv[1], "--peer") == 0) {
    return RunPeer(argv[2], argv[3], static_cast<uint16_t>(std::stoi(argv[4])));
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: msgs_middleware\n");
    return 2;
  }

  bench::Progress("msgs_middleware: CDR encoding and decoding cost ...");
  BenchCdr<MotionType>(MakeMotion(), "cdr_encode_motioncmd_ns", "cdr_decode_motioncmd_ns");
  BenchCdr<StreamType>(MakeStream(), "cdr_encode_streamdata_ns", "cdr_decode_streamdata_ns");

  TryRealtime();
  struct Transport {
    const char* mode;
    const char* what;
    Percentiles (*baseline)();
    const char* base_p50_name;
    const char* base_p99_name;
  };
  const Transport transports[] = {
      {"udp", "a raw UDP datagram", RawUdpBaseline, "raw_udp_latency_p50_us", "raw_udp_latency_p99_us"},
      {"shm", "a raw shared-memory hand-off", RawShmBaseline, "shm_raw_p50_us", "shm_raw_p99_us"},
      {"tcp", "a raw TCP stream", RawTcpBaseline, "raw_tcp_latency_p50_us", "raw_tcp_latency_p99_us"},
  };
  int lost = 0;
  for (const Transport& t : transports) {
    bench::Progress("msgs_middleware: one-way latency of %s between two processes at 1 kHz (%d s) ...",
                    t.what, kRawCount / 1000);
    const Percentiles base = t.baseline();
    if (base.n == 0) std::fprintf(stderr, "warning: the %s baseline got no samples\n", t.mode);
    bench::Progress("msgs_middleware: one-way latency of MotionCommands over DDS %s at 1 kHz "
                    "(%d s after discovery) ...",
                    t.mode, kSamples / 1000);
    const LatencyResult r = Measure(t.mode);
    if (!r.ok) std::fprintf(stderr, "warning: %s peer did not finish cleanly\n", t.mode);
    lost += r.lost;
    Report(t.mode, r, base, t.base_p50_name, t.base_p99_name);
  }
  std::fprintf(g_out, "lost_samples: %d\n", lost);
  return 0;
}
