// TransparentCartesianTeleopLAN with two pairs of simulated arms (hosted in
// this process) over one run, beside a bare SCHED_FIFO 1 ms loop measured
// over the same window.
//
//   teleop_transparent [seconds, default 60]
//
// Pair 1: a scripted hand sways the leader; the follower follows.
// Pair 0: wall trials. A wall is placed 1 mm into the follower, whose TCP is
//   then in contact; the contact instant is the first moment the simulator
//   reports a penetration. The feedback delay runs from there to the first
//   motion command the leader's box receives whose commanded velocity along
//   the wall normal has risen by 0.1 mm/s or more over the last command
//   before the contact (the contact force, fed back, pushes the leader's
//   virtual body away from the wall). A contact without feedback within
//   100 ms counts as 100 ms; a trial whose contact the simulator does not
//   report within 20 ms is left out (counted). The wall is then removed and
//   the pair settles before the next trial, alternating the wall's side.
//
// Figures (stdout, "name: value" only; progress on stderr):
//   transparent_lan_step_us_mean/_p99/_max: the duration of each pair's step
//     as the loop times it (both pairs);
//   transparent_lan_feedback_delay_ms_p50/_p99/_max over the wall trials;
//   transparent_lan_missed_periods: steps of the worse pair that started one
//     period or more after their tick (ticks inferred from the 1 ms grid);
//   raw_missed_periods: the same for the bare loop (SCHED_FIFO maximum, CPU 1,
//     the timer's own place), with how late it woke (raw_late_us_p99/_max:
//     the machine's noise over the run);
//   targets and verdicts: step mean < 30 us, step p99 < 100 us, feedback
//     delay p99 < 3 ms, missed <= 1.5 x raw + 5.
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "sim/sim_box.h"
#include "sim/sim_robot.h"
#include "teleop/frame.h"
#include "teleop/transparent_cartesian_teleop_lan.h"

namespace {

using bench::kPeriodNs;
using bench::Mean;
using bench::MissedPeriods;
using bench::NowNs;
using bench::Quantile;
constexpr int kTimerCpu = 1;
constexpr std::size_t kPairs = 2;

// ---- the steps' own timing, from the loop's observer ------------------------
struct StepRecord {
  std::vector<std::int64_t> start_ns;
  std::vector<std::int64_t> duration_ns;
  std::atomic<std::size_t> n{0};
};
std::array<StepRecord, kPairs> g_steps;
std::atomic<bool> g_recording{false};

void OnStep(const char* /*class_tag*/, unsigned int idx, std::int64_t step_ns) {
  const std::int64_t end = NowNs();
  if (!g_recording.load(std::memory_order_relaxed) || idx >= kPairs) return;
  StepRecord& r = g_steps[idx];
  const std::size_t i = r.n.load(std::memory_order_relaxed);
  if (i >= r.start_ns.size()) return;
  r.start_ns[i] = end - step_ns;
  r.duration_ns[i] = step_ns;
  r.n.store(i + 1, std::memory_order_release);
}

// ---- feedback delay ---------------------------------------------------------
// Shared between the trial thread (main) and the leader box's listener.
struct FeedbackProbe {
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> contact_ns{0};  // 0: no contact seen yet
  std::atomic<std::int64_t> feedback_ns{0};
  std::atomic<double> last_velocity{0.0};  // along the normal, last command
  std::atomic<double> velocity_at_contact{0.0};
  std::atomic<double> normal_y{1.0};  // the wall normal is (0, normal_y, 0)
};

constexpr double kFeedbackRise = 1e-4;  // m/s along the normal
constexpr std::int64_t kFeedbackWaitNs = 100 * kPeriodNs;

Eigen::Vector3d Pos(const oxbrin::sim::SimRobot& r) {
  const auto p = r.snapshot().tcp_pose;
  return {p[0], p[1], p[2]};
}

bool ParseSeconds(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out) && *out > 0 && *out <= 86400;
}

}  // namespace

int main(int argc, char** argv) {
  FILE* out = bench::TakeStdoutForFigures();
  double seconds = 60.0;
  if (argc > 2 || (argc == 2 && !ParseSeconds(argv[1], &seconds))) {
    std::fprintf(stderr, "usage: teleop_transparent [seconds > 0, default 60]\n");
    return 2;
  }
  mlockall(MCL_CURRENT | MCL_FUTURE);
  spdlog::set_level(spdlog::level::warn);

  const std::size_t capacity = static_cast<std::size_t>(seconds * 1000.0) + 2000;
  for (auto& r : g_steps) {
    r.start_ns.resize(capacity);
    r.duration_ns.resize(capacity);
  }
  oxbrin::qev::frame::SetStepObserver(&OnStep);

  oxbrin::sim::SimOptions options;
  options.interface_whitelist = {"127.0.0.1"};
  oxbrin::sim::SimBox box(options);
  const std::string tag = "Tolva4s-TTLB" + std::to_string(::getpid()) + "x";
  std::array<oxbrin::sim::SimRobot*, 2 * kPairs> sims{};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::string l = tag + std::to_string(2 * i), f = tag + std::to_string(2 * i + 1);
    sims[2 * i] = &box.AddRobot(l);
    sims[2 * i + 1] = &box.AddRobot(f);
    pairs.emplace_back(l, f);
  }
  oxbrin::sim::SimRobot& leader0 = *sims[0];
  oxbrin::sim::SimRobot& follower0 = *sims[1];
  oxbrin::sim::SimRobot& leader1 = *sims[2];

  bench::Progress("teleop_transparent: connecting two pairs of simulated arms ...");
  std::unique_ptr<oxbrin::qev::TransparentCartesianTeleopLAN> teleop;
  try {
    teleop = std::make_unique<oxbrin::qev::TransparentCartesianTeleopLAN>(
        pairs, std::vector<std::string>{"127.0.0.1"});
    teleop->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    teleop->Start();
    for (unsigned int i = 0; i < kPairs; ++i) teleop->Engage(i, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teleop_transparent: %s (real-time privileges?)\n", e.what());
    return 1;
  }

  FeedbackProbe probe;
  leader0.SetMotionCommandHook([&probe](const zul_msgs::msg::MotionCommands& cmd) {
    const auto& v = cmd.cartesian_commands().velocity();
    const double along = v[1] * probe.normal_y.load(std::memory_order_relaxed);
    if (probe.armed.load(std::memory_order_acquire)) {
      if (probe.contact_ns.load(std::memory_order_acquire) != 0 &&
          probe.feedback_ns.load(std::memory_order_relaxed) == 0 &&
          along - probe.velocity_at_contact.load(std::memory_order_relaxed) >= kFeedbackRise) {
        probe.feedback_ns.store(NowNs(), std::memory_order_release);
      }
    }
    probe.last_velocity.store(along, std::memory_order_relaxed);
  });

  // Pair 1's hand: sways the leader 2 cm along x and z, 0.5 Hz.
  {
    const Eigen::Vector3d from = Pos(leader1);
    oxbrin::sim::SimHand hand;
    hand.stiffness = 3000.0;  // N/m: a hand, not a vice
    hand.tcp_path = [from](double t) {
      const double a = 0.02 * std::min(1.0, t);
      const double w = 2.0 * 3.141592653589793 * 0.5;
      return std::array<double, 7>{from.x() + a * std::sin(w * t),
                                   from.y(),
                                   from.z() + a * (1.0 - std::cos(w * t)),
                                   0,
                                   0,
                                   0,
                                   0};
    };
    leader1.StartHand(hand);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The bare loop wakes half a period away from the timer on the timer's CPU.
  bench::BareFifoLoop raw(capacity, kTimerCpu, NowNs() + kPeriodNs / 2);
  if (!raw.Start()) {
    std::fprintf(stderr, "teleop_transparent: SCHED_FIFO refused for the bare loop\n");
    return 1;
  }
  bench::Progress(
      "teleop_transparent: %.1f s with two pairs: pair 0 wall trials, pair 1 swayed ...", seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_recording = true;
  raw.Record(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

  std::vector<double> delays_ms;
  long no_feedback = 0;
  long no_contact = 0;
  double side = 1.0;
  while (std::chrono::steady_clock::now() + std::chrono::milliseconds(450) < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
    const Eigen::Vector3d n(0, side, 0);
    probe.armed = false;
    probe.normal_y = side;
    side = -side;
    probe.contact_ns = 0;
    probe.feedback_ns = 0;
    probe.armed = true;
    const Eigen::Vector3d p = Pos(follower0);
    oxbrin::sim::SimWall wall;
    const Eigen::Vector3d plane = p + 0.001 * n;  // the TCP 1 mm behind the plane
    wall.point = {plane.x(), plane.y(), plane.z()};
    wall.normal = {n.x(), n.y(), n.z()};
    follower0.SetWall(wall);
    // The contact instant as the simulator reports it.
    const std::int64_t give_up = NowNs() + 20 * kPeriodNs;
    bool touched = false;
    while (NowNs() < give_up && !(touched = follower0.snapshot().wall_depth > 0.0)) {
    }
    const std::int64_t contact = NowNs();
    if (!touched) {
      probe.armed = false;
      follower0.ClearWall();
      ++no_contact;
      continue;
    }
    probe.velocity_at_contact = probe.last_velocity.load();
    probe.contact_ns.store(contact, std::memory_order_release);
    const std::int64_t wait_until = contact + kFeedbackWaitNs;
    while (NowNs() < wait_until && probe.feedback_ns.load(std::memory_order_acquire) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::int64_t fb = probe.feedback_ns.load(std::memory_order_acquire);
    probe.armed = false;
    follower0.ClearWall();
    // A contact without feedback counts as the whole wait.
    if (fb == 0) ++no_feedback;
    delays_ms.push_back(static_cast<double>((fb == 0 ? wait_until : fb) - contact) / 1e6);
  }
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_recording = false;
  raw.Record(false);
  raw.Finish();
  const std::vector<std::int64_t> raw_starts = raw.wakes_ns();
  leader0.SetMotionCommandHook(nullptr);
  leader1.StopHand();

  // Whether the pairs still ran at the end (a robot that faulted stops its pair).
  bool running = true;
  for (unsigned int i = 0; i < kPairs; ++i) running = running && !teleop->stopped(i);
  teleop.reset();
  oxbrin::qev::frame::SetStepObserver(nullptr);

  std::vector<double> step_us;
  std::array<long, kPairs> missed{};
  std::size_t samples = 0;
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::size_t n = g_steps[i].n.load();
    samples += n;
    for (std::size_t k = 0; k < n; ++k)
      step_us.push_back(static_cast<double>(g_steps[i].duration_ns[k]) / 1000.0);
    missed[i] = MissedPeriods(std::vector<std::int64_t>(
        g_steps[i].start_ns.begin(), g_steps[i].start_ns.begin() + static_cast<long>(n)));
  }
  const long lan_missed = *std::max_element(missed.begin(), missed.end());
  const long raw_missed = MissedPeriods(raw_starts);
  // How late the bare loop woke (machine noise of this run).
  std::vector<double> raw_late_us;
  if (!raw_starts.empty()) {
    std::int64_t grid = raw_starts[0];
    for (std::size_t i = 0; i < raw_starts.size(); ++i) {
      grid = std::min(grid, raw_starts[i] - static_cast<std::int64_t>(i) * kPeriodNs);
    }
    for (std::size_t i = 0; i < raw_starts.size(); ++i) {
      raw_late_us.push_back(
          static_cast<double>(raw_starts[i] - grid - static_cast<std::int64_t>(i) * kPeriodNs) /
          1000.0);
    }
  }
  const double step_mean = Mean(step_us);
  const double step_p99 = Quantile(step_us, 0.99);
  const double delay_p99 = Quantile(delays_ms, 0.99);
  const double missed_bar = 1.5 * static_cast<double>(raw_missed) + 5.0;

  std::fprintf(out, "seconds: %.1f\n", seconds);
  std::fprintf(out, "pairs: %zu\n", kPairs);
  std::fprintf(out, "pairs_running_at_end: %s\n", running ? "yes" : "no");
  std::fprintf(out, "transparent_lan_step_samples: %zu\n", samples);
  std::fprintf(out, "transparent_lan_step_us_mean: %.2f\n", step_mean);
  std::fprintf(out, "transparent_lan_step_us_p99: %.2f\n", step_p99);
  std::fprintf(out, "transparent_lan_step_us_max: %.2f\n",
               step_us.empty() ? 0.0 : *std::max_element(step_us.begin(), step_us.end()));
  std::fprintf(out, "transparent_lan_feedback_trials: %zu\n", delays_ms.size());
  std::fprintf(out, "transparent_lan_feedback_missing: %ld\n", no_feedback);
  std::fprintf(out, "transparent_lan_feedback_no_contact: %ld\n", no_contact);
  std::fprintf(out, "transparent_lan_feedback_delay_ms_p50: %.3f\n", Quantile(delays_ms, 0.5));
  std::fprintf(out, "transparent_lan_feedback_delay_ms_p99: %.3f\n", delay_p99);
  std::fprintf(out, "transparent_lan_feedback_delay_ms_max: %.3f\n",
               delays_ms.empty() ? 0.0 : *std::max_element(delays_ms.begin(), delays_ms.end()));
  for (std::size_t i = 0; i < kPairs; ++i) {
    std::fprintf(out, "transparent_lan_missed_periods_pair%zu: %ld\n", i, missed[i]);
  }
  std::fprintf(out, "transparent_lan_missed_periods: %ld\n", lan_missed);
  std::fprintf(out, "raw_samples: %zu\n", raw_starts.size());
  std::fprintf(out, "raw_missed_periods: %ld\n", raw_missed);
  std::fprintf(out, "raw_late_us_p99: %.1f\n", Quantile(raw_late_us, 0.99));
  std::fprintf(
      out, "raw_late_us_max: %.1f\n",
      raw_late_us.empty() ? 0.0 : *std::max_element(raw_late_us.begin(), raw_late_us.end()));
  std::fprintf(out, "target_transparent_lan_step_us_mean: 30\n");
  std::fprintf(out, "transparent_lan_step_us_mean_verdict: %s\n",
               step_mean < 30.0 ? "pass" : "fail");
  std::fprintf(out, "target_transparent_lan_step_us_p99: 100\n");
  std::fprintf(out, "transparent_lan_step_us_p99_verdict: %s\n",
               step_p99 < 100.0 ? "pass" : "fail");
  std::fprintf(out, "target_transparent_lan_feedback_delay_ms_p99: 3\n");
  std::fprintf(out, "transparent_lan_feedback_delay_ms_p99_verdict: %s\n",
               !delays_ms.empty() && delay_p99 < 3.0 ? "pass" : "fail");
  std::fprintf(out, "target_transparent_lan_missed_periods: %.1f\n", missed_bar);
  std::fprintf(out, "transparent_lan_missed_periods_verdict: %s\n",
               bench::Verdict(static_cast<double>(lan_missed), missed_bar));
  return 0;
}
