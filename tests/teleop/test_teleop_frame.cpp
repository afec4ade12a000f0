// The frame of the teleoperation classes: re-tagging, index and range checks,
// the scoped log level, the 1 ms loop with its task layout and failing-step
// policy, the destruction steps, and the step's mode check.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <variant>
#include <vector>

#include "teleop/client/tags.h"
#include "teleop/frame.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/mode_verdict.h"
#include "teleop/side.h"
#include "step_time_util.h"
#include "tests/common/malloc_counter.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

namespace frame = qev::frame;
using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;

const char* const kTag = "[oxbrin::qev::Demo::Op]";

TEST(TeleopFrame, RetagTextReplacesEverythingUpToTheFirstBracket) {
  const std::pair<const char*, const char*> cases[] = {
      {"[oxbrin::zul::Robot::SetMaxContactWrench] Robot is not in an applicable control mode",
       "[oxbrin::qev::Demo::Op] Robot is not in an applicable control mode"},
      {"no bracket here", "[oxbrin::qev::Demo::Op]no bracket here"},
      {"", "[oxbrin::qev::Demo::Op]"},
      {"[a] x [b] y", "[oxbrin::qev::Demo::Op] x [b] y"},
      {"prefix] rest", "[oxbrin::qev::Demo::Op] rest"},
      {"[only]", "[oxbrin::qev::Demo::Op]"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame::RetagText(kTag, c.first), c.second) << c.first;
}

// What Retagged lets out: the dynamic type's name and the text.
template <typename Fn>
std::pair<std::string, std::string> Outcome(Fn&& fn, unsigned set = frame::kRetagAll) {
  try {
    frame::Retagged(kTag, std::forward<Fn>(fn), set);
  } catch (const std::exception& e) {
    return {typeid(e).name(), e.what()};
  }
  return {"none", ""};
}

TEST(TeleopFrame, RetaggedRethrowsThePlainTypeOfTheCatchClause) {
  const std::string tagged = "[oxbrin::qev::Demo::Op] bad";
  using P = std::pair<std::string, std::string>;
  auto name = [](const std::type_info& t) { return std::string(t.name()); };

  EXPECT_EQ(Outcome([] { throw std::invalid_argument("[x] bad"); }),
            P(name(typeid(std::invalid_argument)), tagged));
  EXPECT_EQ(Outcome([] { throw std::logic_error("[x] bad"); }),
            P(name(typeid(std::logic_error)), tagged));
  EXPECT_EQ(Outcome([] { throw std::runtime_error("[x] bad"); }),
            P(name(typeid(std::runtime_error)), tagged));
  // Derived logic errors come out as plain std::logic_error.
  EXPECT_EQ(Outcome([] { throw std::out_of_range("[x] bad"); }),
            P(name(typeid(std::logic_error)), tagged));
  EXPECT_EQ(Outcome([] { throw std::length_error("[x] bad"); }),
            P(name(typeid(std::logic_error)), tagged));
  EXPECT_EQ(Outcome([] { throw std::system_error(std::error_code(), "[x] bad"); }).first,
            name(typeid(std::runtime_error)));
  // Other types pass unchanged.
  EXPECT_EQ(Outcome([] { std::get<int>(std::variant<int, double>(1.0)); }).first,
            name(typeid(std::bad_variant_access)));

  // A subset without logic errors lets a std::logic_error pass as it was.
  const unsigned no_logic = frame::kRetagInvalidArgument | frame::kRetagRuntime;
  EXPECT_EQ(Outcome([] { throw std::out_of_range("[x] bad"); }, no_logic),
            P(name(typeid(std::out_of_range)), "[x] bad"));
  EXPECT_EQ(Outcome([] { throw std::invalid_argument("[x] bad"); }, no_logic),
            P(name(typeid(std::invalid_argument)), tagged));
  EXPECT_EQ(Outcome([] { throw std::runtime_error("[x] bad"); }, frame::kRetagLogic),
            P(name(typeid(std::runtime_error)), "[x] bad"));
  // Without its own entry a std::invalid_argument falls to the logic clause.
  EXPECT_EQ(Outcome([] { throw std::invalid_argument("[x] bad"); }, frame::kRetagLogic),
            P(name(typeid(std::logic_error)), tagged));

  EXPECT_EQ(frame::Retagged(kTag, [] { return 42; }), 42);
}

TEST(TeleopFrame, IndexAndRangeChecks) {
  EXPECT_NO_THROW(frame::CheckIndex(kTag, 1, 2));
  ExpectThrowText<std::invalid_argument>(
      [] { frame::CheckIndex("[oxbrin::qev::JointTeleopLAN::fault]", 2, 2); },
      "[oxbrin::qev::JointTeleopLAN::fault] Input parameter [idx] is outside the valid range");
  for (unsigned idx : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_THROW(frame::CheckIndex(kTag, idx, 0), std::invalid_argument) << idx;
  }

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double ok : {0.0, 0.5, 1.0}) EXPECT_NO_THROW(frame::CheckRange(kTag, "t", ok, 0, 1));
  for (double bad : {-1e-12, 1.0000001, nan, inf, -inf}) {
    ExpectThrowText<std::invalid_argument>([&] { frame::CheckRange(kTag, "t", bad, 0, 1); },
                                           "[oxbrin::qev::Demo::Op] t");
  }
  // An infinite upper bound does not let infinity through.
  EXPECT_THROW(frame::CheckRange(kTag, "t", inf, 0, inf), std::invalid_argument);
}

TEST(TeleopFrame, ScopedLogLevelRestoresOnEveryPath) {
  const auto before = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);
  {
    frame::ScopedLogLevel quiet(spdlog::level::warn);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
    quiet.Set(spdlog::level::err);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::err);
  }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  try {
    frame::ScopedLogLevel quiet(spdlog::level::err);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  spdlog::set_level(before);
}

TEST(TeleopFrame, ScopedLogLevelEndsByItsRule) {
  // The two rules: the level found comes back, or info whatever was found;
  // both also when an exception leaves the scope.
  const auto before = spdlog::get_level();
  struct Case {
    frame::LevelAtExit rule;
    spdlog::level::level_enum found, expected;
  };
  const Case cases[] = {
      {frame::LevelAtExit::kRestore, spdlog::level::debug, spdlog::level::debug},
      {frame::LevelAtExit::kRestore, spdlog::level::warn, spdlog::level::warn},
      {frame::LevelAtExit::kInfo, spdlog::level::debug, spdlog::level::info},
      {frame::LevelAtExit::kInfo, spdlog::level::warn, spdlog::level::info},
  };
  for (const Case& c : cases) {
    for (bool fail : {false, true}) {
      spdlog::set_level(c.found);
      try {
        frame::ScopedLogLevel quiet(spdlog::level::err, c.rule);
        EXPECT_EQ(spdlog::get_level(), spdlog::level::err);
        if (fail) throw std::runtime_error("x");
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(spdlog::get_level(), c.expected) << static_cast<int>(c.rule) << " " << fail;
    }
  }
  spdlog::set_level(before);
}

TEST(TeleopFrame, OperationTagsAreMadeAtCompileTimeAndAtRunTimeAlike) {
  namespace tag = qev::tag;
  static constexpr auto kStart = tag::Op(tag::kJointTeleopLAN, "Start");
  static_assert(kStart.c_str()[0] == '[', "made at compile time");
  EXPECT_STREQ(kStart, "[oxbrin::qev::JointTeleopLAN::Start]");
  EXPECT_STREQ(tag::Op(tag::kTransparentWAN, "SetNullSpacePosture"),
               "[oxbrin::qev::TransparentCartesianTeleopWAN::SetNullSpacePosture]");
  EXPECT_EQ(tag::Op(tag::kDeviceTeleopLan, "X") + " text",
            "[oxbrin::qev::DeviceTeleopLan::X] text");
  for (const char* cls : {tag::kJointTeleopLAN, tag::kJointTeleopWAN, tag::kCartesianTeleopLAN,
                          tag::kDeviceTeleopLan, tag::kTransparentLAN, tag::kTransparentWAN}) {
    std::string expected(cls);
    expected.insert(expected.size() - 1, "::Init");
    EXPECT_EQ(frame::OpTag(cls, "Init"), expected);
  }
  // A class tag without its closing bracket, or none at all.
  EXPECT_STREQ(tag::Op("[a", "b"), "[a::b]");
  EXPECT_EQ(frame::OpTag("[a", "b"), "[a::b]");
  EXPECT_EQ(frame::OpTag("", "b"), "::b]");
}

// ---- the failing-step policies ------------------------------------------------

using frame::StepFault;

const std::string kLan = qev::tag::kTransparentLAN;
const std::string kWan = qev::tag::kTransparentWAN;
const std::string kDemo = "[oxbrin::qev::Demo]";

void ThrowStepFault(StepFault kind) {
  switch (kind) {
    case StepFault::kNonFinite:
      throw qev::rt::NonFiniteTargets(kDemo + " Targets of robot S not finite");
    case StepFault::kInvalidArgument:
      throw std::invalid_argument("[oxbrin::zul::Robot::X] bad value");
    case StepFault::kLogic:
      throw std::logic_error("[oxbrin::zul::Robot::X] wrong mode");
    case StepFault::kRuntime:
      throw std::runtime_error("[oxbrin::zul::Robot::X] no reply");
    case StepFault::kException:
      throw std::bad_alloc();
    case StepFault::kUnknown:
      throw 42;
  }
}

struct StepFaultOutcome {
  bool passed_on = false;
  bool halted = false;
  std::vector<std::string> lines;  // all at warning level
};

// Throws each kind in turn at the step times `at_ns`, handled by one
// StepFaults of `policy`.
StepFaultOutcome RunStepFaults(const frame::StepFaultPolicy& policy, const std::string& tag,
                               const std::vector<std::pair<StepFault, std::int64_t>>& at_ns) {
  frame::StepFaults faults(tag.c_str(), policy);
  StepFaultOutcome out;
  LogCapture log;
  for (const auto& [kind, now] : at_ns) {
    try {
      try {
        ThrowStepFault(kind);
      } catch (...) {
        faults.Handle(now, [&] { out.halted = true; });
      }
    } catch (...) {
      out.passed_on = true;
    }
  }
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.first, spdlog::level::warn) << l.second;
    out.lines.push_back(l.second);
  }
  return out;
}

TEST(TeleopFrame, FailingStepPolicyOfEachClassByKind) {
  // Per class, per kind (in StepFault's order): passed on, halted, lines.
  struct Expect {
    bool passed_on, halted;
    std::vector<std::string> lines;
  };
  struct Case {
    const char* name;
    const frame::StepFaultPolicy& policy;
    std::string tag;
    std::array<Expect, frame::kStepFaultKinds> by_kind;
  };
  const std::string reinit = " Please reinitialize and start again.";
  const std::string targets = " Targets of robot S not finite";
  const std::string lan_step = kLan + " Exception occurred. Try reinitialize and start again";
  const std::string wan_step = kWan + " Exception occurred.";
  const std::string wan_other = kWan + " Exception occurred. Try reinitialize and start again";
  // clang-format off
  const Case cases[] = {
      // The joint, Cartesian and device classes: the unit halts; the text as it is.
      {"loop", frame::kLoopStepFaults, kDemo, {{
          {false, true, {kDemo + targets, kDemo + reinit}},
          {false, true, {"[oxbrin::zul::Robot::X] bad value"}},
          {false, true, {"[oxbrin::zul::Robot::X] wrong mode"}},
          {false, true, {"[oxbrin::zul::Robot::X] no reply"}},
          {false, true, {"std::bad_alloc"}},
          {false, true, {kDemo + " Unknown exception"}}}}},
      // The transparent LAN client's cycle: the pair stops, the text re-tagged;
      // what it does not catch goes on to the pair's guard.
      {"lan cycle", frame::kTransparentLanCycleFaults, kLan, {{
          {false, true, {kLan + targets, kLan + reinit}},
          {false, true, {kLan + " bad value", kLan + reinit}},
          {false, true, {kLan + " wrong mode", kLan + reinit}},
          {false, true, {kLan + " no reply", kLan + " Poor connection with robot control box."}},
          {true, false, {}},
          {true, false, {}}}}},
      // The transparent WAN client's cycle: every kind stops the pair.
      {"wan cycle", frame::kTransparentWanCycleFaults, kWan, {{
          {false, true, {kWan + targets, kWan + reinit}},
          {false, true, {kWan + " bad value"}},
          {false, true, {kWan + " wrong mode", kWan + reinit}},
          {false, true, {kWan + " no reply",
                         kWan + " Unstable connection detected with the robot control box."}},
          {false, true, {wan_other}},
          {false, true, {wan_other}}}}},
      // The transparent classes' guard around a pair's step: one line, and
      // the next tick steps on.
      {"lan pair", frame::kTransparentLanPairFaults, kLan, {{
          {false, false, {lan_step}}, {false, false, {lan_step}}, {false, false, {lan_step}},
          {false, false, {lan_step}}, {false, false, {lan_step}}, {false, false, {lan_step}}}}},
      {"wan pair", frame::kTransparentWanPairFaults, kWan, {{
          {false, false, {wan_step}}, {false, false, {wan_step}}, {false, false, {wan_step}},
          {false, false, {wan_step}}, {false, false, {wan_step}}, {false, false, {wan_step}}}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < frame::kStepFaultKinds; ++k) {
      const StepFault kind = static_cast<StepFault>(k);
      const StepFaultOutcome out = RunStepFaults(c.policy, c.tag, {{kind, 0}});
      const Expect& e = c.by_kind[k];
      EXPECT_EQ(out.passed_on, e.passed_on) << c.name << " kind " << k;
      EXPECT_EQ(out.halted, e.halted) << c.name << " kind " << k;
      EXPECT_EQ(out.lines, e.lines) << c.name << " kind " << k;
    }
  }
}

TEST(TeleopFrame, FailingStepLinesKeepTheirClassRateLimits) {
  // Within one second: the WAN cycle writes each kind's lines once (a run of
  // non-finite targets shares the logic errors' limit); the pair guards
  // write one line for all kinds; the loop and the LAN cycle limit nothing
  // (what they report ends the unit or the pair).
  constexpr std::int64_t kMs = 1000000;
  const std::vector<std::pair<StepFault, std::int64_t>> burst = {
      {StepFault::kLogic, 0},           {StepFault::kLogic, 1 * kMs},
      {StepFault::kNonFinite, 2 * kMs}, {StepFault::kInvalidArgument, 3 * kMs},
      {StepFault::kRuntime, 4 * kMs},   {StepFault::kUnknown, 5 * kMs},
      {StepFault::kException, 6 * kMs}, {StepFault::kLogic, 1000 * kMs},
  };
  struct Case {
    const char* name;
    const frame::StepFaultPolicy& policy;
    std::size_t lines;
  };
  const Case cases[] = {
      // logic 2, invalid 1, runtime 2, other 1, logic again after a second 2
      {"wan cycle", frame::kTransparentWanCycleFaults, 8},
      {"wan pair", frame::kTransparentWanPairFaults, 2},
      {"lan pair", frame::kTransparentLanPairFaults, 2},
      {"loop", frame::kLoopStepFaults, 9},
      {"lan cycle", frame::kTransparentLanCycleFaults, 12},  // two kinds passed on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunStepFaults(c.policy, kDemo, burst).lines.size(), c.lines) << c.name;
  }
}

TEST(TeleopFrame, BannerAndExitLine) {
  LogCapture log;
  frame::LogBanner();
  frame::LogExit();
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].first, spdlog::level::info);
  EXPECT_EQ(log.lines()[0].second, "| | | | | | | | Oxbrin QEV v1.6 | | | | | | | |");
  EXPECT_EQ(log.lines()[1].second, ">>>>> Oxbrin QEV exited <<<<<");
}

// A loop with two units whose steps count their calls and record the
// priority of the thread they run on.
struct Units {
  std::atomic<int> calls[2] = {{0}, {0}};
  std::atomic<int> priority[2] = {{-1}, {-1}};
  std::atomic<bool> fail[2] = {{false}, {false}};
  std::atomic<bool> odd[2] = {{false}, {false}};

  void Step(unsigned idx) {
    sched_param p{};
    int policy = 0;
    pthread_getschedparam(pthread_self(), &policy, &p);
    priority[idx] = p.sched_priority;
    ++calls[idx];
    if (odd[idx]) throw 7;
    if (fail[idx]) throw std::runtime_error("[oxbrin::qev::Demo] robot gone");
  }
};

TEST(TeleopFrameLoop, TasksPerUnitAndFailingStepsHaltOnlyTheirUnit) {
  SKIP_WITHOUT_SCHEDULER();
  Units u;
  frame::TeleopLoop loop("[oxbrin::qev::Demo]", 2);
  EXPECT_FALSE(loop.exists());
  EXPECT_NO_THROW(loop.Stop());  // no scheduler: nothing to stop

  {
    LogCapture log;
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::debug);
    loop.Start([&u](unsigned i, const oxbrin::qev::rt::StepTime&) { u.Step(i); });
    spdlog::set_level(level);
    const int top = sched_get_priority_max(SCHED_FIFO) - 1;
    const auto added = log.matching("Added task");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].second,
              "[oxbrin::zul::Scheduler::AddTask] Added task [StepTeleop[0]] (Interval: 1ms | "
              "Priority: " + std::to_string(top) + " | CPU affinity: -1)");
    EXPECT_EQ(added[1].second,
              "[oxbrin::zul::Scheduler::AddTask] Added task [StepTeleop[1]] (Interval: 1ms | "
              "Priority: " + std::to_string(top - 1) + " | CPU affinity: -1)");
    ASSERT_TRUE(WaitFor([&] { return u.calls[0] > 20 && u.calls[1] > 20; }, 5.0));
    EXPECT_EQ(u.priority[0].load(), top);
    EXPECT_EQ(u.priority[1].load(), top - 1);
  }
  EXPECT_TRUE(loop.running());

  // Unit 1 fails: one warning with the error's text, unit 1 halted, unit 0 runs on.
  LogCapture log;
  u.fail[1] = true;
  ASSERT_TRUE(WaitFor([&] { return loop.halted(1); }, 2.0));
  const int frozen = u.calls[1];
  const int before0 = u.calls[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(u.calls[1].load(), frozen);
  EXPECT_GT(u.calls[0].load(), before0 + 100);
  EXPECT_FALSE(loop.halted(0));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, spdlog::level::warn);
  EXPECT_EQ(log.lines()[0].second, "[oxbrin::qev::Demo] robot gone");

  // Something that is no std::exception: the class's tag and "Unknown exception".
  log.clear();
  u.odd[0] = true;
  ASSERT_TRUE(WaitFor([&] { return loop.halted(0); }, 2.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second, "[oxbrin::qev::Demo] Unknown exception");

  // A new Start re-arms both units; the old tasks are gone.
  u.odd[0] = false;
  u.fail[1] = false;
  loop.Start([&u](unsigned i, const oxbrin::qev::rt::StepTime&) { u.Step(i); });
  EXPECT_FALSE(loop.halted(0));
  EXPECT_FALSE(loop.halted(1));
  const int restart = u.calls[1];
  ASSERT_TRUE(WaitFor([&] { return u.calls[1] > restart + 20; }, 5.0));

  loop.Stop();
  EXPECT_FALSE(loop.running());
  const int stopped0 = u.calls[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(u.calls[0].load(), stopped0);
  ExpectThrowText<std::logic_error>([&] { loop.Stop(); },
                                    "[oxbrin::zul::Scheduler::Stop] Tasks not started");

  // Destruction after Stop: no error line, the exit line last.
  log.clear();
  frame::ShutDown("[oxbrin::qev::Demo]", loop);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second, ">>>>> Oxbrin QEV exited <<<<<");
}

TEST(TeleopFrameLoop, ShutDownStopsRunningTasksAndReportsAFailingStopOnce) {
  SKIP_WITHOUT_SCHEDULER();
  Units u;
  frame::TeleopLoop loop("[oxbrin::qev::Demo]", 1);
  loop.Start([&u](unsigned i, const oxbrin::qev::rt::StepTime&) { u.Step(i); });
  ASSERT_TRUE(WaitFor([&] { return u.calls[0] > 5; }, 5.0));

  // A failing first step skips the task stop and is logged with the class's tag.
  LogCapture log;
  frame::ShutDown("[oxbrin::qev::Demo]", loop,
                  [] { throw std::logic_error("[oxbrin::zul::Robot::Stop] Robot is gone"); });
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].first, spdlog::level::err);
  EXPECT_EQ(log.lines()[0].second, "[oxbrin::qev::Demo] Robot is gone");
  EXPECT_EQ(log.lines()[1].second, ">>>>> Oxbrin QEV exited <<<<<");
  EXPECT_TRUE(loop.running());
  log.clear();
  frame::ShutDown("[oxbrin::qev::Demo]", loop, [] { throw 3; });
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].second, "[oxbrin::qev::Demo] Unknown exception");

  // Without a failure the tasks stop before the exit line.
  log.clear();
  frame::ShutDown("[oxbrin::qev::Demo]", loop);
  EXPECT_FALSE(loop.running());
  const int stopped = u.calls[0];
  loop.Release();
  EXPECT_FALSE(loop.exists());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(u.calls[0].load(), stopped);
  ASSERT_EQ(log.lines().size(), 1u);
}

TEST(TeleopFrameLoop, ReleaseJoinsTasksThatStillRun) {
  SKIP_WITHOUT_SCHEDULER();
  Units u;
  {
    frame::TeleopLoop loop("[oxbrin::qev::Demo]", 2);
    loop.Start([&u](unsigned i, const oxbrin::qev::rt::StepTime&) { u.Step(i); });
    ASSERT_TRUE(WaitFor([&] { return u.calls[1] > 5; }, 5.0));
  }  // destroyed while running
  const int after = u.calls[0] + u.calls[1];
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(u.calls[0] + u.calls[1], after);
}

// One robot per unit, as the device class has.
struct OneRobotUnit {
  std::array<frame::Side, 1> sides;
};

TEST(TeleopFrameModeCheck, AMismatchAwaitsItsCauseOnTheStepsClock) {
  // The robot's box stopped the arm (it rests in IDLE) and says why in its
  // event log only 300 ms of steps later (a loaded machine held the sample
  // up): the step's check waits (the step streams nothing) and calls the
  // mismatch once the cause is known, the cause said first; with no event
  // ever, at the longer bound. A waiting check allocates nothing. Steps on a
  // scripted clock, paced to the real time.
  struct Case {
    const char* what;
    int event_step;   // the step before which the box's event is in the log; -1: never
    int called_step;  // the step whose check raises the mismatch
  };
  const int bound_step = static_cast<int>(qev::rt::kModeCauseWaitNs / qev::rt::kNsPerMs);
  const Case cases[] = {
      {"the box's event 300 ms after the mode", 300, 300},
      {"no event ever", -1, bound_step},
  };
  const char* const tag = "[oxbrin::qev::DeviceTeleopLan]";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::SimRobots sims;
    std::string sn;
    sim::SimRobot& box = sims.Add("Tolva4", &sn);
    frame::RobotUnits<OneRobotUnit> units(tag, 1, [] {});
    auto unit = std::make_unique<OneRobotUnit>();
    frame::ConnectSide(unit->sides[0], sn, test::kLoopback);
    const std::shared_ptr<zul::Robot> robot = unit->sides[0].robot;
    units.Add(std::move(unit));
    box.Enable();  // operational: no fault or e-stop to name
    ASSERT_TRUE(WaitFor([&] { return robot->operational(); }, 5.0));
    ASSERT_NE(robot->mode(), zul::Mode::RT_CARTESIAN_MOTION_FORCE);
    const std::string cause =
        std::string(tag) + " Robot [" + sn +
        "]: its box lost this client's heartbeat and stopped real-time motion";
    LogCapture log;
    zul::RobotStates states;
    const qev::rt::StepTime first = qev::rt::StepTime::Now();
    int called = -1;
    std::size_t causes_before_call = 0;
    long waiting_allocations = 0;
    for (int s = 0; s <= bound_step + 100 && called < 0; ++s) {
      if (s == k.event_step) {
        box.EmitEvent(2, 2001, "Client heartbeat lost", "Real-time motion stopped");
        ASSERT_TRUE(test::EventRelayed(*robot, "Client heartbeat lost"));
      }
      const qev::rt::StepTime t = test::OnTimeStep(first, s);
      test::SleepUntilNs(t.now_ns);
      OneRobotUnit& u = units.unit(0);
      robot->states(states);
      units.WatchStates(u.sides[0], states, t);
      try {
        const long before = g_allocations;
        g_armed = true;
        const bool waits = units.CheckRobots(0, zul::Mode::RT_CARTESIAN_MOTION_FORCE, t);
        g_armed = false;
        waiting_allocations += g_allocations - before;
        ASSERT_TRUE(waits) << "a robot out of its mode passed at step " << s;
      } catch (const std::runtime_error& e) {
        g_armed = false;
        called = s;
        causes_before_call = log.matching(cause).size();
        EXPECT_EQ(e.what(), std::string(tag) + " " + frame::kModeMismatch);
      }
    }
    EXPECT_EQ(called, k.called_step);
    EXPECT_EQ(causes_before_call, k.event_step >= 0 ? 1u : 0u) << "the cause, said once, first";
#ifndef OXBRIN_NO_MALLOC_HOOK
    ASSERT_TRUE(AllocationsCounted());
    EXPECT_EQ(waiting_allocations, 0) << "allocations of the waiting checks";
#endif
  }
}

}  // namespace
}  // namespace oxbrin
