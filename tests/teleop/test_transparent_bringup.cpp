// Bring-up of one robot for transparent teleoperation against a simulated
// robot: the enable step's lines and errors per variant, sensor zeroing that
// ends (also when the robot faults), the switch to real-time Cartesian mode,
// and the log level left at info.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "robot/wire.h"
#include "teleop/client/transparent_bringup.h"
#include "oxbrin_jex_msgs/msg/RPCReply.h"
#include "teleop_test_util.h"

namespace {

using oxbrin::qev_client::BringupRole;
using oxbrin::qev_client::BringupTarget;
using oxbrin::test::kLoopback;
using oxbrin::test::LogCapture;
using oxbrin::test::SimRobots;
using oxbrin::test::ThrownText;
using oxbrin::test::WaitFor;

const std::string kLanInit = "[oxbrin::qev::TransparentCartesianTeleopLAN::Init]";
const std::string kLan = "[oxbrin::qev::TransparentCartesianTeleopLAN]";

struct OneRobot {
  SimRobots sims;
  std::string sn;
  oxbrin::sim::SimRobot* sim = nullptr;
  std::shared_ptr<oxbrin::zul::Robot> robot;

  OneRobot() {
    sim = &sims.Add("Tolva4s", &sn);
    robot = std::make_shared<oxbrin::zul::Robot>(sn, kLoopback);
  }
  BringupTarget Target(BringupRole role) const {
    BringupTarget t;
    t.role = role;
    t.robot = robot;
    t.serial_number = sn;
    t.info_serial_number = robot->info().serial_number;
    return t;
  }
  void Enabled() {
    sim->Enable();
    ASSERT_TRUE(WaitFor([&] { return robot->operational(); }, 5.0));
  }
};

std::vector<std::pair<spdlog::level::level_enum, std::string>> Lines(const LogCapture& log,
                                                                     const std::string& part) {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
  for (const auto& l : log.lines()) {
    if (l.second.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(TransparentBringup, AnOperationalRobotWritesOneLineAndIsNotEnabledAgain) {
  OneRobot r;
  r.Enabled();
  LogCapture log;
  oxbrin::qev_client::EnableRobot(r.Target(BringupRole::kLanLeader));
  const auto lines = Lines(log, "Init]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::info);
  EXPECT_EQ(lines[0].second, kLanInit + " Leader robot " + r.sn + " is already operational");
}

TEST(TransparentBringup, APressedEstopIsReportedPerVariant) {
  struct Case {
    BringupRole role;
    std::string (*text)(const std::string& sn);
    const char* error_line;  // nullptr: none; "": the exception's text
  };
  const Case cases[] = {
      {BringupRole::kLanLeader,
       [](const std::string& sn) {
         return kLanInit + " E-stop of leader robot [" + sn + "] has not been released";
       },
       nullptr},
      {BringupRole::kLanFollower,
       [](const std::string& sn) {
         return kLanInit + " E-stop of follower robot [" + sn + "] has not been released";
       },
       "remote estop not released"},
      {BringupRole::kWan,
       [](const std::string& sn) {
         return "[oxbrin::qev::TransparentCartesianTeleopWAN::Init] E-stop of robot [" + sn +
                "] has not been released";
       },
       ""},
  };
  OneRobot r;
  r.sim->PressEstop(true);
  ASSERT_TRUE(WaitFor([&] { return !r.robot->estop_released(); }, 5.0));
  for (const Case& c : cases) {
    LogCapture log;
    const std::string text = c.text(r.sn);
    EXPECT_EQ(ThrownText<std::runtime_error>(
                  [&] { oxbrin::qev_client::EnableRobot(r.Target(c.role)); }),
              text);
    std::vector<std::string> errors;
    for (const auto& l : log.lines()) {
      if (l.first == spdlog::level::err) errors.push_back(l.second);
    }
    if (c.error_line == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{*c.error_line ? c.error_line : text});
    }
  }
}

TEST(TransparentBringup, AFaultIsClearedThenTheRobotEnabled) {
  OneRobot r;
  r.sim->InjectFault(oxbrin::sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return r.robot->fault(); }, 5.0));
  LogCapture log;
  oxbrin::qev_client::EnableRobot(r.Target(BringupRole::kLanFollower));
  EXPECT_TRUE(r.robot->operational());
  std::vector<std::string> texts;
  for (const auto& l : Lines(log, kLanInit)) texts.push_back(l.second);
  const std::vector<std::string> expected = {
      kLanInit + " Fault occurred on follower robot " + r.sn + ", trying to clear ...",
      kLanInit + " Fault on follower robot " + r.sn + " is cleared",
      kLanInit + " Enabling follower robot " + r.sn + " ...",
      kLanInit + " Follower robot " + r.sn + " is now enabled",
  };
  EXPECT_EQ(texts, expected);
}

TEST(TransparentBringup, SensorZeroingEndsAndLeavesTheLevelAtInfo) {
  OneRobot r;
  r.Enabled();
  r.sim->SetFtSensorBias({3, -2, 1, 0.2, 0.1, -0.1});
  spdlog::set_level(spdlog::level::debug);
  LogCapture log;
  oxbrin::qev_client::ZeroSensor(r.Target(BringupRole::kLanLeader));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  EXPECT_EQ(r.robot->mode(), oxbrin::zul::Mode::NRT_PRIMITIVE_EXECUTION);
  ASSERT_TRUE(WaitFor([&] {
    const auto w = r.robot->states().ext_wrench_in_tcp_raw;
    return std::fabs(w[0]) < 0.05 && std::fabs(w[1]) < 0.05;
  }, 2.0));
  const auto start = Lines(log, "Zeroing force/torque sensors");
  const auto done = Lines(log, "sensor zeroing complete");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].second,
            kLanInit + " Zeroing force/torque sensors, make sure nothing is in contact with the robot " + r.sn);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second, kLanInit + " " + r.sn + " sensor zeroing complete");
}

TEST(TransparentBringup, SensorZeroingEndsWithAnErrorWhenTheRobotFaults) {
  OneRobot r;
  r.Enabled();
  // The fault comes while the zeroing runs: the box faults as it accepts the
  // zeroing (a fixed delay would land in the mode switch or the start on a
  // loaded machine, which fail with texts of their own; a fault after the
  // first poll could come after the zeroing ended).
  std::atomic<bool> faulted{false};
  r.sim->SetOpsReplyHook([&](uint16_t id) {
    if (id == oxbrin::wire::proc::kExecutePrimitive && !faulted.exchange(true)) {
      r.sim->InjectFault(oxbrin::sim::SimFault::kMinor);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = ThrownText<std::runtime_error>(
      [&] { oxbrin::qev_client::ZeroSensor(r.Target(BringupRole::kLanFollower)); });
  r.sim->SetOpsReplyHook({});
  EXPECT_TRUE(faulted.load());
  EXPECT_EQ(text.rfind(kLan + " Robot [" + r.sn + "]", 0), 0u) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // a hang guard
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

TEST(TransparentBringup, SwitchToRealTimeCartesianModeAndRetaggedRefusals) {
  OneRobot r;
  // Not operational: the robot refuses the mode switch; its text arrives
  // under the class's tag, and the level still ends at info.
  const std::string refused = ThrownText<std::logic_error>(
      [&] { oxbrin::qev_client::SwitchRTMode(r.Target(BringupRole::kLanLeader)); });
  EXPECT_EQ(refused.rfind(kLan + " ", 0), 0u) << refused;
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);

  r.Enabled();
  oxbrin::qev_client::SwitchRTMode(r.Target(BringupRole::kLanLeader));
  EXPECT_EQ(r.robot->mode(), oxbrin::zul::Mode::RT_CARTESIAN_MOTION_FORCE);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

// Ctrl-C as the Python host delivers it: the cancellation check throws once
// the interrupt is pending. It ends the enable step's wait for a robot that
// stays not operational and the zeroing step's wait for a primitive that
// never ends, instead of the 10 s and 60 s they last otherwise.
struct Cancelled {};
std::atomic<bool> g_cancel{false};

struct CancelAfter {
  std::thread thread;
  explicit CancelAfter(std::chrono::milliseconds delay) {
    g_cancel = false;
    oxbrin::base::SetCancelCheck([] {
      if (g_cancel.load()) throw Cancelled();
    });
    thread = std::thread([delay] {
      std::this_thread::sleep_for(delay);
      g_cancel = true;
    });
  }
  ~CancelAfter() {
    thread.join();
    oxbrin::base::SetCancelCheck(nullptr);
  }
};

TEST(TransparentBringup, CtrlCEndsTheEnableAndZeroingWaits) {
  OneRobot r;
  // Auto (not External Auto): the robot takes the Enable and stays not
  // operational.
  r.sim->SetOperatingMode(oxbrin::sim::SimOperatingMode::kAuto);
  for (BringupRole role : {BringupRole::kLanLeader, BringupRole::kLanFollower, BringupRole::kWan}) {
    LogCapture log;
    {
      CancelAfter cancel(std::chrono::milliseconds(300));
      EXPECT_THROW(oxbrin::qev_client::EnableRobot(r.Target(role)), Cancelled);
    }
    EXPECT_EQ(Lines(log, "Enabling").size(), 1u);
    EXPECT_TRUE(Lines(log, "is now enabled").empty());
  }

  r.sim->SetOperatingMode(oxbrin::sim::SimOperatingMode::kExternalAuto);
  r.Enabled();
  // Primitive states that never say "terminated".
  r.sim->SetDataReplyRule(oxbrin::wire::jex::kPrimitiveStates,
                          oxbrin::sim::ReplyRule::EditJex([](oxbrin_jex_msgs::msg::RPCReply& rep) {
                            rep.string_container({});
                          }));
  LogCapture log;
  {
    CancelAfter cancel(std::chrono::milliseconds(500));
    EXPECT_THROW(oxbrin::qev_client::ZeroSensor(r.Target(BringupRole::kWan)), Cancelled);
  }
  r.sim->ClearReplyRules();
  EXPECT_TRUE(Lines(log, "sensor zeroing complete").empty());
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

}  // namespace
