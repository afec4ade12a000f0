// Two JointTeleopWAN sites in one process, each with its own simulated arm,
// joined over TCP on 127.0.0.1 the way two sites are: the client site starts
// where it stands, the server site synchronises its pose with it; then
// activation from either site, an arm guided by hand and followed by the
// other, the velocity guard at one site ending the coupling at both, and a
// site that stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "teleop/joint_teleop_wan.h"
#include "tests/common/sanitizer.h"
#include "joint_wan_test_util.h"
#include "teleop_test_util.h"
#include "teleop/rt/command_limiter.h"
#include "zul_msgs/msg/MotionCommands.h"

namespace oxbrin {
namespace {

using qev::JointTeleopWAN;
using test::Hand;
using test::LogCapture;
using test::WaitFor;

const std::string kTag = "[oxbrin::qev::JointTeleopWAN]";
constexpr double kMovingTolerance = 0.05;  // rad, while a hand moves an arm

double Wait() { return 10.0 * SanitizerTimeScale(); }

// Largest difference between the two arms over `seconds`.
double WorstError(sim::SimRobot& a, sim::SimRobot& b, double seconds) {
  double worst = 0.0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    worst = std::max(worst, test::JointError(a, b));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return worst;
}

// Joint `j` of `from` pushed along at up to `speed` rad/s for a moment:
// linear ramps of 0.05 s around 0.1 s at full speed, then it stays.
Hand::Path Burst(std::vector<double> from, std::size_t j, double speed) {
  return [from, j, speed](double t) {
    constexpr double ramp = 0.05, flat = 0.1;
    const double acc = speed / ramp;
    const double up = 0.5 * acc * ramp * ramp;
    double d;
    if (t < ramp) {
      d = 0.5 * acc * t * t;
    } else if (t < ramp + flat) {
      d = up + speed * (t - ramp);
    } else {
      const double s = std::min(t - ramp - flat, ramp);
      d = up + speed * flat + speed * s - 0.5 * acc * s * s;
    }
    std::vector<double> q = from;
    q[j] += d;
    return q;
  };
}

TEST(JointTeleopWANRun, TwoSitesFromPoseSyncToShutdown) {
  SKIP_WITHOUT_SCHEDULER();
  const uint16_t port = mwtest::FreeTcpPort();
  test::SimRobots sims;
  std::string sn_a, sn_b;
  sim::SimRobot& arm_a = sims.Add("Tolva4", &sn_a);
  sim::SimRobot& arm_b = sims.Add("Tolva4", &sn_b);
  std::vector<double> elsewhere = arm_b.description().q_home;
  for (std::size_t j = 0; j < elsewhere.size(); ++j) elsewhere[j] += (j % 2 ? 0.15 : -0.1);
  arm_b.SetJointPositions(elsewhere);

  // Site A serves (its link is made right after the box's participants).
  auto a = std::make_unique<JointTeleopWAN>(sn_a, test::LoopbackSite(true, port));
  auto b = std::make_unique<JointTeleopWAN>(sn_b, test::LoopbackSite(false, port));
  a->Init();
  b->Init();
  b->SyncPose(false, {});
  b->Start();
  a->SyncPose(true, {});
  EXPECT_LT(test::JointError(arm_a, arm_b), 1e-3);
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->peer_connected() && b->peer_connected(); }, Wait()));
  // Both hold where they stand: synchronised, streamed, not coupled.
  ASSERT_TRUE(WaitFor([&] { return arm_a.command_stats().received > 100; }, Wait()));
  ASSERT_TRUE(WaitFor([&] { return arm_b.command_stats().received > 100; }, Wait()));
  EXPECT_FALSE(a->activated());
  EXPECT_FALSE(b->activated());

  // Activation and deactivation from either site reach both and stay
  // agreed, and an activation at one site right after the other's
  // deactivation reached it is not lost. This run checks that the agreement
  // is wired through the link and the steps; its rules, races included, are
  // checked on a given clock (test_activation_agreement). A trial can also
  // end by the stale-peer rule (a site held up 100 ms without its peer's
  // samples: a loaded machine's stall), which its once-a-second warning does
  // not always tell, so a trial that did not hold is run again: the wiring
  // is proven by the trials that agree, and a broken one lets none agree.
  using oxbrin::testwait::WithinOrNot;
  auto both_are = [&](bool value) {
    return WithinOrNot([&] { return a->activated() == value && b->activated() == value; },
                       Wait()) &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(20)),
            a->activated() == value && b->activated() == value);
  };
  auto deactivate_both = [&] {
    a->Activate(false);
    ASSERT_TRUE(WaitFor([&] { return !a->activated() && !b->activated(); }, Wait()));
  };
  int agreed = 0, tried = 0;
  for (; agreed < 20 && tried < 200; ++tried) {
    JointTeleopWAN& on = (tried % 3 == 0) ? *b : *a;
    JointTeleopWAN& off = (tried % 2 == 0) ? *a : *b;
    on.Activate(true);
    const bool up = both_are(true);
    off.Activate(false);
    if (up && both_are(false)) {
      ++agreed;
    } else {
      deactivate_both();
    }
  }
  EXPECT_EQ(agreed, 20) << "in " << tried << " trials";
  int followed = 0;
  tried = 0;
  for (; followed < 20 && tried < 200; ++tried) {
    JointTeleopWAN& off = (tried % 2) ? *a : *b;
    JointTeleopWAN& on = (tried % 2) ? *b : *a;
    on.Activate(true);
    if (both_are(true)) {
      off.Activate(false);
      if (WithinOrNot([&] { return !on.activated(); }, Wait())) {
        on.Activate(true);
        if (both_are(true)) ++followed;
      }
    }
    deactivate_both();
  }
  EXPECT_EQ(followed, 20) << "in " << tried << " trials";
  a->Activate(false);
  ASSERT_TRUE(WaitFor([&] { return !a->activated() && !b->activated(); }, Wait()));

  // Coupled: a hand sways B's arm and A's follows.
  a->Activate(true);
  ASSERT_TRUE(WaitFor([&] { return a->activated() && b->activated(); }, Wait()));
  {
    Hand hand(arm_b, test::Sway(arm_b.snapshot().q, 0.1, 0.25));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(WorstError(arm_a, arm_b, 2.0), kMovingTolerance);
  }
  EXPECT_TRUE(WaitFor([&] { return test::JointError(arm_a, arm_b) < 1e-3; }, Wait()))
      << test::JointError(arm_a, arm_b);

  // A's joint 6 driven past 90 % of its speed limit: the coupling ends at
  // both sites, with the guard's warning at A.
  {
    LogCapture log;
    const double fast = 0.93 * a->instance()->info().dq_limit[6];
    {
      Hand hand(arm_a, Burst(arm_a.snapshot().q, 6, fast));
      ASSERT_TRUE(WaitFor([&] { return !a->activated(); }, Wait()));
    }
    EXPECT_TRUE(WaitFor([&] { return !b->activated(); }, Wait()));
    EXPECT_GE(log.matching(kTag + " One or more joints exceeded 90% of joint velocity limit, a "
                                  "re-activation is required to resume the teleoperation")
                  .size(),
              1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(a->activated());
    EXPECT_FALSE(b->activated());
    EXPECT_FALSE(a->fault());
  }

  // The arms drifted apart during the burst: A synchronises again (a
  // re-activation alone would move A to B at its command limiter's bound).
  a->Stop();
  a->Init();
  a->SyncPose(true, {});
  a->Start();
  EXPECT_LT(test::JointError(arm_a, arm_b), 1e-3);

  // B stops while coupled: A holds its arm and deactivates, warning once.
  a->Activate(true);
  ASSERT_TRUE(WaitFor([&] { return a->activated() && b->activated(); }, Wait()));
  {
    LogCapture log;
    b->Stop();
    ASSERT_TRUE(WaitFor([&] { return !a->activated(); }, Wait()));
    EXPECT_FALSE(a->peer_connected());
    // B heard of it too, though it no longer runs.
    EXPECT_TRUE(WaitFor([&] { return !b->activated(); }, Wait()));
    const uint64_t n = arm_a.command_stats().received;
    const auto held = arm_a.last_motion_command().joint_commands().position();
    EXPECT_TRUE(WaitFor([&] { return arm_a.command_stats().received > n + 100; }, Wait()));
    const auto cmd = arm_a.last_motion_command().joint_commands();
    EXPECT_EQ(cmd.position(), held);
    for (float v : cmd.velocity()) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(log.matching(kTag + " No data from the remote robot").size(), 1u);
  }

  // Destruction ends both sites' threads, A first, B after its Stop.
  a.reset();
  b.reset();
}

TEST(JointTeleopWANRun, AFastHandIsFollowedDelayedOnlyByTheLimiter) {
  // A brisk hand swings B's base joint by 0.8 rad at 1.5 rad/s (its TCP at
  // about 1 m/s; seven tenths of the joint's speed limit, more than A's
  // command limiter lets A's joint move). A follows every cycle, its
  // commands never stepping farther than the limiter's bound for one
  // period, catches up once the hand stops, and the coupling holds all along.
  SKIP_WITHOUT_SCHEDULER();
  const uint16_t port = mwtest::FreeTcpPort();
  test::SimRobots sims;
  std::string sn_a, sn_b;
  sim::SimRobot& arm_a = sims.Add("Tolva4", &sn_a);
  sim::SimRobot& arm_b = sims.Add("Tolva4", &sn_b);
  auto a = std::make_unique<JointTeleopWAN>(sn_a, test::LoopbackSite(true, port));
  auto b = std::make_unique<JointTeleopWAN>(sn_b, test::LoopbackSite(false, port));
  a->Init();
  b->Init();
  b->SyncPose(false, {});
  b->Start();
  a->SyncPose(true, {});
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->peer_connected() && b->peer_connected(); }, Wait()));
  a->Activate(true);
  ASSERT_TRUE(WaitFor([&] { return a->activated() && b->activated(); }, Wait()));

  std::mutex m;
  std::vector<std::vector<double>> cmds;
  arm_a.SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands& c) {
    const auto& q = c.joint_commands().position();
    std::lock_guard<std::mutex> lock(m);
    cmds.emplace_back(q.begin(), q.end());
  });
  const std::vector<double> from = arm_b.snapshot().q;
  const double speed = 1.5, swing = 0.8;
  double tcp_peak = 0.0, lag_peak = 0.0;
  {
    Hand hand(arm_b, [from, speed, swing](double t) {
      // Smooth: 0.1 s ramps up and down around the swing at full speed.
      constexpr double ramp = 0.1;
      const double acc = speed / ramp, flat = swing / speed - ramp;
      double d;
      if (t < ramp) {
        d = 0.5 * acc * t * t;
      } else if (t < ramp + flat) {
        d = 0.5 * speed * ramp + speed * (t - ramp);
      } else {
        const double s = std::min(t - ramp - flat, ramp);
        d = 0.5 * speed * ramp + speed * flat + speed * s - 0.5 * acc * s * s;
      }
      std::vector<double> q = from;
      q[0] += d;
      return q;
    });
    auto last = arm_b.snapshot();
    auto last_t = std::chrono::steady_clock::now();
    const auto end = last_t + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto now_snap = arm_b.snapshot();
      const auto now_t = std::chrono::steady_clock::now();
      const double dt = std::chrono::duration<double>(now_t - last_t).count();
      const auto& p = now_snap.tcp_pose;
      const auto& p0 = last.tcp_pose;
      tcp_peak = std::max(tcp_peak, std::hypot(p[0] - p0[0], p[1] - p0[1], p[2] - p0[2]) / dt);
      lag_peak = std::max(lag_peak, std::fabs(now_snap.q[0] - arm_a.snapshot().q[0]));
      last = now_snap;
      last_t = now_t;
    }
  }
  EXPECT_TRUE(WaitFor([&] { return test::JointError(arm_a, arm_b) < 1e-3; }, Wait()))
      << test::JointError(arm_a, arm_b);
  arm_a.SetMotionCommandHook(nullptr);
  EXPECT_TRUE(a->activated()) << "the fast hand ended the coupling";
  EXPECT_TRUE(b->activated());
  EXPECT_FALSE(a->fault());
  EXPECT_FALSE(b->fault());
  EXPECT_GT(tcp_peak, 0.7) << "the hand was not brisk";
  // Delayed by the limiter only: A's joint trails by no more than the
  // difference of the two speeds over the swing, with room for a loaded machine.
  const double bound = oxbrin::qev::rt::kCommandSpeedShare * a->instance()->info().dq_limit[0];
  EXPECT_LT(lag_peak, (speed - bound) * swing / speed + 0.15);

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GT(cmds.size(), 300u);
  const auto& limit = a->instance()->info().dq_limit;
  double largest = 0.0;
  for (std::size_t i = 1; i < cmds.size(); ++i) {
    for (std::size_t j = 0; j < cmds[i].size() && j < limit.size(); ++j) {
      const double step = std::fabs(cmds[i][j] - cmds[i - 1][j]);
      const double reach = oxbrin::qev::rt::kCommandSpeedShare * limit[j] *
                           1e-9 * oxbrin::qev::rt::kCommandPeriodNs;
      if (j == 0) largest = std::max(largest, step);
      ASSERT_LE(step, reach + 1e-5) << "command " << i << ", joint " << j;
    }
  }
  EXPECT_GT(largest, 0.9 * bound * 1e-3) << "A never moved at the limiter's bound";
  a.reset();
  b.reset();
}

}  // namespace
}  // namespace oxbrin
