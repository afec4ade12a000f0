// JointTeleopWAN's running loop against a scripted peer site that speaks the
// link's topics directly: the wiring of its pieces. What the object sends and
// when, that activation marks travel both ways, that the peer's values reach
// the arm through their checks, that a silent peer is noticed, and a step
// that allocates nothing. The decisions themselves are judged where they are
// made, on simulated clocks: the activation agreement call by call
// (test_activation_agreement.cpp) and the peer's values joint by joint
// (test_joint_wan_law.cpp).
//
// The host of this machine stops all its CPUs for about 100 ms now and then
// under load. The object then finds the peer's newest sample 100 ms old and
// deactivates, as it must: no site can tell a stalled machine from a silent
// peer. So no verdict here assumes the stale rule stays quiet: each waits on
// a condition that such a stall cannot fake, activating the site again where
// a stall undid an activation.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "teleop/frame.h"
#include "teleop/joint_teleop_wan.h"
#include "teleop/rt/command_limiter.h"
#include "tests/common/malloc_counter.h"
#include "tests/common/sanitizer.h"
#include "joint_wan_test_util.h"
#include "teleop_test_util.h"
#include "zul_msgs/msg/MotionCommands.h"

namespace oxbrin {
namespace {

using qev::JointTeleopWAN;
using test::FakePeer;
using test::LogCapture;
using test::WanData;
using test::WanSample;
using test::WaitFor;

const std::string kStaleLine =
    "[oxbrin::qev::JointTeleopWAN] No data from the remote robot for 100 ms, holding the robot; a "
    "re-activation is required to resume the teleoperation";

// The scheduler's warning of a run woken before its release time.
const std::string kNegativeLatency = "Current latency is negative";

double Wait() { return 10.0 * SanitizerTimeScale(); }

// The object as TCP client of a scripted peer (the server, made first), on
// one simulated arm, initialised and synchronised where it stands.
struct Rig {
  uint16_t port = mwtest::FreeTcpPort();
  FakePeer peer{true, port};
  test::SimRobots sims;
  std::string sn;
  sim::SimRobot* sim = nullptr;
  std::unique_ptr<JointTeleopWAN> t;
  std::vector<double> home;

  // `start`: where the arm stands (empty: its home posture).
  explicit Rig(std::vector<double> start = {}) {
    sim = &sims.Add("Tolva4", &sn);
    home = sim->description().q_home;
    if (!start.empty()) sim->SetJointPositions(start);
    t = std::make_unique<JointTeleopWAN>(sn, test::LoopbackSite(false, port));
    t->Init();
    t->SyncPose(false, {});
  }

  // The arm's last streamed joint command.
  std::vector<double> Command(bool velocity = false) const {
    const auto c = sim->last_motion_command().joint_commands();
    const auto& v = velocity ? c.velocity() : c.position();
    return std::vector<double>(v.begin(), v.end());
  }
  uint64_t Commands() const { return sim->command_stats().received; }

  // Started, with the peer sending `q` until the object counts it connected.
  void StartConnected(const std::vector<double>& q) {
    t->Start();
    peer.Send(WanSample(q));
    ASSERT_TRUE(WaitFor([&] { return t->peer_connected(); }, Wait()));
    ASSERT_TRUE(WaitFor([&] { return Commands() > 20; }, Wait()));
  }

  // Whether `cond` holds within the bound, activating this site again
  // whenever it is not activated (a stall tripped the stale rule).
  bool WaitCoupled(const std::function<bool()>& cond) {
    return WaitFor(
        [&] {
          if (!t->activated()) t->Activate(true);
          return cond();
        },
        Wait());
  }

  // Activated and following the peer at `q`.
  void Follow(const std::vector<double>& q) {
    StartConnected(q);
    peer.Send(WanSample(q, true));  // shows the object's value: its mark settles
    ASSERT_TRUE(WaitCoupled([&] { return Near(Command(), q, 1e-5); }));
  }

  static bool Near(const std::vector<double>& a, const std::vector<double>& b, double tol) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(std::fabs(a[i] - b[i]) <= tol)) return false;
    }
    return true;
  }
};

TEST(JointTeleopWANLink, NothingIsSentBeforeTheFirstStepOrOnceTheLoopEnds) {
  SKIP_WITHOUT_SCHEDULER();
  Rig rig;
  ASSERT_TRUE(rig.peer.WaitMatched(test::LinkUpWaitS()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Initialised and synchronised, but no step has run: no all-zero sample.
  EXPECT_EQ(rig.peer.received(), 0u);

  // The loop runs; the peer is silent: samples with the arm's joints flow,
  // but nothing is streamed to the arm until the peer is connected.
  rig.t->Start();
  const std::vector<double> q = rig.sim->snapshot().q;
  ASSERT_TRUE(rig.peer.WaitLast(
      [&](const WanData& d) {
        for (std::size_t i = 0; i < 7; ++i) {
          if (std::fabs(d.positions()[i] - q[i]) > 1e-3) return false;
        }
        return !d.activated() && !d.pending_activation_sync();
      },
      Wait()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.Commands(), 0u);

  // Stopped: the samples end, so the peer notices.
  rig.t->Stop();
  EXPECT_TRUE(rig.peer.WaitQuiet(0.4, Wait()));
  const uint64_t after_stop = rig.peer.received();

  // Running again, then the robot faults: the failing step halts the loop,
  // and the samples end as after Stop instead of repeating the last one.
  rig.t->Init();
  rig.t->SyncPose(false, {});
  rig.t->Start();
  ASSERT_TRUE(WaitFor([&] { return rig.peer.received() > after_stop + 50; }, Wait()));
  rig.sim->InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return rig.t->fault(); }, Wait()));
  EXPECT_TRUE(rig.peer.WaitQuiet(0.4, Wait()));
}

// This site's activation goes out marked until the peer's samples show it;
// the peer's marks reach the agreement and are taken over, not sent back; an
// unmarked sample changes nothing. (Crossings, a waiting activation and the
// other decisions: the agreement's own tests.)
TEST(JointTeleopWANLink, ActivationMarksTravelBothWays) {
  SKIP_WITHOUT_SCHEDULER();
  Rig rig;
  rig.StartConnected(rig.home);  // the peer shows false, unmarked

  // The mark goes out sample after sample while the peer shows false...
  auto seen = rig.peer.Tally();
  EXPECT_TRUE(rig.WaitCoupled([&] { return seen->Of(true, true) >= 20; }));
  // ... and ends once the peer shows true (a stall meanwhile sends false,
  // marked, until this site activates again).
  seen = rig.peer.Tally();
  rig.peer.Send(WanSample(rig.home, true));
  EXPECT_TRUE(rig.WaitCoupled([&] { return seen->Of(true, false) > 0; }));

  // The peer's deactivation mark is taken over.
  rig.peer.Send(WanSample(rig.home, false, true));
  EXPECT_TRUE(rig.peer.WaitLast(
      [](const WanData& d) { return !d.activated() && !d.pending_activation_sync(); }, Wait()));
  EXPECT_FALSE(rig.t->activated());
  // So is its activation mark, which alone can activate this site here, and
  // it is not sent back marked (a stall would send false, marked).
  seen = rig.peer.Tally();
  rig.peer.Send(WanSample(rig.home, true, true));
  EXPECT_TRUE(WaitFor([&] { return seen->Of(true, false) > 0; }, Wait()));
  EXPECT_EQ(seen->Of(true, true), 0);

  // An unmarked sample that says "activated" changes nothing (a stall
  // cannot activate either).
  rig.peer.Send(WanSample(rig.home, false, true));
  ASSERT_TRUE(rig.peer.WaitLast(
      [](const WanData& d) { return !d.activated() && !d.pending_activation_sync(); }, Wait()));
  seen = rig.peer.Tally();
  rig.peer.Send(WanSample(rig.home, true, false));
  EXPECT_TRUE(WaitFor([&] { return seen->Of(false, false) > 300; }, Wait()));
  EXPECT_FALSE(rig.t->activated());
  EXPECT_EQ(seen->Of(true, false) + seen->Of(true, true), 0);
}

// The peer's values reach the arm through their checks: a sample that is not
// finite is dropped, a target past a joint limit stops at it, and the command
// limiter moves the arm toward a peer far away. None of them ends the
// coupling (the velocity guard stays quiet).
TEST(JointTeleopWANLink, PeerValuesReachTheArmThroughTheirChecks) {
  SKIP_WITHOUT_SCHEDULER();
  const sim::RobotDescription d = sim::DescriptionForSerial("Tolva4-0");
  // The arm stands 10 mrad inside joint 5's upper limit.
  std::vector<double> edge = d.q_home;
  edge[5] = d.q_upper[5] - 0.01;
  // Every command the arm receives, checked as it arrives by a hook that
  // uses these: declared before the rig, they outlive its arm when a failed
  // assertion ends the test early. No command is farther from the one before
  // than the limiter's credit allows (1.5 periods at most, also after a
  // stall).
  std::atomic<int> wild{0};
  std::mutex mu;
  std::vector<double> previous;
  LogCapture log;
  Rig rig(edge);
  rig.sim->SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands& c) {
    const auto& p = c.joint_commands().position();
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double step = previous.size() == p.size() ? std::fabs(p[i] - previous[i]) : 0.0;
      if (!std::isfinite(p[i]) || p[i] > d.q_upper[i] + 1e-6 || p[i] < d.q_lower[i] - 1e-6 ||
          step > 0.01) {
        ++wild;
      }
    }
    previous.assign(p.begin(), p.end());
  });
  rig.Follow(edge);

  // The peer walks on past the limit: the target stops at the limit, with
  // no velocity.
  std::vector<double> q = edge;
  for (int k = 0; k < 20; ++k) {
    q[5] += 0.001;
    WanData s = WanSample(q, true);
    s.velocities()[5] = 0.1f;
    rig.peer.Send(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(rig.WaitCoupled([&] {
    return std::fabs(rig.Command()[5] - d.q_upper[5]) < 1e-6 && rig.Command(true)[5] == 0.0;
  }));
  for (int k = 0; k < 10; ++k) {  // back inside, slowly
    std::vector<double> back = edge;
    back[5] = d.q_upper[5] - 0.001 * (k + 1);
    rig.peer.Send(WanSample(back, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(rig.WaitCoupled([&] { return Rig::Near(rig.Command(), edge, 1e-5); }));

  // Samples that are not finite are dropped (with a warning): the arm never
  // sees them and follows the next finite one.
  std::vector<double> nan_q = edge;
  nan_q[2] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> after = edge;
  after[2] += 0.002;
  rig.peer.Send(WanSample(nan_q, true));
  ASSERT_TRUE(WaitFor(
      [&] { return !log.matching("Dropped a sample of the remote robot with non-finite").empty(); },
      Wait()));
  rig.peer.Send(WanSample(after, true));
  ASSERT_TRUE(rig.WaitCoupled([&] { return Rig::Near(rig.Command(), after, 1e-5); }));

  // A peer far away is followed at the command limiter's bound, never in a
  // jump (the hook counts none): each command moves at most 1.5 periods'
  // worth of the bound.
  std::vector<double> far = after;
  far[3] += 0.3;
  const uint64_t first = rig.sim->last_motion_command().sequence_num();
  rig.peer.Send(WanSample(far, true));
  ASSERT_TRUE(rig.WaitCoupled([&] { return Rig::Near(rig.Command(), far, 1e-5); }));
  const double reach = qev::rt::kCommandSpeedShare * rig.t->instance()->info().dq_limit[3] *
                       1e-9 * static_cast<double>(qev::rt::kCommandCreditNs);
  EXPECT_GE(static_cast<double>(rig.sim->last_motion_command().sequence_num() - first),
            0.3 / reach - 1.0);
  rig.t->Stop();
  rig.sim->SetMotionCommandHook({});
  EXPECT_EQ(wild.load(), 0);
  EXPECT_TRUE(log.matching("of joint velocity limit").empty());
}

TEST(JointTeleopWANLink, SilentPeerHoldsTheArmUntilReactivated) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;
  Rig rig;
  std::vector<double> q = rig.home;
  rig.Follow(q);
  // The peer moves a little, slowly enough to follow.
  q[1] += 0.002;
  rig.peer.Send(WanSample(q, true));
  ASSERT_TRUE(rig.WaitCoupled([&] { return Rig::Near(rig.Command(), q, 1e-5); }));

  // A stall of the coupled pair (a loaded machine) warns too, and the warning
  // comes at most once a second: the peer pauses only after a second in
  // which none came, so that the pause's own warning is let through (or one
  // comes after the last look, which counts as well).
  // A stall also ends the coupling: it is activated again.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rig.WaitCoupled([&] { return Rig::Near(rig.Command(), q, 1e-5); }));
    log.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (log.matching(kStaleLine).empty() && rig.t->activated()) break;
  }
  rig.peer.Pause();
  ASSERT_TRUE(WaitFor([&] { return !rig.t->activated(); }, Wait()));
  EXPECT_FALSE(rig.t->peer_connected());
  // Held where it was, with zero velocity, still streamed every period.
  const uint64_t n0 = rig.Commands();
  EXPECT_TRUE(WaitFor([&] { return rig.Commands() > n0 + 300; }, Wait()));
  EXPECT_TRUE(Rig::Near(rig.Command(), q, 1e-5));
  EXPECT_TRUE(Rig::Near(rig.Command(true), std::vector<double>(7, 0.0), 0.0));
  // Warned (once while it lasts: the agreement's tests; a stall just before
  // the pause may have warned instead).
  EXPECT_GE(log.matching(kStaleLine).size(), 1u);
  // The peer learns of it once it listens again.
  EXPECT_TRUE(rig.peer.WaitLast(
      [](const WanData& d) { return !d.activated() && d.pending_activation_sync(); }, Wait()));

  // The peer is back, still saying "activated" (unmarked): the arm stays
  // held until an activation.
  std::vector<double> moved = q;
  moved[1] += 0.002;
  rig.peer.Send(WanSample(moved, true));
  ASSERT_TRUE(WaitFor([&] { return rig.t->peer_connected(); }, Wait()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(rig.t->activated());
  EXPECT_TRUE(Rig::Near(rig.Command(), q, 1e-5));
  EXPECT_TRUE(rig.WaitCoupled([&] { return Rig::Near(rig.Command(), moved, 1e-5); }));
}

TEST(JointTeleopWANLink, PeerSilentBeforeItCountedAsConnectedEndsTheCoupling) {
  SKIP_WITHOUT_SCHEDULER();
  Rig rig;
  rig.t->Start();
  ASSERT_TRUE(rig.peer.WaitMatched(test::LinkUpWaitS()));
  // A few samples, all of them an activation mark, then silence: taken
  // over (the object's samples show it), then undone, and the peer is told
  // once it listens.
  auto seen = rig.peer.Tally();
  rig.peer.Burst(WanSample(rig.home, true, true), 20);
  EXPECT_TRUE(WaitFor([&] { return seen->Of(true, false) > 0; }, Wait()));
  EXPECT_TRUE(WaitFor([&] { return !rig.t->activated(); }, Wait()));
  EXPECT_TRUE(rig.peer.WaitLast(
      [](const WanData& d) { return !d.activated() && d.pending_activation_sync(); }, Wait()));
  EXPECT_EQ(rig.Commands(), 0u);  // never connected: nothing streamed
}

// Allocations between two steps of the loop, counted on the task thread.
std::atomic<long> g_step_allocations{0};
std::atomic<long> g_counted_steps{0};
std::atomic<bool> g_count{false};

void CountAllocations(const char* tag, unsigned int, std::int64_t) {
  if (std::string_view(tag) != "[oxbrin::qev::JointTeleopWAN]") return;
  if (g_count.load() && g_armed) {
    g_step_allocations += g_allocations;
    ++g_counted_steps;
  }
  g_allocations = 0;
  g_armed = g_count.load();
}

TEST(JointTeleopWANLink, FollowingStepAllocatesNothing) {
#ifdef OXBRIN_NO_MALLOC_HOOK
  GTEST_SKIP() << "sanitizer builds own malloc: allocations cannot be counted";
#endif
  SKIP_WITHOUT_SCHEDULER();
  // The hook must see allocations, or the check proves nothing.
  g_allocations = 0;
  g_armed = true;
  delete new std::vector<double>(100);
  g_armed = false;
  ASSERT_GT(g_allocations, 0);
  // The robot lives in another process: the middleware sends commands
  // through the transport within a process too (middleware/nodes.cpp), not
  // straight into the in-process box's reader (which allocates on the
  // writer's thread).
  LogCapture log;
  Rig rig;
  rig.t->SetInertiaShaping(std::vector<std::pair<bool, double>>(7, {true, 2.0}));
  rig.t->SetSoftLimit(1.0);
  rig.Follow(rig.home);
  // A stall that trips the stale rule deactivates the site and writes the
  // warning (whose text allocates); so does the scheduler's own warning of
  // a run woken before its release, which a loaded machine can bring about
  // between two steps: such a round says nothing about the following step,
  // and runs again.
  const auto warnings_of_the_round = [&log] {
    return log.matching(kStaleLine).size() + log.matching(kNegativeLatency).size();
  };
  int voided = 0;
  for (; voided < 5; ++voided) {
    std::vector<double> q = rig.home;
    rig.peer.Send(WanSample(q, true));
    ASSERT_TRUE(rig.WaitCoupled([&] {
      return rig.peer.WaitLast(
          [](const WanData& d) { return d.activated() && !d.pending_activation_sync(); }, 0.0);
    }));
    const std::size_t warnings = warnings_of_the_round();
    g_step_allocations = 0;
    g_counted_steps = 0;
    qev::frame::SetStepObserver(&CountAllocations);
    g_count = true;
    // Following a peer that moves slowly.
    for (int k = 1; k <= 50; ++k) {
      q[0] = rig.home[0] + 0.0002 * k;
      rig.peer.Send(WanSample(q, true));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_count = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qev::frame::SetStepObserver(nullptr);
    if (warnings_of_the_round() != warnings || !rig.t->activated()) continue;
    EXPECT_GT(g_counted_steps.load(), 200);
    EXPECT_EQ(g_step_allocations.load(), 0) << "in " << g_counted_steps.load() << " steps";
    break;
  }
  EXPECT_LT(voided, 5) << "every round saw a warning";
  if (voided > 0) std::printf("rounds voided by a warning: %d\n", voided);
}

}  // namespace
}  // namespace oxbrin
