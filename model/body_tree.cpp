/*
 * Turns a URDF string, plus an optional tool, into a flat list of bodies that refer to their
 * parents by index. FromUrdf takes the joint order from the raw XML and everything else from the
 * urdf parser, then walks the links depth-first. A parent is stored before its children, so one
 * forward pass over the bodies meets each parent first. The walk also numbers the moving joints as
 * coordinates, and the lookup methods read the name index and coordinate list it filled. Input it
 * refuses ends in std::invalid_argument, and no tree is returned.
 */
#include "model/body_tree.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include <Eigen/Geometry>
#include <tinyxml2.h>
#include <urdf_model/model.h>
#include <urdf_parser/urdf_parser.h>

namespace oxbrin {
namespace zul_impl {
namespace {

constexpr const char* kContext = "[oxbrin::zul::Model] ";

[[noreturn]] void Refuse(const std::string& what) {
  throw std::invalid_argument(kContext + what);
}

// Eigen's constructor takes w first, unlike the x, y, z, w order common elsewhere.
Eigen::Matrix3d ToMatrix(const urdf::Rotation& r) {
  return Eigen::Quaterniond(r.w, r.x, r.y, r.z).normalized().toRotationMatrix();
}

Eigen::Vector3d ToVector(const urdf::Vector3& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// The comparison is exact, with no tolerance: a rotation off by one rounding step counts as
// rotated, so skipping the product for an identity changes no result.
bool IsIdentity(const Eigen::Matrix3d& r) { return r == Eigen::Matrix3d::Identity(); }

// Joint names per parent link, in the order the joints appear in the document.
std::map<std::string, std::vector<std::string>> JointsInDocumentOrder(const std::string& urdf) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(urdf.c_str(), urdf.size()) != tinyxml2::XML_SUCCESS) {
    Refuse(std::string("Failed to parse URDF: ") + doc.ErrorStr());
  }
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) Refuse("Failed to parse URDF: no <robot> element");
  std::map<std::string, std::vector<std::string>> order;
  // The urdf parser keeps its joints in a map sorted by name, so document order has to come from
  // the XML. Only direct children of the robot element count, not joint elements nested deeper, as
  // in a transmission.
  for (const tinyxml2::XMLElement* j = robot->FirstChildElement("joint"); j != nullptr;
       j = j->NextSiblingElement("joint")) {
    const char* name = j->Attribute("name");
    const tinyxml2::XMLElement* parent = j->FirstChildElement("parent");
    const char* parent_link = parent ? parent->Attribute("link") : nullptr;
    if (name != nullptr && parent_link != nullptr) order[parent_link].push_back(name);
  }
  return order;
}

// A link without an inertial element keeps the defaults of Body.
void SetInertia(const urdf::Link& link, Body& body) {
  if (!link.inertial) return;
  const urdf::Inertial& in = *link.inertial;
  body.mass = in.mass;
  body.com = ToVector(in.origin.position);
  Eigen::Matrix3d i;
  i << in.ixx, in.ixy, in.ixz,  //
      in.ixy, in.iyy, in.iyz,   //
      in.ixz, in.iyz, in.izz;
  const Eigen::Matrix3d r = ToMatrix(in.origin.rotation);
  // Turns the tensor from the inertial frame's axes to the link's, still about the centre of mass.
  // With a quarter turn about z, diag(1, 2, 3) becomes diag(2, 1, 3).
  body.inertia_com = IsIdentity(r) ? i : Eigen::Matrix3d(r * i * r.transpose());
}

}  // namespace

int BodyTree::BodyIndex(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

std::vector<std::string> BodyTree::LinkNames() const {
  std::vector<std::string> names;
  names.reserve(bodies_.size());
  for (const Body& b : bodies_) names.push_back(b.name);
  return names;
}

// Position i in the result is coordinate i. Fixed joints, the tool's included, have no coordinate
// and do not appear.
std::vector<std::string> BodyTree::JointNames() const {
  std::vector<std::string> names;
  names.reserve(coordinate_body_.size());
  for (int b : coordinate_body_) names.push_back(bodies_[b].joint_name);
  return names;
}

std::shared_ptr<const BodyTree> BodyTree::FromUrdf(const std::string& urdf,
                                                   const ToolDescription& tool) {
  const auto doc_order = JointsInDocumentOrder(urdf);
  const urdf::ModelInterfaceSharedPtr parsed = urdf::parseURDF(urdf);
  if (!parsed || !parsed->getRoot()) Refuse("Failed to parse URDF: not a valid robot description");

  std::shared_ptr<BodyTree> tree(new BodyTree());
  tree->robot_name_ = parsed->getName();

  // Depth-first from the root, children in document order.
  struct Pending {
    urdf::LinkConstSharedPtr link;
    int parent;
  };
  std::vector<Pending> stack{{parsed->getRoot(), -1}};
  while (!stack.empty()) {
    // Copied, not referenced, because pop_back destroys the element.
    const Pending cur = stack.back();
    stack.pop_back();
    Body body;
    body.name = cur.link->name;
    body.parent = cur.parent;
    SetInertia(*cur.link, body);
    // The root has no parent joint, so its joint fields stay at their defaults.
    if (cur.parent >= 0) {
      const urdf::Joint& joint = *cur.link->parent_joint;
      body.joint_name = joint.name;
      body.origin_rotation = ToMatrix(joint.parent_to_joint_origin_transform.rotation);
      body.origin_rotated = !IsIdentity(body.origin_rotation);
      body.origin_translation = ToVector(joint.parent_to_joint_origin_transform.position);
      switch (joint.type) {
        case urdf::Joint::REVOLUTE: body.joint_type = JointType::kRevolute; break;
        case urdf::Joint::CONTINUOUS:
          body.joint_type = JointType::kRevolute;
          body.continuous = true;
          break;
        case urdf::Joint::PRISMATIC: body.joint_type = JointType::kPrismatic; break;
        case urdf::Joint::FIXED: body.joint_type = JointType::kFixed; break;
        case urdf::Joint::FLOATING:
          Refuse("Joint [" + joint.name + "] is of type [floating], which is not supported");
        case urdf::Joint::PLANAR:
          Refuse("Joint [" + joint.name + "] is of type [planar], which is not supported");
        default:
          Refuse("Joint [" + joint.name + "] is of an unsupported type");
      }
      if (body.joint_type != JointType::kFixed) {
        const Eigen::Vector3d axis = ToVector(joint.axis);
        // Written as a negated comparison so that a NaN axis is refused too.
        if (!(axis.norm() > 1e-12)) Refuse("Joint [" + joint.name + "] has a zero axis");
        body.axis = axis.normalized();
        body.coordinate = static_cast<int>(tree->coordinate_body_.size());
        // The body is not stored yet, so the current size is the index it will get. If a root and
        // one fixed link come before the first moving joint, coordinate 0 maps to body 2.
        tree->coordinate_body_.push_back(static_cast<int>(tree->bodies_.size()));
      }
      if (joint.limits) {
        body.lower = joint.limits->lower;
        body.upper = joint.limits->upper;
        body.velocity_limit = joint.limits->velocity;
        body.effort_limit = joint.limits->effort;
      }
    }
    const int self = static_cast<int>(tree->bodies_.size());
    tree->index_.emplace(body.name, self);
    tree->bodies_.push_back(std::move(body));

    // Children, pushed in reverse document order so the first pops first.
    auto it = doc_order.find(cur.link->name);
    if (it == doc_order.end()) continue;
    // For joints a and b in the document, b is pushed first, so a and its whole subtree are
    // numbered before b.
    for (auto j = it->second.rbegin(); j != it->second.rend(); ++j) {
      const urdf::JointConstSharedPtr joint = parsed->getJoint(*j);
      if (!joint) continue;
      const urdf::LinkConstSharedPtr child = parsed->getLink(joint->child_link_name);
      if (child) stack.push_back({child, self});
    }
  }
  // Links the walk never reached, such as a loop of joints apart from the root, show up as a
  // difference in count.
  if (tree->bodies_.size() != parsed->links_.size()) {
    Refuse("Failed to parse URDF: not every link is connected to the root link");
  }

  if (tool.name != kNoToolName) {
    const int flange = tree->BodyIndex(kFlangeLinkName);
    if (flange < 0) {
      Refuse(std::string("URDF has no link [") + kFlangeLinkName + "] to mount the tool on");
    }
    if (tree->BodyIndex(kToolBodyName) >= 0) {
      Refuse(std::string("URDF already has a link named [") + kToolBodyName + "]");
    }
    const auto& t = tool.tcp_location;
    // The pose holds the position first, then the quaternion as w, x, y, z.
    Eigen::Quaterniond quat(t[3], t[4], t[5], t[6]);
    // A zero quaternion has no direction to normalize and is taken as no rotation.
    if (quat.norm() == 0.0) {
      quat = Eigen::Quaterniond::Identity();
    } else {
      quat.normalize();
    }
    const Eigen::Matrix3d r_tcp = quat.toRotationMatrix();
    const Eigen::Vector3d p_tcp(t[0], t[1], t[2]);
    Eigen::Matrix3d i_flange;
    const auto& in = tool.inertia;
    // The six values come in the order xx, yy, zz, xy, xz, yz.
    i_flange << in[0], in[3], in[4],  //
        in[3], in[1], in[5],          //
        in[4], in[5], in[2];

    Body body;
    body.name = kToolBodyName;
    body.joint_name = kToolJointName;
    body.parent = flange;
    body.origin_rotation = r_tcp;
    body.origin_rotated = !IsIdentity(r_tcp);
    body.origin_translation = p_tcp;
    body.mass = tool.mass;
    // Moves the centre of mass from flange to tool coordinates. With no rotation, a TCP at z = 0.1
    // and a centre at z = 0.04 give z = -0.06.
    body.com = r_tcp.transpose() * (Eigen::Vector3d(tool.CoM[0], tool.CoM[1], tool.CoM[2]) - p_tcp);
    // The transpose comes first here, the reverse of SetInertia, since this goes from the parent's
    // axes into the body's. No parallel-axis term is added, so the given inertia is taken about
    // the centre of mass.
    body.inertia_com = r_tcp.transpose() * i_flange * r_tcp;
    // The tool goes last, so the indices of the URDF's own bodies and coordinates are the same
    // with or without it.
    tree->index_.emplace(body.name, static_cast<int>(tree->bodies_.size()));
    tree->bodies_.push_back(std::move(body));
    tree->has_tool_ = true;
  }
  return tree;
}

}  // namespace zul_impl
}  // namespace oxbrin
