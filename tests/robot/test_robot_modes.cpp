// Operational status and control-mode switching against the simulated box:
// the status decision on the raw safety-board and system states, the switch
// through IDLE with its rest wait, and the restart of the command numbering.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"
#include "tests/common/sanitizer.h"

namespace oxbrin {
namespace {

using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;
using zul::Mode;
using zul::OperationalStatus;

// Sequence numbers of the motion commands the box receives.
struct SequenceLog {
  std::mutex mu;
  std::vector<uint64_t> seqs;
  void Add(uint64_t s) {
    std::lock_guard<std::mutex> lock(mu);
    seqs.push_back(s);
  }
  std::vector<uint64_t> Take() {
    std::vector<uint64_t> out;
    std::lock_guard<std::mutex> lock(mu);
    out.swap(seqs);
    return out;
  }
};

class Modes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::SimOptions options;
    options.start_enabled = true;
    serial_ = test::UniqueSerial("Tolva4");
    sim_ = new sim::SimRobot(serial_, options);
    robot_ = new zul::Robot(serial_, test::kLoopback);
    log_ = new SequenceLog();
    sim_->SetMotionCommandHook(
        [](const zul_msgs::msg::MotionCommands& m) { log_->Add(m.sequence_num()); });
  }
  static void TearDownTestSuite() {
    sim_->SetMotionCommandHook({});
    delete robot_;
    delete sim_;
    delete log_;
  }

  void SetUp() override {
    sim_->ClearStateOverride();
    ASSERT_TRUE(WaitFor([] { return robot_->operational(); }, 3.0));
    robot_->Stop();
    ASSERT_TRUE(WaitFor([] { return robot_->stopped(); }, 3.0));
    sim_->ClearRequestLog();
    log_->Take();
  }

  // Control-mode values requested of the box, in order.
  static std::vector<nyr::ExtCtrlMode> ModeRequests() {
    std::vector<nyr::ExtCtrlMode> out;
    for (const auto& r : sim_->requests()) {
      if (!r.data_kit && r.id == wire::proc::kSwitchMode && !r.ints.empty()) {
        out.push_back(static_cast<nyr::ExtCtrlMode>(r.ints[0]));
      }
    }
    return out;
  }

  static void StreamHere(int n) {
    const std::vector<double> q = robot_->states().link_position;
    const std::vector<double> zeros(q.size(), 0.0);
    for (int i = 0; i < n; ++i) robot_->StreamJointPosition(q, zeros, zeros);
  }

  static std::string serial_;
  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
  static SequenceLog* log_;
};

std::string Modes::serial_;
sim::SimRobot* Modes::sim_ = nullptr;
zul::Robot* Modes::robot_ = nullptr;
SequenceLog* Modes::log_ = nullptr;

using Ext = nyr::ExtCtrlMode;
using Sys = nyr::SystemState;
using Brd = nyr::SafetyBoardState;

struct StatusCase {
  Sys system;
  Brd safety;
  bool estop;
  OperationalStatus status;
};

TEST_F(Modes, OperationalStatusFollowsTheSafetyBoardThenTheSystemState) {
  using S = OperationalStatus;
  const StatusCase cases[] = {
      // Safety board NORMAL or CAT_2_STOP: decided by the system state.
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::NORMAL, false, S::READY},
      {Sys::WORKING_EXTERNAL_AUTO, Brd::NORMAL, false, S::READY},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::CAT_2_STOP, false, S::READY},
      {Sys::REWIND_EXTERNAL_AUTO, Brd::CAT_2_STOP, false,
       S::UNKNOWN},  // rewinding in external auto is not ready
      {Sys::REWIND_EXTERNAL_AUTO, Brd::NORMAL, false, S::UNKNOWN},
      {Sys::STOPPED_MANUAL, Brd::NORMAL, false, S::IN_MANUAL_MODE},
      {Sys::WORKING_MANUAL_EXECUTE, Brd::CAT_2_STOP, false, S::IN_MANUAL_MODE},
      {Sys::REWIND_MANUAL, Brd::NORMAL, false, S::IN_MANUAL_MODE},
      {Sys::FREEDRIVE_MANUAL, Brd::NORMAL, false, S::IN_MANUAL_MODE},
      {Sys::STOPPED_AUTO, Brd::NORMAL, false, S::IN_AUTO_MODE},
      {Sys::WORKING_AUTO_EXECUTE, Brd::NORMAL, false, S::IN_AUTO_MODE},
      {Sys::REWIND_AUTO, Brd::CAT_2_STOP, false, S::IN_AUTO_MODE},
      {Sys::FREEDRIVE_AUTO, Brd::NORMAL, false, S::IN_AUTO_MODE},
      {Sys::FAULT_MANUAL, Brd::NORMAL, false, S::MINOR_FAULT},
      {Sys::FAULT_AUTO, Brd::CAT_2_STOP, false, S::MINOR_FAULT},
      {Sys::FAULT_EXTERNAL_AUTO, Brd::NORMAL, false, S::MINOR_FAULT},
      {Sys::UNKNOWN, Brd::NORMAL, false, S::UNKNOWN},
      {Sys::INIT, Brd::NORMAL, false, S::UNKNOWN},
      {Sys::RECOVERY_MANUAL, Brd::NORMAL, false, S::UNKNOWN},
      {Sys::RECOVERY_AUTO, Brd::NORMAL, false, S::UNKNOWN},
      {Sys::RECOVERY_EXTERNAL_AUTO, Brd::NORMAL, false, S::UNKNOWN},
      {static_cast<Sys>(99), Brd::NORMAL, false, S::UNKNOWN},
      // Other safety-board states decide alone.
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::STARTUP, false, S::BOOTING},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::RECOVERY, false, S::IN_RECOVERY_STATE},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::REDUCED, false, S::IN_REDUCED_STATE},
      {Sys::FAULT_MANUAL, Brd::REDUCED, false, S::IN_REDUCED_STATE},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::RELEASE_BRAKE, false, S::RELEASING_BRAKES},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::CAT_0_STOP, false, S::CRITICAL_FAULT},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::CAT_1_STOP, true, S::ESTOP_NOT_RELEASED},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::CAT_1_STOP, false, S::NOT_ENABLED},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::UNKNOWN, false, S::UNKNOWN},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::SYNC, false, S::UNKNOWN},
      {Sys::STOPPED_EXTERNAL_AUTO, Brd::TRANSITION, false, S::UNKNOWN},
      {Sys::STOPPED_EXTERNAL_AUTO, static_cast<Brd>(99), false, S::UNKNOWN},
  };
  auto& stream = robot_->impl().client->jex_data_stream();
  for (const StatusCase& c : cases) {
    SCOPED_TRACE("system " + std::to_string(wire::Value(c.system)) + ", safety " +
                 std::to_string(wire::Value(c.safety)) + (c.estop ? ", e-stop" : ""));
    sim_->PressEstop(c.estop);
    sim_->OverrideStates(c.system, c.safety);
    ASSERT_TRUE(WaitFor(
        [&] {
          return stream.GetSystemState() == c.system && stream.SafetyBoardState() == c.safety &&
                 !robot_->estop_released() == c.estop;
        },
        2.0));
    EXPECT_EQ(robot_->operational_status(), c.status);
    const bool operational = c.status == S::READY || c.status == S::IN_REDUCED_STATE;
    EXPECT_EQ(robot_->operational(), operational);
    EXPECT_EQ(robot_->fault(), c.system == Sys::FAULT_MANUAL || c.system == Sys::FAULT_AUTO ||
                                   c.system == Sys::FAULT_EXTERNAL_AUTO);
    EXPECT_EQ(robot_->reduced(), c.safety == Brd::REDUCED);
    EXPECT_EQ(robot_->recovery(), c.safety == Brd::RECOVERY);
  }
  sim_->ClearStateOverride();
  sim_->PressEstop(false);
  sim_->Enable();
}

TEST_F(Modes, SwitchModeRefusesBadInputAndAStoppedRobotBeforeSendingAnything) {
  ExpectThrowText<std::invalid_argument>([] { robot_->SwitchMode(Mode::UNKNOWN); },
                                         "[oxbrin::zul::Robot::SwitchMode] Invalid control mode input");
  ExpectThrowText<std::invalid_argument>(
      [] { robot_->SwitchMode(static_cast<Mode>(nyr::ExtCtrlMode::AUTO_RECOVERY)); },
      "[oxbrin::zul::Robot::SwitchMode] Invalid control mode input");
  sim_->OverrideStates(nyr::SystemState::STOPPED_EXTERNAL_AUTO,
                       nyr::SafetyBoardState::CAT_1_STOP);  // not enabled
  ASSERT_TRUE(WaitFor([] { return !robot_->operational(); }, 2.0));
  ExpectThrowText<std::logic_error>(
      [] { robot_->SwitchMode(Mode::RT_JOINT_POSITION); },
      "[oxbrin::zul::Robot::SwitchMode] Robot is not operational: Not enabled");
  ExpectThrowText<std::logic_error>(
      [] { robot_->Stop(); }, "[oxbrin::zul::Robot::SwitchMode] Robot is not operational: Not enabled");
  sim_->ClearStateOverride();
  EXPECT_TRUE(ModeRequests().empty());
}

TEST_F(Modes, SwitchGoesThroughIdleAndRestartsTheCommandNumbering) {
  LogCapture capture;
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);

  robot_->SwitchMode(Mode::NRT_PLAN_EXECUTION);  // from IDLE: one request
  EXPECT_EQ(ModeRequests(), (std::vector<Ext>{Ext::NRT_PLAN_EXECUTION}));
  EXPECT_TRUE(capture.matching("Time taken to decelerate").empty());

  sim_->ClearRequestLog();
  robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE);  // IDLE first, then the target
  EXPECT_EQ(ModeRequests(), (std::vector<Ext>{Ext::IDLE, Ext::RT_JOINT_IMPEDANCE}));
  const auto lines = capture.matching("Time taken to decelerate and stop the robot:");
  ASSERT_EQ(lines.size(), 1u);
  // The arm already rests: the first reading, 10 ms in, ends the wait.
  EXPECT_EQ(lines[0].second,
            "[oxbrin::zul::Robot] Time taken to decelerate and stop the robot: 10 ms");

  StreamHere(3);
  // A refused call does not use up a number.
  EXPECT_THROW(robot_->StreamJointTorque(std::vector<double>(robot_->info().DoF, 0.0)),
               std::logic_error);
  StreamHere(1);
  ASSERT_TRUE(WaitFor([] { return sim_->snapshot().last_sequence_num == 4; }, 2.0));
  EXPECT_EQ(log_->Take(), (std::vector<uint64_t>{1, 2, 3, 4}));

  robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE);  // the same mode again, through IDLE
  // Nothing of the old mode stays buffered.
  const auto buffered = robot_->impl().client->motion_cmds_pub().commands();
  EXPECT_EQ(buffered.sequence_num(), 0u);
  EXPECT_TRUE(buffered.joint_commands().position().empty());
  StreamHere(2);
  ASSERT_TRUE(WaitFor([] { return sim_->snapshot().last_sequence_num == 2; }, 2.0));
  EXPECT_EQ(log_->Take(), (std::vector<uint64_t>{1, 2}));

  // In IDLE, a switch to IDLE sends nothing but still restarts the numbering.
  robot_->Stop();
  sim_->ClearRequestLog();
  robot_->impl().command_counter = 41;
  robot_->Stop();
  EXPECT_TRUE(ModeRequests().empty());
  EXPECT_EQ(robot_->impl().command_counter.load(), 0u);
  spdlog::set_level(level);
}

// A box may publish its new mode after it replies: the switch reports
// success only once the states show the mode, and a stale IDLE read before
// the switch does not make it fail.
TEST_F(Modes, SwitchReturnsOnlyOnceTheStatesShowTheNewMode) {
  using std::chrono::milliseconds;
  auto switch_while_states_held = [](Mode target, milliseconds hold) {
    std::atomic<bool> done{false};
    Mode seen = Mode::UNKNOWN;
    std::string error;
    std::thread caller([&] {
      try {
        robot_->SwitchMode(target);
        seen = robot_->mode();
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    std::this_thread::sleep_for(hold);
    const bool returned_early = done.load();
    sim_->SilenceStream(sim::SimStream::kRealtimeStates, false);
    caller.join();
    EXPECT_FALSE(returned_early) << "returned while the states still showed the old mode";
    EXPECT_EQ(error, "");
    EXPECT_EQ(seen, target);
  };

  // Held states: the switch waits for them.
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  switch_while_states_held(Mode::RT_JOINT_IMPEDANCE, milliseconds(300));
  EXPECT_EQ(ModeRequests(), (std::vector<Ext>{Ext::RT_JOINT_IMPEDANCE}));

  // The box left IDLE behind the client's back and the client still reads
  // IDLE: the refused direct request is followed by a pass through IDLE.
  robot_->Stop();
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  auto& ops = robot_->impl().client->operations_rpc();
  ASSERT_EQ(ops.SwitchCtrlMode(nyr::ExtCtrlMode::NRT_PLAN_EXECUTION).value, kGeneralOK);
  ASSERT_EQ(robot_->mode(), Mode::IDLE);
  sim_->ClearRequestLog();
  switch_while_states_held(Mode::NRT_JOINT_POSITION, milliseconds(100));
  EXPECT_EQ(ModeRequests(),
            (std::vector<Ext>{Ext::NRT_JOINT_POSITION, Ext::IDLE, Ext::NRT_JOINT_POSITION}));

  // States that never come back end the wait as a lost link, not as success.
  robot_->Stop();
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  ExpectThrowText<std::runtime_error>(
      [] { robot_->SwitchMode(Mode::RT_JOINT_POSITION); },
      "[oxbrin::zul::Robot::SwitchMode] Robot disconnected while waiting");
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, false);
  ASSERT_TRUE(WaitFor([] { return robot_->connected(); }, 3.0));

  // A mode the states never show, on a live link: the wait's own bound.
  robot_->Stop();
  const auto t0 = std::chrono::steady_clock::now();
  ExpectThrowText<std::runtime_error>(
      [] { robot_->impl().AwaitReportedMode(Mode::RT_JOINT_TORQUE); },
      "[oxbrin::zul::Robot::SwitchMode] Robot did not report control mode [RT_JOINT_TORQUE] "
      "within 2000 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, zul::Robot::Impl::kModeReportBound);
}

// The probe of a teleoperation bring-up: switch, then at once a call that
// checks the mode. No call may be refused and no switch may fail.
TEST_F(Modes, CallsRightAfterASwitchSeeTheNewMode) {
  struct Step {
    Mode mode;
    std::function<void()> call;
  };
  const Step steps[] = {
      {Mode::RT_CARTESIAN_MOTION_FORCE,
       [] { robot_->SetForceControlFrame(zul::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0}); }},
      {Mode::NRT_PRIMITIVE_EXECUTION, [] { robot_->ExecutePrimitive("Hold", {}, false); }},
      {Mode::NRT_CARTESIAN_MOTION_FORCE,
       [] { robot_->SetCartesianImpedance({1, 1, 1, 1, 1, 1}, {.5, .5, .5, .5, .5, .5}); }},
  };
  int failures = 0;
  std::string first;
  for (int round = 0; round < 50; ++round) {
    const Step& step = steps[round % 3];
    try {
      robot_->SwitchMode(step.mode);
      step.call();
    } catch (const std::exception& e) {
      if (failures++ == 0) first = e.what();
    }
  }
  EXPECT_EQ(failures, 0) << "first: " << first;
}

TEST_F(Modes, RestWaitGivesUpAfter700MsAndStillRequestsTheTarget) {
  SKIP_SPEED_CHECK_IF_SANITIZED("a move timed to be under way 700 ms later");
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  // Send joint 1 on a move that is still under way 700 ms later, and make it
  // coast slowly once undriven. The arm is compliant: a 0.6 rad step already
  // brings the joint near its speed limit, where a fault would end the test,
  // and a 0.4 rad step went past it once (2.29 rad/s of 2.1) on a loaded
  // machine, whose late ticks the simulated arm integrates in longer steps.
  std::vector<double> q = robot_->states().link_position;
  const auto info = robot_->info();
  q[0] += q[0] < 0.5 * (info.q_lower[0] + info.q_upper[0]) ? 0.25 : -0.25;
  const std::vector<double> zeros(q.size(), 0.0);
  sim_->SetIdleDecayTime(5.0);
  robot_->StreamJointPosition(q, zeros, zeros);
  ASSERT_TRUE(WaitFor([] { return !robot_->stopped(); }, 2.0));

  LogCapture capture;
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);
  sim_->ClearRequestLog();
  const auto t0 = std::chrono::steady_clock::now();
  robot_->SwitchMode(Mode::NRT_JOINT_POSITION);
  const auto took = std::chrono::steady_clock::now() - t0;
  spdlog::set_level(level);
  sim_->SetIdleDecayTime(0.04);

  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_EQ(ModeRequests(), (std::vector<Ext>{Ext::IDLE, Ext::NRT_JOINT_POSITION}));
  const auto lines = capture.matching("Time taken to decelerate and stop the robot:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second,
            "[oxbrin::zul::Robot] Time taken to decelerate and stop the robot: 700 ms");
}

// A lite robot skips the operational check but keeps the input checks; a
// Narvelith robot has no joint modes.
TEST(ModesLite, NarvelithRefusesJointModesAndLiteSkipsTheOperationalCheck) {
  const std::string serial = test::UniqueSerial("Narvelith");
  sim::SimRobot sim(serial);  // not enabled
  zul::Robot robot(serial, test::kLoopback, false, /*lite=*/true);
  ASSERT_TRUE(WaitFor([&] { return robot.mode() == Mode::IDLE; }, 3.0));
  ExpectThrowText<std::invalid_argument>(
      [&] { robot.SwitchMode(Mode::RT_JOINT_POSITION); },
      "[oxbrin::zul::Robot::SwitchMode] Control mode [RT_JOINT_POSITION] is not yet supported on "
      "Narvelith");
  EXPECT_EQ(sim.request_count(wire::proc::kSwitchMode), 0u);
  // Not enabled, yet the request goes out; the box refuses it.
  ExpectThrowText<std::runtime_error>(
      [&] { robot.SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION); },
      "[oxbrin::zul::Robot::SwitchMode] Failed to switch control mode to [NRT_PRIMITIVE_EXECUTION]");
  EXPECT_EQ(sim.request_count(wire::proc::kSwitchMode), 1u);
}

}  // namespace
}  // namespace oxbrin
