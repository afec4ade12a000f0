// TransparentCartesianTeleopLAN running against simulated arms: a scripted
// hand moves the leader and the follower follows; a wall at the follower
// pushes back on the leader; axis locks; two pairs in one object; a robot
// faulted or e-stopped mid-run. Each case hosts its own simulated robots.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "teleop/transparent_cartesian_teleop_lan.h"
#include "tests/common/sanitizer.h"
#include "robot/wire.h"
#include "teleop_test_util.h"

namespace {

using oxbrin::qev::AxisLock;
using oxbrin::qev::CoordType;
using oxbrin::qev::TransparentCartesianTeleopLAN;
using oxbrin::qev::ZeroFTSensor;
using oxbrin::sim::SimRobot;
using oxbrin::test::ExpectThrowText;
using oxbrin::test::kBrokenForceChannel;
using oxbrin::test::kLoopback;
using oxbrin::test::LogCapture;
using oxbrin::test::SimRobots;
using oxbrin::test::WaitFor;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace wire = oxbrin::wire;
using M = nyr::ExtCtrlMode;

const std::string kTag = "[oxbrin::qev::TransparentCartesianTeleopLAN]";

Eigen::Vector3d Pos(const SimRobot& r) {
  const auto p = r.snapshot().tcp_pose;
  return {p[0], p[1], p[2]};
}

// A hand that takes the TCP from where it is by `offset` (world frame, m)
// over `seconds`, smoothly, and holds it there. A hand, not a vice: its
// spring (N/m) is soft enough that a step delayed by a loaded machine meets
// a force of newtons, not hundreds (the arm would overspeed on it).
constexpr double kHandStiffness = 3000.0;
void MoveHand(SimRobot& robot, const Eigen::Vector3d& offset, double seconds,
              double stiffness = kHandStiffness) {
  const Eigen::Vector3d from = Pos(robot);
  oxbrin::sim::SimHand hand;
  hand.stiffness = stiffness;
  hand.tcp_path = [from, offset, seconds](double t) {
    const double s = std::min(1.0, t / seconds);
    const double k = s * s * (3.0 - 2.0 * s);
    const Eigen::Vector3d p = from + k * offset;
    return std::array<double, 7>{p.x(), p.y(), p.z(), 0, 0, 0, 0};  // position only
  };
  robot.StartHand(hand);
}

// Every motion command a robot receives, with the robot's measured TCP
// position at its arrival.
class CommandLog {
 public:
  struct Entry {
    std::array<double, 7> pose;
    std::array<double, 6> velocity;
    Eigen::Vector3d measured;
    double wall_depth;  // of `watch` at the arrival, if given
    uint64_t seq;       // the command's number
  };
  CommandLog(SimRobot& robot, SimRobot* watch = nullptr) : robot_(robot) {
    robot_.SetMotionCommandHook([this, watch](const zul_msgs::msg::MotionCommands& cmd) {
      Entry e;
      const auto& c = cmd.cartesian_commands();
      for (int i = 0; i < 7; ++i) e.pose[i] = c.pose()[i];
      for (int i = 0; i < 6; ++i) e.velocity[i] = c.velocity()[i];
      e.measured = Pos(robot_);
      e.wall_depth = watch != nullptr ? watch->snapshot().wall_depth : 0.0;
      e.seq = cmd.sequence_num();
      std::lock_guard<std::mutex> lock(m_);
      entries_.push_back(e);
    });
  }
  ~CommandLog() { robot_.SetMotionCommandHook(nullptr); }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(m_);
    return entries_;
  }

 private:
  SimRobot& robot_;
  mutable std::mutex m_;
  std::vector<Entry> entries_;
};

// Commands went through the robot's command limiter: finite, no velocity
// beyond its bound, none a jump from the command before.
void ExpectLimitedCommands(const std::vector<CommandLog::Entry>& cmds, const SimRobot& robot,
                           const char* who) {
  const double speed = oxbrin::test::CommandSpeedBound(robot);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    for (double v : cmds[i].pose) ASSERT_TRUE(std::isfinite(v)) << who << " command " << i;
    for (double v : cmds[i].velocity) ASSERT_TRUE(std::isfinite(v)) << who << " command " << i;
    const auto& w = cmds[i].velocity;
    ASSERT_LE(std::hypot(w[0], w[1], w[2]), speed + 1e-6) << who << " command " << i;
    if (i == 0) continue;
    const auto& a = cmds[i - 1].pose;
    const auto& b = cmds[i].pose;
    const uint64_t apart = cmds[i].seq - cmds[i - 1].seq;
    ASSERT_LE(std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]),
              oxbrin::test::CommandStepBound(robot, apart))
        << who << " command " << i;
  }
}

// One or two pairs of simulated Tolva4s arms (force-torque sensor fitted)
// under one object, initialised, started and engaged.
struct Rig {
  SimRobots sims;
  std::vector<SimRobot*> leaders, followers;
  std::unique_ptr<TransparentCartesianTeleopLAN> teleop;

  explicit Rig(int pairs) {
    Pairs sn;
    for (int i = 0; i < pairs; ++i) {
      std::string l, f;
      leaders.push_back(&sims.Add("Tolva4s", &l));
      followers.push_back(&sims.Add("Tolva4s", &f));
      sn.emplace_back(l, f);
    }
    teleop = std::make_unique<TransparentCartesianTeleopLAN>(sn, kLoopback);
    teleop->Init(true, ZeroFTSensor::Enable);
    teleop->Start();
    for (int i = 0; i < pairs; ++i) teleop->Engage(static_cast<unsigned>(i), true);
  }
  bool Streaming() {
    for (auto* r : followers) {
      if (r->snapshot().motion_commands < 100) return false;
    }
    return true;
  }
};

TEST(TransparentCartesianTeleopLanRun, TheFollowerFollowsAndAWallPushesBackOnTheLeader) {
  SKIP_WITHOUT_SCHEDULER();
  SKIP_SPEED_CHECK_IF_SANITIZED("how far the arms follow a hand and a wall within fixed times");
  Rig rig(1);
  SimRobot& leader = *rig.leaders[0];
  SimRobot& follower = *rig.followers[0];
  TransparentCartesianTeleopLAN& t = *rig.teleop;
  ASSERT_TRUE(WaitFor([&] { return rig.Streaming(); }, 5.0 * SanitizerTimeScale()));

  // The hand takes the leader 4 cm along world +y; the follower goes along.
  const Eigen::Vector3d l0 = Pos(leader), f0 = Pos(follower);
  MoveHand(leader, {0, 0.04, 0}, 1.0 * SanitizerTimeScale());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Eigen::Vector3d dl = Pos(leader) - l0;
  EXPECT_GT(dl.y(), 0.03);
  // Along, most of the way, not sideways. (Unloaded it ends within a few
  // millimetres; a loaded machine's late steps may leave it further behind.)
  EXPECT_TRUE(
      WaitFor([&] { return (Pos(follower) - f0).y() > 0.6 * dl.y(); }, 3.0 * SanitizerTimeScale()))
      << "leader moved " << dl.transpose() << ", follower " << (Pos(follower) - f0).transpose();
  const Eigen::Vector3d df = Pos(follower) - f0;
  EXPECT_LT(std::hypot(df.x(), df.z()), 0.003);

  // A wall 1 cm ahead of the follower only; the hand goes on 3 cm toward it.
  const Eigen::Vector3d f1 = Pos(follower);
  oxbrin::sim::SimWall wall;
  wall.point = {f1.x(), f1.y() + 0.01, f1.z()};
  wall.normal = {0, -1, 0};
  follower.SetWall(wall);
  {
    CommandLog cmds(leader, &follower);
    MoveHand(leader, {0, 0.03, 0}, 1.0 * SanitizerTimeScale());
    ASSERT_TRUE(
        WaitFor([&] { return follower.snapshot().wall_depth > 0.0; }, 3.0 * SanitizerTimeScale()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Before the contact the leader's command heads for the wall; within a
    // few cycles of it the feedback turns the command back: first the
    // commanded velocity, then the commanded pose falls behind the measured
    // one, so the leader's stiffness pushes the hand back from the wall.
    const auto log = cmds.entries();
    std::size_t contact = 0;
    while (contact < log.size() && log[contact].wall_depth <= 0.0) ++contact;
    ASSERT_GT(contact, 10u);
    ASSERT_LT(contact + 200, log.size());
    const Eigen::Vector3d n(wall.normal[0], wall.normal[1], wall.normal[2]);
    auto velocity = [&](std::size_t i) {
      return Eigen::Vector3d(log[i].velocity[0], log[i].velocity[1], log[i].velocity[2]).dot(n);
    };
    auto spring = [&](std::size_t i) {
      const Eigen::Vector3d cmd(log[i].pose[0], log[i].pose[1], log[i].pose[2]);
      return (cmd - log[i].measured).dot(n);
    };
    // Approaching: on average the command heads for the wall.
    double before = 0.0;
    for (std::size_t i = contact - 10; i < contact; ++i) before += velocity(i) / 10.0;
    EXPECT_LT(before, 0.0) << "before the contact the leader heads for the wall";
    // Within a few cycles the fed-back contact force turns the commanded
    // velocity away from the wall.
    std::size_t turned = contact;
    while (turned < log.size() && velocity(turned) <= before + 0.005) ++turned;
    EXPECT_LE(turned - contact, 5u) << "cycles from the contact to a command turned off the wall";
    std::size_t pushed = contact;
    while (pushed < log.size() && spring(pushed) <= 0.0) ++pushed;
    EXPECT_LE(pushed - contact, 100u) << "cycles from the contact to a wrench off the wall";
    EXPECT_GT(spring(log.size() - 1), 0.0) << "the hand no longer feels the wall";
    ExpectLimitedCommands(log, leader, "leader");
  }
  // The follower rests on the wall and presses on it.
  const auto snap = follower.snapshot();
  EXPECT_GT(snap.wall_depth, 0.0);
  EXPECT_LT(snap.wall_depth, 0.005);
  EXPECT_GT(snap.wall_force[1] * wall.normal[1], 1.0) << "contact force along the normal, N";

  // Released: the follower stays while the hand takes the leader back.
  follower.ClearWall();
  t.Engage(0, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Eigen::Vector3d f2 = Pos(follower);
  MoveHand(leader, {0, -0.05, 0}, 1.0 * SanitizerTimeScale());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT((Pos(follower) - f2).norm(), 0.002);
  EXPECT_LT(Pos(leader).y() - f2.y(), -0.02);
  leader.StopHand();

  t.Stop();
  EXPECT_TRUE(t.stopped(0));
  EXPECT_EQ(leader.snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_EQ(follower.snapshot().ctrl_mode, wire::Value(M::IDLE));
  rig.teleop.reset();
}

TEST(TransparentCartesianTeleopLanRun, AxisLockHoldsTheLockedDirection) {
  SKIP_WITHOUT_SCHEDULER();
  Rig rig(1);
  SimRobot& leader = *rig.leaders[0];
  SimRobot& follower = *rig.followers[0];
  AxisLock lock{};
  lock.coord = CoordType::WORLD;
  lock.lock_trans_axis = {false, true, false};
  rig.teleop->SetAxisLockCmd(0, lock);
  ASSERT_TRUE(WaitFor([&] { return rig.Streaming(); }, 5.0 * SanitizerTimeScale()));

  const Eigen::Vector3d f0 = Pos(follower);
  const double follower_y0 = follower.last_motion_command().cartesian_commands().pose()[1];
  CommandLog cmds(follower);
  MoveHand(leader, {0.03, 0.03, 0}, 1.0 * SanitizerTimeScale());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const Eigen::Vector3d df = Pos(follower) - f0;
  if (!kSanitizerBuild) {  // how far the arm got in 2 s
    EXPECT_GT(df.x(), 0.02) << "the free direction follows";
  }
  EXPECT_NEAR(df.y(), 0.0, 0.001) << "the locked direction holds";
  // Not one command of the follower leaves the locked direction.
  const auto log = cmds.entries();
  ASSERT_GT(log.size(), kSanitizerBuild ? 50u : 1000u);
  for (const auto& e : log) ASSERT_NEAR(e.pose[1], follower_y0, 0.0005);
  ExpectLimitedCommands(log, follower, "follower");
  leader.StopHand();

  // Unlocked, y follows again.
  rig.teleop->SetAxisLockCmd(0, AxisLock{});
  const Eigen::Vector3d f1 = Pos(follower);
  MoveHand(leader, {0, 0.03, 0}, 1.0 * SanitizerTimeScale());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  if (!kSanitizerBuild) {
    EXPECT_GT(Pos(follower).y() - f1.y(), 0.015);
  }
  leader.StopHand();
}

TEST(TransparentCartesianTeleopLanRun, TwoPairsEachFollowTheirOwnLeader) {
  SKIP_WITHOUT_SCHEDULER();
  SKIP_SPEED_CHECK_IF_SANITIZED("how far two followers move within 2 s");
  Rig rig(2);
  ASSERT_TRUE(WaitFor([&] { return rig.Streaming(); }, 5.0 * SanitizerTimeScale()));
  const Eigen::Vector3d f0 = Pos(*rig.followers[0]), f1 = Pos(*rig.followers[1]);
  MoveHand(*rig.leaders[0], {0, 0.03, 0}, 1.0 * SanitizerTimeScale());
  MoveHand(*rig.leaders[1], {0, 0, -0.03}, 1.0 * SanitizerTimeScale());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const Eigen::Vector3d d0 = Pos(*rig.followers[0]) - f0, d1 = Pos(*rig.followers[1]) - f1;
  EXPECT_GT(d0.y(), 0.02);
  EXPECT_LT(std::fabs(d0.z()), 0.003);
  EXPECT_LT(d1.z(), -0.02);
  EXPECT_LT(std::fabs(d1.y()), 0.003);
  for (auto* l : rig.leaders) l->StopHand();
}

TEST(TransparentCartesianTeleopLanRun, ARobotFaultedOrEstoppedMidRunStopsItsPairCleanly) {
  SKIP_WITHOUT_SCHEDULER();
  // Four arms and two pairs in one process: a sanitizer build's client then
  // misses its heartbeat for a second and the boxes stop every pair.
  SKIP_SPEED_CHECK_IF_SANITIZED("four arms' heartbeats kept within 1 s while two pairs run");
  struct Case {
    const char* what;
    std::function<void(SimRobot& leader, SimRobot& follower)> disturb;
  };
  const Case cases[] = {
      {"leader faulted",
       [](SimRobot& l, SimRobot&) { l.InjectFault(oxbrin::sim::SimFault::kMinor); }},
      {"follower e-stopped", [](SimRobot&, SimRobot& f) { f.PressEstop(true); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig(2);
    SimRobot& leader = *rig.leaders[0];
    SimRobot& follower = *rig.followers[0];
    TransparentCartesianTeleopLAN& t = *rig.teleop;
    ASSERT_TRUE(WaitFor([&] { return rig.Streaming(); }, 5.0 * SanitizerTimeScale()));
    LogCapture log;
    std::unique_ptr<CommandLog> leader_cmds = std::make_unique<CommandLog>(leader);
    std::unique_ptr<CommandLog> follower_cmds = std::make_unique<CommandLog>(follower);
    // Mid-motion: the hand moves the leader when the robot goes down.
    MoveHand(leader, {0, 0.04, 0}, 1.0 * SanitizerTimeScale());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    k.disturb(leader, follower);
    ASSERT_TRUE(WaitFor([&] { return t.stopped(0); }, 3.0 * SanitizerTimeScale()));
    leader.StopHand();
    const uint64_t other_sent = rig.followers[1]->snapshot().motion_commands;
    // Commands already on their way when the pair stopped may still land (a
    // loaded machine delays them); then nothing more comes.
    for (SimRobot* r : {&leader, &follower}) {
      EXPECT_TRUE(oxbrin::test::StreamFallsSilent(*r, 0.2)) << "streaming after the failure";
    }
    EXPECT_TRUE(
        WaitFor([&] { return rig.followers[1]->snapshot().motion_commands > other_sent + 50; },
                3.0 * SanitizerTimeScale()))
        << "pair 1 stopped too";
    EXPECT_FALSE(t.stopped(1));
    leader_cmds.reset();
    follower_cmds.reset();

    // A clear error: the client's two lines (the robot's own refusal when
    // the change lands between the check and the stream), nothing from the
    // step's catch-all.
    std::vector<std::string> warnings;
    for (const auto& l : oxbrin::test::KitLines(log)) {
      if (l.first == spdlog::level::warn && l.second.find("time cost") == std::string::npos) {
        warnings.push_back(l.second);
      }
    }
    // (A sanitizer build's slow step may add a warning of its own lateness.)
    std::string said;
    for (const auto& w : warnings) said += "\n  " + w;
    if (kSanitizerBuild) {
      ASSERT_GE(warnings.size(), 2u) << said;
    } else {
      ASSERT_EQ(warnings.size(), 2u) << said;
    }
    EXPECT_TRUE(warnings[0] == kTag + " One or more robots is not operational." ||
                warnings[0].find("not operational") != std::string::npos ||
                warnings[0] == kTag + " Robot is not in an applicable control mode")
        << warnings[0];
    EXPECT_TRUE(warnings[1] == kTag + " Please reinitialize and start again." ||
                warnings[1] == kTag + " Poor connection with robot control box.")
        << warnings[1];
    EXPECT_TRUE(log.matching("Exception occurred").empty());
    EXPECT_EQ(t.fault(0).first, std::string(k.what) == "leader faulted");
  }
}

TEST(TransparentCartesianTeleopLanRun, AFaultedPairRunsAgainAfterClearFaultInitAndStart) {
  SKIP_WITHOUT_SCHEDULER();
  Rig rig(1);
  SimRobot& leader = *rig.leaders[0];
  SimRobot& follower = *rig.followers[0];
  TransparentCartesianTeleopLAN& t = *rig.teleop;
  ASSERT_TRUE(WaitFor([&] { return rig.Streaming(); }, 5.0 * SanitizerTimeScale()));
  follower.InjectFault(oxbrin::sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return t.stopped(0); }, 3.0 * SanitizerTimeScale()));
  ExpectThrowText<std::logic_error>(
      [&] { t.Engage(0, true); },
      "[oxbrin::qev::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  EXPECT_EQ(t.ClearFault(2), (std::vector<std::pair<bool, bool>>{{true, true}}));
  t.Init(true, ZeroFTSensor::Disable);
  t.Start();
  t.Engage(0, true);
  const uint64_t sent = follower.snapshot().motion_commands;
  ASSERT_TRUE(WaitFor([&] { return follower.snapshot().motion_commands > sent + 100; },
                      5.0 * SanitizerTimeScale()));
  const Eigen::Vector3d f0 = Pos(follower);
  MoveHand(leader, {0, 0.03, 0}, 1.0 * SanitizerTimeScale());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  if (!kSanitizerBuild) {  // how far in 2 s
    EXPECT_GT(Pos(follower).y() - f0.y(), 0.02);
  }
  leader.StopHand();
}

TEST(TransparentCartesianTeleopLanRun, AThrownBodyIsFollowedAndNonFiniteTargetsEndThePair) {
  // A huge user force throws the virtual bodies far: the pair streams on,
  // its commands moving at the arm's bound. A broken sensor at the follower
  // (kBrokenForceChannel) makes every target non-finite: the robots hold
  // their last commands, and after 1000 cycles of it the pair ends with a
  // clear warning and reports stopped; Init and Start bring it back.
  SKIP_WITHOUT_SCHEDULER();
  // The run judges the arms' motion at their speed bound, which holds only
  // while the simulated box takes each command as it comes. In a sanitizer
  // build the box's tick uses 60-90 % of a CPU at SCHED_FIFO and its DDS
  // threads, ordinary ones, take the commands: on a loaded machine they got
  // none for 190 ms, then 198 at once, and the arm chased the newest into an
  // overspeed fault. The client's own bounds and its non-finite targets are
  // judged step by step on a scripted clock in the LAN client's tests.
  SKIP_SPEED_CHECK_IF_SANITIZED("the box takes the commands of a pair at its speed bound on time");
  Rig rig(1);
  SimRobot& leader = *rig.leaders[0];
  SimRobot& follower = *rig.followers[0];
  TransparentCartesianTeleopLAN& t = *rig.teleop;
  ASSERT_TRUE(WaitFor([&] { return rig.Streaming(); }, 5.0 * SanitizerTimeScale()));
  LogCapture log;
  for (SimRobot* arm : {&leader, &follower}) arm->ResetPeakSpeed();
  // The arms' fastest joints, as a share of their limits, so far.
  const auto peaks = [&](const char* phase) {
    const auto l = leader.snapshot(), f = follower.snapshot();
    std::printf("%s: peak joint speed share leader %.2f (joint %d), follower %.2f (joint %d)\n",
                phase, l.peak_speed_share, l.peak_speed_joint + 1, f.peak_speed_share,
                f.peak_speed_joint + 1);
  };
  {
    CommandLog cmds(leader);
    t.SetRepulsiveForce(0, {1e6, 0, 0}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.SetRepulsiveForce(0, {0, 0, 0}, true);
    EXPECT_FALSE(t.stopped(0));
    const auto entries = cmds.entries();
    EXPECT_GT(entries.size(), kSanitizerBuild ? 20u : 200u);
    ExpectLimitedCommands(entries, leader, "leader");
  }
  peaks("thrown");

  CommandLog cmds(leader);
  const auto broken = std::chrono::steady_clock::now();
  follower.SetFtSensorBias(kBrokenForceChannel);
  ASSERT_TRUE(WaitFor([&] { return t.stopped(0); }, 30.0 * SanitizerTimeScale()))
      << "the pair holds for ever";
  const double broken_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - broken).count();
  follower.SetFtSensorBias({0, 0, 0, 0, 0, 0});
  peaks("held");
  EXPECT_TRUE(oxbrin::test::StreamFallsSilent(leader));
  const uint64_t sent = leader.snapshot().motion_commands;
  // (Both bodies take the fed-back wrench: either robot's run may end the
  // pair first.)
  EXPECT_EQ(log.matching(" not finite for 1000 cycles in a row.").size(), 1u);
  EXPECT_EQ(log.matching(kTag + " Please reinitialize and start again.").size(), 1u);
  EXPECT_LE(static_cast<double>(log.matching("is not finite, holding its last command").size()),
            2.0 * (std::floor(broken_s) + 1.0))
      << "not rate limited (one a second per robot) in " << broken_s << " s";
  ExpectLimitedCommands(cmds.entries(), leader, "leader");

  t.Init(true, ZeroFTSensor::Disable);
  t.Start();
  EXPECT_TRUE(WaitFor([&] { return leader.snapshot().motion_commands > sent + 100; },
                      30.0 * SanitizerTimeScale()));
  EXPECT_FALSE(t.stopped(0));
}

}  // namespace
