/*
 * Stateless helpers for vectors, quaternions, scalars, sparse matrices and cubic equations. The
 * quaternion functions build on each other: a power is the exponential of a scaled logarithm, and
 * the squad curve is a slerp between two slerps. They expect unit quaternions, while the
 * component-wise sum, difference and scaling operators can return quaternions of any length. The
 * rounding functions share one range check that throws when int cannot hold the result.
 */
#include "base/math_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace oxbrin {
namespace base {

namespace {

constexpr double kNearZero = 1e-9;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Converts an already rounded value to int, refusing what int cannot hold.
int ToIntChecked(double r, const char* who) {
  // Both limits are exact in double, so 2147483647.4 rounds to a value that passes and
  // 2147483647.5 to one that throws. The negated test also sends NaN to the throw.
  if (!(r >= static_cast<double>(std::numeric_limits<int>::min()) &&
        r <= static_cast<double>(std::numeric_limits<int>::max()))) {
    throw std::out_of_range(std::string(who) + ": result is outside the range of int");
  }
  return static_cast<int>(r);
}

// Quaternion coefficients as a w, x, y, z vector.
Eigen::Vector4d WxyzOf(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

}  // namespace

// ---------------------------------------------------------------- vectors

double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Both arguments scale with the two lengths, so the inputs need not be normalised: (1, 0, 0) and
  // (0, 2, 0) give atan2(2, 0), which is pi/2. Unlike an arc cosine, this stays accurate near 0
  // and pi.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  Eigen::Vector3d u = a.cross(b);
  const double theta = _ComputeVectorAngle(a, b);
  if (u.squaredNorm() > 0.0) {
    u /= u.norm();
  } else if (a.dot(b) < 0.0) {
    // Exactly opposite directions: any axis perpendicular to `a` will do.
    // Cross with the basis vector least aligned with `a` for a well-conditioned one.
    Eigen::Index i;
    // For a = (0, 0, 1) the first smallest component is x, and a cross x gives the Y axis; half a
    // turn about it carries a to -a.
    a.cwiseAbs().minCoeff(&i);
    u = a.cross(Eigen::Vector3d::Unit(i)).normalized();
    return Eigen::AngleAxisd(kPi, u).toRotationMatrix();
  }
  // For parallel inputs u is still zero and theta is 0, which yields the identity.
  return Eigen::AngleAxisd(theta, u).toRotationMatrix();
}

Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  // Laid out so that m * w equals v cross w.
  m << 0.0, -v.z(), v.y(),
       v.z(), 0.0, -v.x(),
       -v.y(), v.x(), 0.0;
  return m;
}

Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v) {
  Eigen::Matrix3f m;
  m << 0.0f, -v.z(), v.y(),
       v.z(), 0.0f, -v.x(),
       -v.y(), v.x(), 0.0f;
  return m;
}

bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                     const Eigen::Vector3d& p3) {
  // The norm is twice the triangle's area, so the limit applies to area, not angle, and coinciding
  // points count as collinear.
  return (p2 - p1).cross(p3 - p1).norm() < kNearZero;
}

Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double eps) {
  const double e = std::abs(eps) + kNearZero;
  const double n = v.norm();
  const double c = n + std::log1p(std::exp(-2.0 * e * n)) / e;
  return v / c;
}

bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b,
                             const double& tol) {
  if (a.size() != b.size()) return false;
  // The comparison is strict, so a tolerance of 0 rejects even identical vectors; NaN gives false.
  return tol > (a - b).norm();
}

bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs) {
  if (lhs.size() != rhs.size()) {
    throw std::invalid_argument("lhs and rhs cannot have different size");
  }
  for (Eigen::Index i = 0; i < lhs.size(); ++i) {
    // Component-wise and not strict: equal vectors pass, and one smaller or NaN component fails
    // the whole test.
    if (!(lhs[i] >= rhs[i])) return false;
  }
  return true;
}

bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs) {
  if (lhs.size() != rhs.size()) {
    throw std::invalid_argument("lhs and rhs cannot have different size");
  }
  for (Eigen::Index i = 0; i < lhs.size(); ++i) {
    // Not the opposite of operator>: (1, 2) and (2, 1) fail both, and equal vectors pass both.
    if (!(lhs[i] <= rhs[i])) return false;
  }
  return true;
}

// ------------------------------------------------------------ quaternions

double _ComputeQuatDistanceVec(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2) {
  // q and -q are the same rotation, so the nearer of the two signs counts.
  return 2.0 * std::min((q1 + q2).norm(), (q1 - q2).norm());
}

double _ComputeQuatDistance(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2) {
  return _ComputeQuatDistanceVec(WxyzOf(q1), WxyzOf(q2));
}

bool _IsUnitQuaternion(const Eigen::Quaterniond& q) {
  return std::abs(q.coeffs().norm() - 1.0) < kNearZero;
}

Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v) {
  return Eigen::Quaterniond(0.0, v.x(), v.y(), v.z());
}

Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q) {
  double w = q.w();
  // A unit quaternion may carry |w| a rounding step above 1 (the product of
  // two nearly equal rotations): that is +-1. Farther out the input is no
  // unit quaternion and the result is NaN throughout.
  if (std::abs(w) > 1.0) {
    if (std::abs(w) > 1.0 + kNearZero) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return Eigen::Quaterniond(nan, nan, nan, nan);
    }
    w = (w > 0.0) ? 1.0 : -1.0;
  }
  const double theta = std::acos(w);
  const double s = std::sin(theta);
  if (s > kNearZero) {
    // The vector part is sin(theta) times the axis, so this factor leaves theta times the axis,
    // with theta half the rotation angle. A quarter turn about Z has theta 0.785 and gives (0, 0,
    // 0, 0.785).
    const double f = theta / s;
    return Eigen::Quaterniond(0.0, q.x() * f, q.y() * f, q.z() * f);
  }
  // Near w = 1 or w = -1 the axis cannot be recovered; both stand for no rotation, so the
  // logarithm is zero.
  return Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
}

Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q) {
  // The scalar part of the input is ignored; the logarithm above sets it to 0.
  const double theta = q.vec().norm();
  if (theta > kNearZero) {
    const double f = std::sin(theta) / theta;
    return Eigen::Quaterniond(std::cos(theta), q.x() * f, q.y() * f, q.z() * f);
  }
  return Eigen::Quaterniond(std::cos(theta), 0.0, 0.0, 0.0);
}

Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double p) {
  return _QuaternionExponential(_QuaternionLogarithm(q) * p);
}

Eigen::Quaterniond operator+(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2) {
  // coeffs() and this constructor both use x, y, z, w order, unlike the four-number constructor,
  // which takes w first.
  return Eigen::Quaterniond(Eigen::Vector4d(q1.coeffs() + q2.coeffs()));
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2) {
  return Eigen::Quaterniond(Eigen::Vector4d(q1.coeffs() - q2.coeffs()));
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& q) {
  return Eigen::Quaterniond(Eigen::Vector4d(-q.coeffs()));
}

Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s) {
  return Eigen::Quaterniond(Eigen::Vector4d(q.coeffs() * s));
}

Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s) {
  return Eigen::Quaterniond(Eigen::Vector4d(q.coeffs() / s));
}

Eigen::Quaterniond _InterpolateQuaternion(const Eigen::Quaterniond& q1,
                                          const Eigen::Quaterniond& q2, const double& t) {
  return q1.slerp(t, q2);
}

Eigen::Quaterniond _SlerpQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                    double t, bool shortest_path) {
  double d = q0.coeffs().dot(q1.coeffs());
  // Same rotation up to sign: q0 is held for every t, and the division by sin(theta) below is
  // never reached with theta near 0 or pi.
  if (d > 0.999999999 || d < -0.999999999) return q0;

  Eigen::Quaterniond q = q1;
  if (shortest_path && d < 0.0) {
    q = -q;
    d = -d;
  }
  // Reached only when shortest_path is false, since d is otherwise no longer negative.
  if (std::abs(d + 1.0) < 1e-6) {
    q = -q;
    d = -d;
  }
  if (std::abs(d - 1.0) < 1e-6) {
    // So close to the arc, a straight blend of unit inputs stays within about 2.5e-7 of unit
    // length for t in [0, 1].
    return q0 * (1.0 - t) + q * t;
  }
  const double theta = std::acos(d);
  Eigen::Quaterniond r = (q0 * std::sin((1.0 - t) * theta) + q * std::sin(t * theta)) /
                         std::sin(theta);
  const double n2 = r.coeffs().squaredNorm();
  if (n2 > 0.0) r = r / std::sqrt(n2);
  return r;
}

Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
                                    const Eigen::Quaterniond& s1, const Eigen::Quaterniond& s2,
                                    const double& t) {
  // The weight 2t(1 - t) is 0 at both ends and 0.5 in the middle, so the curve meets q1 and q2 up
  // to sign and is merely drawn towards s1 and s2 between them. Passing false keeps the signs the
  // caller chose.
  return _SlerpQuaternion(_SlerpQuaternion(q1, q2, t, false), _SlerpQuaternion(s1, s2, t, false),
                          2.0 * t * (1.0 - t), false);
}

Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q1,
                                         const Eigen::Quaterniond& q2,
                                         const Eigen::Quaterniond& s1,
                                         const Eigen::Quaterniond& s2, const double& t) {
  const double h = 2.0 * t * (1.0 - t);
  const Eigen::Quaterniond U = _SlerpQuaternion(q1, q2, t, false);
  const Eigen::Quaterniond V = _SlerpQuaternion(s1, s2, t, false);
  // Slerp's rate of change at t; the conjugate serves as the inverse, which holds for unit
  // quaternions.
  const Eigen::Quaterniond dU = U * _QuaternionLogarithm(q1.conjugate() * q2);
  const Eigen::Quaterniond dV = V * _QuaternionLogarithm(s1.conjugate() * s2);
  const Eigen::Quaterniond W = U.conjugate() * V;
  const Eigen::Quaterniond dW = U.conjugate() * dV - (_QuaternionPow(U, -2.0) * dU) * V;
  const Eigen::Quaterniond Wh = _QuaternionPow(W, h);
  // The factor 2 - 4t is the derivative of h, so A covers the change of the exponent with W held
  // fixed.
  const Eigen::Quaterniond A = (Wh * (2.0 - 4.0 * t)) * _QuaternionLogarithm(W);
  const Eigen::Quaterniond B = (_QuaternionPow(W, h - 1.0) * h) * dW;
  return U * (A + B) + dU * Wh;
}

// ------------------------------------------------------ scalars and others

int _RoundToInt(double x) { return ToIntChecked(std::round(x), "_RoundToInt"); }
int _RoundToInt(float x) { return ToIntChecked(std::round(static_cast<double>(x)), "_RoundToInt"); }
int _FloorToInt(double x) { return ToIntChecked(std::floor(x), "_FloorToInt"); }
int _FloorToInt(float x) { return ToIntChecked(std::floor(static_cast<double>(x)), "_FloorToInt"); }

double _Wrap(double x, double lower, double upper) {
  const double p = upper - lower;
  // The period is checked too because two finite bounds can be too far apart: -1e308 and 1e308
  // overflow to infinity.
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(upper > lower) || !std::isfinite(p)) {
    throw std::invalid_argument("_Wrap: lower and upper must be finite with upper > lower");
  }
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();

  // Whole periods are stepped off one at a time, as long as that takes few
  // steps; far-away values (or a period lost in x's rounding) jump straight
  // into range through the exact remainder.
  constexpr int kMaxSteps = 64;
  // Offset of x from lower within one period. With bounds -180 and 180, x = 36100 would take 100
  // steps; here r is 280, and lower + 280 gives 100.
  const double r = std::fmod(std::fmod(x, p) - std::fmod(lower, p), p);  // in (-p, p)
  if (x > upper) {
    for (int i = 0; x > upper; ++i) {
      if (i == kMaxSteps) {
        // A whole number of periods lands on the bound that stepping would reach: 540 steps down
        // to 180, and -540 steps up to -180.
        x = (r == 0.0) ? upper : lower + (r > 0.0 ? r : r + p);
        break;
      }
      x -= p;
    }
  } else {
    for (int i = 0; x < lower; ++i) {
      if (i == kMaxSteps) {
        x = (r == 0.0) ? lower : lower + (r > 0.0 ? r : r + p);
        break;
      }
      x += p;
    }
  }
  // Rounding in the steps or the jump can end just outside the bounds.
  return std::min(std::max(x, lower), upper);
}

double _Smoothstep(double edge0, double edge1, double x) {
  // Equal edges make a plain step and would otherwise divide by zero.
  if (edge0 == edge1) return x < edge0 ? 0.0 : 1.0;
  // Reversed edges give a falling curve: edges 1 and 0 with x = 0.25 give t = 0.75 and a result of
  // about 0.844.
  const double t = (x - edge0) / (edge1 - edge0);
  if (t < 0.0) return 0.0;
  if (t > 1.0) return 1.0;
  return t * t * (3.0 - 2.0 * t);
}

unsigned int _Factorial(unsigned int n) {
  // 12! is 479001600, while 13! is 6227020800 and exceeds 4294967295.
  if (n > 12) {
    throw std::overflow_error("_Factorial: n! does not fit an unsigned 32-bit integer for n > 12");
  }
  unsigned int f = 1;
  for (unsigned int i = 2; i <= n; ++i) f *= i;
  return f;
}

void _FindNonZeroElements(const Eigen::SparseMatrix<double>& m, Eigen::VectorXi* vr,
                          Eigen::VectorXi* vc, Eigen::VectorXd* vs) {
  if (vr == nullptr) throw std::invalid_argument("Input param <vr> is nullptr");
  if (vc == nullptr) throw std::invalid_argument("Input param <vc> is nullptr");
  if (vs == nullptr) throw std::invalid_argument("Input param <vs> is nullptr");

  // Counts stored entries, so a zero stored explicitly is listed too. The output runs column by
  // column, as this matrix type is column-major.
  const Eigen::Index n = m.nonZeros();
  vr->resize(n);
  vc->resize(n);
  vs->resize(n);
  Eigen::Index k = 0;
  for (Eigen::Index j = 0; j < m.outerSize(); ++j) {
    for (Eigen::SparseMatrix<double>::InnerIterator it(m, j); it; ++it) {
      (*vr)[k] = static_cast<int>(it.row());
      (*vc)[k] = static_cast<int>(j);
      (*vs)[k] = it.value();
      ++k;
    }
  }
}

void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots) {
  roots.clear();
  // Solves x^3 + a x^2 + b x + c = 0. Putting x = y - a/3 removes the square term and leaves y^3 -
  // 3Q y + 2R = 0; the sign of D then tells one real root from three.
  const double Q = (a * a - 3.0 * b) / 9.0;
  const double R = (2.0 * std::pow(a, 3) - 9.0 * a * b + 27.0 * c) / 54.0;
  const double Q3 = std::pow(Q, 3);
  const double D = R * R - Q3;
  const double shift = a / 3.0;

  if (D > 0.0) {
    // Giving A the sign opposite to R lets the two magnitudes add without cancellation, and D > 0
    // keeps A from being zero. For x^3 - 1, R is -0.5, D is 0.25 and A is 1, giving the root 1.
    const double S = (R >= 0.0) ? -1.0 : 1.0;
    const double A = S * std::pow(std::sqrt(D) + std::abs(R), 0.3333333333333333);
    roots.push_back(Q / A + A - shift);
    return;
  }
  if (!(Q3 > 0.0)) {
    // D <= 0 with Q^3 <= 0 leaves only Q = R = 0: a triple root.
    roots.assign(3, -shift);
    return;
  }
  // Keep acos's argument in its domain against rounding near a double root.
  const double ratio = std::max(-1.0, std::min(1.0, R / std::sqrt(Q3)));
  const double theta = std::acos(ratio);
  // With theta in [0, pi] the three roots come out in ascending order. For x^3 - x, theta is pi/2
  // and k is about -1.155, giving -1, 0 and 1.
  const double k = -2.0 * std::sqrt(Q);
  roots.push_back(k * std::cos(theta / 3.0) - shift);
  roots.push_back(k * std::cos((theta - kTwoPi) / 3.0) - shift);
  roots.push_back(k * std::cos((theta + kTwoPi) / 3.0) - shift);
}

}  // namespace base
}  // namespace oxbrin
