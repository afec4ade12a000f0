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
#include <string>
#include <thread>
#include <vector>

#include "teleop/joint_teleop_wan.h"
#include "tests/common/sanitizer.h"
#include "joint_wan_test_util.h"
#include "teleop_test_util.h"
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
  // re-activation alone would be refused as a jump).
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

}  // namespace
}  // namespace oxbrin
