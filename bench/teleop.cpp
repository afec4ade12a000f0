// The teleoperation loop against two simulated arms hosted in this process,
// beside a bare SCHED_FIFO timer loop measured over the same window.
//
//   teleop [--duration SECONDS | SECONDS]   (default 30; e.g. 3 for a quick run)
//
// Phase 1, JointTeleopLAN (one pair, coupled, over the whole duration):
// - joint_lan_step_us_mean / _p99: cost of one step (states read, control
//   law, two commands published), from the loop's step observer;
// - follow_delay_ms_p50 / _p99: every 100 ms (over the first 3/4 of the
//   duration) the leader is moved by 0.8 mrad in the simulator, a step the
//   follower's command limiter passes within one period; the delay runs from
//   that move until the follower's simulated box receives a command
//   reflecting it (half the step crossed);
// - follow_ramp_ms_p50 / _p99: the same for moves of 0.02 rad (the last 1/4),
//   which the limiter ramps at its bound, beside follow_ramp_expected_ms,
//   the time its bound needs for half the step;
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

#include <spdlog/spdlog.h>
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "raw_links.h"
#include "usage.h"
#include "raw_robot.h"
#include "robot/robot.h"
#include "sim/sim_box.h"
#include "teleop/frame.h"
#include "teleop/joint_teleop_lan.h"
#include "teleop/joint_teleop_wan.h"
#include "wan_test_util.h"
#include "zul_msgs/msg/MotionCommands.h"
#include "teleop/cartesian_teleop_lan.h"
#include "teleop/rt/command_limiter.h"

namespace {

using bench::kPeriodNs;
using bench::Mean;
using bench::NowNs;
using bench::Quantile;

constexpr int kRawCpu = 1;
// A move the follower's command limiter passes within one period (its bound
// is kCommandSpeedShare of the joint's 2.1 rad/s: 0.945 mrad a period), so
// the delay is the loop's, not the limiter's ramp; and a move of 0.02 rad,
// which the limiter ramps over about 21 periods.
constexpr double kMoveRad = 0.0008;
constexpr double kRampMoveRad = 0.02;
constexpr double kWanMoveRad = 0.001;
constexpr std::int64_t kAgreeNs = 500 * kPeriodNs;

// Steps of one class recorded by the loop's observer (task thread only writes).
struct StepLog {
  const char* tag = "";
  bench::StepRecord steps;
  std::atomic<bool> on{false};
  void Reset(const char* t, std::size_t capacity) {
    tag = t;
    steps.Reset(capacity);
  }
};
StepLog g_steps;

void Observe(const char* tag, unsigned int idx, std::int64_t step_ns) {
  const std::int64_t end = NowNs();
  if (idx != 0 || !g_steps.on.load(std::memory_order_acquire)) return;
  if (std::strcmp(tag, g_steps.tag) != 0) return;
  g_steps.steps.Add(end, step_ns);
}

std::size_t StepCapacity(double seconds) { return static_cast<std::size_t>(seconds * 1000.0) + 2000; }

// Leader moves timed until a follower's box receives a command reflecting
// them: joint 0 of the moved arm goes up and back by turns, one move every
// 100 ms, and a move's delay runs until the follower's commanded position
// crosses half the step.
class FollowProbe {
 public:
  FollowProbe(oxbrin::sim::SimRobot& follower, double seconds)
      : follower_(follower), delays_(static_cast<std::size_t>(seconds * 10.0) + 10, 0) {
    follower_.SetMotionCommandHook(
        [this](const zul_msgs::msg::MotionCommands& m) { OnCommand(m); });
  }
  ~FollowProbe() { follower_.SetMotionCommandHook({}); }
  FollowProbe(const FollowProbe&) = delete;
  FollowProbe& operator=(const FollowProbe&) = delete;

  // Moves `arm` for `seconds`; before each move, `ready` (when given) may
  // refuse it, and the move is skipped.
  void MoveFor(double seconds, oxbrin::sim::SimRobot& arm, double rad,
               const std::function<bool()>& ready = {}) {
    int dir = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (ready && !ready()) continue;
      std::vector<double> q = arm.snapshot().q;
      const double from = q[0];
      q[0] += dir * rad;
      direction_ = dir;
      threshold_ = from + dir * rad / 2.0;
      arm.SetJointPositions(q);
      t0_ = NowNs();
      pending_.store(true, std::memory_order_release);
      dir = -dir;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pending_ = false;
    }
  }
  // The delays (ns) measured so far; complete once the hook is removed.
  std::vector<std::int64_t> delays() const {
    return {delays_.begin(), delays_.begin() + static_cast<long>(n_.load())};
  }
  // The delays measured so far, and measuring starts over (between moves).
  std::vector<std::int64_t> TakeDelays() {
    std::vector<std::int64_t> d = delays();
    n_ = 0;
    return d;
  }
  void Stop() { follower_.SetMotionCommandHook({}); }

 private:
  void OnCommand(const zul_msgs::msg::MotionCommands& m) {
    if (!pending_.load(std::memory_order_acquire)) return;
    const auto& p = m.joint_commands().position();
    if (p.empty()) return;
    const double v = p[0];
    const bool crossed = direction_.load() > 0 ? v >= threshold_.load() : v <= threshold_.load();
    if (!crossed) return;
    const std::size_t i = n_.load();
    if (i < delays_.size()) {
      delays_[i] = NowNs() - t0_.load();
      n_.store(i + 1);
    }
    pending_.store(false, std::memory_order_release);
  }

  oxbrin::sim::SimRobot& follower_;
  std::atomic<bool> pending_{false};
  std::atomic<double> threshold_{0.0};
  std::atomic<int> direction_{1};
  std::atomic<std::int64_t> t0_{0};
  std::vector<std::int64_t> delays_;  // written by the hook, read after it is removed
  std::atomic<std::size_t> n_{0};
};

struct Figures {
  double step_mean_us = NAN, step_p99_us = NAN, cart_step_mean_us = NAN;
  double delay_p50_ms = NAN, delay_p99_ms = NAN;
  std::size_t delay_samples = 0;
  // The same for moves of kRampMoveRad: the limiter's ramp.
  double ramp_p50_ms = NAN, ramp_p99_ms = NAN, ramp_expected_ms = NAN;
  std::size_t ramp_samples = 0;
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

// Settles for 300 ms recording steps; the start (ns) of the first, the
// loop's grid, or -1 when none ran.
std::int64_t FindLoopGrid() {
  g_steps.on = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_steps.on = false;
  if (g_steps.steps.n.load() == 0) return -1;
  const std::int64_t grid = g_steps.steps.start_ns[0];
  g_steps.steps.n = 0;
  return grid;
}

// The JointTeleopLAN steps' cost and missed periods, the bare loop's missed
// periods and the boxes' timeliness over the window [w0, w1].
void SummariseJointLan(const bench::BareFifoLoop& raw, std::int64_t w0, std::int64_t w1,
                       std::uint64_t timeliness_failures, Figures& f) {
  const std::vector<std::int64_t> cost = g_steps.steps.costs();
  const std::vector<std::int64_t> late = bench::LatenessOnGrid(g_steps.steps.starts());
  f.steps = cost.size();
  f.step_mean_us = Mean(cost) / 1000.0;
  f.step_p99_us = Quantile(cost, 0.99) / 1000.0;
  for (std::size_t i = 0; i < cost.size(); ++i) f.missed += late[i] + cost[i] >= kPeriodNs;
  f.raw_ticks = raw.lates_ns().size();
  f.raw_missed = bench::LatePeriods(raw.lates_ns());
  const double periods = static_cast<double>(w1 - w0) / static_cast<double>(kPeriodNs);
  f.timeliness_pct = 100.0 * static_cast<double>(timeliness_failures) / (2.0 * periods);
}

void SummariseFollowDelays(const std::vector<std::int64_t>& delays, std::size_t& samples,
                           double& p50_ms, double& p99_ms) {
  samples = delays.size();
  p50_ms = Quantile(delays, 0.50) / 1e6;
  p99_ms = Quantile(delays, 0.99) / 1e6;
}

// Phase 1: JointTeleopLAN, one pair coupled, beside the bare loop and the
// baseline streamer over the same window.
bool MeasureJointLan(double seconds, Figures& f) {
  const std::string id = std::to_string(getpid());
  const std::string leader_sn = "Tolva4-BL" + id, follower_sn = "Tolva4-BF" + id;
  const std::string solo_sn = "Tolva4-BR" + id;
  oxbrin::sim::SimBox box;
  auto& leader = box.AddRobot(leader_sn);
  auto& follower = box.AddRobot(follower_sn);
  box.AddRobot(solo_sn);
  bench::Progress("joint: bringing up [%s] and [%s] ...", leader_sn.c_str(), follower_sn.c_str());
  oxbrin::qev::JointTeleopLAN teleop({{leader_sn, follower_sn}}, {"127.0.0.1"});
  teleop.Init();
  teleop.SyncPose(0, {});
  teleop.Activate(0, true);
  teleop.Start();

  const std::unique_ptr<oxbrin::zul::Robot> solo =
      bench::BringUpSoloRobot(solo_sn, bench::RawCommand::kJoint);
  bench::RawStreamer streamer(*solo, bench::RawCommand::kJoint, StepCapacity(seconds));
  if (!streamer.Start()) {
    bench::Progress("joint: SCHED_FIFO refused for the baseline streamer");
    return false;
  }
  g_steps.Reset("[oxbrin::qev::JointTeleopLAN]", StepCapacity(seconds));
  oxbrin::qev::frame::SetStepObserver(&Observe);
  FollowProbe probe(follower, seconds);

  // The bare loop runs half a period off the loop's grid.
  const std::int64_t grid = FindLoopGrid();
  if (grid < 0) {
    bench::Progress("joint: the loop does not run");
    return false;
  }
  bench::BareFifoLoop raw(StepCapacity(seconds), kRawCpu,
                          grid + ((NowNs() - grid) / kPeriodNs + 20) * kPeriodNs + kPeriodNs / 2);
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
  probe.MoveFor(0.75 * seconds, leader, kMoveRad);
  const std::vector<std::int64_t> delays = probe.TakeDelays();
  probe.MoveFor(0.25 * seconds, leader, kRampMoveRad);
  g_steps.on = false;
  raw.Record(false);
  streamer.Record(false);
  const std::int64_t w1 = NowNs();
  const auto l1 = leader.command_stats(), f1 = follower.command_stats();
  raw.Finish();
  f.raw_step_us_mean = Mean(streamer.Finish()) / 1000.0;
  probe.Stop();
  teleop.Stop();
  oxbrin::qev::frame::SetStepObserver(nullptr);

  SummariseJointLan(raw, w0, w1,
                    (l1.timeliness_failures - l0.timeliness_failures) +
                        (f1.timeliness_failures - f0.timeliness_failures),
                    f);
  SummariseFollowDelays(delays, f.delay_samples, f.delay_p50_ms, f.delay_p99_ms);
  SummariseFollowDelays(probe.delays(), f.ramp_samples, f.ramp_p50_ms, f.ramp_p99_ms);
  // Half the ramp move at the limiter's bound on joint 0.
  const double bound = oxbrin::qev::rt::kCommandSpeedShare * follower.description().dq_limit[0];
  f.ramp_expected_ms = 1e3 * 0.5 * kRampMoveRad / bound;
  return true;
}

// Phase 2: CartesianTeleopLAN, one pair coupled, the step's cost.
bool MeasureCartesianLan(double seconds, Figures& f) {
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
  g_steps.Reset("[oxbrin::qev::CartesianTeleopLAN]", StepCapacity(seconds));
  oxbrin::qev::frame::SetStepObserver(&Observe);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_steps.on = true;
  bench::Progress("cartesian: recording %.0f s ...", seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_steps.on = false;
  teleop.Stop();
  oxbrin::qev::frame::SetStepObserver(nullptr);
  const std::vector<std::int64_t> cost = g_steps.steps.costs();
  f.cart_step_mean_us = Mean(cost) / 1000.0;
  return !cost.empty();
}

// Phase 3's baseline: 8-byte stamps every 1 ms over a bare loopback TCP
// stream between two threads of this process, just before the sites come up.
void MeasureRawTcpLink(Figures& f) {
  const std::vector<std::int64_t> raw = bench::RawTcpOneWayNs(2000, bench::SenderIn::kThread);
  f.raw_tcp_p50_ms = Quantile(raw, 0.50) / 1e6;
  f.raw_tcp_p99_ms = Quantile(raw, 0.99) / 1e6;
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

// Activation trials, Activate(true) then Activate(false) at alternating
// sites: agreement and the delay to the other site.
void MeasureActivationAgreement(oxbrin::qev::JointTeleopWAN& a, oxbrin::qev::JointTeleopWAN& b,
                                Figures& f) {
  constexpr int kTrials = 200;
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
}

// Follow delay across the link: A's arm moved, B's command reflecting it.
bool MeasureWanFollowDelay(double seconds, oxbrin::qev::JointTeleopWAN& a,
                           oxbrin::qev::JointTeleopWAN& b, oxbrin::sim::SimRobot& a_sim,
                           oxbrin::sim::SimRobot& b_sim, Figures& f) {
  a.Activate(true);
  if (WaitNs([&] { return b.activated(); }, kAgreeNs) < 0) {
    bench::Progress("joint_wan: activation does not reach site B");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  FollowProbe probe(b_sim, seconds);
  bench::Progress("joint_wan: moving site A's arm for %.0f s ...", seconds);
  probe.MoveFor(seconds, a_sim, kWanMoveRad, [&] {
    if (a.activated() && b.activated()) return true;
    // Deactivated meanwhile (a stalled link or a refused target): counted,
    // coupled again, and the move skipped.
    ++f.wan_reactivations;
    a.Activate(true);
    WaitNs([&] { return a.activated() && b.activated(); }, kAgreeNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  });
  probe.Stop();
  SummariseFollowDelays(probe.delays(), f.wan_delay_samples, f.wan_delay_p50_ms,
                        f.wan_delay_p99_ms);
  return true;
}

// Phase 3: JointTeleopWAN, two sites in this process on loopback TCP.
bool MeasureJointWan(double seconds, Figures& f) {
  MeasureRawTcpLink(f);
  const std::string id = std::to_string(getpid());
  const std::string a_sn = "Tolva4-WA" + id, b_sn = "Tolva4-WB" + id;
  oxbrin::sim::SimBox box;
  auto& a_sim = box.AddRobot(a_sn);
  auto& b_sim = box.AddRobot(b_sn);
  const int port = bench::FreeLoopbackPort();
  if (port == 0) {
    bench::Progress("joint_wan: no free TCP port");
    return false;
  }
  bench::Progress("joint_wan: bringing up [%s] (server) and [%s] (client) on port %d ...",
                  a_sn.c_str(), b_sn.c_str(), port);
  oxbrin::qev::JointTeleopWAN a(a_sn, oxbrin::test::LoopbackSite(true, port));
  oxbrin::qev::JointTeleopWAN b(b_sn, oxbrin::test::LoopbackSite(false, port));
  a.Init();
  b.Init();
  b.SyncPose(false, {});
  b.Start();
  a.SyncPose(true, {});
  a.Start();
  MeasureActivationAgreement(a, b, f);  // before the arms are moved
  const bool moved = MeasureWanFollowDelay(seconds, a, b, a_sim, b_sim, f);
  a.Stop();
  b.Stop();
  return moved;
}

void PrintFigures(FILE* out, double seconds, const Figures& f) {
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
  std::fprintf(out, "cartesian_lan_step_us_mean: %.2f\n", f.cart_step_mean_us);
  std::fprintf(out, "follow_delay_samples: %zu\n", f.delay_samples);
  std::fprintf(out, "follow_delay_ms_p50: %.3f\n", f.delay_p50_ms);
  std::fprintf(out, "follow_delay_ms_p99: %.3f\n", f.delay_p99_ms);
  // The limiter's ramp over a larger move, beside the time its bound needs.
  std::fprintf(out, "follow_ramp_samples: %zu\n", f.ramp_samples);
  std::fprintf(out, "follow_ramp_ms_p50: %.3f\n", f.ramp_p50_ms);
  std::fprintf(out, "follow_ramp_ms_p99: %.3f\n", f.ramp_p99_ms);
  std::fprintf(out, "follow_ramp_expected_ms: %.3f\n", f.ramp_expected_ms);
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
  std::fprintf(out, "cartesian_lan_step_us_mean_verdict: %s\n",
               bench::Verdict(f.cart_step_mean_us, 30.0));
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
}

constexpr const char* kUsage =
    "usage: teleop [--duration SECONDS | SECONDS]\n"
    "  The teleoperation loop against two simulated arms for SECONDS (1..3600,\n"
    "  default 30), then a Cartesian LAN pair and two JointTeleopWAN sites on\n"
    "  loopback, each beside its bare baseline.\n";

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  double seconds = 30.0;
  bool ok = true;
  if (argc == 2) {
    ok = bench::ReadNumber(argv[1], 1.0, 3600.0, &seconds);
  } else if (argc == 3 && std::strcmp(argv[1], "--duration") == 0) {
    ok = bench::ReadNumber(argv[2], 1.0, 3600.0, &seconds);
  } else if (argc != 1) {
    ok = false;
  }
  if (!ok) return bench::UsageError(kUsage);
  FILE* out = bench::TakeStdoutForFigures();
  spdlog::set_level(spdlog::level::warn);

  Figures f;
  try {
    if (!MeasureJointLan(seconds, f)) return 1;
    MeasureCartesianLan(std::min(seconds, 5.0), f);
    if (!MeasureJointWan(std::min(seconds, 10.0), f)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teleop: %s\n", e.what());
    return 1;
  }
  PrintFigures(out, seconds, f);
  return 0;
}
