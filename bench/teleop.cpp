// The teleoperation loop against two simulated arms hosted in this process,
// beside a bare SCHED_FIFO timer loop measured over the same window.
//
//   teleop [--duration SECONDS | SECONDS]   (default 30; e.g. 3 for a quick run)
//
// Phase 1, JointTeleopLAN (one pair, coupled, over the whole duration):
// - joint_lan_step_us_mean / _p99: cost of one step (states read, control
//   law, two commands published), from the loop's step observer;
// - follow_delay_ms_p50 / _p99: every 100 ms the leader is moved by 0.02 rad
//   in the simulator; the delay runs from that move until the follower's
//   simulated box receives a command reflecting it (half the step crossed);
// - missed_periods: steps whose wake-up lateness plus cost reached 1 ms,
//   beside raw_missed_periods / raw_missed_pct of a bare clock_nanosleep loop
//   (SCHED_FIFO maximum, CPU 1, its grid half a period off the loop's)
//   recording over the same window;
// - sim_timeliness_failure_pct: periods both boxes counted without a new
//   command in time, as a share of the periods of the window.
// - raw_one_robot_stream_us_mean: the baseline of the step's cost, a bare
//   SCHED_FIFO loop (every 10 ms, to stay off the measured loop) reading a
//   third robot's states and streaming it one joint command (the step does
//   this for two robots), over the same window.
// Phase 2, CartesianTeleopLAN (one pair, a few seconds):
// cartesian_lan_step_us_mean.
// Phase 3, JointTeleopWAN (two sites in this process, the TCP server and the
// client, on 127.0.0.1, coupled; at most 10 s of moves):
// - joint_wan_follow_delay_ms_p50 / _p99: every 100 ms site A's arm is moved
//   by 1 mrad in the simulator (less than a joint covers in one period, so
//   the peer's jump check lets it through); the delay runs from that move
//   until B's simulated box receives a command reflecting it (half the step
//   crossed): A's step, A's publisher thread, the TCP link, B's step;
//   joint_wan_follow_reactivations: times the coupling was found deactivated
//   (a stalled link or a refused target) and activated again, a move skipped;
// - joint_wan_activation_agreement: share of activation trials (Activate(true)
//   then Activate(false), each at alternating sites) after which both sites
//   report the new state within 500 ms and still do 5 ms later (target 1);
//   joint_wan_activation_delay_ms_p99:
//   from an Activate call to the other site reporting the change;
// - raw_tcp_one_way_ms_p50 / _p99: the baseline of the link, 8-byte stamps
//   every 1 ms over a bare loopback TCP stream (TCP_NODELAY) between two
//   threads of this process, measured just before; follow_delay_ms_p99 of
//   phase 1 is the baseline of the loop without the link.
// Only figures, bars and verdicts go to standard output; progress and log
// lines go to standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "robot/robot.h"
#include "sim/sim_box.h"
#include "teleop/frame.h"
#include "teleop/joint_teleop_lan.h"
#include "teleop/joint_teleop_wan.h"
#include "zul_msgs/msg/MotionCommands.h"
#if __has_include("teleop/cartesian_teleop_lan.h")
#include "teleop/cartesian_teleop_lan.h"
#define HAVE_CARTESIAN 1
#endif

namespace {

constexpr std::int64_t kPeriodNs = 1000000;
constexpr int kRawCpu = 1;
constexpr double kMoveRad = 0.02;
// The baseline streamer runs every 10 ms: often enough for a mean, rarely
// enough not to load the loop it is the baseline of.
constexpr std::int64_t kBaselinePeriodNs = 10 * kPeriodNs;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Quantile(std::vector<std::int64_t> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return static_cast<double>(v[std::min(i, v.size() - 1)]);
}

double Mean(const std::vector<std::int64_t>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (auto x : v) s += static_cast<double>(x);
  return s / static_cast<double>(v.size());
}

// Steps of one class recorded by the loop's observer (task thread only writes).
struct StepLog {
  const char* tag = "";
  std::vector<std::int64_t> start, cost;
  std::atomic<std::size_t> n{0};
  std::atomic<bool> on{false};
  void Reset(const char* t, std::size_t capacity) {
    tag = t;
    start.assign(capacity, 0);
    cost.assign(capacity, 0);
    n = 0;
  }
};
StepLog g_steps;

void Observe(const char* tag, unsigned int idx, std::int64_t step_ns) {
  const std::int64_t end = NowNs();
  if (idx != 0 || !g_steps.on.load(std::memory_order_acquire)) return;
  if (std::strcmp(tag, g_steps.tag) != 0) return;
  const std::size_t i = g_steps.n.load(std::memory_order_relaxed);
  if (i >= g_steps.start.size()) return;
  g_steps.start[i] = end - step_ns;
  g_steps.cost[i] = step_ns;
  g_steps.n.store(i + 1, std::memory_order_release);
}

// The bare loop: sleeps to a 1 ms grid and records its lateness while on.
class RawLoop {
 public:
  RawLoop(std::size_t capacity, std::int64_t first_deadline)
      : late_(capacity), next_(first_deadline) {}
  bool Start() {
    std::atomic<int> ok{-1};
    thread_ = std::thread([this, &ok] {
      sched_param p{};
      p.sched_priority = sched_get_priority_max(SCHED_FIFO);
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(kRawCpu, &set);
      const bool rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0 &&
                      pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
      ok = rt ? 1 : 0;
      if (!rt) return;
      while (!done_.load(std::memory_order_relaxed)) {
        timespec ts{static_cast<time_t>(next_ / 1000000000), static_cast<long>(next_ % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        const std::int64_t late = NowNs() - next_;
        if (on_.load(std::memory_order_relaxed) && n_ < late_.size()) late_[n_++] = late;
        next_ += kPeriodNs;
      }
    });
    while (ok.load() < 0) std::this_thread::yield();
    if (ok.load() == 0) {
      thread_.join();
      return false;
    }
    return true;
  }
  void Record(bool on) { on_.store(on); }
  std::vector<std::int64_t> Finish() {
    done_ = true;
    thread_.join();
    late_.resize(n_);
    return late_;
  }

 private:
  std::vector<std::int64_t> late_;
  std::size_t n_ = 0;
  std::int64_t next_;
  std::atomic<bool> on_{false}, done_{false};
  std::thread thread_;
};

// Lateness of each recorded step against its tick: every tick runs the step
// once, in order, so step i belongs to the tick i periods after the first;
// the grid is the earliest that no step precedes.
std::vector<std::int64_t> StepLateness(const std::vector<std::int64_t>& start, std::size_t n) {
  std::int64_t base = start.empty() ? 0 : start[0];
  for (std::size_t i = 0; i < n; ++i) {
    base = std::min(base, start[i] - static_cast<std::int64_t>(i) * kPeriodNs);
  }
  std::vector<std::int64_t> late(n);
  for (std::size_t i = 0; i < n; ++i) late[i] = start[i] - (base + static_cast<std::int64_t>(i) * kPeriodNs);
  return late;
}

// A leader move waiting for the follower's command to reflect it.
struct FollowProbe {
  std::atomic<bool> pending{false};
  std::atomic<double> threshold{0.0};
  std::atomic<int> direction{1};
  std::atomic<std::int64_t> t0{0};
  std::vector<std::int64_t> delays;  // written by the hook, read after it is removed
  std::atomic<std::size_t> n{0};
};

struct Figures {
  double step_mean_us = NAN, step_p99_us = NAN, cart_step_mean_us = NAN;
  double delay_p50_ms = NAN, delay_p99_ms = NAN;
  std::size_t delay_samples = 0;
  long missed = 0, raw_missed = 0;
  std::size_t steps = 0, raw_ticks = 0;
  double timeliness_pct = NAN;
  double raw_step_us_mean = NAN;  // one robot: states read and one command, bare loop
  // JointTeleopWAN.
  double wan_delay_p50_ms = NAN, wan_delay_p99_ms = NAN;
  std::size_t wan_delay_samples = 0;
  double wan_agreement = NAN, wan_activation_p99_ms = NAN;
  int wan_trials = 0;
  double raw_tcp_p50_ms = NAN, raw_tcp_p99_ms = NAN;
  int wan_reactivations = 0;  // the coupling found deactivated during the moves
};

// The baseline of the step's cost: a bare SCHED_FIFO loop every 10 ms
// (priority of the first task, not pinned) that does for one robot of its own what the
// step does for each of its two: read the states, stream one joint command.
class RawStreamer {
 public:
  RawStreamer(oxbrin::zul::Robot& robot, std::size_t capacity) : robot_(robot), cost_(capacity) {}
  bool Start() {
    robot_.states(states_);
    hold_ = states_.link_position;
    zeros_.assign(hold_.size(), 0.0);
    std::atomic<int> ok{-1};
    thread_ = std::thread([this, &ok] {
      sched_param p{};
      p.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
      ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0 ? 1 : 0;
      if (ok.load() == 0) return;
      std::int64_t next = NowNs() + kBaselinePeriodNs;
      while (!done_.load(std::memory_order_relaxed)) {
        timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        const std::int64_t t0 = NowNs();
        try {
          robot_.states(states_);
          robot_.StreamJointPosition(hold_, zeros_, zeros_);
        } catch (const std::exception&) {
          failed_ = true;
        }
        const std::int64_t cost = NowNs() - t0;
        if (on_.load(std::memory_order_relaxed) && n_ < cost_.size()) cost_[n_++] = cost;
        next += kBaselinePeriodNs;
      }
    });
    while (ok.load() < 0) std::this_thread::yield();
    if (ok.load() == 0) {
      thread_.join();
      return false;
    }
    return true;
  }
  void Record(bool on) { on_.store(on); }
  std::vector<std::int64_t> Finish() {
    done_ = true;
    thread_.join();
    cost_.resize(failed_ ? 0 : n_);
    return cost_;
  }

 private:
  oxbrin::zul::Robot& robot_;
  oxbrin::zul::RobotStates states_;
  std::vector<double> hold_, zeros_;
  std::vector<std::int64_t> cost_;
  std::size_t n_ = 0;
  std::atomic<bool> on_{false}, done_{false}, failed_{false};
  std::thread thread_;
};

bool RunJoint(double seconds, Figures& f) {
  const std::string id = std::to_string(getpid());
  const std::string leader_sn = "Tolva4-BL" + id, follower_sn = "Tolva4-BF" + id;
  oxbrin::sim::SimBox box;
  auto& leader = box.AddRobot(leader_sn);
  auto& follower = box.AddRobot(follower_sn);
  const std::string solo_sn = "Tolva4-BR" + id;
  box.AddRobot(solo_sn);
  bench::Progress("joint: bringing up [%s] and [%s] ...", leader_sn.c_str(), follower_sn.c_str());
  oxbrin::qev::JointTeleopLAN teleop({{leader_sn, follower_sn}}, {"127.0.0.1"});
  teleop.Init();
  teleop.SyncPose(0, {});
  teleop.Activate(0, true);
  teleop.Start();

  // The baseline robot, streaming from its own bare loop.
  oxbrin::zul::Robot solo(solo_sn, {"127.0.0.1"});
  solo.Enable();
  const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!solo.operational() && std::chrono::steady_clock::now() < up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  solo.SwitchMode(oxbrin::zul::Mode::RT_JOINT_IMPEDANCE);
  RawStreamer streamer(solo, static_cast<std::size_t>(seconds * 1000.0) + 2000);
  if (!streamer.Start()) {
    bench::Progress("joint: SCHED_FIFO refused for the baseline streamer");
    return false;
  }

  const std::size_t capacity = static_cast<std::size_t>(seconds * 1000.0) + 2000;
  g_steps.Reset("[oxbrin::qev::JointTeleopLAN]", capacity);
  oxbrin::qev::frame::SetStepObserver(&Observe);

  FollowProbe probe;
  probe.delays.assign(static_cast<std::size_t>(seconds * 10.0) + 10, 0);
  follower.SetMotionCommandHook([&probe](const zul_msgs::msg::MotionCommands& m) {
    if (!probe.pending.load(std::memory_order_acquire)) return;
    const auto& p = m.joint_commands().position();
    if (p.empty()) return;
    const double v = p[0];
    const bool crossed = probe.direction.load() > 0 ? v >= probe.threshold.load()
                                                    : v <= probe.threshold.load();
    if (!crossed) return;
    const std::size_t i = probe.n.load();
    if (i < probe.delays.size()) {
      probe.delays[i] = NowNs() - probe.t0.load();
      probe.n.store(i + 1);
    }
    probe.pending.store(false, std::memory_order_release);
  });

  // Settle; find the loop's grid from its first steps; start the bare loop
  // half a period off it.
  g_steps.on = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_steps.on = false;
  if (g_steps.n.load() == 0) {
    bench::Progress("joint: the loop does not run");
    return false;
  }
  const std::int64_t grid = g_steps.start[0];
  g_steps.n = 0;
  RawLoop raw(capacity, grid + ((NowNs() - grid) / kPeriodNs + 20) * kPeriodNs + kPeriodNs / 2);
  if (!raw.Start()) {
    bench::Progress("joint: SCHED_FIFO refused for the bare loop");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto l0 = leader.command_stats(), f0 = follower.command_stats();
  const std::int64_t w0 = NowNs();
  g_steps.on = true;
  raw.Record(true);
  streamer.Record(true);
  bench::Progress("joint: recording %.0f s ...", seconds);

  // Leader moves, alternately up and back.
  int dir = 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<double> q = leader.snapshot().q;
    const double from = q[0];
    q[0] += dir * kMoveRad;
    probe.direction = dir;
    probe.threshold = from + dir * kMoveRad / 2.0;
    leader.SetJointPositions(q);
    probe.t0 = NowNs();
    probe.pending.store(true, std::memory_order_release);
    dir = -dir;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    probe.pending = false;
  }

  g_steps.on = false;
  raw.Record(false);
  streamer.Record(false);
  const std::int64_t w1 = NowNs();
  const auto l1 = leader.command_stats(), f1 = follower.command_stats();
  const std::vector<std::int64_t> raw_late = raw.Finish();
  f.raw_step_us_mean = Mean(streamer.Finish()) / 1000.0;
  follower.SetMotionCommandHook({});
  teleop.Stop();
  oxbrin::qev::frame::SetStepObserver(nullptr);

  const std::size_t n = g_steps.n.load();
  std::vector<std::int64_t> cost(g_steps.cost.begin(), g_steps.cost.begin() + static_cast<long>(n));
  const std::vector<std::int64_t> late = StepLateness(g_steps.start, n);
  f.steps = n;
  f.step_mean_us = Mean(cost) / 1000.0;
  f.step_p99_us = Quantile(cost, 0.99) / 1000.0;
  for (std::size_t i = 0; i < n; ++i) f.missed += late[i] + cost[i] >= kPeriodNs;
  f.raw_ticks = raw_late.size();
  for (auto v : raw_late) f.raw_missed += v >= kPeriodNs;
  const std::vector<std::int64_t> delays(probe.delays.begin(),
                                         probe.delays.begin() + static_cast<long>(probe.n.load()));
  f.delay_samples = delays.size();
  f.delay_p50_ms = Quantile(delays, 0.50) / 1e6;
  f.delay_p99_ms = Quantile(delays, 0.99) / 1e6;
  const double periods = static_cast<double>(w1 - w0) / static_cast<double>(kPeriodNs);
  const double failures = static_cast<double>((l1.timeliness_failures - l0.timeliness_failures) +
                                              (f1.timeliness_failures - f0.timeliness_failures));
  f.timeliness_pct = 100.0 * failures / (2.0 * periods);
  return true;
}

#ifdef HAVE_CARTESIAN
bool RunCartesian(double seconds, Figures& f) {
  const std::string id = std::to_string(getpid());
  const std::string leader_sn = "Tolva4-CL" + id, follower_sn = "Tolva4-CF" + id;
  oxbrin::sim::SimBox box;
  box.AddRobot(leader_sn);
  box.AddRobot(follower_sn);
  bench::Progress("cartesian: bringing up [%s] and [%s] ...", leader_sn.c_str(),
                  follower_sn.c_str());
  oxbrin::qev::CartesianTeleopLAN teleop({{leader_sn, follower_sn}}, {"127.0.0.1"});
  teleop.Init();
  teleop.SyncPose(0, teleop.robot_states(0).first.tcp_pose);
  teleop.Activate(0, true);
  teleop.Start();
  g_steps.Reset("[oxbrin::qev::CartesianTeleopLAN]", static_cast<std::size_t>(seconds * 1000.0) + 2000);
  oxbrin::qev::frame::SetStepObserver(&Observe);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_steps.on = true;
  bench::Progress("cartesian: recording %.0f s ...", seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_steps.on = false;
  teleop.Stop();
  oxbrin::qev::frame::SetStepObserver(nullptr);
  const std::size_t n = g_steps.n.load();
  f.cart_step_mean_us =
      Mean(std::vector<std::int64_t>(g_steps.cost.begin(), g_steps.cost.begin() + static_cast<long>(n))) /
      1000.0;
  return n > 0;
}
#endif

// A TCP port on 127.0.0.1 that nothing listens on right now (0 on failure).
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The link's baseline: one-way latencies (ns) of 8-byte stamps sent every
// 1 ms over a bare loopback TCP stream with TCP_NODELAY, thread to thread.
std::vector<std::int64_t> RawTcpOneWay(int count) {
  std::vector<std::int64_t> lat;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, 1) != 0) {
    if (listener >= 0) ::close(listener);
    return lat;
  }
  std::thread sender([addr, count] {
    const int tx = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(tx, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      std::int64_t next = NowNs();
      for (int i = 0; i < count; ++i) {
        next += kPeriodNs;
        timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        const std::int64_t t = NowNs();
        if (::send(tx, &t, sizeof(t), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(t))) break;
      }
    }
    ::close(tx);
  });
  const int rx = ::accept(listener, nullptr, nullptr);
  if (rx >= 0) {
    const int one = 1;
    setsockopt(rx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval timeout{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::int64_t t = 0;
    lat.reserve(static_cast<std::size_t>(count));
    while (static_cast<int>(lat.size()) < count &&
           ::recv(rx, &t, sizeof(t), MSG_WAITALL) == static_cast<ssize_t>(sizeof(t))) {
      lat.push_back(NowNs() - t);
    }
    ::close(rx);
  }
  sender.join();
  ::close(listener);
  return lat;
}

// Polls pred every 100 us for up to timeout_ns; the time it took, or -1.
template <typename Pred>
std::int64_t WaitNs(Pred pred, std::int64_t timeout_ns) {
  const std::int64_t t0 = NowNs();
  while (!pred()) {
    if (NowNs() - t0 > timeout_ns) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return NowNs() - t0;
}

bool RunJointWan(double seconds, Figures& f) {
  const std::vector<std::int64_t> raw = RawTcpOneWay(2000);
  f.raw_tcp_p50_ms = Quantile(raw, 0.50) / 1e6;
  f.raw_tcp_p99_ms = Quantile(raw, 0.99) / 1e6;

  const std::string id = std::to_string(getpid());
  const std::string a_sn = "Tolva4-WA" + id, b_sn = "Tolva4-WB" + id;
  oxbrin::sim::SimBox box;
  auto& a_sim = box.AddRobot(a_sn);
  auto& b_sim = box.AddRobot(b_sn);
  const int port = FreeLoopbackPort();
  if (port == 0) {
    bench::Progress("joint_wan: no free TCP port");
    return false;
  }
  auto cfg = [port](bool server) {
    oxbrin::qev::NetworkCfg c;
    c.is_tcp_server = server;
    c.public_ipv4_address = "127.0.0.1";
    c.listening_port = port;
    c.wan_interface_whitelist = {"127.0.0.1"};
    c.lan_interface_whitelist = {"127.0.0.1"};
    return c;
  };
  bench::Progress("joint_wan: bringing up [%s] (server) and [%s] (client) on port %d ...",
                  a_sn.c_str(), b_sn.c_str(), port);
  oxbrin::qev::JointTeleopWAN a(a_sn, cfg(true));
  oxbrin::qev::JointTeleopWAN b(b_sn, cfg(false));
  a.Init();
  b.Init();
  b.SyncPose(false, {});
  b.Start();
  a.SyncPose(true, {});
  a.Start();

  // Activation trials, before the arms are moved.
  constexpr int kTrials = 200;
  constexpr std::int64_t kAgreeNs = 500 * kPeriodNs;
  oxbrin::qev::JointTeleopWAN* sites[2] = {&a, &b};
  std::vector<std::int64_t> act_delays;
  int agreed = 0;
  bench::Progress("joint_wan: %d activation trials ...", kTrials);
  for (int i = 0; i < kTrials; ++i) {
    bool ok = true;
    for (const bool on : {true, false}) {
      const int at = on ? (i % 2) : ((i / 2) % 2);
      oxbrin::qev::JointTeleopWAN& here = *sites[at];
      oxbrin::qev::JointTeleopWAN& there = *sites[1 - at];
      here.Activate(on);
      const std::int64_t d = WaitNs([&] { return there.activated() == on; }, kAgreeNs);
      if (d >= 0) act_delays.push_back(d);
      // Agreement: both report the new state, and still do a little later.
      ok = ok && d >= 0 && here.activated() == on;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ok = ok && here.activated() == on && there.activated() == on;
    }
    agreed += ok ? 1 : 0;
  }
  f.wan_trials = kTrials;
  f.wan_agreement = static_cast<double>(agreed) / kTrials;
  f.wan_activation_p99_ms = Quantile(act_delays, 0.99) / 1e6;

  // Follow delay: A's arm moved, B's command reflecting it.
  constexpr double kWanMoveRad = 0.001;
  a.Activate(true);
  if (WaitNs([&] { return b.activated(); }, kAgreeNs) < 0) {
    bench::Progress("joint_wan: activation does not reach site B");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  FollowProbe probe;
  probe.delays.assign(static_cast<std::size_t>(seconds * 10.0) + 10, 0);
  b_sim.SetMotionCommandHook([&probe](const zul_msgs::msg::MotionCommands& m) {
    if (!probe.pending.load(std::memory_order_acquire)) return;
    const auto& p = m.joint_commands().position();
    if (p.empty()) return;
    const double v = p[0];
    const bool crossed = probe.direction.load() > 0 ? v >= probe.threshold.load()
                                                    : v <= probe.threshold.load();
    if (!crossed) return;
    const std::size_t i = probe.n.load();
    if (i < probe.delays.size()) {
      probe.delays[i] = NowNs() - probe.t0.load();
      probe.n.store(i + 1);
    }
    probe.pending.store(false, std::memory_order_release);
  });
  bench::Progress("joint_wan: moving site A's arm for %.0f s ...", seconds);
  int dir = 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!a.activated() || !b.activated()) {
      // Deactivated meanwhile (a stalled link or a refused target): counted,
      // coupled again, and the move skipped.
      ++f.wan_reactivations;
      a.Activate(true);
      WaitNs([&] { return a.activated() && b.activated(); }, kAgreeNs);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::vector<double> q = a_sim.snapshot().q;
    const double from = q[0];
    q[0] += dir * kWanMoveRad;
    probe.direction = dir;
    probe.threshold = from + dir * kWanMoveRad / 2.0;
    a_sim.SetJointPositions(q);
    probe.t0 = NowNs();
    probe.pending.store(true, std::memory_order_release);
    dir = -dir;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    probe.pending = false;
  }
  b_sim.SetMotionCommandHook({});
  a.Stop();
  b.Stop();
  const std::vector<std::int64_t> delays(probe.delays.begin(),
                                         probe.delays.begin() + static_cast<long>(probe.n.load()));
  f.wan_delay_samples = delays.size();
  f.wan_delay_p50_ms = Quantile(delays, 0.50) / 1e6;
  f.wan_delay_p99_ms = Quantile(delays, 0.99) / 1e6;
  return true;
}

bool ParseSeconds(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out) && *out >= 1.0 && *out <= 3600.0;
}

}  // namespace

int main(int argc, char** argv) {
  FILE* out = bench::TakeStdoutForFigures();
  double seconds = 30.0;
  bool ok = true;
  if (argc == 2) {
    ok = ParseSeconds(argv[1], &seconds);
  } else if (argc == 3 && std::strcmp(argv[1], "--duration") == 0) {
    ok = ParseSeconds(argv[2], &seconds);
  } else if (argc != 1) {
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "usage: teleop [--duration SECONDS | SECONDS]  (1..3600, default 30)\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);

  Figures f;
  try {
    if (!RunJoint(seconds, f)) return 1;
#ifdef HAVE_CARTESIAN
    RunCartesian(std::min(seconds, 5.0), f);
#endif
    if (!RunJointWan(std::min(seconds, 10.0), f)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teleop: %s\n", e.what());
    return 1;
  }

  const double raw_pct = f.raw_ticks ? 100.0 * static_cast<double>(f.raw_missed) / static_cast<double>(f.raw_ticks) : NAN;
  const double missed_bar = 1.5 * static_cast<double>(f.raw_missed) + 5.0;
  const double timeliness_bar = 1.5 * raw_pct + 0.1;
  std::fprintf(out, "duration_s: %.1f\n", seconds);
  std::fprintf(out, "joint_lan_steps: %zu\n", f.steps);
  std::fprintf(out, "joint_lan_step_us_mean: %.2f\n", f.step_mean_us);
  std::fprintf(out, "joint_lan_step_us_p99: %.2f\n", f.step_p99_us);
  // Baseline: one robot's states read and command from a bare loop; the step
  // does that for two robots.
  std::fprintf(out, "raw_one_robot_stream_us_mean: %.2f\n", f.raw_step_us_mean);
#ifdef HAVE_CARTESIAN
  std::fprintf(out, "cartesian_lan_step_us_mean: %.2f\n", f.cart_step_mean_us);
#endif
  std::fprintf(out, "follow_delay_samples: %zu\n", f.delay_samples);
  std::fprintf(out, "follow_delay_ms_p50: %.3f\n", f.delay_p50_ms);
  std::fprintf(out, "follow_delay_ms_p99: %.3f\n", f.delay_p99_ms);
  std::fprintf(out, "joint_wan_follow_delay_samples: %zu\n", f.wan_delay_samples);
  std::fprintf(out, "joint_wan_follow_delay_ms_p50: %.3f\n", f.wan_delay_p50_ms);
  std::fprintf(out, "joint_wan_follow_delay_ms_p99: %.3f\n", f.wan_delay_p99_ms);
  std::fprintf(out, "joint_wan_follow_reactivations: %d\n", f.wan_reactivations);
  // Baseline of the link: a bare loopback TCP stream, same run.
  std::fprintf(out, "raw_tcp_one_way_ms_p50: %.3f\n", f.raw_tcp_p50_ms);
  std::fprintf(out, "raw_tcp_one_way_ms_p99: %.3f\n", f.raw_tcp_p99_ms);
  std::fprintf(out, "joint_wan_activation_trials: %d\n", f.wan_trials);
  std::fprintf(out, "joint_wan_activation_agreement: %.4f\n", f.wan_agreement);
  std::fprintf(out, "joint_wan_activation_delay_ms_p99: %.3f\n", f.wan_activation_p99_ms);
  std::fprintf(out, "missed_periods: %ld\n", f.missed);
  std::fprintf(out, "raw_missed_periods: %ld\n", f.raw_missed);
  std::fprintf(out, "raw_missed_pct: %.4f\n", raw_pct);
  std::fprintf(out, "sim_timeliness_failure_pct: %.4f\n", f.timeliness_pct);
  std::fprintf(out, "joint_lan_step_us_mean_bar: 30\n");
  std::fprintf(out, "joint_lan_step_us_mean_verdict: %s\n", bench::Verdict(f.step_mean_us, 30.0));
#ifdef HAVE_CARTESIAN
  std::fprintf(out, "cartesian_lan_step_us_mean_verdict: %s\n",
               bench::Verdict(f.cart_step_mean_us, 30.0));
#endif
  std::fprintf(out, "follow_delay_ms_p99_bar: 3\n");
  std::fprintf(out, "follow_delay_ms_p99_verdict: %s\n", bench::Verdict(f.delay_p99_ms, 3.0));
  std::fprintf(out, "joint_wan_follow_delay_ms_p99_bar: 5\n");
  std::fprintf(out, "joint_wan_follow_delay_ms_p99_verdict: %s\n",
               bench::Verdict(f.wan_delay_p99_ms, 5.0));
  std::fprintf(out, "joint_wan_activation_agreement_bar: 1\n");
  std::fprintf(out, "joint_wan_activation_agreement_verdict: %s\n",
               f.wan_agreement >= 1.0 ? "pass" : "fail");
  std::fprintf(out, "missed_periods_bar: %.1f\n", missed_bar);
  std::fprintf(out, "missed_periods_verdict: %s\n",
               bench::Verdict(static_cast<double>(f.missed), missed_bar));
  std::fprintf(out, "sim_timeliness_failure_pct_bar: %.4f\n", timeliness_bar);
  std::fprintf(out, "sim_timeliness_failure_pct_verdict: %s\n",
               bench::Verdict(f.timeliness_pct, timeliness_bar));
  return 0;
}
