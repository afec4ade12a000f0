// TransparentCartesianTeleopLAN without motion: construction and its refusals,
// an object without pairs, the index check of every indexed operation, the
// lifecycle texts, re-tagging in the setters, queries, fault clearing and
// the destruction order. Each case hosts its own simulated robots.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "teleop/transparent_cartesian_teleop_lan.h"
#include "robot/wire.h"
#include "teleop_test_util.h"

namespace {

using oxbrin::qev::AxisLock;
using oxbrin::qev::CoordType;
using oxbrin::qev::TransparentCartesianTeleopLAN;
using oxbrin::qev::ZeroFTSensor;
using oxbrin::test::ExpectThrowText;
using oxbrin::test::kBanner;
using oxbrin::test::kExit;
using oxbrin::test::KitTexts;
using oxbrin::test::KitTextsAt;
using oxbrin::test::kLoopback;
using oxbrin::test::LogCapture;
using oxbrin::test::SimRobots;
using oxbrin::test::WaitFor;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace wire = oxbrin::wire;
using M = nyr::ExtCtrlMode;

// The expected texts below are compared whole, so a changed tag or wording in the class fails
// these tests. Construction and index errors carry this bare class tag; texts of a single
// operation carry the longer one that Op builds.
const std::string kTag = "[oxbrin::qev::TransparentCartesianTeleopLAN]";
// Stop and the destructor log exactly this line. StopWithIdx logs it with ", robot pair index: 0"
// appended, which is why the constant ends without punctuation.
const std::string kStopped =
    "[oxbrin::qev::TransparentCartesianTeleopLAN::Stop] Teleoperation control loop has stopped";
// The index check answers with the class tag whichever operation was called, so one text serves
// the whole list in IndexedOperations.
const std::string kIndexError = kTag + " Input parameter [idx] is outside the valid range";

// Op("Init") gives "[oxbrin::qev::TransparentCartesianTeleopLAN::Init]". StartWithIdx and
// StopWithIdx report under "Start" and "Stop", so there is no tag with their own names to expect.
std::string Op(const std::string& op) {
  return "[oxbrin::qev::TransparentCartesianTeleopLAN::" + op + "]";
}

// Every operation that takes a pair index, called with `idx`.
std::vector<std::pair<const char*, std::function<void()>>> IndexedOperations(
    TransparentCartesianTeleopLAN& t, unsigned int idx) {
  // The lambdas below copy this lock and the index, so they stay valid after the function returns.
  // They hold `t` by reference: the teleoperation object has to outlive the returned list.
  AxisLock lock{};
  // The other arguments are well formed, such as a scale of 0.5 or seven values for seven joints,
  // so a refusal can be put down to the index. A new operation that takes an index belongs in this
  // list, or its check goes untested.
  return {
      {"stopped", [&t, idx] { t.stopped(idx); }},
      {"InitWithIdx", [&t, idx] { t.InitWithIdx(idx, true, ZeroFTSensor::Disable); }},
      {"StartWithIdx", [&t, idx] { t.StartWithIdx(idx); }},
      {"StopWithIdx", [&t, idx] { t.StopWithIdx(idx); }},
      {"Engage", [&t, idx] { t.Engage(idx, true); }},
      {"robot_states", [&t, idx] { t.robot_states(idx); }},
      {"fault", [&t, idx] { t.fault(idx); }},
      {"digital_inputs", [&t, idx] { t.digital_inputs(idx); }},
      {"SetFollowerCartStiff scale", [&t, idx] { t.SetFollowerCartStiff(idx, 0.5); }},
      {"SetFollowerCartStiff K_x",
       [&t, idx] {
         // Six values in braces cannot become the scale's double, so this call picks the stiffness
         // overload.
         t.SetFollowerCartStiff(idx, {1, 1, 1, 1, 1, 1});
       }},
      {"SetRepulsiveForce",
       [&t, idx] {
         t.SetRepulsiveForce(idx, {1, 0, 0}, true);
       }},
      {"SetAxisLockCmd", [&t, idx, lock] { t.SetAxisLockCmd(idx, lock); }},
      {"GetAxisLockState(out)", [&t, idx, lock]() mutable { t.GetAxisLockState(idx, lock); }},
      {"GetAxisLockState", [&t, idx] { t.GetAxisLockState(idx); }},
      {"instances", [&t, idx] { t.instances(idx); }},
      {"SetLeaderNullSpacePosture",
       [&t, idx] { t.SetLeaderNullSpacePosture(idx, std::vector<double>(7, 0.0)); }},
      {"SetFollowerNullSpacePosture",
       [&t, idx] { t.SetFollowerNullSpacePosture(idx, std::vector<double>(7, 0.0)); }},
      {"SetFollowerMaxContactWrench",
       [&t, idx] {
         t.SetFollowerMaxContactWrench(idx, {10, 10, 10, 1, 1, 1});
       }},
      {"SetLeaderMaxContactWrench",
       [&t, idx] {
         t.SetLeaderMaxContactWrench(idx, {10, 10, 10, 1, 1, 1});
       }},
      {"SetWrenchFeedbackScalingFactor", [&t, idx] { t.SetWrenchFeedbackScalingFactor(idx, 1.0); }},
  };
}

// Three pairs is the smallest number beyond the limit of two. Unlike the other tests here, this
// one does not skip when the scheduler is unavailable.
TEST(TransparentCartesianTeleopLan, MoreThanTwoPairsAreRefusedBeforeAnyRobotIsContacted) {
  // No robot answers to these serial numbers: a connection attempt would fail
  // with another text.
  LogCapture log;
  const Pairs three = {{"Tolva4s-TTL0901", "Tolva4s-TTL0902"},
                       {"Tolva4s-TTL0903", "Tolva4s-TTL0904"},
                       {"Tolva4s-TTL0905", "Tolva4s-TTL0906"}};
  ExpectThrowText<std::invalid_argument>(
      [&] { TransparentCartesianTeleopLAN t(three, kLoopback); },
      kTag + " size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2");
  // The banner comes before the size check, and no "Connecting" line follows it. The exit line is
  // missing too, because the destructor does not run for an object whose constructor threw.
  EXPECT_EQ(KitTexts(log), std::vector<std::string>{kBanner});
}

// Two constructions that fail at different depths: the first on its list of network addresses, the
// second on the last of four robots, when there are connections to give back.
TEST(TransparentCartesianTeleopLan, ConstructionErrorsAreRetaggedAndReleaseWhatWasConnected) {
  SKIP_WITHOUT_SCHEDULER();
  ExpectThrowText<std::invalid_argument>(
      [] {
        // The leading zero in the last part, "01", is what makes this address invalid. No robot
        // has these serial numbers, so a connection attempt would end in a different text.
        TransparentCartesianTeleopLAN t({{"Tolva4s-TTL0911", "Tolva4s-TTL0912"}}, {"10.0.0.01"});
      },
      kTag + " Invalid IPv4 address in network_interface_whitelist.");

  SimRobots sims;
  std::string a, b, c, no_sensor;
  oxbrin::sim::SimRobot& sa = sims.Add("Tolva4s", &a);
  sims.Add("Tolva4s", &b);
  sims.Add("Tolva4s", &c);
  sims.Add("Tolva4", &no_sensor);  // no force-torque sensor
  // The second pair fails: the first pair's robots are released again.
  ExpectThrowText<std::logic_error>(
      [&] {
        TransparentCartesianTeleopLAN t({{a, b}, {c, no_sensor}}, kLoopback);
      },
      kTag + " A force-torque (FT) sensor is not installed on robot [" + no_sensor + "]");
  // Heartbeats already on their way may still arrive after the exception; they are given time to
  // land before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Two readings half a second apart have to match. A leader client left running would go on
  // sending heartbeats and raise the second one.
  const uint64_t beats = sa.snapshot().heartbeats;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sa.snapshot().heartbeats, beats) << "the first pair's leader is still connected";
}

// With no pairs the lifecycle calls succeed and log as usual, while index 0 is already outside the
// valid range.
TEST(TransparentCartesianTeleopLan, AnObjectWithoutPairsRunsAnEmptyLoop) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;
  {
    TransparentCartesianTeleopLAN t({}, kLoopback);
    t.Init(true, ZeroFTSensor::Enable);
    t.Start();
    t.Stop();
    EXPECT_FALSE(t.any_fault());
    // ClearFault's argument is not a pair index, so it does not throw here and is not in
    // IndexedOperations. The result has one entry per pair, hence none.
    EXPECT_TRUE(t.ClearFault(0).empty());
    for (const auto& op : IndexedOperations(t, 0)) {
      ExpectThrowText<std::invalid_argument>(op.second, kIndexError);
    }
  }
  // The stop line appears twice: once from the explicit Stop and once from the destructor, which
  // logs it again before the exit line. The capture is declared outside the inner block so that it
  // sees both. The refused operations add no lines.
  EXPECT_EQ(KitTexts(log), (std::vector<std::string>{
                               kBanner,
                               Op("Init") + " Enabling all connected robots ...",
                               Op("Init") + " Initialization sequence complete",
                               Op("Start") + " Teleoperation control loop has started",
                               kStopped,
                               kStopped,
                               kExit,
                           }));
}

// One object goes through its states in order: constructed, initialised, started, stopped, then
// initialised and started again and destroyed while running. The steps build on each other, so
// moving one changes which precondition the next one meets.
TEST(TransparentCartesianTeleopLan, OnePairLifecycleTextsAndChecks) {
  SKIP_WITHOUT_SCHEDULER();
  SimRobots sims;
  std::string l, f;
  oxbrin::sim::SimRobot& leader = sims.Add("Tolva4s", &l);
  oxbrin::sim::SimRobot& follower = sims.Add("Tolva4s", &f);
  LogCapture log;
  // Held by pointer so that the test can destroy it at a chosen moment, while the simulated robots
  // and the log are still there to be examined.
  auto t = std::make_unique<TransparentCartesianTeleopLAN>(Pairs{{l, f}}, kLoopback);
  EXPECT_EQ(KitTexts(log), (std::vector<std::string>{
                               kBanner,
                               kTag + " Connecting to robot pair [" + l + "]-[" + f + "]",
                               kTag + " Connected to all robots",
                           }));

  // Index 1 is refused by every indexed operation before it touches pair 0.
  for (const auto& op : IndexedOperations(*t, 1)) {
    // The refusals share one text, so the operation's name is needed to tell which one failed.
    SCOPED_TRACE(op.first);
    ExpectThrowText<std::invalid_argument>(op.second, kIndexError);
  }
  // A pair that was never started counts as stopped: the query means "not running", not "was
  // stopped".
  EXPECT_TRUE(t->stopped(0));

  // Start before Init: the client's text, no start message.
  log.clear();
  ExpectThrowText<std::logic_error>(
      [&] { t->Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { t->StartWithIdx(0); },
      Op("Start") + " Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>([&] { t->Engage(0, true); },
                                    Op("Engage") + " Start has not been triggered yet");
  // The operations have different preconditions. The stiffness scale needs Init, Engage needs
  // Start, and the posture and contact wrench setters below need the running loop.
  ExpectThrowText<std::logic_error>(
      [&] { t->SetFollowerCartStiff(0, 0.5); },
      Op("SetFollowerCartStiff") + " Initialization sequence has not been triggered yet");
  // A logic error of a re-tagging setter keeps the client's text.
  ExpectThrowText<std::logic_error>(
      [&] { t->SetLeaderNullSpacePosture(0, std::vector<double>(7, 0.0)); },
      Op("SetLeaderNullSpacePosture") + " Teleoperation control loop is not started yet");
  ExpectThrowText<std::logic_error>(
      [&] {
        t->SetFollowerMaxContactWrench(0, {1, 1, 1, 1, 1, 1});
      },
      Op("SetFollowerMaxContactWrench") + " Teleoperation control loop is not started yet");
  // Neither a refused start nor a refused setter leaves a line in the log.
  EXPECT_TRUE(KitTexts(log).empty());

  // Init prepares the pair but does not run it, so stopped(0) stays true until the start.
  t->Init(true, ZeroFTSensor::Disable);
  EXPECT_TRUE(t->stopped(0));
  const auto after_init = KitTexts(log);
  // What is logged between the first and last line is left open. The size check also has to come
  // before front() and back(), which are undefined on an empty vector.
  ASSERT_GE(after_init.size(), 3u);
  EXPECT_EQ(after_init.front(), Op("Init") + " Enabling all connected robots ...");
  EXPECT_EQ(after_init.back(), Op("Init") + " Initialization sequence complete");
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);

  log.clear();
  t->StartWithIdx(0);
  EXPECT_FALSE(t->stopped(0));
  EXPECT_EQ(KitTexts(log),
            std::vector<std::string>{
                Op("Start") + " Teleoperation control loop has started, robot pair index: 0"});
  // Commands reaching the leader show that the loop really runs, which the setters below depend
  // on.
  ASSERT_TRUE(WaitFor([&] { return leader.snapshot().motion_commands > 20; }, 5.0));

  // Feedback scale: both ends accepted and logged, just beyond refused.
  log.clear();
  t->SetWrenchFeedbackScalingFactor(0, 3.0);
  t->SetWrenchFeedbackScalingFactor(0, 0.0);
  const std::string scale_error =
      Op("SetWrenchFeedbackScalingFactor") + " Input scale outside the valid range (0 ~ 3.000000)";
  // 3.0000001 is so close to the limit that a float would round it to 3 and accept it, so the
  // check has to be made in double precision.
  ExpectThrowText<std::invalid_argument>([&] { t->SetWrenchFeedbackScalingFactor(0, 3.0000001); },
                                         scale_error);
  ExpectThrowText<std::invalid_argument>([&] { t->SetWrenchFeedbackScalingFactor(0, -0.0000001); },
                                         scale_error);
  EXPECT_EQ(KitTexts(log),
            (std::vector<std::string>{
                Op("SetWrenchFeedbackScalingFactor") + " robot pair index:0, factor:3",
                Op("SetWrenchFeedbackScalingFactor") + " robot pair index:0, factor:0",
            }));
  // The last accepted factor was 0, so the feedback is set back to 1 for the rest of the test.
  t->SetWrenchFeedbackScalingFactor(0, 1.0);

  // Robot-layer errors of the four setters carry the setter's own tag.
  ExpectThrowText<std::invalid_argument>(
      [&] { t->SetLeaderNullSpacePosture(0, std::vector<double>(6, 0.0)); },
      Op("SetLeaderNullSpacePosture") +
          " Size of input vector [ref_positions] does not match robot DoF");
  // The count is right this time, so the position limits decide.
  ExpectThrowText<std::invalid_argument>(
      [&] { t->SetFollowerNullSpacePosture(0, std::vector<double>(7, 9.0)); },
      Op("SetFollowerNullSpacePosture") +
          " Input parameter [ref_positions] contains value outside the valid range");
  ExpectThrowText<std::invalid_argument>(
      [&] {
        t->SetFollowerMaxContactWrench(0, {1, 1, -1, 1, 1, 1});
      },
      Op("SetFollowerMaxContactWrench") + " Input parameter [max_wrench] contains negative value");
  // The negative value is the fifth here and the third in the follower's case, so both halves of
  // the wrench get checked.
  ExpectThrowText<std::invalid_argument>(
      [&] {
        t->SetLeaderMaxContactWrench(0, {1, 1, 1, 1, -1, 1});
      },
      Op("SetLeaderMaxContactWrench") + " Input parameter [max_wrench] contains negative value");
  log.clear();
  t->SetLeaderMaxContactWrench(0, {20, 20, 20, 2, 2, 2});
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info),
            std::vector<std::string>{Op("SetLeaderMaxContactWrench") +
                                     " Set leader robot max contact wrench: [20,20,20,2,2,2]"});
  // Zero is refused here although the feedback scale accepts it: this range is open at its lower
  // end.
  ExpectThrowText<std::invalid_argument>(
      [&] { t->SetFollowerCartStiff(0, 0.0); },
      Op("SetFollowerCartStiff") +
          " Input scale outside the valid range. Expected: (0,1], current value: 0.000000");

  // Queries reach the pair's own robots.
  follower.SetDigitalInput(3, true);
  // The input reaches the client with some delay, hence the wait. The leader's input 3 staying
  // false shows that the two robots are not mixed up.
  ASSERT_TRUE(WaitFor([&] { return t->digital_inputs(0).second[3]; }, 3.0));
  EXPECT_FALSE(t->digital_inputs(0).first[3]);
  // These handles live until the end of the test, so the robot clients outlast the teleoperation
  // object. The silence after its destruction therefore comes from the stop and not from a lost
  // connection.
  const auto robots = t->instances(0);
  EXPECT_EQ(robots.first, t->instances(0).first) << "the same shared robot every time";
  EXPECT_NE(robots.first, robots.second);
  // The loop is running and the two sides are read at slightly different moments, so positions are
  // compared to within 1 cm.
  const auto states = t->robot_states(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(states.first.tcp_pose[i], leader.snapshot().tcp_pose[i], 0.01);
    EXPECT_NEAR(states.second.tcp_pose[i], follower.snapshot().tcp_pose[i], 0.01);
  }
  AxisLock lock{};
  lock.coord = CoordType::TCP;
  lock.lock_ori_axis = {true, false, true};
  t->SetAxisLockCmd(0, lock);
  // Starts with no axis locked, so the true, false, true pattern has to come from the object.
  AxisLock back{};
  t->GetAxisLockState(0, back);
  EXPECT_EQ(back.coord, CoordType::TCP);
  EXPECT_EQ(back.lock_ori_axis, lock.lock_ori_axis);
  EXPECT_EQ(t->GetAxisLockState(0).lock_ori_axis, lock.lock_ori_axis);

  // Stop: no commands afterwards, the pair needs Init again.
  log.clear();
  t->StopWithIdx(0);
  EXPECT_TRUE(t->stopped(0));
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info),
            std::vector<std::string>{kStopped + ", robot pair index: 0"});
  // Checked without waiting: both robots are already in IDLE when StopWithIdx returns.
  EXPECT_EQ(leader.snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_EQ(follower.snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_TRUE(oxbrin::test::StreamFallsSilent(leader));
  ExpectThrowText<std::logic_error>(
      [&] { t->Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");

  // Destroyed while initialised and running: the robots end in IDLE and
  // nothing is streamed after the exit line.
  t->InitWithIdx(0, false, ZeroFTSensor::Disable);
  t->Start();
  // The leader was left in IDLE by the stop above. Seeing it in the real-time mode first makes the
  // IDLE check after the destruction meaningful.
  ASSERT_TRUE(WaitFor(
      [&] { return leader.snapshot().ctrl_mode == wire::Value(M::RT_CARTESIAN_MOTION_FORCE); }, 3.0));
  log.clear();
  t.reset();
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info), (std::vector<std::string>{kStopped, kExit}));
  EXPECT_TRUE(KitTextsAt(log, spdlog::level::err).empty());
  EXPECT_EQ(leader.snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_EQ(follower.snapshot().ctrl_mode, wire::Value(M::IDLE));
  const uint64_t last = follower.snapshot().motion_commands;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(follower.snapshot().motion_commands, last);
}

// Init is never called here, yet destruction still tries to stop the robots. What it logs depends
// on whether they are operational.
TEST(TransparentCartesianTeleopLan, DestroyedRightAfterConstruction) {
  SKIP_WITHOUT_SCHEDULER();
  SimRobots sims;
  std::string l, f;
  oxbrin::sim::SimRobot& leader = sims.Add("Tolva4s", &l);
  oxbrin::sim::SimRobot& follower = sims.Add("Tolva4s", &f);
  {
    // Robots ready (enabled at the pendant): the stop succeeds.
    leader.Enable();
    follower.Enable();
    auto t = std::make_unique<TransparentCartesianTeleopLAN>(Pairs{{l, f}}, kLoopback);
    ASSERT_TRUE(WaitFor([&] { return t->instances(0).second->operational(); }, 3.0));
    // Capturing starts after construction, so the banner and the connection lines stay out of the
    // comparison.
    LogCapture log;
    t.reset();
    EXPECT_EQ(KitTexts(log), (std::vector<std::string>{kStopped, kExit}));
  }
  {
    // Robots not enabled: the robots refuse to stop; destruction logs why and ends.
    leader.Reboot();
    // The first block left both robots enabled; the reboot takes them back to not enabled.
    follower.Reboot();
    auto t = std::make_unique<TransparentCartesianTeleopLAN>(Pairs{{l, f}}, kLoopback);
    ASSERT_TRUE(WaitFor([&] { return !t->instances(0).first->operational(); }, 3.0));
    LogCapture log;
    t.reset();
    // Two robots are not enabled but one reason is logged, and the stop line is missing because
    // the stop did not succeed. The exit line still follows.
    EXPECT_EQ(KitTexts(log), (std::vector<std::string>{
                                 kTag + " Robot is not operational: Not enabled",
                                 kExit,
                             }));
    EXPECT_EQ(KitTextsAt(log, spdlog::level::err).size(), 1u);
  }
}

TEST(TransparentCartesianTeleopLan, TwoPairsInIndexOrder) {
  SKIP_WITHOUT_SCHEDULER();
  SimRobots sims;
  // Robots 0 and 1 are leader and follower of pair 0, robots 2 and 3 those of pair 1.
  std::array<std::string, 4> sn;
  std::array<oxbrin::sim::SimRobot*, 4> sim{};
  for (int i = 0; i < 4; ++i) sim[i] = &sims.Add("Tolva4s", &sn[i]);
  TransparentCartesianTeleopLAN t({{sn[0], sn[1]}, {sn[2], sn[3]}}, kLoopback);

  // Only pair 0 initialised: Start starts it, then fails for pair 1 without
  // its closing message.
  t.InitWithIdx(0, true, ZeroFTSensor::Disable);
  LogCapture log;
  ExpectThrowText<std::logic_error>(
      [&] { t.Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");
  // Start is not all or nothing: pair 0 keeps running after the exception, so a caller that
  // catches it still has a moving pair to stop.
  EXPECT_FALSE(t.stopped(0));
  EXPECT_TRUE(t.stopped(1));
  EXPECT_TRUE(log.matching("Teleoperation control loop has started").empty());
  ASSERT_TRUE(WaitFor([&] { return sim[1]->snapshot().motion_commands > 20; }, 5.0));
  EXPECT_EQ(sim[2]->snapshot().motion_commands, 0u) << "pair 1 streams without Init";

  // Fault queries per pair; any_fault sees pair 1.
  EXPECT_FALSE(t.any_fault());
  // Robot 3 is the follower of pair 1, so the fault shows up as {false, true} at index 1. Pair 1
  // has not been initialised, and its faults are reported all the same.
  sim[3]->InjectFault(oxbrin::sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return t.fault(1).second; }, 3.0));
  EXPECT_EQ(t.fault(1), std::make_pair(false, true));
  EXPECT_EQ(t.fault(0), std::make_pair(false, false));
  EXPECT_TRUE(t.any_fault());

  // ClearFault asks all four robots, in pair order, leader first, faulted or not.
  for (auto* s : sim) s->ClearRequestLog();
  // The argument 1 does not select a pair: both pairs come back, and robots that had no fault
  // report true as well.
  const auto cleared = t.ClearFault(1);
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[0], std::make_pair(true, true));
  EXPECT_EQ(cleared[1], std::make_pair(true, true));
  for (auto* s : sim) EXPECT_EQ(s->request_count(wire::proc::kClearFault), 1u);
  EXPECT_FALSE(t.any_fault());

  // Pair 1 runs on its own while pair 0 stops.
  t.InitWithIdx(1, true, ZeroFTSensor::Disable);
  t.StartWithIdx(1);
  t.StopWithIdx(0);
  EXPECT_TRUE(t.stopped(0));
  EXPECT_FALSE(t.stopped(1));
  // Pair 0 has to stay at exactly this count from the moment StopWithIdx returned, while pair 1
  // has to gain more than 30 commands.
  const uint64_t pair0 = sim[0]->snapshot().motion_commands;
  const uint64_t pair1 = sim[2]->snapshot().motion_commands;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim[0]->snapshot().motion_commands, pair0);
  EXPECT_TRUE(WaitFor([&] { return sim[2]->snapshot().motion_commands > pair1 + 30; }, 3.0));

  log.clear();
  t.Stop();
  // Pair 0 was already stopped, which Stop accepts. It logs one line for the whole object, without
  // a pair index.
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info), std::vector<std::string>{kStopped});
  EXPECT_TRUE(t.stopped(1));
}

}  // namespace
