// A robot side's state quantities, its link frames from the kinematics and
// the refusal of arms the laws are not written for.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "control_laws_fixture.h"
#include "teleop/client/robot_side.h"

namespace {

using namespace control_laws_test;
using oxbrin::qev_client::AttachEngine;
using oxbrin::qev_client::CheckArmJoints;
using oxbrin::qev_client::DeriveStateQuantities;
using oxbrin::qev_client::UpdateFK;

// The raw values are ten times the filtered ones and the TCP wrenches are negated, so a wrong
// source shows at once: a first component of 1 is filtered world, 10 raw world, -10 raw TCP.
TEST(RobotSide, LeaderAndWanReadTheRawWrenchTheFollowerTheFilteredOne) {
  for (SideKind kind : {SideKind::kWan, SideKind::kLanLeader, SideKind::kLanFollower}) {
    TestSide t(kind);
    auto& s = t.side.states;
    // Poses hold the position, then the quaternion with w first: this one is the identity, while
    // the flange's 0, 1, 0, 0 is a half turn about x, so swapping the two would fail.
    s.tcp_pose = {0.5, 0, 0.3, 1, 0, 0, 0};
    s.flange_pose = {0.5, 0, 0.2, 0, 1, 0, 0};
    s.ext_wrench_in_world = {1, 2, 3, 4, 5, 6};
    s.ext_wrench_in_world_raw = {10, 20, 30, 40, 50, 60};
    s.ext_wrench_in_tcp = {-1, -2, -3, -4, -5, -6};
    s.ext_wrench_in_tcp_raw = {-10, -20, -30, -40, -50, -60};
    DeriveStateQuantities(t.side);

    EXPECT_EQ(t.side.tcp_pos, Eigen::Vector3d(0.5, 0, 0.3));
    EXPECT_EQ(t.side.tcp_quat.coeffs(), Eigen::Quaterniond::Identity().coeffs());
    EXPECT_EQ(t.side.flange_quat.coeffs(), Eigen::Quaterniond(0, 1, 0, 0).coeffs());
    oxbrin::qev_client::Vector6d raw, filtered, tcp_raw;
    raw << 10, 20, 30, 40, 50, 60;
    filtered << 1, 2, 3, 4, 5, 6;
    tcp_raw << -10, -20, -30, -40, -50, -60;
    if (kind == SideKind::kLanFollower) {
      EXPECT_EQ(t.side.ext_wrench, filtered);
      // The follower's TCP wrench stays zero although both TCP inputs are set.
      EXPECT_EQ(t.side.ext_wrench_tcp, oxbrin::qev_client::Vector6d::Zero());
    } else {
      EXPECT_EQ(t.side.ext_wrench, raw);
      EXPECT_EQ(t.side.ext_wrench_tcp, tcp_raw);
    }
  }
}

TEST(RobotSide, LinkFramesFollowTheJointsAndAWrongSizeChangesNothing) {
  TestSide t;
  auto engine = Tolva4Engine();
  AttachEngine(t.side, *engine);
  // Tolva4 at zero: joints along z at 0.155 + 0.21 (link2), then +0.2, the
  // elbow offsets -0.02 and +0.02 in x, +0.19 + 0.195 + 0.19 up to link6.
  UpdateFK(t.side, std::vector<double>(7, 0.0));
  // Index i holds link i+1, so entry 1 is link2 at 0.155 + 0.21 = 0.365. Link4 adds 0.2 + 0.19 to
  // reach 0.755, and link6 adds 0.195 + 0.19 to reach 1.14.
  EXPECT_NEAR((t.side.link_pos[1] - Eigen::Vector3d(0, 0, 0.365)).norm(), 0.0, 1e-12);
  EXPECT_NEAR((t.side.link_pos[3] - Eigen::Vector3d(-0.02, 0, 0.755)).norm(), 0.0, 1e-12);
  EXPECT_NEAR((t.side.link_pos[5] - Eigen::Vector3d(0, 0, 1.14)).norm(), 0.0, 1e-12);
  EXPECT_TRUE(t.side.link_rot[6].isApprox(Eigen::Matrix3d(Turn(M_PI / 2, {0, 1, 0})), 1e-7));

  // Joint 1 turns everything above it about the base's z axis.
  std::vector<double> q(7, 0.0);
  q[0] = M_PI / 2;
  UpdateFK(t.side, q);
  // A quarter turn about z maps (x, y) to (-y, x), so the elbow offset (-0.02, 0) becomes (0,
  // -0.02) and the height stays.
  EXPECT_NEAR((t.side.link_pos[3] - Eigen::Vector3d(0, -0.02, 0.755)).norm(), 0.0, 1e-12);
  // These are copies, not references; otherwise the comparison after the throw would compare the
  // frames with themselves.
  const auto before = t.side.link_pos;
  const auto rot_before = t.side.link_rot;
  EXPECT_THROW(UpdateFK(t.side, std::vector<double>(6, 0.3)), std::invalid_argument);
  EXPECT_EQ(t.side.link_pos, before);
  EXPECT_EQ(t.side.link_rot, rot_before);
}

TEST(RobotSide, ArmsWithOtherThanSevenJointsAreRefused) {
  oxbrin::zul::RobotInfo info;
  info.DoF_m = 7;
  EXPECT_NO_THROW(CheckArmJoints(info, "Tolva4-X1", "[ctx]"));
  // Covers no joints and one to either side of the accepted seven.
  for (uint64_t n : {0u, 6u, 8u}) {
    info.DoF_m = n;
    // The whole text is compared, so the caller's tag, the robot name and the count must all
    // appear in it.
    try {
      CheckArmJoints(info, "Corvani-X1", "[oxbrin::qev::TransparentCartesianTeleopLAN]");
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "[oxbrin::qev::TransparentCartesianTeleopLAN] Robot [Corvani-X1] has " +
                                           std::to_string(n) +
                                           " arm joints, transparent teleoperation needs 7");
    }
  }

  // An engine without the seven arm links, or with another joint count.
  TestSide t;
  oxbrin::zul_impl::RigidBodyModel arm6(model_fixtures::kArm6, oxbrin::zul_impl::ToolDescription{});
  EXPECT_THROW(AttachEngine(t.side, arm6), std::invalid_argument);
  // A refused engine must not stay attached, so the pointer is still null.
  EXPECT_EQ(t.side.engine, nullptr);
  // With six joints declared here too, the count no longer disagrees with the engine, which leaves
  // the absent seventh link as the reason to refuse.
  t.side.info.DoF = 6;
  t.side.info.DoF_m = 6;
  EXPECT_THROW(AttachEngine(t.side, arm6), std::invalid_argument);  // no link7
  EXPECT_EQ(t.side.engine, nullptr);
}

}  // namespace
