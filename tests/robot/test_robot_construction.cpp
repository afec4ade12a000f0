// Constructing a robot against a simulated control box that misbehaves, or
// against no box at all: the exact failure of each construction step.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"
#include "zul_msgs/msg/RPCReply.h"

namespace oxbrin {
namespace {

using sim::ReplyRule;
using test::ThrownText;

const char kNoInfo[] = "[oxbrin::zul::Robot] Failed to obtain robot information";

TEST(RobotConstruction, NoRobotAnswering) {
  const std::string serial = test::UniqueSerial("Tolva4", '_');
  std::string normalised = serial;
  normalised[normalised.find('_')] = '-';
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { zul::Robot robot(serial, test::kLoopback); }),
            "[oxbrin::zul::Robot] Failed to connect to [" + normalised +
                "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; "
                "b) Ethernet connection with the target robot is established; c) The specified "
                "serial number of the target robot is correct; d) No firewall is active or this "
                "ZUL program is whitelisted; e) ZUL version is compatible with the target "
                "robot's software version");
}

TEST(RobotConstruction, ServerVersionMustEqualTheClientVersion) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  const std::string given = " " + sim.serial_number();
  for (const std::string version : {"v1.9.1", ""}) {
    sim.SetVersion(version);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { zul::Robot robot(given, test::kLoopback); }),
              "[oxbrin::zul::Robot] Version of this client is incompatible with robot [" +
                  sim.serial_number() + "]")
        << version;
  }
  sim.SetVersion("v1.9");
  sim.SetReplyRule(wire::proc::kServerVersion, ReplyRule::Fail());
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { zul::Robot robot(given, test::kLoopback); }),
            "[oxbrin::zul::Robot] Failed to sync server version");
  // The version is checked before the information is asked for.
  EXPECT_EQ(sim.request_count(wire::proc::kRobotInfo), 0u);
}

TEST(RobotConstruction, BadRobotInformationIsRefused) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  struct Case {
    const char* what;
    ReplyRule rule;
    std::string text;
  };
  Case cases[] = {
      {"one float short", ReplyRule::Corrupt(), kNoInfo},
      {"negative counts that add up",
       ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) { r.int_container({-1, 8, 7, 1}); }), kNoInfo},
      {"arm joints differ from the model",
       ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) {
         r.int_container({1, 6, 7, 1});  // floats still 4 x 7
       }),
       kNoInfo},
      {"a zero speed limit",
       ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) { r.float_container()[2 * 7 + 3] = 0.f; }),
       "[oxbrin::zul::Robot] One or more robot joint limits received from server are invalid"},
  };
  for (Case& c : cases) {
    sim.SetReplyRule(wire::proc::kRobotInfo, c.rule);
    EXPECT_EQ(ThrownText<std::exception>([&] { zul::Robot robot(sim.serial_number(), test::kLoopback); }),
              c.text)
        << c.what;
  }
}

TEST(RobotConstruction, CorvaniHConnectsAndIsThenRefused) {
  sim::SimRobot sim(test::UniqueSerial("CorvaniH"));
  EXPECT_EQ(ThrownText<std::logic_error>(
                [&] { zul::Robot robot(sim.serial_number(), test::kLoopback); }),
            "[oxbrin::zul::Robot] Unsupported robot model");
  EXPECT_EQ(sim.request_count(wire::proc::kRobotInfo), 1u);
}

TEST(RobotConstruction, LiteRobotHasNoMonitorsHeartbeatOrEventLog) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  test::LogCapture capture;
  zul::Robot robot(sim.serial_number(), test::kLoopback, /*verbose=*/false, /*lite=*/true);
  EXPECT_TRUE(robot.lite());
  EXPECT_EQ(robot.info().DoF, 7u);
  const auto lines = capture.matching("[oxbrin::zul::Robot] This lite instance has limited functionalities");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_FALSE(sim.WaitForHeartbeat(0.3));
  EXPECT_FALSE(robot.connected());
  sim.EmitEvent(3, 1, "not seen");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(robot.event_log().empty());
  EXPECT_FALSE(robot.reached_timeliness_failure_limit());
  // The motion-command publisher of a lite robot was never created: a
  // publish reports failure instead of touching a missing writer.
  capture.clear();
  EXPECT_EQ(robot.impl().client->motion_cmds_pub().Publish().value, kGeneralFault);
  EXPECT_EQ(capture.matching("[oxbrin::zul::Robot] Failed to publish motion commands message").size(), 1u);
}

}  // namespace
}  // namespace oxbrin
