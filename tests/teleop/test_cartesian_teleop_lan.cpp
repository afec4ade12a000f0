// CartesianTeleopLAN against simulated robots: construction and its texts,
// the index and sequence checks, the pose synchronisation (the Euler angles
// it sends and its bounded wait), the log level around Init, the running
// step (inertia shaping, setters racing it, a robot faulted or switched
// mid-run) and destruction with and without Stop.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "robot/wire.h"
#include "tests/common/sanitizer.h"
#include "teleop/cartesian_teleop_lan.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

using qev::CartesianTeleopLAN;
using test::ExpectThrowText;
using test::KitLines;
using test::kLoopback;
using test::LogCapture;
using test::SimRobots;
using test::Streaming;
using test::WaitFor;
using zul::Mode;

using Pose = std::array<double, 7>;
using Shaping = std::array<std::pair<bool, double>, 6>;

const std::string kTag = "[oxbrin::qev::CartesianTeleopLAN]";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string Op(const std::string& op) { return "[oxbrin::qev::CartesianTeleopLAN::" + op + "]"; }
std::string IndexError(const std::string& op) {
  return Op(op) + " Input parameter [idx] is outside the valid range";
}

// The box's stream falls silent: no command for `seconds` (commands already
// on their way when the stream stopped may land first on a loaded machine).
bool Silent(sim::SimRobot& r, double seconds = 0.3) {
  return test::StreamFallsSilent(r, seconds);
}

// The six numbers of the "target" parameter of the primitive the box runs.
std::vector<double> TargetNumbers(const std::string& params) {
  std::vector<double> out;
  const auto at = params.find("target");
  if (at == std::string::npos) return out;
  std::istringstream in(params.substr(params.find('=', at) + 1));
  double v;
  for (int i = 0; i < 6 && (in >> v); ++i) out.push_back(v);
  return out;
}

TEST(CartesianTeleopLAN, ObjectWithoutPairs) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;
  {
    CartesianTeleopLAN teleop({}, kLoopback);
    const std::vector<std::pair<std::string, std::function<void()>>> indexed{
        {"fault", [&] { teleop.fault(0); }},
        {"digital_inputs", [&] { teleop.digital_inputs(0); }},
        {"instances", [&] { teleop.instances(0); }},
        {"robot_states", [&] { teleop.robot_states(0); }},
        {"Activate", [&] { teleop.Activate(0, true); }},
        {"SetInertiaShaping", [&] { teleop.SetInertiaShaping(0, {}); }},
    };
    for (const auto& c : indexed) {
      ExpectThrowText<std::invalid_argument>(c.second, IndexError(c.first));
    }
    EXPECT_FALSE(teleop.any_fault());
    EXPECT_TRUE(teleop.ClearFault(1).empty());
    // Sequence checks come before the index check.
    ExpectThrowText<std::logic_error>(
        [&] { teleop.SyncPose(0, {}); },
        Op("SyncPose") + " Initialization sequence has not been triggered yet");
    ExpectThrowText<std::logic_error>(
        [&] { teleop.SetCartesianImpedance(0, {}, {}); },
        Op("SetCartesianImpedance") + " Teleoperation control loop is not started yet");
    ExpectThrowText<std::logic_error>(
        [&] { teleop.SetNullSpacePostures(0, {}); },
        Op("SetNullSpacePostures") + " Teleoperation control loop is not started yet");

    teleop.Init();
    ExpectThrowText<std::invalid_argument>([&] { teleop.SyncPose(0, {}); },
                                           IndexError("SyncPose"));
    teleop.Start();
    ExpectThrowText<std::invalid_argument>([&] { teleop.SetCartesianImpedance(0, {}, {}); },
                                           IndexError("SetCartesianImpedance"));
    ExpectThrowText<std::invalid_argument>([&] { teleop.SetNullSpacePostures(0, {}); },
                                           IndexError("SetNullSpacePostures"));
    teleop.Stop();
  }
  using L = spdlog::level::level_enum;
  const std::vector<LogCapture::Line> expected{
      {L::info, "| | | | | | | | Oxbrin QEV v1.6 | | | | | | | |"},
      {L::info, kTag + " Connected to all robots"},
      {L::info, Op("Init") + " Enabling all connected robots ..."},
      {L::info,
       Op("Init") +
           " Zeroing force/torque sensors ... Make sure all robots are not in contact with "
           "anything"},
      {L::info, Op("Init") + " Initialization sequence complete"},
      {L::info, Op("Start") + " Teleoperation control loop has started"},
      {L::info, ">>>>> Oxbrin QEV exited <<<<<"},
  };
  EXPECT_EQ(KitLines(log), expected);
}

TEST(CartesianTeleopLAN, ConstructionErrorsAreRetaggedAndReleaseWhatWasConnected) {
  LogCapture log;  // before the robots: it must outlive every thread that logs
  SimRobots sims;
  std::string a, b, c;
  sims.Add("Tolva4", &a);
  sims.Add("Tolva4", &b);
  sims.Add("Tolva4", &c);
  ExpectThrowText<std::invalid_argument>(
      [&] { CartesianTeleopLAN({{a, b}}, {"192.168.1.01"}); },
      kTag + " Invalid IPv4 address in network_interface_whitelist.");
  spdlog::set_level(spdlog::level::debug);
  log.clear();
  // The first pair connects, the second pair's follower is not there.
  const std::string missing = test::UniqueSerial("Tolva4");
  const std::string text = test::ThrownText<std::runtime_error>(
      [&] { CartesianTeleopLAN({{a, b}, {c, missing}}, kLoopback); });
  EXPECT_EQ(text.rfind(kTag + " ", 0), 0u) << text;
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  spdlog::set_level(spdlog::level::info);
  EXPECT_EQ(log.matching(kTag + " Connecting to robot pair [").size(), 2u);
  EXPECT_EQ(log.matching(kTag + " Connecting to robot pair [" + c + "]-[" + missing + "]").size(),
            1u);
  // Every robot connected before the failure was released: the box hears no
  // more heartbeats (a client sends one every 50 ms).
  for (const std::string& sn : {a, b, c}) {
    const uint64_t beats = sims.robot(sn)->snapshot().heartbeats;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sims.robot(sn)->snapshot().heartbeats, beats) << sn;
  }
}

// One pair, connected.
class CartesianPair : public ::testing::Test {
 protected:
  void SetUp() override {
    sims_.Add("Tolva4", &leader_sn_);
    sims_.Add("Tolva4", &follower_sn_);
    teleop_ = std::make_unique<CartesianTeleopLAN>(
        std::vector<std::pair<std::string, std::string>>{{leader_sn_, follower_sn_}}, kLoopback);
  }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }

  sim::SimRobot& leader() { return *sims_.robot(leader_sn_); }
  sim::SimRobot& follower() { return *sims_.robot(follower_sn_); }
  Pose LeaderPose() { return teleop_->robot_states(0).first.tcp_pose; }

  // Init, SyncPose to where the leader is, Start.
  void BringUp() {
    teleop_->Init();
    teleop_->SyncPose(0, LeaderPose());
    teleop_->Start();
  }

  // Declared first: the sink must be in place before, and stay until after,
  // every thread that logs.
  LogCapture log_;
  SimRobots sims_;
  std::string leader_sn_, follower_sn_;
  std::unique_ptr<CartesianTeleopLAN> teleop_;
};

TEST_F(CartesianPair, SequenceAndArgumentChecksBeforeRunning) {
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");
  ExpectThrowText<std::invalid_argument>([&] { teleop_->fault(1); }, IndexError("fault"));
  ExpectThrowText<std::invalid_argument>([&] { teleop_->instances(1); }, IndexError("instances"));
  ExpectThrowText<std::invalid_argument>([&] { teleop_->robot_states(1); },
                                         IndexError("robot_states"));
  EXPECT_EQ(teleop_->instances(0).first->info().serial_number, leader_sn_);
  EXPECT_EQ(teleop_->instances(0).second->info().serial_number, follower_sn_);
  EXPECT_EQ(teleop_->ClearFault(5), (std::vector<std::pair<bool, bool>>{{true, true}}));

  // Inertia shaping: every enabled axis needs a finite ratio above 0; the
  // ratios of disabled axes are not looked at. Allowed in every state.
  const std::string shaping_error =
      Op("SetInertiaShaping") +
      " Input parameter [shaped_cart_inertia] contains value outside the valid range";
  Shaping ok;
  ok.fill({false, 1.0});
  ok[0] = {true, 2.0};
  ok[5] = {false, -5.0};
  teleop_->SetInertiaShaping(0, ok);
  for (const double bad : {0.0, -1.0, kNaN, kInf}) {
    Shaping s = ok;
    s[3] = {true, bad};
    ExpectThrowText<std::invalid_argument>([&] { teleop_->SetInertiaShaping(0, s); },
                                           shaping_error);
  }
  ok[5] = {false, kNaN};
  teleop_->SetInertiaShaping(0, ok);

  // Init leaves the global log level as it found it, also when it fails in
  // the quiet sensor zeroing.
  spdlog::set_level(spdlog::level::warn);
  teleop_->Init();
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  spdlog::set_level(spdlog::level::debug);
  // Primitives refused.
  follower().SetReplyRule(wire::proc::kExecutePrimitive, sim::ReplyRule::Fail());
  EXPECT_THROW(teleop_->Init(), std::runtime_error);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  follower().ClearReplyRules();
  spdlog::set_level(spdlog::level::info);
  teleop_->Init();

  ExpectThrowText<std::invalid_argument>([&] { teleop_->SyncPose(1, LeaderPose()); },
                                         IndexError("SyncPose"));
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(); }, Op("Start") + " Pose of robot pair [0] has not been synced yet");
  Pose nan_pose = LeaderPose();
  nan_pose[1] = kNaN;
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SyncPose(0, nan_pose); },
      Op("SyncPose") + " Input parameter [sync_pose] contains non-finite value");
}

// The Euler angles (degrees, about X, Y, Z) that SyncPose sends for a
// quaternion. The follower refuses the primitive, so each call ends right
// after the leader received its target.
TEST_F(CartesianPair, SyncPoseSendsZyxEulerAnglesOfTheUnnormalisedQuaternion) {
  teleop_->Init();
  const Pose here = LeaderPose();
  const double c45 = std::cos(3.141592653589793 / 4);
  struct Case {
    std::array<double, 4> q;
    std::array<double, 3> euler;  // the X and Y angles compared by magnitude
  };
  const Case cases[] = {
      {{1, 0, 0, 0}, {0, 0, 0}},
      {{c45, 0, 0, c45}, {0, 0, 90}},
      {{c45, 0, 0, -c45}, {180, 180, 90}},
      {{2, 0, 0, 0}, {0, 0, 0}},
  };
  follower().SetReplyRule(wire::proc::kExecutePrimitive, sim::ReplyRule::Fail());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.q[0] << " " << c.q[1] << " " << c.q[2] << " " << c.q[3]);
    const Pose target{0.4, -0.1, 0.5, c.q[0], c.q[1], c.q[2], c.q[3]};
    EXPECT_THROW(teleop_->SyncPose(0, target), std::runtime_error);
    const auto prim = leader().snapshot().primitive;
    EXPECT_EQ(prim.name, "MovePTP");
    EXPECT_NE(prim.params.find("WORLD WORLD_ORIGIN"), std::string::npos) << prim.params;
    const auto n = TargetNumbers(prim.params);
    ASSERT_EQ(n.size(), 6u) << prim.params;
    EXPECT_NEAR(n[0], 0.4, 1e-9);
    EXPECT_NEAR(n[1], -0.1, 1e-9);
    EXPECT_NEAR(n[2], 0.5, 1e-9);
    EXPECT_NEAR(std::abs(n[3]), c.euler[0], 1e-3);
    EXPECT_NEAR(std::abs(n[4]), c.euler[1], 1e-3);
    EXPECT_NEAR(n[5], c.euler[2], 1e-3);
  }
  follower().ClearReplyRules();
  // A reachable target: both robots end there; the pair is synced.
  Pose target = here;
  target[2] += 0.02;
  teleop_->SyncPose(0, target);
  const auto states = teleop_->robot_states(0);
  for (const Pose& p : {states.first.tcp_pose, states.second.tcp_pose}) {
    EXPECT_NEAR(p[0], target[0], 1e-3);
    EXPECT_NEAR(p[1], target[1], 1e-3);
    EXPECT_NEAR(p[2], target[2], 1e-3);
  }
}

TEST_F(CartesianPair, SyncPoseEndsWhenARobotFaults) {
  teleop_->Init();
  Pose target = LeaderPose();
  target[2] += 0.1;
  // The follower's box faults as it accepts the motion, so the motion can
  // never finish first, however slowly this process runs.
  std::atomic<bool> faulted{false};
  follower().SetOpsReplyHook([&](uint16_t id) {
    if (id == wire::proc::kExecutePrimitive && !faulted.exchange(true)) {
      follower().InjectFault(sim::SimFault::kMinor);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  ExpectThrowText<std::runtime_error>(
      [&] { teleop_->SyncPose(0, target); },
      Op("SyncPose") + " Robot [" + follower_sn_ + "] faulted during pose synchronization");
  follower().SetOpsReplyHook({});
  EXPECT_TRUE(faulted.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(); }, Op("Start") + " Pose of robot pair [0] has not been synced yet");
}

TEST(CartesianTeleopLAN, StartNamesTheFirstPairNotSynced) {
  SimRobots sims;
  std::vector<std::string> sn(4);
  for (auto& s : sn) sims.Add("Tolva4", &s);
  CartesianTeleopLAN teleop({{sn[0], sn[1]}, {sn[2], sn[3]}}, kLoopback);
  teleop.Init();
  teleop.SyncPose(0, teleop.robot_states(0).first.tcp_pose);
  ExpectThrowText<std::logic_error>(
      [&] { teleop.Start(); }, Op("Start") + " Pose of robot pair [1] has not been synced yet");
  // Init held each robot at its partner's pose; SyncPose held pair 0 where
  // its robots ended.
  EXPECT_EQ(teleop.any_fault(), false);
  EXPECT_EQ(teleop.fault(1), std::make_pair(false, false));
}

TEST_F(CartesianPair, RunningStepSettersAndStop) {
  SKIP_WITHOUT_SCHEDULER();
  BringUp();
  ASSERT_TRUE(Streaming(leader()));
  ASSERT_TRUE(Streaming(follower()));

  // Not activated: each robot is held where SyncPose left it, with zero
  // velocity.
  const auto held = teleop_->robot_states(0);
  {
    const auto cmd = leader().last_motion_command().cartesian_commands();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cmd.pose()[i], held.first.tcp_pose[i], 1e-3) << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cmd.velocity()[i], 0.0f) << i;
  }

  // Inertia shaping on x at ratio 2 with 10 N along world x on the leader:
  // the leader's acceleration feed-forward on x is 5, the rest 0, also while
  // the pair is not activated.
  Shaping shaping;
  shaping.fill({false, 1.0});
  shaping[0] = {true, 2.0};
  teleop_->SetInertiaShaping(0, shaping);
  leader().SetExternalWrench({10, 0, 0, 0, 0, 0}, true);
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto acc = leader().last_motion_command().cartesian_commands().acceleration();
        return std::abs(acc[0] - 5.0) < 0.05;
      },
      3.0));
  {
    const auto acc = leader().last_motion_command().cartesian_commands().acceleration();
    for (int i = 1; i < 6; ++i) EXPECT_NEAR(acc[i], 0.0, 0.05) << i;
    const auto facc = follower().last_motion_command().cartesian_commands().acceleration();
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(facc[i], 0.0, 0.05) << i;
  }
  leader().SetExternalWrench({0, 0, 0, 0, 0, 0}, true);
  shaping[0] = {false, 1.0};
  teleop_->SetInertiaShaping(0, shaping);

  // Setters while running: ranges, re-tagging and clamping.
  const std::string imp = Op("SetCartesianImpedance");
  const std::array<double, 6> z{0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
  teleop_->SetCartesianImpedance(0, {1, 1, 1, 1, 1, 1}, z);
  teleop_->SetCartesianImpedance(0, {0, 0, 0, 0, 0, 0}, z);
  for (const double bad : {1.0000001, -0.1, kNaN, kInf}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { teleop_->SetCartesianImpedance(0, {0.5, 0.5, bad, 0.5, 0.5, 0.5}, z); },
        imp + " Input parameter [K_x_ratio] contains value outside the valid range");
  }
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetCartesianImpedance(0, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, {0.7, 0.1}); },
      imp + " Input parameter [Z_x] contains value outside the valid range");
  teleop_->SetCartesianImpedance(0, {0.1, 0.1, 0.1, 0.005, 0.005, 0.005}, z);

  const std::string ns = Op("SetNullSpacePostures");
  const auto info = teleop_->instances(0).first->info();
  std::vector<double> q = teleop_->robot_states(0).first.link_position;
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetNullSpacePostures(0, {std::vector<double>(6, 0.0), q}); },
      ns + " Input parameter [ref_positions.first] size is {6}, however the DoF of first robot "
           "is {7}");
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetNullSpacePostures(0, {q, std::vector<double>(8, 0.0)}); },
      ns + " Input parameter [ref_positions.second] size is {8}, however the DoF of second "
           "robot is {7}");
  std::vector<double> beyond = q;
  beyond[2] = info.q_upper[2] + 1.0;
  beyond[4] = info.q_lower[4] - 1.0;
  leader().ClearRequestLog();
  teleop_->SetNullSpacePostures(0, {beyond, q});
  const auto requests = leader().requests();
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back().floats;
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_FLOAT_EQ(sent[2], static_cast<float>(info.q_upper[2]));
  EXPECT_FLOAT_EQ(sent[4], static_cast<float>(info.q_lower[4]));
  std::vector<double> nan_q = q;
  nan_q[1] = kNaN;
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetNullSpacePostures(0, {q, nan_q}); },
      ns + " Input parameter [ref_positions] contains value outside the valid range");

  // Setters from another thread race the running step.
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    Shaping s;
    s.fill({false, 1.0});
    for (int i = 0; !stop; ++i) {
      s[i % 6] = {i % 2 == 0, 1.0 + i % 3};
      teleop_->SetInertiaShaping(0, s);
      teleop_->Activate(0, i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 20; ++i) {
    teleop_->SetCartesianImpedance(0, {0.1, 0.1, 0.1, 0.005, 0.005, 0.005}, z);
    (void)teleop_->robot_states(0);
    (void)teleop_->digital_inputs(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  racer.join();
  teleop_->Activate(0, false);
  EXPECT_TRUE(Streaming(leader()));

  // Stop: robots to IDLE, nothing streamed; Start needs Init again; a second
  // Stop reports the scheduler's error.
  teleop_->Stop();
  EXPECT_TRUE(Silent(leader()));
  EXPECT_EQ(leader().snapshot().ctrl_mode, static_cast<uint16_t>(Mode::IDLE));
  EXPECT_EQ(follower().snapshot().ctrl_mode, static_cast<uint16_t>(Mode::IDLE));
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->SetCartesianImpedance(0, {}, z); },
      imp + " Teleoperation control loop is not started yet");
  ExpectThrowText<std::logic_error>([&] { teleop_->Stop(); },
                                    "[oxbrin::zul::Scheduler::Stop] Tasks not started");
  log_.clear();
  teleop_.reset();
  const auto lines = KitLines(log_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), LogCapture::Line(spdlog::level::info, ">>>>> Oxbrin QEV exited <<<<<"));
  for (const auto& l : lines) EXPECT_LT(l.first, spdlog::level::warn) << l.second;
}

TEST_F(CartesianPair, RobotFaultedOrSwitchedMidRunWarnsOnceAndStopsThePair) {
  SKIP_WITHOUT_SCHEDULER();
  auto failing_step_line = [&](const LogCapture::Line& l) {
    return l.first == spdlog::level::warn &&
           (l.second == kTag + " Control mode mismatch, please reinitialize and start again." ||
            l.second == kTag +
                            " One or more robots is not operational, please reinitialize and "
                            "start again." ||
            l.second.rfind("[oxbrin::zul::Robot::StreamCartesianMotionForce] ", 0) == 0);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> disturbances{
      {"follower faulted", [&] { follower().InjectFault(sim::SimFault::kMinor); }},
      {"leader switched to IDLE", [&] { teleop_->instances(0).first->SwitchMode(Mode::IDLE); }},
  };
  for (const auto& d : disturbances) {
    SCOPED_TRACE(d.first);
    BringUp();
    teleop_->Activate(0, true);
    ASSERT_TRUE(Streaming(leader()));
    ASSERT_TRUE(Streaming(follower()));
    log_.clear();
    d.second();
    ASSERT_TRUE(WaitFor([&] { return !KitLines(log_).empty(); }, 5.0 * SanitizerTimeScale()));
    EXPECT_TRUE(Silent(leader(), 1.0));
    EXPECT_TRUE(Silent(follower(), 0.1));
    const auto lines = KitLines(log_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(failing_step_line(lines[0])) << lines[0].second;
    // Recover for the next round (Init clears the fault).
  }
  // Init, SyncPose and Start re-arm the pair.
  BringUp();
  EXPECT_TRUE(Streaming(leader()));
  EXPECT_TRUE(Streaming(follower()));
  // Destroyed while running: the tasks end first, the exit line closes, and
  // the robots are left in their mode: nothing is asked of them. (Once the
  // heartbeat stops, the box stops the arm on its own.)
  log_.clear();
  leader().ClearRequestLog();
  follower().ClearRequestLog();
  teleop_.reset();
  EXPECT_TRUE(leader().requests().empty());
  EXPECT_TRUE(follower().requests().empty());
  EXPECT_TRUE(Silent(leader()));
  const auto lines = KitLines(log_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), LogCapture::Line(spdlog::level::info, ">>>>> Oxbrin QEV exited <<<<<"));
  for (const auto& l : lines) EXPECT_LT(l.first, spdlog::level::warn) << l.second;
}

// Distance between the TCP positions of two poses.
double Apart(const Pose& a, const Pose& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// A scripted hand takes the leader 4 cm along x in 2 s and holds it there.
// Activated, the follower follows: during the move its TCP stays within 5 mm
// of the leader's in half of the samples (0.2 mm is usual; a follower that
// stayed put would be about 2 cm behind at the median, and a loaded machine's
// late steps and ticks cost a few mm now and then) and within 2 cm in all of
// them; once the hand holds still it comes within 1 mm. Deactivated, the
// follower stays where it is while the hand moves the leader back.
TEST_F(CartesianPair, HandMovesTheLeaderAndTheFollowerFollows) {
  SKIP_WITHOUT_SCHEDULER();
  SKIP_SPEED_CHECK_IF_SANITIZED("tracking tolerances of the 1 kHz step");
  BringUp();
  teleop_->Activate(0, true);
  ASSERT_TRUE(Streaming(leader()));
  const Pose start = leader().snapshot().tcp_pose;
  sim::SimHand hand;
  hand.tcp_path = [start](double t) {
    const double s = std::min(t, 2.0) / 2.0;
    Pose p{start[0] + 0.04 * (1 - std::cos(3.141592653589793 * s)) / 2, start[1], start[2],
           0, 0, 0, 0};
    return p;
  };
  hand.duration_s = 6.0;
  leader().StartHand(hand);
  auto gap = [&] { return Apart(leader().snapshot().tcp_pose, follower().snapshot().tcp_pose); };
  std::vector<double> moving;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2200)) {
    moving.push_back(gap());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(moving.size(), 10u);
  std::sort(moving.begin(), moving.end());
  EXPECT_LT(moving[moving.size() / 2], 0.005);
  EXPECT_LT(moving.back(), 0.02);
  EXPECT_TRUE(WaitFor([&] { return gap() < 0.001; }, 3.0 * SanitizerTimeScale())) << gap();
  const Pose moved = leader().snapshot().tcp_pose;
  EXPECT_GT(moved[0] - start[0], 0.035);  // the hand did move the leader
  EXPECT_NEAR(follower().snapshot().tcp_pose[0], moved[0], 0.001);
  leader().StopHand();
  ASSERT_FALSE(leader().hand_active());

  // Decoupled, the hand moves the leader back and the follower stays.
  teleop_->Activate(0, false);
  const Pose follower_held = follower().snapshot().tcp_pose;
  hand.tcp_path = [moved](double) {
    return Pose{moved[0] - 0.03, moved[1], moved[2], 0, 0, 0, 0};
  };
  hand.duration_s = 3.0;
  leader().StartHand(hand);
  EXPECT_TRUE(WaitFor([&] { return leader().snapshot().tcp_pose[0] < moved[0] - 0.025; },
                      3.0 * SanitizerTimeScale()));
  EXPECT_LT(Apart(follower().snapshot().tcp_pose, follower_held), 0.002);
  leader().StopHand();
  teleop_->Stop();
}

// A hand swings the leader's first joint at 95 % of its speed limit: the
// pair is decoupled with one warning, the follower is held, and nothing more
// is logged until the pair is activated again.
TEST_F(CartesianPair, VelocityGuardDecouplesThePair) {
  SKIP_WITHOUT_SCHEDULER();
  SKIP_SPEED_CHECK_IF_SANITIZED("a speed window of the 1 kHz step");
  BringUp();
  teleop_->Activate(0, true);
  ASSERT_TRUE(Streaming(leader()));
  const double limit = teleop_->instances(0).first->info().dq_limit[0];
  const std::vector<double> q0 = leader().snapshot().q;
  sim::SimHand hand;
  // A smooth speed bump peaking at 95 % of the limit (speed 0.95 limit
  // sin^2(pi t / T)), so that the arm's speed follows it without overshoot.
  hand.joint_path = [q0, limit](double t) {
    constexpr double kT = 0.6;
    const double pi = 3.141592653589793;
    const double s = std::min(t, kT);
    std::vector<double> q = q0;
    q[0] += 0.95 * limit * (s / 2 - kT / (4 * pi) * std::sin(2 * pi * s / kT));
    return q;
  };
  hand.damping_ratio = 1.0;
  hand.duration_s = 1.0;
  log_.clear();
  leader().StartHand(hand);
  const std::string guard =
      kTag +
      " One or more joints exceeded 90% of joint velocity limit, a re-activation is required to "
      "resume the teleoperation";
  ASSERT_TRUE(WaitFor([&] { return !log_.matching(guard).empty(); }, 5.0 * SanitizerTimeScale()));
  const Pose follower_held = follower().snapshot().tcp_pose;
  ASSERT_TRUE(WaitFor([&] { return !leader().hand_active(); }, 3.0 * SanitizerTimeScale()));
  EXPECT_FALSE(teleop_->any_fault());
  // It was following at up to 90 % of the joint speed limit and comes to
  // rest within a centimetre (a loaded machine adds a late cycle or two).
  EXPECT_LT(Apart(follower().snapshot().tcp_pose, follower_held), 0.01);
  // One line per offending joint of the tripping cycle, then quiet.
  const std::size_t lines = log_.matching(guard).size();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
  EXPECT_EQ(KitLines(log_).size(), lines);
  // Activated again, the follower goes to the leader.
  teleop_->Activate(0, true);
  EXPECT_TRUE(WaitFor(
      [&] { return Apart(leader().snapshot().tcp_pose, follower().snapshot().tcp_pose) < 0.003; },
      5.0));
  teleop_->Stop();
}

}  // namespace
}  // namespace oxbrin
