// The bring-up sequence against simulated robots: texts and their order,
// call order, the zeroing option, fault clearing, and the bounded waits
// (fault, lost link, time limit) beside the unbounded ones a person ends.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "oxbrin_jex_msgs/msg/RPCReply.h"
#include "robot/robot.h"
#include "robot/wire.h"
#include "zul_msgs/msg/RPCReply.h"
#include "base/cancel.h"
#include "teleop/bringup.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

namespace bringup = qev::bringup;
using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;
using zul::Mode;
using Ext = nyr::ExtCtrlMode;
using Sys = nyr::SystemState;
using Brd = nyr::SafetyBoardState;
using RobotPtr = std::shared_ptr<zul::Robot>;

// Expected texts are built by putting this in front of each message. The tag is plain data in the
// Sequence, so the pairs tests pass another one and expect it back in the same place.
const char* const kTag = "[oxbrin::qev::DeviceTeleopLan::Init]";

// Simulated robots and their clients.
struct Rig {
  // Declared first and so destroyed last: members go in reverse order, which lets the clients in
  // `robots` go before the simulators they talk to.
  test::SimRobots sims;
  std::vector<std::string> sns;
  // Borrowed pointers to what `sims` hands out by reference. Index i means the same robot in
  // `sns`, `sim` and `robots`; the tests rely on that to pair a simulator with its client.
  std::vector<sim::SimRobot*> sim;
  std::vector<RobotPtr> robots;

  explicit Rig(int n) {
    for (int i = 0; i < n; ++i) {
      std::string sn;
      sim.push_back(&sims.Add("Tolva4", &sn));
      sns.push_back(sn);
    }
    // A second loop, so that every simulator has been added before the first client is
    // constructed.
    for (const auto& sn : sns) robots.push_back(std::make_shared<zul::Robot>(sn, test::kLoopback));
  }

  // The Sequence shares the rig's clients through copied shared_ptrs, so a test can look at
  // `robots` after the run and see the same objects. Fields not set here keep their defaults until
  // the test overrides them.
  bringup::Sequence Seq(bringup::Flavor flavor = bringup::Flavor::kDevice,
                        const char* tag = kTag) {
    bringup::Sequence s;
    s.tag = tag;
    s.flavor = flavor;
    s.robots = robots;
    return s;
  }
};

std::vector<std::string> Texts(const LogCapture& log) { return test::KitTexts(log); }

// Expected and recorded mode switches both go through this function, so they compare equal exactly
// when the wire values do.
std::string ModeCall(Ext mode) { return "mode " + std::to_string(wire::Value(mode)); }

// Mode switches and primitive starts of one robot, in the order the box got them.
std::vector<std::string> Calls(sim::SimRobot& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) {
    // Data-kit requests are dropped before their ids are looked at, so one that happens to share a
    // number with a wire::proc id cannot be counted as a call.
    if (r.data_kit) continue;
    // The empty check guards ints[0]: a switch request without an integer is left out of the list
    // instead of being read past its end.
    if (r.id == wire::proc::kSwitchMode && !r.ints.empty()) {
      out.push_back(ModeCall(static_cast<Ext>(r.ints[0])));
    }
    if (r.id == wire::proc::kExecutePrimitive) out.push_back("primitive");
    if (r.id == wire::proc::kEnable) out.push_back("enable");
  }
  return out;
}

// One request of robot `robot`, as the reply rules record it.
std::string Step(int robot, uint16_t procedure) {
  // The robot index comes first, so equal procedures of two robots stay apart in one shared list:
  // robot 1 and procedure 5 would give "1:5".
  return std::to_string(robot) + ":" + std::to_string(procedure);
}

TEST(TeleopBringup, DeviceRobotsEnabledZeroedThenTargetsThenFlag) {
  Rig rig(2);
  // A bias on all six axes gives the zeroing something to remove. The smallest component, 0.1, is
  // a hundred times the 1e-3 tolerance used at the end, so an untouched sensor cannot pass.
  for (auto* s : rig.sim) s->SetFtSensorBias({5, -3, 2, 0.1, 0.2, -0.1});
  std::atomic<bool> initialized{false};
  int recorded = 0;
  // Starts as true so that the later EXPECT_FALSE holds only if the callback really ran and saw
  // the flag still unset.
  bool flag_at_record = true;
  auto seq = rig.Seq();
  seq.initialized = &initialized;
  // Samples the flag at the moment of recording. This is what proves the order: targets are
  // recorded first, and only then is `initialized` raised for whoever watches it.
  seq.record_targets = [&] {
    ++recorded;
    flag_at_record = initialized.load();
  };
  LogCapture log;
  bringup::Run(seq);
  EXPECT_TRUE(initialized.load());
  EXPECT_EQ(recorded, 1);
  EXPECT_FALSE(flag_at_record);
  const std::vector<std::string> expected{
      std::string(kTag) + " Enabling connected robots ...",
      std::string(kTag) +
          " Zeroing force/torque sensors ... Make sure all robots are not in contact with anything",
      std::string(kTag) + " Initialization sequence complete"};
  // Whole-vector comparison, so an extra, missing or reordered text fails as well as a changed
  // one.
  EXPECT_EQ(Texts(log), expected);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(rig.robots[i]->operational());
    EXPECT_EQ(rig.robots[i]->mode(), Mode::NRT_PRIMITIVE_EXECUTION);
    const auto snap = rig.sim[i]->snapshot();
    // The snapshot still names the last primitive after it has ended, so name and `running`
    // together say that the zeroing was started and that Run waited for it to stop.
    EXPECT_EQ(snap.primitive.name, "ZeroFTSensor");
    EXPECT_FALSE(snap.primitive.running);
    const std::vector<std::string> calls{"enable", ModeCall(Ext::NRT_PRIMITIVE_EXECUTION),
                                         "primitive"};
    // Exactly one enable, one switch and one start per robot; a repeated request would make the
    // lists differ. The order between the two robots is not visible here and is covered by the
    // next test.
    EXPECT_EQ(Calls(*rig.sim[i]), calls);
    for (double v : rig.robots[i]->states().ft_sensor_raw) EXPECT_NEAR(v, 0.0, 1e-3);
  }
}

// Calls() sees one robot at a time, so it cannot show how two robots interleave. Here reply rules
// on both simulators append to one common list instead.
TEST(TeleopBringup, PairsSwitchBothRobotsBeforeStartingEitherZeroing) {
  Rig rig(2);
  std::vector<std::string> order;
  std::mutex mu;
  using namespace wire::proc;
  for (int i = 0; i < 2; ++i) {
    for (uint16_t id : {kEnable, kSwitchMode, kExecutePrimitive}) {
      // The rule leaves the reply as it is and only notes that it passed. `i` is captured by value
      // because the loop variable is gone by the time a reply is made; `order` and `mu` are
      // captured by reference.
      rig.sim[i]->SetReplyRule(id, sim::ReplyRule::Edit([&, i](zul_msgs::msg::RPCReply& r) {
        // Two simulators may answer at the same time, so the shared vector needs the lock.
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(Step(i, r.procedure_id()));
      }));
    }
  }
  LogCapture log;
  bringup::Run(rig.Seq(bringup::Flavor::kPairs, "[oxbrin::qev::JointTeleopLAN::Init]"));
  // The rules refer to `order` and `mu`, which are declared after `rig` and so die before it.
  // Clearing them keeps a late reply from reaching destroyed locals.
  for (auto* s : rig.sim) s->ClearReplyRules();
  // The pairs flavor says "all connected robots" where the device flavor says "connected robots";
  // the two wordings are deliberately compared in full.
  EXPECT_EQ(Texts(log).front(), "[oxbrin::qev::JointTeleopLAN::Init] Enabling all connected robots ...");
  // Enable leader, enable follower, then switch, switch, zero, zero.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{Step(0, kEnable), Step(1, kEnable),
                                             Step(0, kSwitchMode), Step(1, kSwitchMode),
                                             Step(0, kExecutePrimitive),
                                             Step(1, kExecutePrimitive)}));
}

TEST(TeleopBringup, SkippedZeroingLeavesTheModeAndAnEmptyListStillPauses) {
  {
    Rig rig(1);
    std::atomic<bool> initialized{false};
    // Both rounds use the same robot, so the second one runs the sequence on a robot that is
    // already enabled. The cast of 7 is well defined because the enumeration has the fixed
    // underlying type int.
    for (int value : {1, 7}) {  // Disable, and a value that is neither
      auto seq = rig.Seq();
      seq.zero_ft_sensor = static_cast<qev::ZeroFTSensor>(value);
      seq.initialized = &initialized;
      LogCapture log;
      bringup::Run(seq);
      EXPECT_TRUE(initialized.load());
      const auto lines = test::KitLines(log);
      ASSERT_EQ(lines.size(), 3u);
      // Index 1 is the place of the zeroing message in a normal run; the skip warning replaces it,
      // so the total stays at three lines.
      EXPECT_EQ(lines[1].first, spdlog::level::warn);
      EXPECT_EQ(lines[1].second,
                std::string(kTag) + " Skipping force/torque sensor zeroing as per user request");
      // IDLE shows that the switch to primitive execution is skipped together with the zeroing,
      // not just the primitive itself.
      EXPECT_EQ(rig.robots[0]->mode(), Mode::IDLE);
      EXPECT_EQ(rig.sim[0]->snapshot().primitive.name, "");
    }
  }
  // No robot: both waits pause once each.
  bringup::Sequence seq;
  // Only the tag is set. The robot list, the flag pointer and the target callback keep their
  // defaults, and Run must still get through to its last message.
  seq.tag = kTag;
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  bringup::Run(seq);
  // Two pauses have to add up to at least 400 ms. Only the lower bound is checked, so a slow
  // machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(Texts(log).size(), 3u);
}

TEST(TeleopBringup, FaultClearedThenEnabledBeforeTheNextRobot) {
  Rig rig(2);
  rig.sim[0]->Enable();
  rig.sim[0]->InjectFault(sim::SimFault::kMinor);
  // The client learns of the fault with a delay. Starting Run before it has would let the sequence
  // miss the fault and skip the clearing under test.
  ASSERT_TRUE(WaitFor([&] { return rig.robots[0]->fault(); }, 3.0));
  LogCapture log;
  bringup::Run(rig.Seq());
  const auto texts = Texts(log);
  ASSERT_GE(texts.size(), 3u);
  // Index 0 is the "Enabling" text, so the clearing texts follow at 1 and 2. The ASSERT above
  // keeps these indexes in range.
  EXPECT_EQ(texts[1], std::string(kTag) + " Fault occurred on robot [" + rig.sns[0] +
                          "], trying to clear ...");
  EXPECT_EQ(test::KitLines(log)[1].first, spdlog::level::warn);
  EXPECT_EQ(texts[2], std::string(kTag) + " Fault cleared");
  EXPECT_FALSE(rig.robots[0]->fault());
  EXPECT_TRUE(rig.robots[1]->operational());
}

TEST(TeleopBringup, UnclearableFaultEndsTheSequenceWithTheFollowingRobotsUntouched) {
  Rig rig(3);
  // The middle robot of three is chosen so that one run shows both sides: robot 0 is handled
  // before the failure, robot 2 would come after it.
  rig.sim[1]->InjectFault(sim::SimFault::kCritical);
  ASSERT_TRUE(WaitFor([&] { return rig.robots[1]->fault(); }, 3.0));
  std::atomic<bool> initialized{false};
  auto seq = rig.Seq(bringup::Flavor::kPairs, "[oxbrin::qev::JointTeleopLAN::Init]");
  seq.initialized = &initialized;
  bool recorded = false;
  seq.record_targets = [&] { recorded = true; };
  ExpectThrowText<std::runtime_error>(
      [&] { bringup::Run(seq); },
      "[oxbrin::qev::JointTeleopLAN::Init] Robot fault cannot be cleared");
  // The error leaves Run before its last steps, so neither the flag nor the targets may suggest a
  // finished bring-up.
  EXPECT_FALSE(initialized.load());
  EXPECT_FALSE(recorded);
  // Robot 0 was enabled but never switched to another mode: switching starts only once the whole
  // list has got through enabling.
  EXPECT_EQ(Calls(*rig.sim[0]), std::vector<std::string>{"enable"});
  EXPECT_TRUE(Calls(*rig.sim[2]).empty());
}

TEST(TeleopBringup, PersonWaitsLastUntilTheyEndAndEndWhenTheRobotIsGone) {
  Rig rig(1);
  // Manual mode for a while: a warning a second, then on.
  rig.sim[0]->Enable();
  rig.sim[0]->SetOperatingMode(sim::SimOperatingMode::kManual);
  // Run must find the client already reporting manual mode, or it could pass the check before the
  // state arrives.
  ASSERT_TRUE(WaitFor(
      [&] { return rig.robots[0]->operational_status() == zul::OperationalStatus::IN_MANUAL_MODE; },
      3.0));
  {
    LogCapture log;
    // Run blocks this thread while it waits for the person, so the mode has to be switched back
    // from another one.
    std::thread pendant([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      rig.sim[0]->SetOperatingMode(sim::SimOperatingMode::kExternalAuto);
    });
    bringup::Run(rig.Seq());
    pendant.join();
    const auto manual = log.matching("Manual mode");
    // At one warning a second, 1.5 s of manual mode gives about two, at 0 s and 1 s. The range 1
    // to 3 leaves one either way for scheduling and for the delay in seeing the new mode.
    EXPECT_GE(manual.size(), 1u);
    EXPECT_LE(manual.size(), 3u);
    EXPECT_EQ(manual[0].second,
              std::string(kTag) + " Robot [" + rig.sns[0] +
                  "] is in Manual mode, need to switch to Auto (Remote) mode via Oxbrin Pavorin.");
  }
  // E-stop pressed, then the robot goes silent: the wait ends with an error.
  rig.sim[0]->PressEstop(true);
  ASSERT_TRUE(WaitFor([&] { return !rig.robots[0]->estop_released(); }, 3.0));
  LogCapture log;
  // Silence starts after 1.2 s, late enough for the warnings at about 0 s and 1 s that are
  // required below. This wait has no time limit, so the lost link is what ends it.
  std::thread cable([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    rig.sim[0]->SilenceAll(true);
  });
  ExpectThrowText<std::runtime_error>(
      [&] { bringup::Run(rig.Seq()); },
      std::string(kTag) + " Robot [" + rig.sns[0] +
          "] disconnected while waiting for the e-stop release");
  cable.join();
  const auto estop = log.matching("E-stop");
  ASSERT_GE(estop.size(), 2u);
  EXPECT_EQ(estop[0].first, spdlog::level::warn);
  EXPECT_EQ(estop[0].second,
            std::string(kTag) + " E-stop is not released for robot [" + rig.sns[0] + "]");
}

// Three ways out of the same wait, each with its own text. The simulator's states are overridden,
// so the robot cannot become operational on its own and end the wait normally.
TEST(TeleopBringup, OperationalWaitEndsOnFaultLostLinkOrItsBound) {
  Rig rig(1);
  auto& s = *rig.sim[0];
  const std::string robot = std::string(kTag) + " Robot [" + rig.sns[0] + "] ";

  // Brakes never released: the bound.
  s.OverrideStates(Sys::STOPPED_EXTERNAL_AUTO, Brd::RELEASE_BRAKE);
  auto seq = rig.Seq();
  // Short enough to be reached quickly; the text prints it as "1 s", without decimals.
  seq.bounds.operational_s = 1.0;
  ExpectThrowText<std::runtime_error>([&] { bringup::Run(seq); },
                                      robot + "did not become operational within 1 s");

  // A fault while waiting.
  std::thread fault([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.OverrideStates(Sys::FAULT_EXTERNAL_AUTO, Brd::NORMAL);
  });
  // Raised far above the 500 ms delay, so that the fault, and later the lost link, ends the wait
  // and not the bound.
  seq.bounds.operational_s = 30.0;
  ExpectThrowText<std::runtime_error>(
      [&] { bringup::Run(seq); }, robot + "faulted while waiting for it to become operational");
  fault.join();

  // The link lost while waiting.
  s.OverrideStates(Sys::STOPPED_EXTERNAL_AUTO, Brd::RELEASE_BRAKE);
  // The client must have seen the fault go away, or the next Run would begin by trying to clear it
  // instead of waiting for the robot to become operational.
  ASSERT_TRUE(WaitFor([&] { return !rig.robots[0]->fault(); }, 3.0));
  std::thread cable([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.SilenceAll(true);
  });
  ExpectThrowText<std::runtime_error>(
      [&] { bringup::Run(seq); },
      robot + "disconnected while waiting for it to become operational");
  cable.join();
}

TEST(TeleopBringup, ZeroingWaitEndsAtItsBoundAndRefusesANonIntegerState) {
  Rig rig(1);
  auto& s = *rig.sim[0];
  const std::string robot = std::string(kTag) + " Robot [" + rig.sns[0] + "] ";
  const uint16_t states = wire::jex::kPrimitiveStates;
  // Primitive states that never say "terminated": counted as not finished.
  s.SetDataReplyRule(states, sim::ReplyRule::EditJex([](oxbrin_jex_msgs::msg::RPCReply& r) {
    std::vector<std::string> kept;
    for (const auto& line : r.string_container()) {
      // rfind with position 0 matches only at the start of the line, so this is a prefix test:
      // "terminated = 1" is dropped, while a line with the word further on is kept.
      if (line.rfind("terminated", 0) != 0) kept.push_back(line);
    }
    r.string_container(kept);
  }));
  auto seq = rig.Seq();
  seq.bounds.zeroing_s = 1.0;
  ExpectThrowText<std::runtime_error>(
      [&] { bringup::Run(seq); }, robot + "did not finish force/torque sensor zeroing within 1 s");

  // Replaces the previous rule, and the whole reply with one line. "yes" is no integer, so reading
  // the state as one throws std::bad_variant_access, and Run lets that through unchanged instead
  // of treating the primitive as unfinished.
  s.SetDataReplyRule(states, sim::ReplyRule::EditJex([](oxbrin_jex_msgs::msg::RPCReply& r) {
    r.string_container({"terminated = yes"});
  }));
  EXPECT_THROW(bringup::Run(seq), std::bad_variant_access);
  s.ClearReplyRules();

  // A direct wait on a robot that left primitive execution.
  rig.robots[0]->Stop();
  // With reachedTarget at 0 the condition stays unmet, so without the mode check the wait would
  // run to its 10 s bound and report that instead. The last argument of the call supplies the end
  // of the error text.
  s.SetDataReplyRule(states, sim::ReplyRule::EditJex([](oxbrin_jex_msgs::msg::RPCReply& r) {
    r.string_container({"reachedTarget = 0"});
  }));
  ExpectThrowText<std::runtime_error>(
      [&] { bringup::WaitPrimitiveState(kTag, rig.robots, "reachedTarget", 10.0, "pose synchronization"); },
      robot + "left NRT_PRIMITIVE_EXECUTION during pose synchronization");
}

// The one wait every bring-up uses, without robots: how many polls it makes
// before it gives up or returns, and a cancellation that ends a pause.
struct Cancelled {};
// At namespace scope so that the cancel check and the cancelling thread, both lambdas without
// captures, can reach it.
std::atomic<bool> g_cancel{false};

TEST(TeleopBringup, WaitAllPollsUntilDoneOrItsBoundAndEndsOnCancellation) {
  // One entry makes calls of the callbacks equal to polls. It may be null because none of the
  // lambdas below looks at the robot.
  const std::vector<RobotPtr> one{nullptr};
  struct Case {
    int done_at;  // the poll that finds it done; 0: never
    int max_polls;
    bool pause_when_done;
    int polls;  // polls made
    bool gave_up;
  };
  const Case cases[] = {
      {0, 10, false, 10, true},  // the error follows the 10th failed poll
      {3, 10, false, 3, false},
      {1, 10, true, 1, false},
      {10, 10, false, 10, false},
  };
  for (const Case& c : cases) {
    bringup::Polling polling;
    polling.pause = std::chrono::milliseconds(1);
    polling.pause_when_done = c.pause_when_done;
    polling.max_polls = c.max_polls;
    int polls = 0;
    int checks = 0;
    bool gave_up = false;
    try {
      // The count goes up before the comparison, so the first poll is number 1 and a `done_at` of
      // 0 never matches.
      bringup::WaitAll(
          one, polling, [&](const RobotPtr&) { return ++polls == c.done_at; },
          [&](const RobotPtr&) { ++checks; },
          [](const RobotPtr&) { return std::runtime_error("bound"); });
    } catch (const std::runtime_error& e) {
      // The text is compared so that some other runtime_error does not count as giving up.
      gave_up = std::string(e.what()) == "bound";
    }
    EXPECT_EQ(polls, c.polls) << c.done_at;
    // The check runs after each poll that finds the robot not done. Done at poll 3 means 2 checks;
    // done at poll 10 of 10 means 9 and no error; giving up after 10 failed polls means 10.
    EXPECT_EQ(checks, c.gave_up ? c.polls : c.polls - 1) << c.done_at;
    EXPECT_EQ(gave_up, c.gave_up) << c.done_at;
  }

  // A wait without bound, cancelled during a long pause.
  g_cancel = false;
  base::SetCancelCheck([] {
    if (g_cancel.load()) throw Cancelled();
  });
  bringup::Polling forever;
  // With an hour between polls, the test can finish promptly only if the cancel check is consulted
  // during the pause and not just between polls.
  forever.pause = std::chrono::hours(1);
  std::thread cancel([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_cancel = true;
  });
  EXPECT_THROW(bringup::WaitAll(
                   one, forever, [](const RobotPtr&) { return false; }, {}),
               Cancelled);
  cancel.join();
  // The check outlives this test, and `g_cancel` is still true, so leaving it installed would make
  // later waits throw Cancelled.
  base::SetCancelCheck(nullptr);
}

}  // namespace
}  // namespace oxbrin
