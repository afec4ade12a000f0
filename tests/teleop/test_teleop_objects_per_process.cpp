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
    // Up to three attempts per object: a loaded machine may let a robot miss
    // its connection window once, while a process that has run out of
    // something fails every attempt from some object on.
    std::string failures;
    bool built = false;
    for (int attempt = 0; attempt < 3 && !built; ++attempt) {
      try {
        JointTeleopLAN t(Pairs{{leader, follower}}, kLoopback);
        built = t.instances(0).first->connected() && t.instances(0).second->connected();
      } catch (const std::exception& e) {
        failures += std::string(" | ") + e.what();
      }
    }
    ASSERT_TRUE(built) << "object " << n << failures;
  }
}

}  // namespace
