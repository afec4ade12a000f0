/*
 * Converts a URDF and a tool into a KDL tree, then gets joint torques and the mass matrix from
 * KDL's recursive Newton-Euler solver. FromUrdf walks the links from the root down and records the
 * index KDL gave each moving joint; the other functions read that model without changing it.
 * Values come in with a list of joint names, are put into KDL's order by name for the solver, and
 * the results are put back into the order of that list. Gravity, Coriolis and MassMatrix share one
 * solver call and differ in which of its inputs are zero.
 */
#include "kdl_reference.h"

#include <stdexcept>

#include <kdl/treeidsolver_recursive_newton_euler.hpp>
#include <urdf_model/model.h>
#include <urdf_parser/urdf_parser.h>

namespace kdl_ref {
namespace {

KDL::Vector ToKdl(const urdf::Vector3& v) { return KDL::Vector(v.x, v.y, v.z); }

KDL::Frame ToKdl(const urdf::Pose& p) {
  return KDL::Frame(KDL::Rotation::Quaternion(p.rotation.x, p.rotation.y, p.rotation.z, p.rotation.w),
                    ToKdl(p.position));
}

KDL::RigidBodyInertia ToKdl(const urdf::InertialSharedPtr& i) {
  // A link without an inertial element, such as kArm6's virtual_elbow, still becomes a segment but
  // adds no mass.
  if (!i) return KDL::RigidBodyInertia::Zero();
  const KDL::Frame origin = ToKdl(i->origin);
  const KDL::RotationalInertia about_com(i->ixx, i->iyy, i->izz, i->ixy, i->ixz, i->iyz);
  // Rotate the tensor into the link frame, keep the centre of mass.
  const KDL::RigidBodyInertia rotated = origin.M * KDL::RigidBodyInertia(0.0, KDL::Vector::Zero(), about_com);
  // The constructor takes the tensor about the centre of mass and shifts it to the link origin
  // itself. For kArm6's link4 (1.4 kg at z = 0.08) ixx becomes 0.005 + 1.4 * 0.08^2 = 0.01396, so
  // shifting it beforehand would count that term twice.
  return KDL::RigidBodyInertia(i->mass, origin.p, rotated.getRotationalInertia());
}

KDL::Joint ToKdl(const urdf::Joint& j) {
  const KDL::Frame f = ToKdl(j.parent_to_joint_origin_transform);
  const KDL::Vector axis = ToKdl(j.axis);
  switch (j.type) {
    case urdf::Joint::REVOLUTE:
    case urdf::Joint::CONTINUOUS:
      // URDF gives the axis in the joint's own frame, KDL wants it in the parent link's. kArm6's
      // joint6 is turned 90 degrees about y, so its axis 0 0 1 becomes 1 0 0 in link5.
      return KDL::Joint(j.name, f.p, f.M * axis, KDL::Joint::RotAxis);
    case urdf::Joint::PRISMATIC:
      return KDL::Joint(j.name, f.p, f.M * axis, KDL::Joint::TransAxis);
    default:
      return KDL::Joint(j.name, KDL::Joint::None);
  }
}

void AddChildren(KDL::Tree& tree, const urdf::LinkConstSharedPtr& link) {
  for (const auto& child : link->child_links) {
    const urdf::Joint& j = *child->parent_joint;
    tree.addSegment(KDL::Segment(child->name, ToKdl(j), ToKdl(j.parent_to_joint_origin_transform),
                                 ToKdl(child->inertial)),
                    link->name);
    // The recursion comes after addSegment because KDL attaches a segment only to a parent already
    // in the tree.
    AddChildren(tree, child);
  }
}

}  // namespace

KdlModel FromUrdf(const std::string& urdf, const oxbrin::zul_impl::ToolDescription& tool) {
  const urdf::ModelInterfaceSharedPtr parsed = urdf::parseURDF(urdf);
  if (!parsed) throw std::runtime_error("kdl_ref: URDF does not parse");
  KdlModel m;
  m.root = parsed->getRoot()->name;
  m.tree = KDL::Tree(m.root);
  // The root link's own inertia is left out; no joint moves that link, so it has no effect on
  // joint torques.
  AddChildren(m.tree, parsed->getRoot());
  if (tool.name != "Flange") {
    const auto& t = tool.tcp_location;
    Eigen::Vector4d quat(t[3], t[4], t[5], t[6]);
    // A zero quaternion has no direction to normalise, so it stands for no rotation.
    if (quat.norm() == 0.0) quat << 1.0, 0.0, 0.0, 0.0;
    quat.normalize();
    const KDL::Frame tcp(KDL::Rotation::Quaternion(quat[1], quat[2], quat[3], quat[0]),
                         KDL::Vector(t[0], t[1], t[2]));
    const auto& in = tool.inertia;
    // The tool's inertia as given: in the flange frame, about the CoM.
    const KDL::RigidBodyInertia in_flange(
        tool.mass, KDL::Vector(tool.CoM[0], tool.CoM[1], tool.CoM[2]),
        KDL::RotationalInertia(in[0], in[1], in[2], in[3], in[4], in[5]));
    // Expressed in the tool segment's own frame, the TCP.
    const KDL::RigidBodyInertia in_tcp = tcp.Inverse() * in_flange;
    m.tree.addSegment(KDL::Segment("tool", KDL::Joint("tool_joint", KDL::Joint::None), tcp, in_tcp),
                      "flange");
  }
  // Fixed joints own no coordinate and stay out of the map, so looking one up with at() throws.
  for (const auto& kv : m.tree.getSegments()) {
    const KDL::Segment& seg = GetTreeElementSegment(kv.second);
    if (seg.getJoint().getType() != KDL::Joint::None) {
      m.q_nr[seg.getJoint().getName()] = GetTreeElementQNr(kv.second);
    }
  }
  return m;
}

KDL::JntArray ToTreeOrder(const KdlModel& m, const std::vector<std::string>& joint_names,
                          const std::vector<double>& values) {
  KDL::JntArray out(m.tree.getNrOfJoints());
  // Joints missing from joint_names keep the zero that JntArray starts with; a name the tree lacks
  // throws.
  for (std::size_t i = 0; i < joint_names.size(); ++i) out(m.q_nr.at(joint_names[i])) = values[i];
  return out;
}

std::vector<int> ChainColumns(const KDL::Chain& chain, const std::vector<std::string>& joint_names) {
  std::vector<int> cols;
  for (const KDL::Segment& s : chain.segments) {
    if (s.getJoint().getType() == KDL::Joint::None) continue;
    // Stays -1 when the name is not listed; ToChainOrder's values.at() then throws, as -1 converts
    // to a huge index.
    int col = -1;
    for (std::size_t i = 0; i < joint_names.size(); ++i) {
      if (joint_names[i] == s.getJoint().getName()) col = static_cast<int>(i);
    }
    cols.push_back(col);
  }
  return cols;
}

KDL::JntArray ToChainOrder(const KDL::Chain& chain, const std::vector<std::string>& joint_names,
                           const std::vector<double>& values) {
  const std::vector<int> cols = ChainColumns(chain, joint_names);
  KDL::JntArray out(chain.getNrOfJoints());
  for (std::size_t i = 0; i < cols.size(); ++i) out(i) = values.at(cols[i]);
  return out;
}

namespace {
Eigen::VectorXd Rne(const KdlModel& m, const std::vector<std::string>& names, const std::vector<double>& q,
                    const std::vector<double>& dq, const std::vector<double>& ddq, const KDL::Vector& grav) {
  KDL::TreeIdSolver_RNE solver(m.tree, grav);
  KDL::JntArray tau(m.tree.getNrOfJoints());
  KDL::WrenchMap f_ext;
  if (solver.CartToJnt(ToTreeOrder(m, names, q), ToTreeOrder(m, names, dq), ToTreeOrder(m, names, ddq), f_ext,
                       tau) < 0) {
    throw std::runtime_error("kdl_ref: RNE failed");
  }
  Eigen::VectorXd out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out(i) = tau(m.q_nr.at(names[i]));
  return out;
}
}  // namespace

Eigen::VectorXd Gravity(const KdlModel& m, const std::vector<std::string>& names, const std::vector<double>& q,
                        const Eigen::Vector3d& gravity) {
  const std::vector<double> zero(names.size(), 0.0);
  return Rne(m, names, q, zero, zero, KDL::Vector(gravity.x(), gravity.y(), gravity.z()));
}

Eigen::VectorXd Coriolis(const KdlModel& m, const std::vector<std::string>& names, const std::vector<double>& q,
                         const std::vector<double>& dq) {
  const std::vector<double> zero(names.size(), 0.0);
  return Rne(m, names, q, dq, zero, KDL::Vector::Zero());
}

Eigen::MatrixXd MassMatrix(const KdlModel& m, const std::vector<std::string>& names,
                           const std::vector<double>& q) {
  const std::size_t n = names.size();
  const std::vector<double> zero(n, 0.0);
  Eigen::MatrixXd out(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> e(n, 0.0);
    e[j] = 1.0;
    // With no velocity and no gravity the torque is M * ddq, so a unit acceleration of joint j
    // yields column j; six joints take six solver runs.
    out.col(j) = Rne(m, names, q, zero, e, KDL::Vector::Zero());
  }
  return out;
}

}  // namespace kdl_ref
