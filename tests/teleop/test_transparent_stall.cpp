// A stall of the computer under a transparent pair, with a hand moving the
// leader: the pair's step is held up for 300 ms, then the missed ticks run
// back to back as the scheduler runs them. The hand feels no more than the
// force the stall itself built up (its spring stretched while the arm stood
// still), the arm never runs past the hand, and the pair ends where the hand
// took it: the bodies do not integrate the time that the stall took a
// second time.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "teleop/client/transparent_lan_client.h"
#include "tests/common/sanitizer.h"
#include "step_time_util.h"
#include "teleop_test_util.h"
#include "wan_client_fixture.h"

namespace {

using oxbrin::qev::ZeroFTSensor;
using oxbrin::qev::rt::MonotonicNs;
using oxbrin::qev::rt::StepTime;
using oxbrin::qev_client::TransparentLANClient;
using oxbrin::test::kLoopback;
using oxbrin::test::SimRobots;
using oxbrin::test::TickLoop;
using oxbrin::test::WaitFor;

constexpr double kHandStiffness = 3000.0;  // N/m
constexpr int kStallMs = 300;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Where the hand's point is along its line `t` seconds after it took the
// arm: it speeds up to `speed` over 0.2 s, goes on until `move_s`, and slows
// down to rest over 0.2 s.
double HandTravel(double t, double speed, double move_s) {
  constexpr double ramp = 0.2;
  const double a = speed / ramp;
  const double up = std::clamp(t, 0.0, ramp);
  const double down = std::clamp(t - move_s, 0.0, ramp);
  return 0.5 * a * up * up + speed * std::clamp(t - ramp, 0.0, move_s - ramp) + speed * down -
         0.5 * a * down * down;
}

// The hand on the leader, pulling its TCP along world `dir` (+1/-1 along y),
// and a record of what it feels: every 1 ms the hand's point, the TCP and
// the hand's pull on the TCP (the leader's measured external force, world
// frame), each along the hand's line.
class Hand {
 public:
  struct Sample {
    int64_t ns;
    double hand_s;  // seconds along the hand's path
    double point, tcp, force;
  };

  Hand(oxbrin::sim::SimRobot& arm, double dir, double speed, double move_s)
      : arm_(arm), dir_(dir), from_(oxbrin::test::TcpPosition(arm)) {
    oxbrin::sim::SimHand hand;
    hand.stiffness = kHandStiffness;
    const auto from = from_;
    hand.tcp_path = [this, from, dir, speed, move_s](double t) {
      const double s = HandTravel(t, speed, move_s);
      point_ = s;
      hand_s_ = t;
      return std::array<double, 7>{from[0], from[1] + dir * s, from[2], 0, 0, 0, 0};
    };
    arm_.StartHand(hand);
    sampler_ = std::thread([this] { Run(); });
  }
  ~Hand() { Stop(); }
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    arm_.StopHand();
  }
  double hand_s() const { return hand_s_; }
  std::vector<Sample> samples() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }

 private:
  void Run() {
    while (!stop_) {
      const auto s = arm_.snapshot();
      const double point = point_;
      // The measured wrench is in the TCP frame: its force turned to the
      // world's y axis (quaternion w x y z at 3..6).
      const double w = s.tcp_pose[3], x = s.tcp_pose[4], y = s.tcp_pose[5], z = s.tcp_pose[6];
      const auto& f = s.ext_wrench_in_tcp_raw;
      const double fy = 2.0 * (x * y + w * z) * f[0] + (1.0 - 2.0 * (x * x + z * z)) * f[1] +
                        2.0 * (y * z - w * x) * f[2];
      {
        std::lock_guard<std::mutex> lock(mu_);
        samples_.push_back(
            {MonotonicNs(), hand_s_.load(), point, dir_ * (s.tcp_pose[1] - from_[1]), dir_ * fy});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  oxbrin::sim::SimRobot& arm_;
  const double dir_;
  const std::array<double, 3> from_;
  std::atomic<double> point_{0.0}, hand_s_{0.0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread sampler_;
};

// What the hand felt about a stall of the loop.
struct Felt {
  bool as_scripted = false;  // the loop stood still, the hand went on, the burst ran at once
  double quiet_min_n = 0.0;  // the least pull while the hand moved the pair before
  double stall_n = 0.0;      // the hand's spring stretched by the stall, times its stiffness
  double peak_n = 0.0;       // the largest pull from the stall on
  double least_n = 0.0;      // the least pull from the stall on, while the hand moved
  // How far the TCP was ahead of the hand's point along its line (m; below
  // zero it trails the point): at most while the hand moved the pair before,
  // and from the stall on.
  double quiet_ahead_m = 0.0;
  double ahead_m = 0.0;
  std::string Describe() const {
    return "stall force " + std::to_string(stall_n) + " N, peak " + std::to_string(peak_n) +
           " N, least " + std::to_string(least_n) + " N (quiet least " +
           std::to_string(quiet_min_n) + " N); TCP ahead of the hand's point by " +
           std::to_string(ahead_m * 1e3) + " mm (quiet " + std::to_string(quiet_ahead_m * 1e3) +
           " mm)";
  }
};

// Runs the hand over the arm at `speed` for `move_s`, holds the loop for
// the stall at 0.5 s of it, and returns what the hand felt until 1 s after
// the loop caught up (the hand still moving).
template <typename Loop>
Felt StallUnderTheHand(oxbrin::sim::SimRobot& arm, Loop& loop, double dir, double speed,
                       double move_s) {
  Felt felt;
  Hand hand(arm, dir, speed, move_s);
  const double bound = 30.0 * SanitizerTimeScale();
  if (!WaitFor([&] { return hand.hand_s() >= 0.5; }, bound)) return felt;
  loop.Hold(kStallMs);
  if (!WaitFor([&] { return loop.last_hold().caught_up_ns != 0; }, bound)) return felt;
  const auto held = loop.last_hold();
  const double hand_at_resume = hand.hand_s();
  WaitFor([&] { return hand.hand_s() >= hand_at_resume + 1.0; }, bound);
  hand.Stop();

  const auto samples = hand.samples();
  felt.quiet_min_n = std::numeric_limits<double>::infinity();
  felt.least_n = std::numeric_limits<double>::infinity();
  felt.quiet_ahead_m = -std::numeric_limits<double>::infinity();
  felt.ahead_m = -std::numeric_limits<double>::infinity();
  double hand_at_start = -1.0, hand_at_end = -1.0;
  for (const auto& s : samples) {
    if (s.ns < held.start_ns) {
      if (s.hand_s >= 0.25) {
        felt.quiet_min_n = std::min(felt.quiet_min_n, s.force);
        felt.quiet_ahead_m = std::max(felt.quiet_ahead_m, s.tcp - s.point);
      }
      hand_at_start = s.hand_s;
    } else if (s.ns <= held.caught_up_ns) {
      felt.stall_n = std::max(felt.stall_n, kHandStiffness * (s.point - s.tcp));
      hand_at_end = s.hand_s;
    }
    if (s.ns >= held.start_ns && s.hand_s <= hand_at_resume + 1.0 && s.hand_s < move_s) {
      felt.peak_n = std::max(felt.peak_n, s.force);
      felt.least_n = std::min(felt.least_n, s.force);
      felt.ahead_m = std::max(felt.ahead_m, s.tcp - s.point);
    }
  }
  // The stall happened as scripted: the loop stood still for it, and the
  // hand went on meanwhile (a loaded machine may pause the simulated arm and
  // its hand too) and still moved once the loop had caught up, however long
  // the missed ticks took to run.
  felt.as_scripted = held.resumed_ns - held.start_ns >= (kStallMs - 10) * 1000000LL &&
                     hand_at_start >= 0.0 && hand_at_end - hand_at_start >= 0.8 * kStallMs * 1e-3 &&
                     hand_at_end < move_s;
  if (!felt.as_scripted) {
    std::printf("not a stall as scripted: the loop stood %.1f ms and caught up in %.1f ms; the "
                "hand went from %.3f s to %.3f s of its path\n",
                1e-6 * static_cast<double>(held.resumed_ns - held.start_ns),
                1e-6 * static_cast<double>(held.caught_up_ns - held.resumed_ns), hand_at_start,
                hand_at_end);
  }
  return felt;
}

// The checks on what the hand felt: no more than the stall's own force,
// and an arm that catches up with the hand without running past its point
// (0.5 mm, 1.5 N of its spring). The hand's damper still meets an arm that
// closes the stretch faster than the hand moves: that pull, below zero for
// a moment, is the catch-up, reported with the rest.
void ExpectGentle(const Felt& f) {
  std::printf("%s\n", f.Describe().c_str());
  ::testing::Test::RecordProperty("least_pull_n", std::to_string(f.least_n));
  EXPECT_GT(f.stall_n, 0.0);
  EXPECT_LE(f.peak_n, 1.5 * f.stall_n) << f.Describe();
  EXPECT_LE(f.ahead_m, std::max(0.0, f.quiet_ahead_m) + 0.5e-3)
      << "the arm ran past the hand: " << f.Describe();
}

// A loop that lets the test see the leader's body beside its TCP after each
// step (on the loop's thread).
class LanLoop {
 public:
  explicit LanLoop(TransparentLANClient& c)
      : loop_([this, &c](const StepTime& t) {
          try {
            c.Step(t);
          } catch (const std::exception&) {
            ++errors_;
          }
          const auto& l = c.leader_side();
          const double gap = (l.vb_states.pos - l.tcp_pos).norm();
          if (gap > max_gap_) max_gap_ = gap;
          const auto& cmd = l.limiter.pose();
          const double cmd_gap =
              (Eigen::Vector3d(cmd[0], cmd[1], cmd[2]) - l.tcp_pos).norm();
          if (cmd_gap > max_cmd_gap_) max_cmd_gap_ = cmd_gap;
        }) {}
  void Hold(int ms) {
    loop_.Hold(ms);
  }
  void Lag(int64_t ns) { loop_.Lag(ns); }
  TickLoop::HoldTimes last_hold() const { return loop_.last_hold(); }
  // The largest distance between the leader's body and its TCP since the
  // last call.
  double TakeMaxGap() { return max_gap_.exchange(0.0); }
  // The same for the leader's command (where the limiter sent the arm).
  double TakeMaxCommandGap() { return max_cmd_gap_.exchange(0.0); }
  uint64_t errors() const { return errors_; }
  void Stop() { loop_.Stop(); }

 private:
  std::atomic<double> max_gap_{0.0}, max_cmd_gap_{0.0};
  std::atomic<uint64_t> errors_{0};
  TickLoop loop_;  // last: stopped before the rest goes
};

// Two simulated Tolva4s robots and their LAN pair, initialised (no sensor
// zeroing), started and engaged.
struct EngagedLanPair {
  SimRobots sims;
  std::string leader_sn, follower_sn;
  oxbrin::sim::SimRobot& leader = sims.Add("Tolva4s", &leader_sn);
  oxbrin::sim::SimRobot& follower = sims.Add("Tolva4s", &follower_sn);
  std::unique_ptr<TransparentLANClient> client =
      std::make_unique<TransparentLANClient>(leader_sn, follower_sn, kLoopback);

  EngagedLanPair() {
    client->Init(true, ZeroFTSensor::Disable);
    client->Start();
    client->Engage(true);
  }
};

TEST(TransparentStall, LanPairHeld300msUnderAMovingHand) {
  // The hand moves the leader at 20 mm/s; the pair's step is held 300 ms.
  SKIP_SPEED_CHECK_IF_SANITIZED(
      "the forces on the hand after a stall, which hang on the loop keeping a 1 ms pace before "
      "and after it (there, its steps ran 2-5 ms apart before any stall)");
  EngagedLanPair pair;
  auto& leader = pair.leader;
  TransparentLANClient& c = *pair.client;
  LanLoop loop(c);
  ASSERT_TRUE(WaitFor([&] { return leader.snapshot().motion_commands > 50; }, 5.0));

  // A trial the loaded machine did not stall as scripted is run again (the
  // hand goes back the other way).
  bool judged = false;
  for (int trial = 0; trial < 3 && !judged; ++trial) {
    loop.TakeMaxGap();
    const Felt felt =
        StallUnderTheHand(leader, loop, trial % 2 == 0 ? 1.0 : -1.0, 0.02, 2.0);
    const double gap = loop.TakeMaxGap();
    if (!felt.as_scripted) continue;
    judged = true;
    ExpectGentle(felt);
    // The body stayed by the arm (held, each missed step would have run it
    // a period further ahead under the stretched hand).
    EXPECT_LT(gap, 0.02) << "the leader's body ran " << gap * 1e3 << " mm ahead of its TCP";
    ASSERT_TRUE(oxbrin::test::TcpComesToRest(leader));
  }
  EXPECT_TRUE(judged) << "no stall happened as scripted";
  EXPECT_TRUE(c.running());
  EXPECT_FALSE(c.any_fault());
  EXPECT_EQ(loop.errors(), 0u);
  loop.Stop();
  c.Stop();
}

TEST(TransparentStall, LanLeaderLinkHeld500msUnderAPullingHand) {
  // The link to the leader's box stalls for 500 ms while a hand pulls the
  // leader with a held force: no state record renews and no command reaches
  // the box (the arm stands on its last one), while the pair's steps run on
  // time. A step on a record the box no longer renews drives no body, so the
  // command stays by the arm: a body integrating the stale force would walk
  // it away at the limiter's bound, and the box's impedance would chase the
  // jump once the link heals.
  constexpr int64_t kHoldNs = 500 * 1000000LL;
  std::atomic<int64_t> hold_until{0};  // declared first: the box's hook outlives the box
  EngagedLanPair pair;
  auto& leader = pair.leader;
  TransparentLANClient& c = *pair.client;
  LanLoop loop(c);
  ASSERT_TRUE(WaitFor([&] { return leader.snapshot().motion_commands > 50; }, 5.0));
  // The stalled link toward the box: a command that arrives in the stall
  // holds the box's listener until the stall ends.
  leader.SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands&) {
    while (MonotonicNs() < hold_until.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The hand's pull: held, so the states before and after the stall carry
  // the same force (the pair moves under it at over 0.1 m/s).
  leader.ApplyExternalWrench({0, 3, 0, 0, 0, 0}, kInfinity, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  leader.ResetPeakSpeed();
  const double gap_before = loop.TakeMaxCommandGap();
  const int64_t start = MonotonicNs();
  leader.SilenceAll(true);
  hold_until = start + kHoldNs;
  while (MonotonicNs() < start + kHoldNs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double gap = loop.TakeMaxCommandGap();
  leader.SilenceAll(false);
  // The arm settles on the commands that follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto snap = leader.snapshot();
  leader.ApplyExternalWrench({0, 0, 0, 0, 0, 0}, 0.0, true);
  leader.SetMotionCommandHook({});

  ::testing::Test::RecordProperty("stall_command_tcp_gap_mm", std::to_string(gap * 1e3));
  ::testing::Test::RecordProperty("peak_joint_speed_share", std::to_string(snap.peak_speed_share));
  std::printf("command-TCP gap %.1f mm before the stall, %.1f mm in it; peak joint speed share "
              "%.3f (joint %d)\n",
              gap_before * 1e3, gap * 1e3, snap.peak_speed_share, snap.peak_speed_joint);
  EXPECT_LT(gap, 0.010) << "the command walked away from the arm in the stall";
  EXPECT_LT(snap.peak_speed_share, 1.0);
  EXPECT_FALSE(c.any_fault());
  loop.Stop();
  c.Stop();
}

TEST(TransparentStall, WanLeaderSiteHeld300msUnderAMovingHand) {
  // The hand moves the leader at 60 mm/s; the leader site's step is held
  // 300 ms.
  SKIP_SPEED_CHECK_IF_SANITIZED(
      "the forces on the hand after a stall of one site, which hang on both sites' loops and "
      "their link keeping a 1 ms pace");
  oxbrin::test::WanPair p;
  p.RunEngaged();
  ASSERT_TRUE(oxbrin::test::TcpComesToRest(*p.follower));
  auto offset = [&] {
    const auto l = oxbrin::test::TcpPosition(*p.leader);
    const auto f = oxbrin::test::TcpPosition(*p.follower);
    return Eigen::Vector3d(f[0] - l[0], f[1] - l[1], f[2] - l[2]);
  };
  // How long the follower has gone without a fresh sample of the leader,
  // every millisecond.
  struct Silence {
    int64_t ns, ms;
  };
  std::mutex silence_mu;
  std::vector<Silence> silences;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const int64_t ms = oxbrin::test::EpochMs() - p.F().peer_timestamp_ms();
      {
        std::lock_guard<std::mutex> lock(silence_mu);
        silences.push_back({MonotonicNs(), ms});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The longest silence in [from_ns, to_ns].
  auto longest_silence = [&](int64_t from_ns, int64_t to_ns) {
    std::lock_guard<std::mutex> lock(silence_mu);
    int64_t most = 0;
    for (const Silence& s : silences) {
      if (s.ns >= from_ns && s.ns <= to_ns) most = std::max(most, s.ms);
    }
    return most;
  };

  bool judged = false;
  for (int trial = 0; trial < 3 && !judged; ++trial) {
    const Eigen::Vector3d offset0 = offset();
    const int64_t trial_ns = MonotonicNs();
    const Felt felt =
        StallUnderTheHand(*p.leader, *p.leader_stepper, trial % 2 == 0 ? 1.0 : -1.0, 0.06, 1.6);
    if (!felt.as_scripted) continue;
    judged = true;
    ExpectGentle(felt);
    // 2.5 s after the stall both arms rest where the hand left the leader.
    const int64_t caught_up = p.leader_stepper->last_hold().caught_up_ns;
    while (MonotonicNs() < caught_up + 2500 * 1000000LL) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both sites' bodies integrate the real time that passes, the leader's
    // burst too, and nothing of the stall: they stay together.
    const double off_mm = (offset() - offset0).norm() * 1e3;
    ::testing::Test::RecordProperty("follower_leader_offset_mm", std::to_string(off_mm));
    // A link that the loaded machine held up (outside the stall and its
    // catch-up burst) for longer than a peer's wrench applies drops the
    // leader's wrench at the follower while the leader's body moves on (and
    // beyond the latency limit disengages the follower, whose body starts
    // again from its arm): the pair then parts for that reason, not the
    // stall's.
    const auto held = p.leader_stepper->last_hold();
    const int64_t end_ns = MonotonicNs();
    const int64_t silent_ms = std::max(longest_silence(trial_ns, held.start_ns),
                                       longest_silence(held.caught_up_ns + 20 * 1000000LL, end_ns));
    ::testing::Test::RecordProperty("link_silence_ms", std::to_string(silent_ms));
    std::printf("follower's offset from the leader moved %.1f mm; the link was silent up to %lld "
                "ms outside the stall\n",
                off_mm, static_cast<long long>(silent_ms));
    if (silent_ms <= oxbrin::qev_client::kMaxPeerWrenchAgeMs) {
      EXPECT_LT(off_mm, 20.0);
    }
  }
  watching = false;
  watcher.join();
  EXPECT_TRUE(judged) << "no stall happened as scripted";
  EXPECT_TRUE(p.L().running());
  EXPECT_TRUE(p.F().running());
  EXPECT_TRUE(p.F().engaged());
}


TEST(TransparentStall, ALanPairBehindItsPaceForGoodFollowsAsOnItsPace) {
  // Every step of the pair's loop starts 3 (10) ms after its tick, one
  // period after the step before, for as long as the loop runs (a loaded
  // machine that never catches up). Such steps are late, not a burst of
  // missed ticks: the bodies integrate each of them, the follower follows
  // the hand that moves the leader 30 mm, and both arms stay below their
  // speed limits.
  for (const int lag_ms : {3, 10}) {
    SCOPED_TRACE(::testing::Message() << "steps " << lag_ms << " ms behind their ticks");
    EngagedLanPair pair;
    TransparentLANClient& c = *pair.client;
    LanLoop loop(c);
    ASSERT_TRUE(WaitFor([&] { return pair.leader.snapshot().motion_commands > 50; }, 5.0));
    loop.Lag(lag_ms * oxbrin::qev::rt::kNsPerMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.leader.ResetPeakSpeed();
    pair.follower.ResetPeakSpeed();
    const auto from = oxbrin::test::TcpPosition(pair.follower);
    loop.TakeMaxGap();
    {
      Hand hand(pair.leader, 1.0, 0.03, 1.0);
      WaitFor([&] { return hand.hand_s() >= 1.4; }, 30.0 * SanitizerTimeScale());
      EXPECT_TRUE(oxbrin::test::TcpComesToRest(pair.follower));
    }
    const double followed = oxbrin::test::TcpPosition(pair.follower)[1] - from[1];
    const double gap = loop.TakeMaxGap();
    const auto leader = pair.leader.snapshot();
    const auto follower = pair.follower.snapshot();
    ::testing::Test::RecordProperty("peak_joint_speed_share_" + std::to_string(lag_ms) + "ms",
                                    std::to_string(std::max(leader.peak_speed_share,
                                                            follower.peak_speed_share)));
    std::printf("%d ms behind: follower followed %.1f mm, leader's body at most %.1f mm from its "
                "TCP; peak joint speed share leader %.3f (joint %d), follower %.3f (joint %d)\n",
                lag_ms, followed * 1e3, gap * 1e3, leader.peak_speed_share,
                leader.peak_speed_joint + 1, follower.peak_speed_share,
                follower.peak_speed_joint + 1);
    EXPECT_GT(followed, 0.02) << "the follower stood still";
    EXPECT_LT(leader.peak_speed_share, 1.0);
    EXPECT_LT(follower.peak_speed_share, 1.0);
    EXPECT_FALSE(c.any_fault());
    EXPECT_EQ(loop.errors(), 0u);
    loop.Stop();
    c.Stop();
  }
}

TEST(TransparentStall, ASilentLeaderBoxGetsNoCommandThatRanAwayFromItsArm) {
  // A huge user force throws the bodies away from the arms for 30 ms: the
  // commands run after them at the limiters' bound. Then the leader's box
  // falls silent for 150 ms while the pair's loop runs on its pace: its link
  // stalls (no state renews, no command arrives), or its own tick is held
  // up (a loaded machine starving the simulated box: no state, no motion).
  // A step on states the box no longer renews keeps the last command, so
  // the box finds the command where the arm stood when it comes back. A
  // command that went on toward the far target walked 70 mm away in the
  // silence, and the arm chased it in one jump: joint 2 went over its
  // speed limit (2.10-2.13 rad/s against 2.1), without any stall of the loop.
  constexpr int kSilentMs = 150;
  enum class Silence { kLink, kTick };
  for (const Silence kind : {Silence::kLink, Silence::kTick}) {
    const char* what = kind == Silence::kLink ? "link stalled" : "tick held up";
    SCOPED_TRACE(what);
    std::atomic<int64_t> hold_until{0};  // declared first: the box's hooks outlive the box
    std::atomic<bool> hold_tick{false};
    EngagedLanPair pair;
    auto& leader = pair.leader;
    TransparentLANClient& c = *pair.client;
    LanLoop loop(c);
    ASSERT_TRUE(WaitFor([&] { return leader.snapshot().motion_commands > 50; }, 5.0));
    if (kind == Silence::kLink) {
      // A command that arrives in the stall holds the box's listener until
      // the stall ends.
      leader.SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands&) {
        while (MonotonicNs() < hold_until.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    } else {
      // The box's tick asks the hand's path for its point once a tick: a
      // path that sleeps holds the tick up. The hand pulls nothing.
      oxbrin::sim::SimHand hand;
      hand.stiffness = 1e-9;
      const auto at = oxbrin::test::TcpPosition(leader);
      hand.tcp_path = [&hold_tick, at, ms = kSilentMs](double) {
        if (hold_tick.exchange(false)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return std::array<double, 7>{at[0], at[1], at[2], 0, 0, 0, 0};
      };
      leader.StartHand(hand);
    }
    c.SetRepulsiveForce({1e6, 0, 0}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.SetRepulsiveForce({0, 0, 0}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    leader.ResetPeakSpeed();
    const double gap_before = loop.TakeMaxCommandGap();
    const int64_t start = MonotonicNs();
    if (kind == Silence::kLink) {
      leader.SilenceAll(true);
      hold_until = start + kSilentMs * 1000000LL;
    } else {
      hold_tick = true;
    }
    while (MonotonicNs() < start + kSilentMs * 1000000LL) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double gap = loop.TakeMaxCommandGap();
    leader.SilenceAll(false);
    // The arm settles on the commands that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto snap = leader.snapshot();
    leader.SetMotionCommandHook({});
    leader.StopHand();
    ::testing::Test::RecordProperty(std::string("peak_joint_speed_share_") +
                                        (kind == Silence::kLink ? "link" : "tick"),
                                    std::to_string(snap.peak_speed_share));
    std::printf("%s: command-TCP gap %.1f mm before, %.1f mm in the silence; peak joint speed "
                "share %.3f (joint %d)\n",
                what, gap_before * 1e3, gap * 1e3, snap.peak_speed_share,
                snap.peak_speed_joint + 1);
    // Before the states go stale (kStateStaleNs) the command may run on for
    // up to 20 ms at its bound (under 10 mm), never further.
    EXPECT_LT(gap, gap_before + 0.01) << "the command walked away from the arm in the silence";
    EXPECT_LT(snap.peak_speed_share, 1.0);
    EXPECT_FALSE(c.any_fault());
    loop.Stop();
    c.Stop();
  }
}

}  // namespace
