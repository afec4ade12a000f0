// The guards of a side: the repulsive wrench (elbow and wrist sigmoids, by
// hand), the joint-limit guard's lock decisions on a small hand-made
// geometry, the '-|' pose, the rate-limited warnings and the joint-speed guard.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "control_laws_fixture.h"
#include "robot_test_util.h"
#include "teleop/client/guards.h"

namespace {

using namespace control_laws_test;
using oxbrin::qev_client::ComputeRepulsiveWrench;
using oxbrin::qev_client::IsJntVelLarge;
using oxbrin::qev_client::JntLimitAvoidance;
using oxbrin::qev_client::Vector6d;
using oxbrin::test::LogCapture;

constexpr bool kQuietCycle = false;  // a step not let to warn

// Arm stretched along x from a shoulder at (0, 0, 0.3): link6 `d` from the
// shoulder, the TCP 0.1 m beyond it, reference arm length 0.8 m.
void StretchArm(RobotSide& s, double d) {
  s.ref_arm_length = 0.8;
  s.link_pos[1] = Eigen::Vector3d(0, 0, 0.3);
  s.link_pos[5] = s.link_pos[1] + Eigen::Vector3d(d, 0, 0);
  s.tcp_pos = s.link_pos[1] + Eigen::Vector3d(d + 0.1, 0, 0);
}

TEST(RepulsiveWrench, ElbowForcePullsTowardTheShoulderAndDampsNearFullStretch) {
  struct Case {
    double margin;
    double design_figure;  // N, -1: none given
  };
  const Case cases[] = {{0.0, 23.8}, {0.025, 12.5}, {0.06, -1}, {0.1, 0.003}};
  for (const Case& c : cases) {
    TestSide t;
    StretchArm(t.side, 0.8 - c.margin);
    t.side.states.tcp_velocity = {0.1, 0.0, -0.2, 1.0, 1.0, 1.0};
    const Vector6d w = ComputeRepulsiveWrench(t.side, kQuietCycle);
    // Logistic of -3 at full stretch and +3 at the zone's inner end (0.05 m).
    const double f = 25.0 / (std::exp(-3.0 + 6.0 * c.margin / 0.05) + 1.0);
    Eigen::Vector3d expected(-f, 0.0, 0.0);
    if (c.margin < 0.05) expected -= 22.5 * Eigen::Vector3d(0.1, 0.0, -0.2);
    EXPECT_NEAR((w.head<3>() - expected).norm(), 0.0, 1e-9) << c.margin;
    if (c.design_figure > 0) {
      EXPECT_NEAR(f, c.design_figure, 0.05 * c.design_figure);
    }
    EXPECT_LT(w.tail<3>().norm(), 1e-30);  // wrist joints at 0, far from their limits
  }
}

TEST(RepulsiveWrench, WristMomentsActAboutEachJointsAxis) {
  const double zone = 10 * kDeg;
  const double at_limit = 3.0 / (std::exp(-3.0) + 1.0);  // logistic at its -3 end
  const double inside = 3.0 / (std::exp(3.0) + 1.0);     // and at its +3 end
  struct Case {
    int joint;  // 5, 6 or 7
    double q;
    bool wrist_singular;
    Eigen::Vector3d moment;
  };
  // Axes: link5's z is world -y, link6's y is world -x, the flange's z is world x.
  const Case cases[] = {
      {5, 2.8, false, {0, at_limit, 0}},                // -2.86 Nm about -y
      {5, 2.8 - zone, false, {0, inside, 0}},          // -0.14 Nm
      {6, 1.3788101090755203, true, {1.5, 0, 0}},      // -1.5 Nm about -x
      {7, -2.8, false, {at_limit, 0, 0}},              // +2.86 Nm about x
      {7, -2.8 + zone, false, {inside, 0, 0}},
  };
  for (std::size_t external : {0u, 1u}) {
    for (const Case& c : cases) {
      TestSide t(SideKind::kLanLeader, external);
      StretchArm(t.side, 0.5);
      t.side.link_rot[4] = Turn(M_PI / 2, {1, 0, 0}).toRotationMatrix();
      t.side.link_rot[5] = Turn(M_PI / 2, {0, 0, 1}).toRotationMatrix();
      t.side.flange_quat = Turn(M_PI / 2, {0, 1, 0});
      t.side.limit_wrist_singular = c.wrist_singular;
      t.side.states.link_position[external + c.joint - 1] = c.q;
      const Vector6d w = ComputeRepulsiveWrench(t.side, kQuietCycle);
      EXPECT_NEAR((w.tail<3>() - c.moment).norm(), 0.0, 1e-9)
          << "A" << c.joint << " at " << c.q << ", " << external << " external axes";
    }
  }
  EXPECT_NEAR(at_limit, 2.86, 0.005);
  EXPECT_NEAR(inside, 0.14, 0.005);
}

TEST(RepulsiveWrench, AJointAtZeroUsesItsLowerLimitSigmoid) {
  TestSide t;
  StretchArm(t.side, 0.5);
  t.side.info.q_lower[4] = -0.1;  // A5
  t.side.info.q_upper[4] = 0.1;
  const Vector6d w = ComputeRepulsiveWrench(t.side, kQuietCycle);
  // Lower zone [-0.1, -0.1 + 10 deg]: 0 lies inside it, near its inner end,
  // so a small positive moment about link5's z axis (identity here).
  const double lo = -0.1, hi = -0.1 + 10 * kDeg;
  const double tau = 3.0 / (std::exp((0.0 - (lo + hi) / 2) * 6.0 / (hi - lo)) + 1.0);
  EXPECT_GT(tau, 1.0);
  EXPECT_NEAR(w[5], tau, 1e-9);
}

// Geometry of the joint-limit guard: shoulder l2 on the base axis, the upper
// arm l2 -> l4 along z, wrist l6 and TCP out along x.
void GuardGeometry(RobotSide& s) {
  s.link_pos[1] = Eigen::Vector3d(0, 0, 0.3);  // l2
  s.link_pos[2] = Eigen::Vector3d(0, 0, 0.5);  // l3
  s.link_pos[3] = Eigen::Vector3d(0, 0, 0.7);  // l4
  s.link_pos[5] = Eigen::Vector3d(0.4, 0, 0.5);  // l6
  s.tcp_pos = Eigen::Vector3d(0.5, 0, 0.3);
  s.last_safe_pose = {0.5, 0, 0.3, 1, 0, 0, 0};
  s.states.link_position[1] = 0.5;  // A2 clear of the '-|' pose (15 deg)
}

bool Locked(const RobotSide& s) { return !s.pose_safe; }

TEST(JointLimitGuard, LocksOnlyWhenTheForcePushesFurtherIntoANearLimit) {
  const double near = 0.1;   // rad from the limit: inside the 10.3 deg zone
  const double clear = 0.2;  // outside it
  struct Case {
    int joint;
    double from_upper;  // q = upper - from_upper; negative: q = lower - from_upper
    Eigen::Vector3d F;
    bool locks;
  };
  // (p x F) . l2 is +0.15 for F = +y: a positive moment about the base axis.
  const Case cases[] = {
      {1, near, {0, 1, 0}, true},
      {1, -near, {0, 1, 0}, false},
      {1, -near, {0, -1, 0}, true},
      {1, clear, {0, 1, 0}, false},
      {2, near, {0, 0, 1}, false},   // along base -> shoulder: free
      {2, -near, {1, 0, 0}, true},   // no part along it: locks
      {2, near, {0, 0, -1}, true},   // back toward the base: locks
      {3, near, {0, 1, 0}, true},    // positive moment about the upper arm
      {3, -near, {0, 1, 0}, false},
      {3, -near, {0, -1, 0}, true},
      {4, near, {1, 0, 0}, false},   // lengthens shoulder -> wrist
      {4, -near, {-1, 0, 0}, true},  // shortens it
      {5, near, {0, 1, 0}, false},   // wrist joints never lock
      {7, -near, {-1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    TestSide t;
    GuardGeometry(t.side);
    const std::size_t j = c.joint - 1;
    t.side.states.link_position[j] =
        c.from_upper > 0 ? 2.8 - c.from_upper : -2.8 - c.from_upper;
    Vector6d wrench;
    wrench << c.F, 0.1, 0.2, 0.3;
    t.side.vb_states.pos = Eigen::Vector3d(1, 2, 3);
    JntLimitAvoidance(t.side, wrench, kQuietCycle);
    EXPECT_EQ(Locked(t.side), c.locks) << "A" << c.joint << " " << c.from_upper << " F "
                                       << c.F.transpose();
    if (c.locks) {
      EXPECT_EQ(wrench, Vector6d::Zero());
      EXPECT_EQ(t.side.vb_states.pos, Eigen::Vector3d(0.5, 0, 0.3));
    } else {
      EXPECT_EQ(wrench.head<3>(), c.F);
    }
  }
}

// The '-|' pose: A2 at 5 deg, A3 turned beyond 70 deg; y3 is link3's y axis.
TEST(JointLimitGuard, StretchedShoulderPoseLetsOnlyForcesAlongTheFreeDirectionMove) {
  const Eigen::Matrix3d rot3 = Turn(0.6, {1, 1, 0}).toRotationMatrix();
  const Eigen::Vector3d y3 = rot3.col(1), x3 = rot3.col(0);
  struct Case {
    double q3_deg;
    Eigen::Vector3d F;
    bool locks;
  };
  const Case cases[] = {
      {80, 2.0 * y3, false},   // within 30 deg of +y3
      {80, 2.0 * x3, true},
      {80, Eigen::Vector3d::Zero(), false},  // no direction: never locks
      {-80, -2.0 * y3, false},  // within 30 deg of -y3
      {-80, 2.0 * y3, true},
      {-80, 2.0 * x3, true},
      {60, 2.0 * x3, false},   // upper arm not turned far enough
  };
  for (const Case& c : cases) {
    TestSide t;
    GuardGeometry(t.side);
    t.side.link_rot[2] = rot3;
    t.side.states.link_position[1] = 5 * kDeg;
    t.side.states.link_position[2] = c.q3_deg * kDeg;
    Vector6d wrench;
    wrench << c.F, 0, 0, 0;
    JntLimitAvoidance(t.side, wrench, kQuietCycle);
    EXPECT_EQ(Locked(t.side), c.locks) << c.q3_deg << " F " << c.F.transpose();
  }
}

TEST(JointLimitGuard, ARoundedCosineAboveOneStillDecides) {
  // Find a force along y3 whose normalised dot product rounds above 1: acos
  // of it would be NaN and the comparison would never lock.
  Eigen::Matrix3d rot3;
  Eigen::Vector3d F;
  bool found = false;
  for (int i = 1; i < 2000 && !found; ++i) {
    rot3 = Turn(0.001 * i, {1, 2, 3}).toRotationMatrix();
    const Eigen::Vector3d y3 = rot3.col(1);
    for (double s : {0.7, 1.3, 3.1, 7.7}) {
      F = s * y3;
      if (F.dot(y3) / (F.norm() * y3.norm()) > 1.0) {
        found = true;
        break;
      }
    }
  }
  ASSERT_TRUE(found);
  TestSide t;
  GuardGeometry(t.side);
  t.side.link_rot[2] = rot3;
  t.side.states.link_position[1] = 5 * kDeg;
  t.side.states.link_position[2] = -80 * kDeg;  // angle 0 <= 150 deg: locks
  Vector6d wrench;
  wrench << F, 0, 0, 0;
  JntLimitAvoidance(t.side, wrench, kQuietCycle);
  EXPECT_TRUE(Locked(t.side));
}

TEST(JointLimitGuard, FollowerHoldsTheLeaderTooButNotTheOtherWayRound) {
  TestSide leader(SideKind::kLanLeader), follower(SideKind::kLanFollower);
  GuardGeometry(leader.side);
  GuardGeometry(follower.side);
  follower.side.states.link_position[0] = 2.7;  // A1 near its upper limit
  Vector6d wrench;
  wrench << 0, 1, 0, 0, 0, 0;  // pushes A1 further in
  JntLimitAvoidance(follower.side, wrench, kQuietCycle, &leader.side);
  EXPECT_TRUE(Locked(follower.side));
  EXPECT_TRUE(Locked(leader.side));

  TestSide leader2(SideKind::kLanLeader), follower2(SideKind::kLanFollower);
  GuardGeometry(leader2.side);
  leader2.side.states.link_position[0] = 2.7;
  wrench << 0, 1, 0, 0, 0, 0;
  JntLimitAvoidance(leader2.side, wrench, kQuietCycle);
  EXPECT_TRUE(Locked(leader2.side));
  EXPECT_FALSE(Locked(follower2.side));
}

TEST(GuardWarnings, PrintOnlyEveryThousandthCycleWithTheSidesWords) {
  auto setup = [](TestSide& t) {
    GuardGeometry(t.side);
    StretchArm(t.side, 0.79);                   // within 0.05 m of full stretch
    t.side.states.link_position[4] = 2.75;      // A5 near its upper limit
    t.side.states.link_position[1] = 5 * kDeg;  // '-|' pose
    t.side.states.link_position[2] = 80 * kDeg;
  };
  struct Case {
    SideKind kind;
    std::vector<std::string> lines;
  };
  const std::string lan = "[oxbrin::qev::TransparentCartesianTeleopLAN]";
  const std::string wan = "[oxbrin::qev::TransparentCartesianTeleopWAN]";
  const Case cases[] = {
      {SideKind::kWan,
       {wan + " Local robot Tolva4-TEST01 is near elbow singularity!",
        wan + " Joint [A5] of local robot Tolva4-TEST01 is near joint upper limit!",
        wan + " Local robot Tolva4-TEST01 is near '-|' singular pose!"}},
      {SideKind::kLanLeader,
       {lan + " Leader robot Tolva4-TEST01 is near elbow singularity!",
        lan + " Joint [A5] of leader robot Tolva4-TEST01 is near joint upper limit!",
        lan + " leader robot Tolva4-TEST01 is near '-|' singular pose!"}},
      {SideKind::kLanFollower,
       {lan + " Follower robot Tolva4-TEST01 is near elbow singularity!",
        lan + " Joint [A5] of follower robot Tolva4-TEST01 is near joint upper limit!",
        lan + " Follower robot Tolva4-TEST01 is near '-|' singular pose!"}},
  };
  for (const Case& c : cases) {
    TestSide t(c.kind);
    setup(t);
    LogCapture log;
    Vector6d wrench = Vector6d::Zero();
    for (int step = 0; step < 3; ++step) {
      ComputeRepulsiveWrench(t.side, false);
      JntLimitAvoidance(t.side, wrench, false);
    }
    EXPECT_TRUE(log.lines().empty());
    ComputeRepulsiveWrench(t.side, true);
    JntLimitAvoidance(t.side, wrench, true);
    std::vector<std::string> texts;
    for (const auto& l : log.lines()) {
      EXPECT_EQ(l.first, spdlog::level::warn);
      texts.push_back(l.second);
    }
    EXPECT_EQ(texts, c.lines);
  }
}

TEST(JointSpeedGuard, ElbowAtFiftyFivePercentOthersAtSeventyFive) {
  struct Case {
    std::size_t element;  // with one external axis: A4 is element 4
    double share;         // of the 2 rad/s limit, signed
    bool large;
  };
  const Case cases[] = {
      {4, 0.56, true}, {4, -0.56, true}, {4, 0.54, false}, {2, 0.74, false},
      {2, 0.76, true}, {0, 0.76, true},  {7, -0.8, true},  {5, 0.74, false},
  };
  for (const Case& c : cases) {
    TestSide t(SideKind::kWan, 1);
    t.side.states.link_velocity[c.element] = c.share * 2.0;
    EXPECT_EQ(IsJntVelLarge(t.side), c.large) << c.element << " at " << c.share;
  }
}

}  // namespace
