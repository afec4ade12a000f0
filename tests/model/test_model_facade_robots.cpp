// The robot model on robots other than a plain 7-joint arm, hosted by one
// simulated control box: a Narvelith robot (refused before any request) and an
// arm on a rail (an external axis listed first in every joint vector).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model.h"
#include "robot/robot.h"
#include "sim/sim_box.h"
#include "sim/sim_robot.h"
#include "tests/robot/robot_test_util.h"

namespace oxbrin {
namespace {

// Runs robot models against two simulated robots that share one box and are reached over loopback.
// The box, the clients and the serials are static and set up once for the suite, so what one test
// leaves in them, such as logged requests, is still there for the next. A model is built from a
// live robot, given joint vectors through Update, and then queried for the state it was last
// given. The last test makes its own client for the rail serial, so it can destroy that client
// without touching the shared one.
class ModelFacadeRobots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new sim::SimBox();
    narvelith_serial_ = test::UniqueSerial("Narvelith");
    // The process id keeps this serial apart from that of another test process running at the same
    // time.
    rail_serial_ = "Tolva10-RAIL" + std::to_string(::getpid());
    // Both pointers are borrowed: teardown deletes the clients and the box, not these.
    narvelith_sim_ = &box_->AddRobot(narvelith_serial_);
    rail_sim_ = &box_->AddRobot(rail_serial_);
    narvelith_ = new zul::Robot(narvelith_serial_, test::kLoopback);
    rail_ = new zul::Robot(rail_serial_, test::kLoopback);
  }
  static void TearDownTestSuite() {
    // Reverse order of setup: the clients go while the simulated robots they talk to still exist.
    delete rail_;
    delete narvelith_;
    delete box_;
  }

  static sim::SimBox* box_;
  static std::string narvelith_serial_, rail_serial_;
  static sim::SimRobot* narvelith_sim_;
  static sim::SimRobot* rail_sim_;
  static zul::Robot* narvelith_;
  static zul::Robot* rail_;
};

sim::SimBox* ModelFacadeRobots::box_ = nullptr;
std::string ModelFacadeRobots::narvelith_serial_;
std::string ModelFacadeRobots::rail_serial_;
sim::SimRobot* ModelFacadeRobots::narvelith_sim_ = nullptr;
sim::SimRobot* ModelFacadeRobots::rail_sim_ = nullptr;
zul::Robot* ModelFacadeRobots::narvelith_ = nullptr;
zul::Robot* ModelFacadeRobots::rail_ = nullptr;

TEST_F(ModelFacadeRobots, NarvelithIsRefusedBeforeAnyRequest) {
  // Connecting the client in the suite setup may have logged requests. Clearing them makes the
  // final check cover the model's constructor alone.
  narvelith_sim_->ClearRequestLog();
  try {
    zul::Model model(*narvelith_);
    FAIL() << "a Narvelith model was built";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[oxbrin::zul::Model] Narvelith is not supported");
  }
  EXPECT_TRUE(narvelith_sim_->requests().empty());
}

TEST_F(ModelFacadeRobots, ExternalAxisIsTheFirstCoordinate) {
  const zul::RobotInfo info = rail_->info();
  // One rail coordinate plus seven arm joints. The vector sizes and column indices below depend on
  // this, hence the fatal assertion.
  ASSERT_EQ(info.DoF, 8u);
  ASSERT_EQ(info.DoF_e, 1u);
  zul::Model model(*rail_);
  const auto links = model.link_names();
  EXPECT_NE(std::find(links.begin(), links.end(), "ext_link1"), links.end());

  std::vector<double> q(8, 0.0), dq(8, 0.0);
  model.Update(q, dq);
  const Eigen::Matrix4d at_zero = model.T("flange");
  // Moving coordinate 0 slides the whole arm along the rail (x).
  q[0] = 0.4;
  model.Update(q, dq);
  const Eigen::Matrix4d slid = model.T("flange");
  const Eigen::Matrix3d r_zero = at_zero.topLeftCorner<3, 3>();
  const Eigen::Matrix3d r_slid = slid.topLeftCorner<3, 3>();
  EXPECT_TRUE(r_slid.isApprox(r_zero, 1e-12));
  // The norm ignores the direction of the slide, so this line pins down its length: 0.4 in the
  // coordinate is 0.4 in position.
  EXPECT_NEAR((slid.topRightCorner<3, 1>() - at_zero.topRightCorner<3, 1>()).norm(), 0.4, 1e-12);
  const Eigen::MatrixXd J = model.J("flange");
  ASSERT_EQ(J.cols(), 8);
  EXPECT_NEAR(J.col(0).head<3>().norm(), 1.0, 1e-12);  // prismatic: linear only
  EXPECT_NEAR(J.col(0).tail<3>().norm(), 0.0, 1e-12);
  EXPECT_EQ(model.M().rows(), 8);

  // Seven entries would fit the arm alone; the rail coordinate may not be left out.
  EXPECT_THROW(model.Update(std::vector<double>(7, 0.0), std::vector<double>(7, 0.0)),
               std::invalid_argument);
  const std::array<double, 7> pose = {0.4, 0.0, 0.6, 1.0, 0.0, 0.0, 0.0};
  EXPECT_THROW(model.reachable(pose, std::vector<double>(7, 0.0), false), std::invalid_argument);
  // Whether the pose can be reached is not checked, just that the joint vector has the rail in it
  // too.
  const auto answer = model.reachable(pose, q, false);
  EXPECT_EQ(answer.second.size(), 8u);
}

// A model that outlives its robot keeps its own queries and refuses, with
// its operation's tag, everything that would ask the robot.
TEST_F(ModelFacadeRobots, ModelOutlivingItsRobotRefusesTheRobotsOperations) {
  auto robot = std::make_unique<zul::Robot>(rail_serial_, test::kLoopback);
  zul::Model model(*robot);
  const std::vector<double> q(8, 0.1), dq(8, 0.0);
  model.Update(q, dq);
  const Eigen::Matrix4d before = model.T("flange");
  robot.reset();

  const std::string path =
      ::testing::TempDir() + "model_outlives_robot_" + std::to_string(::getpid()) + ".urdf";
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // SyncURDF is given the path.
  std::ofstream(path) << "<robot name=\"template\"/>\n";
  const std::array<double, 7> pose = {0.4, 0.0, 0.6, 1.0, 0.0, 0.0, 0.0};
  // The op string serves both as trace label and as part of the expected message, so it must match
  // the tag exactly.
  const struct {
    const char* op;
    std::function<void()> call;
  } cases[] = {
      {"Reload", [&] { model.Reload(); }},
      {"reachable", [&] { model.reachable(pose, q, false); }},
      {"configuration_score", [&] { model.configuration_score(); }},
      {"SyncURDF", [&] { model.SyncURDF(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    try {
      c.call();
      // Non-fatal, so the remaining operations are still tried.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("[oxbrin::zul::Model::") + c.op + "] Robot instance no longer exists");
    }
  }
  std::remove(path.c_str());
  model.Update(q, dq);
  EXPECT_TRUE(model.T("flange").isApprox(before, 1e-12));
}

}  // namespace
}  // namespace oxbrin
