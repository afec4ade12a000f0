#pragma once
// Kinematics and dynamics of a robot's rigid-body tree: a shared immutable
// BodyTree plus a preallocated workspace (poses, twists, scratch) that the
// queries fill. Update and T never allocate.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "model/body_tree.h"

namespace oxbrin {
namespace zul_impl {

// Joint-state-dependent model of one robot. All poses, Jacobians and their
// derivatives refer to the world frame (the URDF root link's frame); Jacobians
// are of the link frame's origin with the linear rows first. Not thread-safe:
// one thread at a time.
class RigidBodyModel {
 public:
  using Matrix6Xd = Eigen::Matrix<double, 6, Eigen::Dynamic>;
  using Vector6d = Eigen::Matrix<double, 6, 1>;

  // `gravity` is the gravitational acceleration in the world frame (m/s^2).
  // The state starts at zero positions and velocities.
  explicit RigidBodyModel(std::shared_ptr<const BodyTree> tree,
                          const Eigen::Vector3d& gravity = Eigen::Vector3d(0.0, 0.0, -9.81));
  // Builds the tree from `urdf` and `tool` (see BodyTree::FromUrdf).
  RigidBodyModel(const std::string& urdf, const ToolDescription& tool,
                 const Eigen::Vector3d& gravity = Eigen::Vector3d(0.0, 0.0, -9.81));

  // Number of generalized coordinates (movable joints).
  std::size_t dof() const { return tree_->dof(); }
  const BodyTree& tree() const { return *tree_; }
  std::shared_ptr<const BodyTree> shared_tree() const { return tree_; }
  const Eigen::Vector3d& gravity() const { return gravity_; }

  // Throws std::logic_error "[oxbrin::zul::Model] Incorrect robot degrees of
  // freedom parsed from URDF: [n], expecting [m]" when dof() != robot_dof.
  void CheckDoF(std::size_t robot_dof) const;

  // Sets joint positions (rad, m) and velocities (rad/s, m/s) in the robot's
  // joint order, then computes every body's pose and velocity. Positions are
  // checked before velocities; a failed Update changes nothing.
  void Update(const std::vector<double>& positions, const std::vector<double>& velocities);

  // Pose of the link frame in the world frame (4 x 4 homogeneous matrix).
  Eigen::Matrix4d T(const std::string& link) const;
  // Jacobian of the link frame's origin, 6 x DoF, linear rows first.
  Eigen::MatrixXd J(const std::string& link) const;
  // Time derivative of J at the current positions and velocities.
  Eigen::MatrixXd dJ(const std::string& link) const;
  // Joint-space mass matrix, DoF x DoF.
  Eigen::MatrixXd M();
  // Coriolis matrix, summed over the bodies: m Jv^T dJv + Jw^T R I R^T dJw
  // + Jw^T dR I R^T Jw (Jv of the centre of mass, I about it in body axes).
  // C * dq = c and dM/dt = C + C^T.
  Eigen::MatrixXd C();
  // Gravity torques (those that hold the arm still), dV/dq.
  Eigen::VectorXd g();
  // Coriolis and centrifugal torques at the current velocities.
  Eigen::VectorXd c();
  // Names of all bodies in body order, root first, "tool" last when mounted.
  std::vector<std::string> link_names() const { return tree_->LinkNames(); }

  // Allocation-free forms for the control loop, by body index (see
  // BodyIndex); `out` must have the result's size.
  int BodyIndex(const std::string& link) const { return tree_->BodyIndex(link); }
  const Eigen::Matrix3d& Rotation(int body) const { return rot_[body]; }
  const Eigen::Vector3d& Position(int body) const { return pos_[body]; }
  void PoseInto(int body, Eigen::Ref<Eigen::Matrix4d> out) const;
  // World-frame velocity of the body frame's origin: linear, then angular.
  Vector6d Velocity(int body) const;
  void JacobianInto(int body, Eigen::Ref<Eigen::MatrixXd> out) const;
  void JacobianDotInto(int body, Eigen::Ref<Eigen::MatrixXd> out) const;
  void MassMatrixInto(Eigen::Ref<Eigen::MatrixXd> out);
  void CoriolisMatrixInto(Eigen::Ref<Eigen::MatrixXd> out);
  void GravityInto(Eigen::Ref<Eigen::VectorXd> out);
  void CoriolisForceInto(Eigen::Ref<Eigen::VectorXd> out);

  const std::vector<double>& positions() const { return q_; }
  const std::vector<double>& velocities() const { return dq_; }

 private:
  // Spatial vectors are Plücker coordinates at the world origin, angular part
  // first: a twist is (w, v0) with v0 the velocity of the body point at the
  // world origin; a wrench is (n0, f).
  int LinkIndexOrThrow(const std::string& link, const char* op) const;
  void ComputeWorldInertias();

  std::shared_ptr<const BodyTree> tree_;
  Eigen::Vector3d gravity_;

  std::vector<double> q_, dq_;
  // Per body, filled by Update.
  std::vector<Eigen::Matrix3d> rot_;
  std::vector<Eigen::Vector3d> pos_;
  std::vector<Vector6d> twist_;
  std::vector<Vector6d> motion_;  // joint motion subspace S (zero for fixed joints)

  // Per body, scratch of the dynamics queries.
  std::vector<Eigen::Vector3d> first_moment_;  // m * c, world
  std::vector<Eigen::Matrix3d> inertia_origin_;  // rotational inertia about the world origin
  std::vector<double> comp_mass_;
  std::vector<Eigen::Vector3d> comp_first_moment_;
  std::vector<Eigen::Matrix3d> comp_inertia_origin_;
  // Scratch of the Coriolis matrix: per joint on one body's path, its
  // coordinate and the columns of Jv, dJv, Jw and R I R^T dJw + dR I R^T Jw.
  std::vector<int> path_coord_;
  Eigen::Matrix3Xd path_jv_, path_djv_, path_jw_, path_rot_;
  std::vector<Vector6d> accel_, force_;
};

}  // namespace zul_impl
}  // namespace oxbrin
