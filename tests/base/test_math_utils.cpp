#include "base/math_utils.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Eigen::Quaterniond;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
namespace ob = oxbrin::base;

constexpr double kPi = 3.141592653589793;

VectorXd Vec(std::initializer_list<double> v) {
  VectorXd r(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) r[i++] = x;
  return r;
}

// Unit quaternion of a rotation by `angle` about `axis`.
Quaterniond AxisQuat(double angle, const Vector3d& axis) {
  return Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

void ExpectQuatNear(const Quaterniond& a, const Quaterniond& b, double tol) {
  EXPECT_TRUE(a.coeffs().isApprox(b.coeffs(), tol) || (a.coeffs() - b.coeffs()).norm() < tol)
      << "got " << a.coeffs().transpose() << " expected " << b.coeffs().transpose();
}

void ExpectRotation(const Eigen::Matrix3d& r) {
  EXPECT_TRUE((r * r.transpose()).isIdentity(1e-12)) << r;
  EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
}

std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// ---------------------------------------------------------------- vectors

TEST(MathVectors, VectorAngle) {
  struct Case {
    Vector3d a, b;
    double angle;
  } cases[] = {
      {{1, 0, 0}, {0, 2, 0}, kPi / 2},
      {{1, 2, 3}, {1, 2, 3}, 0.0},
      {{1, 2, 3}, {-2, -4, -6}, kPi},
      {{0, 0, 0}, {1, 0, 0}, 0.0},
      {{1, 1, 0}, {1, 0, 0}, kPi / 4},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ob::_ComputeVectorAngle(c.a, c.b), c.angle, 1e-12)
        << c.a.transpose() << " / " << c.b.transpose();
  }
}

TEST(MathVectors, RotationMatrixTakesDirectionOntoDirection) {
  EXPECT_TRUE(ob::_ComputeRotationMatrix({1, 2, 3}, {2, 4, 6}).isIdentity(1e-12));
  EXPECT_TRUE(ob::_ComputeRotationMatrix({0, 0, 0}, {1, 0, 0}).isIdentity());
  EXPECT_TRUE(ob::_ComputeRotationMatrix({1, 0, 0}, {0, 0, 0}).isIdentity());

  const Eigen::Matrix3d quarter_z = Eigen::AngleAxisd(kPi / 2, Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(ob::_ComputeRotationMatrix({1, 0, 0}, {0, 1, 0}).isApprox(quarter_z, 1e-12));

  // A general pair, and exactly opposite pairs: the axis is undefined there,
  // but the result must still be a proper rotation taking a onto b.
  const std::vector<std::pair<Vector3d, Vector3d>> pairs = {
      {{0.3, -1.2, 0.5}, {2.0, 0.1, -0.7}},
      {{1, 0, 0}, {-3, 0, 0}},
      {{0, 0, 2}, {0, 0, -1}},
      {{1, 2, 3}, {-1, -2, -3}},
  };
  for (const auto& [a, b] : pairs) {
    const Eigen::Matrix3d r = ob::_ComputeRotationMatrix(a, b);
    ExpectRotation(r);
    EXPECT_TRUE((r * a.normalized()).isApprox(b.normalized(), 1e-12))
        << a.transpose() << " -> " << b.transpose() << "\n" << r;
  }
}

TEST(MathVectors, SkewSymmetricMatrixIsCrossProduct) {
  const Vector3d u(0.5, -2.0, 3.0), w(-1.0, 4.0, 0.25);
  const Eigen::Matrix3d m = ob::_SkewSymmetricMatrix(u);
  EXPECT_TRUE((m * w).isApprox(u.cross(w)));
  EXPECT_TRUE((m + m.transpose()).isZero());
  const Eigen::Vector3f uf = u.cast<float>(), wf = w.cast<float>();
  EXPECT_TRUE((ob::_SkewSymmetricMatrix(uf) * wf).isApprox(uf.cross(wf)));
}

TEST(MathVectors, CollinearUsesAbsoluteStrictTolerance) {
  EXPECT_TRUE(ob::_Is3PtCollinear({0, 0, 0}, {1, 1, 1}, {-2, -2, -2}));
  EXPECT_TRUE(ob::_Is3PtCollinear({1, 2, 3}, {1, 2, 3}, {4, 5, 6}));
  EXPECT_FALSE(ob::_Is3PtCollinear({0, 0, 0}, {1, 0, 0}, {0, 1e-6, 0}));
  // |cross| = 1 * 2e-9 is above the threshold, 0.5e-9 below it.
  EXPECT_FALSE(ob::_Is3PtCollinear({0, 0, 0}, {1, 0, 0}, {1, 2e-9, 0}));
  EXPECT_TRUE(ob::_Is3PtCollinear({0, 0, 0}, {1, 0, 0}, {1, 0.5e-9, 0}));
}

TEST(MathVectors, SoftNorm) {
  EXPECT_TRUE(ob::_SoftNorm(Vec({0, 0, 0}), 1.0).isZero());
  EXPECT_TRUE(ob::_SoftNorm(Vec({0, 0}), 0.0).isZero());
  const VectorXd n = ob::_SoftNorm(Vec({3, 4}), 1.0);
  EXPECT_NEAR(n[0], 0.6, 1e-4);
  EXPECT_NEAR(n[1], 0.8, 1e-4);
  EXPECT_LT(n.norm(), 1.0);
  // The sign of eps does not matter.
  EXPECT_TRUE(ob::_SoftNorm(Vec({3, 4}), -1.0).isApprox(n));
}

TEST(MathVectors, EqualWithinTolerance) {
  EXPECT_TRUE(ob::_IsEqualWithinTolerance(Vec({1, 2}), Vec({1, 2.05}), 0.1));
  EXPECT_FALSE(ob::_IsEqualWithinTolerance(Vec({1, 2}), Vec({1, 2.5}), 0.1));
  EXPECT_FALSE(ob::_IsEqualWithinTolerance(Vec({1, 2}), Vec({1, 2, 0}), 10.0));
  // Strict: a distance equal to the tolerance fails.
  EXPECT_FALSE(ob::_IsEqualWithinTolerance(Vec({0, 0}), Vec({3, 4}), 5.0));
}

TEST(MathVectors, ElementWiseComparison) {
  struct Case {
    VectorXd lhs, rhs;
    bool greater, less;
  } cases[] = {
      {Vec({1, 2}), Vec({1, 2}), true, true},
      {Vec({2, 3}), Vec({1, 2}), true, false},
      {Vec({1, 2}), Vec({2, 3}), false, true},
      {Vec({2, 1}), Vec({1, 2}), false, false},
      {VectorXd(), VectorXd(), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ob::operator>(c.lhs, c.rhs), c.greater) << c.lhs.transpose() << " > " << c.rhs.transpose();
    EXPECT_EQ(ob::operator<(c.lhs, c.rhs), c.less) << c.lhs.transpose() << " < " << c.rhs.transpose();
  }
  using namespace oxbrin::base;
  EXPECT_EQ(ThrownText([] { (void)(Vec({1, 2}) > Vec({1, 2, 3})); }),
            "lhs and rhs cannot have different size");
  EXPECT_EQ(ThrownText([] { (void)(Vec({1, 2}) < Vec({1, 2, 3})); }),
            "lhs and rhs cannot have different size");
}

// ------------------------------------------------------------ quaternions

TEST(MathQuaternions, Distance) {
  EXPECT_DOUBLE_EQ(ob::_ComputeQuatDistanceVec(Vector4d(1, 0, 0, 0), Vector4d(-1, 0, 0, 0)), 0.0);
  EXPECT_DOUBLE_EQ(ob::_ComputeQuatDistanceVec(Vector4d(1, 0, 0, 0), Vector4d(0, 1, 0, 0)),
                   2.0 * std::sqrt(2.0));
  const Quaterniond a = AxisQuat(0.3, {1, 2, 3}), b = AxisQuat(-1.1, {0, 1, -1});
  const Vector4d av(a.w(), a.x(), a.y(), a.z()), bv(b.w(), b.x(), b.y(), b.z());
  EXPECT_DOUBLE_EQ(ob::_ComputeQuatDistance(a, b), ob::_ComputeQuatDistanceVec(av, bv));
  EXPECT_NEAR(ob::_ComputeQuatDistance(a, Quaterniond(-a.coeffs())), 0.0, 1e-15);
}

TEST(MathQuaternions, UnitTestIsStrict) {
  EXPECT_TRUE(ob::_IsUnitQuaternion(AxisQuat(0.7, {1, 1, 0})));
  EXPECT_TRUE(ob::_IsUnitQuaternion(Quaterniond(1.0 + 0.5e-9, 0, 0, 0)));
  EXPECT_FALSE(ob::_IsUnitQuaternion(Quaterniond(1.0 + 2e-9, 0, 0, 0)));
  EXPECT_FALSE(ob::_IsUnitQuaternion(Quaterniond(0, 0, 0, 0)));
}

TEST(MathQuaternions, ComponentWiseOperators) {
  using namespace oxbrin::base;
  const Quaterniond p(1, 2, 3, 4), q(0.5, -1, 2, -3);
  EXPECT_TRUE((p + q).coeffs().isApprox(Vector4d(1, 5, 1, 1.5)));  // stored x, y, z, w
  EXPECT_TRUE((p - q).coeffs().isApprox(Vector4d(3, 1, 7, 0.5)));
  EXPECT_TRUE((-p).coeffs().isApprox(Vector4d(-2, -3, -4, -1)));
  EXPECT_TRUE((p * 2.0).coeffs().isApprox(Vector4d(4, 6, 8, 2)));
  EXPECT_TRUE((p / 2.0).coeffs().isApprox(Vector4d(1, 1.5, 2, 0.5)));
  EXPECT_EQ(ob::_PureQuaternion({1, 2, 3}).coeffs(), Vector4d(1, 2, 3, 0));
}

TEST(MathQuaternions, LogExpPow) {
  EXPECT_TRUE(ob::_QuaternionLogarithm(Quaterniond::Identity()).coeffs().isZero());
  ExpectQuatNear(ob::_QuaternionExponential(Quaterniond(0, 0, 0, 0)), Quaterniond::Identity(), 0);
  // exp ignores w.
  ExpectQuatNear(ob::_QuaternionExponential(Quaterniond(5, 0, 0, 0)), Quaterniond::Identity(), 0);

  const Quaterniond q = AxisQuat(1.2, {1, -2, 0.5});
  const Quaterniond l = ob::_QuaternionLogarithm(q);
  EXPECT_EQ(l.w(), 0.0);
  EXPECT_NEAR(l.vec().norm(), 0.6, 1e-12);  // half the rotation angle
  ExpectQuatNear(ob::_QuaternionExponential(l), q, 1e-12);
  ExpectQuatNear(ob::_QuaternionPow(q, 1.0), q, 1e-12);
  ExpectQuatNear(ob::_QuaternionPow(q, 0.5), AxisQuat(0.6, {1, -2, 0.5}), 1e-12);
  ExpectQuatNear(ob::_QuaternionPow(q, -1.0), q.conjugate(), 1e-12);

  // A unit quaternion whose w rounded a step above 1 (the product of two
  // nearly equal rotations) is the identity, not NaN.
  const Quaterniond rounded(std::nextafter(1.0, 2.0), 1e-17, 0, 0);
  const Quaterniond lr = ob::_QuaternionLogarithm(rounded);
  EXPECT_TRUE(lr.coeffs().allFinite()) << lr.coeffs().transpose();
  EXPECT_TRUE(lr.coeffs().isZero());
  // Far from unit length the logarithm stays undefined.
  EXPECT_TRUE(ob::_QuaternionLogarithm(Quaterniond(2, 0, 0, 0)).coeffs().array().isNaN().all());
  EXPECT_TRUE(ob::_QuaternionLogarithm(Quaterniond(-1.5, 0.1, 0, 0)).coeffs().array().isNaN().all());
}

TEST(MathQuaternions, InterpolateIsEigenSlerp) {
  const Quaterniond a = AxisQuat(0.2, {0, 0, 1}), b = AxisQuat(1.4, {1, 1, 0});
  for (double t : {0.0, 0.25, 0.5, 1.0}) {
    ExpectQuatNear(ob::_InterpolateQuaternion(a, b, t), a.slerp(t, b), 1e-15);
  }
  // Takes the shorter way: towards -b gives the same rotations as towards b.
  const Quaterniond nb(-b.coeffs());
  ExpectQuatNear(ob::_InterpolateQuaternion(a, nb, 0.5), a.slerp(0.5, b), 1e-12);
}

TEST(MathQuaternions, SlerpBranches) {
  using namespace oxbrin::base;
  const Quaterniond q0 = Quaterniond::Identity();

  // Dot product above 0.999999999: q0 for every t.
  const double c_tiny = 0.9999999995;
  const Quaterniond q_tiny(c_tiny, std::sqrt(1 - c_tiny * c_tiny), 0, 0);
  for (double t : {0.0, 0.5, 1.0}) {
    EXPECT_EQ(ob::_SlerpQuaternion(q0, q_tiny, t, true).coeffs(), q0.coeffs());
  }

  // Dot product 0.9999995: linear blend, not normalised.
  const double c_small = 0.9999995;
  const Quaterniond q_small(c_small, std::sqrt(1 - c_small * c_small), 0, 0);
  const Quaterniond blend = ob::_SlerpQuaternion(q0, q_small, 0.5, true);
  ExpectQuatNear(blend, q0 * 0.5 + q_small * 0.5, 1e-15);
  EXPECT_LT(blend.coeffs().norm(), 1.0);

  // Spherical branch: constant speed and unit length.
  const Quaterniond q90 = AxisQuat(kPi / 2, {0, 0, 1});
  const Quaterniond mid = ob::_SlerpQuaternion(q0, q90, 0.5, false);
  ExpectQuatNear(mid, AxisQuat(kPi / 4, {0, 0, 1}), 1e-12);
  EXPECT_NEAR(mid.coeffs().norm(), 1.0, 1e-15);

  // Negative dot product: the shortest path ends at -q1, the other at q1.
  const Quaterniond q1 = AxisQuat(4.0, {1, 0, 0});
  ASSERT_LT(q0.coeffs().dot(q1.coeffs()), 0.0);
  ExpectQuatNear(ob::_SlerpQuaternion(q0, q1, 1.0, true), -q1, 1e-12);
  ExpectQuatNear(ob::_SlerpQuaternion(q0, q1, 1.0, false), q1, 1e-12);
}

// Four quaternions about one axis; the two inner slerps stay apart (their dot
// products well inside (-0.999999, 0.999999)) for every t.
struct SquadFixture : ::testing::Test {
  Vector3d axis{0.2, -0.5, 1.0};
  Quaterniond q1 = AxisQuat(0.1, axis), q2 = AxisQuat(1.3, axis);
  Quaterniond s1 = AxisQuat(0.5, axis), s2 = AxisQuat(2.0, axis);
};

TEST_F(SquadFixture, SquadHitsEndpoints) {
  ExpectQuatNear(ob::_SquadQuaternion(q1, q2, s1, s2, 0.0), q1, 1e-12);
  ExpectQuatNear(ob::_SquadQuaternion(q1, q2, s1, s2, 1.0), q2, 1e-12);
  // And off-axis inputs too.
  const Quaterniond a = AxisQuat(0.3, {1, 0, 0}), b = AxisQuat(1.0, {0, 1, 1});
  ExpectQuatNear(ob::_SquadQuaternion(a, b, s1, s2, 0.0), a, 1e-12);
  ExpectQuatNear(ob::_SquadQuaternion(a, b, s1, s2, 1.0), b, 1e-12);
}

TEST_F(SquadFixture, DerivativeMatchesFiniteDifference) {
  using namespace oxbrin::base;
  const double h = 1e-6;
  for (double t : {0.1, 0.3, 0.5, 0.8}) {
    const Quaterniond numeric =
        (ob::_SquadQuaternion(q1, q2, s1, s2, t + h) - ob::_SquadQuaternion(q1, q2, s1, s2, t - h)) /
        (2 * h);
    const Quaterniond analytic = ob::_SquadFirstDerivative(q1, q2, s1, s2, t);
    EXPECT_LT((analytic.coeffs() - numeric.coeffs()).norm(), 1e-6)
        << "t=" << t << " analytic " << analytic.coeffs().transpose() << " numeric "
        << numeric.coeffs().transpose();
  }
  // Equal inner pairs: the derivative is finite (no NaN from a rounded log).
  const Quaterniond d = ob::_SquadFirstDerivative(q1, q2, q1, q2, 0.4);
  EXPECT_TRUE(d.coeffs().allFinite()) << d.coeffs().transpose();
}

// ------------------------------------------------------ scalars and others

TEST(MathScalars, RoundAndFloor) {
  EXPECT_EQ(ob::_RoundToInt(2.5), 3);
  EXPECT_EQ(ob::_RoundToInt(-2.5), -3);
  EXPECT_EQ(ob::_RoundToInt(2.4999), 2);
  EXPECT_EQ(ob::_RoundToInt(2.5f), 3);
  EXPECT_EQ(ob::_RoundToInt(-2.5f), -3);
  EXPECT_EQ(ob::_FloorToInt(-0.5), -1);
  EXPECT_EQ(ob::_FloorToInt(1.999), 1);
  EXPECT_EQ(ob::_FloorToInt(-0.5f), -1);
  EXPECT_EQ(ob::_FloorToInt(2147483647.5), 2147483647);
  // Results int cannot hold are refused instead of converted with undefined behaviour.
  EXPECT_THROW(ob::_RoundToInt(3e9), std::out_of_range);
  EXPECT_THROW(ob::_RoundToInt(std::nan("")), std::out_of_range);
  EXPECT_THROW(ob::_FloorToInt(-2147483648.5), std::out_of_range);
  EXPECT_THROW(ob::_FloorToInt(1e20f), std::out_of_range);
}

TEST(MathScalars, Wrap) {
  struct Case {
    double x, lower, upper, expected;
  } cases[] = {
      {370, 0, 360, 10},   {-10, 0, 360, 350},  {360, 0, 360, 360},  {0, 0, 360, 0},
      {725, 0, 360, 5},    {-725, 0, 360, 355}, {4.0, -kPi, kPi, 4.0 - 2 * kPi},
      {1e6 + 0.25, 0, 1, 0.25},  // far away: reaches range without a million steps
      {-1e6 - 0.25, 0, 1, 0.75},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ob::_Wrap(c.x, c.lower, c.upper), c.expected, 1e-9)
        << c.x << " in [" << c.lower << ", " << c.upper << "]";
  }
  // Values whose period is lost in rounding must still end, inside the range.
  for (double x : {1e300, -1e300, 1e17}) {
    const double w = ob::_Wrap(x, 0.0, 360.0);
    EXPECT_GE(w, 0.0);
    EXPECT_LE(w, 360.0);
  }
  EXPECT_TRUE(std::isnan(ob::_Wrap(std::numeric_limits<double>::infinity(), 0, 360)));
  EXPECT_TRUE(std::isnan(ob::_Wrap(std::nan(""), 0, 360)));
  EXPECT_THROW(ob::_Wrap(5, 360, 0), std::invalid_argument);
  EXPECT_THROW(ob::_Wrap(5, 1, 1), std::invalid_argument);
  EXPECT_THROW(ob::_Wrap(5, 0, std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(MathScalars, Smoothstep) {
  EXPECT_DOUBLE_EQ(ob::_Smoothstep(0, 1, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(ob::_Smoothstep(0, 1, 0.25), 0.15625);
  EXPECT_DOUBLE_EQ(ob::_Smoothstep(0, 1, -3), 0.0);
  EXPECT_DOUBLE_EQ(ob::_Smoothstep(0, 1, 7), 1.0);
  EXPECT_DOUBLE_EQ(ob::_Smoothstep(2, 4, 3), 0.5);
  // Equal edges: a step instead of a division by zero.
  EXPECT_EQ(ob::_Smoothstep(1, 1, 0.5), 0.0);
  EXPECT_EQ(ob::_Smoothstep(1, 1, 1.0), 1.0);
  EXPECT_EQ(ob::_Smoothstep(1, 1, 2.0), 1.0);
}

TEST(MathScalars, Factorial) {
  EXPECT_EQ(ob::_Factorial(0), 1u);
  EXPECT_EQ(ob::_Factorial(1), 1u);
  EXPECT_EQ(ob::_Factorial(5), 120u);
  EXPECT_EQ(ob::_Factorial(12), 479001600u);
  // 13! does not fit 32 bits: refused rather than returned wrapped.
  EXPECT_THROW(ob::_Factorial(13), std::overflow_error);
}

TEST(MathSparse, FindNonZeroElements) {
  Eigen::SparseMatrix<double> m(3, 3);
  m.insert(2, 0) = 5.0;
  m.insert(0, 1) = 7.0;
  m.insert(1, 1) = 0.0;  // a stored zero is reported too
  Eigen::VectorXi vr, vc;
  VectorXd vs;

  // Uncompressed (after insert) and compressed storage give the same entries.
  for (bool compress : {false, true}) {
    if (compress) m.makeCompressed();
    ob::_FindNonZeroElements(m, &vr, &vc, &vs);
    EXPECT_EQ(vr, Eigen::Vector3i(2, 0, 1)) << compress;
    EXPECT_EQ(vc, Eigen::Vector3i(0, 1, 1)) << compress;
    EXPECT_EQ(vs, Vector3d(5, 7, 0)) << compress;
  }

  // Null outputs are named in order vr, vc, vs, and nothing is written.
  Eigen::VectorXi keep = Eigen::VectorXi::Constant(4, 9);
  EXPECT_EQ(ThrownText([&] { ob::_FindNonZeroElements(m, nullptr, nullptr, nullptr); }),
            "Input param <vr> is nullptr");
  EXPECT_EQ(ThrownText([&] { ob::_FindNonZeroElements(m, &keep, nullptr, &vs); }),
            "Input param <vc> is nullptr");
  EXPECT_EQ(ThrownText([&] { ob::_FindNonZeroElements(m, &keep, &vc, nullptr); }),
            "Input param <vs> is nullptr");
  EXPECT_EQ(keep, Eigen::VectorXi::Constant(4, 9));

  Eigen::SparseMatrix<double> empty(4, 2);
  ob::_FindNonZeroElements(empty, &vr, &vc, &vs);
  EXPECT_EQ(vr.size(), 0);
  EXPECT_EQ(vs.size(), 0);
}

TEST(MathCubic, RealRoots) {
  struct Case {
    double a, b, c;
    std::vector<double> roots;  // in the order returned
  } cases[] = {
      {-6, 11, -6, {1, 2, 3}},
      {0, 1, 0, {0}},
      {0, -3, 2, {-2, 1, 1}},
      {0, 0, -8, {2}},
      // Triple roots: Q = R = 0 would divide 0 by 0.
      {0, 0, 0, {0, 0, 0}},
      {-3, 3, -1, {1, 1, 1}},
      {6, 12, 8, {-2, -2, -2}},
  };
  std::vector<double> roots = {42.0};  // cleared first
  for (const auto& c : cases) {
    ob::_CubicEquationRealRoots(c.a, c.b, c.c, roots);
    ASSERT_EQ(roots.size(), c.roots.size()) << c.a << " " << c.b << " " << c.c;
    for (size_t i = 0; i < roots.size(); ++i) {
      EXPECT_NEAR(roots[i], c.roots[i], 1e-6) << c.a << " " << c.b << " " << c.c << " #" << i;
    }
  }
}

TEST(MathCubic, DoubleRootsStayFinite) {
  // (x - r)^2 (x - s) for many r, s: near a double root D sits at 0 either
  // way of rounding; whichever branch runs, its roots must solve the cubic.
  for (double r = -2.0; r <= 2.0; r += 0.1) {
    for (double s : {-1.3, 0.1, 0.7, 2.9}) {
      const double a = -(2 * r + s), b = r * r + 2 * r * s, c = -r * r * s;
      std::vector<double> roots;
      ob::_CubicEquationRealRoots(a, b, c, roots);
      ASSERT_FALSE(roots.empty());
      for (double x : roots) {
        ASSERT_TRUE(std::isfinite(x)) << "r=" << r << " s=" << s;
        EXPECT_NEAR(((x + a) * x + b) * x + c, 0.0, 1e-6) << "r=" << r << " s=" << s << " x=" << x;
      }
    }
  }
}

}  // namespace
