#pragma once
// Rigid transform: a rotation matrix, a position and a remembered triple of
// Z-Y-X Euler angles in degrees. Converts between the kit's pose conventions,
// composes, inverts, compares and measures the difference of transforms.
//
// Conventions: quaternion vectors are (w, x, y, z); pose vectors are
// (x, y, z, qw, qx, qy, qz); Z-Y-X Euler angles (a, b, c) stand for
// Rz(a) * Ry(b) * Rx(c); 6-vectors are linear part first, then angular part.

#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace oxbrin {
namespace base {

class NyrFrame {
 public:
  using Vector6d = Eigen::Matrix<double, 6, 1>;
  using Vector7d = Eigen::Matrix<double, 7, 1>;

  // Orientation; column j is the frame's j-th axis in the reference frame.
  Eigen::Matrix3d rotation;
  // Origin of the frame in the reference frame (metres in the kit).
  Eigen::Vector3d position;
  // Z-Y-X Euler angles in degrees (about Z, about Y, about X), as last set or
  // computed; they follow `rotation` only where the operations below say so.
  Eigen::Vector3d userEulerAngles;

  // Identity rotation, zero position, zero user Euler angles.
  NyrFrame();
  // Stores both; the user Euler angles are computed from the rotation.
  NyrFrame(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation);
  NyrFrame(const NyrFrame& other) = default;
  NyrFrame& operator=(const NyrFrame& other) = default;
  virtual ~NyrFrame();

  // True only when position, rotation and user Euler angles are all exactly
  // equal (any NaN gives false).
  bool operator==(const NyrFrame& other) const;

  // False when the positions are farther apart than `pos_tolerance`; otherwise
  // true when the quaternion distance of the orientations is at most
  // `ori_tolerance`. The user Euler angles play no part.
  bool isEqual(const NyrFrame& other, double pos_tolerance = 1e-6,
               double ori_tolerance = 1e-6) const;

  // Back to the default state.
  void clear();

  // Point transform: rotation * v + position.
  Eigen::Vector3d operator*(const Eigen::Vector3d& v) const;
  // Composition this * f; the result's user Euler angles are zero.
  NyrFrame operator*(const NyrFrame& f) const;
  // Inverse transform (transposed rotation); user Euler angles zero.
  NyrFrame inverse() const;

  // Pose difference this - other: (position - other.position, rotation
  // vector of rotation * other.rotation^T in the reference frame).
  Vector6d operator-(const NyrFrame& other) const;
  // Velocity from this frame to `other` over `dt` seconds, in this frame's
  // axes: linear part inverse(rotation) * (position - other.position) / dt,
  // angular part the rotation vector of inverse(rotation) * other.rotation / dt.
  // Throws std::invalid_argument when dt is not a positive finite number or
  // the rotation is singular.
  Vector6d computeRelativeVelocity(const NyrFrame& other, double dt) const;
  // Euclidean distance between the two positions.
  double computePosDistance(const NyrFrame& other) const;
  // Euler angles of `other` minus those of this frame (radians), each
  // component wrapped into [-pi, pi].
  Eigen::Vector3d computeEulerAngleDistance(const NyrFrame& other) const;

  // Quaternion of the rotation (no sign normalisation).
  Eigen::Quaterniond getQuat() const;
  // The same quaternion as (w, x, y, z).
  Eigen::Vector4d getQuatVec() const;
  // (x, y, z, qw, qx, qy, qz).
  Vector7d getPoseVec() const;
  // Canonical Z-Y-X Euler angles of the rotation in radians: first angle in
  // [0, pi], the others in [-pi, pi].
  Eigen::Vector3d getEulerAngleZYX() const;
  // 4x4 homogeneous matrix.
  Eigen::Matrix4d getHomo() const;
  // User Euler angles in degrees, recomputed first when their norm is < 1e-9.
  Eigen::Vector3d getUserEulerAngleZYX();
  // Text dump of translation, rotation and Euler angles (radians, degrees).
  std::string str() const;

  // Rotation from a quaternion (w, x, y, z); user Euler angles recomputed.
  // A quaternion off unit length by more than 1e-9 is normalised first.
  // Throws std::invalid_argument for a zero or non-finite quaternion.
  void setRotVec(const Eigen::Vector4d& q);
  // Position from pose[0..2], rotation from pose[3..6] as in setRotVec.
  void setPoseVec(const Vector7d& pose);
  // Rotation Rz(a) * Ry(b) * Rx(c) (radians); user angles set to the given
  // triple in degrees.
  void setEulerAngleZYX(double a, double b, double c);
  // The same from degrees; user angles set to (a, b, c) unchanged.
  void setUserEulerAngleZYX(double a, double b, double c);
  // Rotation by |v| radians about v / |v| (identity for v = 0); user Euler
  // angles left unchanged.
  void setAxisAngleRotation(const Eigen::Vector3d& v);
  // User Euler angles recomputed from the rotation.
  void updateUserEulerAngle();
  // Rotation replaced by the nearest-in-direction orthonormal matrix (Householder
  // QR, each column turned to point the way the old column did).
  void orthonormalizeRotationMatrix();
};

}  // namespace base
}  // namespace oxbrin
