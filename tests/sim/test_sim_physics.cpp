// The simulated arm's dynamics as plain functions: the implicit step, the
// impedance laws, contacts and projections, checked against closed forms;
// and on a whole arm, the null-space posture task.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "sim/sim_arm_physics.h"
#include "sim/sim_kinematics.h"
#include "sim/sim_robot.h"
#include "tests/common/wait.h"

namespace oxbrin {
namespace sim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A joint held at q_d by stiffness k (damping ratio zeta, unit inertia)
// under a constant external torque, integrated at `dt` for `seconds`.
struct JointRun {
  double q = 0.0, dq = 0.0, max_abs_q = 0.0;
};
JointRun HoldAgainstTorque(double k, double zeta, double tau_ext, double dt, double seconds,
                           double dq_d = 0.0) {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(1), dq = Eigen::VectorXd::Zero(1);
  const Eigen::VectorXd K = Eigen::VectorXd::Constant(1, k);
  const Eigen::VectorXd D = Eigen::VectorXd::Constant(1, DampingFromRatio(k, zeta));
  const Eigen::MatrixXd M = Eigen::MatrixXd::Identity(1, 1);
  const Eigen::VectorXd inf = Eigen::VectorXd::Constant(1, kInf);
  const Eigen::VectorXd lo = -inf, hi = inf;
  JointRun run;
  double q_d = 0.0;
  for (int i = 0; i < static_cast<int>(seconds / dt); ++i) {
    const Eigen::VectorXd qd = Eigen::VectorXd::Constant(1, q_d);
    const Eigen::VectorXd vd = Eigen::VectorXd::Constant(1, dq_d);
    const Eigen::VectorXd tau =
        JointImpedanceTorque(q, dq, qd, vd, Eigen::VectorXd::Zero(1), K, D, M, inf).array() +
        tau_ext;
    ImplicitEulerStep(q, dq, tau, M, K.asDiagonal().toDenseMatrix(),
                      D.asDiagonal().toDenseMatrix(), dt, lo, hi);
    q_d += dq_d * dt;
    run.max_abs_q = std::max(run.max_abs_q, std::abs(q[0] - q_d));
  }
  run.q = q[0] - q_d;
  run.dq = dq[0];
  return run;
}

TEST(SimArmPhysics, HeldTorqueDisplacesByTorqueOverStiffnessAtAnyStiffness) {
  // From a soft joint to one far stiffer than any robot or hand, at 1 kHz and
  // at a late 10 ms tick: stable, and the rest position is exactly tau / K.
  for (double dt : {0.001, 0.01}) {
    for (double k : {10.0, 1500.0, 6000.0, 1e5, 1e7}) {
      const double tau = 5.0;
      const JointRun run = HoldAgainstTorque(k, 0.7, tau, dt, 20.0);
      EXPECT_NEAR(run.q, tau / k, 1e-6 * tau / k + 1e-12) << "k " << k << " dt " << dt;
      EXPECT_NEAR(run.dq, 0.0, 1e-9) << "k " << k << " dt " << dt;
      EXPECT_LT(run.max_abs_q, 2.0 * tau / k) << "k " << k << " dt " << dt;  // no blow-up
    }
  }
}

TEST(SimArmPhysics, VelocityFeedForwardRemovesTheDampingLagOfARamp) {
  // Tracking a ramp at v without feed-forward, the damper drags the joint
  // D v / K behind; with the velocity fed forward it follows exactly.
  const double k = 6000.0, zeta = 0.7, v = 0.5;
  Eigen::VectorXd q = Eigen::VectorXd::Zero(1), dq = Eigen::VectorXd::Zero(1);
  const Eigen::MatrixXd M = Eigen::MatrixXd::Identity(1, 1);
  const Eigen::VectorXd K = Eigen::VectorXd::Constant(1, k);
  const Eigen::VectorXd D = Eigen::VectorXd::Constant(1, DampingFromRatio(k, zeta));
  const Eigen::VectorXd inf = Eigen::VectorXd::Constant(1, kInf);
  for (bool feed_forward : {false, true}) {
    q.setZero();
    dq.setZero();
    double t = 0.0;
    const double dt = 0.001;
    for (int i = 0; i < 3000; ++i) {
      t += dt;
      const Eigen::VectorXd qd = Eigen::VectorXd::Constant(1, v * t);
      const Eigen::VectorXd vd = Eigen::VectorXd::Constant(1, feed_forward ? v : 0.0);
      const Eigen::VectorXd tau =
          JointImpedanceTorque(q, dq, qd, vd, Eigen::VectorXd::Zero(1), K, D, M, inf);
      ImplicitEulerStep(q, dq, tau, M, K.asDiagonal().toDenseMatrix(),
                        D.asDiagonal().toDenseMatrix(), dt, -inf, inf);
    }
    const double lag = v * t - q[0];
    const double damping_lag = D[0] * v / k;  // about 5 ms of motion here
    if (feed_forward) {
      EXPECT_LT(std::abs(lag), 0.1 * damping_lag);
    } else {
      EXPECT_NEAR(lag, damping_lag, 0.1 * damping_lag);
    }
  }
}

TEST(SimArmPhysics, ImpedanceSpringIsClampedToTheContactLimit) {
  const Eigen::VectorXd q = Eigen::VectorXd::Zero(2), dq = Eigen::VectorXd::Zero(2);
  Eigen::VectorXd qd(2), K(2), D = Eigen::VectorXd::Zero(2), limit(2);
  qd << 0.1, -0.1;
  K << 1000.0, 1000.0;
  limit << 30.0, kInf;
  const Eigen::VectorXd ddq = (Eigen::VectorXd(2) << 2.0, 1.0).finished();
  const Eigen::MatrixXd M = (Eigen::MatrixXd(2, 2) << 1.5, 0.5, 0.5, 2.0).finished();
  const Eigen::VectorXd tau = JointImpedanceTorque(q, dq, qd, dq, ddq, K, D, M, limit);
  EXPECT_DOUBLE_EQ(tau[0], 30.0 + 3.5);    // spring clamped, M ddq fed forward
  EXPECT_DOUBLE_EQ(tau[1], -100.0 + 3.0);  // no limit
}

TEST(SimArmPhysics, CartesianSpringActsAlongTheTcpAxesAndIsClampedThere) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  Eigen::Isometry3d target = T;
  target.translation() = Eigen::Vector3d(0.01, 0.0, 0.0);
  target.linear() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix() * T.linear();
  Vector6 k;
  k << 1000.0, 2000.0, 3000.0, 10.0, 20.0, 30.0;  // along the TCP axes
  const Matrix6 K = GainsInWorld(T.linear(), k);
  const Vector6 zero = Vector6::Zero();
  const Vector6 none = Vector6::Constant(kInf);
  // World x is the TCP's -y: stiffness 2000; world z is the TCP's z: 30.
  Vector6 w = SpringDamperWrench(T, zero, target, zero, K, Matrix6::Zero(), none);
  EXPECT_NEAR(w[0], 2000.0 * 0.01, 1e-9);
  EXPECT_NEAR(w[5], 30.0 * 0.1, 1e-9);
  EXPECT_NEAR(w.segment<4>(1).norm(), 0.0, 1e-9);
  // Clamp along the TCP's y: 5 N.
  Vector6 limit = none;
  limit[1] = 5.0;
  w = SpringDamperWrench(T, zero, target, zero, K, Matrix6::Zero(), limit);
  EXPECT_NEAR(w[0], 5.0, 1e-9);
  // Damping towards the target's velocity.
  Vector6 v = Vector6::Zero();
  v[2] = 0.2;
  w = SpringDamperWrench(T, v, T, zero, Matrix6::Zero(), 7.0 * Matrix6::Identity(), none);
  EXPECT_NEAR(w[2], -1.4, 1e-12);
}

TEST(SimArmPhysics, WallPushesOutByStiffnessTimesDepthPlusDampingAndNeverPulls) {
  SimWall wall;
  wall.point = {0.0, 0.0, 0.2};
  wall.normal = {0.0, 0.0, 1.0};  // free space above z = 0.2
  wall.stiffness = 10000.0;
  wall.damping = 100.0;
  struct Case {
    double z, vz;
    double depth, fz;
  };
  const Case cases[] = {
      {0.25, -1.0, 0.0, 0.0},        // in free space, whatever the speed
      {0.199, 0.0, 0.001, 10.0},     // 1 mm in, at rest
      {0.199, -0.05, 0.001, 15.0},   // moving in: damping adds
      {0.199, 0.05, 0.001, 5.0},     // moving out: damping subtracts
      {0.199, 1.0, 0.001, 0.0},      // leaving fast: never pulls
  };
  for (const auto& c : cases) {
    const WallContact contact =
        ContactWithWall(wall, Eigen::Vector3d(0.3, -0.1, c.z), Eigen::Vector3d(0.0, 0.0, c.vz));
    EXPECT_NEAR(contact.depth, c.depth, 1e-12) << c.z << " " << c.vz;
    EXPECT_NEAR(contact.force.z(), c.fz, 1e-9) << c.z << " " << c.vz;
    EXPECT_NEAR(contact.force.head<2>().norm(), 0.0, 1e-12);
  }
}

TEST(SimArmPhysics, NullSpaceProjectorLeavesTheTcpAlone) {
  const RobotDescription d = DescriptionForSerial("Tolva4-PHYS1");
  auto kin = MakeSimKinematics(d);
  ASSERT_NE(kin, nullptr);
  Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(d.q_home.data(), 7);
  const Matrix6X J = kin->Jacobian(q);
  const Eigen::MatrixXd N = NullSpaceProjector(J);
  EXPECT_LT((J * N).norm(), 1e-4);
  EXPECT_LT((N * N - N).norm(), 1e-4);
  EXPECT_NEAR(N.trace(), 1.0, 1e-3);  // seven joints, six constraints
  const Vector6 m = ApparentMass(J, Eigen::MatrixXd::Identity(7, 7));
  for (int i = 0; i < 6; ++i) EXPECT_GT(m[i], 0.0);
  // Heavier joints, heavier TCP.
  const Vector6 m2 = ApparentMass(J, 2.0 * Eigen::MatrixXd::Identity(7, 7));
  EXPECT_LT((m2 - 2.0 * m).norm(), 1e-4 * m.norm());
}

TEST(SimArmPhysics, AJointAtItsLimitTakesTheForceAndTheOthersMoveOn) {
  // Two coupled joints (off-diagonal mass); joint 0 is pushed hard into its
  // upper limit, joint 1 is held by a spring. The end stop takes the push:
  // joint 0 rests at the limit, joint 1 is not flung by the coupling.
  Eigen::MatrixXd M(2, 2);
  M << 1.0, 0.6, 0.6, 1.0;
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(2, 2), D = Eigen::MatrixXd::Zero(2, 2);
  K(1, 1) = 100.0;
  D(1, 1) = DampingFromRatio(100.0, 0.7);
  const Eigen::VectorXd lo = Eigen::VectorXd::Constant(2, -1.0), hi = Eigen::VectorXd::Constant(2, 0.1);
  Eigen::VectorXd q = Eigen::VectorXd::Zero(2), dq = Eigen::VectorXd::Zero(2);
  double worst = 0.0;
  for (int i = 0; i < 2000; ++i) {
    Eigen::VectorXd tau(2);
    tau << 1000.0, -100.0 * q[1] - D(1, 1) * dq[1];
    ImplicitEulerStep(q, dq, tau, M, K, D, 0.001, lo, hi);
    EXPECT_LE(q[0], 0.1);
    if (q[0] >= 0.1) worst = std::max(worst, std::abs(dq[1]));
  }
  EXPECT_DOUBLE_EQ(q[0], 0.1);
  EXPECT_EQ(dq[0], 0.0);
  EXPECT_LT(std::abs(q[1]), 1e-3);  // back at its spring's rest
  EXPECT_LT(worst, 2.0);
}

TEST(SimArmPhysics, LimitsAndOverspeed) {
  Eigen::VectorXd q(3), dq(3), lo(3), hi(3);
  q << -1.2, 0.5, 1.3;
  dq << -0.4, 0.7, 0.3;
  lo << -1.0, -1.0, -1.0;
  hi << 1.0, 1.0, 1.0;
  ClampToLimits(q, dq, lo, hi);
  EXPECT_EQ(q, (Eigen::VectorXd(3) << -1.0, 0.5, 1.0).finished());
  EXPECT_EQ(dq, (Eigen::VectorXd(3) << 0.0, 0.7, 0.0).finished());  // stopped at the limits
  const Eigen::VectorXd limit = Eigen::VectorXd::Constant(3, 0.5);
  EXPECT_EQ(OverspeedJoint(dq, limit), 1);
  dq[1] = -0.5;  // at the limit is allowed
  EXPECT_EQ(OverspeedJoint(dq, limit), -1);
  dq[2] = std::nan("");
  EXPECT_EQ(OverspeedJoint(dq, limit), 2);  // a NaN speed is a fault too
}

// A whole arm in the Cartesian impedance mode, holding its TCP, is given a
// null-space posture far from its own ([-1] * 7 from the home posture): the
// redundant joints go there at a bounded speed, the TCP stays, and no joint
// comes near its speed limit (an unsaturated posture spring threw the elbow
// to the overspeed stop).
TEST(SimArmPhysics, AFarNullSpacePostureIsApproachedWellBelowTheSpeedLimits) {
  using M = nyr::ExtCtrlMode;
  SimOptions options;
  options.start_enabled = true;
  SimRobot robot("Tolva4s-NSP" + std::to_string(::getpid()), options);
  ASSERT_TRUE(testwait::Until(
      [&] { return robot.snapshot().safety_state == wire::Value(nyr::SafetyBoardState::NORMAL); },
      2.0));
  auto call = [&](uint16_t id, std::vector<int32_t> ints, std::vector<float> floats) {
    zul_msgs::msg::RPCRequest req;
    req.procedure_id(id);
    req.int_args(std::move(ints));
    req.float_args(std::move(floats));
    return robot.HandleRequest(req).success();
  };
  ASSERT_TRUE(call(wire::proc::kSwitchMode, {wire::Value(M::IDLE)}, {}));
  ASSERT_TRUE(call(wire::proc::kSwitchMode, {wire::Value(M::RT_CARTESIAN_MOTION_FORCE)}, {}));
  const SimSnapshot before = robot.snapshot();
  robot.ResetPeakSpeed();
  const std::vector<double> posture(7, -1.0);
  ASSERT_TRUE(call(wire::proc::kNullSpacePosture, {}, std::vector<float>(7, -1.0f)));
  // The arm comes to rest where the posture spring is spent.
  ASSERT_TRUE(testwait::Settles([&] { return robot.snapshot().q; }, 0.3, 1e-5));
  const SimSnapshot after = robot.snapshot();
  std::printf("peak joint speed share sim: %.2f (joint %d)\n", after.peak_speed_share,
              after.peak_speed_joint + 1);
  EXPECT_EQ(after.ctrl_mode, wire::Value(M::RT_CARTESIAN_MOTION_FORCE)) << "the arm stopped";
  EXPECT_LT(after.peak_speed_share, 0.5);
  // It moved towards the posture within its null space, and the TCP stayed.
  auto kin = MakeSimKinematics(robot.description());
  ASSERT_NE(kin, nullptr);
  const Eigen::VectorXd q0 = Eigen::Map<const Eigen::VectorXd>(before.q.data(), 7);
  const Eigen::VectorXd q1 = Eigen::Map<const Eigen::VectorXd>(after.q.data(), 7);
  const Eigen::VectorXd q_ns = Eigen::Map<const Eigen::VectorXd>(posture.data(), 7);
  EXPECT_GT((q1 - q0).norm(), 0.1);
  EXPECT_LT((NullSpaceProjector(kin->Jacobian(q1)) * (q_ns - q1)).norm(), 1e-2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(after.tcp_pose[static_cast<std::size_t>(i)],
                before.tcp_pose[static_cast<std::size_t>(i)], 2e-3);
  }
}

}  // namespace
}  // namespace sim
}  // namespace oxbrin
