// The operations channel tries a silent robot three times, 2 s each, and no more.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "robot/services/zul_client.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace {

using sim::ReplyRule;

TEST(OperationsRetries, ThreeSendsThenGiveUp) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  zul_impl::ZULClient client(test::kLoopback, false);
  client.Init(sim.serial_number(), /*lite=*/true);
  test::LogCapture capture;
  spdlog::set_level(spdlog::level::debug);

  // Two lost replies: the third send is answered.
  sim.SetReplyRule(wire::proc::kServerVersion, ReplyRule::Drop(2));
  std::string version;
  EXPECT_EQ(client.operations_rpc().RequestServerVersion(version).value, kGeneralOK);
  EXPECT_EQ(version, "v1.9");
  EXPECT_EQ(sim.request_count(wire::proc::kServerVersion), 3u);

  // Three lost replies: the call fails after the third send, with one line.
  sim.ClearRequestLog();
  capture.clear();
  sim.SetReplyRule(wire::proc::kServerVersion, ReplyRule::Drop(3));
  version = "kept";
  EXPECT_EQ(client.operations_rpc().RequestServerVersion(version).value, kGeneralFault);
  EXPECT_EQ(version, "kept");
  EXPECT_EQ(sim.request_count(wire::proc::kServerVersion), 3u);
  EXPECT_EQ(capture.matching("Failed to send remote call or server reply timeout").size(), 1u);

  // The data-kit channel sends once and gives up after its 2 s wait.
  capture.clear();
  sim.SetDataReplyRule(wire::jex::kPrimitiveStates, ReplyRule::Drop(1));
  std::vector<std::string> states{"kept"};
  EXPECT_EQ(client.jex_data_rpc().RequestPtStates(states).value, kGeneralFault);
  EXPECT_EQ(states, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(sim.request_count(wire::jex::kPrimitiveStates, true), 1u);
  EXPECT_EQ(capture.matching("Failed to send remote call or server reply timeout").size(), 1u);
  spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace oxbrin
