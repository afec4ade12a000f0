// The transparent LAN client of one pair against two simulated robots:
// construction refusals, bring-up and lifecycle, the follower following the
// leader, force feedback from a wall, axis locks, failed cycles, the
// command limiter and the settings' checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

#include "teleop/client/transparent_lan_client.h"
#include "tests/common/sanitizer.h"
#include "robot/wire.h"
#include "step_time_util.h"
#include "teleop_test_util.h"

namespace {

using oxbrin::qev::AxisLock;
using oxbrin::qev::CoordType;
using oxbrin::qev::ZeroFTSensor;
using oxbrin::qev_client::Pose;
using oxbrin::qev_client::TransparentLANClient;
using oxbrin::qev_client::Twist;
using oxbrin::test::ExpectThrowText;
using oxbrin::test::kLoopback;
using oxbrin::test::LogCapture;
using oxbrin::test::SimRobots;
using oxbrin::test::ThrownText;
using oxbrin::test::WaitFor;
using oxbrin::test::BodyTravel;
using oxbrin::test::ExpectSameBody;
using oxbrin::test::LawStep;
using oxbrin::test::StepTime;
namespace wire = oxbrin::wire;
using M = nyr::ExtCtrlMode;

const std::string kLan = "[oxbrin::qev::TransparentCartesianTeleopLAN]";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Steps the client every millisecond on a thread of its own, like the
// pair's task (late ticks run back to back with their own time).
class Stepper {
 public:
  explicit Stepper(TransparentLANClient& client)
      : loop_([this, &client](const StepTime& t) {
          try {
            client.Step(t);
          } catch (const std::exception&) {
            ++errors_;  // the teleoperation object logs these
          }
        }) {}
  void Stop() { loop_.Stop(); }
  uint64_t errors() const { return errors_; }

 private:
  std::atomic<uint64_t> errors_{0};
  oxbrin::test::TickLoop loop_;  // last: stopped before the counter goes
};

// Two simulated Tolva4s robots (force-torque sensor fitted) and a client for them.
struct Pair {
  SimRobots sims;
  std::string leader_sn, follower_sn;
  oxbrin::sim::SimRobot* leader = nullptr;
  oxbrin::sim::SimRobot* follower = nullptr;
  std::unique_ptr<TransparentLANClient> client;

  Pair() {
    leader = &sims.Add("Tolva4s", &leader_sn);
    follower = &sims.Add("Tolva4s", &follower_sn);
    client = std::make_unique<TransparentLANClient>(leader_sn, follower_sn, kLoopback);
  }
  ~Pair() {
    if (client) {
      try {
        client->Stop();
      } catch (const std::exception&) {
      }
    }
  }
  void Init() { client->Init(true, ZeroFTSensor::Disable); }
};

using oxbrin::test::TcpPosition;
using oxbrin::test::TcpComesToRest;

TEST(TransparentLanClient, ConstructionRefusals) {
  ExpectThrowText<std::invalid_argument>(
      [] { TransparentLANClient c("Tolva4-X1", "Tolva4-X2", {"127.0.0.256"}); },
      kLan + " Invalid IPv4 address in network_interface_whitelist.");

  SimRobots sims;
  std::string tolva, tolva2, corvani, no_sensor;
  sims.Add("Tolva4s", &tolva);
  sims.Add("Tolva4s", &tolva2);
  sims.Add("CorvaniL", &corvani);  // a robot the robot client knows, not this kit
  sims.Add("Tolva4", &no_sensor);  // the plain Tolva4 has no force-torque sensor

  ExpectThrowText<std::logic_error>(
      [&] { TransparentLANClient c(tolva, no_sensor, kLoopback); },
      kLan + " A force-torque (FT) sensor is not installed on robot [" + no_sensor + "]");
  ExpectThrowText<std::logic_error>([&] { TransparentLANClient c(corvani, tolva, kLoopback); },
                                    kLan + " CorvaniL is not supported.");
  // Only the leader's model is tested.
  EXPECT_NO_THROW(TransparentLANClient c(tolva2, corvani, kLoopback));
}

TEST(TransparentLanClient, LifecycleAndFollowing) {
  Pair p;
  TransparentLANClient& c = *p.client;
  ExpectThrowText<std::logic_error>(
      [&] { c.Start(); }, "[oxbrin::qev::TransparentCartesianTeleopLAN::Start] Initialization "
                          "sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { c.SetFollowerCartStiff(0.5); },
      "[oxbrin::qev::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Initialization sequence "
      "has not been triggered yet");

  c.Init(true, ZeroFTSensor::Enable);
  EXPECT_TRUE(c.initialized());
  EXPECT_FALSE(c.running());
  for (auto* r : {p.leader, p.follower}) {
    EXPECT_EQ(r->snapshot().ctrl_mode, wire::Value(M::RT_CARTESIAN_MOTION_FORCE));
  }
  // Starting stiffness: leader 0.75 / 0.85 of nominal, follower 0.2.
  const auto K = c.leader_side().info.K_x_nominal;
  const auto kl = p.leader->snapshot().cartesian_stiffness;
  const auto kf = p.follower->snapshot().cartesian_stiffness;
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(kl[i], K[i] * (i < 3 ? 0.75 : 0.85), 1e-3 * K[i]);
    EXPECT_NEAR(kf[i], K[i] * 0.2, 1e-3 * K[i]);
  }
  ExpectThrowText<std::logic_error>(
      [&] { c.Engage(true); },
      "[oxbrin::qev::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");

  c.Start();
  Stepper stepper(c);
  ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > 50; }, 5.0));
  c.Engage(true);

  // The hand pushes the leader along world +y; the follower goes the same way.
  const auto l0 = TcpPosition(*p.leader), f0 = TcpPosition(*p.follower);
  p.leader->ApplyExternalWrench({0, 8, 0, 0, 0, 0}, 0.4, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto l1 = TcpPosition(*p.leader);
  // How far the push got the leader is the optimised build's to judge: a
  // sanitizer build on a loaded machine holds the arm through part of the
  // push (its box's states come late), and the leader went 4.9 mm there.
  EXPECT_GT(l1[1] - l0[1], kSanitizerBuild ? 0.001 : 0.005);
  EXPECT_TRUE(TcpComesToRest(*p.follower));
  const auto f1 = TcpPosition(*p.follower);
  EXPECT_GT(f1[1] - f0[1], 0.5 * (l1[1] - l0[1]));
  EXPECT_NEAR(f1[0] - f0[0], 0.0, 0.003);
  EXPECT_NEAR(f1[2] - f0[2], 0.0, 0.003);

  // Uncoupled, the follower holds while the leader moves on (the simulated
  // follower, soft at 0.2 of its stiffness, first settles on its held pose).
  c.Engage(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto f2 = TcpPosition(*p.follower);
  p.leader->ApplyExternalWrench({0, 8, 0, 0, 0, 0}, 0.3, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NEAR(TcpPosition(*p.follower)[1], f2[1], 0.002);
  EXPECT_GT(TcpPosition(*p.leader)[1] - l1[1], 0.005);
  EXPECT_EQ(stepper.errors(), 0u);

  c.Stop();
  EXPECT_FALSE(c.initialized());
  EXPECT_FALSE(c.running());
  EXPECT_EQ(p.leader->snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_EQ(p.follower->snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_TRUE(oxbrin::test::StreamFallsSilent(*p.leader));
  const uint64_t sent = p.leader->snapshot().motion_commands;

  // A restart keeps the coupling as it was (here: uncoupled).
  p.Init();
  c.Start();
  EXPECT_FALSE(c.engaged());
  ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > sent + 20; }, 5.0));
}

TEST(TransparentLanClient, WallContactAtTheFollowerPushesBackOnTheLeader) {
  Pair p;
  TransparentLANClient& c = *p.client;
  p.Init();
  c.Start();
  Stepper stepper(c);
  c.Engage(true);
  ASSERT_TRUE(WaitFor([&] { return p.follower->snapshot().motion_commands > 50; }, 5.0));

  // A wall 10 mm beyond the follower's TCP along +y, facing it.
  const auto f0 = TcpPosition(*p.follower);
  oxbrin::sim::SimWall wall;
  wall.point = {f0[0], f0[1] + 0.01, f0[2]};
  wall.normal = {0, -1, 0};
  p.follower->SetWall(wall);

  // The operator pushes the leader toward it with 6 N and keeps pushing.
  p.leader->ApplyExternalWrench({0, 6, 0, 0, 0, 0}, std::numeric_limits<double>::infinity(), true);
  ASSERT_TRUE(WaitFor([&] { return p.follower->snapshot().wall_depth > 0.0; }, 3.0));

  // The contact force, fed back, balances the push: the leader comes to
  // rest with the follower pressing on the wall with about the pushing force.
  EXPECT_TRUE(oxbrin::testwait::Settles([&] { return TcpPosition(*p.leader)[1]; }, 0.3, 0.002))
      << "the leader still moves toward the wall";
  const auto wf = p.follower->snapshot().wall_force;
  EXPECT_LT(wf[1], -2.0);
  // The follower's contact force is in the leader's driving wrench: with the
  // leader pushed +y, its wrench along y is far below the push alone.
  stepper.Stop();
  EXPECT_LT(c.vb_wrench()[1], 3.0);
  EXPECT_LT(c.follower_side().ext_wrench[1], -2.0);
}

TEST(TransparentLanClient, AxisLockHoldsTheLockedDirection) {
  Pair p;
  TransparentLANClient& c = *p.client;
  p.Init();
  c.Start();
  AxisLock lock{};
  lock.coord = CoordType::WORLD;
  lock.lock_trans_axis = {false, true, false};
  c.SetLocalAxisLockCmd(lock);
  EXPECT_EQ(c.GetLocalAxisLockState().lock_trans_axis, lock.lock_trans_axis);
  Stepper stepper(c);
  c.Engage(true);
  ASSERT_TRUE(WaitFor([&] { return p.follower->snapshot().motion_commands > 50; }, 5.0));
  const auto l0 = TcpPosition(*p.leader), f0 = TcpPosition(*p.follower);
  p.leader->ApplyExternalWrench({6, 6, 0, 0, 0, 0}, 0.4, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto l1 = TcpPosition(*p.leader);
  EXPECT_TRUE(TcpComesToRest(*p.follower));
  const auto f1 = TcpPosition(*p.follower);
  // x moves, y (locked) stays: the leader yields only as its own stiffness
  // allows. How far x got, and the leader's share of y beside x, depend on
  // how much of the push the loop ran through: the optimised build judges
  // them (a sanitizer build on a loaded machine held the arms through most
  // of it: 0.6 mm along x).
  EXPECT_GT(f1[0] - f0[0], kSanitizerBuild ? 0.0002 : 0.003);
  EXPECT_NEAR(f1[1] - f0[1], 0.0, 0.001);
  if (!kSanitizerBuild) {
    EXPECT_LT(std::fabs(l1[1] - l0[1]), 0.5 * (l1[0] - l0[0]));
  }
}

TEST(TransparentLanClient, ACycleEvaluatesTheRepulsiveWrenchOnce) {
  // A hand holds the leader's elbow straight, so the elbow guard warns in
  // every step in which the guards may warn (one a second of step time):
  // once per such step, as one evaluation of the repulsive wrench serves
  // both the force and the moment. The steps run on a scripted clock, 1 ms
  // apart (paced to the real time, so that the box's states stay fresh), so
  // the verdict does not depend on how fast the machine ran them.
  Pair p;
  std::vector<double> q = p.leader->snapshot().q;
  q[3] = 0.0;
  p.leader->SetJointPositions(q);
  oxbrin::sim::SimHand hand;
  hand.joint_path = [q](double) { return q; };
  p.leader->StartHand(hand);
  p.Init();
  TransparentLANClient& c = *p.client;
  c.Start();
  LogCapture log;
  constexpr int kSteps = 2500;  // the guards may warn at steps 0, 1000 and 2000
  const StepTime first = StepTime::Now();
  for (int k = 0; k < kSteps; ++k) {
    const StepTime t = oxbrin::test::OnTimeStep(first, k);
    oxbrin::test::SleepUntilNs(t.now_ns);
    c.Step(t);
  }
  EXPECT_TRUE(c.running());
  EXPECT_EQ(log.matching("Leader robot " + p.leader_sn + " is near elbow singularity!").size(),
            3u);
}

TEST(TransparentLanClient, AFailedCycleStopsStreamingWithAClearWarning) {
  // The check before streaming usually catches the change; when the change
  // lands between the check and the stream, the robot's own refusal ends the
  // cycle instead: its text (holding `keyword`) and one of the two endings.
  // A fault or an e-stop also drops the robot to IDLE, and the states may
  // show the mode before the fault: then the first line is about the mode.
  struct Case {
    const char* what;
    std::function<void(Pair&)> disturb;
    std::vector<std::string> lines;
    const char* keyword;
  };
  const Case cases[] = {
      {"follower switched out of its mode",
       [](Pair& p) { p.client->remote_robot()->Stop(); },
       {kLan + " Control mode mismatch.", kLan + " Please reinitialize and start again."},
       "mode"},
      // The box that stopped the arm for a lost heartbeat says so in its
      // event log: that cause comes first.
      {"follower's box lost the heartbeat",
       [](Pair& p) {
         const auto robot = p.client->remote_robot();
         p.follower->EmitEvent(2, 2001, "Client heartbeat lost", "Real-time motion stopped");
         ASSERT_TRUE(WaitFor([&] { return !robot->event_log().empty(); }, 3.0));
         robot->Stop();
       },
       {}, "mode"},
      {"leader faulted",
       [](Pair& p) { p.leader->InjectFault(oxbrin::sim::SimFault::kMinor); },
       {kLan + " One or more robots is not operational.",
        kLan + " Please reinitialize and start again."},
       "not operational"},
      {"follower e-stopped",
       [](Pair& p) { p.follower->PressEstop(true); },
       {kLan + " One or more robots is not operational.",
        kLan + " Please reinitialize and start again."},
       "not operational"},
  };
  for (Case k : cases) {
    Pair p;
    if (k.lines.empty()) {
      k.lines = {kLan + " Robot [" + p.follower_sn +
                     "]: its box lost this client's heartbeat and stopped real-time motion",
                 kLan + " Control mode mismatch.", kLan + " Please reinitialize and start again."};
    }
    p.Init();
    p.client->Start();
    p.client->Engage(true);
    Stepper stepper(*p.client);
    ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > 20; }, 5.0));
    LogCapture log;
    k.disturb(p);
    ASSERT_TRUE(WaitFor([&] { return !p.client->running(); }, 3.0)) << k.what;
    EXPECT_FALSE(p.client->initialized());
    // Commands already on their way when the pair stopped may still land (a
    // loaded machine delays them); then nothing more comes.
    for (auto* r : {p.leader, p.follower}) {
      EXPECT_TRUE(oxbrin::test::StreamFallsSilent(*r, 0.2)) << k.what;
    }
    std::vector<std::string> warnings;
    for (const auto& l : log.lines()) {
      // (A loaded machine may add the busy-cycle warning, or say that a box's
      // states stopped coming for a while; they are not under test here.)
      if (l.first == spdlog::level::warn && l.second.rfind(kLan, 0) == 0 &&
          !oxbrin::test::PaceLine(l.second)) {
        warnings.push_back(l.second);
      }
    }
    // The cause, once in the event log, is named whichever check ended the cycle.
    if (k.lines.size() == 3u) {
      EXPECT_EQ(warnings, k.lines) << k.what;
    }
    if (warnings != k.lines) {
      ASSERT_EQ(warnings.size(), 2u) << k.what;
      EXPECT_TRUE(warnings[0].find(k.keyword) != std::string::npos ||
                  warnings[0].find("mode") != std::string::npos)
          << warnings[0];
      EXPECT_TRUE(warnings[1] == kLan + " Please reinitialize and start again." ||
                  warnings[1] == kLan + " Poor connection with robot control box.")
          << warnings[1];
    }
    if (k.what == std::string("follower e-stopped")) p.follower->PressEstop(false);
  }
}

TEST(TransparentLanClient, AMismatchAwaitsItsCauseThatTheBoxSaysLate) {
  // The follower's box stopped the arm for a lost heartbeat, and its event
  // log says so only 300 ms of steps after the mode showed (a loaded machine
  // held the sample up): the cycles stream nothing meanwhile, then the cause
  // comes first and the mismatch second, each once. A mode switched from
  // outside, which no event explains, is called at the longer bound. Steps
  // run on a scripted clock, 1 ms apart, paced to the real time.
  struct Case {
    const char* what;
    int event_step;   // the step before which the box's event is in the log; -1: never
    int called_step;  // the step that calls the mismatch
  };
  const int bound_step = static_cast<int>(oxbrin::qev::rt::kModeCauseWaitNs / oxbrin::qev::rt::kNsPerMs);
  const Case cases[] = {
      {"the box's event 300 ms after the mode", 300, 300},
      {"no event ever", -1, bound_step},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pair p;
    p.Init();
    TransparentLANClient& c = *p.client;
    c.Start();
    c.Engage(true);
    const auto follower = c.remote_robot();
    follower->Stop();  // returns once the states show IDLE
    ASSERT_NE(follower->mode(), oxbrin::zul::Mode::RT_CARTESIAN_MOTION_FORCE);
    for (auto* r : {p.leader, p.follower}) ASSERT_TRUE(oxbrin::test::StreamFallsSilent(*r, 0.2));
    const uint64_t commands[2] = {p.leader->snapshot().motion_commands,
                                  p.follower->snapshot().motion_commands};
    LogCapture log;
    const StepTime first = StepTime::Now();
    int stopped_at = -1;
    for (int s = 0; s <= bound_step + 100 && stopped_at < 0; ++s) {
      if (s == k.event_step) {
        p.follower->EmitEvent(2, 2001, "Client heartbeat lost", "Real-time motion stopped");
        ASSERT_TRUE(oxbrin::test::EventRelayed(*follower, "Client heartbeat lost"));
      }
      const StepTime t = oxbrin::test::OnTimeStep(first, s);
      oxbrin::test::SleepUntilNs(t.now_ns);
      c.Step(t);
      if (!c.running()) stopped_at = s;
    }
    EXPECT_EQ(stopped_at, k.called_step);
    for (auto* r : {p.leader, p.follower}) EXPECT_TRUE(oxbrin::test::StreamFallsSilent(*r, 0.2));
    EXPECT_EQ(p.leader->snapshot().motion_commands, commands[0]) << "nothing streamed";
    EXPECT_EQ(p.follower->snapshot().motion_commands, commands[1]) << "nothing streamed";
    const std::string cause = kLan + " Robot [" + p.follower_sn +
                              "]: its box lost this client's heartbeat and stopped real-time motion";
    const std::string mismatch = kLan + " Control mode mismatch.";
    std::vector<std::string> said;
    for (const auto& l : log.lines()) {
      if (l.second == cause || l.second == mismatch) said.push_back(l.second);
    }
    const std::vector<std::string> expected =
        k.event_step >= 0 ? std::vector<std::string>{cause, mismatch}
                          : std::vector<std::string>{mismatch};
    EXPECT_EQ(said, expected);
  }
}

TEST(TransparentLanClient, CommandsAreLimitedToTheArmNeverRefused) {
  // A huge user force throws the leader's virtual body far in one cycle:
  // both robots are still streamed every cycle, the leader's command moves
  // toward the target at the arm's bound and never jumps. A broken sensor at
  // the follower (kBrokenForceChannel) gives non-finite targets: they never
  // reach a command, the robot holds its last one, with one warning a
  // second, and the pair runs on once the sensor is sound again.
  // The leader's command hook records into these: declared before the pair,
  // they outlive its robots when a failed assertion ends the test early.
  std::mutex m;
  struct Cmd {
    std::array<double, 7> pose;
    uint64_t seq;
  };
  std::vector<Cmd> leader_cmds;
  Pair p;
  p.Init();
  p.client->Start();
  p.client->Engage(true);
  p.leader->SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands& cmd) {
    std::lock_guard<std::mutex> lock(m);
    Cmd c;
    for (int i = 0; i < 7; ++i) c.pose[i] = cmd.cartesian_commands().pose()[i];
    c.seq = cmd.sequence_num();
    leader_cmds.push_back(c);
  });
  LogCapture log;
  Stepper stepper(*p.client);
  ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > 50; }, 5.0));

  // Each step of the leader's command so far, per period.
  const auto fastest_step = [&] {
    std::lock_guard<std::mutex> lock(m);
    double fastest = 0.0;
    for (std::size_t i = 1; i < leader_cmds.size(); ++i) {
      const auto& a = leader_cmds[i - 1].pose;
      const auto& b = leader_cmds[i].pose;
      const double apart = static_cast<double>(leader_cmds[i].seq - leader_cmds[i - 1].seq);
      fastest = std::max(fastest, std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]) / apart);
    }
    return fastest;
  };
  const double bound = oxbrin::test::CommandStepBound(*p.leader);
  p.client->SetRepulsiveForce({1e6, 0, 0}, true);
  // Streaming goes on, both robots, while the target is far (however late a
  // loaded machine brings the commands), until the leader's command has
  // gathered its full speed.
  auto counts = [&] {
    return std::make_pair(p.leader->snapshot().motion_commands,
                          p.follower->snapshot().motion_commands);
  };
  const auto thrown = counts();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto now = counts();
        return now.first > thrown.first + 100 && now.second > thrown.second + 100 &&
               fastest_step() > 0.9 * (bound - 2e-6);
      },
      30.0))
      << "streaming stopped while the target was far, or the command stayed slow: "
      << fastest_step() << " m a period";
  EXPECT_TRUE(p.client->running());
  p.client->SetRepulsiveForce({0, 0, 0}, true);

  const std::string held_text =
      kLan + " Target of robot " + p.leader_sn + " is not finite, holding its last command";
  const auto broken = std::chrono::steady_clock::now();
  p.follower->SetFtSensorBias(oxbrin::test::kBrokenForceChannel);
  EXPECT_TRUE(WaitFor([&] { return !log.matching(held_text).empty(); }, 30.0));
  p.follower->SetFtSensorBias({0, 0, 0, 0, 0, 0});
  const double broken_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - broken).count();
  const auto resumed = counts();
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return counts().first > resumed.first + 200 && leader_cmds.size() > 300u;
      },
      30.0));

  stepper.Stop();
  p.leader->SetMotionCommandHook(nullptr);
  EXPECT_TRUE(p.client->running());
  EXPECT_EQ(stepper.errors(), 0u);
  const std::size_t held = log.matching(held_text).size();
  EXPECT_GE(held, 1u);
  EXPECT_LE(static_cast<double>(held), std::floor(broken_s) + 1.0)
      << "not rate limited: " << held << " warnings in " << broken_s << " s";

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GT(leader_cmds.size(), 300u);
  double largest = 0.0;  // per command streamed
  for (std::size_t i = 1; i < leader_cmds.size(); ++i) {
    const auto& a = leader_cmds[i - 1].pose;
    const auto& b = leader_cmds[i].pose;
    const uint64_t apart = leader_cmds[i].seq - leader_cmds[i - 1].seq;
    for (double v : b) ASSERT_TRUE(std::isfinite(v)) << i;
    const double step = std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    largest = std::max(largest, step / static_cast<double>(apart));
    ASSERT_LE(step, oxbrin::test::CommandStepBound(*p.leader, apart)) << "command " << i;
  }
  EXPECT_GT(largest, 0.9 * (bound - 2e-6)) << "the body thrown far was followed at the bound";
}

TEST(TransparentLanClient, ABurstOfLateStatesIsFollowedAtTheLimit) {
  // On a loaded machine the states arrive late, in bursts. Here the leader's
  // states stop for 100 ms while a hand moves it: when they come back its
  // measured TCP has moved farther than one period allows. The pair streams
  // on every cycle; the commands catch up with the arm at the bound, none
  // is a jump, none carries a velocity beyond the bound.
  // The leader's command hook records into these: declared before the pair.
  struct Cmd {
    std::array<double, 7> pose;
    std::array<double, 6> vel;
    uint64_t seq;
  };
  std::mutex m;
  std::vector<Cmd> cmds;
  Pair p;
  p.Init();
  p.client->Start();
  p.client->Engage(true);
  p.leader->SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands& cmd) {
    Cmd c;
    const auto& cc = cmd.cartesian_commands();
    for (int i = 0; i < 7; ++i) c.pose[i] = cc.pose()[i];
    for (int i = 0; i < 6; ++i) c.vel[i] = cc.velocity()[i];
    c.seq = cmd.sequence_num();
    std::lock_guard<std::mutex> lock(m);
    cmds.push_back(c);
  });
  LogCapture log;
  Stepper stepper(*p.client);
  ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > 50; }, 5.0));

  // A hand takes the leader 6 cm along world +y in 0.4 s.
  const std::array<double, 3> from = TcpPosition(*p.leader);
  oxbrin::sim::SimHand hand;
  hand.stiffness = 3000.0;
  hand.tcp_path = [from](double t) {
    const double s = std::min(1.0, t / 0.4);
    const double y = from[1] + 0.06 * s * s * (3.0 - 2.0 * s);
    return std::array<double, 7>{from[0], y, from[2], 0, 0, 0, 0};
  };
  p.leader->StartHand(hand);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.leader->SilenceAll(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::size_t resumed_at;
  {
    std::lock_guard<std::mutex> lock(m);
    resumed_at = cmds.size();
  }
  p.leader->SilenceAll(false);
  // Streaming resumes (200 commands more, however late a loaded machine
  // brings them) while the hand goes on.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return cmds.size() > resumed_at + 200;
      },
      30.0 * SanitizerTimeScale()));
  // The hand holds the leader at the end of its path: the pair follows it
  // there (a slow build or a loaded machine takes longer).
  double moved = 0.0;
  EXPECT_TRUE(WaitFor(
      [&] {
        moved = TcpPosition(*p.leader)[1] - from[1];
        return moved > 0.04;
      },
      30.0 * SanitizerTimeScale()))
      << "the hand moved the leader " << moved * 1e3 << " mm of 60";
  stepper.Stop();
  p.leader->SetMotionCommandHook(nullptr);
  p.leader->StopHand();

  EXPECT_TRUE(p.client->running()) << "the pair ended after a 100 ms burst";
  EXPECT_EQ(stepper.errors(), 0u);

  const double speed_bound = oxbrin::test::CommandSpeedBound(*p.leader);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GT(cmds.size(), resumed_at + 200) << "streaming did not resume";
  for (std::size_t i = 1; i < cmds.size(); ++i) {
    const Cmd& c = cmds[i];
    for (double v : c.pose) ASSERT_TRUE(std::isfinite(v)) << i;
    ASSERT_LE(std::hypot(c.vel[0], c.vel[1], c.vel[2]), speed_bound + 1e-6) << i;
    const auto& a = cmds[i - 1].pose;
    ASSERT_LE(std::hypot(c.pose[0] - a[0], c.pose[1] - a[1], c.pose[2] - a[2]),
              oxbrin::test::CommandStepBound(*p.leader, c.seq - cmds[i - 1].seq))
        << "command " << i;
  }
}

TEST(TransparentLanClient, ACatchUpBurstAfterAStallMovesNoFasterThanTheArmMay) {
  // The pair's loop stalls for 300 ms while a hand moves the leader at
  // 60 mm/s, then runs 300 steps back to back, 10 us apart on its clock
  // (scripted, so that the verdict is the same however long the steps take
  // on this machine or under a sanitizer). Each is handed as on time, and so
  // integrates a whole period of the bodies: the burst asks for 300 periods
  // of motion at once. What the follower is commanded moves no farther than
  // its bound allows in the 3 ms the burst took on the step clock, and no
  // arm faults.
  Pair p;
  p.Init();
  p.client->Start();
  p.client->Engage(true);
  oxbrin::test::GridSteps grid([&](const StepTime& t) { p.client->Step(t); });
  auto run_steps = [&](int n) {
    grid.Restart();
    grid.Run(n);
  };
  run_steps(200);
  const std::array<double, 3> from = TcpPosition(*p.leader);
  oxbrin::sim::SimHand hand;
  hand.stiffness = 3000.0;
  hand.tcp_path = [from](double t) {
    return std::array<double, 7>{from[0], from[1] + 0.06 * t, from[2], 0, 0, 0, 0};
  };
  p.leader->StartHand(hand);
  run_steps(300);

  const double bound = oxbrin::test::CommandSpeedBound(*p.follower);
  const double credit_s = 1e-9 * static_cast<double>(oxbrin::qev::rt::kCommandCreditNs);
  auto dist = [](const Pose& a, const Pose& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  };
  constexpr int kBurst = 300;
  constexpr int64_t kBurstStepNs = 10000;
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(::testing::Message() << "burst " << trial);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stall
    const Pose before = p.client->follower_side().limiter.pose();
    const StepTime start = StepTime::Now();
    for (int k = 0; k < kBurst; ++k) {
      StepTime t = start;
      t.now_ns += k * kBurstStepNs;
      t.tick_ns = t.now_ns;
      t.epoch_ms += k * kBurstStepNs / oxbrin::qev::rt::kNsPerMs;
      p.client->Step(t);
    }
    const double burst_s = 1e-9 * static_cast<double>((kBurst - 1) * kBurstStepNs);
    const Pose after = p.client->follower_side().limiter.pose();
    const Pose asked = p.client->follower_side().target_pose;
    EXPECT_LE(dist(before, after), bound * (burst_s + credit_s) + 1e-9);
    EXPECT_GT(dist(before, asked), dist(before, after)) << "the burst asked for no more than the bound";
    ASSERT_TRUE(p.client->running());
    // The loop's clock goes on from the burst's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run_steps(300);
  }
  run_steps(700);
  p.leader->StopHand();

  EXPECT_TRUE(p.client->running());
  EXPECT_FALSE(p.client->any_fault());
  EXPECT_TRUE(p.client->operational());
  EXPECT_GT(TcpPosition(*p.follower)[1] - from[1], 0.03) << "the follower went along";
}

TEST(TransparentLanClient, StepsOnTimeFollowTheBodyLawAndCatchUpStepsMoveNoBody) {
  // A held user force pushes the engaged pair's bodies; the steps get their
  // time from a scripted clock. Steps on time, also those of a jittery loop
  // (0.8 ms late, then on time 0.2 ms after), move each body exactly as its
  // law does for one period. The 300 steps that catch up on a 300 ms stall,
  // run back to back in 3 ms, move neither body by more than the 3 ms they
  // took and the first step's period (integrating a period each, they would
  // throw the bodies 300 periods ahead of arms that did not move
  // meanwhile); the next step on its tick, a period after the burst's last,
  // moves them again (one right at the burst's end has no time of its own).
  using oxbrin::test::BodySnapshot;
  using oxbrin::test::Snap;
  Pair p;
  p.Init();
  p.client->Start();
  p.client->Engage(true);
  p.client->SetRepulsiveForce({4.0, 0.0, 0.0}, true);
  const TransparentLANClient& c = *p.client;

  const StepTime first = StepTime::Now();
  constexpr int kJittery = 60;
  for (int k = 0; k < kJittery; ++k) {
    ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(c.leader_side()));
    ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(c.follower_side()));
    const BodySnapshot leader = Snap(c.leader_side());
    const BodySnapshot follower = Snap(c.follower_side());
    p.client->Step(oxbrin::test::JitteryStep(first, k));
    ASSERT_TRUE(c.running());
    ExpectSameBody(Snap(c.leader_side()), LawStep(c.leader_side(), leader, c.vb_wrench()),
                   "leader");
    ExpectSameBody(Snap(c.follower_side()), LawStep(c.follower_side(), follower, c.vb_wrench()),
                   "follower");
    ASSERT_FALSE(HasFailure()) << "step " << k;
  }

  const BodySnapshot leader = Snap(c.leader_side());
  const BodySnapshot follower = Snap(c.follower_side());
  const double period_travel =
      1e-3 * std::max(leader.vb.vel.norm(), follower.vb.vel.norm());
  ASSERT_GT(period_travel, 1e-5) << "the force moves the bodies";
  StepTime stall_end = oxbrin::test::JitteryStep(first, kJittery);
  stall_end.now_ns += 300 * oxbrin::qev::rt::kNsPerMs;
  stall_end.epoch_ms += 300;
  constexpr int64_t kBurstStepNs = 10000;
  for (int k = 0; k < 300; ++k) {
    p.client->Step(oxbrin::test::CatchUpStep(stall_end, 300, k, kBurstStepNs));
  }
  ASSERT_TRUE(c.running());
  // 1 + 3 periods, to half a period; the force speeds the bodies up a little.
  EXPECT_LE(BodyTravel(Snap(c.leader_side()), leader), 5 * period_travel);
  EXPECT_LE(BodyTravel(Snap(c.follower_side()), follower), 5 * period_travel);

  StepTime on_time = oxbrin::test::CatchUpStep(stall_end, 300, 299, kBurstStepNs);
  on_time.now_ns += oxbrin::qev::rt::kNsPerMs;
  on_time.epoch_ms += 1;
  on_time.tick_ns = on_time.now_ns;
  ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(c.leader_side()));
  ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(c.follower_side()));
  const BodySnapshot held = Snap(c.leader_side());
  p.client->Step(on_time);
  EXPECT_GT(BodyTravel(Snap(c.leader_side()), held), 0.0);
}

TEST(TransparentLanClient, ALoopBehindItsPaceIntegratesTheRealTimeThatPassed) {
  // A held user force pushes the engaged pair's bodies; the steps get their
  // time from a scripted clock: a loop 3 ms behind its ticks that runs two
  // a wake, and one 5 ms behind that runs four. Over 600 ms of its clock
  // the bodies integrate 600 ms, to 5 % (such loops integrated half and a
  // quarter of it, the follower lagging the operator).
  struct Case {
    int behind_ms, ticks;
  };
  for (const Case& c : {Case{3, 2}, Case{5, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.behind_ms << " ms behind, " << c.ticks << " ticks a wake");
    Pair p;
    p.Init();
    p.client->Start();
    p.client->Engage(true);
    p.client->SetRepulsiveForce({2.0, 0.0, 0.0}, true);
    ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(p.client->leader_side()));
    for (int k = 0; k < 5; ++k) p.client->Step();
    constexpr int kRunMs = 600;
    const int integrated = oxbrin::test::IntegratedWhileBehind(
        p.client->leader_side(), [&](const StepTime& t) { p.client->Step(t); }, StepTime::Now(),
        c.behind_ms, c.ticks, kRunMs, &p.client->follower_side());
    std::printf("LAN, %d ms behind, %d ticks a wake: %d ms integrated in %d ms\n", c.behind_ms,
                c.ticks, integrated, kRunMs);
    EXPECT_TRUE(p.client->running());
    EXPECT_NEAR(integrated, kRunMs, 0.05 * kRunMs);
  }
}

// The sequence number of the last command a simulated robot received, once
// no more arrive (commands on their way land first, late on a loaded machine).
uint64_t SettledSequence(const oxbrin::sim::SimRobot& robot) {
  auto seq = [&] { return robot.last_motion_command().sequence_num(); };
  EXPECT_TRUE(oxbrin::testwait::Settles([&] { return static_cast<double>(seq()); }, 0.1));
  return seq();
}

TEST(TransparentLanClient, PushingTheLeaderIntoItsJointLimitKeepsEveryCycleStreaming) {
  // A hand drags the leader's first joint from the edge of the joint-limit
  // guard's zone (2.62 rad, the limit 2.8 less 10.3 degrees) to 2.87 rad over
  // 1 s. The guard locks the bodies cycle after cycle and pulls them back;
  // the pull-back is streamed through the limiters every cycle (each cycle
  // numbers one command per robot: the numbers count the cycles that
  // streamed, whatever the transport drops), the pair never ends, and the
  // leader stays in the guard's zone.
  Pair p;
  std::vector<double> q0 = p.leader->snapshot().q;
  ASSERT_EQ(q0.size(), 7u);
  q0[0] = 2.62;
  p.leader->SetJointPositions(q0);
  p.follower->SetJointPositions(q0);
  p.Init();
  p.client->Start();
  p.client->Engage(true);
  LogCapture log;
  oxbrin::test::GridSteps grid([&](const StepTime& t) { p.client->Step(t); });
  auto step = [&] { grid.Run(); };
  for (int i = 0; i < 100; ++i) step();
  const uint64_t leader_from = SettledSequence(*p.leader);
  const uint64_t follower_from = SettledSequence(*p.follower);

  oxbrin::sim::SimHand hand;
  hand.joint_path = [q0](double t) {
    std::vector<double> q = q0;
    q[0] = 2.62 + 0.25 * std::min(1.0, t);
    return q;
  };
  p.leader->StartHand(hand);
  // The push, and as long again held at its end (by the hand's clock: a
  // loaded machine runs fewer steps in it, each still judged).
  const auto t0 = std::chrono::steady_clock::now();
  grid.Restart();
  uint64_t steps = 0, locked = 0;
  double lowest = 10.0, highest = -10.0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2000)) {
    step();
    ++steps;
    if (!p.client->leader_side().pose_safe) ++locked;
    if (steps % 5 == 0) {
      const double q = p.leader->snapshot().q[0];
      lowest = std::min(lowest, q);
      highest = std::max(highest, q);
    }
  }
  // The commands of the push reach the robots (late, on a loaded machine):
  // the last one numbered as many past the first as the steps run, or
  // fewer if cycles streamed nothing.
  auto streamed = [&](const oxbrin::sim::SimRobot& robot, uint64_t from) {
    auto last = [&] { return robot.last_motion_command().sequence_num(); };
    EXPECT_TRUE(WaitFor([&] { return last() + 1 >= from + steps; }, 30.0));
    return static_cast<int64_t>(last() - from);
  };
  const int64_t leader_streamed = streamed(*p.leader, leader_from);
  const int64_t follower_streamed = streamed(*p.follower, follower_from);
  p.leader->StopHand();

  EXPECT_TRUE(p.client->running()) << "the pair ended during the push";
  EXPECT_TRUE(log.matching("Please reinitialize").empty());
  EXPECT_TRUE(log.matching("not finite").empty());
  EXPECT_FALSE(p.client->any_fault());
  EXPECT_GT(locked, steps / 4) << "the guard hardly locked: the push missed its zone";
  EXPECT_GT(lowest, 2.62 - 0.18) << "the guard threw the leader out of its zone";
  EXPECT_LE(highest, 2.8 + 1e-6);
  // Every cycle streamed both robots: as many commands as steps (but for
  // the last one, lost on its way).
  EXPECT_LE(static_cast<int64_t>(steps) - leader_streamed, 1) << "cycles that streamed nothing";
  EXPECT_LE(static_cast<int64_t>(steps) - follower_streamed, 1) << "cycles that streamed nothing";
}

TEST(TransparentLanClient, ABodyThrownToAndFroKeepsBothArmsBelowTheirSpeedLimits) {
  // A huge user force throws the virtual body one way, then the other: both
  // commands run at their bound and turn about at once. An arm tracks its
  // command through an underdamped impedance and overshoots such a turn;
  // the bound leaves room for that below the arm's overspeed stop.
  for (const std::array<double, 3> dir : {std::array<double, 3>{1, 0, 0}, {0, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << "thrown along " << dir[0] << "," << dir[1]);
    Pair p;
    p.Init();
    p.client->Start();
    p.client->Engage(true);
    Stepper stepper(*p.client);
    ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > 50; }, 5.0));
    p.leader->ResetPeakSpeed();
    p.follower->ResetPeakSpeed();
    // Timed by the commands the leader received (a loaded machine's stall
    // holds them up): 300 one way, 300 back, then 500 at rest.
    const auto after = [&](uint64_t n) {
      const uint64_t from = p.leader->snapshot().motion_commands;
      return WaitFor([&] { return p.leader->snapshot().motion_commands >= from + n; }, 30.0);
    };
    p.client->SetRepulsiveForce({1e6 * dir[0], 1e6 * dir[1], 0}, true);
    ASSERT_TRUE(after(300));
    p.client->SetRepulsiveForce({-1e6 * dir[0], -1e6 * dir[1], 0}, true);
    ASSERT_TRUE(after(300));
    p.client->SetRepulsiveForce({0, 0, 0}, true);
    ASSERT_TRUE(after(500));
    stepper.Stop();
    EXPECT_TRUE(p.client->running());
    EXPECT_EQ(stepper.errors(), 0u);
    for (const auto* arm : {p.leader, p.follower}) {
      const auto s = arm->snapshot();
      std::printf("%s: fastest joint %d at %.2f of its speed limit\n",
                  arm == p.leader ? "leader" : "follower", s.peak_speed_joint + 1,
                  s.peak_speed_share);
      EXPECT_EQ(s.ctrl_mode, wire::Value(M::RT_CARTESIAN_MOTION_FORCE)) << "the arm stopped";
      EXPECT_LT(s.peak_speed_share, 1.0) << "joint " << s.peak_speed_joint + 1 << " overspeeded";
      // Whether the throw drove the arm near its bound at all depends on the
      // loop's pace: a sanitizer build on a loaded machine, its arms held
      // while their states came late, drove them to 0.13-0.17 of it.
      if (!kSanitizerBuild) {
        EXPECT_GT(s.peak_speed_share, 0.3) << "the arm was not driven near its bound";
      }
    }
  }
}

TEST(TransparentLanClient, SettingsRefuseOutOfRangeAndNonFiniteValues) {
  Pair p;
  TransparentLANClient& c = *p.client;
  const std::string stiff =
      "[oxbrin::qev::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Input scale outside the "
      "valid range. Expected: (0,1], current value: ";
  p.Init();
  for (double bad : {0.0, -0.1, 1.5}) {
    char v[32];
    std::snprintf(v, sizeof(v), "%f", bad);
    ExpectThrowText<std::invalid_argument>([&] { c.SetFollowerCartStiff(bad); }, stiff + v);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  }
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c.SetFollowerCartStiff(kNaN); }).rfind(stiff, 0), 0u);
  EXPECT_THROW(c.SetLocalCartStiff(kNaN), std::invalid_argument);
  EXPECT_THROW(c.SetFollowerCartStiff({kNaN, 0, 0, 0, 0, 0}), std::invalid_argument);
  c.SetFollowerCartStiff(0.5);
  const auto K = c.follower_side().info.K_x_nominal;
  ASSERT_TRUE(WaitFor([&] {
    return std::fabs(p.follower->snapshot().cartesian_stiffness[0] - 0.5 * K[0]) < 1e-3 * K[0];
  }, 2.0));

  const std::string scale_msg =
      "[oxbrin::qev::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] Input scale "
      "outside the valid range (0 ~ 3.000000)";
  c.SetWrenchFeedbackScalingFactor(0.0);
  c.SetWrenchFeedbackScalingFactor(3.0);
  for (double bad : {3.01, -0.01, kNaN, std::numeric_limits<double>::infinity()}) {
    ExpectThrowText<std::invalid_argument>([&] { c.SetWrenchFeedbackScalingFactor(bad); },
                                           scale_msg);
  }
  EXPECT_EQ(c.wrench_feedback_scale(), 3.0);

  EXPECT_THROW(c.SetRepulsiveForce({0, kNaN, 0}, true), std::invalid_argument);
  c.SetRepulsiveForce({0, 0, 5}, true);
  EXPECT_EQ(c.user_repulsive_force(), (std::array<double, 3>{0, 0, 5}));
  // In the TCP frame: turned into the world frame with the leader's TCP orientation.
  const auto& q = c.leader_side().tcp_quat;
  const Eigen::Vector3d expected = q.toRotationMatrix() * Eigen::Vector3d(5, 0, 0);
  c.SetRepulsiveForce({5, 0, 0}, false);
  const auto got = c.user_repulsive_force();
  EXPECT_NEAR((Eigen::Vector3d(got[0], got[1], got[2]) - expected).norm(), 0.0, 1e-9);

  ExpectThrowText<std::logic_error>(
      [&] { c.SetLeaderNullSpacePosture(std::vector<double>(7, 0.0)); },
      "[oxbrin::qev::TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture] Teleoperation "
      "control loop is not started yet");
  c.Start();
  std::vector<double> posture(7, 0.1);
  posture[3] = kNaN;
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c.SetFollowerNullSpacePosture(posture); })
                .rfind("[oxbrin::qev::TransparentCartesianTeleopLAN::SetNullSpacePosture]", 0),
            0u);
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [&] { c.SetLeaderMaxContactWrench({10, 10, kNaN, 1, 1, 1}); })
                .rfind("[oxbrin::qev::TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench]", 0),
            0u);
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [&] { c.SetFollowerNullSpacePosture(std::vector<double>(6, 0.0)); })
                .rfind("[oxbrin::qev::TransparentCartesianTeleopLAN::SetNullSpacePosture]", 0),
            0u);
}

TEST(TransparentLanClient, InitOnARunningPairStopsItsStepFirst) {
  Pair p;
  p.Init();
  p.client->Start();
  p.client->Engage(true);
  Stepper stepper(*p.client);
  ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > 20; }, 5.0));
  p.Init();  // while the step runs
  EXPECT_TRUE(p.client->initialized());
  EXPECT_FALSE(p.client->running());
  EXPECT_TRUE(p.client->engaged());
  p.client->Start();
  const uint64_t sent = p.leader->snapshot().motion_commands;
  ASSERT_TRUE(WaitFor([&] { return p.leader->snapshot().motion_commands > sent + 20; }, 5.0));
  EXPECT_EQ(stepper.errors(), 0u);
}

}  // namespace
