// Enable, fault clearing, brakes and plans against simulated control boxes:
// one medical robot (the only model with client-controlled brakes) shared by
// the cases, and a lite robot of another model on a box of its own.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace {

using test::ThrownText;
using test::WaitFor;
using zul::Mode;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Plans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Starts "Not enabled", as a real box does: the first case enables it.
    const std::string serial = test::UniqueSerial("Tolva4M");
    sim_ = new sim::SimRobot(serial);
    robot_ = new zul::Robot(serial, test::kLoopback);
    const std::string lite_serial = test::UniqueSerial("Tolva4s");
    lite_sim_ = new sim::SimRobot(lite_serial);
    lite_ = new zul::Robot(lite_serial, test::kLoopback, false, /*lite=*/true);
  }
  static void TearDownTestSuite() {
    delete lite_;
    delete lite_sim_;
    delete robot_;
    delete sim_;
  }
  void SetUp() override {
    if (!robot_->impl().operational()) {
      sim_->Enable();
      ASSERT_TRUE(WaitFor([] { return robot_->impl().operational(); }, 3.0));
    }
  }
  void TearDown() override {
    sim_->ClearReplyRules();
    sim_->ClearStateOverride();
    sim_->SilenceAll(false);
    sim_->PressEstop(false);
    sim_->SetPlanDuration(1.0);
  }

  static void Enter(Mode mode) {
    auto& ops = robot_->impl().client->operations_rpc();
    ASSERT_EQ(ops.SwitchCtrlMode(nyr::ExtCtrlMode::IDLE).value, kGeneralOK);
    if (mode != Mode::IDLE) {
      ASSERT_EQ(ops.SwitchCtrlMode(static_cast<nyr::ExtCtrlMode>(mode)).value, kGeneralOK);
    }
    ASSERT_TRUE(WaitFor([mode] { return robot_->impl().mode() == mode; }, 2.0));
  }

  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
  static sim::SimRobot* lite_sim_;
  static zul::Robot* lite_;
};

sim::SimRobot* Plans::sim_ = nullptr;
zul::Robot* Plans::robot_ = nullptr;
sim::SimRobot* Plans::lite_sim_ = nullptr;
zul::Robot* Plans::lite_ = nullptr;

// Runs first (declaration order): the box is still "Not enabled".
TEST_F(Plans, EnableNeedsAConnectedRobotAndAReleasedEstop) {
  // SetUp enabled the box; put it back to "Not enabled".
  sim_->Reboot(0.0);
  ASSERT_TRUE(WaitFor([] { return robot_->impl().operational_status() ==
                                  zul::OperationalStatus::NOT_ENABLED; }, 3.0));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->ExecutePlan("PLAN-Home", false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Robot is not operational: Not enabled");

  sim_->PressEstop(true);
  ASSERT_TRUE(WaitFor([] { return robot_->impl().client->jex_data_stream().SafetyInputs()[7]; }, 2.0));
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->Enable(); }),
            "[oxbrin::zul::Robot::Enable] E-stop is not released");

  // With the link down as well, the connection is reported first.
  sim_->SilenceAll(true);
  ASSERT_TRUE(WaitFor([] { return !robot_->connected(); }, 3.0));
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->Enable(); }),
            "[oxbrin::zul::Robot::Enable] Robot is not connected");
  EXPECT_EQ(sim_->request_count(wire::proc::kEnable), 0u);
  sim_->SilenceAll(false);
  sim_->PressEstop(false);
  ASSERT_TRUE(WaitFor([] {
    return robot_->connected() && !robot_->impl().client->jex_data_stream().SafetyInputs()[7];
  }, 3.0));

  sim_->SetReplyRule(wire::proc::kEnable, sim::ReplyRule::Fail(1));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->Enable(); }),
            "[oxbrin::zul::Robot::Enable] Failed to deliver the request");
  // Enable does not wait for the drives: the caller polls operational().
  robot_->Enable();
  EXPECT_EQ(sim_->request_count(wire::proc::kEnable), 2u);
  EXPECT_TRUE(WaitFor([] { return robot_->impl().operational(); }, 3.0));
}

TEST_F(Plans, ClearFaultPollsOnceASecondUpToItsTimeout) {
  sim_->InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([] { return robot_->impl().fault(); }, 2.0));

  // Timeout 0: the request goes out, the answer is false at once: no reading
  // is taken (the box clears the fault, so a reading would have said true).
  sim_->ClearRequestLog();
  EXPECT_FALSE(robot_->ClearFault(0));
  EXPECT_EQ(sim_->request_count(wire::proc::kClearFault), 1u);
  ASSERT_TRUE(WaitFor([] { return !robot_->impl().fault(); }, 30.0));

  // The box clears within the first second: true at a reading a second later
  // (however late a loaded machine makes it).
  sim_->InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([] { return robot_->impl().fault(); }, 2.0));
  auto t0 = Clock::now();
  EXPECT_TRUE(robot_->ClearFault(3));
  EXPECT_GE(SecondsSince(t0), 0.95);

  // A fault that outlasts the timeout: false after timeout_sec readings, a
  // second apart.
  sim_->OverrideStates(nyr::SystemState::FAULT_EXTERNAL_AUTO,
                       nyr::SafetyBoardState::NORMAL);  // FAULT_EXTERNAL_AUTO, NORMAL
  ASSERT_TRUE(WaitFor([] { return robot_->impl().fault(); }, 2.0));
  t0 = Clock::now();
  EXPECT_FALSE(robot_->ClearFault(2));
  EXPECT_GE(SecondsSince(t0), 1.95);
  sim_->ClearStateOverride();

  sim_->SetReplyRule(wire::proc::kClearFault, sim::ReplyRule::Fail(1));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->ClearFault(5); }),
            "[oxbrin::zul::Robot::ClearFault] Failed to deliver the request");
}

TEST_F(Plans, BrakesOnlyOnTheMedicalModelAndOnlyAtRest) {
  EXPECT_EQ(ThrownText<std::logic_error>([] { lite_->Brake(true); }),
            "[oxbrin::zul::Robot::Brake] This function is only available to medical robots");

  Enter(Mode::IDLE);
  ASSERT_TRUE(WaitFor([] { return robot_->impl().stopped(); }, 2.0));
  sim_->ClearRequestLog();
  robot_->Brake(true);
  robot_->Brake(false);
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, wire::proc::kBrake);
  EXPECT_EQ(requests[0].ints, (std::vector<int32_t>{1}));
  EXPECT_EQ(requests[1].ints, (std::vector<int32_t>{0}));

  sim_->SetReplyRule(wire::proc::kBrake, sim::ReplyRule::Fail(2));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->Brake(true); }),
            "[oxbrin::zul::Robot::Brake] Failed to engage the robot brakes");
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->Brake(false); }),
            "[oxbrin::zul::Robot::Brake] Failed to release the robot brakes");

  // A moving arm: a joint move far from the start posture.
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  const zul::RobotInfo info = robot_->info();
  std::vector<double> target_deg(info.DoF);
  const auto q = robot_->states().link_position;
  for (std::size_t i = 0; i < info.DoF; ++i) {
    const double far = q[i] > 0.5 * (info.q_lower[i] + info.q_upper[i]) ? info.q_lower[i]
                                                                          : info.q_upper[i];
    target_deg[i] = 0.8 * far * 180.0 / 3.141592653589793;
  }
  robot_->ExecutePrimitive("MoveJ", {{"target", target_deg}}, false);
  ASSERT_TRUE(WaitFor([] { return !robot_->impl().stopped(); }, 2.0));
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->Brake(true); }),
            "[oxbrin::zul::Robot::Brake] Robot is not fully stopped");
  EXPECT_EQ(sim_->request_count(wire::proc::kBrake), 0u);
  Enter(Mode::IDLE);
}

TEST_F(Plans, PlansAreListedAndStartedByNameOrIndex) {
  EXPECT_EQ(robot_->plan_list(),
            (std::vector<std::string>{"PLAN-Home", "PLAN-PickPlace", "PLAN-Idle"}));

  Enter(Mode::IDLE);
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->ExecutePlan("PLAN-Home", false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Robot is not in an applicable control mode");

  Enter(Mode::NRT_PLAN_EXECUTION);
  sim_->ClearRequestLog();
  robot_->ExecutePlan("PLAN-Home", true, false);
  auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, wire::proc::kExecutePlan);
  EXPECT_EQ(requests[0].long_string, "PLAN-Home");
  EXPECT_EQ(requests[0].ints, (std::vector<int32_t>{1}));
  EXPECT_EQ(sim_->snapshot().plan, "PLAN-Home");
  robot_->StopPlan();

  // By index, blocking: the list first, then the plan; the call returns once
  // the robot reports a running program, after at least one 20 ms pause.
  spdlog::set_level(spdlog::level::debug);
  test::LogCapture capture;
  sim_->ClearRequestLog();
  auto t0 = Clock::now();
  robot_->ExecutePlan(1u, false, true);
  const double elapsed = SecondsSince(t0);
  spdlog::set_level(spdlog::level::info);
  EXPECT_GE(elapsed, 0.02);
  EXPECT_TRUE(robot_->impl().client->rt_states_sub().ProgramRunning());
  requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, wire::proc::kPlanList);
  EXPECT_EQ(requests[1].id, wire::proc::kExecutePlan);
  EXPECT_EQ(requests[1].long_string, "PLAN-PickPlace");
  EXPECT_EQ(requests[1].ints, (std::vector<int32_t>{0}));
  EXPECT_FALSE(
      capture.matching("[oxbrin::zul::Robot::ExecutePlan] Waiting for plan to start ...").empty());

  // An index past the list: one list request and nothing started.
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::invalid_argument>([] { robot_->ExecutePlan(3u, false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Input parameter [index] is outside the valid range");
  EXPECT_EQ(sim_->request_count(wire::proc::kPlanList), 1u);
  EXPECT_EQ(sim_->request_count(wire::proc::kExecutePlan), 0u);

  // The list request failing: the list's own text, for both operations.
  sim_->SetReplyRule(wire::proc::kPlanList, sim::ReplyRule::Fail(2));
  const std::string no_list = "[oxbrin::zul::Robot::plan_list] No reply from the robot";
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->plan_list(); }), no_list);
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->ExecutePlan(0u, false, false); }), no_list);

  // Names that cannot travel are refused under the operation's own tag.
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [] { robot_->ExecutePlan(std::string("PLAN-Home\0x", 11), false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Input parameter [plan_name] holds a NUL character");
  EXPECT_EQ(ThrownText<std::length_error>(
                [] { robot_->ExecutePlan(std::string(10001, 'p'), false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Input parameter [plan_name] is longer than 10000 "
            "characters");
  EXPECT_TRUE(sim_->requests().empty());

  sim_->SetReplyRule(wire::proc::kExecutePlan, sim::ReplyRule::Fail(1));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->ExecutePlan("PLAN-Idle", false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Failed to deliver the request");
  Enter(Mode::IDLE);
}

TEST_F(Plans, PauseResumeStopStepAndInformation) {
  Enter(Mode::IDLE);
  const std::vector<std::pair<std::string, std::function<void()>>> plan_ops = {
      {"PausePlan", [] { robot_->PausePlan(true); }},
      {"StopPlan", [] { robot_->StopPlan(); }},
      {"StepBreakpoint", [] { robot_->StepBreakpoint(); }},
      {"plan_info", [] { robot_->plan_info(); }},
  };
  sim_->ClearRequestLog();
  for (const auto& [op, call] : plan_ops) {
    EXPECT_EQ(ThrownText<std::logic_error>(call),
              "[oxbrin::zul::Robot::" + op + "] Robot is not in an applicable control mode");
  }
  EXPECT_TRUE(sim_->requests().empty());

  Enter(Mode::NRT_PLAN_EXECUTION);
  sim_->SetPlanDuration(30.0);
  robot_->ExecutePlan("PLAN-PickPlace", false, true);
  const zul::PlanInfo info = robot_->plan_info();
  EXPECT_EQ(info.text_1, "PLAN-PickPlace");
  EXPECT_EQ(info.text_2, "MainNode");
  EXPECT_GT(info.value, 0.0);
  EXPECT_FALSE(info.flag);

  sim_->ClearRequestLog();
  robot_->PausePlan(true);
  EXPECT_TRUE(WaitFor([] { return !robot_->impl().client->rt_states_sub().ProgramRunning(); }, 1.0));
  robot_->PausePlan(false);
  EXPECT_TRUE(WaitFor([] { return robot_->impl().client->rt_states_sub().ProgramRunning(); }, 1.0));
  robot_->StepBreakpoint();
  robot_->StopPlan();
  std::vector<uint16_t> ids;
  for (const auto& r : sim_->requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{24, 25, 28, 26}));
  EXPECT_EQ(sim_->snapshot().plan, "");

  sim_->SetReplyRule(wire::proc::kPausePlan, sim::ReplyRule::Fail(1));
  sim_->SetReplyRule(wire::proc::kResumePlan, sim::ReplyRule::Fail(1));
  sim_->SetReplyRule(wire::proc::kStopPlan, sim::ReplyRule::Fail(1));
  sim_->SetReplyRule(wire::proc::kStepBreakpoint, sim::ReplyRule::Fail(1));
  sim_->SetDataReplyRule(wire::jex::kPlanInfo, sim::ReplyRule::Corrupt(1));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->PausePlan(true); }),
            "[oxbrin::zul::Robot::PausePlan] Failed to execute pause request");
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->PausePlan(false); }),
            "[oxbrin::zul::Robot::PausePlan] Failed to execute resume request");
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->StopPlan(); }),
            "[oxbrin::zul::Robot::StopPlan] Failed to deliver the request");
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->StepBreakpoint(); }),
            "[oxbrin::zul::Robot::StepBreakpoint] Failed to deliver the request");
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->plan_info(); }),
            "[oxbrin::zul::Robot::plan_info] No reply from the robot");
  Enter(Mode::IDLE);
}

// A blocking start never hangs: a fault or a dropped link ends it.
TEST_F(Plans, BlockingStartEndsWhenTheRobotFaultsOrTheLinkDrops) {
  Enter(Mode::NRT_PLAN_EXECUTION);
  // A plan that ends before the box ever reports it running.
  sim_->SetPlanDuration(0.0);
  auto start = std::async(std::launch::async, [] {
    return ThrownText<std::runtime_error>([] { robot_->ExecutePlan("PLAN-Idle", false, true); });
  });
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sim_->InjectFault(sim::SimFault::kMinor);
  ASSERT_EQ(start.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const std::string faulted = start.get();
  EXPECT_EQ(faulted.rfind("[oxbrin::zul::Robot::ExecutePlan] ", 0), 0u) << faulted;
  EXPECT_NE(faulted.find("fault"), std::string::npos) << faulted;
  ASSERT_TRUE(robot_->ClearFault(3));

  // The e-stop pressed while waiting: the wait ends at once, saying so.
  Enter(Mode::NRT_PLAN_EXECUTION);
  auto stopped = std::async(std::launch::async, [] {
    return ThrownText<std::runtime_error>([] { robot_->ExecutePlan("PLAN-Idle", false, true); });
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sim_->PressEstop(true);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(stopped.get(),
            "[oxbrin::zul::Robot::ExecutePlan] Robot was disabled while waiting: E-Stop not "
            "released");
  sim_->PressEstop(false);
  sim_->Enable();
  ASSERT_TRUE(WaitFor([] { return robot_->operational(); }, 3.0));

  // The real-time states stop: the running program is never seen, the
  // connection monitor notices within about a second (the bound below only
  // tells that from the wait's own 60 s bound).
  Enter(Mode::NRT_PLAN_EXECUTION);
  sim_->SetPlanDuration(1.0);
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  const auto t0 = Clock::now();
  const std::string dropped =
      ThrownText<std::runtime_error>([] { robot_->ExecutePlan("PLAN-Idle", false, true); });
  EXPECT_LT(SecondsSince(t0), 30.0);
  EXPECT_EQ(dropped.rfind("[oxbrin::zul::Robot::ExecutePlan] ", 0), 0u) << dropped;
  EXPECT_NE(dropped.find("disconnected"), std::string::npos) << dropped;
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, false);
  ASSERT_TRUE(WaitFor([] { return robot_->connected(); }, 3.0));
  Enter(Mode::IDLE);
}

TEST_F(Plans, ALiteRobotSkipsTheStatusCheckButNotTheModeCheck) {
  // The lite robot's box was never enabled.
  lite_sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::logic_error>([] { lite_->ExecutePlan("PLAN-Home", false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Robot is not in an applicable control mode");
  // In the plan mode on a box that is no longer operational: the request goes
  // out and the box refuses it.
  lite_sim_->Enable();
  auto& ops = lite_->impl().client->operations_rpc();
  ASSERT_TRUE(WaitFor([&] {
    return ops.SwitchCtrlMode(nyr::ExtCtrlMode::NRT_PLAN_EXECUTION).value == kGeneralOK;
  }, 3.0));
  ASSERT_TRUE(WaitFor([] { return lite_->impl().mode() == Mode::NRT_PLAN_EXECUTION; }, 2.0));
  lite_sim_->OverrideStates(nyr::SystemState::STOPPED_EXTERNAL_AUTO,
                            nyr::SafetyBoardState::CAT_1_STOP);  // "Not enabled"
  lite_sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::runtime_error>([] { lite_->ExecutePlan("PLAN-Home", false, false); }),
            "[oxbrin::zul::Robot::ExecutePlan] Failed to deliver the request");
  EXPECT_EQ(lite_sim_->request_count(wire::proc::kExecutePlan), 1u);
  lite_sim_->ClearStateOverride();
}

}  // namespace
}  // namespace oxbrin
