// Primitives and global variables against a simulated control box: the call
// and assignment texts as the box receives them, names and values that would
// change those texts, the length limit, primitive states with their retries
// on corrupted replies, and blocking starts that must not hang.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "robot/param_value.h"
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
using zul::ParamValue;
using Params = std::map<std::string, ParamValue>;
using Clock = std::chrono::steady_clock;

class Primitives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::SimOptions opt;
    opt.start_enabled = true;
    const std::string serial = test::UniqueSerial("Tolva4s");
    sim_ = new sim::SimRobot(serial, opt);
    robot_ = new zul::Robot(serial, test::kLoopback);
    // Never enabled: "Not enabled" and IDLE throughout.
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
  void SetUp() override { ASSERT_TRUE(WaitFor([] { return robot_->impl().operational(); }, 3.0)); }
  void TearDown() override {
    sim_->ClearReplyRules();
    sim_->ClearStateOverride();
    sim_->SilenceAll(false);
  }

  static void Enter(Mode mode) {
    auto& ops = robot_->impl().client->operations_rpc();
    ASSERT_EQ(ops.SwitchCtrlMode(nyr::ExtCtrlMode::IDLE).value, kGeneralOK);
    if (mode != Mode::IDLE) {
      ASSERT_EQ(ops.SwitchCtrlMode(static_cast<nyr::ExtCtrlMode>(mode)).value, kGeneralOK);
    }
    ASSERT_TRUE(WaitFor([mode] { return robot_->impl().mode() == mode; }, 2.0));
  }

  // Long texts of the requests with this procedure id since the log was cleared.
  static std::vector<std::string> Sent(uint16_t id) {
    std::vector<std::string> out;
    for (const auto& r : sim_->requests()) {
      if (!r.data_kit && r.id == id) out.push_back(r.long_string);
    }
    return out;
  }

  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
  static sim::SimRobot* lite_sim_;
  static zul::Robot* lite_;
};

sim::SimRobot* Primitives::sim_ = nullptr;
zul::Robot* Primitives::robot_ = nullptr;
sim::SimRobot* Primitives::lite_sim_ = nullptr;
zul::Robot* Primitives::lite_ = nullptr;

// Runs first (declaration order): no primitive has run yet, so the box
// reports no state lines.
TEST_F(Primitives, StatesAreRequestedAgainOnlyWhileRepliesAreCorrupted) {
  sim_->ClearRequestLog();
  EXPECT_TRUE(robot_->primitive_states().empty());
  EXPECT_EQ(sim_->request_count(wire::jex::kPrimitiveStates, true), 1u);

  // A corrupted reply holds an empty line; an empty reply ends the retries.
  sim_->SetDataReplyRule(wire::jex::kPrimitiveStates, sim::ReplyRule::Corrupt(2));
  sim_->ClearRequestLog();
  EXPECT_TRUE(robot_->primitive_states().empty());
  EXPECT_EQ(sim_->request_count(wire::jex::kPrimitiveStates, true), 3u);

  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  robot_->ExecutePrimitive("ZeroFTSensor", {}, true);
  ASSERT_TRUE(WaitFor([] {
    const auto s = robot_->primitive_states();
    return s.count("terminated") && std::get<int>(s.at("terminated")) == 1;
  }, 3.0));

  // Five corrupted replies, then a sound one: the sound one's states.
  sim_->SetDataReplyRule(wire::jex::kPrimitiveStates, sim::ReplyRule::Corrupt(5));
  sim_->ClearRequestLog();
  const auto states = robot_->primitive_states();
  EXPECT_EQ(sim_->request_count(wire::jex::kPrimitiveStates, true), 6u);
  ASSERT_EQ(states.count("terminated"), 1u);
  EXPECT_EQ(std::get<int>(states.at("terminated")), 1);
  ASSERT_EQ(states.count("timePeriod"), 1u);
  EXPECT_EQ(states.at("timePeriod").index(), 1u);  // a double
  EXPECT_EQ(states.count(""), 0u);

  // Six corrupted replies: an error after exactly six requests.
  sim_->SetDataReplyRule(wire::jex::kPrimitiveStates, sim::ReplyRule::Corrupt(6));
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->primitive_states(); }),
            "[oxbrin::zul::Robot::primitive_states] Still received corrupted data after several "
            "attempts");
  EXPECT_EQ(sim_->request_count(wire::jex::kPrimitiveStates, true), 6u);

  // No reply at all: no retry.
  sim_->SetDataReplyRule(wire::jex::kPrimitiveStates, sim::ReplyRule::Fail(1));
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->primitive_states(); }),
            "[oxbrin::zul::Robot::primitive_states] No reply from the robot");
  EXPECT_EQ(sim_->request_count(wire::jex::kPrimitiveStates, true), 1u);
  Enter(Mode::IDLE);
}

TEST_F(Primitives, CallTextsReachTheBoxInMapOrder) {
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  sim_->ClearRequestLog();
  robot_->ExecutePrimitive("Hold", {}, false);
  robot_->ExecutePrimitive("Hold", {{"b", 2.5}, {"a", std::string("x")}, {"c", std::vector<int>{1, 2}}},
                           false);
  zul::Coord target;
  target.position = {0.5, 0, 0.3};
  target.orientation = {180, 0, 90};
  target.ref_frame = {"WORLD", "WORLD_ORIGIN"};
  robot_->ExecutePrimitive("MovePTP", {{"target", target}}, false);
  EXPECT_EQ(Sent(21), (std::vector<std::string>{
                          "Hold()", "Hold(a = x, b = 2.5, c = 1 2)",
                          "MovePTP(target = 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN)"}));
  const auto prim = sim_->snapshot().primitive;
  EXPECT_EQ(prim.name, "MovePTP");
  EXPECT_EQ(prim.params, "target = 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN");

  // A joint move reports "reachedTarget" as an integer.
  std::vector<double> here_deg;
  for (double q : robot_->states().link_position) here_deg.push_back(q * 180.0 / 3.141592653589793);
  robot_->ExecutePrimitive("MoveJ", {{"target", here_deg}}, true);
  ASSERT_TRUE(WaitFor([] {
    const auto s = robot_->primitive_states();
    return s.count("reachedTarget") && std::get<int>(s.at("reachedTarget")) != 0;
  }, 5.0));
  Enter(Mode::IDLE);
}

// A primitive that is done at once shows as running in a single state sample
// only; a blocking start polls far slower than that and must still see it.
TEST_F(Primitives, BlockingStartSeesAPrimitiveThatEndsAtOnce) {
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  sim_->SetMinProgramTime(0.0);
  std::vector<double> here_deg;
  for (double q : robot_->states().link_position) here_deg.push_back(q * 180.0 / 3.141592653589793);
  for (int i = 0; i < 5; ++i) {
    // Missing it ends in "did not start the primitive" after the wait's bound.
    EXPECT_NO_THROW(robot_->ExecutePrimitive("MoveJ", {{"target", here_deg}}, true)) << i;
  }
  sim_->SetMinProgramTime(0.2);
  EXPECT_THROW(sim_->SetMinProgramTime(-1.0), std::invalid_argument);
  Enter(Mode::IDLE);
}

TEST_F(Primitives, CallTextsAreLimitedTo10000Characters) {
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  // "Hold(p = " + value + ")" holds the value's length plus 10 characters.
  sim_->ClearRequestLog();
  robot_->ExecutePrimitive("Hold", {{"p", std::string(9990, 'v')}}, false);
  ASSERT_EQ(Sent(21).size(), 1u);
  EXPECT_EQ(Sent(21)[0].size(), 10000u);

  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::length_error>([] {
              robot_->ExecutePrimitive("Hold", {{"p", std::string(9991, 'v')}}, false);
            }),
            "[oxbrin::zul::Robot::ExecutePrimitive] Input map [input_params] is too long to "
            "transmit (requires 10001/10000 bytes of bandwidth)");
  EXPECT_TRUE(sim_->requests().empty());
  Enter(Mode::IDLE);
}

// Names and text values that would add, split or end a parameter are refused
// before anything is sent, for primitive calls and variable assignments alike.
TEST_F(Primitives, SeparatorsInNamesAndTextValuesAreRefused) {
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  zul::Coord frame_with_comma;
  frame_with_comma.ref_frame = {"WORLD", "A,B"};
  struct Case {
    std::string primitive;
    Params params;
  };
  const std::vector<Case> calls = {
      {"Hold", {{"label", std::string("x, speed = 9")}}},
      {"Hold", {{"speed = 9, label", 1}}},
      {"Hold", {{"label", std::vector<std::string>{"ok", "a)b"}}}},
      {"Hold", {{"label", std::string("x\ny")}}},
      {"Hold", {{"label", std::string("x\0y", 3)}}},
      {"Hold", {{"target", frame_with_comma}}},
      {"Hold()", {}},
      {"Hold(a=1)\nZeroFTSensor", {}},
  };
  sim_->ClearRequestLog();
  for (const Case& c : calls) {
    const std::string thrown = ThrownText<std::invalid_argument>(
        [&] { robot_->ExecutePrimitive(c.primitive, c.params, false); });
    EXPECT_EQ(thrown.rfind("[oxbrin::zul::Robot::ExecutePrimitive] ", 0), 0u) << thrown;
  }
  EXPECT_TRUE(sim_->requests().empty());
  Enter(Mode::IDLE);

  const auto before = sim_->global_variables();
  sim_->ClearRequestLog();
  for (const Params& vars :
       {Params{{"label", std::string("x, speed = 9")}}, Params{{"label", std::string("(x)")}},
        Params{{"label", std::string("x\r")}}}) {
    const std::string thrown =
        ThrownText<std::invalid_argument>([&] { robot_->SetGlobalVariables(vars); });
    EXPECT_EQ(thrown.rfind("[oxbrin::zul::Robot::SetGlobalVariables] ", 0), 0u) << thrown;
  }
  EXPECT_EQ(sim_->request_count(wire::proc::kSetGlobalVariables), 0u);
  EXPECT_EQ(sim_->global_variables(), before);
}

TEST_F(Primitives, StartNeedsAnOperationalRobotInPrimitiveMode) {
  Enter(Mode::IDLE);
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->ExecutePrimitive("Hold", {}, false); }),
            "[oxbrin::zul::Robot::ExecutePrimitive] Robot is not in an applicable control mode");
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  sim_->OverrideStates(nyr::SystemState::STOPPED_EXTERNAL_AUTO,
                       nyr::SafetyBoardState::CAT_1_STOP);  // "Not enabled"
  ASSERT_TRUE(WaitFor([] { return !robot_->impl().operational(); }, 2.0));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->ExecutePrimitive("Hold", {}, false); }),
            "[oxbrin::zul::Robot::ExecutePrimitive] Robot is not operational: Not enabled");
  EXPECT_EQ(sim_->request_count(wire::proc::kExecutePrimitive), 0u);
  sim_->ClearStateOverride();
  ASSERT_TRUE(WaitFor([] { return robot_->impl().operational(); }, 2.0));

  sim_->SetReplyRule(wire::proc::kExecutePrimitive, sim::ReplyRule::Fail(1));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->ExecutePrimitive("Hold", {}, false); }),
            "[oxbrin::zul::Robot::ExecutePrimitive] Failed to deliver the request");

  // A lite robot on a box that is not enabled: the mode is what stops it.
  EXPECT_EQ(ThrownText<std::logic_error>([] { lite_->ExecutePrimitive("Hold", {}, false); }),
            "[oxbrin::zul::Robot::ExecutePrimitive] Robot is not in an applicable control mode");
  Enter(Mode::IDLE);
}

TEST_F(Primitives, BlockingStartWaitsForTheRunningProgramButNotForever) {
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  spdlog::set_level(spdlog::level::debug);
  test::LogCapture capture;
  // Already running: still one 20 ms pause.
  robot_->ExecutePrimitive("Hold", {}, true);
  auto t0 = Clock::now();
  robot_->ExecutePrimitive("Hold", {}, true);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.02);
  spdlog::set_level(spdlog::level::info);
  EXPECT_TRUE(robot_->impl().client->rt_states_sub().ProgramRunning());
  EXPECT_FALSE(capture
                   .matching("[oxbrin::zul::Robot::ExecutePrimitive] Waiting for primitive to "
                             "start ...")
                   .empty());

  // The running program is never seen (real-time states silent) and the robot
  // faults: the fault ends the wait long before the link counts as lost.
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  auto start = std::async(std::launch::async, [] {
    return ThrownText<std::runtime_error>([] { robot_->ExecutePrimitive("Hold", {}, true); });
  });
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(sim_->snapshot().primitive.name, "Hold");
  sim_->InjectFault(sim::SimFault::kMinor);
  // Ended by the fault (its text tells), not by the link's loss or the bound.
  ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string thrown = start.get();
  EXPECT_EQ(thrown.rfind("[oxbrin::zul::Robot::ExecutePrimitive] ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find("fault"), std::string::npos) << thrown;
  EXPECT_EQ(thrown.find("not operational"), std::string::npos) << thrown;
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, false);
  ASSERT_TRUE(robot_->ClearFault(3));

  // Link lost while waiting.
  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, true);
  thrown = ThrownText<std::runtime_error>([] { robot_->ExecutePrimitive("Hold", {}, true); });
  EXPECT_EQ(thrown.rfind("[oxbrin::zul::Robot::ExecutePrimitive] ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find("disconnected"), std::string::npos) << thrown;
  sim_->SilenceStream(sim::SimStream::kRealtimeStates, false);
  ASSERT_TRUE(WaitFor([] { return robot_->connected(); }, 3.0));
  Enter(Mode::IDLE);
}

TEST_F(Primitives, GlobalVariablesAreReadAndAssignedByName) {
  sim_->SetGlobalVariable("counter", "0");
  sim_->SetGlobalVariable("label", "idle");
  auto vars = robot_->global_variables();
  EXPECT_EQ(std::get<int>(vars.at("counter")), 0);
  EXPECT_EQ(std::get<std::string>(vars.at("label")), "idle");
  EXPECT_EQ(std::get<std::vector<double>>(vars.at("offsets")), (std::vector<double>{0, 0, 0.1}));
  EXPECT_EQ(std::get<double>(vars.at("speed")), 0.5);

  sim_->ClearRequestLog();
  robot_->SetGlobalVariables({{"label", std::string("busy")}, {"counter", 3}});
  EXPECT_EQ(Sent(12), (std::vector<std::string>{"counter = 3, label = busy"}));
  EXPECT_EQ(sim_->request_count(wire::proc::kGlobalVariables),
            1u);  // the names are checked against the robot's
  vars = robot_->global_variables();
  EXPECT_EQ(std::get<int>(vars.at("counter")), 3);
  EXPECT_EQ(std::get<std::string>(vars.at("label")), "busy");

  // Refused before anything is sent.
  sim_->ClearRequestLog();
  EXPECT_EQ(ThrownText<std::length_error>([] { robot_->SetGlobalVariables({}); }),
            "[oxbrin::zul::Robot::SetGlobalVariables] Input map [global_vars] is empty");
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [] { robot_->SetGlobalVariables({{"zeta", 1}, {"counter", 1}, {"alpha", 1}}); }),
            "[oxbrin::zul::Robot::SetGlobalVariables] The specified global variable [alpha] does "
            "not exist");
  zul::Coord broken;
  broken.ref_q_e[0] = 1.0;
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [&] { robot_->SetGlobalVariables({{"offsets", broken}}); }),
            "[oxbrin::zul::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
  EXPECT_EQ(ThrownText<std::length_error>([] {
              robot_->SetGlobalVariables({{"label", std::string(9993, 'v')}});
            }),
            "[oxbrin::zul::Robot::SetGlobalVariables] Input map [global_vars] is too long to "
            "transmit (requires 10001/10000 bytes of bandwidth)");
  EXPECT_EQ(sim_->request_count(wire::proc::kSetGlobalVariables), 0u);

  // Failures of the read and of the assignment.
  sim_->SetReplyRule(wire::proc::kGlobalVariables, sim::ReplyRule::Fail(2));
  const std::string no_reply = "[oxbrin::zul::Robot::global_variables] No reply from the robot";
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->global_variables(); }), no_reply);
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->SetGlobalVariables({{"counter", 1}}); }),
            no_reply);
  sim_->SetReplyRule(wire::proc::kSetGlobalVariables, sim::ReplyRule::Fail(1));
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->SetGlobalVariables({{"counter", 1}}); }),
            "[oxbrin::zul::Robot::SetGlobalVariables] Failed to deliver the request");

  // A value text that fits no value: the parser's error passes through.
  sim_->SetGlobalVariable("counter", "1 x");
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->global_variables(); }),
            "[oxbrin::zul::Robot::ValuesToCoord] Number of elements is not a mutiple of "
            "kElementsPerCoord");
  sim_->SetGlobalVariable("counter", "0");
}

}  // namespace
}  // namespace oxbrin
