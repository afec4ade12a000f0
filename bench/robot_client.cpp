// Robot client figures against a simulated control box running in a child
// process, over loopback DDS: construction time, round trip of a cheap
// remote procedure, the cost of reading the robot states, the time of a mode
// switch, and a 1 kHz streaming loop: the cost of one stream call, commands
// lost on the way, and the time from the box stamping a state to the box
// receiving the command built from it, paired by sequence number
// (state_age_at_read: how old the state already was when the loop read it,
// i.e. the box-to-client leg).
// Beside them: the allocations of the real-time states read (target 0), the
// mode-switch probe (switch, then at once a call that checks the mode; target
// 0 failures), and raw baselines from the same run on a plain UDP socket on
// loopback to a second process: a 1 kHz ping-pong and one sendto, with the
// verdicts of the targets set against them.
// The box's threads and the loop run SCHED_FIFO where allowed, and so does
// the thread that builds the robot, as the raw baseline's receiver does and
// as a real-time deployment would; --no-rt-client builds it on an ordinary
// thread (the loop thread stays SCHED_FIFO). The robot gives its own threads
// (DDS threads and monitors) real-time scheduling either way.
// First, the age of the states as a 1 kHz loop reads them from two robots
// that live at once: one built from an ordinary thread (as --no-rt-client
// and a Python program build it), one from a SCHED_FIFO thread; the two
// should match (state_age_p99_us against state_age_p99_us_rt_creator).
// --details lists the slowest remote calls; --probe-rounds N sets the
// rounds of the mode-switch probe (default 1000).
// Prints "name: value" lines on stdout; log lines and progress go to stderr.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_links.h"
#include "usage.h"
#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "sim/sim_robot.h"

// Allocations of the calling thread while armed (the states-read check).
#include "tests/common/malloc_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Summarise;
using oxbrin::zul::Mode;

// Log lines of this process (client or box) go to stderr; stdout keeps the figures.
void LogToStderr(spdlog::level::level_enum level) {
  auto logger = spdlog::stderr_color_mt("bench");
  spdlog::set_default_logger(logger);
  spdlog::set_level(level);
}

double MicrosSince(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Box side: the arrival time (wall clock, ns) of each command by sequence
// number; the client pairs them with the stamps of the states it read.
constexpr uint64_t kMaxSequence = 20000;
struct Arrivals {
  std::mutex mu;
  std::vector<int64_t> ns = std::vector<int64_t>(kMaxSequence + 1, 0);

  void OnCommand(const zul_msgs::msg::MotionCommands& m) {
    const int64_t now = WallNs();
    const uint64_t seq = m.sequence_num();
    if (seq == 0 || seq > kMaxSequence) return;
    std::lock_guard<std::mutex> lock(mu);
    if (ns[seq] == 0) ns[seq] = now;
  }
};

// The raw baseline's peer in the box's process: echoes every datagram, on a
// thread of its own. Its port, or 0.
uint16_t StartEcho() {
  sockaddr_in addr{};
  const int echo_fd = bench::BoundLoopbackSocket(SOCK_DGRAM, &addr);
  if (echo_fd < 0) return 0;
  std::thread([echo_fd] {
    char buf[64];
    sockaddr_in from{};
    while (true) {
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(echo_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      sendto(echo_fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             len);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// Child: hosts the robot until the parent closes its end of the pipe, then
// writes the arrival times (kMaxSequence + 1 int64 values) on result_fd.
int RunSimulator(const std::string& serial, int ready_fd, int stop_fd, int result_fd) {
  LogToStderr(spdlog::level::warn);
  // A control box runs its loop in real time: the box's threads (created
  // below, inheriting this policy) get SCHED_FIFO where it is allowed.
  sched_param rt{};
  rt.sched_priority = 70;
  sched_setscheduler(0, SCHED_FIFO, &rt);
  // The raw baseline's peer, in real time like the box.
  const uint16_t echo_port = StartEcho();
  if (echo_port == 0) return 1;
  oxbrin::sim::SimOptions options;
  options.start_enabled = true;
  oxbrin::sim::SimRobot robot(serial, options);
  Arrivals arrivals;
  robot.SetMotionCommandHook(
      [&arrivals](const zul_msgs::msg::MotionCommands& m) { arrivals.OnCommand(m); });
  if (write(ready_fd, &echo_port, sizeof(echo_port)) != sizeof(echo_port)) return 1;
  char byte;
  while (read(stop_fd, &byte, 1) > 0) {
  }
  robot.SetMotionCommandHook({});
  std::lock_guard<std::mutex> lock(arrivals.mu);
  const char* data = reinterpret_cast<const char*>(arrivals.ns.data());
  std::size_t left = arrivals.ns.size() * sizeof(int64_t);
  while (left > 0) {
    const ssize_t n = write(result_fd, data, left);
    if (n <= 0) return 1;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The simulated box in a child process, and the pipes to it.
struct Simulator {
  pid_t pid = -1;
  int stop_fd = -1;    // closed: the box stops and reports
  int result_fd = -1;  // the box's arrival times
  uint16_t echo_port = 0;

  // Forks the box hosting `serial`; false when it did not start.
  bool Start(const std::string& serial) {
    int ready[2], stop[2], result[2];
    if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(result) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(ready[0]);
      close(stop[1]);
      close(result[0]);
      _exit(RunSimulator(serial, ready[1], stop[0], result[1]));
    }
    close(ready[1]);
    close(stop[0]);
    close(result[1]);
    stop_fd = stop[1];
    result_fd = result[0];
    return read(ready[0], &echo_port, sizeof(echo_port)) == sizeof(echo_port);
  }
  // Stops the box; the arrival time of each command by sequence number
  // (empty without a report).
  std::vector<int64_t> StopAndReadArrivals() {
    close(stop_fd);
    stop_fd = -1;
    std::vector<int64_t> arrival(kMaxSequence + 1, 0);
    std::size_t got = 0;
    const std::size_t want = arrival.size() * sizeof(int64_t);
    ssize_t n;
    while (got < want &&
           (n = read(result_fd, reinterpret_cast<char*>(arrival.data()) + got, want - got)) > 0) {
      got += static_cast<std::size_t>(n);
    }
    if (got != want) arrival.clear();
    return arrival;
  }
  void Join() {
    if (stop_fd >= 0) close(stop_fd);
    stop_fd = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
  }
};

constexpr const char* kUsage =
    "usage: robot_client [--details] [--no-rt-client] [--probe-rounds N]\n"
    "  The robot client against a simulated control box in a child process.\n"
    "  --details         list the slowest remote calls\n"
    "  --no-rt-client    build the robot on an ordinary thread (--rt-client: on a\n"
    "                    SCHED_FIFO thread, the default)\n"
    "  --probe-rounds N  rounds of the mode-switch probe, 0..1000000 (default 1000)\n";

struct Options {
  bool details = false, rt_client = true;
  int probe_rounds = 1000;
};

// False on an argument it cannot read.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long n = 0;
    if (a == "--details") {
      o.details = true;
    } else if (a == "--rt-client") {
      o.rt_client = true;  // the default, kept for old scripts
    } else if (a == "--no-rt-client") {
      o.rt_client = false;
    } else if (a == "--probe-rounds" && i + 1 < argc &&
               bench::ReadCount(argv[i + 1], 0, 1000000, &n)) {
      o.probe_rounds = static_cast<int>(n);
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Round trip of a cheap remote procedure, 1000 times.
void MeasureRpcRoundTrip(oxbrin::zul::Robot& robot, bool details) {
  std::fprintf(stderr, "[bench] remote calls: 1000 server-version requests\n");
  auto& ops = robot.impl().client->operations_rpc();
  std::vector<double> rtt_ms;
  rtt_ms.reserve(1000);
  std::string version;
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto t = Clock::now();
    if (ops.RequestServerVersion(version).value != kGeneralOK) ++failures;
    rtt_ms.push_back(MicrosSince(t) / 1000.0);
  }
  const bench::Summary rtt = Summarise(rtt_ms);
  std::printf("rpc_rtt_p50_ms: %.3f\n", rtt.p50);
  std::printf("rpc_rtt_p99_ms: %.3f\n", rtt.p99);
  std::printf("rpc_rtt_max_ms: %.3f\n", rtt.max);
  std::printf("rpc_failures: %d\n", failures);
  if (details) {
    std::vector<double> sorted = rtt_ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("# slowest calls (ms):");
    for (std::size_t i = sorted.size() - 20; i < sorted.size(); ++i) std::printf(" %.2f", sorted[i]);
    std::printf("\n# calls above 1 ms at index:");
    for (std::size_t i = 0; i < rtt_ms.size(); ++i) {
      if (rtt_ms[i] > 1.0) std::printf(" %zu", i);
    }
    std::printf("\n");
  }
}

// The real-time read into a record of the caller's (with its allocations),
// and the copying read. False when a read gave the wrong number of joints.
bool MeasureStatesRead(oxbrin::zul::Robot& robot, long& read_allocs) {
  const uint64_t dof = robot.info().DoF;
  const int reads = 20000;
  std::vector<double> read_us, copy_us;
  read_us.reserve(reads);
  copy_us.reserve(reads);
  oxbrin::zul::RobotStates record;
  robot.states(record);
  bool ok = true;
  read_allocs = 0;
  for (int i = 0; i < reads; ++i) {
    const auto t = Clock::now();
    g_allocations = 0;
    g_armed = true;
    robot.states(record);
    g_armed = false;
    read_us.push_back(MicrosSince(t));
    read_allocs += g_allocations;
    ok = ok && record.link_position.size() == dof;
  }
  for (int i = 0; i < reads; ++i) {
    const auto t = Clock::now();
    const oxbrin::zul::RobotStates s = robot.states();
    copy_us.push_back(MicrosSince(t));
    ok = ok && s.link_position.size() == dof;
  }
  const bench::Summary read = Summarise(read_us);
  std::printf("states_read_p50_us: %.2f\n", read.p50);
  std::printf("states_read_p99_us: %.2f\n", read.p99);
#ifndef OXBRIN_NO_MALLOC_HOOK
  std::printf("states_read_allocs: %ld\n", read_allocs);
#else
  std::printf("states_read_allocs: -1\n");  // not measurable under a sanitizer
#endif
  std::printf("states_copy_read_p99_us: %.2f\n", Summarise(copy_us).p99);
  return ok;
}

// Mode switches between two real-time modes: through IDLE, with the wait
// for the arm to rest (at least one 10 ms reading), up to the moment the
// robot's states show the new mode.
void MeasureModeSwitch(oxbrin::zul::Robot& robot) {
  robot.SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  std::vector<double> switch_ms;
  for (int i = 0; i < 10; ++i) {
    const Mode target = i % 2 ? Mode::RT_CARTESIAN_MOTION_FORCE : Mode::RT_JOINT_IMPEDANCE;
    const auto t = Clock::now();
    robot.SwitchMode(target);
    switch_ms.push_back(MicrosSince(t) / 1000.0);
  }
  const bench::Summary switches = Summarise(switch_ms);
  std::printf("mode_switch_ms: %.1f\n", switches.p50);
  std::printf("mode_switch_max_ms: %.1f\n", switches.max);
}

// The probe of a teleoperation bring-up: switch, then at once a call that
// checks the mode. A refusal or a failed switch counts as one failure; the
// failures.
int MeasureSwitchThenCall(oxbrin::zul::Robot& robot, int rounds) {
  std::fprintf(stderr, "[bench] mode-switch probe: %d rounds of a switch and a call at once\n",
               rounds);
  struct Step {
    Mode mode;
    std::function<void()> call;
  };
  const Step steps[] = {
      {Mode::RT_CARTESIAN_MOTION_FORCE,
       [&] { robot.SetForceControlFrame(oxbrin::zul::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0}); }},
      {Mode::NRT_PRIMITIVE_EXECUTION, [&] { robot.ExecutePrimitive("Hold", {}, false); }},
      {Mode::NRT_CARTESIAN_MOTION_FORCE,
       [&] { robot.SetCartesianImpedance({1, 1, 1, 1, 1, 1}, {.5, .5, .5, .5, .5, .5}); }},
  };
  int failed_switches = 0, refused_calls = 0;
  for (int round = 0; round < rounds; ++round) {
    const Step& step = steps[round % 3];
    try {
      robot.SwitchMode(step.mode);
    } catch (const std::exception& e) {
      if (failed_switches++ == 0) {
        std::fprintf(stderr, "[bench] first failed switch: %s\n", e.what());
      }
      continue;
    }
    try {
      step.call();
    } catch (const std::exception& e) {
      if (refused_calls++ == 0) {
        std::fprintf(stderr, "[bench] first refused call: %s\n", e.what());
      }
    }
  }
  std::printf("switch_then_call_rounds: %d\n", rounds);
  std::printf("switch_then_call_failed_switches: %d\n", failed_switches);
  std::printf("switch_then_call_refused_calls: %d\n", refused_calls);
  std::printf("switch_then_call_failures: %d\n", failed_switches + refused_calls);
  robot.SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  return failed_switches + refused_calls;
}

// What the 1 kHz streaming loop recorded.
struct StreamLoop {
  std::vector<double> call_us, age_us;
  std::vector<int64_t> read_stamps;  // of the state each command was built from
  uint64_t first_sequence = 0;       // the first command's sequence number
  uint64_t sent = 0;
};

int64_t StampOf(const oxbrin::zul::RobotStates& st) {
  return static_cast<int64_t>(st.server_time.sec) * 1000000000 + st.server_time.nanosec;
}

// 1 kHz loop on the calling thread: read the latest state, stream a command
// echoing its stamp. The loop's phase is set just after a state arrives, as
// a control loop woken by the robot's states would be.
StreamLoop RunStreamLoop(oxbrin::zul::Robot& robot) {
  std::fprintf(stderr, "[bench] 1 kHz loop: 10 s of state reads and streamed commands\n");
  oxbrin::zul::RobotStates s;
  robot.states(s);
  const auto& p = s.tcp_pose;
  const std::array<double, 7> hold{p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
  const int64_t first = StampOf(s);
  while (StampOf(s) == first) robot.states(s);
  const int cycles = 10000;
  StreamLoop loop;
  loop.call_us.reserve(cycles);
  loop.age_us.reserve(cycles);
  loop.read_stamps.reserve(cycles);
  // The box pairs its arrival times with the commands' sequence numbers.
  loop.first_sequence = robot.impl().command_counter.load() + 1;
  bench::EveryMillisecond(
      cycles,
      [&](int) {
        robot.states(s);
        const int64_t stamp = StampOf(s);
        loop.age_us.push_back(static_cast<double>(WallNs() - stamp) * 1e-3);
        loop.read_stamps.push_back(stamp);
        const auto t = Clock::now();
        robot.StreamCartesianMotionForce(hold);
        loop.call_us.push_back(MicrosSince(t));
        ++loop.sent;
      },
      bench::NowNs() + 200000);
  return loop;
}

struct RawUdp {
  std::vector<double> rtt_us, send_us;
  int lost = 0;
};

// Raw UDP baseline at 1 kHz from the calling thread: a ping-pong with the
// echo in the box's process, and the time of the sendto alone.
RawUdp MeasureRawUdp(uint16_t echo_port, int pings) {
  std::fprintf(stderr, "[bench] raw UDP baseline: 5 s of 1 kHz ping-pong on loopback\n");
  RawUdp raw;
  raw.rtt_us.reserve(static_cast<std::size_t>(pings));
  raw.send_us.reserve(static_cast<std::size_t>(pings));
  sockaddr_in own{};
  const int fd = bench::BoundLoopbackSocket(SOCK_DGRAM, &own);
  if (fd < 0) {
    raw.lost = pings;
    return raw;
  }
  timeval timeout{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(echo_port);
  // The size of a motion command on the wire, roughly.
  char payload[64] = {};
  char reply[64];
  bench::EveryMillisecond(pings, [&](int i) {
    std::memcpy(payload, &i, sizeof(i));
    const auto t0 = Clock::now();
    sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    raw.send_us.push_back(MicrosSince(t0));
    bool got = false;
    while (!got) {
      const ssize_t n = recv(fd, reply, sizeof(reply), 0);
      if (n <= 0) break;  // time-out
      int seq = -1;
      std::memcpy(&seq, reply, sizeof(seq));
      got = seq == i;  // a late echo of an earlier ping is skipped
    }
    if (got) {
      raw.rtt_us.push_back(MicrosSince(t0));
    } else {
      ++raw.lost;
    }
  });
  close(fd);
  return raw;
}

void ReportStreamLoop(const StreamLoop& loop, bool fifo, const RawUdp& raw) {
  const bench::Summary call = Summarise(loop.call_us), age = Summarise(loop.age_us);
  const bench::Summary rtt = Summarise(raw.rtt_us), send = Summarise(raw.send_us);
  std::printf("stream_call_p50_us: %.2f\n", call.p50);
  std::printf("stream_call_p99_us: %.2f\n", call.p99);
  std::printf("stream_loop_sched_fifo: %d\n", fifo ? 1 : 0);
  std::printf("state_age_at_read_p50_us: %.1f\n", age.p50);
  std::printf("state_age_at_read_p99_us: %.1f\n", age.p99);
  std::printf("raw_udp_rtt_p50_us: %.1f\n", rtt.p50);
  std::printf("raw_udp_rtt_p99_us: %.1f\n", rtt.p99);
  std::printf("raw_udp_lost: %d\n", raw.lost);
  std::printf("raw_udp_send_p50_us: %.2f\n", send.p50);
  std::printf("raw_udp_send_p99_us: %.2f\n", send.p99);
}

// From the box stamping a state to the box receiving the command built from
// it, paired by sequence number; the p99 (us).
double ReportStateToCommand(const StreamLoop& loop, const std::vector<int64_t>& arrival) {
  std::vector<double> trip_us;
  trip_us.reserve(loop.read_stamps.size());
  uint64_t received = 0;
  for (std::size_t i = 0; i < loop.read_stamps.size() && !arrival.empty(); ++i) {
    const uint64_t seq = loop.first_sequence + i;
    if (seq > kMaxSequence || arrival[seq] == 0) continue;
    ++received;
    trip_us.push_back(static_cast<double>(arrival[seq] - loop.read_stamps[i]) * 1e-3);
  }
  const bench::Summary trip = Summarise(trip_us);
  std::printf("state_to_command_p50_us: %.1f\n", trip.p50);
  std::printf("state_to_command_p99_us: %.1f\n", trip.p99);
  std::printf("state_to_command_max_us: %.1f\n", trip.max);
  std::printf("commands_sent: %llu\n", static_cast<unsigned long long>(loop.sent));
  std::printf("lost_commands: %lld\n",
              static_cast<long long>(loop.sent) - static_cast<long long>(received));
  return trip.p99;
}

// Verdicts: targets as ratios to the raw baselines of this run.
void ReportVerdicts(double s2c_p99, const StreamLoop& loop, const RawUdp& raw, long read_allocs) {
  const double s2c_bar = 1000.0 + 1.5 * Summarise(raw.rtt_us).p99;
  const double call_bar = 1.5 * Summarise(raw.send_us).p99 + 20.0;
  std::printf("state_to_command_p99_bar_us: %.1f\n", s2c_bar);
  std::printf("state_to_command_p99_ok: %d\n", s2c_p99 <= s2c_bar ? 1 : 0);
  std::printf("stream_call_p99_bar_us: %.2f\n", call_bar);
  std::printf("stream_call_p99_ok: %d\n", Summarise(loop.call_us).p99 <= call_bar ? 1 : 0);
#ifndef OXBRIN_NO_MALLOC_HOOK
  std::printf("states_read_allocs_ok: %d\n", read_allocs == 0 ? 1 : 0);
#else
  (void)read_allocs;
#endif
}

// The robot of the later phases is built on this thread: in real time as
// well unless `rt_client` is off (the robot's own threads get their policy
// from the robot either way).
void SetClientScheduling(bool rt_client) {
  sched_param rt{};
  rt.sched_priority = 60;
  std::printf("client_sched_fifo: %d\n",
              rt_client && sched_setscheduler(0, SCHED_FIFO, &rt) == 0 ? 1 : 0);
}

// Runs `f` with the calling thread at SCHED_FIFO 80 (where allowed), then
// back at the default policy; whether it ran SCHED_FIFO.
bool AtFifo80(const std::function<void()>& f) {
  sched_param rt{};
  rt.sched_priority = 80;
  const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  f();
  rt.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &rt);
  return fifo;
}

// A robot built on a thread of its own: at SCHED_FIFO 60 (as a real-time
// deployment's) or at the default policy (as a Python program's). `fifo`:
// whether the real-time policy was granted.
std::unique_ptr<oxbrin::zul::Robot> BuildRobotOn(bool realtime, const std::string& serial,
                                                 bool& fifo) {
  std::unique_ptr<oxbrin::zul::Robot> robot;
  std::exception_ptr error;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = realtime ? 60 : 0;
    fifo = pthread_setschedparam(pthread_self(), realtime ? SCHED_FIFO : SCHED_OTHER, &p) == 0 &&
           realtime;
    try {
      robot = std::make_unique<oxbrin::zul::Robot>(serial, std::vector<std::string>{"127.0.0.1"});
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
  return robot;
}

// The age of the states by the thread that built the robot: both robots live
// at once and each step of one 1 kHz SCHED_FIFO loop reads both, so the two
// figures see the same load.
void MeasureStateAgeByCreator(const std::string& serial) {
  std::fprintf(stderr,
               "[bench] state age: robots built from an ordinary and a real-time thread, 10 s "
               "of 1 kHz reads\n");
  bool ordinary_fifo = false, rt_fifo = false;
  auto ordinary = BuildRobotOn(false, serial, ordinary_fifo);
  auto rt = BuildRobotOn(true, serial, rt_fifo);
  const int cycles = 10000;
  std::vector<double> ordinary_age, rt_age;
  ordinary_age.reserve(cycles);
  rt_age.reserve(cycles);
  AtFifo80([&] {
    oxbrin::zul::RobotStates a, b;
    bench::EveryMillisecond(cycles, [&](int) {
      ordinary->states(a);
      ordinary_age.push_back(static_cast<double>(WallNs() - StampOf(a)) * 1e-3);
      rt->states(b);
      rt_age.push_back(static_cast<double>(WallNs() - StampOf(b)) * 1e-3);
    });
  });
  rt.reset();
  ordinary.reset();
  const bench::Summary age = Summarise(ordinary_age), rt_age_s = Summarise(rt_age);
  std::printf("rt_creator_sched_fifo: %d\n", rt_fifo ? 1 : 0);
  std::printf("state_age_p50_us: %.1f\n", age.p50);
  std::printf("state_age_p99_us: %.1f\n", age.p99);
  std::printf("state_age_p50_us_rt_creator: %.1f\n", rt_age_s.p50);
  std::printf("state_age_p99_us_rt_creator: %.1f\n", rt_age_s.p99);
  std::printf("state_age_p99_ratio: %.2f\n", rt_age_s.p99 > 0.0 ? age.p99 / rt_age_s.p99 : 0.0);
  std::printf("state_age_p99_ok: %d\n", age.p99 <= 1.5 * rt_age_s.p99 ? 1 : 0);
}

// The client's phases against the box; the exit code.
int MeasureClient(const std::string& serial, const Options& o, Simulator& sim) {
  int rc = 0;
  const auto t0 = Clock::now();
  oxbrin::zul::Robot robot(serial, {"127.0.0.1"});
  std::printf("construct_ms: %.1f\n", MicrosSince(t0) / 1000.0);
  MeasureRpcRoundTrip(robot, o.details);
  long read_allocs = 0;
  if (!MeasureStatesRead(robot, read_allocs)) rc = 2;
  MeasureModeSwitch(robot);
  if (MeasureSwitchThenCall(robot, o.probe_rounds) > 0) rc = 4;
  StreamLoop loop;
  RawUdp raw;
  const bool fifo = AtFifo80([&] {
    loop = RunStreamLoop(robot);
    // The raw baseline under the same conditions (same thread and priority).
    raw = MeasureRawUdp(sim.echo_port, 5000);
  });
  ReportStreamLoop(loop, fifo, raw);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  robot.Stop();
  const std::vector<int64_t> arrival = sim.StopAndReadArrivals();
  if (arrival.empty()) {
    std::fprintf(stderr, "no arrival report from the simulator\n");
    rc = 3;
  }
  const double s2c_p99 = ReportStateToCommand(loop, arrival);
  ReportVerdicts(s2c_p99, loop, raw, read_allocs);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Figures reach the reader line by line, even if a later phase fails.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  Options options;
  if (!ParseOptions(argc, argv, options)) return bench::UsageError(kUsage);
  const std::string serial = "Tolva4-bench" + std::to_string(getpid());
  Simulator sim;
  if (!sim.Start(serial)) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  LogToStderr(spdlog::level::info);
  int rc = 0;
  try {
    MeasureStateAgeByCreator(serial);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bench] state age by creator failed: %s\n", e.what());
    rc = 5;
  }
  SetClientScheduling(options.rt_client);
  const int client_rc = MeasureClient(serial, options, sim);
  if (client_rc != 0) rc = client_rc;
  sim.Join();
  return rc;
}
