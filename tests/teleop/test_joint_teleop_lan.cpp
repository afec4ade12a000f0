// JointTeleopLAN outside the running loop: construction with its re-tagged
// errors and refused robots, the order of checks and their texts, the index
// check of every indexed operation, range checks of the setters, Init and
// SyncPose, ClearFault, and Stop without a loop.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/wire.h"
#include "teleop/joint_teleop_lan.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

using qev::JointTeleopLAN;
using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;
using zul::Mode;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// NaN makes every ordering comparison false, so a bound written as a plain "reject if below" test
// would let it through. Infinity does satisfy a "greater than" test. The setter tests therefore
// feed both, and an enabled entry or a soft limit zone must refuse each of them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns at most the first n characters of the thrown text, for messages whose tail the tests
// leave open. The exception type is lost here, so callers that care about it add an EXPECT_THROW.
// If f returns normally, the fixed text at the end makes the caller's comparison fail with a
// readable reason.
std::string ThrownPrefix(const std::function<void()>& f, std::size_t n) {
  try {
    f();
  } catch (const std::exception& e) {
    return std::string(e.what()).substr(0, n);
  }
  return "nothing thrown";
}

TEST(JointTeleopLAN, ConstructionConnectsEveryPairAndAnswersQueries) {
  test::SimRobots sims;
  std::string l0, f0, l1, f1;
  sims.Add("Tolva4", &l0);
  auto& follower0 = sims.Add("Tolva4s", &f0);
  sims.Add("Tolva10", &l1);
  sims.Add("Tolva10", &f1);
  // Debug differs from the info level restored below, so the check after construction shows that
  // the constructor puts back the caller's own level and not a fixed one.
  spdlog::set_level(spdlog::level::debug);
  LogCapture log;
  JointTeleopLAN t(Pairs{{l0, f0}, {l1, f1}}, test::kLoopback);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  spdlog::set_level(spdlog::level::info);

  // Banner first; robot-layer progress quieted while connecting.
  std::vector<std::string> infos;
  // With debug enabled, the capture may hold lines of other levels. Only info lines are kept,
  // because the comparison below is exact in text, count and order.
  for (const auto& l : test::KitLines(log)) {
    if (l.first == spdlog::level::info) infos.push_back(l.second);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "| | | | | | | | Oxbrin QEV v1.6 | | | | | | | |",
                       "[oxbrin::qev::JointTeleopLAN] Connecting to robot pair [" + l0 + "]-[" + f0 + "]",
                       "[oxbrin::qev::JointTeleopLAN] Connecting to robot pair [" + l1 + "]-[" + f1 + "]",
                       "[oxbrin::qev::JointTeleopLAN] Connected to all robots"}));

  EXPECT_EQ(t.DoF(1), 7u);
  const auto robots = t.instances(0);
  EXPECT_EQ(robots.first->info().serial_number, l0);
  EXPECT_EQ(robots.second->info().serial_number, f0);
  EXPECT_EQ(t.instances(0).first.get(), robots.first.get());  // shared, not copied
  // The change reaches the teleop object with a delay, so it is polled for up to 3 seconds. The
  // leader's input 5 must stay false, which shows that the pair is ordered leader first and that
  // the two robots are not mixed up.
  follower0.SetDigitalInput(5, true);
  ASSERT_TRUE(WaitFor([&] { return t.digital_inputs(0).second[5]; }, 3.0));
  EXPECT_FALSE(t.digital_inputs(0).first[5]);
  EXPECT_EQ(t.robot_states(1).first.link_position.size(), 7u);
  EXPECT_FALSE(t.any_fault());
  EXPECT_EQ(t.fault(1), std::make_pair(false, false));

  // ClearFault asks only robots in fault.
  follower0.Enable();
  follower0.InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return t.any_fault(); }, 3.0));
  EXPECT_EQ(t.fault(0), std::make_pair(false, true));
  const auto cleared = t.ClearFault(5);
  // A robot that had no fault also reports true, so the result alone can't tell who was asked. The
  // request counts below do: one request at the faulted follower, none at either leader.
  EXPECT_EQ(cleared, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
  EXPECT_EQ(sims.robot(l0)->request_count(wire::proc::kClearFault), 0u);
  EXPECT_EQ(follower0.request_count(wire::proc::kClearFault), 1u);
  EXPECT_EQ(sims.robot(l1)->request_count(wire::proc::kClearFault), 0u);

  // Start names the first pair that is not synced, before touching a robot.
  t.Init();
  const std::string not_synced =
      "[oxbrin::qev::JointTeleopLAN::Start] Pose of robot pair [0] has not been synced yet";
  ExpectThrowText<std::logic_error>([&] { t.Start(); }, not_synced);
  // Syncing pair 1 alone must not satisfy Start. Pair 0 is still unsynced, so the same message
  // naming [0] is expected again, and the mode set by Init must be unchanged afterwards.
  t.SyncPose(1, {});
  ExpectThrowText<std::logic_error>([&] { t.Start(); }, not_synced);
  EXPECT_EQ(t.instances(0).first->mode(), Mode::NRT_PRIMITIVE_EXECUTION);
}

TEST(JointTeleopLAN, ConstructionErrorsAreRetaggedAndReleaseWhatWasConnected) {
  test::SimRobots sims;
  std::string a, b, small, rail1, rail2;
  sims.Add("Tolva4", &a);
  sims.Add("Tolva4", &b);
  sims.Add("Narvelith", &small);
  // Arms with an external axis: 8 degrees of freedom.
  sim::RobotDescription d = sim::DescriptionForSerial("Tolva10-x");
  d.dof_e = 1;
  // Each per-joint table gets one entry at the front, so all of them grow from 7 to 8 and stay the
  // same length as the degrees of freedom. Comparing addresses picks out the lower position limit,
  // the only one given -1.0, which keeps it below the upper limit of 1.0.
  for (auto* v : {&d.q_upper, &d.q_lower, &d.dq_limit, &d.tau_limit, &d.q_home}) {
    v->insert(v->begin(), v == &d.q_lower ? -1.0 : 1.0);
  }
  rail1 = test::UniqueSerial("Tolva10");
  rail2 = test::UniqueSerial("Tolva10");
  sims.Add(rail1, d);
  sims.Add(rail2, d);

  const auto level = spdlog::get_level();
  {
    LogCapture log;
    ExpectThrowText<std::invalid_argument>(
        [&] { JointTeleopLAN(Pairs{{a, b}}, {"127.0.0.1", "256.0.0.1"}); },
        "[oxbrin::qev::JointTeleopLAN] Invalid IPv4 address in network_interface_whitelist.");
    const auto lines = test::KitLines(log);
    // Exactly two lines, the banner and the error: no "Connecting to robot pair" line may appear,
    // so the whitelist is checked before the first connection attempt.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "| | | | | | | | Oxbrin QEV v1.6 | | | | | | | |");
    EXPECT_EQ(lines[1].first, spdlog::level::err);
    EXPECT_EQ(lines[1].second, "Invalid IPv4 address:[256.0.0.1]");
  }
  // The first pair connected, the second pair of different DoF: refused,
  // and the first pair's robots released (their heartbeats stop).
  auto* sim_a = sims.robot(a);
  // The arm rail1 has 8 degrees of freedom and would also be refused by the seven-joint rule.
  // Expecting the "same DoF" text fixes the order: the two robots of a pair are compared with each
  // other first.
  ExpectThrowText<std::logic_error>(
      [&] { JointTeleopLAN(Pairs{{a, b}, {rail1, small}}, test::kLoopback); },
      "[oxbrin::qev::JointTeleopLAN] Robots in a pair must have the same DoF");
  EXPECT_EQ(spdlog::get_level(), level);
  // The count is taken after the constructor has thrown. If a connection to this robot had been
  // left open, its heartbeats would raise the count during the half second of waiting.
  const auto beats = sim_a->snapshot().heartbeats;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim_a->snapshot().heartbeats, beats);

  // Joint tables have seven entries: other arms are refused by name.
  ExpectThrowText<std::invalid_argument>(
      [&] { JointTeleopLAN(Pairs{{rail1, rail2}}, test::kLoopback); },
      "[oxbrin::qev::JointTeleopLAN] Robot [" + rail1 +
          "] has 8 degrees of freedom; joint teleoperation needs 7");

  // Robot-layer errors carry the class's tag in place of theirs.
  EXPECT_THROW(JointTeleopLAN(Pairs{{"Tolva4", b}}, test::kLoopback), std::invalid_argument);
  const std::string tag = "[oxbrin::qev::JointTeleopLAN] ";
  EXPECT_EQ(ThrownPrefix([&] { JointTeleopLAN(Pairs{{"Tolva4", b}}, test::kLoopback); }, tag.size()),
            tag);
  const std::string absent = test::UniqueSerial("Tolva4");
  // "Failed to connect to [" has 22 characters, so tag.size() + 23 covers the tag, that text and
  // one character of the serial number. What follows is left out of the comparison.
  EXPECT_EQ(ThrownPrefix([&] { JointTeleopLAN(Pairs{{a, absent}}, test::kLoopback); },
                         tag.size() + 23),
            tag + "Failed to connect to [" + absent.substr(0, 1));
  EXPECT_THROW(JointTeleopLAN(Pairs{{a, absent}}, test::kLoopback), std::runtime_error);
  EXPECT_EQ(spdlog::get_level(), level);

  // No pair at all is valid; every indexed operation refuses every index.
  JointTeleopLAN none(Pairs{}, test::kLoopback);
  EXPECT_FALSE(none.any_fault());
  EXPECT_TRUE(none.ClearFault(1).empty());
  ExpectThrowText<std::invalid_argument>(
      [&] { none.DoF(0); },
      "[oxbrin::qev::JointTeleopLAN::DoF] Input parameter [idx] is outside the valid range");
}

// One pair, brought up by Init.
class JointTeleopLANChecks : public ::testing::Test {
 protected:
  // One teleop object and one pair of simulators serve the whole suite, so state carries over from
  // test to test. The first test relies on this order: it expects Init not to have been called
  // yet. Tests that change settings or robots have to leave them usable for the next one.
  static void SetUpTestSuite() {
    sims_ = new test::SimRobots();
    sims_->Add("Tolva4", &leader_);
    sims_->Add("Tolva4", &follower_);
    t_ = new JointTeleopLAN(Pairs{{leader_, follower_}}, test::kLoopback);
  }
  static void TearDownTestSuite() {
    // The teleop object goes first, so that it shuts down its connections while the simulated
    // robots still exist.
    delete t_;
    delete sims_;
  }
  static sim::SimRobot& sim(const std::string& sn) { return *sims_->robot(sn); }

  static test::SimRobots* sims_;
  static std::string leader_, follower_;
  static JointTeleopLAN* t_;
};
test::SimRobots* JointTeleopLANChecks::sims_ = nullptr;
std::string JointTeleopLANChecks::leader_, JointTeleopLANChecks::follower_;
JointTeleopLAN* JointTeleopLANChecks::t_ = nullptr;

TEST_F(JointTeleopLANChecks, SequenceChecksComeFirstThenInitAndSyncPose) {
  JointTeleopLAN& t = *t_;
  const std::vector<double> q7(7, 0.1);
  // Index 5 is invalid too, as the suite has a single pair. Getting the initialization message
  // shows that the sequence check runs before the index check; the SetJointImpedance call below
  // does the same for the loop check.
  ExpectThrowText<std::logic_error>(
      [&] { t.SyncPose(5, q7); },
      "[oxbrin::qev::JointTeleopLAN::SyncPose] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { t.Start(); },
      "[oxbrin::qev::JointTeleopLAN::Start] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { t.SetJointImpedance(5, q7, {}); },
      "[oxbrin::qev::JointTeleopLAN::SetJointImpedance] Teleoperation control loop is not started yet");

  LogCapture log;
  t.Init();
  const std::string tag = "[oxbrin::qev::JointTeleopLAN::Init]";
  EXPECT_EQ(test::KitTexts(log),
            (std::vector<std::string>{
                tag + " Enabling all connected robots ...",
                tag + " Zeroing force/torque sensors ... Make sure all robots are not in contact with anything",
                tag + " Initialization sequence complete"}));
  EXPECT_EQ(t.instances(0).first->mode(), Mode::NRT_PRIMITIVE_EXECUTION);
  EXPECT_EQ(t.instances(0).second->mode(), Mode::NRT_PRIMITIVE_EXECUTION);

  // A size error after the level was raised: level restored, nothing moved.
  const auto level = spdlog::get_level();
  // Emptying the log makes the zero count below refer to the two refused SyncPose calls alone.
  sim(leader_).ClearRequestLog();
  ExpectThrowText<std::invalid_argument>(
      [&] { t.SyncPose(0, std::vector<double>(6, 0.1)); },
      "[oxbrin::qev::JointTeleopLAN::SyncPose] Size of input vector [sync_positions] does not match robot DoF");
  ExpectThrowText<std::invalid_argument>(
      [&] { t.SyncPose(1, q7); },
      "[oxbrin::qev::JointTeleopLAN::SyncPose] Input parameter [idx] is outside the valid range");
  EXPECT_EQ(spdlog::get_level(), level);
  EXPECT_EQ(sim(leader_).request_count(wire::proc::kExecutePrimitive), 0u);

  // Radians in, degrees to the robot: pi/2 becomes 90.
  std::vector<double> q = sim(leader_).description().q_home;
  q[0] = 1.5707963267948966;
  log.clear();
  t.SyncPose(0, q);
  const auto call = sim(follower_).snapshot().primitive;
  EXPECT_EQ(call.name, "MoveJ");
  // Position 0 means the parameters must begin with this text. The space after 90 matters: without
  // it, values such as 90.5 or 900 would match as well.
  EXPECT_EQ(call.params.find("target = 90 "), 0u) << call.params;
  // Both arms are read right after SyncPose returns, with no polling, so the call must block until
  // leader and follower have reached the target. These values are in radians, unlike the command
  // text.
  EXPECT_NEAR(sim(leader_).snapshot().q[0], q[0], 1e-6);
  EXPECT_NEAR(sim(follower_).snapshot().q[0], q[0], 1e-6);
  EXPECT_EQ(test::KitTexts(log),
            std::vector<std::string>{
                "[oxbrin::qev::JointTeleopLAN::SyncPose] Syncing pose for robot pair [0] ..."});

  // A fault during the synchronising motion ends SyncPose. The box faults
  // as it accepts the motion, so the motion can never finish first, however
  // slowly this process runs.
  sim(follower_).SetJointPositions(sim(follower_).description().q_home);
  std::atomic<bool> faulted{false};
  sim(follower_).SetOpsReplyHook([&](uint16_t id) {
    // exchange returns the previous value, so only the first motion request injects the fault and
    // later ones pass untouched. The flag is atomic because the hook may run on a different thread
    // from the test.
    if (id == wire::proc::kExecutePrimitive && !faulted.exchange(true)) {
      sim(follower_).InjectFault(sim::SimFault::kMinor);
    }
  });
  ExpectThrowText<std::runtime_error>(
      [&] { t.SyncPose(0, {}); },
      "[oxbrin::qev::JointTeleopLAN::SyncPose] Robot [" + follower_ +
          "] faulted during pose synchronization");
  // The hook holds a reference to the local flag, while the simulator outlives this test. It must
  // be removed before the flag goes out of scope.
  sim(follower_).SetOpsReplyHook({});
  EXPECT_TRUE(faulted.load());
  EXPECT_EQ(spdlog::get_level(), level);
  // The fault has to be cleared here because the Init below needs both robots working again, and
  // the simulators are shared with the later tests.
  EXPECT_EQ(t.ClearFault(5), (std::vector<std::pair<bool, bool>>{{true, true}}));

  // Stop without a loop: robots idle, flags cleared, never the scheduler's error.
  t.Init();
  t.Stop();
  // A second Stop must be harmless. The refused SyncPose below then shows that stopping also
  // withdraws the initialized state, so Init is needed again.
  t.Stop();
  EXPECT_EQ(t.instances(0).first->mode(), Mode::IDLE);
  ExpectThrowText<std::logic_error>(
      [&] { t.SyncPose(0, {}); },
      "[oxbrin::qev::JointTeleopLAN::SyncPose] Initialization sequence has not been triggered yet");
}

TEST_F(JointTeleopLANChecks, EveryIndexedOperationChecksItsIndex) {
  JointTeleopLAN& t = *t_;
  // With one pair, index 1 is the first invalid index, which catches an off-by-one in the bound.
  // No loop is running, so these operations must reach the index check without a sequence error.
  // The empty table for SetInertiaShaping has the wrong size as well, yet the index message must
  // win.
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"Activate", [&] { t.Activate(1, true); }},
      {"SetSoftLimit", [&] { t.SetSoftLimit(1, 1.0); }},
      {"SetInertiaShaping", [&] { t.SetInertiaShaping(1, {}); }},
      {"robot_states", [&] { t.robot_states(1); }},
      {"DoF", [&] { t.DoF(1); }},
      {"fault", [&] { t.fault(1); }},
      {"digital_inputs", [&] { t.digital_inputs(1); }},
      {"instances", [&] { t.instances(1); }},
  };
  for (const auto& op : ops) {
    ExpectThrowText<std::invalid_argument>(
        op.second, std::string("[oxbrin::qev::JointTeleopLAN::") + op.first +
                       "] Input parameter [idx] is outside the valid range");
  }
}

TEST_F(JointTeleopLANChecks, SetterRangesRefuseNonFiniteValues) {
  JointTeleopLAN& t = *t_;
  // Zero, tiny and negative zones are all accepted: the setter refuses only values that are not
  // finite.
  for (double zone : {0.0, 1e-17, 10.0, -5.0}) EXPECT_NO_THROW(t.SetSoftLimit(0, zone)) << zone;
  for (double zone : {kNaN, kInf, -kInf}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { t.SetSoftLimit(0, zone); },
        "[oxbrin::qev::JointTeleopLAN::SetSoftLimit] Input parameter [zone_degrees] contains value "
        "outside the valid range");
  }

  const std::string range =
      "[oxbrin::qev::JointTeleopLAN::SetInertiaShaping] Input parameter [shaped_joint_inertia] "
      "contains value outside the valid range";
  std::vector<std::pair<bool, double>> table(7, {false, 1.0});
  EXPECT_NO_THROW(t.SetInertiaShaping(0, table));
  ExpectThrowText<std::invalid_argument>(
      [&] { t.SetInertiaShaping(0, std::vector<std::pair<bool, double>>(6, {false, 1.0})); },
      "[oxbrin::qev::JointTeleopLAN::SetInertiaShaping] Size of input vector "
      "[shaped_joint_inertia] does not match robot DoF");
  for (double v : {-1.0, kNaN, kInf}) {  // disabled entries are not checked
    table[3] = {false, v};
    EXPECT_NO_THROW(t.SetInertiaShaping(0, table)) << v;
  }
  // The same entry, now enabled, must be finite and strictly positive. Zero is refused here, while
  // 0.5 passes below.
  for (double v : {0.0, -1.0, kNaN, kInf}) {
    table[3] = {true, v};
    ExpectThrowText<std::invalid_argument>([&] { t.SetInertiaShaping(0, table); }, range);
  }
  table[3] = {true, 0.5};
  EXPECT_NO_THROW(t.SetInertiaShaping(0, table));
  // Puts all seven entries back to disabled and the zone back to zero, since the teleop object is
  // shared by the whole suite.
  t.SetInertiaShaping(0, std::vector<std::pair<bool, double>>(7, {false, 1.0}));
  t.SetSoftLimit(0, 0.0);
}

}  // namespace
}  // namespace oxbrin
