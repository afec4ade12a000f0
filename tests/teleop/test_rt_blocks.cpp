// The real-time building blocks the teleoperation classes share, driven by a
// clock of the test's own: the verdicts do not depend on the machine.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "teleop/client/states_watch.h"
#include "teleop/rt/clock.h"
#include "tests/common/log_capture.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/rate_limit.h"
#include "teleop/rt/state_freshness.h"
#include "teleop/rt/step_time.h"
#include "teleop/rt/velocity_guard.h"

namespace {

using oxbrin::qev::rt::CartesianBounds;
using oxbrin::qev::rt::CartesianBoundsOf;
using oxbrin::qev::rt::CartesianCommandLimiter;
using oxbrin::qev::rt::JointCommandLimiter;
using oxbrin::qev::rt::kCommandCreditNs;
using oxbrin::qev::rt::kCommandPeriodNs;
using oxbrin::qev::rt::kMaxHeldCycles;
using oxbrin::qev::rt::kNsPerMs;
using oxbrin::qev::rt::kNsPerSecond;
using oxbrin::qev::rt::LimitResult;
using oxbrin::qev::rt::RateLimit;
using oxbrin::qev::rt::GuardedArm;
using oxbrin::qev::rt::GuardWarnings;
using oxbrin::qev::rt::VelocityGuard;
using Pose = CartesianCommandLimiter::Pose;
using Twist = CartesianCommandLimiter::Twist;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Twist kStill{};

double Dist(const Pose& a, const Pose& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

double Angle(const Pose& a, const Pose& b) {
  const Eigen::Quaterniond p(a[3], a[4], a[5], a[6]), q(b[3], b[4], b[5], b[6]);
  return p.normalized().angularDistance(q.normalized());
}

TEST(RtClock, MonotonicNeverGoesBack) {
  int64_t last = oxbrin::qev::rt::MonotonicNs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = oxbrin::qev::rt::MonotonicNs();
    ASSERT_GE(now, last);
    last = now;
  }
}

// A scripted loop for the catch-up rule: each step's start and its lateness
// (ms), and the step from which a stall's burst runs (-1: none).
struct ScriptedLoop {
  std::vector<std::pair<double, double>> steps;
  int stall_at = -1;
};

// Step k starts at k * start_step_ms, late by lateness_ms + k *
// lateness_step_ms; every other step starts jitter_ms earlier and is as much
// less late. Stops where a burst has caught up (no longer late).
ScriptedLoop Paced(double start_step_ms, double lateness_ms, double lateness_step_ms,
                   double jitter_ms, int n = 200) {
  ScriptedLoop l;
  for (int k = 0; k < n; ++k) {
    const double shift = k % 2 == 1 ? -jitter_ms : 0.0;
    const double lateness = lateness_ms + k * lateness_step_ms + shift;
    if (lateness < 0.0) break;
    l.steps.emplace_back(k * start_step_ms + shift, lateness);
  }
  return l;
}

// A loop `behind_ms` behind its ticks that wakes every `ticks` ms and runs
// that many ticks back to back, each step taking `step_ms`, for `run_ms`.
ScriptedLoop Behind(double behind_ms, int ticks, double step_ms, double run_ms) {
  ScriptedLoop l;
  for (int tick = 0; tick < run_ms; tick += ticks) {
    for (int i = 0; i < ticks; ++i) {
      const double start = tick + behind_ms + i * step_ms;
      l.steps.emplace_back(start, start - (tick + i));
    }
  }
  return l;
}

// A loop on its pace for 100 steps, then held up `stall_ms`; the scheduler
// then runs the missed ticks back to back, each step taking `step_ms`, until
// one is on time again.
ScriptedLoop Stalled(double stall_ms, double step_ms) {
  ScriptedLoop l;
  for (int k = 0; k < 100; ++k) l.steps.emplace_back(k, 0.0);
  l.stall_at = 100;
  for (double start = 99.0 + stall_ms, tick = 100.0; start - tick > 2.0;
       start += step_ms, tick += 1.0) {
    l.steps.emplace_back(start, start - tick);
  }
  return l;
}

// The same burst run to its end: its last steps, back to back still, are
// less than kCatchUpLatenessNs late (on time by their lateness) down to a
// step on its tick; then 50 steps on their ticks.
ScriptedLoop StalledToItsEnd(double stall_ms, double step_ms) {
  ScriptedLoop l = Stalled(stall_ms, step_ms);
  double start = l.steps.back().first + step_ms;
  double tick = l.steps.back().first - l.steps.back().second + 1.0;
  for (; start > tick; start += step_ms, tick += 1.0) l.steps.emplace_back(start, start - tick);
  for (int k = 0; k < 50; ++k, tick += 1.0) l.steps.emplace_back(tick, 0.0);
  return l;
}

TEST(RtCatchUp, LateStepsIntegrateNoMoreTimeThanPassed) {
  // Scripted loops, each step's start and its lateness. A step that catches
  // up integrates no body. Steps on time always integrate; a loop that runs
  // behind its pace integrates the real time that passes, however many
  // ticks it runs per wake (a loop 3 ms behind running two ticks a wake
  // integrated half of it, one 5 ms behind running four a quarter); a
  // burst of steps integrates the time it takes, fast or slow, its last
  // steps (less than kCatchUpLatenessNs late) too; of a stall's
  // time at most one period is integrated.
  enum Expect {
    kEveryStep,  // every step integrates
    kRealTime,   // after each step, the steps integrated the time that passed, to a period
    kBehind,     // a loop behind its pace integrated the time that passed, to 5 %
    kStall,      // the steps from the stall on integrate the burst's time and one period
  };
  struct Case {
    const char* what;
    ScriptedLoop loop;
    Expect expect;
  };
  std::vector<Case> cases = {
      {"on its pace", Paced(1.0, 0.02, 0.0, 0.0), kEveryStep},
      {"jittery on its pace", Paced(0.5, 0.8, 0.0, 0.0), kEveryStep},
      {"3 ms behind for good", Paced(1.0, 3.0, 0.0, 0.0), kEveryStep},
      {"10 ms behind for good", Paced(1.0, 10.0, 0.0, 0.0), kEveryStep},
      {"falling behind, a step every 1.3 ms", Paced(1.3, 2.5, 0.3, 0.0), kEveryStep},
      {"a burst of slow steps, 0.6 ms each", Paced(0.6, 300.0, -0.4, 0.0), kRealTime},
      {"a burst of steps of 0.5 and 0.7 ms", Paced(0.6, 300.0, -0.4, 0.1), kRealTime},
      {"5 ms behind, steps 0.9 and 1.1 ms apart", Paced(1.0, 5.0, 0.0, 0.1), kRealTime},
      {"3 ms behind, two ticks a wake", Behind(3.0, 2, 0.02, 2000.0), kBehind},
      {"5 ms behind, four ticks a wake", Behind(5.0, 4, 0.02, 2000.0), kBehind},
      {"5 ms behind, four slow ticks a wake", Behind(5.0, 4, 0.45, 2000.0), kBehind},
      {"the burst after a 300 ms stall, 50 us a step", Stalled(300.0, 0.05), kStall},
      {"the burst after a 300 ms stall, 0.3 ms a step", Stalled(300.0, 0.3), kStall},
      {"the burst after a 300 ms stall, 0.8 ms a step", Stalled(300.0, 0.8), kStall},
      {"the burst after a 20 ms stall, 50 us a step", Stalled(20.0, 0.05), kStall},
      {"the burst after a 300 ms stall to its end, 50 us a step", StalledToItsEnd(300.0, 0.05),
       kStall},
      {"the burst after a 300 ms stall to its end, 0.3 ms a step", StalledToItsEnd(300.0, 0.3),
       kStall},
      {"the burst after a 20 ms stall to its end, 0.6 ms a step", StalledToItsEnd(20.0, 0.6),
       kStall},
      {"3 ms behind, two ticks a wake, after a 300 ms stall",
       [] {
         ScriptedLoop l = Stalled(300.0, 0.05);
         const double end = l.steps.back().first;
         const ScriptedLoop behind = Behind(3.0, 2, 0.02, 2000.0);
         for (const auto& s : behind.steps) l.steps.emplace_back(end + 1.0 + s.first, s.second);
         return l;
       }(),
       kStall},
  };
  for (int wake = 1; wake <= 5; ++wake) {
    cases.push_back({"behind, waking every 1-5 ms", Behind(4.0, wake, 0.03, 1000.0), kBehind});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    oxbrin::qev::rt::CatchUp rule;
    int integrated = 0, integrated_from_stall = 0;
    const auto& steps = c.loop.steps;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const double start = steps[k].first, lateness = steps[k].second;
      oxbrin::qev::rt::StepTime t;
      t.now_ns = static_cast<int64_t>(std::llround((1000.0 + start) * 1e6));
      t.tick_ns = t.now_ns - static_cast<int64_t>(std::llround(lateness * 1e6));
      const bool caught_up = rule.Note(t);
      if (!caught_up) ++integrated;
      if (!caught_up && c.loop.stall_at >= 0 && static_cast<int>(k) >= c.loop.stall_at) {
        ++integrated_from_stall;
      }
      // The time that passed since the first step, and its own period.
      const double passed = start - steps.front().first + 1.0;
      switch (c.expect) {
        case kEveryStep:
          EXPECT_FALSE(caught_up) << "step " << k << ", " << lateness << " ms late";
          break;
        case kRealTime:
          EXPECT_LE(integrated, passed + 0.5 + 1e-9) << "step " << k;
          EXPECT_GE(integrated, passed - 1.0 - 0.05 * passed) << "step " << k;
          break;
        case kStall:
          // From the stall on: its first step's period, then no more than
          // the real time that passed (to half a period), the burst's last
          // steps (less than kCatchUpLatenessNs late) too.
          if (c.loop.stall_at >= 0 && static_cast<int>(k) >= c.loop.stall_at) {
            const double since = start - steps[static_cast<std::size_t>(c.loop.stall_at)].first;
            EXPECT_LE(integrated_from_stall, 1.0 + since + 0.5 + 1e-9)
                << "step " << k << ", " << lateness << " ms late";
          }
          break;
        case kBehind:
          break;
      }
    }
    ASSERT_GE(steps.size(), 100u) << "the loop ran";
    if (c.expect == kRealTime || c.expect == kBehind) {
      const double passed = steps.back().first - steps.front().first + 1.0;
      EXPECT_NEAR(integrated, passed, std::max(1.0, 0.05 * passed));
    }
    if (c.expect == kStall) {
      // The steps before the stall integrate one period each; from the stall
      // on, the first step its own period, then the real time that passed
      // (to 5 %, or a period): at most a period of the stall.
      const std::size_t at = static_cast<std::size_t>(c.loop.stall_at);
      const double since_ms = steps.back().first - steps[at].first;
      EXPECT_EQ(integrated - integrated_from_stall, c.loop.stall_at);
      EXPECT_NEAR(integrated_from_stall, 1.0 + since_ms, std::max(1.0, 0.05 * since_ms))
          << since_ms << " ms from the stall's end on";
    }
  }
}

TEST(RtStateFreshness, FreshWhileTheBoxTimeAdvancesStaleBeyondTheBound) {
  // A scripted clock of steps 1 ms apart and the box time of the record
  // each step read: renewed every step, then frozen (the link stalled), then
  // renewed again. A record counts as fresh up to kStateStaleNs after the
  // step that first saw its box time, never after.
  using oxbrin::qev::rt::kNsPerMs;
  using oxbrin::qev::rt::kStateStaleNs;
  oxbrin::qev::rt::StateFreshness f;
  EXPECT_FALSE(f.Fresh(0)) << "no record seen yet";
  const int64_t step0 = 5'000 * kNsPerMs, box0 = 123'456 * kNsPerMs;
  auto step = [&](int k) { return step0 + k * kNsPerMs; };
  struct Case {
    int from, to;       // steps [from, to)
    bool renewed;       // the box time advances with each step
    const char* what;
  };
  const int stale_after = static_cast<int>(kStateStaleNs / kNsPerMs);
  int64_t box = box0;
  for (const Case& c : {Case{0, 50, true, "renewed"},
                        Case{50, 51 + stale_after, false, "frozen within the bound"},
                        Case{51 + stale_after, 400, false, "frozen beyond the bound"},
                        Case{400, 450, true, "renewed again"}}) {
    for (int k = c.from; k < c.to; ++k) {
      if (c.renewed) box += kNsPerMs;
      const bool want = c.renewed || k - 49 <= stale_after;
      EXPECT_EQ(f.Note(box, step(k)), want) << c.what << ", step " << k;
    }
  }
  // A box time that goes back (a rebooted box) is a new record too; the
  // step's time alone never renews one.
  EXPECT_TRUE(f.Note(box0, step(1000)));
  EXPECT_FALSE(f.Note(box0, step(1000) + kStateStaleNs + 1));
}

TEST(RtStateFreshness, TheUserHearsOnceWhenTheStatesGoStaleAndWhenTheyComeBack) {
  // Steps 1 ms apart (scripted). A box whose time never advances goes stale
  // kStateStaleNs after its first record: one word. A box that then renews
  // and falls silent again and again within a second (a flapping link) is
  // said stale at most once a second, and back after each such word only.
  using Change = oxbrin::qev::rt::StateFreshness::Change;
  using oxbrin::qev::rt::kNsPerMs;
  const int stale_after = static_cast<int>(oxbrin::qev::rt::kStateStaleNs / kNsPerMs);
  oxbrin::qev::rt::StateFreshness f;
  int64_t box = 77 * kNsPerMs;
  std::vector<std::pair<int, Change>> said;
  auto step = [&](int k, bool renew) {
    if (renew) box += kNsPerMs;
    f.Note(box, 9'000 * kNsPerMs + k * kNsPerMs);
    const Change c = f.TakeChange(9'000 * kNsPerMs + k * kNsPerMs);
    if (c != Change::kNone) said.emplace_back(k, c);
  };
  int k = 0;
  for (; k < 200; ++k) step(k, false);  // never advances
  for (; k < 250; ++k) step(k, true);
  // Silent 40 ms out of every 100, for 3 s.
  for (; k < 3250; ++k) step(k, (k - 250) % 100 >= 40);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0], std::make_pair(stale_after + 1, Change::kWentStale));
  EXPECT_EQ(said[1], std::make_pair(200, Change::kCameBack));
  int stale_words = 0;
  int last_stale = -1'000'000;
  for (std::size_t i = 0; i < said.size(); ++i) {
    // Alternating: stale, back, stale, back...
    EXPECT_EQ(said[i].second, i % 2 == 0 ? Change::kWentStale : Change::kCameBack) << i;
    if (said[i].second == Change::kWentStale) {
      ++stale_words;
      EXPECT_GE(said[i].first - last_stale, 1000) << "more than one word a second";
      last_stale = said[i].first;
    }
  }
  EXPECT_EQ(stale_words, 4) << "at 0.02 s, then once a second of the flapping";
}

TEST(StatesWatch, TheLoopsOwnStallIsNotCalledTheBoxsSilence) {
  // A scripted loop of 1 ms ticks; in the cases that say so it stands 300 ms
  // at its 100th tick (its process was stopped), then runs the ticks it
  // missed back to back, 50 us apart, until it is on time. The box renews
  // its record every ms of real time, except in a window in which the
  // record read stays as it was (the box silent, or this process's reader
  // stopped with the loop). What the user is told, in order.
  using oxbrin::qev::rt::kNsPerMs;
  using oxbrin::qev::rt::StepTime;
  struct Case {
    const char* name;
    bool loop_stalls;
    int64_t silent_from_ms, silent_until_ms;  // real time, from the first tick
    std::vector<std::string> said;
  };
  const std::string sn = "Tolva4-WATCH";
  const std::string loop = "[ctx] The control loop was held up for 300 ms: robot [" + sn +
                           "]'s last states are that old";
  const std::string silent = "[ctx] Robot [" + sn + "] sends no new states: held";
  const std::string back = "[ctx] Robot [" + sn + "] sends new states again";
  const std::vector<Case> cases = {
      // The reader catches up 2 ms after the process runs again.
      {"the loop stalls, the box sends on", true, 100, 402, {loop}},
      {"the box falls silent, the loop runs", false, 100, 150, {silent, back}},
      {"the loop stalls and the box stays silent after it", true, 100, 500,
       {loop, silent, back}},
  };
  const int64_t t0 = 1'000'000 * kNsPerMs;
  for (const Case& c : cases) {
    oxbrin::test::LogCapture log;
    oxbrin::qev_client::StatesWatch watch(": held");
    int64_t now = t0;
    for (int k = 0; now < t0 + 700 * kNsPerMs; ++k) {
      StepTime t;
      t.tick_ns = t0 + k * kNsPerMs;
      if (!c.loop_stalls || k <= 100) {
        now = t.tick_ns;
      } else if (k == 101) {
        now = t.tick_ns + 299 * kNsPerMs;  // 300 ms after the last step
      } else {
        now = std::max(now + 50'000, t.tick_ns);
      }
      t.now_ns = now;
      const int64_t real_ms = (now - t0) / kNsPerMs;
      const int64_t read_ms =
          real_ms >= c.silent_from_ms && real_ms < c.silent_until_ms ? c.silent_from_ms : real_ms;
      watch.Note(read_ms * kNsPerMs, t, "[ctx]", sn);
    }
    std::vector<std::string> said;
    for (const auto& line : log.lines()) said.push_back(line.second);
    EXPECT_EQ(said, c.said) << c.name;
  }
}

TEST(RtRateLimit, OneLineASecondPerKind) {
  RateLimit limit;
  struct Step {
    int64_t now_ns;
    bool allowed;
  };
  // The first line passes; then one per full second since the last one let through.
  const Step steps[] = {{5, true},
                        {6, false},
                        {5 + kNsPerSecond - 1, false},
                        {5 + kNsPerSecond, true},
                        {5 + kNsPerSecond + 1, false},
                        {10 * kNsPerSecond, true}};
  for (const Step& s : steps) EXPECT_EQ(limit.Allow(s.now_ns), s.allowed) << s.now_ns;

  RateLimit other;  // each kind has its own slot
  EXPECT_TRUE(other.Allow(6));
}

TEST(RtRateLimit, ThreadsAskingAtOnceGetOneSlot) {
  RateLimit limit;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (limit.Allow(kNsPerSecond)) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
}

TEST(RtVelocityGuard, TripsAboveItsShareOfALimit) {
  const std::vector<double> limit = {2.0, 2.0, 2.0, 2.0};
  struct Case {
    const char* what;
    VelocityGuard guard;
    std::vector<double> dq;
    std::size_t n;
    int tripped;
  };
  const Case cases[] = {
      {"all below", VelocityGuard(0.9), {1.7, -1.79, 0, 1.8}, SIZE_MAX, -1},
      {"exactly at the share", VelocityGuard(0.5), {1.0, -1.0, 1.0, 1.0}, SIZE_MAX, -1},
      {"negative side", VelocityGuard(0.9), {0, 0, -1.81, 0}, SIZE_MAX, 2},
      {"first of several", VelocityGuard(0.9), {0, 1.9, 1.9, 0}, SIZE_MAX, 1},
      {"joint with its own share", VelocityGuard(0.75, 3, 0.55), {1.4, 0, 0, 1.2}, SIZE_MAX, 3},
      {"own share only for that joint", VelocityGuard(0.75, 3, 0.55), {1.2, 0, 0, 1.0}, SIZE_MAX,
       -1},
      {"beyond n not looked at", VelocityGuard(0.9), {0, 0, 0, 5.0}, 3, -1},
      {"short velocity vector", VelocityGuard(0.9), {0, 0}, SIZE_MAX, -1},
      {"not a number trips nothing", VelocityGuard(0.9), {kNaN, 0, 0, 0}, SIZE_MAX, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.guard.FirstTripped(c.dq, limit, c.n), c.tripped) << c.what;
    EXPECT_EQ(c.guard.Tripped(c.dq, limit, c.n), c.tripped >= 0) << c.what;
  }
}

TEST(RtVelocityGuard, CountsItsWarningsByTheOwnersRule) {
  // Two arms, four joints each, the guard at 0.9 of 2 rad/s: joint 1 fast on
  // both arms, joint 3 on the second only (its limit vector is shorter for
  // the first arm, which has no joint 3 to judge).
  const std::vector<double> limit_a = {2.0, 2.0, 2.0};
  const std::vector<double> limit_b = {2.0, 2.0, 2.0, 2.0};
  const std::vector<double> dq_a = {0.0, 1.9, 0.0, 5.0};
  const std::vector<double> dq_b = {0.0, -1.9, 1.7, 1.81};
  const std::array<GuardedArm, 2> arms{{{&dq_a, &limit_a}, {&dq_b, &limit_b}}};
  const VelocityGuard guard(0.9);
  struct Case {
    GuardWarnings rule;
    std::size_t n;
    std::size_t warnings;
  };
  const Case cases[] = {
      {GuardWarnings::kOnePerStep, SIZE_MAX, 1},
      {GuardWarnings::kOnePerFastJoint, SIZE_MAX, 2},
      {GuardWarnings::kOnePerFastJointOfArm, SIZE_MAX, 3},
      {GuardWarnings::kOnePerFastJointOfArm, 2, 2},
      {GuardWarnings::kOnePerFastJoint, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard.Warnings(arms, c.rule, c.n), c.warnings)
        << static_cast<int>(c.rule) << " n=" << c.n;
  }
  const std::vector<double> still = {0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(guard.Warnings(std::array<GuardedArm, 1>{{{&still, &limit_b}}},
                           GuardWarnings::kOnePerStep),
            0u);
}

TEST(RtCommandLimiter, CartesianBoundsComeFromTheSlowestArmJoint) {
  // Robot joint order: an external axis first, which does not count.
  const CartesianBounds b = CartesianBoundsOf({0.8, 2.1, 2.1, 2.6, 2.6, 3.9, 3.9, 3.9}, 1);
  EXPECT_DOUBLE_EQ(b.angular, 2.1);
  EXPECT_DOUBLE_EQ(b.linear, 2.1 * oxbrin::qev::rt::kCartesianLeverM);
  const CartesianBounds odd = CartesianBoundsOf({kNaN, 0.0, -1.0, 1.5, kInf}, 0);
  EXPECT_DOUBLE_EQ(odd.angular, 1.5);
  const CartesianBounds none = CartesianBoundsOf({}, 0);
  EXPECT_EQ(none.linear, 0.0);
  EXPECT_EQ(none.angular, 0.0);
}

class CartesianLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limiter.SetBounds({1.0, 2.0}, 0.5);  // commands up to 0.5 m/s and 1 rad/s
    limiter.Reset(start, now);
  }
  // Runs one call `dt` after the last one.
  oxbrin::qev::rt::LimitOutcome Call(const Pose& target, const Twist& vel = kStill,
                                int64_t dt = kCommandPeriodNs) {
    now += dt;
    return limiter.Limit(target, vel, now);
  }

  CartesianCommandLimiter limiter;
  const Pose start{0.4, 0.0, 0.3, 1, 0, 0, 0};
  int64_t now = 7 * kNsPerSecond;
};

TEST_F(CartesianLimiterTest, TargetsWithinReachGoOutUnchanged) {
  const Pose near{0.4003, -0.0002, 0.3001, 0.99999992, 0.0004, 0, 0};  // 0.8 mrad
  const Twist vel{0.3, 0, 0, 0, 0.5, 0};
  const auto out = Call(near, vel);
  EXPECT_EQ(out.result, LimitResult::kPassed);
  EXPECT_FALSE(out.warn);
  EXPECT_EQ(limiter.pose(), near);  // bit for bit: the law's target as it is
  EXPECT_EQ(limiter.velocity(), vel);
}

TEST_F(CartesianLimiterTest, AJumpIsFollowedAtTheBoundAndNeverJumps) {
  const Pose far{0.6, 0.0, 0.3, 1, 0, 0, 0};  // 200 mm away
  Pose last = start;
  int calls = 0, warnings = 0;
  while (limiter.pose() != far && calls < 1000) {
    const auto out = Call(far);
    ++calls;
    warnings += out.warn;
    EXPECT_LE(Dist(limiter.pose(), last), 0.5e-3 + 1e-12);
    last = limiter.pose();
  }
  // 0.2 m at 0.5 m/s: 400 periods (one more for the rounding left over).
  EXPECT_NEAR(calls, 400, 1);
  EXPECT_EQ(warnings, 1) << "one warning a second while limiting";
}

TEST_F(CartesianLimiterTest, ATurnIsFollowedAtTheAngularBound) {
  const Eigen::Quaterniond turned(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  const Pose target{0.4, 0.0, 0.3, turned.w(), turned.x(), turned.y(), turned.z()};
  for (int i = 0; i < 10; ++i) {
    const Pose before = limiter.pose();
    EXPECT_EQ(Call(target).result, LimitResult::kLimited);
    EXPECT_NEAR(Angle(before, limiter.pose()), 1e-3, 1e-9);
  }
  EXPECT_NEAR(Angle(limiter.pose(), target), M_PI / 2 - 10e-3, 1e-9);
  // Written with the other sign, the same orientation turns the short way.
  const Pose flipped{0.4, 0.0, 0.3, -turned.w(), -turned.x(), -turned.y(), -turned.z()};
  const Pose before = limiter.pose();
  Call(flipped);
  EXPECT_NEAR(Angle(before, limiter.pose()), 1e-3, 1e-9);
}

TEST_F(CartesianLimiterTest, VelocityFeedForwardIsSaturatedKeepingItsDirection) {
  const Twist fast{3.0, 4.0, 0, 0, 0, -5.0};
  EXPECT_EQ(Call(start, fast).result, LimitResult::kLimited);
  const Twist& v = limiter.velocity();
  EXPECT_NEAR(v[0], 0.3, 1e-12);
  EXPECT_NEAR(v[1], 0.4, 1e-12);
  EXPECT_NEAR(v[5], -1.0, 1e-12);
  EXPECT_EQ(limiter.pose(), start);
}

TEST_F(CartesianLimiterTest, TheBoundIsOneOfTimeNotOfSteps) {
  const Pose far{1.4, 0.0, 0.3, 1, 0, 0, 0};
  // A scheduler catching up: 200 steps within 10 ms.
  for (int i = 0; i < 200; ++i) Call(far, kStill, 50000);
  EXPECT_LE(Dist(limiter.pose(), start), 0.5 * 0.010 + 1e-12);
  EXPECT_GE(Dist(limiter.pose(), start), 0.5 * 0.010 - 1e-12);

  // After a pause the arm starts from rest: one period's reach at most,
  // then what is left of the credit kept.
  const Pose before = limiter.pose();
  Call(far, kStill, kNsPerSecond);
  EXPECT_NEAR(Dist(limiter.pose(), before), 0.5e-3, 1e-12);
  const Pose next = limiter.pose();
  Call(far, kStill, 0);
  EXPECT_NEAR(Dist(limiter.pose(), next), 0.5e-3 * (1e-9 * kCommandCreditNs - 1e-3) / 1e-3, 1e-9);
  // A clock that seems to go back gives no reach at all.
  const Pose again = limiter.pose();
  Call(far, kStill, -kNsPerMs);
  EXPECT_EQ(limiter.pose(), again);
}

TEST_F(CartesianLimiterTest, AJitteryLoopCostsAMotionWithinTheBoundNothing) {
  // A target moving at 0.3 m/s (the bound is 0.5), one period's motion per
  // step, with steps alternately late and early (1.9 ms, then 0.1 ms): every
  // command goes out as it came, the joint check included.
  CartesianCommandLimiter::ArmJacobian J = CartesianCommandLimiter::ArmJacobian::Zero();
  for (int i = 0; i < 6; ++i) J(i, i) = 1.0;
  limiter.SetJointLimits({1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 0.5);
  Pose target = start;
  for (int i = 0; i < 200; ++i) {
    target[0] += 0.3e-3;
    now += i % 2 == 0 ? 1900000 : 100000;
    ASSERT_EQ(limiter.Limit(target, kStill, now, &J).result, LimitResult::kPassed) << i;
    ASSERT_EQ(limiter.pose(), target);
  }
  // Steps back to back still share the time they took: after 100 steps in
  // 5 ms, the command is no farther than the bound allows in 5 ms and the
  // credit the loop had saved.
  const Pose before = limiter.pose();
  for (int i = 0; i < 100; ++i) {
    target[0] += 0.4e-3;
    Call(target, kStill, 50000);
  }
  EXPECT_LE(Dist(limiter.pose(), before), 0.5 * (0.005 + 1e-9 * kCommandCreditNs) + 1e-12);
}

TEST_F(CartesianLimiterTest, NonFiniteTargetsHoldTheLastCommandThenGiveUp) {
  Call(Pose{0.4001, 0, 0.3, 1, 0, 0, 0}, Twist{0.1, 0, 0, 0, 0, 0});
  const Pose held = limiter.pose();
  const Pose bad[] = {{kNaN, 0, 0.3, 1, 0, 0, 0}, {0.4, kInf, 0.3, 1, 0, 0, 0},
                      {0.4, 0, 0.3, 0, 0, 0, 0}};
  int warnings = 0;
  for (uint32_t i = 1; i < kMaxHeldCycles; ++i) {
    const auto out = Call(bad[i % 3]);
    ASSERT_EQ(out.result, LimitResult::kHeld) << i;
    warnings += out.warn;
    ASSERT_EQ(limiter.pose(), held);
    ASSERT_EQ(limiter.velocity(), kStill);
  }
  EXPECT_EQ(warnings, 1) << "999 ms of held targets: one warning";
  EXPECT_EQ(Call(bad[0]).result, LimitResult::kGiveUp);

  // A finite target ends the run; a non-finite velocity holds as well.
  limiter.Reset(start, now);
  EXPECT_EQ(Call(start, Twist{kNaN, 0, 0, 0, 0, 0}).result, LimitResult::kHeld);
  EXPECT_EQ(Call(start).result, LimitResult::kPassed);
  EXPECT_EQ(limiter.held_run(), 0u);
}

TEST_F(CartesianLimiterTest, WithTheArmsJacobianNoJointIsAskedBeyondItsBound) {
  limiter.SetBounds({10.0, 10.0}, 1.0);  // the TCP bounds out of the way
  limiter.SetJointLimits({0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2}, 1.0);
  // Joints 1 to 6 move the TCP along x, y, z and turn it about them; joint 7 does nothing.
  CartesianCommandLimiter::ArmJacobian J = CartesianCommandLimiter::ArmJacobian::Zero();
  for (int i = 0; i < 6; ++i) J(i, i) = 1.0;
  const Pose ahead{0.401, 0.0, 0.3, 1, 0, 0, 0};  // 1 mm along x
  EXPECT_EQ(Call(ahead, Twist{0.5, 0, 0, 0, 0, 0}).result, LimitResult::kPassed)
      << "without the Jacobian only the TCP bounds count";
  limiter.Reset(start, now);
  now += kCommandPeriodNs;
  EXPECT_EQ(limiter.Limit(ahead, Twist{0.5, 0, 0, 0, 0, 0}, now, &J).result, LimitResult::kLimited);
  EXPECT_NEAR(Dist(limiter.pose(), start), 0.2e-3, 1e-12) << "joint 1 reaches 0.2 mrad a period";
  EXPECT_NEAR(limiter.velocity()[0], 0.2, 1e-12);

  // At a singular pose the step that needs the lost direction does not move at all.
  CartesianCommandLimiter::ArmJacobian singular = J;
  singular.row(0).setZero();
  limiter.Reset(start, now);
  now += kCommandPeriodNs;
  limiter.Limit(ahead, kStill, now, &singular);
  EXPECT_EQ(limiter.pose(), start);
}

TEST(RtCommandLimiter, WithoutALastCommandAFiniteTargetPasses) {
  CartesianCommandLimiter limiter;
  limiter.SetBounds({1.0, 1.0});
  const Pose bad{kNaN, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(limiter.Limit(bad, kStill, 0).result, LimitResult::kHeld);
  EXPECT_FALSE(limiter.has_command());
  const Pose p{1, 2, 3, 1, 0, 0, 0};
  EXPECT_EQ(limiter.Limit(p, kStill, 1).result, LimitResult::kPassed);
  EXPECT_TRUE(limiter.has_command());
  EXPECT_EQ(limiter.pose(), p);
}

TEST(RtCommandLimiter, KeptCommandsStayWhereTheyWereAndResumeWithinTheBound) {
  // A command running after a far target, then 150 steps kept (the box's
  // states stale): each goes out where the last one was, at rest; the run
  // of held targets is left alone. The first command after them moves one
  // period's worth, not the 150 periods that passed.
  CartesianCommandLimiter limiter;
  limiter.SetBounds({1.0, 1.0}, 1.0);
  const Pose start{0, 0, 0, 1, 0, 0, 0};
  const Pose far{1, 0, 0, 1, 0, 0, 0};
  const Twist ahead{1, 0, 0, 0, 0, 0};
  limiter.Reset(start, 0);
  int64_t now = 0;
  for (int k = 0; k < 10; ++k) limiter.Limit(far, ahead, now += kNsPerMs);
  EXPECT_EQ(limiter.Limit({kNaN, 0, 0, 1, 0, 0, 0}, ahead, now += kNsPerMs).result,
            LimitResult::kHeld);
  const Pose kept = limiter.pose();
  for (int k = 0; k < 150; ++k) {
    EXPECT_EQ(limiter.Keep(now += kNsPerMs).result, LimitResult::kPassed);
    EXPECT_EQ(limiter.pose(), kept);
    EXPECT_EQ(limiter.velocity(), kStill);
  }
  EXPECT_EQ(limiter.held_run(), 1u);
  limiter.Limit(far, ahead, now += kNsPerMs);
  EXPECT_NEAR(Dist(limiter.pose(), kept), 1e-3, 1e-9);
}

TEST(RtCommandLimiter, JointStepsScaleAsOneTowardTheTarget) {
  JointCommandLimiter limiter;
  limiter.SetLimits({2.0, 1.0, 4.0}, 0.5);  // 1, 0.5 and 2 rad/s
  int64_t now = 0;
  limiter.Reset({0.0, 0.0, 0.0}, now);
  const std::vector<double> target = {0.1, 0.1, 0.0};
  const std::vector<double> vel = {3.0, -0.2};  // shorter: the third counts as zero

  now += kCommandPeriodNs;
  const auto out = limiter.Limit(target, vel, now);
  EXPECT_EQ(out.result, LimitResult::kLimited);
  EXPECT_TRUE(out.warn);
  // Joint 2 needs the most of its reach (0.1 against 0.0005): both move by 0.0005.
  EXPECT_NEAR(limiter.position()[0], 0.0005, 1e-15);
  EXPECT_NEAR(limiter.position()[1], 0.0005, 1e-15);
  EXPECT_EQ(limiter.position()[2], 0.0);
  EXPECT_EQ(limiter.velocity(), (std::vector<double>{1.0, -0.2, 0.0}));

  // Reached in 200 periods all told, never faster than a joint's bound.
  std::vector<double> last = limiter.position();
  int calls = 1;
  while (limiter.position() != target && calls < 1000) {
    now += kCommandPeriodNs;
    limiter.Limit(target, {}, now);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_LE(std::fabs(limiter.position()[i] - last[i]), limiter.bounds()[i] * 1e-3 + 1e-15);
    }
    last = limiter.position();
    ++calls;
  }
  EXPECT_EQ(calls, 200);

  // A jittery loop (1.9 ms, then 0.1 ms) costs a motion within the bounds
  // nothing: each joint at 0.6 of its bound goes out as it came.
  std::vector<double> moving = target;
  for (int i = 0; i < 100; ++i) {
    for (std::size_t j = 0; j < 3; ++j) moving[j] += 0.6e-3 * limiter.bounds()[j];
    now += i % 2 == 0 ? 1900000 : 100000;
    ASSERT_EQ(limiter.Limit(moving, {}, now).result, LimitResult::kPassed) << i;
  }

  // Non-finite or short targets hold the last command.
  now += kCommandPeriodNs;
  EXPECT_EQ(limiter.Limit({kNaN, 0, 0}, {}, now).result, LimitResult::kHeld);
  EXPECT_EQ(limiter.Limit({0.0, 0.0}, {}, now).result, LimitResult::kHeld);
  EXPECT_EQ(limiter.position(), moving);
  EXPECT_EQ(limiter.velocity(), (std::vector<double>{0, 0, 0}));
}

// A command whose feed-forward is not finite is held like a non-finite
// target, in the same run; the rule every class applies warns once a second
// and ends the run with its text.
TEST(HeldRunRule, FeedForwardAndTargetsShareOneRunAndItsEnd) {
  JointCommandLimiter limiter;
  limiter.SetLimits({2.0, 2.0});
  limiter.Reset({0.1, 0.2}, 0);
  int64_t now = 0;
  std::vector<double> acc{1.0, kInf};
  now += kCommandPeriodNs;
  auto out = oxbrin::qev::rt::LimitWithFeedForward(limiter, std::vector<double>{0.15, 0.2},
                                                   std::vector<double>{1.0, 0.0}, acc, now);
  EXPECT_EQ(out.result, LimitResult::kHeld);
  EXPECT_TRUE(out.warn);
  EXPECT_EQ(acc, (std::vector<double>{0.0, 0.0}));  // a held command carries no feed-forward
  EXPECT_EQ(limiter.position(), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(limiter.velocity(), (std::vector<double>{0.0, 0.0}));

  int warnings = 0;
  std::string ended;
  for (uint32_t i = 2; i <= kMaxHeldCycles; ++i) {
    now += kCommandPeriodNs;
    std::vector<double> bad_acc{kNaN, 0.0};
    out = i % 2 == 0 ? limiter.Limit({kNaN, 0.2}, {}, now)
                     : oxbrin::qev::rt::LimitWithFeedForward(
                           limiter, std::vector<double>{0.1, 0.2}, std::vector<double>{},
                           bad_acc, now);
    warnings += out.warn ? 1 : 0;
    try {
      oxbrin::qev::rt::CheckHeldRun(out, "[tag]", "SN-1");
    } catch (const oxbrin::qev::rt::NonFiniteTargets& e) {
      ended = e.what();
      EXPECT_EQ(i, kMaxHeldCycles);
    }
  }
  EXPECT_EQ(out.result, LimitResult::kGiveUp);
  EXPECT_EQ(ended, "[tag] Targets of robot SN-1 not finite for 1000 cycles in a row.");
  EXPECT_EQ(warnings, 0);  // one second has not passed since the first
  // A finite command ends the run.
  now += kCommandPeriodNs;
  std::vector<double> zero{0.0, 0.0};
  EXPECT_EQ(oxbrin::qev::rt::LimitWithFeedForward(limiter, std::vector<double>{0.1, 0.2},
                                                  std::vector<double>{}, zero, now)
                .result,
            LimitResult::kPassed);
  EXPECT_EQ(limiter.held_run(), 0u);
}

}  // namespace
