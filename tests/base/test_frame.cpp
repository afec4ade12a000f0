/*
 * Checks a rigid-body frame made of a position, a rotation matrix and separately stored ZYX Euler
 * angles in degrees. The Euler and quaternion setters refresh those stored angles, axis-angle
 * rotation and orthonormalising leave them as they were, and products and inverses zero them, so
 * they can disagree with the matrix; several tests pin which case applies. Quaternions are passed
 * as w, x, y, z. Exact operator== includes the stored angles, while isEqual compares only position
 * and rotation within tolerances.
 */
#include "base/frame.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using oxbrin::base::NyrFrame;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

// Reference rotation made by Eigen alone, independent of NyrFrame. AngleAxisd needs a unit axis,
// so normalising here lets callers pass a plain direction such as (1, -2, 0.5).
Matrix3d AxisRot(double angle, const Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// A frame with a rotation that is not the identity and a non-zero position.
NyrFrame Sample() { return NyrFrame(Vector3d(0.4, -0.1, 0.25), AxisRot(0.8, {1, -2, 0.5})); }

TEST(NyrFrame, DefaultFrame) {
  NyrFrame f;
  NyrFrame::Vector7d pose;
  pose << 0, 0, 0, 1, 0, 0, 0;
  EXPECT_EQ(f.getPoseVec(), pose);
  EXPECT_EQ(f.getHomo(), Eigen::Matrix4d::Identity());
  const Vector3d e = f.getEulerAngleZYX();
  EXPECT_EQ(e, Vector3d::Zero());
  // -0.0 compares equal to 0.0, so the check above cannot see this sign; it matters because
  // StrLayout expects a printed -0.
  EXPECT_TRUE(std::signbit(e[1]));  // atan2(-0, 1)
  EXPECT_EQ(f.userEulerAngles, Vector3d::Zero());
}

TEST(NyrFrame, StrLayout) {
  NyrFrame f;
  f.position = Vector3d(0.1, -0.2, 0.3);
  // Eigen pads the entries of a matrix to one width, so -0.2 puts an extra space before 0.1 and
  // 0.3, and -0 does the same to the zeros.
  EXPECT_EQ(f.str(),
            "\ntranslation =  0.1 -0.2  0.3"
            "\nrotation = \n1 0 0\n0 1 0\n0 0 1"
            "\nEulerAngleFromRot (rad) = \n 0\n-0\n 0"
            "\nUserEulerAngle (deg) = \n 0\n-0\n 0");
}

TEST(NyrFrame, ConstructorHomoAndPoseVec) {
  const Matrix3d r = AxisRot(0.8, {1, -2, 0.5});
  NyrFrame f(Vector3d(0.4, -0.1, 0.25), r);
  // 57.29577951308232 is 180 / pi: getEulerAngleZYX answers in radians, the stored user angles are
  // degrees.
  EXPECT_TRUE(f.userEulerAngles.isApprox(f.getEulerAngleZYX() * 57.29577951308232));

  const Eigen::Matrix4d h = f.getHomo();
  EXPECT_EQ(Matrix3d(h.topLeftCorner<3, 3>()), r);
  EXPECT_EQ(Vector3d(h.topRightCorner<3, 1>()), f.position);
  EXPECT_EQ(h.row(3), Eigen::RowVector4d(0, 0, 0, 1));

  const Eigen::Quaterniond q(r);
  const NyrFrame::Vector7d p = f.getPoseVec();
  EXPECT_EQ(p.head<3>(), f.position);
  EXPECT_TRUE(p.tail<4>().isApprox(Vector4d(q.w(), q.x(), q.y(), q.z())));
}

TEST(NyrFrame, QuaternionRoundTrip) {
  // Half turn about X takes the non-trace path of the conversion.
  NyrFrame half;
  // The trace is 1 - 1 - 1 = -1, so w = sqrt(1 + trace) / 2 is 0 and a formula that divides by w
  // cannot give x.
  half.rotation = Vector3d(1, -1, -1).asDiagonal();
  EXPECT_EQ(half.getQuatVec(), Vector4d(0, 1, 0, 0));

  const Vector4d quats[] = {
      Vector4d(1, 0, 0, 0),
      Vector4d(0, 0, 0, 1),
      Vector4d(0.5, 0.5, -0.5, 0.5),
      Vector4d(0.1, -0.7, 0.3, 0.2).normalized(),
      Vector4d(0.9, 0.1, 0.3, -0.2).normalized(),
  };
  for (const Vector4d& q : quats) {
    NyrFrame f;
    f.setRotVec(q);
    const Vector4d back = f.getQuatVec();
    // q and -q describe the same rotation, so the matrix cannot tell which one was set.
    EXPECT_TRUE(back.isApprox(q, 1e-12) || back.isApprox(-q, 1e-12))
        << q.transpose() << " -> " << back.transpose();
    EXPECT_TRUE(f.rotation.isApprox(Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix()));
    EXPECT_TRUE(f.userEulerAngles.isApprox(f.getEulerAngleZYX() * 57.29577951308232));
  }

  NyrFrame f;
  NyrFrame::Vector7d pose;
  pose << 1, 2, 3, 0.5, 0.5, -0.5, 0.5;
  f.setPoseVec(pose);
  EXPECT_TRUE(f.getPoseVec().isApprox(pose, 1e-12));
}

TEST(NyrFrame, NonUnitQuaternionStillGivesRotation) {
  // (0, 0, 0, 2) is a half turn about Z; used unnormalised it would not be a rotation.
  NyrFrame f;
  // Put into the usual matrix formula as it is, z = 2 gives 1 - 2 * 4 = -7 on the first two
  // diagonal entries instead of -1.
  f.setRotVec(Vector4d(0, 0, 0, 2));
  EXPECT_TRUE(f.rotation.isApprox(Matrix3d(Vector3d(-1, -1, 1).asDiagonal()), 1e-15)) << f.rotation;
  f.setRotVec(Vector4d(0.7071, 0.7071, 0, 0));  // rounded user input
  EXPECT_TRUE((f.rotation * f.rotation.transpose()).isIdentity(1e-12));

  // Nothing to normalise: refused, and the frame is left as it was.
  const NyrFrame before = Sample();
  NyrFrame g = before;
  NyrFrame::Vector7d pose;
  // The position 9, 9, 9 differs from Sample's, so a setter that stored it before rejecting the
  // quaternion would fail the final comparison.
  pose << 9, 9, 9, 0, 0, 0, 0;
  EXPECT_THROW(g.setPoseVec(pose), std::invalid_argument);
  pose << 9, 9, 9, std::nan(""), 0, 0, 0;
  EXPECT_THROW(g.setPoseVec(pose), std::invalid_argument);
  EXPECT_TRUE(g == before);
}

TEST(NyrFrame, EulerSettersAndUserAngles) {
  NyrFrame f;
  // Arguments go in the order Z, Y, X, in radians; the matrix is Rz * Ry * Rx, as built below.
  f.setEulerAngleZYX(-30 * kDeg, 10 * kDeg, 20 * kDeg);
  const Matrix3d expected = AxisRot(-30 * kDeg, Vector3d::UnitZ()) *
                            AxisRot(10 * kDeg, Vector3d::UnitY()) *
                            AxisRot(20 * kDeg, Vector3d::UnitX());
  EXPECT_TRUE(f.rotation.isApprox(expected, 1e-14));
  EXPECT_TRUE(f.getUserEulerAngleZYX().isApprox(Vector3d(-30, 10, 20), 1e-12));
  // The canonical triple of the same rotation.
  EXPECT_TRUE(f.getEulerAngleZYX().isApprox(Vector3d(150, 170, -160) * kDeg, 1e-12))
      << f.getEulerAngleZYX().transpose() / kDeg;
  // Replaces the angles as entered by the canonical ones: Z -30 + 180 = 150, Y 180 - 10 = 170, X
  // 20 - 180 = -160. Both triples give the same matrix.
  f.updateUserEulerAngle();
  EXPECT_TRUE(f.userEulerAngles.isApprox(Vector3d(150, 170, -160), 1e-12));

  NyrFrame g;
  g.setUserEulerAngleZYX(-30, 10, 20);
  EXPECT_TRUE(g.rotation.isApprox(expected, 1e-14));
  EXPECT_EQ(g.userEulerAngles, Vector3d(-30, 10, 20));

  // Frames with zero user angles (product, inverse) recompute them on read.
  NyrFrame inv = Sample().inverse();
  // Must come before the read below, which stores the recomputed angles in the frame.
  EXPECT_EQ(inv.userEulerAngles, Vector3d::Zero());
  const Vector3d read = inv.getUserEulerAngleZYX();
  EXPECT_TRUE(read.isApprox(inv.getEulerAngleZYX() * 57.29577951308232));
  EXPECT_EQ(inv.userEulerAngles, read);
}

TEST(NyrFrame, EulerAngleDistanceTakesTheShorterWayWithSign) {
  NyrFrame a, b;
  // Plain subtraction of the X angles would give -170 - 170 = -340 degrees; one full turn more is
  // the expected +20.
  a.setEulerAngleZYX(0, 0, 170 * kDeg);
  b.setEulerAngleZYX(0, 0, -170 * kDeg);
  // From +170 to -170 is +20 degrees, from -170 to +170 is -20 degrees.
  EXPECT_TRUE(a.computeEulerAngleDistance(b).isApprox(Vector3d(0, 0, 20 * kDeg), 1e-12))
      << a.computeEulerAngleDistance(b).transpose() / kDeg;
  EXPECT_TRUE(b.computeEulerAngleDistance(a).isApprox(Vector3d(0, 0, -20 * kDeg), 1e-12))
      << b.computeEulerAngleDistance(a).transpose() / kDeg;

  NyrFrame c;
  c.setEulerAngleZYX(0.3, 0.1, -0.2);
  NyrFrame d;
  d.setEulerAngleZYX(0.5, -0.1, 0.4);
  // The result is argument minus object for each angle: 0.5 - 0.3, -0.1 - 0.1, 0.4 + 0.2.
  EXPECT_TRUE(c.computeEulerAngleDistance(d).isApprox(Vector3d(0.2, -0.2, 0.6), 1e-12));
}

TEST(NyrFrame, CompositionInverseAndPointTransform) {
  const NyrFrame f = Sample();
  const Vector3d v(0.3, 0.7, -1.1);
  EXPECT_TRUE((f * v).isApprox(f.rotation * v + f.position));
  EXPECT_TRUE((f.inverse() * (f * v)).isApprox(v, 1e-12));
  EXPECT_TRUE((f * f.inverse()).isEqual(NyrFrame(), 1e-12, 1e-12));

  // Product with the identity: same rotation and position, but zero user angles.
  const NyrFrame p = f * NyrFrame();
  EXPECT_EQ(p.rotation, f.rotation);
  EXPECT_EQ(p.position, f.position);
  EXPECT_EQ(p.userEulerAngles, Vector3d::Zero());
  // Only the stored angles differ, which is enough for operator==; isEqual passes even with zero
  // tolerances because it ignores them.
  EXPECT_FALSE(p == f);
  EXPECT_TRUE(p.isEqual(f, 0.0, 0.0));

  const NyrFrame g(Vector3d(1, 2, 3), AxisRot(-0.4, {0, 1, 1}));
  const NyrFrame fg = f * g;
  EXPECT_TRUE((fg * v).isApprox(f * (g * v), 1e-12));
}

TEST(NyrFrame, ExactEqualityAndCopies) {
  NyrFrame a = Sample();
  NyrFrame b(a);
  EXPECT_TRUE(a == b);
  b.userEulerAngles[2] += 1e-12;
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  a.position[0] = std::nan("");
  EXPECT_FALSE(a == a);

  // Has to reset the NaN position and the user angles as well, or the exact comparison would fail.
  a.clear();
  EXPECT_TRUE(a == NyrFrame());
}

TEST(NyrFrame, IsEqualTolerances) {
  NyrFrame a, b;
  b.position = Vector3d(3, 4, 0);
  EXPECT_TRUE(a.isEqual(b, 5.0, 0.0));  // a distance equal to the tolerance passes
  // The huge rotation tolerance leaves the position, at distance sqrt(9 + 16) = 5, as the only
  // reason to fail.
  EXPECT_FALSE(a.isEqual(b, 4.999, 1e9));

  NyrFrame c;
  c.setAxisAngleRotation(Vector3d(0, 0, 0.01));
  // The quaternions lie half the rotation angle apart, 0.005, so their chord is 2 sin(0.0025).
  // Doubled, it is about 0.01, close to the angle in radians; the checks below bracket it by 0.1
  // %.
  const double dist = 2 * 2 * std::sin(0.01 / 4);  // 2 |q1 - q2|
  EXPECT_TRUE(a.isEqual(c, 0.0, dist * 1.001));
  EXPECT_FALSE(a.isEqual(c, 0.0, dist * 0.999));
  // The user angles play no part.
  c.setAxisAngleRotation(Vector3d::Zero());
  c.userEulerAngles = Vector3d(10, 20, 30);
  EXPECT_TRUE(a.isEqual(c, 0.0, 0.0));
}

TEST(NyrFrame, PoseDifference) {
  const NyrFrame other = Sample();
  NyrFrame self;
  // Multiplying on the left turns about the reference Z axis; on the right it would turn about
  // other's own Z, and the expected (0, 0, 0.3) would not hold.
  self.rotation = AxisRot(0.3, {0, 0, 1}) * other.rotation;
  self.position = other.position + Vector3d(0.1, -0.2, 0.05);
  const NyrFrame::Vector6d d = self - other;
  EXPECT_TRUE(d.head<3>().isApprox(Vector3d(0.1, -0.2, 0.05), 1e-12));
  // Rotation vector of self.rotation * other.rotation^T, in the reference frame.
  EXPECT_TRUE(d.tail<3>().isApprox(Vector3d(0, 0, 0.3), 1e-12)) << d.transpose();

  const NyrFrame::Vector6d back = other - self;
  EXPECT_TRUE(back.isApprox(-d, 1e-12)) << back.transpose();
  EXPECT_TRUE((other - other).isZero());
}

TEST(NyrFrame, RelativeVelocity) {
  const NyrFrame self = Sample();
  NyrFrame other;
  // Multiplying on the right turns about self's own X axis, so the angular part is 0.2 / 0.001 =
  // 200 rad/s from self to other. The linear part is self minus other, expressed in self's axes.
  other.rotation = self.rotation * AxisRot(0.2, {1, 0, 0});
  other.position = self.position - Vector3d(0.01, 0.02, -0.03);
  const double dt = 0.001;
  const NyrFrame::Vector6d v = self.computeRelativeVelocity(other, dt);
  EXPECT_TRUE(v.head<3>().isApprox(self.rotation.transpose() * Vector3d(0.01, 0.02, -0.03) / dt, 1e-9));
  EXPECT_TRUE(v.tail<3>().isApprox(Vector3d(200, 0, 0), 1e-9)) << v.transpose();

  // A zero, negative or non-finite time step, or a singular rotation, is refused.
  for (double bad : {0.0, -0.001, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(self.computeRelativeVelocity(other, bad), std::invalid_argument) << bad;
  }
  NyrFrame flat;
  // A zero column makes the determinant 0, so this matrix has no inverse.
  flat.rotation.col(2).setZero();
  EXPECT_THROW(flat.computeRelativeVelocity(other, dt), std::invalid_argument);
  try {
    self.computeRelativeVelocity(other, 0.0);
  } catch (const std::invalid_argument& e) {
    // rfind with start position 0 can match only at the beginning, so this tests the prefix. That
    // the call throws is asserted in the loop above.
    EXPECT_EQ(std::string(e.what()).rfind("[oxbrin::base::NyrFrame::computeRelativeVelocity]", 0), 0u)
        << e.what();
  }
}

TEST(NyrFrame, PositionDistance) {
  NyrFrame a, b;
  a.position = Vector3d(1, 1, 1);
  b.position = Vector3d(1, 4, 5);
  EXPECT_DOUBLE_EQ(a.computePosDistance(b), 5.0);
}

TEST(NyrFrame, AxisAngleRotation) {
  NyrFrame f = Sample();
  const Vector3d stale = f.userEulerAngles;
  // A zero vector has no direction to normalise; the result must be exactly the identity, not NaN.
  f.setAxisAngleRotation(Vector3d::Zero());
  EXPECT_EQ(f.rotation, Matrix3d::Identity());
  f.setAxisAngleRotation(Vector3d(0, 0, kPi / 2));
  Matrix3d quarter;
  quarter << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_TRUE(f.rotation.isApprox(quarter, 1e-15)) << f.rotation;
  EXPECT_EQ(f.userEulerAngles, stale);
  // The vector's length is the angle, sqrt(0.09 + 0.36 + 0.81) = 1.1225 rad, and its direction is
  // the axis.
  f.setAxisAngleRotation(Vector3d(0.3, -0.6, 0.9));
  EXPECT_TRUE(f.rotation.isApprox(AxisRot(Vector3d(0.3, -0.6, 0.9).norm(), {0.3, -0.6, 0.9}), 1e-14));
}

TEST(NyrFrame, Orthonormalize) {
  const NyrFrame exact = Sample();
  NyrFrame f = exact;
  f.orthonormalizeRotationMatrix();
  EXPECT_TRUE(f.rotation.isApprox(exact.rotation, 1e-14));

  // Stretching changes a column's length but not its direction, so the original rotation must come
  // back.
  f.rotation.col(1) *= 2.0;
  f.orthonormalizeRotationMatrix();
  EXPECT_TRUE(f.rotation.isApprox(exact.rotation, 1e-14)) << f.rotation;

  // This also skews the columns, so only orthonormality is required, not the old rotation.
  // Determinant +1 rules out a reflection.
  f.rotation += Matrix3d::Constant(0.01);
  f.orthonormalizeRotationMatrix();
  EXPECT_TRUE((f.rotation * f.rotation.transpose()).isIdentity(1e-14));
  EXPECT_NEAR(f.rotation.determinant(), 1.0, 1e-14);
  EXPECT_EQ(f.position, exact.position);
  EXPECT_EQ(f.userEulerAngles, exact.userEulerAngles);
}

}  // namespace
