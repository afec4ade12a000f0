#pragma once
// The kinematics and dynamics model of one connected robot, built from the
// URDF and the active tool that the robot's control box serves.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "robot/robot.h"

namespace oxbrin {
namespace zul_impl {
class RigidBodyModel;

// The two configuration scores (0 to 100) from the robot's manipulability
// triples: the first from first[2], the second from second[2].
std::pair<double, double> ConfigurationScores(const std::array<double, 3>& first,
                                              const std::array<double, 3>& second);
}  // namespace zul_impl

namespace zul {

// Multibody model of a robot: link poses, Jacobians, the joint-space dynamics
// terms, and the robot's own reachability and manipulability answers. Joint
// vectors follow the robot's joint order (external axes first); every pose
// and Jacobian refers to the world frame (the URDF's fixed base). Links are
// the URDF links plus "tool" when a tool other than "Flange" is active.
// Not thread-safe: one thread at a time. Once the robot is destroyed, the
// operations that ask it (Reload, reachable, configuration_score, the
// template syncs) throw std::runtime_error; the model's own queries go on.
class Model {
 public:
  class Impl;

  // Fetches the robot's URDF and active tool and builds the model; gravity is
  // the gravitational acceleration in the world frame (m/s^2). Throws
  // std::logic_error for a Narvelith robot or a URDF whose DoF differs from
  // the robot's, std::runtime_error when the robot does not deliver its tool
  // or URDF; URDF parse errors pass through.
  Model(const Robot& robot, const Eigen::Vector3d& gravity = Eigen::Vector3d(0.0, 0.0, -9.81));
  virtual ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Rebuilds the model from the robot's current URDF and active tool (e.g.
  // after a tool change); a failed reload keeps the previous model. Resets
  // the joint state to zero.
  void Reload();

  // Sets joint positions (rad, m) and velocities (rad/s, m/s), DoF each, and
  // recomputes link poses and velocities; a failed Update changes nothing.
  void Update(const std::vector<double>& positions, const std::vector<double>& velocities);
  // Jacobian of the link frame's origin, 6 x DoF, linear rows first.
  Eigen::MatrixXd J(const std::string& link);
  // Time derivative of J at the current positions and velocities.
  Eigen::MatrixXd dJ(const std::string& link);
  // Pose of the link frame in the world frame (homogeneous 4 x 4).
  Eigen::Matrix4d T(const std::string& link);
  // Joint-space mass matrix, DoF x DoF.
  Eigen::MatrixXd M();
  // Coriolis matrix C(q, dq), with C * dq the Coriolis and centrifugal torques.
  Eigen::MatrixXd C();
  // Gravity torques (those that hold the arm against gravity).
  Eigen::VectorXd g();
  // Coriolis and centrifugal torques at the current velocities.
  Eigen::VectorXd c();
  // Names of all links in body order, root first, "tool" last when mounted.
  std::vector<std::string> link_names() const;

  // Asks the robot whether it can reach `pose` (x y z qw qx qy qz) starting
  // from `seed_positions` (DoF values); returns (reachable, joint positions).
  std::pair<bool, std::vector<double>> reachable(const std::array<double, 7>& pose,
                                                 const std::vector<double>& seed_positions,
                                                 bool flag) const;
  // Two scores from 0 to 100 of the current configuration, computed from the
  // manipulability values the robot reports.
  std::pair<double, double> configuration_score() const;

  // Copies the robot's joint origins into the template URDF at `path`, in place.
  void SyncURDF(const std::string& path);
  // Copies the robot's joint origins into the "kinematics" map of the YAML
  // template at `path`, in place; returns the number of joints synced.
  uint64_t SyncKinematicsYAML(const std::string& path);

  // The rigid-body engine behind the model, for allocation-free access by
  // index in control loops (valid until the next Reload).
  zul_impl::RigidBodyModel& engine();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zul
}  // namespace oxbrin
