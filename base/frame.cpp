/*
 * Converts a rigid transform between matrix, quaternion, pose vector and Euler angle forms, with
 * the rotation matrix as the master copy. The user Euler triple is stored beside it and can go
 * stale when the matrix changes. Composition and inverse start from a default frame, so their
 * triple is zero until getUserEulerAngleZYX fills it in. Pose differences and velocities pass
 * through a quaternion to a rotation vector, which needs an orthonormal matrix;
 * orthonormalizeRotationMatrix restores that after drift.
 */
#include "base/frame.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <Eigen/LU>
#include <Eigen/QR>

#include "base/math_utils.h"

namespace oxbrin {
namespace base {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Rz(a) * Ry(b) * Rx(c), built as the product of the three axis quaternions.
Eigen::Matrix3d RotationZYX(double a, double b, double c) {
  const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ())) *
                               Eigen::Quaterniond(Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY())) *
                               Eigen::Quaterniond(Eigen::AngleAxisd(c, Eigen::Vector3d::UnitX()));
  return q.toRotationMatrix();
}

// Rotation vector (angle times axis) of a quaternion, angle in [0, pi].
Eigen::Vector3d RotationVectorOf(const Eigen::Quaterniond& q) {
  // The identity needs no special case: Eigen gives angle 0 with a unit axis, so the result is the
  // zero vector.
  const Eigen::AngleAxisd aa(q);
  return aa.angle() * aa.axis();
}

}  // namespace

NyrFrame::NyrFrame()
    : rotation(Eigen::Matrix3d::Identity()),
      position(Eigen::Vector3d::Zero()),
      userEulerAngles(Eigen::Vector3d::Zero()) {}

NyrFrame::NyrFrame(const Eigen::Vector3d& position_in, const Eigen::Matrix3d& rotation_in)
    : rotation(rotation_in), position(position_in), userEulerAngles(Eigen::Vector3d::Zero()) {
  updateUserEulerAngle();
}

NyrFrame::~NyrFrame() = default;

bool NyrFrame::operator==(const NyrFrame& other) const {
  // Eigen's == compares coefficient by coefficient, so a NaN gives false.
  return position == other.position && rotation == other.rotation &&
         userEulerAngles == other.userEulerAngles;
}

bool NyrFrame::isEqual(const NyrFrame& other, double pos_tolerance, double ori_tolerance) const {
  if (computePosDistance(other) > pos_tolerance) return false;
  // For unit quaternions this distance is 4 sin(angle / 4), nearly the rotation angle in radians
  // when small, so the default tolerance is about 1e-6 rad.
  return _ComputeQuatDistanceVec(getQuatVec(), other.getQuatVec()) <= ori_tolerance;
}

void NyrFrame::clear() {
  rotation.setIdentity();
  position.setZero();
  userEulerAngles.setZero();
}

Eigen::Vector3d NyrFrame::operator*(const Eigen::Vector3d& v) const {
  return rotation * v + position;
}

NyrFrame NyrFrame::operator*(const NyrFrame& f) const {
  NyrFrame r;
  r.rotation = rotation * f.rotation;
  r.position = rotation * f.position + position;
  return r;
}

NyrFrame NyrFrame::inverse() const {
  NyrFrame r;
  // The transpose undoes the rotation only while the matrix is orthonormal.
  r.rotation = rotation.transpose();
  r.position = -(rotation.transpose() * position);
  return r;
}

NyrFrame::Vector6d NyrFrame::operator-(const NyrFrame& other) const {
  Vector6d d;
  d.head<3>() = position - other.position;
  const Eigen::Matrix3d m = other.rotation.transpose() * rotation;
  // The rotation vector of m is in the other frame's axes; other.rotation turns it into reference
  // axes.
  d.tail<3>() = other.rotation * RotationVectorOf(Eigen::Quaterniond(m));
  return d;
}

NyrFrame::Vector6d NyrFrame::computeRelativeVelocity(const NyrFrame& other, double dt) const {
  // The negated comparison refuses NaN as well.
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    throw std::invalid_argument(
        "[oxbrin::base::NyrFrame::computeRelativeVelocity] Time step dt must be positive and "
        "finite");
  }
  const double det = rotation.determinant();
  if (!(std::abs(det) > 1e-12) || !std::isfinite(det)) {
    throw std::invalid_argument(
        "[oxbrin::base::NyrFrame::computeRelativeVelocity] Rotation matrix is singular");
  }
  const Eigen::Matrix3d a = rotation.inverse();
  Vector6d v;
  v.head<3>() = a * (position - other.position) / dt;
  const Eigen::Matrix3d rel = a * other.rotation;
  v.tail<3>() = RotationVectorOf(Eigen::Quaterniond(rel)) / dt;
  return v;
}

double NyrFrame::computePosDistance(const NyrFrame& other) const {
  return (position - other.position).norm();
}

Eigen::Vector3d NyrFrame::computeEulerAngleDistance(const NyrFrame& other) const {
  Eigen::Vector3d d = other.getEulerAngleZYX() - getEulerAngleZYX();
  // Both triples lie within [-pi, pi] per component, so one period brings
  // every difference back into [-pi, pi] with the sign of the shorter way.
  for (int i = 0; i < 3; ++i) {
    if (d[i] > kPi) {
      // For example, b going from -3.0 to 3.0 gives 6.0, which becomes about -0.283.
      d[i] -= kTwoPi;
    } else if (d[i] < -kPi) {
      d[i] += kTwoPi;
    }
  }
  return d;
}

Eigen::Quaterniond NyrFrame::getQuat() const { return Eigen::Quaterniond(rotation); }

Eigen::Vector4d NyrFrame::getQuatVec() const {
  const Eigen::Quaterniond q = getQuat();
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

NyrFrame::Vector7d NyrFrame::getPoseVec() const {
  Vector7d p;
  p.head<3>() = position;
  p.tail<4>() = getQuatVec();
  return p;
}

Eigen::Vector3d NyrFrame::getEulerAngleZYX() const {
  const Eigen::Matrix3d& r = rotation;
  Eigen::Vector3d e;
  e[0] = std::atan2(r(1, 0), r(0, 0));
  const double c2 = std::sqrt(r(2, 2) * r(2, 2) + r(2, 1) * r(2, 1));
  // Every rotation has two Z-Y-X triples; adding pi to the first angle and negating the cosine of
  // the second picks the one whose first angle is not negative. A turn of -90 degrees about Z thus
  // comes out as 90 degrees about Z with half turns about Y and X.
  if (e[0] < 0.0) {
    e[0] += kPi;
    e[1] = std::atan2(-r(2, 0), -c2);
  } else {
    e[1] = std::atan2(-r(2, 0), c2);
  }
  const double s = std::sin(e[0]);
  const double c = std::cos(e[0]);
  // Takes the chosen first angle back out of the matrix and reads the X angle from what is left,
  // so it fits that choice even where r(2, 1) and r(2, 2) vanish.
  e[2] = std::atan2(s * r(0, 2) - c * r(1, 2), c * r(1, 1) - s * r(0, 1));
  return e;
}

Eigen::Matrix4d NyrFrame::getHomo() const {
  Eigen::Matrix4d h = Eigen::Matrix4d::Identity();
  h.topLeftCorner<3, 3>() = rotation;
  h.topRightCorner<3, 1>() = position;
  return h;
}

Eigen::Vector3d NyrFrame::getUserEulerAngleZYX() {
  // A triple near zero counts as not yet computed, which is how composed and inverted frames
  // arrive here. Any other triple is returned as stored, so call updateUserEulerAngle after
  // writing to the rotation directly.
  if (userEulerAngles.norm() < 1e-9) updateUserEulerAngle();
  return userEulerAngles;
}

std::string NyrFrame::str() const {
  const Eigen::Vector3d e = getEulerAngleZYX();
  std::ostringstream os;
  os << "\ntranslation = " << position.transpose() << "\nrotation = \n"
     << rotation << "\nEulerAngleFromRot (rad) = \n"
     << e << "\nUserEulerAngle (deg) = \n"
     << Eigen::Vector3d(e * kRadToDeg);
  return os.str();
}

void NyrFrame::setRotVec(const Eigen::Vector4d& q) {
  const double n = q.norm();
  if (!std::isfinite(n) || n == 0.0) {
    throw std::invalid_argument(
        "[oxbrin::base::NyrFrame::setRotVec] Quaternion must be finite and non-zero");
  }
  // A unit quaternion is used as given; one off unit length (rounded user
  // input) is normalised so that the result is still a rotation.
  const Eigen::Vector4d u = (std::abs(n - 1.0) > 1e-9) ? Eigen::Vector4d(q / n) : q;
  rotation = Eigen::Quaterniond(u[0], u[1], u[2], u[3]).toRotationMatrix();
  updateUserEulerAngle();
}

void NyrFrame::setPoseVec(const Vector7d& pose) {
  // Rotation first: a refused quaternion leaves the frame untouched.
  setRotVec(pose.tail<4>());
  position = pose.head<3>();
}

void NyrFrame::setEulerAngleZYX(double a, double b, double c) {
  rotation = RotationZYX(a, b, c);
  // Kept as given, not in canonical form: a = -pi/2 is stored as -90, while getEulerAngleZYX
  // returns +pi/2 for the same rotation.
  userEulerAngles = Eigen::Vector3d(a, b, c) * kRadToDeg;
}

void NyrFrame::setUserEulerAngleZYX(double a, double b, double c) {
  rotation = RotationZYX(a * kDegToRad, b * kDegToRad, c * kDegToRad);
  userEulerAngles = Eigen::Vector3d(a, b, c);
}

void NyrFrame::setAxisAngleRotation(const Eigen::Vector3d& v) {
  const double n2 = v.dot(v);
  const double theta = std::sqrt(n2);
  // Avoids 0/0 for a zero vector; the formula below then reduces to the identity.
  const Eigen::Vector3d u = (n2 > 0.0) ? Eigen::Vector3d(v / theta) : v;
  rotation = std::cos(theta) * Eigen::Matrix3d::Identity() +
             (1.0 - std::cos(theta)) * u * u.transpose() +
             std::sin(theta) * _SkewSymmetricMatrix(u);
}

void NyrFrame::updateUserEulerAngle() { userEulerAngles = getEulerAngleZYX() * kRadToDeg; }

void NyrFrame::orthonormalizeRotationMatrix() {
  // Householder QR (unblocked); Q is the product of the reflectors
  // H_k = I - tau_k v_k v_k^T, with v_k = (0.., 1, essential part below the diagonal).
  Eigen::Matrix3d qr = rotation;
  Eigen::Vector3d tau;
  // Leaves the essential parts of the reflectors below the diagonal of qr and their factors in
  // tau, as the loop below expects.
  Eigen::internal::householder_qr_inplace_unblocked(qr, tau);
  Eigen::Matrix3d q = Eigen::Matrix3d::Identity();
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d v = Eigen::Vector3d::Zero();
    v[k] = 1.0;
    for (int i = k + 1; i < 3; ++i) v[i] = qr(i, k);
    q = q * (Eigen::Matrix3d::Identity() - tau[k] * v * v.transpose());
  }
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i) {
    // A reflector can turn a column around: (0.6, 0.8, 0) comes back as (-0.6, -0.8, 0), the dot
    // product is -1 and s flips it back. The first column keeps its direction, and later ones are
    // adjusted to be perpendicular to those before them.
    const double s = (rotation.col(i).dot(q.col(i)) < 0.0) ? -1.0 : 1.0;
    r.col(i) = s * q.col(i);
  }
  rotation = r;
}

}  // namespace base
}  // namespace oxbrin
