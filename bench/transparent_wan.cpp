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
std::unique_ptr<bench::FifoLoop> StartLoop(std::function<void()> body) {
  auto loop = std::make_unique<bench::FifoLoop>(sched_get_priority_max(SCHED_FIFO) - 1, -1,
                                                bench::kPeriodNs, std::move(body));
  loop->Start(NowNs(), /*require_fifo=*/false);
  return loop;
}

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
  const auto loop = StartLoop([&] {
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
  loop->Stop();
  return delays;
}

// Both sites of one pair on loopback, each with its simulated arm, and a
// third arm for the raw calls' baseline, enabled in real-time Cartesian mode.
struct Sites {
  oxbrin::sim::SimBox box;
  oxbrin::sim::SimRobot* leader_arm = nullptr;
  std::shared_ptr<DataStreamOverWAN> leader_stream, follower_stream;
  std::unique_ptr<TransparentWANClient> L, F;
  std::unique_ptr<oxbrin::zul::Robot> raw;

  explicit Sites(const oxbrin::sim::SimOptions& options) : box(options) {
    const std::string tag = std::to_string(::getpid());
    const std::string leader_sn = "Tolva4s-bwl" + tag, follower_sn = "Tolva4s-bwf" + tag,
                      raw_sn = "Tolva4s-bwr" + tag;
    leader_arm = &box.AddRobot(leader_sn);
    box.AddRobot(follower_sn);
    box.AddRobot(raw_sn);
    const uint32_t port = oxbrin::test::FreeTcpPorts(1);
    const oxbrin::qev::NetworkCfg leader_cfg = oxbrin::test::LoopbackSite(true, port);
    const oxbrin::qev::NetworkCfg follower_cfg = oxbrin::test::LoopbackSite(false, port);
    leader_stream = std::make_shared<DataStreamOverWAN>(0, leader_cfg);
    follower_stream = std::make_shared<DataStreamOverWAN>(0, follower_cfg);
    L = std::make_unique<TransparentWANClient>(std::make_pair(leader_sn, follower_sn), 0,
                                               leader_stream,
                                               oxbrin::qev::Role::WAN_TELEOP_LEADER, leader_cfg);
    F = std::make_unique<TransparentWANClient>(std::make_pair(leader_sn, follower_sn), 0,
                                               follower_stream,
                                               oxbrin::qev::Role::WAN_TELEOP_FOLLOWER, follower_cfg);
    raw = std::make_unique<oxbrin::zul::Robot>(raw_sn, std::vector<std::string>{"127.0.0.1"},
                                               false, false);
    L->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    F->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    raw->Enable();
    for (int i = 0; i < 200 && !raw->operational(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    raw->SwitchMode(oxbrin::zul::Mode::RT_CARTESIAN_MOTION_FORCE);
    L->Start();
    F->Start();
  }
};

// What each site's loop records while recording is on: its steps'
// durations (us), the raw calls' durations (us, the leader's loop) and the
// peer delays (ms).
struct Records {
  explicit Records(std::size_t capacity) : capacity(capacity) {
    l_step.reserve(capacity);
    f_step.reserve(capacity);
    l_raw.reserve(capacity);
    delays.reserve(2 * capacity);
    f_delays.reserve(capacity);
  }
  std::size_t capacity;
  std::vector<double> l_step, f_step, l_raw, delays, f_delays;
  std::atomic<bool> on{false};
};

// The leader site's loop: the step and the raw calls take turns at running
// first after the wake (caches cooled by whatever ran meanwhile).
std::unique_ptr<bench::FifoLoop> StartLeaderLoop(Sites& s, Records& r) {
  oxbrin::zul::RobotStates raw_states;
  s.raw->states(raw_states);
  std::array<double, 7> raw_pose{};
  for (int i = 0; i < 7; ++i) raw_pose[i] = raw_states.tcp_pose[i];
  return StartLoop([&s, &r, raw_states, raw_pose, step_first = true]() mutable {
    std::int64_t step_ns = 0, raw_ns = 0;
    for (int part = 0; part < 2; ++part) {
      const std::int64_t t0 = NowNs();
      if ((part == 0) == step_first) {
        s.L->Step();
        step_ns = NowNs() - t0;
      } else {
        s.raw->states(raw_states);
        s.raw->StreamCartesianMotionForce(raw_pose);
        raw_ns = NowNs() - t0;
      }
    }
    step_first = !step_first;
    if (r.on.load(std::memory_order_relaxed) && r.l_step.size() < r.capacity) {
      r.l_step.push_back(step_ns * 1e-3);
      r.l_raw.push_back(raw_ns * 1e-3);
      r.delays.push_back(static_cast<double>(EpochMs() - s.L->peer_timestamp_ms()));
    }
  });
}

std::unique_ptr<bench::FifoLoop> StartFollowerLoop(Sites& s, Records& r) {
  return StartLoop([&s, &r] {
    const std::int64_t t0 = NowNs();
    s.F->Step();
    const std::int64_t t1 = NowNs();
    if (r.on.load(std::memory_order_relaxed) && r.f_step.size() < r.capacity) {
      r.f_step.push_back((t1 - t0) * 1e-3);
      r.f_delays.push_back(static_cast<double>(EpochMs() - s.F->peer_timestamp_ms()));
    }
  });
}

// Engages the pair; false when the follower never engaged.
bool Engage(Sites& s) {
  s.L->Engage(true);
  const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s.F->engaged() && std::chrono::steady_clock::now() < wait_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s.F->engaged();
}

// Records `seconds` with the leader swayed by a scripted hand.
void RecordSwayed(Sites& s, Records& r, double seconds) {
  oxbrin::sim::SimHand hand;
  hand.stiffness = 3000.0;
  const auto p = s.leader_arm->snapshot().tcp_pose;
  hand.tcp_path = [p](double t) {
    const double a = 0.02 * std::min(1.0, t);
    return std::array<double, 7>{p[0] + a * std::sin(3.14159 * t), p[1], p[2], 0, 0, 0, 0};
  };
  s.leader_arm->StartHand(hand);
  bench::Progress("transparent_wan: both sites engaged, %.1f s ...", seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.on = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  r.on = false;
  s.leader_arm->StopHand();
}

// The silent cycles k until the supervision's window (of `n` delays: the
// average of the moment `avg_ms`, then the growing delays of a silent peer)
// passes `limit_ms`; 0 when it does not within 5000.
double ExpectedDisengageMs(double avg_ms, double limit_ms) {
  const double n = 500.0;
  for (int k = 1; k <= 5000; ++k) {
    const double kept = std::max(0.0, n - k);
    const double grown = std::min<double>(k, n);
    const double first = static_cast<double>(k) - grown + 1.0;  // oldest silent delay held
    const double sum = kept * avg_ms + grown * (first + static_cast<double>(k)) / 2.0;
    if (sum / n > limit_ms) return k;
  }
  return 0.0;
}

// Ends the leader site (its loop, client and link end) and times the
// follower's disengagement (NaN: not within 10 s).
double MeasureDisengage(Sites& s, std::unique_ptr<bench::FifoLoop>& leader_loop) {
  const std::int64_t killed = NowNs();
  leader_loop.reset();
  s.L.reset();
  s.leader_stream.reset();
  while (NowNs() - killed < 10 * 1000000000LL) {
    if (!s.F->engaged()) return (NowNs() - killed) * 1e-6;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return NAN;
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
  Sites sites(options);
  Records rec(static_cast<std::size_t>(seconds * 1100) + 1000);
  auto leader_loop = StartLeaderLoop(sites, rec);
  const auto follower_loop = StartFollowerLoop(sites, rec);
  if (!leader_loop->fifo()) bench::Progress("transparent_wan: SCHED_FIFO refused; plain threads");
  if (!Engage(sites)) {
    std::fprintf(stderr, "transparent_wan: the follower never engaged\n");
    return 1;
  }
  RecordSwayed(sites, rec, seconds);

  // The leader site ends; the follower's supervision notices.
  double avg_before = 0.0;
  sites.F->CheckTeleopConnectionLatency(avg_before);
  const double expected_ms = ExpectedDisengageMs(avg_before, sites.F->latency_limit_ms());
  const double disengage_ms = MeasureDisengage(sites, leader_loop);
  follower_loop->Stop();
  sites.F->Stop();

  std::vector<double> steps = rec.l_step;
  steps.insert(steps.end(), rec.f_step.begin(), rec.f_step.end());
  std::vector<double> delays = rec.delays;
  delays.insert(delays.end(), rec.f_delays.begin(), rec.f_delays.end());
  const double step_mean = Mean(steps);
  const double delay_p99 = Quantile(delays, 0.99);
  std::fprintf(out, "seconds: %.1f\n", seconds);
  std::fprintf(out, "wan_step_samples: %zu\n", steps.size());
  std::fprintf(out, "wan_step_us_mean: %.2f\n", step_mean);
  std::fprintf(out, "wan_step_us_p99: %.2f\n", Quantile(steps, 0.99));
  std::fprintf(out, "raw_step_us_mean: %.2f\n", Mean(rec.l_raw));
  std::fprintf(out, "raw_step_us_p99: %.2f\n", Quantile(rec.l_raw, 0.99));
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
