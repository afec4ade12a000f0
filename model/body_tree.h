#pragma once
// The immutable rigid-body tree of a robot: bodies, joints and inertias built
// once from a URDF text (plus the robot's active tool) and shared by every
// RigidBodyModel that computes with it.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

namespace oxbrin {
namespace zul_impl {

// Tool name meaning "no tool mounted".
inline constexpr const char* kNoToolName = "Flange";
// Names the tool body and its joint get in the tree.
inline constexpr const char* kToolBodyName = "tool";
inline constexpr const char* kToolJointName = "tool_joint";
// Link the tool is mounted on.
inline constexpr const char* kFlangeLinkName = "flange";

// The robot's active tool as the control box reports it.
struct ToolDescription {
  std::string name = kNoToolName;      // "Flange" (exactly) means no tool
  double mass = 0.0;                   // kg
  std::array<double, 3> CoM{};         // centre of mass in the flange frame, m
  std::array<double, 6> inertia{};     // about the CoM, flange axes: Ixx Iyy Izz Ixy Ixz Iyz
  std::array<double, 7> tcp_location{};  // TCP in the flange frame: x y z qw qx qy qz
};

// Kind of the joint that connects a body to its parent.
enum class JointType { kFixed, kRevolute, kPrismatic };

// One body of the tree together with the joint that connects it to its parent.
struct Body {
  std::string name;        // link name
  std::string joint_name;  // joint to the parent; empty for the root
  int parent = -1;         // index of the parent body; -1 for the root
  JointType joint_type = JointType::kFixed;
  bool continuous = false;  // a revolute joint without position limits
  int coordinate = -1;      // generalized-coordinate index; -1 for a fixed joint

  // Joint placement: pose of the joint (= this body's frame at zero position)
  // in the parent body's frame.
  Eigen::Matrix3d origin_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d origin_translation = Eigen::Vector3d::Zero();
  bool origin_rotated = false;  // origin_rotation differs from identity
  Eigen::Vector3d axis = Eigen::Vector3d::UnitX();  // unit joint axis in this body's frame

  // Inertia in this body's frame: mass, centre of mass, rotational inertia
  // about the centre of mass.
  double mass = 0.0;
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  Eigen::Matrix3d inertia_com = Eigen::Matrix3d::Zero();

  // Joint limits from the URDF (0 where the URDF gives none).
  double lower = 0.0, upper = 0.0, velocity_limit = 0.0, effort_limit = 0.0;
};

// Bodies in depth-first order from the root, children in the order their
// joints appear in the URDF document; the root is body 0 and every parent
// comes before its children. Generalized coordinates are the movable joints
// in body order. Immutable once built.
class BodyTree {
 public:
  // Parses `urdf` (revolute, continuous, prismatic and fixed joints; the root
  // link is the fixed base) and, unless the tool is named "Flange", appends
  // the body "tool" fixed under "flange" at the TCP frame. The tool's centre
  // of mass and inertia tensor are both expressed in the TCP frame; a zero TCP
  // quaternion counts as identity, any other is normalised.
  // Throws std::invalid_argument for malformed URDF, unsupported joint types,
  // a zero joint axis, or a tool without a "flange" link to carry it.
  static std::shared_ptr<const BodyTree> FromUrdf(const std::string& urdf,
                                                  const ToolDescription& tool = {});

  std::size_t num_bodies() const { return bodies_.size(); }
  std::size_t dof() const { return coordinate_body_.size(); }
  const Body& body(std::size_t i) const { return bodies_[i]; }
  const std::vector<Body>& bodies() const { return bodies_; }

  // Index of the body named `name`, or -1.
  int BodyIndex(const std::string& name) const;
  // Body that holds generalized coordinate i.
  int CoordinateBody(std::size_t i) const { return coordinate_body_[i]; }

  // Names of all bodies in body order (root first, "tool" last when mounted).
  std::vector<std::string> LinkNames() const;
  // Names of the movable joints in coordinate order.
  std::vector<std::string> JointNames() const;
  bool has_tool() const { return has_tool_; }
  const std::string& robot_name() const { return robot_name_; }

 private:
  BodyTree() = default;

  std::string robot_name_;
  std::vector<Body> bodies_;
  std::vector<int> coordinate_body_;
  std::unordered_map<std::string, int> index_;
  bool has_tool_ = false;
};

}  // namespace zul_impl
}  // namespace oxbrin
