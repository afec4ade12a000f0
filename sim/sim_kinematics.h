#pragma once
// Kinematics of a simulated arm: flange pose and Jacobian from the robot's
// URDF, and the damped-least-squares steps that make the arm track Cartesian
// targets. Works on the arm joints (external axes excluded).

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sim/sim_types.h"

namespace oxbrin {
namespace sim {

using Matrix6X = Eigen::Matrix<double, 6, Eigen::Dynamic>;

class SimKinematics {
 public:
  virtual ~SimKinematics() = default;
  // Number of joint values the kinematics takes.
  virtual std::size_t dof() const = 0;
  // Pose of the flange in the world frame for joint positions q.
  virtual Eigen::Isometry3d Flange(const Eigen::VectorXd& q) = 0;
  // Geometric Jacobian of the flange origin in the world frame: rows are the
  // linear velocity (3), then the angular velocity (3).
  virtual Matrix6X Jacobian(const Eigen::VectorXd& q) = 0;
  // Joint-space mass matrix at q from the URDF's inertials; false when the
  // kinematics has none (M untouched).
  virtual bool MassMatrix(const Eigen::VectorXd& q, Eigen::MatrixXd& M) {
    (void)q;
    (void)M;
    return false;
  }
};

// Kinematics of a description's URDF to the flange link, through the
// rigid-body engine (or the serial chain when the engine's joints are not the
// robot's); nullptr when the description has no usable URDF (the arm then
// moves in joint space only and reports a fixed flange pose).
std::unique_ptr<SimKinematics> MakeSimKinematics(const RobotDescription& description);

// The serial chain from the URDF's root to link `tip`, read without the
// rigid-body engine (used to cross-check it); nullptr when there is none.
std::unique_ptr<SimKinematics> MakeUrdfChainKinematics(const std::string& urdf,
                                                       const std::string& tip);

// Limits of the movable joints from the root to link `tip`, in chain order;
// false when the URDF has no such chain or a joint lacks its <limit>.
struct ChainLimits {
  std::vector<double> lower, upper, velocity, effort;
};
bool ReadChainLimits(const std::string& urdf, const std::string& tip, ChainLimits& limits);

// Pose error (6: position, then rotation vector) from `from` to `to`, world frame.
Eigen::Matrix<double, 6, 1> PoseError(const Eigen::Isometry3d& from, const Eigen::Isometry3d& to);

// One damped-least-squares step of the TCP (flange * tcp) towards `target`:
// the Cartesian motion is limited to `max_lin` metres and `max_ang` radians,
// each joint to `max_joint_step`[i]; q is updated in place within [lower, upper].
// Returns the remaining pose error norm (position + rotation).
double CartesianStep(SimKinematics& kin, const Eigen::Isometry3d& tcp, Eigen::VectorXd& q,
                     const Eigen::Isometry3d& target, double max_lin, double max_ang,
                     const Eigen::VectorXd& max_joint_step, const Eigen::VectorXd& lower,
                     const Eigen::VectorXd& upper, int iterations = 2);

// Solves for joint positions reaching `target` from `seed` (TCP = flange *
// tcp); true when the pose error falls below 1e-4.
bool SolveIk(SimKinematics& kin, const Eigen::Isometry3d& tcp, Eigen::VectorXd& q,
             const Eigen::Isometry3d& target, const Eigen::VectorXd& lower,
             const Eigen::VectorXd& upper, int max_iterations = 500);

}  // namespace sim
}  // namespace oxbrin
