// The transparent WAN client with both sites of one pair in this process
// (leader site the TCP server, follower site the client, on 127.0.0.1), each
// with its own simulated arm, engaged, the leader swayed by a scripted hand.
//
//   transparent_wan [seconds, default 20]
//
// Each site's step runs in a 1 ms loop of its own (SCHED_FIFO where allowed).
// Figures (stdout, "name: value" only; progress on stderr):
//   wan_step_us_mean/_p99: the duration of both sites' steps;
//   raw_step_us_mean/_p99 (baseline, the leader's loop, same cycles, taking
//     turns with the step at running first): reading a third arm's states and
//     streaming it one Cartesian command, the robot calls every step makes,
//     without the control law or the link;
//   wan_loopback_delay_ms_p50/_p99: the peer delay the supervision measures
//     every cycle (system-clock milliseconds, both sites);
//   raw_stream_delay_ms_p50/_p99 (baseline, same run, before the clients):
//     the same measure over a bare pair of link ends written every 1 ms;
//   wan_disengage_ms: from the leader site's end to the follower's
//     disengagement; expected_disengage_ms (baseline): the silent cycles the
//     delay average of the moment needed to pass the limit;
//   targets and verdicts: step mean < 30 us, loopback delay p99 < 3 ms.

#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "mw_test_util.h"
#include "wan_test_util.h"
#include "sim/sim_box.h"
#include "sim/sim_robot.h"
#include "teleop/client/transparent_wan_client.h"

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::TransparentWANClient;

using bench::Mean;
using bench::NowNs;
using bench::Quantile;

std::int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A 1 ms loop on a thread of its own (SCHED_FIFO below the maximum where
// allowed) calling `body` until stopped.
class Loop {
 public:
  explicit Loop(std::function<void()> body) : body_(std::move(body)) {
    thread_ = std::thread([this] {
      sched_param p{};
      p.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
      fifo_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
      std::int64_t next = NowNs();
      while (!stop_.load(std::memory_order_relaxed)) {
        body_();
        next += 1000000;
        timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
      }
    });
  }
  ~Loop() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool fifo() const { return fifo_; }

 private:
  std::function<void()> body_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fifo_{false};
  std::thread thread_;
};

// The per-cycle delay of the newest sample at a link end, as the
// supervision measures it, over `seconds` of 1 ms writes both ways.
std::vector<double> BareStreamDelays(uint32_t port, double seconds) {
  DataStreamOverWAN a(0, oxbrin::test::LoopbackSite(true, port));
  DataStreamOverWAN b(0, oxbrin::test::LoopbackSite(false, port));
  std::vector<double> delays;
  std::int64_t last_a = 0, last_b = 0;
  bool linked = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::int64_t end_ns = 0;
  Loop loop([&] {
    DataStreamOverWAN::Data d;
    d.milliseconds_since_epoch(EpochMs());
    a.WriteDataToTripleBufAndPub(d);
    b.WriteDataToTripleBufAndPub(d);
    if (const auto* s = a.SubDataFromTripleBuf()) last_a = s->milliseconds_since_epoch();
    if (const auto* s = b.SubDataFromTripleBuf()) last_b = s->milliseconds_since_epoch();
    if (!linked && last_a != 0 && last_b != 0) {
      linked = true;
      end_ns = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    }
    if (linked && NowNs() < end_ns) {
      const std::int64_t now = EpochMs();
      delays.push_back(static_cast<double>(now - last_a));
      delays.push_back(static_cast<double>(now - last_b));
    }
  });
  while (!(linked && NowNs() >= end_ns) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  loop.Stop();
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  FILE* out = bench::TakeStdoutForFigures();
  double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 20.0;
  if (!(seconds > 0 && seconds <= 3600)) {
    std::fprintf(stderr, "usage: transparent_wan [seconds > 0, default 20]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const uint32_t bare_port = oxbrin::test::FreeTcpPorts(1);

  bench::Progress("transparent_wan: bare link ends, %.1f s ...", std::min(seconds, 10.0));
  const std::vector<double> raw_delays = BareStreamDelays(bare_port, std::min(seconds, 10.0));

  oxbrin::sim::SimOptions options;
  options.interface_whitelist = {"127.0.0.1"};
  oxbrin::sim::SimBox box(options);
  const std::string tag = std::to_string(::getpid());
  const std::string leader_sn = "Tolva4s-bwl" + tag, follower_sn = "Tolva4s-bwf" + tag,
                    raw_sn = "Tolva4s-bwr" + tag;
  oxbrin::sim::SimRobot& leader = box.AddRobot(leader_sn);
  box.AddRobot(follower_sn);
  box.AddRobot(raw_sn);

  const uint32_t port = oxbrin::test::FreeTcpPorts(1);
  const oxbrin::qev::NetworkCfg leader_cfg = oxbrin::test::LoopbackSite(true, port);
  const oxbrin::qev::NetworkCfg follower_cfg = oxbrin::test::LoopbackSite(false, port);
  auto leader_stream = std::make_shared<DataStreamOverWAN>(0, leader_cfg);
  auto follower_stream = std::make_shared<DataStreamOverWAN>(0, follower_cfg);
  auto L = std::make_unique<TransparentWANClient>(std::make_pair(leader_sn, follower_sn), 0,
                                                  leader_stream,
                                                  oxbrin::qev::Role::WAN_TELEOP_LEADER,
                                                  leader_cfg);
  TransparentWANClient F(std::make_pair(leader_sn, follower_sn), 0, follower_stream,
                         oxbrin::qev::Role::WAN_TELEOP_FOLLOWER, follower_cfg);
  oxbrin::zul::Robot raw(raw_sn, {"127.0.0.1"}, false, false);
  L->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
  F.Init(true, oxbrin::qev::ZeroFTSensor::Disable);
  raw.Enable();
  for (int i = 0; i < 200 && !raw.operational(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  raw.SwitchMode(oxbrin::zul::Mode::RT_CARTESIAN_MOTION_FORCE);
  L->Start();
  F.Start();

  // Per loop: its steps' durations, the raw calls' durations, the delays.
  const std::size_t capacity = static_cast<std::size_t>(seconds * 1100) + 1000;
  std::vector<double> l_step, f_step, l_raw, delays;
  l_step.reserve(capacity);
  f_step.reserve(capacity);
  l_raw.reserve(capacity);
  delays.reserve(2 * capacity);
  std::atomic<bool> recording{false};
  oxbrin::zul::RobotStates raw_states;
  raw.states(raw_states);
  std::array<double, 7> raw_pose{};
  for (int i = 0; i < 7; ++i) raw_pose[i] = raw_states.tcp_pose[i];

  // The step and the raw calls take turns at running first after the wake
  // (caches cooled by whatever ran meanwhile).
  bool step_first = true;
  auto leader_loop = std::make_unique<Loop>([&] {
    std::int64_t step_ns = 0, raw_ns = 0;
    for (int part = 0; part < 2; ++part) {
      const std::int64_t t0 = NowNs();
      if ((part == 0) == step_first) {
        L->Step();
        step_ns = NowNs() - t0;
      } else {
        raw.states(raw_states);
        raw.StreamCartesianMotionForce(raw_pose);
        raw_ns = NowNs() - t0;
      }
    }
    step_first = !step_first;
    if (recording.load(std::memory_order_relaxed) && l_step.size() < capacity) {
      l_step.push_back(step_ns * 1e-3);
      l_raw.push_back(raw_ns * 1e-3);
      delays.push_back(static_cast<double>(EpochMs() - L->peer_timestamp_ms()));
    }
  });
  std::vector<double> f_delays;
  f_delays.reserve(capacity);
  Loop follower_loop([&] {
    const std::int64_t t0 = NowNs();
    F.Step();
    const std::int64_t t1 = NowNs();
    if (recording.load(std::memory_order_relaxed) && f_step.size() < capacity) {
      f_step.push_back((t1 - t0) * 1e-3);
      f_delays.push_back(static_cast<double>(EpochMs() - F.peer_timestamp_ms()));
    }
  });
  if (!leader_loop->fifo()) bench::Progress("transparent_wan: SCHED_FIFO refused; plain threads");

  L->Engage(true);
  const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!F.engaged() && std::chrono::steady_clock::now() < wait_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!F.engaged()) {
    std::fprintf(stderr, "transparent_wan: the follower never engaged\n");
    return 1;
  }
  {
    oxbrin::sim::SimHand hand;
    hand.stiffness = 3000.0;
    const auto p = leader.snapshot().tcp_pose;
    hand.tcp_path = [p](double t) {
      const double a = 0.02 * std::min(1.0, t);
      return std::array<double, 7>{p[0] + a * std::sin(3.14159 * t), p[1], p[2], 0, 0, 0, 0};
    };
    leader.StartHand(hand);
  }
  bench::Progress("transparent_wan: both sites engaged, %.1f s ...", seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  recording = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recording = false;
  leader.StopHand();

  // The leader site ends; the follower's supervision notices.
  double avg_before = 0.0;
  F.CheckTeleopConnectionLatency(avg_before);
  const double limit = F.latency_limit_ms();
  // Silent cycles k until (window of ~avg plus the growing delays) passes the limit.
  double expected_ms = 0.0;
  {
    const double n = 500.0;
    for (int k = 1; k <= 5000; ++k) {
      const double kept = std::max(0.0, n - k);
      const double grown = std::min<double>(k, n);
      const double first = static_cast<double>(k) - grown + 1.0;  // oldest silent delay held
      const double sum = kept * avg_before + grown * (first + static_cast<double>(k)) / 2.0;
      if (sum / n > limit) {
        expected_ms = k;
        break;
      }
    }
  }
  const std::int64_t killed = NowNs();
  leader_loop.reset();
  L.reset();
  leader_stream.reset();
  double disengage_ms = NAN;
  while (NowNs() - killed < 10 * 1000000000LL) {
    if (!F.engaged()) {
      disengage_ms = (NowNs() - killed) * 1e-6;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  follower_loop.Stop();
  F.Stop();

  std::vector<double> steps = l_step;
  steps.insert(steps.end(), f_step.begin(), f_step.end());
  delays.insert(delays.end(), f_delays.begin(), f_delays.end());
  const double step_mean = Mean(steps);
  const double delay_p99 = Quantile(delays, 0.99);
  std::fprintf(out, "seconds: %.1f\n", seconds);
  std::fprintf(out, "wan_step_samples: %zu\n", steps.size());
  std::fprintf(out, "wan_step_us_mean: %.2f\n", step_mean);
  std::fprintf(out, "wan_step_us_p99: %.2f\n", Quantile(steps, 0.99));
  std::fprintf(out, "raw_step_us_mean: %.2f\n", Mean(l_raw));
  std::fprintf(out, "raw_step_us_p99: %.2f\n", Quantile(l_raw, 0.99));
  std::fprintf(out, "wan_loopback_delay_ms_p50: %.1f\n", Quantile(delays, 0.5));
  std::fprintf(out, "wan_loopback_delay_ms_p99: %.1f\n", delay_p99);
  std::fprintf(out, "raw_stream_delay_ms_p50: %.1f\n", Quantile(raw_delays, 0.5));
  std::fprintf(out, "raw_stream_delay_ms_p99: %.1f\n", Quantile(raw_delays, 0.99));
  std::fprintf(out, "wan_disengage_ms: %.1f\n", disengage_ms);
  std::fprintf(out, "expected_disengage_ms: %.1f\n", expected_ms);
  std::fprintf(out, "wan_step_verdict: %s\n", bench::Verdict(step_mean, 30.0));
  std::fprintf(out, "wan_loopback_delay_verdict: %s\n", bench::Verdict(delay_p99, 3.0));
  return 0;
}
