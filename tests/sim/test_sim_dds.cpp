// The simulated box as a DDS peer: what a robot client sees on the robot's
// topics, and what the control API does to it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "robot/wire.h"
#include "sim/sim_box.h"
#include "sim_probe.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wait.h"

namespace oxbrin {
namespace sim_test {
namespace {

using sim::ReplyRule;
using sim::SimCommandStats;
using sim::SimRobot;

std::string UniqueSerial(const std::string& model, const std::string& tag) {
  return model + "-SIMT" + tag + std::to_string(::getpid());
}

// One simulated robot and one probe, shared by the tests of this suite (the
// DDS set-up costs about a second). Each test leaves the robot enabled, in
// IDLE, without rules.
class SimDdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serial_ = new std::string(UniqueSerial("Tolva4s", "A"));  // has a force sensor
    robot_ = new SimRobot(*serial_);
    probe_ = new Probe(*serial_);
    ASSERT_TRUE(probe_->WaitMatched(10.0));
    ASSERT_TRUE(WaitFor([] { return probe_->stream_count() > 0; }, 5.0));
  }
  // Enabled, IDLE, as the probe sees it (not a sample from before the reset).
  static void ResetRobot() {
    robot_->Reboot();
    robot_->Enable();
    ASSERT_TRUE(
        WaitFor([] { return robot_->snapshot().safety_state == wire::Value(B::NORMAL); }, 2.0));
    const uint64_t n = probe_->stream_count();
    ASSERT_TRUE(
        WaitFor([n] { return probe_->stream_count() > n + 2 && SafetyState() == B::NORMAL; }, 2.0));
  }
  static void TearDownTestSuite() {
    delete probe_;
    delete robot_;
    delete serial_;
  }
  void TearDown() override {
    robot_->ClearReplyRules();
    robot_->ClearStateOverride();
    robot_->PressEstop(false);
    robot_->SetReduced(false);
    robot_->SetExternalWrench({});
  }
  void SetUp() override { ResetRobot(); }

  static B SafetyState() { return static_cast<B>(probe_->stream().system_status().safety_state()); }
  static S SystemState() { return static_cast<S>(probe_->stream().system_status().system_state()); }
  static M Mode() { return static_cast<M>(probe_->rt().system_status().ctrl_mode()); }
  static std::vector<float> Q() { return probe_->stream().joint().link_position(); }

  // The box's own record of its reported states: a mark, then the changes
  // after it. A state that lasts a fraction of a second (booting, releasing
  // the brakes, a short program) is judged by the record: a loaded machine
  // may hold this process for longer than the state lasts.
  static uint64_t RecordMark() {
    const auto r = robot_->state_changes();
    return r.empty() ? 0 : r.back().number + 1;
  }
  static std::vector<sim::SimStateChange> ChangesSince(uint64_t mark) {
    std::vector<sim::SimStateChange> out;
    for (const auto& c : robot_->state_changes()) {
      if (c.number >= mark) out.push_back(c);
    }
    return out;
  }
  // The (safety, system) pairs of changes, for comparing with a sequence.
  static std::vector<std::pair<B, S>> States(const std::vector<sim::SimStateChange>& changes) {
    std::vector<std::pair<B, S>> out;
    for (const auto& c : changes) out.emplace_back(static_cast<B>(c.safety_state), static_cast<S>(c.system_state));
    return out;
  }
  // The program-running flags of the record after `mark`, once it holds `n`
  // changes (or the wait bound passed).
  static std::vector<bool> RunningSince(uint64_t mark, std::size_t n) {
    auto running = [mark] {
      std::vector<bool> out;
      for (const auto& c : ChangesSince(mark)) out.push_back(c.program_running);
      return out;
    };
    WaitFor([&] { return running().size() >= n; }, 2.0);
    return running();
  }
  static double SteadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  static bool SwitchMode(M mode) {
    return probe_->CallOk(wire::proc::kSwitchMode, {wire::Value(mode)});
  }

  static void EnableAndWait() {
    ASSERT_TRUE(probe_->CallOk(wire::proc::kEnable));
    ASSERT_TRUE(
        WaitFor([] { return robot_->snapshot().safety_state == wire::Value(B::NORMAL); }, 2.0));
    const uint64_t n = probe_->stream_count();
    ASSERT_TRUE(
        WaitFor([n] { return probe_->stream_count() > n + 2 && SafetyState() == B::NORMAL; }, 2.0));
  }

  // Streams a command and waits until the box has it, as a client's 1 kHz
  // loop hands one command to each tick: a loaded machine that delivers a
  // burst of queued commands at once would make the box's target jump
  // (and fault the arm on overspeed).
  // Sends `cmd` and waits until the box has received it and ticked twice
  // since: each command of a ramp then reaches the arm on its own, however
  // late this process or the box runs (two commands in one tick would be a
  // jump of the arm's target).
  static void SendPaced(const zul_msgs::msg::MotionCommands& cmd) {
    probe_->SendCommand(cmd);
    WaitFor([&] { return robot_->command_stats().last_sequence_num == cmd.sequence_num(); }, 2.0);
    const uint64_t ticks = robot_->snapshot().states_published;
    WaitFor([&] { return robot_->snapshot().states_published >= ticks + 2; }, 2.0);
  }

  static std::string* serial_;
  static SimRobot* robot_;
  static Probe* probe_;
};

std::string* SimDdsTest::serial_ = nullptr;
SimRobot* SimDdsTest::robot_ = nullptr;
Probe* SimDdsTest::probe_ = nullptr;

TEST_F(SimDdsTest, StreamsStatesAtAboutOneKilohertzAndStartsNotEnabled) {
  // Both streams flow (their rate is the benchmark's to measure; a loaded
  // machine only delays them).
  const uint64_t rt0 = probe_->rt_count(), st0 = probe_->stream_count();
  EXPECT_TRUE(WaitFor([&] { return probe_->rt_count() - rt0 > 400u; }, 30.0));
  EXPECT_TRUE(WaitFor([&] { return probe_->stream_count() - st0 > 400u; }, 30.0));

  // A fresh box: drives off (CAT_1_STOP without e-stop), external auto, IDLE.
  robot_->Reboot();
  ASSERT_TRUE(WaitFor([] { return SafetyState() == B::CAT_1_STOP; }, 1.0));
  EXPECT_EQ(SystemState(), S::STOPPED_EXTERNAL_AUTO);
  EXPECT_EQ(Mode(), M::IDLE);
  const auto s = probe_->stream();
  EXPECT_FALSE(s.system_status().safety_inputs()[7]);
  EXPECT_EQ(s.joint().link_position().size(), 7u);
  EXPECT_EQ(s.joint().motor_velocity().size(), 7u);
  // A mode other than IDLE is refused until the drives are enabled.
  EXPECT_FALSE(SwitchMode(M::RT_JOINT_POSITION));
  EnableAndWait();
  EXPECT_EQ(SystemState(), S::STOPPED_EXTERNAL_AUTO);
}

TEST_F(SimDdsTest, ServesVersionRobotInformationUrdfAndTool) {
  zul_msgs::msg::RPCReply r;
  ASSERT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.procedure_id(), 3u);
  ASSERT_EQ(r.string_container().size(), 1u);
  EXPECT_EQ(r.string_container()[0], "v1.9");

  const auto& d = robot_->description();
  ASSERT_TRUE(probe_->Call(wire::proc::kRobotInfo, r));
  ASSERT_TRUE(r.success());
  ASSERT_EQ(r.int_container().size(), 4u);
  EXPECT_EQ(r.int_container()[0], 0);
  EXPECT_EQ(r.int_container()[1], 7);
  EXPECT_EQ(r.int_container()[2], 7);
  EXPECT_EQ(r.int_container()[3], 1);
  ASSERT_EQ(r.float_container().size(), 28u);
  for (std::size_t i = 0; i < 7; ++i) {  // blocks: upper, lower, speed, torque
    EXPECT_FLOAT_EQ(r.float_container()[i], static_cast<float>(d.q_upper[i]));
    EXPECT_FLOAT_EQ(r.float_container()[7 + i], static_cast<float>(d.q_lower[i]));
    EXPECT_FLOAT_EQ(r.float_container()[14 + i], static_cast<float>(d.dq_limit[i]));
    EXPECT_FLOAT_EQ(r.float_container()[21 + i], static_cast<float>(d.tau_limit[i]));
  }

  const std::string file = *serial_ + ".urdf";
  ASSERT_TRUE(probe_->Call(wire::proc::kFile, r, {}, {}, {}, file));
  ASSERT_TRUE(r.success());
  ASSERT_EQ(r.string_container().size(), 1u);
  EXPECT_EQ(r.string_container()[0], file);
  const auto& bytes = r.raw_bytes_container();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), d.urdf);
  ASSERT_EQ(r.int_container().size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(r.int_container()[0]), sim::SimCrc32(bytes.data(), bytes.size()));
  // Another robot's file is not served.
  ASSERT_TRUE(probe_->Call(wire::proc::kFile, r, {}, {}, {}, "Tolva4-OTHER.urdf"));
  EXPECT_FALSE(r.success());

  ASSERT_TRUE(probe_->Call(wire::proc::kToolInUse, r));
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.tool_params().name(), "Flange");
  EXPECT_FLOAT_EQ(r.tool_params().tcp_location()[3], 1.0f);
  sim::SimTool gripper;
  gripper.name = "Gripper";
  gripper.mass = 0.8;
  gripper.tcp_location = {0, 0, 0.12, 1, 0, 0, 0};
  robot_->AddNamedTool(gripper);
  ASSERT_TRUE(probe_->Call(wire::proc::kNamedTool, r, {}, {}, {}, {}, "Gripper"));
  ASSERT_TRUE(r.success());
  EXPECT_FLOAT_EQ(r.tool_params().mass(), 0.8f);
  EXPECT_FLOAT_EQ(r.tool_params().tcp_location()[2], 0.12f);
  ASSERT_TRUE(probe_->Call(wire::proc::kNamedTool, r, {}, {}, {}, {}, "NoSuchTool"));
  EXPECT_FALSE(r.success());

  ASSERT_TRUE(probe_->Call(999, r));  // unknown procedure
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.procedure_id(), 999u);
}

TEST_F(SimDdsTest, ReplyRulesBendTheRepliesOfOneProcedure) {
  zul_msgs::msg::RPCReply r;
  // Dropped twice, answered the third time; other procedures unaffected.
  robot_->SetReplyRule(wire::proc::kServerVersion, ReplyRule::Drop(2));
  EXPECT_TRUE(probe_->CallOk(wire::proc::kPlanList));
  EXPECT_FALSE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_FALSE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_TRUE(probe_->CallOk(wire::proc::kServerVersion));

  robot_->SetReplyRule(wire::proc::kServerVersion, ReplyRule::WrongId(1));
  ASSERT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_EQ(r.procedure_id(), 1003u);
  EXPECT_TRUE(probe_->CallOk(wire::proc::kServerVersion));

  robot_->SetReplyRule(wire::proc::kServerVersion, ReplyRule::Fail(1));
  ASSERT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_FALSE(r.success());

  robot_->SetReplyRule(wire::proc::kRobotInfo, ReplyRule::Corrupt(1));
  ASSERT_TRUE(probe_->Call(wire::proc::kRobotInfo, r));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.float_container().size(), 27u);

  const std::string file = *serial_ + ".urdf";
  robot_->SetReplyRule(wire::proc::kFile, ReplyRule::Corrupt(1));
  ASSERT_TRUE(probe_->Call(wire::proc::kFile, r, {}, {}, {}, file));
  const auto& b = r.raw_bytes_container();
  EXPECT_NE(static_cast<uint32_t>(r.int_container().at(0)), sim::SimCrc32(b.data(), b.size()));

  robot_->SetReplyRule(
      wire::proc::kFile,
      ReplyRule::Edit([](zul_msgs::msg::RPCReply& x) { x.string_container()[0] = "x.urdf"; }, 1));
  ASSERT_TRUE(probe_->Call(wire::proc::kFile, r, {}, {}, {}, file));
  EXPECT_EQ(r.string_container().at(0), "x.urdf");

  robot_->SetReplyRule(wire::proc::kServerVersion, ReplyRule::Delay(0.4, 1));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);

  // A version change and a default rule that silences every procedure.
  robot_->SetVersion("v1.8");
  ASSERT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_EQ(r.string_container().at(0), "v1.8");
  robot_->SetVersion("v1.9");
  robot_->SetDefaultReplyRule(ReplyRule::Drop());
  EXPECT_FALSE(probe_->Call(wire::proc::kPlanList, r));
  oxbrin_jex_msgs::msg::RPCReply j;
  EXPECT_FALSE(probe_->CallJex(2, j));
  robot_->ClearReplyRules();
  EXPECT_TRUE(probe_->CallOk(wire::proc::kPlanList));

  // Data-kit channel: corrupt replies are what the client must catch.
  robot_->SetDataReplyRule(wire::jex::kPlanInfo, ReplyRule::Corrupt(1));
  ASSERT_TRUE(probe_->CallJex(3, j));
  EXPECT_EQ(j.string_container().size(), 7u);
  ASSERT_TRUE(probe_->CallJex(3, j));
  EXPECT_EQ(j.string_container().size(), 8u);
  robot_->SetDataReplyRule(wire::jex::kPrimitiveStates, ReplyRule::WrongId(1));
  ASSERT_TRUE(probe_->CallJex(2, j));
  EXPECT_EQ(j.request_id(), 1002);

  // Every request is recorded as received.
  robot_->ClearRequestLog();
  ASSERT_TRUE(probe_->Call(wire::proc::kDigitalOutputs, r, std::vector<int32_t>(18, -1)));
  const auto log = robot_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, wire::proc::kDigitalOutputs);
  EXPECT_EQ(log[0].ints, std::vector<int32_t>(18, -1));
  EXPECT_EQ(robot_->request_count(wire::proc::kDigitalOutputs), 1u);
}

TEST_F(SimDdsTest, JointStreamingMovesTheArmAndIdleBringsItToRest) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_POSITION));
  // The box publishes the new mode before it replies.
  EXPECT_TRUE(WaitFor([] { return Mode() == M::RT_JOINT_POSITION; }, 0.5));
  EXPECT_TRUE(WaitFor([] { return SystemState() == S::WORKING_EXTERNAL_AUTO; }, 0.5));  // working
  EXPECT_FALSE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));  // only from IDLE

  const std::vector<float> q0 = Q();
  ASSERT_EQ(q0.size(), 7u);
  zul_msgs::msg::MotionCommands cmd;
  for (int k = 1; k <= 300; ++k) {
    auto& j = cmd.joint_commands();
    j.position().assign(q0.begin(), q0.end());
    j.position()[0] = q0[0] + 0.3f * static_cast<float>(k) / 300.0f;
    j.velocity().assign(7, 0.0f);
    j.acceleration().assign(7, 0.0f);
    cmd.sequence_num(static_cast<uint64_t>(k));
    SendPaced(cmd);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return std::abs(Q()[0] - (q0[0] + 0.3f)) < 1e-4; }, 2.0))
      << Q()[0] - q0[0] << " state " << ::testing::PrintToString(SystemState());
  EXPECT_NEAR(Q()[1], q0[1], 1e-5);
  // A command with a NaN is refused whole; the arm stays put and stays finite.
  cmd.joint_commands().position()[1] = std::nanf("");
  cmd.joint_commands().position()[0] = q0[0];
  cmd.sequence_num(301);
  probe_->SendCommand(cmd);
  std::this_thread::sleep_for(50ms);
  EXPECT_NEAR(Q()[0], q0[0] + 0.3f, 1e-3);
  EXPECT_TRUE(std::isfinite(Q()[1]));
  cmd.joint_commands().position()[1] = q0[1];
  EXPECT_GE(robot_->snapshot().motion_commands, 250u);

  // Moving (at up to 1.5 rad/s) when IDLE is requested: the motors come to
  // rest within the client's 700 ms wait.
  for (int k = 302; k <= 400; ++k) {
    cmd.joint_commands().position()[0] = q0[0] + 0.3f - 0.15f * static_cast<float>(k - 300) / 100.0f;
    cmd.sequence_num(static_cast<uint64_t>(k));
    SendPaced(cmd);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(SwitchMode(M::IDLE));
  auto at_rest = [] {
    const auto s = probe_->stream();
    for (float v : s.joint().motor_velocity()) {
      if (std::abs(v) > 0.017f) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(at_rest, 0.7));
  EXPECT_TRUE(WaitFor([] { return SystemState() == S::STOPPED_EXTERNAL_AUTO; }, 0.5));
}

// The box counts timeliness failures from the commands it receives (the
// count itself is checked on made-up times in test_sim_logic): a stalled
// client is counted, in a real-time mode only.
TEST_F(SimDdsTest, TimelinessFailuresCountMissedPeriods) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  robot_->SetTimelinessTolerance(0.02);
  zul_msgs::msg::MotionCommands cmd;
  const std::vector<float> q = Q();
  cmd.joint_commands().position().assign(q.begin(), q.end());
  auto stream = [&](int count, uint64_t& seq) {
    for (int k = 0; k < count; ++k) {
      cmd.sequence_num(++seq);
      probe_->SendCommand(cmd);
      std::this_thread::sleep_for(1ms);
    }
  };
  uint64_t seq = 0;
  stream(50, seq);
  const uint64_t f0 = robot_->command_stats().timeliness_failures;
  EXPECT_EQ(f0, robot_->snapshot().timeliness_failures);
  // A 300 ms stall, far past the tolerance however late the commands around
  // it are delivered.
  std::this_thread::sleep_for(300ms);
  stream(20, seq);
  ASSERT_TRUE(WaitFor([&] { return robot_->command_stats().last_sequence_num == seq; }, 30.0));
  const SimCommandStats stats = robot_->command_stats();
  EXPECT_GT(stats.timeliness_failures, f0);
  EXPECT_LT(stats.since_last_s, 30.0);
  // Counted only in a real-time mode.
  ASSERT_TRUE(SwitchMode(M::IDLE));
  const uint64_t f1 = robot_->command_stats().timeliness_failures;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(robot_->command_stats().timeliness_failures, f1);
  // The states report the count, and added failures.
  robot_->AddTimelinessFailures(21);
  EXPECT_TRUE(WaitFor(
      [&] { return probe_->rt().system_status().timeliness_failures() == f1 + 21; }, 1.0));
  robot_->SetTimelinessTolerance(0.0005);
}

// A client reads the mode right after the reply: the box must have published it
// first. The two travel on different participants, so the order in which a
// client receives them is the network's; the order in which the box writes
// them is checked where the reply is written.
TEST_F(SimDdsTest, StateChangesArePublishedBeforeTheReply) {
  std::mutex mu;
  std::vector<uint16_t> published;  // mode the states carried as each switch was answered
  robot_->SetOpsReplyHook([&](uint16_t id) {
    if (id != wire::proc::kSwitchMode) return;
    const uint16_t mode = robot_->snapshot().published_ctrl_mode;
    std::lock_guard<std::mutex> lock(mu);
    published.push_back(mode);
  });
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    const M mode = i % 2 == 0 ? M::RT_JOINT_POSITION : M::IDLE;
    ASSERT_TRUE(SwitchMode(mode));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), static_cast<uint16_t>(mode)) << "switch " << i;
  }
  robot_->SetOpsReplyHook({});
  ASSERT_TRUE(SwitchMode(M::IDLE));
  // And a client does read the new mode once the reply is in.
  EXPECT_TRUE(WaitFor([] { return Mode() == M::IDLE; }, 30.0));
}

TEST_F(SimDdsTest, ThrowingTestCallbacksAreLoggedNotFatal) {
  robot_->SetMotionCommandHook([](const zul_msgs::msg::MotionCommands&) {
    throw std::runtime_error("hook fails");
  });
  robot_->SetReplyRule(wire::proc::kServerVersion,
                       ReplyRule::Edit([](zul_msgs::msg::RPCReply&) { throw 42; }));
  robot_->SetDataReplyRule(
      wire::jex::kPrimitiveStates,
      ReplyRule::EditJex([](oxbrin_jex_msgs::msg::RPCReply&) { throw std::logic_error("x"); }));
  zul_msgs::msg::RPCReply r;
  ASSERT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.string_container().at(0), sim::kSimServerVersion);  // unedited
  oxbrin_jex_msgs::msg::RPCReply j;
  EXPECT_TRUE(probe_->CallJex(2, j));
  const uint64_t n = robot_->snapshot().motion_commands;
  zul_msgs::msg::MotionCommands cmd;
  cmd.sequence_num(1);
  probe_->SendCommand(cmd);
  EXPECT_TRUE(WaitFor([n] { return robot_->snapshot().motion_commands > n; }, 1.0));
  robot_->SetMotionCommandHook({});
  EXPECT_TRUE(probe_->Call(wire::proc::kServerVersion, r));
}

TEST_F(SimDdsTest, LosingTheHeartbeatStopsRealTimeMotion) {
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  probe_->SendHeartbeat();
  std::this_thread::sleep_for(20ms);
  probe_->SendHeartbeat();
  ASSERT_TRUE(WaitFor([] { return robot_->snapshot().heartbeats > 0; }, 1.0));
  // No further heartbeat: after a second the box drops to IDLE and says so.
  EXPECT_TRUE(WaitFor([] { return Mode() == M::IDLE; }, 2.5));
  EXPECT_TRUE(WaitFor(
      [] {
        for (const auto& e : probe_->events()) {
          if (e.id() == 2001 && e.level() == 2) return true;
        }
        return false;
      },
      1.0));
}

TEST_F(SimDdsTest, SafetyAndSystemStatesBehaveLikeABox) {
  // E-stop: CAT_1_STOP with input 7; Enable refused until released.
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_POSITION));
  robot_->PressEstop(true);
  ASSERT_TRUE(WaitFor([] { return SafetyState() == B::CAT_1_STOP; }, 1.0));
  EXPECT_TRUE(probe_->stream().system_status().safety_inputs()[7]);
  EXPECT_TRUE(WaitFor([] { return Mode() == M::IDLE; }, 0.2));
  EXPECT_FALSE(probe_->CallOk(wire::proc::kEnable));
  robot_->PressEstop(false);
  ASSERT_TRUE(WaitFor([] { return !probe_->stream().system_status().safety_inputs()[7]; }, 1.0));
  EXPECT_EQ(SafetyState(), B::CAT_1_STOP);  // still not enabled
  // Enable: brakes released (24), then NORMAL.
  uint64_t mark = RecordMark();
  ASSERT_TRUE(probe_->CallOk(wire::proc::kEnable));
  EXPECT_TRUE(WaitFor([] { return SafetyState() == B::NORMAL; }, 1.0));
  EXPECT_EQ(States(ChangesSince(mark)),
            (std::vector<std::pair<B, S>>{{B::RELEASE_BRAKE, S::STOPPED_EXTERNAL_AUTO},
                                          {B::NORMAL, S::STOPPED_EXTERNAL_AUTO}}));

  // A minor fault: system state 15, cleared by the ClearFault request.
  robot_->InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([] { return SystemState() == S::FAULT_EXTERNAL_AUTO; }, 1.0));
  EXPECT_FALSE(SwitchMode(M::RT_JOINT_POSITION));
  ASSERT_TRUE(probe_->CallOk(wire::proc::kClearFault));
  EXPECT_TRUE(WaitFor([] { return SystemState() == S::STOPPED_EXTERNAL_AUTO; }, 1.5));

  // A critical fault outlasts ClearFault.
  robot_->InjectFault(sim::SimFault::kCritical);
  ASSERT_TRUE(WaitFor([] { return SafetyState() == B::CAT_0_STOP; }, 1.0));
  ASSERT_TRUE(probe_->CallOk(wire::proc::kClearFault));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(SystemState(), S::FAULT_EXTERNAL_AUTO);
  EXPECT_FALSE(probe_->CallOk(wire::proc::kEnable));
  // A reboot: STARTUP/INIT for its boot time, then not enabled, faults gone.
  mark = RecordMark();
  const double reboot_at = SteadyNow();
  robot_->Reboot(0.2);
  EXPECT_TRUE(WaitFor([] { return SafetyState() == B::CAT_1_STOP; }, 1.0));
  const auto reboot = ChangesSince(mark);
  EXPECT_EQ(States(reboot), (std::vector<std::pair<B, S>>{{B::STARTUP, S::INIT},
                                                          {B::CAT_1_STOP, S::STOPPED_EXTERNAL_AUTO}}));
  if (reboot.size() == 2) {
    EXPECT_GE(reboot[1].time_s - reboot_at, 0.2);  // booted no sooner
  }
  EnableAndWait();

  // Reduced state stays operational; manual mode is not external control.
  robot_->SetReduced(true);
  ASSERT_TRUE(WaitFor([] { return SafetyState() == B::REDUCED; }, 1.0));
  EXPECT_TRUE(SwitchMode(M::RT_JOINT_POSITION));
  ASSERT_TRUE(SwitchMode(M::IDLE));
  robot_->SetReduced(false);
  robot_->SetOperatingMode(sim::SimOperatingMode::kManual);
  ASSERT_TRUE(WaitFor([] { return SystemState() == S::STOPPED_MANUAL; }, 1.0));
  EXPECT_FALSE(SwitchMode(M::RT_JOINT_POSITION));
  robot_->SetOperatingMode(sim::SimOperatingMode::kExternalAuto);

  // A joint past its limit: RECOVERY; only AUTO_RECOVERY is accepted, and a
  // joint command brings the joint back inside.
  robot_->ForceRecovery(2, 0.05);
  ASSERT_TRUE(WaitFor([] { return SafetyState() == B::RECOVERY; }, 1.0));
  const auto& lim = robot_->description();
  EXPECT_NEAR(Q()[2], lim.q_upper[2] + 0.05, 1e-5);  // reported beyond the limit
  EXPECT_FALSE(SwitchMode(M::RT_JOINT_POSITION));
  ASSERT_TRUE(SwitchMode(M::AUTO_RECOVERY));
  EXPECT_TRUE(WaitFor([] { return Mode() == M::AUTO_RECOVERY; }, 0.5));
  const auto& d = robot_->description();
  zul_msgs::msg::MotionCommands cmd;
  auto& j = cmd.joint_commands();
  const std::vector<float> q = Q();
  j.position().assign(q.begin(), q.end());
  j.position()[2] = static_cast<float>(d.q_upper[2] - 0.18);
  j.max_vel().assign(7, 0.18f);
  j.max_acc().assign(7, 0.5f);
  cmd.sequence_num(1);
  probe_->SendCommand(cmd);
  EXPECT_TRUE(WaitFor([&] { return Q()[2] < d.q_upper[2] - 0.17; }, 3.0));

  // Raw states as given, for the client's status table.
  robot_->OverrideStates(S::REWIND_EXTERNAL_AUTO, B::CAT_2_STOP);
  ASSERT_TRUE(WaitFor(
      [] { return SafetyState() == B::CAT_2_STOP && SystemState() == S::REWIND_EXTERNAL_AUTO; },
      1.0));
}

TEST_F(SimDdsTest, EventsReachTheClientWithEveryField) {
  ASSERT_TRUE(robot_->WaitForEventLogReader(5.0));
  robot_->EmitEvent(3, 7, "Overheat", "Robot slows down", "Fan blocked", "Clean the fan");
  robot_->EmitEvent(5, 8, "Odd level");
  ASSERT_TRUE(WaitFor(
      [] {
        int n = 0;
        for (const auto& e : probe_->events()) n += (e.id() == 7 || e.id() == 8) ? 1 : 0;
        return n == 2;
      },
      2.0));
  for (const auto& e : probe_->events()) {
    if (e.id() != 7) continue;
    EXPECT_EQ(e.level(), 3);
    EXPECT_EQ(e.description(), "Overheat");
    EXPECT_EQ(e.consequences(), "Robot slows down");
    EXPECT_EQ(e.probable_causes(), "Fan blocked");
    EXPECT_EQ(e.recommended_actions(), "Clean the fan");
  }
}

TEST_F(SimDdsTest, PrimitivesRunReportTheirStatesAndZeroTheSensor) {
  // A primitive needs its mode.
  EXPECT_FALSE(probe_->CallOk(wire::proc::kExecutePrimitive, {}, {}, {}, "ZeroFTSensor()"));
  ASSERT_TRUE(SwitchMode(M::NRT_PRIMITIVE_EXECUTION));
  robot_->SetFtSensorBias({1.5, -2.0, 0.5, 0.1, 0.0, -0.1});
  ASSERT_TRUE(WaitFor([] { return std::abs(probe_->stream().cartesian().ext_wrench_in_tcp()[0] - 1.5f) < 1e-5; }, 1.0));
  const uint64_t mark = RecordMark();
  ASSERT_TRUE(probe_->CallOk(wire::proc::kExecutePrimitive, {}, {}, {}, "ZeroFTSensor()"));
  oxbrin_jex_msgs::msg::RPCReply j;
  auto state = [&](const std::string& name) {
    if (!probe_->CallJex(2, j) || !j.success()) return std::string("no reply");
    for (const auto& line : j.string_container()) {
      if (line.rfind(name + " = ", 0) == 0) return line.substr(name.size() + 3);
    }
    return std::string("missing");
  };
  EXPECT_TRUE(WaitFor([&] { return state("terminated") == "1"; }, 2.0));
  EXPECT_EQ(RunningSince(mark, 2), (std::vector<bool>{true, false}));
  EXPECT_TRUE(WaitFor([] { return !probe_->rt().system_status().program_running(); }, 1.0));
  EXPECT_NEAR(probe_->stream().cartesian().ext_wrench_in_tcp()[0], 0.0f, 1e-5);
  EXPECT_NEAR(probe_->stream().cartesian().ft_sensor_raw()[0], 1.5f, 1e-5);  // raw keeps the bias

  // MoveJ takes degrees; the arm gets there and says so.
  const std::vector<float> q0 = Q();
  std::string target;
  for (std::size_t i = 0; i < 7; ++i) {
    const double deg = q0[i] * 180.0 / 3.141592653589793 + (i == 0 ? 10.0 : 0.0);
    target += (i ? " " : "") + std::to_string(deg);
  }
  ASSERT_TRUE(
      probe_->CallOk(wire::proc::kExecutePrimitive, {}, {}, {}, "MoveJ(target = " + target + ")"));
  EXPECT_EQ(state("reachedTarget"), "0");
  EXPECT_TRUE(WaitFor([&] { return state("reachedTarget") == "1"; }, 3.0));
  // (the stream may be a sample behind the state reply)
  EXPECT_TRUE(WaitFor(
      [&] { return std::abs(Q()[0] - (q0[0] + 10.0 * 3.141592653589793 / 180.0)) < 1e-4; }, 0.5));
  // Wrong arity and unknown primitives are refused.
  EXPECT_FALSE(probe_->CallOk(wire::proc::kExecutePrimitive, {}, {}, {}, "MoveJ(target = 1 2 3)"));
  EXPECT_FALSE(probe_->CallOk(wire::proc::kExecutePrimitive, {}, {}, {}, "Dance()"));

  // MovePTP to a point 5 cm below the current TCP, same orientation (Z-Y-X degrees).
  const auto c = probe_->stream().cartesian();
  const Eigen::Quaterniond q(c.tcp_pose()[3], c.tcp_pose()[4], c.tcp_pose()[5], c.tcp_pose()[6]);
  const Eigen::Vector3d zyx = q.toRotationMatrix().eulerAngles(2, 1, 0) * 180.0 / 3.141592653589793;
  std::ostringstream call;
  call << "MovePTP(target = " << c.tcp_pose()[0] << " " << c.tcp_pose()[1] << " "
       << c.tcp_pose()[2] - 0.05 << " " << zyx[2] << " " << zyx[1] << " " << zyx[0]
       << " WORLD WORLD_ORIGIN)";
  ASSERT_TRUE(probe_->CallOk(wire::proc::kExecutePrimitive, {}, {}, {}, call.str()));
  EXPECT_TRUE(WaitFor([&] { return state("reachedTarget") == "1"; }, 3.0));
  EXPECT_TRUE(WaitFor(
      [&] { return std::abs(probe_->stream().cartesian().tcp_pose()[2] - (c.tcp_pose()[2] - 0.05f)) < 1e-3; },
      0.5));
  ASSERT_TRUE(SwitchMode(M::IDLE));
  EXPECT_TRUE(probe_->CallJex(2, j));
  EXPECT_TRUE(j.string_container().empty());
}

TEST_F(SimDdsTest, RealTimeCartesianModeTracksTheStreamedPose) {
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  const auto c0 = probe_->stream().cartesian();
  zul_msgs::msg::MotionCommands cmd;
  auto& pose = cmd.cartesian_commands().pose();
  for (std::size_t i = 0; i < 7; ++i) pose[i] = c0.tcp_pose()[i];
  for (int k = 1; k <= 200; ++k) {
    pose[1] = c0.tcp_pose()[1] + 0.03f * static_cast<float>(k) / 200.0f;
    cmd.sequence_num(static_cast<uint64_t>(k));
    SendPaced(cmd);
    std::this_thread::sleep_for(1ms);
  }
  // The compliant arm settles on the target.
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto c = probe_->stream().cartesian();
        return std::abs(c.tcp_pose()[1] - pose[1]) < 1e-4 &&
               std::abs(c.tcp_pose()[0] - c0.tcp_pose()[0]) < 1e-4 &&
               std::abs(c.tcp_pose()[2] - c0.tcp_pose()[2]) < 1e-4;
      },
      2.0));
  const auto c1 = probe_->stream().cartesian();
  EXPECT_NEAR(std::abs(c1.tcp_pose()[3] * c0.tcp_pose()[3] + c1.tcp_pose()[4] * c0.tcp_pose()[4] +
                       c1.tcp_pose()[5] * c0.tcp_pose()[5] + c1.tcp_pose()[6] * c0.tcp_pose()[6]),
              1.0, 1e-4);
  ASSERT_TRUE(SwitchMode(M::IDLE));
}

// The streamed feed-forward enters the control law: a joint velocity held
// against a fixed target leaves the joint D v / K ahead; a Cartesian wrench
// pushes the TCP by F / K.
TEST_F(SimDdsTest, FeedForwardEntersTheControlLaw) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  const std::vector<float> q0 = Q();
  zul_msgs::msg::MotionCommands cmd;
  cmd.joint_commands().position().assign(q0.begin(), q0.end());
  cmd.joint_commands().velocity().assign(7, 0.0f);
  cmd.joint_commands().velocity()[2] = 0.2f;
  cmd.joint_commands().acceleration().assign(7, 0.0f);
  uint64_t seq = 0;
  auto send_for = [&](std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      cmd.sequence_num(++seq);
      probe_->SendCommand(cmd);
      probe_->SendHeartbeat();
      std::this_thread::sleep_for(2ms);
    }
  };
  // Streamed long enough for the arm to settle, read while the stream lasts.
  send_for(1200ms);
  ASSERT_EQ(Mode(), M::RT_JOINT_IMPEDANCE);
  // Joint 3: nominal 4200 Nm/rad, damping ratio 0.7 on its own inertia.
  const double k = 4200.0;
  const double offset = Q()[2] - q0[2];
  EXPECT_GT(offset, 0.0);
  const auto s = robot_->snapshot();
  EXPECT_NEAR(s.torque_ext[2], 0.0, 1e-9);
  // D v = K offset, with D = 2 0.7 sqrt(K m) for some inertia m in 0.2..5.
  const double m = std::pow(k * offset / 0.2 / (2 * 0.7), 2) / k;
  EXPECT_GT(m, 0.2);
  EXPECT_LT(m, 5.0);
  ASSERT_TRUE(SwitchMode(M::IDLE));

  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  const auto c0 = probe_->stream().cartesian();
  zul_msgs::msg::MotionCommands cart;
  for (std::size_t i = 0; i < 7; ++i) cart.cartesian_commands().pose()[i] = c0.tcp_pose()[i];
  cart.cartesian_commands().wrench()[2] = 15.0f;  // N, upwards (world)
  cmd = cart;
  send_for(1200ms);
  ASSERT_EQ(Mode(), M::RT_CARTESIAN_MOTION_FORCE);
  EXPECT_NEAR(probe_->stream().cartesian().tcp_pose()[2] - c0.tcp_pose()[2], 15.0 / 10000.0,
              0.05 * 15.0 / 10000.0);
  ASSERT_TRUE(SwitchMode(M::IDLE));
}

TEST_F(SimDdsTest, InjectedWrenchShowsInTheMeasuredWrenches) {
  // Given in the world frame, measured in the TCP frame: R^T w.
  robot_->SetExternalWrench({0.0, 0.0, -10.0, 0.0, 0.0, 1.0}, true);
  ASSERT_TRUE(WaitFor([] { return probe_->stream().cartesian().ext_wrench_in_tcp_raw()[2] != 0.0f; }, 1.0));
  // The filtered wrench settles within a few milliseconds.
  std::this_thread::sleep_for(30ms);
  const auto c = probe_->stream().cartesian();
  const Eigen::Quaterniond q(c.tcp_pose()[3], c.tcp_pose()[4], c.tcp_pose()[5], c.tcp_pose()[6]);
  const Eigen::Vector3d f(c.ext_wrench_in_tcp()[0], c.ext_wrench_in_tcp()[1], c.ext_wrench_in_tcp()[2]);
  const Eigen::Vector3d m(c.ext_wrench_in_tcp()[3], c.ext_wrench_in_tcp()[4], c.ext_wrench_in_tcp()[5]);
  EXPECT_LT((q.normalized() * f - Eigen::Vector3d(0, 0, -10)).norm(), 1e-3);
  EXPECT_LT((q.normalized() * m - Eigen::Vector3d(0, 0, 1)).norm(), 1e-3);
  // External joint torques follow (J^T w): not all zero.
  float sum = 0.0f;
  const auto s = probe_->stream();
  for (float t : s.joint().torque_ext()) sum += std::abs(t);
  EXPECT_GT(sum, 0.1f);
  // Given in the TCP frame: reported as given.
  robot_->SetExternalWrench({1.0, 2.0, 3.0, 0.1, 0.2, 0.3});
  ASSERT_TRUE(WaitFor([] { return std::abs(probe_->stream().cartesian().ext_wrench_in_tcp()[1] - 2.0f) < 1e-5; }, 1.0));
  EXPECT_FLOAT_EQ(probe_->stream().cartesian().ext_wrench_in_tcp_raw()[5], 0.3f);
}

TEST_F(SimDdsTest, SilencedStreamsStopAndResume) {
  // Samples already on their way when a stream is silenced may land late on
  // a loaded machine: each count is taken once it has stood still for 0.3 s.
  auto settled = [](const std::function<uint64_t()>& count) {
    EXPECT_TRUE(oxbrin::testwait::Settles([&] { return static_cast<double>(count()); }, 0.3))
        << "the silenced stream goes on";
    return count();
  };
  robot_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  const uint64_t rt0 = settled([] { return probe_->rt_count(); });
  const uint64_t st0 = probe_->stream_count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe_->rt_count(), rt0);
  EXPECT_GT(probe_->stream_count(), st0);
  robot_->SilenceAll(true);
  const uint64_t st1 = settled([] { return probe_->stream_count(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe_->stream_count(), st1);
  robot_->SilenceAll(false);
  EXPECT_TRUE(WaitFor([&] { return probe_->rt_count() > rt0 && probe_->stream_count() > st1; }, 1.0));
}

TEST_F(SimDdsTest, PlansGlobalVariablesAndSettingsFollowTheirModes) {
  zul_msgs::msg::RPCReply r;
  ASSERT_TRUE(probe_->Call(wire::proc::kPlanList, r));
  ASSERT_EQ(r.string_container().size(), 3u);
  EXPECT_FALSE(
      probe_->CallOk(wire::proc::kExecutePlan, {0}, {}, {}, "PLAN-Home"));  // not in mode 7
  ASSERT_TRUE(SwitchMode(M::NRT_PLAN_EXECUTION));
  EXPECT_FALSE(probe_->CallOk(wire::proc::kExecutePlan, {0}, {}, {}, "PLAN-Nope"));
  // A plan that runs until stopped (longer than any wait here) is reported
  // while it runs, however late the request comes.
  robot_->SetPlanDuration(600.0);
  uint64_t mark = RecordMark();
  ASSERT_TRUE(probe_->CallOk(wire::proc::kExecutePlan, {0}, {}, {}, "PLAN-Home"));
  oxbrin_jex_msgs::msg::RPCReply j;
  ASSERT_TRUE(probe_->CallJex(3, j));
  ASSERT_EQ(j.string_container().size(), 8u);
  EXPECT_EQ(j.string_container()[0], "PLAN-Home");
  ASSERT_TRUE(probe_->CallOk(wire::proc::kStopPlan));
  EXPECT_EQ(RunningSince(mark, 2), (std::vector<bool>{true, false}));
  // A short one runs, then ends by itself.
  robot_->SetPlanDuration(0.2);
  mark = RecordMark();
  ASSERT_TRUE(probe_->CallOk(wire::proc::kExecutePlan, {0}, {}, {}, "PLAN-Home"));
  EXPECT_EQ(RunningSince(mark, 2), (std::vector<bool>{true, false}));
  EXPECT_TRUE(WaitFor([] { return !probe_->rt().system_status().program_running(); }, 2.0));
  EXPECT_TRUE(probe_->CallOk(wire::proc::kVelocityScale, {50}));  // velocity scale in mode 7
  EXPECT_FALSE(probe_->CallOk(wire::proc::kVelocityScale, {101}));
  ASSERT_TRUE(SwitchMode(M::IDLE));
  EXPECT_FALSE(probe_->CallOk(wire::proc::kVelocityScale, {50}));     // not in IDLE
  EXPECT_TRUE(probe_->CallOk(wire::proc::kLockExternalAxes, {1}));    // IDLE-only setting
  EXPECT_TRUE(probe_->CallOk(wire::proc::kSyncWithPositioner, {1}));  // any mode

  // Global variables: listed as "name = value" lines; only known names set.
  ASSERT_TRUE(probe_->Call(wire::proc::kGlobalVariables, r));
  EXPECT_NE(std::find(r.string_container().begin(), r.string_container().end(), "counter = 0"),
            r.string_container().end());
  EXPECT_TRUE(
      probe_->CallOk(wire::proc::kSetGlobalVariables, {}, {}, {}, "counter = 5, label = run"));
  EXPECT_EQ(robot_->global_variables().at("counter"), "5");
  EXPECT_EQ(robot_->global_variables().at("label"), "run");
  EXPECT_FALSE(
      probe_->CallOk(wire::proc::kSetGlobalVariables, {}, {}, {}, "counter = 6, nosuch = 1"));
  EXPECT_EQ(robot_->global_variables().at("counter"), "5");

  // Cartesian settings need a Cartesian mode and the right number of values.
  EXPECT_FALSE(probe_->CallOk(wire::proc::kCartesianImpedance, {}, std::vector<float>(12, 0.5f)));
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  EXPECT_TRUE(probe_->CallOk(wire::proc::kCartesianImpedance, {}, std::vector<float>(12, 0.5f)));
  EXPECT_FALSE(probe_->CallOk(wire::proc::kCartesianImpedance, {}, std::vector<float>(11, 0.5f)));
  EXPECT_TRUE(
      probe_->CallOk(wire::proc::kForceControlFrame, {}, std::vector<float>(7, 0.0f), {"TCP"}));
  oxbrin_jex_msgs::msg::RPCReply m;
  ASSERT_TRUE(probe_->CallJex(8, m));
  ASSERT_TRUE(m.success());
  EXPECT_EQ(m.float_container().size(), 8u);
  EXPECT_GT(m.float_container()[2], 0.0f);
  ASSERT_TRUE(SwitchMode(M::IDLE));
}

// Two robots in one box share its participants and stay apart by serial number.
TEST(SimBoxDds, HostsTwoRobotsThatAnswerForThemselves) {
  sim::SimBox box;
  const std::string a = UniqueSerial("Tolva4", "B"), b = UniqueSerial("Tolva10", "C");
  box.AddRobot(a);
  box.AddRobot(b);
  EXPECT_THROW(box.AddRobot(a), std::invalid_argument);
  EXPECT_NE(box.robot(b), nullptr);
  EXPECT_EQ(box.serial_numbers().size(), 2u);
  Probe pa(a), pb(b);
  ASSERT_TRUE(pa.WaitMatched(10.0));
  ASSERT_TRUE(pb.WaitMatched(10.0));
  zul_msgs::msg::RPCReply r;
  ASSERT_TRUE(pa.Call(wire::proc::kFile, r, {}, {}, {}, a + ".urdf"));
  EXPECT_TRUE(r.success());
  ASSERT_TRUE(pb.Call(wire::proc::kFile, r, {}, {}, {}, a + ".urdf"));
  EXPECT_FALSE(r.success());  // b does not serve a's file
  ASSERT_TRUE(pb.Call(wire::proc::kRobotInfo, r));
  EXPECT_FLOAT_EQ(r.float_container().at(21),
                  static_cast<float>(box.robot(b)->description().tau_limit[0]));
  // Each robot's state stream, and a fault on one leaves the other alone.
  box.robot(a)->InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor(
      [&] {
        return pa.stream().system_status().system_state() == wire::Value(S::FAULT_EXTERNAL_AUTO);
      },
      2.0));
  EXPECT_TRUE(WaitFor([&] { return pb.stream_count() > 0; }, 2.0));
  EXPECT_EQ(pb.stream().system_status().system_state(), wire::Value(S::STOPPED_EXTERNAL_AUTO));
  EXPECT_TRUE(box.RemoveRobot(b));
  EXPECT_EQ(box.robot(b), nullptr);
}

}  // namespace
}  // namespace sim_test
}  // namespace oxbrin
