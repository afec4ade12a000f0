// JointTeleopLAN running against two simulated 7-joint arms, as a user drives
// it: bring-up, pose synchronisation, start, a hand guiding either arm with
// the other following, setters while running, a robot lost mid-run, stop and
// destruction, and setters racing the running step.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/wire.h"
#include "teleop/client/types.h"
#include "teleop/joint_teleop_lan.h"
#include "tests/common/sanitizer.h"
#include "teleop_test_util.h"
#include "zul_msgs/msg/MotionCommands.h"

namespace oxbrin {
namespace {

using qev::JointTeleopLAN;
using test::ExpectThrowText;
using test::Hand;
using test::LogCapture;
using test::WaitFor;
using zul::Mode;

const std::string kTag = "[oxbrin::qev::JointTeleopLAN]";

// Tolerances of the coupling on these simulated compliant arms (joint
// stiffness 2 % of nominal): while the hand moves a joint at up to 0.16 rad/s
// the partner lags behind it; once the hand lets go the postures agree.
// rad; a sanitizer build's slower loop lags the hand more.
const double kMovingTolerance = kSanitizerBuild ? 0.15 : 0.05;
constexpr double kRestTolerance = 1e-3;    // rad

std::vector<double> Offset(std::vector<double> q, double d) {
  for (double& v : q) v += d;
  return q;
}

// One leader-follower pair of simulated Tolva4 arms.
struct PairRig {
  test::SimRobots sims;
  std::string leader_sn, follower_sn;
  sim::SimRobot* leader;
  sim::SimRobot* follower;
  std::vector<double> home;

  PairRig() {
    leader = &sims.Add("Tolva4", &leader_sn);
    follower = &sims.Add("Tolva4", &follower_sn);
    home = leader->description().q_home;
    // Away from the postures the tests synchronise to, so that every
    // synchronising motion runs a while.
    leader->SetJointPositions(Offset(home, -0.3));
    follower->SetJointPositions(Offset(home, -0.3));
  }

  std::unique_ptr<JointTeleopLAN> Make() {
    return std::make_unique<JointTeleopLAN>(
        std::vector<std::pair<std::string, std::string>>{{leader_sn, follower_sn}},
        test::kLoopback);
  }

  // Init, both arms to `posture`, started and coupled.
  void Run(JointTeleopLAN& t, const std::vector<double>& posture) {
    t.Init();
    t.SyncPose(0, posture);
    t.Activate(0, true);
    t.Start();
  }

  uint64_t Commands(sim::SimRobot& s) { return s.command_stats().received; }
};

// The median of what `read` gives every 5 ms over `seconds`.
template <class Read>
double MedianOver(double seconds, Read read) {
  std::vector<double> values;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    values.push_back(read());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Median difference between the two arms over `seconds` while a hand moves
// one: a loaded machine's stall holds the loop up while the hand moves on,
// which spoils a few samples, not the median.
double TrackingError(PairRig& rig, double seconds) {
  return MedianOver(seconds, [&] { return test::JointError(*rig.leader, *rig.follower); });
}

// Whether a joint command asks for no velocity.
template <class JointCommands>
bool Still(const JointCommands& c) {
  return std::all_of(c.velocity().begin(), c.velocity().end(), [](float e) { return e == 0.0f; });
}

// Whether the last command `arm` received asks for no velocity.
bool StillCommand(sim::SimRobot& arm) { return Still(arm.last_motion_command().joint_commands()); }

// What a held pair streams to `arm` while the box takes `commands` more
// commands: every one has zero velocity, and their positions only approach
// one fixed target (the last command seen), never turning back as they
// would while they still followed a partner. No single command is the
// target: the limiter moves a command toward it at its speed bound, and on
// a loaded machine a step on states the box has not renewed keeps the last
// command for a while, so the approach may still be under way.
::testing::AssertionResult HoldsOneTarget(PairRig& rig, sim::SimRobot& arm, uint64_t commands) {
  std::vector<std::vector<double>> seen;
  bool moved = false;
  const uint64_t until = rig.Commands(arm) + commands;
  const bool took = WaitFor(
      [&] {
        const auto c = arm.last_motion_command().joint_commands();
        moved = !Still(c);
        if (moved) return true;
        seen.emplace_back(c.position().begin(), c.position().end());
        return rig.Commands(arm) >= until;
      },
      3.0 * SanitizerTimeScale());
  if (moved) {
    return ::testing::AssertionFailure() << "a command with a velocity after " << seen.size();
  }
  if (!took) return ::testing::AssertionFailure() << "the box took too few commands";
  const std::vector<double>& target = seen.back();
  constexpr double kRounding = 1e-6;  // rad: the commands are single precision
  for (std::size_t k = 1; k < seen.size(); ++k) {
    for (std::size_t j = 0; j < target.size(); ++j) {
      if (seen[k].size() != target.size() ||
          std::fabs(seen[k][j] - target[j]) > std::fabs(seen[k - 1][j] - target[j]) + kRounding) {
        return ::testing::AssertionFailure()
               << "joint " << j << " turned away from " << target[j] << ": " << seen[k - 1][j]
               << " then " << seen[k][j] << " (sample " << k << " of " << seen.size() << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(JointTeleopLANRun, BilateralCouplingFromStartToDestruction) {
  SKIP_WITHOUT_SCHEDULER();
  PairRig rig;
  // The leader stands elsewhere before the bring-up.
  const std::vector<double> elsewhere = Offset(rig.home, 0.2);
  rig.leader->SetJointPositions(elsewhere);
  auto t = rig.Make();
  const auto level = spdlog::get_level();
  t->Init();

  // The follower to the leader's posture, then both arms to one posture.
  t->SyncPose(0, {});
  EXPECT_LT(test::JointError(*rig.leader, *rig.follower), 1e-5);
  EXPECT_NEAR(rig.follower->snapshot().q[2], elsewhere[2], 1e-5);
  t->SyncPose(0, rig.home);
  EXPECT_LT(test::JointError(*rig.leader, *rig.follower), 1e-5);
  EXPECT_NEAR(rig.leader->snapshot().q[2], rig.home[2], 1e-5);

  t->Activate(0, true);
  {
    LogCapture log;
    t->Start();
    EXPECT_EQ(test::KitTexts(log),
              std::vector<std::string>{
                  "[oxbrin::qev::JointTeleopLAN::Start] Teleoperation control loop has started"});
  }
  EXPECT_EQ(spdlog::get_level(), level);
  auto robots = t->instances(0);
  EXPECT_EQ(robots.first->mode(), Mode::RT_JOINT_IMPEDANCE);
  EXPECT_EQ(robots.second->mode(), Mode::RT_JOINT_IMPEDANCE);
  ASSERT_TRUE(
      WaitFor([&] { return rig.Commands(*rig.follower) > 100; }, 3.0 * SanitizerTimeScale()));

  // A hand guides the leader: the follower follows.
  {
    Hand hand(*rig.leader, test::Sway(rig.leader->snapshot().q, 0.1, 0.25));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(TrackingError(rig, 2.0), kMovingTolerance);
  }
  ASSERT_TRUE(WaitFor([&] { return test::JointError(*rig.leader, *rig.follower) < kRestTolerance; },
                      3.0 * SanitizerTimeScale()))
      << test::JointError(*rig.leader, *rig.follower);

  // And the other way round.
  {
    Hand hand(*rig.follower, test::Sway(rig.follower->snapshot().q, 0.1, 0.25));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(TrackingError(rig, 2.0), kMovingTolerance);
  }
  ASSERT_TRUE(WaitFor([&] { return test::JointError(*rig.leader, *rig.follower) < kRestTolerance; },
                      3.0 * SanitizerTimeScale()));

  // Gains while running: ratios of each robot's nominal stiffness.
  const std::string imp = "[oxbrin::qev::JointTeleopLAN::SetJointImpedance]";
  const std::vector<double> half(7, 0.5);
  rig.leader->ClearRequestLog();
  rig.follower->ClearRequestLog();
  t->SetJointImpedance(0, half, {});
  EXPECT_EQ(rig.leader->request_count(wire::proc::kJointImpedance), 1u);
  EXPECT_EQ(rig.follower->request_count(wire::proc::kJointImpedance), 1u);
  const auto nominal = robots.first->info().K_q_nominal;
  const auto sent = rig.follower->requests().back().floats;
  ASSERT_EQ(sent.size(), 14u);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_FLOAT_EQ(sent[j], static_cast<float>(0.5 * nominal[j]));
    EXPECT_FLOAT_EQ(sent[7 + j], 0.7f);
  }
  EXPECT_NO_THROW(t->SetJointImpedance(0, std::vector<double>(7, 0.0), std::vector<double>(7, 0.3)));
  EXPECT_NO_THROW(t->SetJointImpedance(0, std::vector<double>(7, 1.0), std::vector<double>(7, 0.8)));
  struct Bad {
    std::vector<double> K, Z;
    std::string text;
  };
  const std::string range = " Input parameter [K_q_ratio] contains value outside the valid range";
  std::vector<double> k = half;
  const Bad bad[] = {
      {std::vector<double>(6, 0.5), {}, " Size of input vector [K_q_ratio] does not match robot DoF"},
      {(k[2] = 1.0000001, k), {}, range},
      {(k[2] = std::numeric_limits<double>::quiet_NaN(), k), {}, range},
      {(k[2] = std::numeric_limits<double>::infinity(), k), {}, range},
      {(k[2] = -0.1, k), {}, range},
      // The robot's own checks, re-tagged.
      {half, std::vector<double>(6, 0.7), " Size of input vector [Z_q] does not match robot DoF"},
      {half, std::vector<double>(7, 0.9), " Input parameter [Z_q] contains value outside the valid range"},
      {half, std::vector<double>(7, std::numeric_limits<double>::quiet_NaN()),
       " Input parameter [Z_q] contains value outside the valid range"},
  };
  rig.leader->ClearRequestLog();
  for (const Bad& b : bad) {
    ExpectThrowText<std::invalid_argument>([&] { t->SetJointImpedance(0, b.K, b.Z); }, imp + b.text);
  }
  EXPECT_EQ(rig.leader->request_count(wire::proc::kJointImpedance), 0u);
  ExpectThrowText<std::invalid_argument>(
      [&] { t->SetJointImpedance(1, half, {}); },
      imp + " Input parameter [idx] is outside the valid range");
  t->SetJointImpedance(0, qev::kDefaultKqRatio, qev::kDefaultZq);

  // Held: a guided leader leaves the follower's command where it was, with
  // zero velocity.
  t->Activate(0, false);
  const uint64_t at_deactivation = rig.Commands(*rig.follower);
  {
    Hand hand(*rig.leader, test::Sway(rig.leader->snapshot().q, 0.1, 0.25));
    // The loop takes the deactivation at its next step (commands streamed
    // before it may still be on their way): from then on, the follower's
    // commands hold their target.
    ASSERT_TRUE(WaitFor(
        [&] {
          return rig.Commands(*rig.follower) > at_deactivation + 5 && StillCommand(*rig.follower);
        },
        3.0 * SanitizerTimeScale()))
        << "the follower's command followed the guided leader";
    EXPECT_TRUE(HoldsOneTarget(rig, *rig.follower, 1200));
    EXPECT_GT(test::JointError(*rig.leader, *rig.follower), 0.02);
  }

  // Stop: robots idle, loop gone; the second Stop finds no running tasks.
  t->Stop();
  EXPECT_EQ(robots.first->mode(), Mode::IDLE);
  EXPECT_EQ(robots.second->mode(), Mode::IDLE);
  const uint64_t after_stop = rig.Commands(*rig.leader);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.Commands(*rig.leader), after_stop);
  ExpectThrowText<std::logic_error>([&] { t->Stop(); },
                                    "[oxbrin::zul::Scheduler::Stop] Tasks not started");
  ExpectThrowText<std::logic_error>(
      [&] { t->Start(); },
      "[oxbrin::qev::JointTeleopLAN::Start] Initialization sequence has not been triggered yet");

  LogCapture log;
  t.reset();
  const auto lines = test::KitLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, ">>>>> Oxbrin QEV exited <<<<<");
}

// Warnings of the loop's failing-step policy and of the velocity guard.
std::vector<std::string> Warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : test::KitLines(log)) {
    if (l.first == spdlog::level::warn) out.push_back(l.second);
  }
  return out;
}

TEST(JointTeleopLANRun, RobotLostMidRunWarnsOnceStopsThePairAndInitStartRearms) {
  SKIP_WITHOUT_SCHEDULER();
  PairRig rig;
  auto t = rig.Make();
  rig.Run(*t, rig.home);
  ASSERT_TRUE(WaitFor([&] { return rig.Commands(*rig.leader) > 100; }, 3.0 * SanitizerTimeScale()));

  // A fault on the follower: one warning, the pair stops commanding.
  {
    LogCapture log;
    rig.follower->InjectFault(sim::SimFault::kMinor);
    ASSERT_TRUE(WaitFor([&] { return !Warnings(log).empty(); }, 3.0 * SanitizerTimeScale()));
    // Commands already on their way may land first on a loaded machine; then
    // the stream falls silent for good.
    EXPECT_TRUE(test::StreamFallsSilent(*rig.leader, 1.0));
    // The step's own check, or the robot's refusal of a command when the
    // fault came between the check and the command.
    const auto w = Warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0] == kTag + " One or more robots is not operational, please reinitialize and start again." ||
                w[0] == kTag + " Control mode mismatch, please reinitialize and start again." ||
                w[0].rfind("[oxbrin::zul::Robot::StreamJointPosition] ", 0) == 0)
        << w[0];
  }

  // Init and Start re-arm it (the pair stays synced).
  EXPECT_EQ(t->ClearFault(5), (std::vector<std::pair<bool, bool>>{{true, true}}));
  {
    LogCapture log;
    t->Init();
    t->Start();
    const uint64_t before = rig.Commands(*rig.follower);
    ASSERT_TRUE(WaitFor([&] { return rig.Commands(*rig.follower) > before + 200; },
                        3.0 * SanitizerTimeScale()));
    EXPECT_TRUE(Warnings(log).empty());
  }

  // Another program switches the leader's mode: the same policy.
  {
    LogCapture log;
    t->instances(0).first->SwitchMode(Mode::NRT_JOINT_POSITION);
    ASSERT_TRUE(WaitFor([&] { return !Warnings(log).empty(); }, 3.0 * SanitizerTimeScale()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto w = Warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0] == kTag + " Control mode mismatch, please reinitialize and start again." ||
                w[0].rfind("[oxbrin::zul::Robot::StreamJointPosition] ", 0) == 0)
        << w[0];
    // A robot-layer mode error of the gains passes unchanged.
    ExpectThrowText<std::logic_error>(
        [&] { t->SetJointImpedance(0, std::vector<double>(7, 0.5), {}); },
        "[oxbrin::zul::Robot::SetJointImpedance] Robot is not in an applicable control mode");
  }

  // Destroyed without Stop: tasks gone, exit line, no error; the robots are
  // released in their mode.
  auto follower = t->instances(0).second;
  LogCapture log;
  t.reset();
  EXPECT_EQ(test::KitTexts(log), std::vector<std::string>{">>>>> Oxbrin QEV exited <<<<<"});
  const uint64_t after = rig.Commands(*rig.follower);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.Commands(*rig.follower), after);
  EXPECT_EQ(follower->mode(), Mode::RT_JOINT_IMPEDANCE);
}

TEST(JointTeleopLANRun, ABoxThatFallsSilentOrStopsAnsweringIsNamed) {
  SKIP_WITHOUT_SCHEDULER();
  PairRig rig;
  auto t = rig.Make();
  rig.Run(*t, rig.home);
  ASSERT_TRUE(WaitFor([&] { return rig.Commands(*rig.leader) > 100; }, 3.0 * SanitizerTimeScale()));
  const std::string silent = kTag + " Robot [" + rig.follower_sn + "] sends no new states";
  const std::string back = kTag + " Robot [" + rig.follower_sn + "] sends new states again";

  // The follower's box sends no states for 0.5 s: said once, and once that
  // they come again; the pair runs on.
  {
    LogCapture log;
    rig.follower->SilenceAll(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rig.follower->SilenceAll(false);
    ASSERT_TRUE(WaitFor([&] { return !log.matching(back).empty(); }, 3.0 * SanitizerTimeScale()));
    EXPECT_EQ(log.matching(silent).size(), 1u);
    EXPECT_EQ(log.matching(back).size(), 1u);
    EXPECT_EQ(log.matching(silent)[0].first, spdlog::level::warn);
    const uint64_t before = rig.Commands(*rig.leader);
    EXPECT_TRUE(WaitFor([&] { return rig.Commands(*rig.leader) > before + 100; },
                        3.0 * SanitizerTimeScale()));
    EXPECT_TRUE(Warnings(log).empty());
  }

  // The follower's box goes (its simulator stopped): the robot is named,
  // and that its box no longer answers, before the failing-step text; and
  // again before the error of its Stop.
  LogCapture log;
  ASSERT_TRUE(rig.sims.box().RemoveRobot(rig.follower_sn));
  ASSERT_TRUE(WaitFor([&] { return Warnings(log).size() >= 2; }, 5.0 * SanitizerTimeScale()));
  const std::string gone = kTag + " Robot [" + rig.follower_sn +
                           "] no longer answers: its box has sent no states for a second";
  EXPECT_EQ(Warnings(log),
            (std::vector<std::string>{
                gone, kTag + " One or more robots is not operational, please reinitialize and "
                             "start again."}));
  EXPECT_EQ(log.matching(silent).size(), 1u) << "the silence came first";
  log.clear();
  EXPECT_THROW(t->Stop(), std::runtime_error);
  EXPECT_EQ(Warnings(log), std::vector<std::string>{gone});
}

TEST(JointTeleopLANRun, SoftLimitVelocityGuardAndInertiaShapingInTheCommands) {
  SKIP_WITHOUT_SCHEDULER();
  PairRig rig;
  auto t = rig.Make();
  const auto info = rig.leader->description();
  // The leader's joint 3 a little above its lower limit, the rest at home.
  std::vector<double> posture = rig.home;
  posture[3] = info.q_lower[3] + 0.1;
  rig.Run(*t, posture);
  ASSERT_TRUE(WaitFor([&] { return rig.Commands(*rig.leader) > 50; }, 3.0 * SanitizerTimeScale()));

  // A zone of 10 degrees (0.1745 rad) reaches past joint 3: the leader no
  // longer follows there, but in the other joints; the follower still follows.
  t->SetSoftLimit(0, 10.0);
  {
    Hand hand(*rig.follower, test::Sway(rig.follower->snapshot().q, 0.05, 0.5, 0.2));
    // The loop takes the zone at its next step (a loaded machine's late
    // steps delay it): from then on, the leader's joint 3 stands still.
    ASSERT_TRUE(oxbrin::testwait::Settles(
        [&] { return double{rig.leader->last_motion_command().joint_commands().position()[3]}; },
        0.1))
        << "the leader's joint 3 followed into the zone";
    const float held3 = rig.leader->last_motion_command().joint_commands().position()[3];
    // Joint 0 follows: its typical gap over the sway (a stalled step makes
    // a passing one larger).
    const double gap0 = MedianOver(0.8, [&] {
      return std::fabs(rig.leader->last_motion_command().joint_commands().position()[0] -
                       rig.follower->snapshot().q[0]);
    });
    EXPECT_LT(gap0, 0.01);
    const auto lead = rig.leader->last_motion_command().joint_commands();
    EXPECT_EQ(lead.position()[3], held3);
    EXPECT_NE(lead.velocity()[0], 0.0f);  // following in some joint: the follower's velocities
    const auto follow = rig.follower->last_motion_command().joint_commands();
    EXPECT_NEAR(follow.position()[3], rig.leader->snapshot().q[3], 0.01);
  }
  t->SetSoftLimit(0, 0.0);

  // Inertia shaping: external torque / shaped inertia as acceleration, on
  // both robots, activated or not.
  t->Activate(0, false);
  std::vector<std::pair<bool, double>> table(7, {false, 1.0});
  table[1] = {true, 0.5};
  t->SetInertiaShaping(0, table);
  // Each robot's own external torque, held: 6 Nm on the leader's joint 1,
  // -4 Nm on the follower's, shaped inertia 0.5 (the arms settle against
  // their low stiffness, so the measured torques carry a little motion).
  std::vector<double> tau_l(7, 0.0), tau_f(7, 0.0);
  tau_l[1] = 6.0;
  tau_f[1] = -4.0;
  rig.leader->ApplyExternalJointTorque(tau_l, 5.0);
  rig.follower->ApplyExternalJointTorque(tau_f, 5.0);
  auto acc = [](sim::SimRobot& r, std::size_t j) {
    const auto a = r.last_motion_command().joint_commands().acceleration();
    return a.size() == 7 ? static_cast<double>(a[j]) : 0.0;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::fabs(acc(*rig.leader, 1) - 12.0) < 1.5 &&
               std::fabs(acc(*rig.follower, 1) + 8.0) < 1.5;
      },
      3.0))
      << acc(*rig.leader, 1) << " " << acc(*rig.follower, 1);
  EXPECT_EQ(acc(*rig.leader, 0), 0.0);  // joints not enabled stay 0
  EXPECT_EQ(acc(*rig.follower, 2), 0.0);
  rig.leader->ApplyExternalJointTorque(std::vector<double>(7, 0.0), 0.1);
  rig.follower->ApplyExternalJointTorque(std::vector<double>(7, 0.0), 0.1);
  t->SetInertiaShaping(0, std::vector<std::pair<bool, double>>(7, {false, 1.0}));

  // Velocity guard: a follower joint driven over 90 % of its speed limit
  // deactivates the pair with one warning per offending joint.
  t->Activate(0, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  LogCapture log;
  // Joint 6 of the follower speeds up smoothly to 93 % of its limit, holds
  // that speed for 0.1 s and slows down again (a critically damped hand, so
  // the arm does not overshoot into the box's own overspeed fault).
  const double fast = 0.93 * info.dq_limit[6];
  const std::vector<double> from = rig.follower->snapshot().q;
  {
    Hand hand(
        *rig.follower,
        [from, fast](double t) {
          // Speed: a 0.05 s cosine ramp up, 0.1 s flat, a 0.05 s ramp down.
          constexpr double r = 0.05, flat = 0.1, pi = 3.141592653589793;
          auto up = [&](double s) {  // distance covered by a ramp after s seconds
            s = std::clamp(s, 0.0, r);
            return fast * (s / 2.0 - r / (2.0 * pi) * std::sin(pi * s / r));
          };
          double d = up(t) + fast * std::clamp(t - r, 0.0, flat);
          if (t > r + flat) d += up(r) - up(r - std::min(t - r - flat, r));
          std::vector<double> q = from;
          q[6] += d;
          return q;
        },
        1.0);
    ASSERT_TRUE(WaitFor([&] { return !Warnings(log).empty(); }, 3.0 * SanitizerTimeScale()));
  }
  const auto w = Warnings(log);
  EXPECT_GE(w.size(), 1u);
  EXPECT_EQ(w[0], kTag + " One or more joints exceeded 90% of joint velocity limit, a re-activation "
                         "is required to resume the teleoperation");
  // From the next cycle on the pair holds its targets with zero velocity
  // (commands streamed before the guard may still be on their way on a
  // loaded machine: the hold is what arrives after them).
  const uint64_t at_guard = rig.Commands(*rig.leader);
  ASSERT_TRUE(WaitFor([&] { return rig.Commands(*rig.leader) > at_guard + 20; },
                      3.0 * SanitizerTimeScale()));
  ASSERT_TRUE(WaitFor([&] { return StillCommand(*rig.leader); }, 3.0 * SanitizerTimeScale()))
      << "the pair does not hold with zero velocity";
  // The released follower swings back meanwhile: a leader that still
  // followed it would turn back too.
  EXPECT_TRUE(HoldsOneTarget(rig, *rig.leader, 300));
  EXPECT_EQ(Warnings(log).size(), w.size());  // no more once deactivated
}

TEST(JointTeleopLANRun, SettersRaceTheRunningStep) {
  SKIP_WITHOUT_SCHEDULER();
  PairRig rig;
  auto t = rig.Make();
  rig.Run(*t, rig.home);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  auto hammer = [&](int which) {
    int i = 0;
    while (!stop.load()) {
      switch (which) {
        case 0:
          t->SetSoftLimit(0, (i % 2) ? 5.0 : 0.0);
          t->Activate(0, i % 3 != 0);
          break;
        case 1: {
          std::vector<std::pair<bool, double>> table(7, {i % 2 == 0, 1.0 + i % 5});
          t->SetInertiaShaping(0, table);
          break;
        }
        default:
          t->robot_states(0);
          t->fault(0);
          t->any_fault();
          t->digital_inputs(0);
          break;
      }
      ++i;
      ++calls;
    }
  };
  std::thread a(hammer, 0), b(hammer, 1), c(hammer, 2);
  const uint64_t before = rig.Commands(*rig.follower);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  a.join();
  b.join();
  c.join();
  EXPECT_GT(calls.load(), 100);
  // Never halted (a sanitizer build's loop runs slower).
  EXPECT_GT(rig.Commands(*rig.follower), before + (kSanitizerBuild ? 100u : 1000u));

  // Settled settings take effect: coupled, no shaping, no zone.
  t->SetSoftLimit(0, 0.0);
  t->SetInertiaShaping(0, std::vector<std::pair<bool, double>>(7, {false, 1.0}));
  t->Activate(0, true);
  {
    Hand hand(*rig.leader, test::Sway(rig.leader->snapshot().q, 0.1, 0.25));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(test::JointError(*rig.leader, *rig.follower), kMovingTolerance);
  }
  t->Stop();
}

}  // namespace
}  // namespace oxbrin
