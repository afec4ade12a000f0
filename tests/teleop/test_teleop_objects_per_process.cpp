// One process builds and deletes teleoperation objects one after the other,
// each with its own robot clients of the same two simulated robots: whatever
// an object and its robots held is given back, so the 100th object connects
// like the first. (JointTeleopLAN: its construction is the robots' own, with
// no model and no scheduler to start, so a hundred of them stay cheap.)

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "teleop/joint_teleop_lan.h"
#include "teleop_test_util.h"

namespace {

using oxbrin::qev::JointTeleopLAN;
using oxbrin::test::kLoopback;
using oxbrin::test::SimRobots;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(TeleopObjectsPerProcess, HundredObjectsWithTheirRobotsOneAfterTheOther) {
  SimRobots sims;
  std::string leader, follower;
  sims.Add("Tolva4s", &leader);
  sims.Add("Tolva4s", &follower);
  for (int n = 1; n <= 100; ++n) {
    try {
      JointTeleopLAN t(Pairs{{leader, follower}}, kLoopback);
      ASSERT_TRUE(t.instances(0).first->connected()) << "object " << n;
      ASSERT_TRUE(t.instances(0).second->connected()) << "object " << n;
    } catch (const std::exception& e) {
      FAIL() << "object " << n << ": " << e.what();
    }
  }
}

}  // namespace
