// What a joint WAN site makes of its peer's values before they reach the
// arm: samples with values that are not finite are dropped, and each joint's
// target stays within the joint limits and the soft-limit zone. Pure
// functions: the same verdict on any machine.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "teleop/joint_wan_law.h"

namespace {

using oxbrin::qev::joint_wan::FollowPeerJoint;
using oxbrin::qev::joint_wan::kWireJoints;
using oxbrin::qev::joint_wan::SampleFinite;
using oxbrin::qev::joint_wan::SoftLimit;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JointTeleopWANPeerValues, EachJointsTargetStaysWithinTheLimitsAndTheSoftZone) {
  // Joint limits [-1, 1]; the step's target is 0.3 on entry, its velocity 0.
  struct Case {
    const char* name;
    double q;  // where the arm stands
    SoftLimit soft;
    double peer_q, peer_dq;
    double target, vel;  // afterwards
  };
  const SoftLimit off{};
  const SoftLimit zone{true, 0.1};
  const Case cases[] = {
      {"WithinTheLimitsFollowed", 0.0, off, 0.5, 0.2, 0.5, 0.2},
      {"OnTheLimitFollowed", 0.0, off, 1.0, 0.2, 1.0, 0.2},
      {"PastTheUpperLimitStopsThereWithoutVelocity", 0.0, off, 1.2, 0.4, 1.0, 0.0},
      {"PastTheLowerLimitStopsThereWithoutVelocity", 0.0, off, -1.3, -0.4, -1.0, 0.0},
      {"ArmOutsideTheSoftZoneFollows", 0.85, zone, 0.95, 0.1, 0.95, 0.1},
      {"ArmInTheUpperSoftZoneHolds", 0.95, zone, 0.5, -0.1, 0.3, 0.0},
      {"ArmInTheLowerSoftZoneHolds", -0.95, zone, -0.5, 0.1, 0.3, 0.0},
      {"ArmOnTheSoftZonesEdgeHolds", 0.9, zone, 0.5, -0.1, 0.3, 0.0},
      {"ArmInTheSoftZoneHoldsAPeerPastTheLimit", 0.95, zone, 1.5, 0.1, 0.3, 0.0},
      {"ArmPositionNotFiniteHoldsWithTheSoftLimit", kNaN, zone, 0.5, 0.1, 0.3, 0.0},
      {"SoftLimitOffArmAtTheLimitFollows", 1.0, off, 0.5, -0.1, 0.5, -0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double target = 0.3, vel = 0.0;
    FollowPeerJoint(c.q, -1.0, 1.0, c.soft, c.peer_q, c.peer_dq, target, vel);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(vel, c.vel);
  }
}

TEST(JointTeleopWANPeerValues, ASampleWithAValueThatIsNotFiniteIsDropped) {
  teleop_msgs::msg::JointTeleopData d;
  for (std::size_t i = 0; i < kWireJoints; ++i) {
    d.positions()[i] = 0.1f * static_cast<float>(i);
    d.velocities()[i] = -0.1f;
  }
  EXPECT_TRUE(SampleFinite(d));
  for (std::size_t i = 0; i < kWireJoints; ++i) {
    for (double bad : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE("joint " + std::to_string(i) + " value " + std::to_string(bad));
      teleop_msgs::msg::JointTeleopData p = d;
      p.positions()[i] = static_cast<float>(bad);
      EXPECT_FALSE(SampleFinite(p));
      teleop_msgs::msg::JointTeleopData v = d;
      v.velocities()[i] = static_cast<float>(bad);
      EXPECT_FALSE(SampleFinite(v));
    }
  }
}

}  // namespace
