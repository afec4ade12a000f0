// The virtual body: its integration against the closed-form solution of a
// damped mass (computed here, not taken from the code), its parameters, the
// target it derives and its lock.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "control_laws_fixture.h"
#include "teleop/client/virtual_body.h"

namespace {

using namespace control_laws_test;
using oxbrin::qev_client::ComputeTargetPose;
using oxbrin::qev_client::ComputeVBPos;
using oxbrin::qev_client::ComputeVBQuat;
using oxbrin::qev_client::InitVBModelParams;
using oxbrin::qev_client::LockVB;
using oxbrin::qev_client::Vector6d;

constexpr double kH = 1e-5;  // sub-step of the integration (s)

// Velocity of a mass m with viscous damping d under a constant force f,
// starting at rest: f/d (1 - e^(-d t / m)).
double DampedVelocity(double f, double d, double m, double t) {
  return f / d * (1.0 - std::exp(-d * t / m));
}

// Position after n sub-steps when each sub-step moves by the velocity at its
// end (the body's position update uses the new velocity).
double DampedPosition(double f, double d, double m, int n) {
  double x = 0.0;
  for (int k = 1; k <= n; ++k) x += DampedVelocity(f, d, m, k * kH) * kH;
  return x;
}

TEST(VirtualBody, TranslationFollowsTheDampedMassAndMatchesTheNumbersOfTheDesign) {
  TestSide t;
  const Eigen::Vector3d F(1.0, 0.0, 0.0);
  ComputeVBPos(t.side, F);
  const double m = 0.1, d = 22.5;
  EXPECT_NEAR(t.side.vb_states.vel.x(), DampedVelocity(1.0, d, m, 1e-3), 1e-12);
  EXPECT_NEAR(t.side.vb_states.pos.x(), DampedPosition(1.0, d, m, 100), 1e-14);
  // The design's figures: 0.00895 m/s and 4.69 um after one 1 ms cycle.
  EXPECT_NEAR(t.side.vb_states.vel.x(), 0.00895, 0.000005);
  EXPECT_NEAR(t.side.vb_states.pos.x(), 4.69e-6, 0.005e-6);
  EXPECT_EQ(t.side.vb_states.vel.y(), 0.0);
  EXPECT_EQ(t.side.vb_states.pos.z(), 0.0);

  for (int cycle = 2; cycle <= 20; ++cycle) ComputeVBPos(t.side, F);
  EXPECT_NEAR(t.side.vb_states.vel.x(), DampedVelocity(1.0, d, m, 20e-3), 1e-11);
  EXPECT_NEAR(t.side.vb_states.pos.x(), DampedPosition(1.0, d, m, 2000), 1e-12);
  EXPECT_NEAR(t.side.vb_states.vel.x(), 0.0440, 0.00005);
}

TEST(VirtualBody, TargetVelocityIsTheScaledBodyVelocity) {
  TestSide t;
  ComputeTargetPose(t.side, Eigen::Vector3d(0.0, -2.0, 0.0), Eigen::Vector3d(0.0, 0.0, 0.5));
  const auto& vb = t.side.vb_states;
  EXPECT_NEAR(vb.vel.y(), DampedVelocity(-2.0, 22.5, 0.1, 1e-3), 1e-12);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(t.side.target_vel[i], 0.3 * vb.vel[i]);
    EXPECT_DOUBLE_EQ(t.side.target_vel[3 + i], 0.3 * vb.ang_vel[i]);
  }
  EXPECT_GT(std::fabs(t.side.target_vel[5]), 0.0);
}

TEST(VirtualBody, SmallForcesAndMomentsMoveNothing) {
  struct Case {
    Eigen::Vector3d force, moment;
    bool moves, turns;
  };
  const Case cases[] = {
      {{0.5, 0, 0}, {0, 0, 0.1}, false, false},
      {{0, 0, -0.5}, {-0.1, 0, 0}, false, false},
      {{0.5000001, 0, 0}, {0, 0, 0.1000001}, true, true},
      {{0, 0.3, 0.4000001}, {0, 0.1000001, 0}, true, true},
  };
  for (const Case& c : cases) {
    TestSide t;
    t.side.vb_states.vel = Eigen::Vector3d(0.01, 0, 0);  // a moving body does not coast
    t.side.vb_states.ang_vel = Eigen::Vector3d(0, 0.02, 0);
    const Eigen::Vector3d pos0 = t.side.vb_states.pos;
    const Eigen::Vector4d quat0 = t.side.vb_states.quat;
    ComputeVBPos(t.side, c.force);
    ComputeVBQuat(t.side, c.moment);
    EXPECT_EQ(t.side.vb_states.pos != pos0, c.moves) << c.force.transpose();
    EXPECT_EQ(t.side.vb_states.quat != quat0, c.turns) << c.moment.transpose();
  }
}

TEST(VirtualBody, ParametersInverseInertiaAndReferenceArmLength) {
  TestSide t;
  auto engine = Tolva4Engine();
  oxbrin::qev_client::AttachEngine(t.side, *engine);
  InitVBModelParams(t.side, 0.75);
  EXPECT_EQ(t.side.vb_params.mass, 0.1);
  EXPECT_EQ(t.shared.scale, 0.3);
  EXPECT_EQ(t.shared.trans_damping, 22.5);
  EXPECT_EQ(t.shared.rot_damping, 0.75);
  // A solid sphere of radius 0.18 m and mass 0.1 kg: I = 2/5 m r^2 on every axis.
  const double inv = 1.0 / (0.4 * 0.1 * 0.18 * 0.18);
  const Eigen::Matrix3d& I = t.side.vb_params.inertia_inv;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(I(i, i), inv, 1e-9);
    EXPECT_NEAR(I(i, i), 771.6, 0.05);
    for (int j = 0; j < 3; ++j) {
      if (i != j) {
        EXPECT_EQ(I(i, j), 0.0);
      }
    }
  }
  // Tolva4 with joint 2 at -1.57 and the others at 0: the joints between
  // link2 and link6 are straight, so the distance is the sum of the URDF's
  // joint offsets along z (0.2 + 0.19 + 0.195 + 0.19; the x offsets -0.02 and
  // +0.02 cancel).
  EXPECT_NEAR(t.side.ref_arm_length, 0.775, 1e-9);
  // The kinematics ran on the reference posture: link2 stays on the base
  // axis, link6 leaves it along the turned upper arm.
  EXPECT_NEAR((t.side.link_pos[1] - Eigen::Vector3d(0, 0, 0.365)).norm(), 0.0, 1e-9);
  EXPECT_NEAR(t.side.link_pos[5].z(), 0.365 + 0.775 * std::cos(1.57), 1e-6);

  t.shared.semi_axes = {0.1, 0.2, 0.3};
  InitVBModelParams(t.side, 1.0);
  EXPECT_EQ(t.shared.rot_damping, 1.0);
  EXPECT_NEAR(I(0, 0), 1.0 / (0.2 * 0.1 * (0.04 + 0.09)), 1e-9);
  EXPECT_NEAR(I(1, 1), 1.0 / (0.2 * 0.1 * (0.01 + 0.09)), 1e-9);
  EXPECT_NEAR(I(2, 2), 1.0 / (0.2 * 0.1 * (0.01 + 0.04)), 1e-9);
}

// Angular velocity about one principal axis: the same damped-mass law with
// the inertia's inverse as 1/m and the rotational damping as d.
TEST(VirtualBody, RotationFollowsTheDampedInertiaTurnedByTheTcp) {
  struct Case {
    std::array<double, 3> semi_axes;
    Eigen::Quaterniond tcp;
    double inv_inertia_about_world_z;  // by hand
  };
  const double k = 0.2 * 0.1;
  const Case cases[] = {
      // A sphere: the TCP orientation has no effect.
      {{0.18, 0.18, 0.18}, Eigen::Quaterniond::Identity(), 1.0 / (k * 2 * 0.0324)},
      {{0.18, 0.18, 0.18}, Turn(0.7, {1, 2, 3}), 1.0 / (k * 2 * 0.0324)},
      // An ellipsoid, TCP turned 90 deg about x: world z is the body's y axis.
      {{0.1, 0.2, 0.3}, Turn(M_PI / 2, {1, 0, 0}), 1.0 / (k * (0.01 + 0.09))},
      {{0.1, 0.2, 0.3}, Eigen::Quaterniond::Identity(), 1.0 / (k * (0.01 + 0.04))},
  };
  for (const Case& c : cases) {
    TestSide t;
    t.shared.semi_axes = c.semi_axes;
    const double a = c.semi_axes[0], b = c.semi_axes[1], cc = c.semi_axes[2];
    t.side.vb_params.inertia_inv = Eigen::Vector3d(1.0 / (k * (b * b + cc * cc)),
                                                   1.0 / (k * (a * a + cc * cc)),
                                                   1.0 / (k * (a * a + b * b)))
                                       .asDiagonal();
    t.side.tcp_quat = c.tcp;
    const double M = 0.5, dr = 0.75;
    ComputeVBQuat(t.side, Eigen::Vector3d(0, 0, M));
    const double w = M / dr * (1.0 - std::exp(-dr * c.inv_inertia_about_world_z * 1e-3));
    const auto& vb = t.side.vb_states;
    EXPECT_NEAR(vb.ang_vel.z(), w, 1e-9 * w);
    EXPECT_NEAR(vb.ang_vel.head<2>().norm(), 0.0, 1e-12);
    // Turned about world z by the integral of w: (cos a/2, 0, 0, sin a/2).
    double angle = 0.0;
    for (int s = 1; s <= 100; ++s) {
      angle += M / dr * (1.0 - std::exp(-dr * c.inv_inertia_about_world_z * s * kH)) * kH;
    }
    EXPECT_NEAR(vb.quat[3], std::sin(angle / 2), 1e-9);
    EXPECT_NEAR(vb.quat[0], std::cos(angle / 2), 1e-9);
  }
}

TEST(VirtualBody, TargetLiesThePartScaleFromTheTcpTowardTheBody) {
  TestSide t;
  const Eigen::Quaterniond tcp = Turn(0.4, {0, 1, 1});
  t.side.tcp_pos = Eigen::Vector3d(0.4, -0.1, 0.3);
  t.side.tcp_quat = tcp;
  const Eigen::Quaterniond body = tcp * Turn(0.2, {0, 0, 1});
  t.side.vb_states.pos = t.side.tcp_pos + Eigen::Vector3d(0.01, 0, 0);
  t.side.vb_states.quat = Eigen::Vector4d(body.w(), body.x(), body.y(), body.z());
  ComputeTargetPose(t.side, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  const auto& p = t.side.target_pose;
  EXPECT_NEAR(p[0], 0.403, 1e-12);
  EXPECT_NEAR(p[1], -0.1, 1e-12);
  EXPECT_NEAR(p[2], 0.3, 1e-12);
  const Eigen::Quaterniond target(p[3], p[4], p[5], p[6]);
  EXPECT_NEAR(target.norm(), 1.0, 1e-12);
  EXPECT_NEAR(target.angularDistance(tcp), 0.3 * 0.2, 1e-9);
  EXPECT_NEAR(target.angularDistance(body), 0.7 * 0.2, 1e-9);
}

TEST(VirtualBody, BodyOnTheTcpGivesTheTcpWhateverTheScale) {
  for (double scale : {0.3, 1.0, 1e-3}) {
    TestSide t;
    t.shared.scale = scale;
    const Eigen::Quaterniond tcp = Turn(2.5, {1, -1, 0.5});
    t.side.tcp_pos = Eigen::Vector3d(0.2, 0.3, 0.4);
    t.side.tcp_quat = tcp;
    t.side.vb_states.pos = t.side.tcp_pos;
    t.side.vb_states.quat = Eigen::Vector4d(tcp.w(), tcp.x(), tcp.y(), tcp.z());
    ComputeTargetPose(t.side, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    const auto& p = t.side.target_pose;
    EXPECT_NEAR((Eigen::Vector3d(p[0], p[1], p[2]) - t.side.tcp_pos).norm(), 0.0, 1e-15);
    EXPECT_NEAR(Eigen::Quaterniond(p[3], p[4], p[5], p[6]).angularDistance(tcp), 0.0, 1e-7)
        << scale;
  }
}

TEST(VirtualBody, AScaleOutsideTheUnitIntervalIsRefusedBeforeTheBodyTurns) {
  struct Case {
    double scale;
    const char* text;
  };
  const Case cases[] = {{1.5, "Invalid scale 1.500000"},
                        {0.0, "Invalid scale 0.000000"},
                        {-0.2, "Invalid scale -0.200000"},
                        {std::numeric_limits<double>::quiet_NaN(), "Invalid scale nan"}};
  for (const Case& c : cases) {
    TestSide t;
    t.shared.scale = c.scale;
    try {
      ComputeTargetPose(t.side, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 2.0));
      ADD_FAILURE() << "no error for scale " << c.scale;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(t.side.vb_states.ang_vel, Eigen::Vector3d::Zero());
    EXPECT_EQ(t.side.target_pose, (oxbrin::qev_client::Pose{}));
  }
}

TEST(VirtualBody, LockPutsTheBodyAtRestAtTheLastSafePose) {
  TestSide t;
  const Eigen::Quaterniond safe_q = Turn(0.3, {0, 0, 1});
  t.side.last_safe_pose = {0.1, 0.2, 0.3, safe_q.w(), safe_q.x(), safe_q.y(), safe_q.z()};
  t.side.vb_states.pos = Eigen::Vector3d(1, 1, 1);
  t.side.vb_states.vel = Eigen::Vector3d(0.1, 0.2, 0.3);
  t.side.vb_states.ang_vel = Eigen::Vector3d(0.1, 0.2, 0.3);
  t.side.vb_states.quat_dot = Eigen::Vector4d(1, 2, 3, 4);
  t.side.target_pose = {9, 9, 9, 1, 0, 0, 0};
  Vector6d wrench;
  wrench << 1, 2, 3, 4, 5, 6;
  LockVB(t.side, wrench);
  EXPECT_FALSE(t.side.pose_safe);
  EXPECT_EQ(wrench, Vector6d::Zero());
  EXPECT_EQ(t.side.vb_states.vel, Eigen::Vector3d::Zero());
  EXPECT_EQ(t.side.vb_states.ang_vel, Eigen::Vector3d::Zero());
  EXPECT_EQ(t.side.vb_states.quat_dot, Eigen::Vector4d::Zero());
  EXPECT_EQ(t.side.vb_states.pos, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(t.side.target_pose[0], 9.0);  // targets untouched

  // The cycle's target lies 30 % of the way from the TCP to that pose.
  t.side.tcp_pos = Eigen::Vector3d(0.2, 0.2, 0.3);
  t.side.tcp_quat = Eigen::Quaterniond::Identity();
  ComputeTargetPose(t.side, wrench.head<3>(), wrench.tail<3>());
  EXPECT_NEAR(t.side.target_pose[0], 0.17, 1e-12);
  const auto& p = t.side.target_pose;
  EXPECT_NEAR(Eigen::Quaterniond(p[3], p[4], p[5], p[6]).angularDistance(
                  Eigen::Quaterniond::Identity()),
              0.3 * 0.3, 1e-9);
}

TEST(VirtualBody, AStepThatMovesNoBodyMakesNonFiniteTargetsExactlyWhenIntegratingWould) {
  // The limiter counts a run of non-finite targets to end the pair; a step
  // that does not integrate (catching up, or on stale states) must neither
  // break such a run nor start one, and must leave the body as it was.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Eigen::Vector3d F, M;
    double rot_damping, trans_damping;
  } cases[] = {
      {"finite", {1, 0, 0}, {0, 0, 2}, 1.0, 22.5},
      {"force not finite", {kNaN, 0, 0}, {0, 0, 0}, 1.0, 22.5},
      {"moment not finite", {0, 0, 0}, {kNaN, 0, 0}, 1.0, 22.5},
      {"rotational damping not finite", {0, 0, 0}, {0, 0, 2}, kNaN, 22.5},
      {"translational damping not finite", {1, 0, 0}, {0, 0, 0}, 1.0, kNaN},
  };
  auto finite_targets = [](const TestSide& t) {
    bool all = true;
    for (double v : t.side.target_pose) all = all && std::isfinite(v);
    for (double v : t.side.target_vel) all = all && std::isfinite(v);
    return all;
  };
  for (const Case& c : cases) {
    TestSide held, moved;
    for (TestSide* t : {&held, &moved}) {
      t->shared.rot_damping = c.rot_damping;
      t->shared.trans_damping = c.trans_damping;
    }
    const auto before = held.side.vb_states;
    oxbrin::qev_client::StepBody(held.side, c.F, c.M, false);
    oxbrin::qev_client::StepBody(moved.side, c.F, c.M, true);
    EXPECT_EQ(finite_targets(held), finite_targets(moved)) << c.what;
    EXPECT_EQ(held.side.vb_states.pos, before.pos) << c.what;
    EXPECT_EQ(held.side.vb_states.quat, before.quat) << c.what;
  }
}

TEST(VirtualBody, QuaternionProductAndCrossProductMatrices) {
  const Eigen::Quaterniond q = Turn(1.1, {0.3, -0.5, 0.8});
  const Eigen::Vector3d w(0.7, -1.3, 2.1);
  // Derivative of q under a world-frame angular velocity: 1/2 (0, w) * q.
  const Eigen::Quaterniond expected = Eigen::Quaterniond(0.0, w.x(), w.y(), w.z()) * q;
  const Eigen::Vector4d got =
      0.5 * oxbrin::qev_client::computeQuatProductMatrix(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z())) * w;
  EXPECT_NEAR(got[0], 0.5 * expected.w(), 1e-15);
  EXPECT_NEAR(got[1], 0.5 * expected.x(), 1e-15);
  EXPECT_NEAR(got[2], 0.5 * expected.y(), 1e-15);
  EXPECT_NEAR(got[3], 0.5 * expected.z(), 1e-15);

  const Eigen::Vector3d v(0.2, -0.4, 1.5);
  EXPECT_TRUE(oxbrin::qev_client::computeCrossProductMatrix(v) * w == v.cross(w));
}

}  // namespace
