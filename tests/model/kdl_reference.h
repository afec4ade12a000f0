#pragma once
// An independent reference for the rigid-body engine: the same URDF (and
// tool) converted straight from urdfdom into a KDL tree, the way the usual
// URDF-to-KDL converters do it. Used by the model tests and benchmark only.

#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <kdl/chain.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/tree.hpp>

#include "model/body_tree.h"

namespace kdl_ref {

struct KdlModel {
  KDL::Tree tree{"root"};
  std::map<std::string, unsigned> q_nr;  // joint name -> KDL tree joint index
  std::string root;
};

// Builds the KDL tree of `urdf`, with the tool as a fixed segment "tool" under
// "flange" at the TCP (unless the tool is named "Flange").
KdlModel FromUrdf(const std::string& urdf, const oxbrin::zul_impl::ToolDescription& tool = {});

// Joint values in the engine's coordinate order (joint_names) -> KDL tree order.
KDL::JntArray ToTreeOrder(const KdlModel& m, const std::vector<std::string>& joint_names,
                          const std::vector<double>& values);
// Joint values in the engine's coordinate order -> order of the chain's joints.
KDL::JntArray ToChainOrder(const KDL::Chain& chain, const std::vector<std::string>& joint_names,
                           const std::vector<double>& values);
// Column indices of the chain's joints in the engine's coordinate order.
std::vector<int> ChainColumns(const KDL::Chain& chain, const std::vector<std::string>& joint_names);

// Gravity torques, Coriolis torques and mass matrix of the whole tree by
// recursive Newton-Euler, in the engine's coordinate order.
Eigen::VectorXd Gravity(const KdlModel& m, const std::vector<std::string>& joint_names,
                        const std::vector<double>& q, const Eigen::Vector3d& gravity);
Eigen::VectorXd Coriolis(const KdlModel& m, const std::vector<std::string>& joint_names,
                         const std::vector<double>& q, const std::vector<double>& dq);
Eigen::MatrixXd MassMatrix(const KdlModel& m, const std::vector<std::string>& joint_names,
                           const std::vector<double>& q);

}  // namespace kdl_ref
