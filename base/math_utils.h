#pragma once
// Vector, rotation and quaternion math on Eigen types: angles between vectors,
// quaternion distances and interpolation (slerp, squad and its time
// derivative), the quaternion logarithm, exponential and power, element-wise
// vector comparison and a few scalar helpers. Every function is pure and may
// run on any thread.
//
// Quaternions are Eigen::Quaterniond (coefficients stored x, y, z, w, Hamilton
// products). Where a quaternion travels as a plain 4-vector the order is
// w, x, y, z.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SparseCore>

namespace oxbrin {
namespace base {

// ---------------------------------------------------------------- vectors

// Angle between two vectors in [0, pi]; 0 when either vector is zero.
double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Rotation taking the direction of `a` onto the direction of `b`. Identity when
// either vector is zero or both point the same way; for exactly opposite
// vectors a half turn about an axis perpendicular to `a`.
Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Cross-product matrix [v]x, so that [v]x * w == v.cross(w).
Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v);
Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v);

// True when |(p2 - p1) x (p3 - p1)| < 1e-9 (an absolute tolerance).
bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                     const Eigen::Vector3d& p3);

// Smooth normalisation v / c with c = n + ln(exp(-2 e n) + 1) / e,
// n = |v|, e = |eps| + 1e-9. A zero vector gives a zero vector.
Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double eps);

// True when both vectors have the same size and |a - b| < tol.
bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b,
                             const double& tol);

// Element-wise comparisons: every lhs[i] >= rhs[i] (operator>) or every
// lhs[i] <= rhs[i] (operator<). Equal and empty vectors compare true.
// Throws std::invalid_argument when the sizes differ.
bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);
bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);

// ------------------------------------------------------------ quaternions

// 2 * min(|q1 + q2|, |q1 - q2|) over the four components (w, x, y, z order);
// 0 for q and -q, which are the same rotation.
double _ComputeQuatDistanceVec(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2);
// The same distance on two quaternion objects.
double _ComputeQuatDistance(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);

// True when | |q| - 1 | < 1e-9.
bool _IsUnitQuaternion(const Eigen::Quaterniond& q);

// Quaternion (0, v).
Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v);

// Logarithm of a unit quaternion: (0, theta * v / sin(theta)) with
// theta = acos(w); all zeros when sin(theta) <= 1e-9. A w outside [-1, 1] by
// no more than 1e-9 (rounding) is treated as +-1; beyond that all four
// coefficients are NaN.
Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q);

// Exponential of the vector part (w is ignored): (cos t, sin t * v / t) with
// t = |v|; the identity when t <= 1e-9.
Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q);

// exp(log(q) * p).
Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double p);

// Component-wise arithmetic on all four coefficients.
Eigen::Quaterniond operator+(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);
Eigen::Quaterniond operator-(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);
Eigen::Quaterniond operator-(const Eigen::Quaterniond& q);
Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s);
Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s);

// Eigen's slerp of q1 towards q2 (shorter way, not normalised afterwards).
Eigen::Quaterniond _InterpolateQuaternion(const Eigen::Quaterniond& q1,
                                          const Eigen::Quaterniond& q2, const double& t);

// Slerp from q0 to q1. Returns q0 when |q0 . q1| > 0.999999999; blends
// linearly (unnormalised) when the quaternions are within 1e-6 of parallel;
// otherwise a normalised spherical blend. With `shortest_path` the sign of q1
// is flipped when q0 . q1 < 0.
Eigen::Quaterniond _SlerpQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                    double t, bool shortest_path);

// Spherical quadrangle interpolation:
// slerp(slerp(q1, q2, t), slerp(s1, s2, t), 2t(1 - t)).
Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
                                    const Eigen::Quaterniond& s1, const Eigen::Quaterniond& s2,
                                    const double& t);

// Time derivative of _SquadQuaternion with respect to t (exact when all four
// quaternions share one rotation axis).
Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q1,
                                         const Eigen::Quaterniond& q2,
                                         const Eigen::Quaterniond& s1,
                                         const Eigen::Quaterniond& s2, const double& t);

// ------------------------------------------------------ scalars and others

// Nearest integer, halves away from zero. Throws std::out_of_range when the
// result does not fit an int (NaN included).
int _RoundToInt(double x);
int _RoundToInt(float x);

// Largest integer not above x. Throws std::out_of_range when the result does
// not fit an int (NaN included).
int _FloorToInt(double x);
int _FloorToInt(float x);

// x brought into [lower, upper] by whole periods (upper - lower); both bounds
// come back unchanged. NaN when x is not finite. Throws std::invalid_argument
// unless lower and upper are finite and upper > lower.
double _Wrap(double x, double lower, double upper);

// Hermite smoothstep: 0 below edge0, 1 above edge1, t^2 (3 - 2t) between.
// With edge0 == edge1 it is a step: 0 for x < edge0, otherwise 1.
double _Smoothstep(double edge0, double edge1, double x);

// n! for n <= 12 (the largest factorial an unsigned 32-bit integer holds).
// Throws std::overflow_error for n > 12.
unsigned int _Factorial(unsigned int n);

// Row indices, column indices and values of the stored entries of `m`, column
// by column in storage order (stored zeros included). Throws
// std::invalid_argument for a null output, before writing anything.
void _FindNonZeroElements(const Eigen::SparseMatrix<double>& m, Eigen::VectorXi* vr,
                          Eigen::VectorXi* vc, Eigen::VectorXd* vs);

// Real roots of x^3 + a x^2 + b x + c = 0, unsorted: one root, or three
// (repeated roots listed as often as they occur).
void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots);

}  // namespace base
}  // namespace oxbrin
