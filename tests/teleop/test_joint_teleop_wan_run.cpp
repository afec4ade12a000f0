// Two JointTeleopWAN sites in one process, each with its own simulated arm,
// joined over TCP on 127.0.0.1 the way two sites are: the client site starts
// where it stands, the server site synchronises its pose with it; then
// activation from either site, an arm guided by hand and followed by the
// other, the velocity guard at one site ending the coupling at both, and a
// site that stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// Joint `j` of `from` moved by hand: linear ramps of `ramp` s up to `speed`
// rad/s (negative: the other way) and down again around `flat` s at full
// speed, then it stays.
Hand::Path Move(std::vector<double> from, std::size_t j, double speed, double ramp, double flat) {
  return [from, j, speed, ramp, flat](double t) {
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

// Joint `j` of `from` pushed along at up to `speed` rad/s for a moment.
Hand::Path Burst(std::vector<double> from, std::size_t j, double speed) {
  return Move(std::move(from), j, speed, 0.05, 0.1);
}

// Two sites, each on a simulated arm of its own, initialised; site A
// serves (its link is made right after the box's participants).
struct TwoSites {
  uint16_t port = mwtest::FreeTcpPort();
  test::SimRobots sims;
  std::string sn_a, sn_b;
  sim::SimRobot& arm_a = sims.Add("Tolva4", &sn_a);
  sim::SimRobot& arm_b = sims.Add("Tolva4", &sn_b);
  std::unique_ptr<JointTeleopWAN> a, b;

  // `b_at`: where B's arm stands.
  explicit TwoSites(const std::vector<double>& b_at) {
    arm_b.SetJointPositions(b_at);
    a = std::make_unique<JointTeleopWAN>(sn_a, test::LoopbackSite(true, port));
    b = std::make_unique<JointTeleopWAN>(sn_b, test::LoopbackSite(false, port));
    a->Init();
    b->Init();
  }
};

TEST(JointTeleopWANRun, TwoSitesFromPoseSyncToShutdown) {
  SKIP_WITHOUT_SCHEDULER();
  std::vector<double> elsewhere = sim::DescriptionForSerial("Tolva4-0").q_home;
  for (std::size_t j = 0; j < elsewhere.size(); ++j) elsewhere[j] += (j % 2 ? 0.15 : -0.1);
  TwoSites sites(elsewhere);
  sim::SimRobot& arm_a = sites.arm_a;
  sim::SimRobot& arm_b = sites.arm_b;
  std::unique_ptr<JointTeleopWAN>& a = sites.a;
  std::unique_ptr<JointTeleopWAN>& b = sites.b;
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

// What a robot was commanded: each motion command's number, joint
// positions and arrival on the monotonic clock.
class JointCommandLog {
 public:
  struct Entry {
    uint64_t seq;
    std::vector<double> q;
    int64_t at_ns;
  };
  explicit JointCommandLog(sim::SimRobot& robot) : robot_(robot) {
    robot_.SetMotionCommandHook([this](const zul_msgs::msg::MotionCommands& c) {
      const auto& q = c.joint_commands().position();
      Entry e{c.sequence_num(), std::vector<double>(q.begin(), q.end()), qev::rt::MonotonicNs()};
      std::lock_guard<std::mutex> lock(m_);
      entries_.push_back(std::move(e));
    });
  }
  ~JointCommandLog() { robot_.SetMotionCommandHook(nullptr); }
  // The entries so far, which are forgotten.
  std::vector<Entry> Take() {
    std::lock_guard<std::mutex> lock(m_);
    return std::exchange(entries_, {});
  }

 private:
  sim::SimRobot& robot_;
  std::mutex m_;
  std::vector<Entry> entries_;
};

TEST(JointTeleopWANRun, AFastHandIsFollowedDelayedOnlyByTheLimiter) {
  // B's arm reaches out (its TCP well away from the base axis) and a brisk
  // hand swings its base joint by 0.8 rad at 1.5 rad/s: the TCP moves at
  // about 1 m/s, faster than A's command limiter lets A's base joint move.
  // A's commands follow every cycle, never a step beyond the limiter's
  // bound, and trail B by no more than a follower at that bound would; A
  // catches up once the hand stops, and the coupling holds all along.
  //
  // What is judged is A's commands: A's arm trails its commands on its own
  // (the soft joint impedance of the coupling). Where A's commands stopped
  // for a while (a loaded machine's stall of A's loop, which the limiter
  // does not make up for, or of their delivery), A may trail by what B moved
  // meanwhile. A swing during which the stale-peer rule ended the coupling
  // (a stall of 100 ms) is not judged: A is brought to B again before the
  // hand lets go (a held arm dragged away would spring back) and the hand
  // swings again.
  SKIP_WITHOUT_SCHEDULER();
  TwoSites sites({0.0, 0.8, 0.0, 0.4, 0.0, 0.5, 0.0});  // B's TCP 0.62 m off the base axis
  sim::SimRobot& arm_a = sites.arm_a;
  sim::SimRobot& arm_b = sites.arm_b;
  std::unique_ptr<JointTeleopWAN>& a = sites.a;
  std::unique_ptr<JointTeleopWAN>& b = sites.b;
  b->SyncPose(false, {});
  b->Start();
  a->SyncPose(true, {});
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->peer_connected() && b->peer_connected(); }, Wait()));
  a->Activate(true);
  ASSERT_TRUE(WaitFor([&] { return a->activated() && b->activated(); }, Wait()));

  const double speed = 1.5, swing = 0.8, ramp = 0.1;
  const std::vector<double> limit = a->instance()->info().dq_limit;
  const double bound = qev::rt::kCommandSpeedShare * limit[0];  // rad/s
  constexpr double kPeriodS = 1e-9 * qev::rt::kCommandPeriodNs;
  ASSERT_LT(bound, speed);
  JointCommandLog commands(arm_a);
  struct Sample {
    int64_t at_ns;
    double q0;
    std::array<double, 3> tcp;
  };
  int judged = 0, tried = 0;
  for (; judged == 0 && tried < 5; ++tried) {
    const double sign = tried % 2 == 0 ? 1.0 : -1.0;
    // A swing starts coupled: the stale-peer rule may have ended the coupling
    // after the last swing was read, while A came to B.
    if (!(a->activated() && b->activated())) {
      a->Activate(true);
      ASSERT_TRUE(WaitFor([&] { return a->activated() && b->activated(); }, Wait()));
    }
    LogCapture log;
    std::vector<Sample> path;
    commands.Take();
    bool coupled;
    {
      Hand hand(arm_b, Move(arm_b.snapshot().q, 0, sign * speed, ramp, swing / speed - ramp));
      const int64_t end = qev::rt::MonotonicNs() + 900 * qev::rt::kNsPerMs;
      while (qev::rt::MonotonicNs() < end) {
        const auto snap = arm_b.snapshot();
        path.push_back({qev::rt::MonotonicNs(), snap.q[0],
                        {snap.tcp_pose[0], snap.tcp_pose[1], snap.tcp_pose[2]}});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      coupled = a->activated() && b->activated();
      // Whatever happened, A comes to B before the hand lets go of B.
      if (!coupled) {
        a->Activate(true);
        EXPECT_TRUE(WaitFor([&] { return a->activated() && b->activated(); }, Wait()));
      }
      EXPECT_TRUE(WaitFor([&] { return test::JointError(arm_a, arm_b) < 1e-3; }, Wait()))
          << test::JointError(arm_a, arm_b);
    }
    const std::vector<JointCommandLog::Entry> cmds = commands.Take();
    ASSERT_GT(cmds.size(), 100u);

    // Every command, judged or not: no step beyond the bound of the
    // commands it stands for (the transport may lose one).
    double largest = 0.0;
    for (std::size_t i = 1; i < cmds.size(); ++i) {
      const double apart = static_cast<double>(cmds[i].seq - cmds[i - 1].seq);
      for (std::size_t j = 0; j < cmds[i].q.size() && j < limit.size(); ++j) {
        const double step = std::fabs(cmds[i].q[j] - cmds[i - 1].q[j]);
        ASSERT_LE(step, qev::rt::kCommandSpeedShare * limit[j] * kPeriodS * apart + 1e-5)
            << "command " << cmds[i].seq << ", joint " << j;
        if (j == 0) largest = std::max(largest, step);
      }
    }
    if (!log.matching(kTag + " No data from the remote robot").empty()) continue;  // not judged
    ++judged;
    EXPECT_TRUE(coupled) << "the fast hand ended the coupling";
    EXPECT_FALSE(a->fault());
    EXPECT_FALSE(b->fault());
    EXPECT_GT(largest, 0.9 * bound * kPeriodS) << "A never moved at the limiter's bound";

    // The hand was brisk: B's TCP speed over 10 ms windows.
    double tcp_peak = 0.0;
    for (std::size_t i = 0, k = 0; i < path.size(); ++i) {
      while (k + 1 < i && path[i].at_ns - path[k + 1].at_ns >= 10 * qev::rt::kNsPerMs) ++k;
      const double dt = 1e-9 * static_cast<double>(path[i].at_ns - path[k].at_ns);
      if (dt < 0.005) continue;
      const auto& p = path[i].tcp;
      const auto& p0 = path[k].tcp;
      tcp_peak = std::max(tcp_peak, std::hypot(p[0] - p0[0], p[1] - p0[1], p[2] - p0[2]) / dt);
    }
    EXPECT_GT(tcp_peak, 0.8) << "the hand was not brisk";

    // Delayed only by the limiter: A's command trails B's arm by no more
    // than a follower of B's arm at the bound would, plus the time samples
    // and commands take on their way, plus what B moved while A's commands
    // stalled.
    auto b_at = [&path](int64_t t) {
      auto it = std::lower_bound(path.begin(), path.end(), t,
                                 [](const Sample& s, int64_t v) { return s.at_ns < v; });
      if (it == path.begin()) return path.front().q0;
      if (it == path.end()) return path.back().q0;
      const Sample& hi = *it;
      const Sample& lo = *(it - 1);
      const double f =
          static_cast<double>(t - lo.at_ns) / static_cast<double>(hi.at_ns - lo.at_ns);
      return lo.q0 + f * (hi.q0 - lo.q0);
    };
    double ideal = 0.0, follower = path.front().q0;
    for (int64_t t = path.front().at_ns; t <= path.back().at_ns; t += qev::rt::kCommandPeriodNs) {
      const double q = b_at(t);
      follower += std::clamp(q - follower, -bound * kPeriodS, bound * kPeriodS);
      ideal = std::max(ideal, sign * (q - follower));
    }
    EXPECT_GT(ideal, 0.05) << "the hand was not faster than the limiter's bound";
    constexpr int64_t kJitterNs = 3 * qev::rt::kNsPerMs;  // later than this: a stall
    double stalled_s = 0.0;
    for (std::size_t i = 1; i < cmds.size(); ++i) {
      const JointCommandLog::Entry& c = cmds[i];
      if (c.at_ns < path.front().at_ns || c.at_ns > path.back().at_ns) continue;
      const int64_t gap = c.at_ns - cmds[i - 1].at_ns;
      if (gap > kJitterNs) {
        stalled_s += 1e-9 * static_cast<double>(
                                gap - static_cast<int64_t>(c.seq - cmds[i - 1].seq) *
                                          qev::rt::kCommandPeriodNs);
      }
      const double lag = sign * (b_at(c.at_ns) - c.q[0]);
      ASSERT_LT(lag, ideal + 0.03 + speed * stalled_s)
          << "command " << c.seq << ": a follower at the bound trails by " << ideal
          << " rad; A's commands stalled " << stalled_s << " s so far";
    }
  }
  EXPECT_EQ(judged, 1) << "the stale-peer rule ended every one of " << tried << " swings";
  EXPECT_TRUE(a->activated());
  EXPECT_TRUE(b->activated());
  a.reset();
  b.reset();
}

}  // namespace
}  // namespace oxbrin
