/*
 * Supplies the robot descriptions and tools for model tests as a list of named cases. AllCases
 * joins two sources: URDF files read from the robots directory under the names in ShippedNames,
 * and the URDF texts held here as constants. Both end up as plain text in a Case, so a test need
 * not know where a description came from. TurnedTool is added to two of the cases, which repeat a
 * robot that is also listed without it. A file that cannot be opened throws, so no list is
 * returned with a robot silently left out.
 */
#pragma once
// Robot descriptions the model tests run on: the shipped ones and small
// fixtures that each stress one thing the shipped arms don't.

#include <fstream>
#include <ostream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "model/body_tree.h"

namespace model_fixtures {

// 6 revolute joints (one continuous) with rotated joint origins, tilted and
// negative axes, inertial frames rotated against their links, a massless
// virtual link between joint3 and joint4 and a massless flange.
inline const char* const kArm6 = R"(<?xml version="1.0"?>
<robot name="arm6">
  <link name="base_link"><inertial><origin xyz="0 0 0.05"/><mass value="4"/>
    <inertia ixx="0.02" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.03"/></inertial></link>
  <link name="link1"><inertial><origin xyz="0.01 -0.02 0.1" rpy="0.1 0.2 0.3"/><mass value="3.2"/>
    <inertia ixx="0.021" ixy="0.001" ixz="-0.002" iyy="0.019" iyz="0.0015" izz="0.011"/></inertial></link>
  <link name="link2"><inertial><origin xyz="0.15 0.01 0.02" rpy="-0.4 0.1 0.7"/><mass value="2.9"/>
    <inertia ixx="0.006" ixy="0.0004" ixz="0.0003" iyy="0.031" iyz="-0.0002" izz="0.029"/></inertial></link>
  <link name="link3"><inertial><origin xyz="0.02 0.12 -0.01" rpy="0.3 -0.5 0.2"/><mass value="2.1"/>
    <inertia ixx="0.017" ixy="-0.0006" ixz="0.0002" iyy="0.004" iyz="0.0005" izz="0.016"/></inertial></link>
  <link name="virtual_elbow"/>
  <link name="link4"><inertial><origin xyz="0 0 0.08" rpy="0 0 0"/><mass value="1.4"/>
    <inertia ixx="0.005" ixy="0" ixz="0" iyy="0.005" iyz="0" izz="0.002"/></inertial></link>
  <link name="link5"><inertial><origin xyz="0.03 0 0.02" rpy="1.1 0 -0.6"/><mass value="1.1"/>
    <inertia ixx="0.002" ixy="0.0001" ixz="0" iyy="0.0025" iyz="0" izz="0.0018"/></inertial></link>
  <link name="link6"><inertial><origin xyz="0 0.01 0.03"/><mass value="0.5"/>
    <inertia ixx="0.0008" ixy="0" ixz="0.00005" iyy="0.0009" iyz="0" izz="0.0006"/></inertial></link>
  <link name="flange"/>
  <joint name="joint1" type="revolute"><origin xyz="0 0 0.12" rpy="0 0 0.3"/>
    <parent link="base_link"/><child link="link1"/><axis xyz="0 0 1"/>
    <limit lower="-2.9" upper="2.9" velocity="2" effort="100"/></joint>
  <joint name="joint2" type="revolute"><origin xyz="0.05 0.02 0.2" rpy="1.5707963267948966 0.1 0"/>
    <parent link="link1"/><child link="link2"/><axis xyz="0 0.6 0.8"/>
    <limit lower="-2" upper="2" velocity="2" effort="100"/></joint>
  <joint name="joint3" type="revolute"><origin xyz="0.3 0 0.01" rpy="0 -0.2 0.5"/>
    <parent link="link2"/><child link="link3"/><axis xyz="0 0 -1"/>
    <limit lower="-2" upper="2" velocity="2" effort="60"/></joint>
  <joint name="elbow_fixed" type="fixed"><origin xyz="0.01 0.25 0" rpy="-1.2 0 0.4"/>
    <parent link="link3"/><child link="virtual_elbow"/></joint>
  <joint name="joint4" type="continuous"><origin xyz="0 0 0.02" rpy="0 0 0"/>
    <parent link="virtual_elbow"/><child link="link4"/><axis xyz="1 1 0"/></joint>
  <joint name="joint5" type="revolute"><origin xyz="0 0.02 0.16" rpy="0.7 0.3 -0.9"/>
    <parent link="link4"/><child link="link5"/><axis xyz="0 1 0"/>
    <limit lower="-2" upper="2" velocity="3" effort="30"/></joint>
  <joint name="joint6" type="revolute"><origin xyz="0.08 0 0.03" rpy="0 1.5707963267948966 0"/>
    <parent link="link5"/><child link="link6"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" velocity="3" effort="30"/></joint>
  <joint name="flange_joint" type="fixed"><origin xyz="0 0 0.07" rpy="3.14159 0 0.2"/>
    <parent link="link6"/><child link="flange"/></joint>
</robot>)";

// An external prismatic axis (tilted rail) under a 3-joint arm that has a
// telescoping prismatic joint of its own.
inline const char* const kRail = R"(<?xml version="1.0"?>
<robot name="rail">
  <link name="base_link"/>
  <link name="ext_link1"><inertial><origin xyz="0 0 0.05"/><mass value="9"/>
    <inertia ixx="0.2" ixy="0" ixz="0" iyy="0.3" iyz="0" izz="0.4"/></inertial></link>
  <link name="link1"><inertial><origin xyz="0 0.02 0.1" rpy="0.2 0 0"/><mass value="3"/>
    <inertia ixx="0.02" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.01"/></inertial></link>
  <link name="link2"><inertial><origin xyz="0 0 0.15"/><mass value="2"/>
    <inertia ixx="0.015" ixy="0.001" ixz="0" iyy="0.014" iyz="0" izz="0.004"/></inertial></link>
  <link name="link3"><inertial><origin xyz="0.05 0 0.02" rpy="0 0.4 0"/><mass value="1"/>
    <inertia ixx="0.002" ixy="0" ixz="0" iyy="0.003" iyz="0" izz="0.002"/></inertial></link>
  <link name="flange"/>
  <joint name="ext_joint1" type="prismatic"><origin xyz="0.1 0 0.05" rpy="0 0 0.3"/>
    <parent link="base_link"/><child link="ext_link1"/><axis xyz="1 0 0.1"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="800"/></joint>
  <joint name="joint1" type="revolute"><origin xyz="0 0 0.1"/>
    <parent link="ext_link1"/><child link="link1"/><axis xyz="0 0 1"/>
    <limit lower="-2.9" upper="2.9" velocity="2" effort="100"/></joint>
  <joint name="joint2" type="prismatic"><origin xyz="0 0.03 0.2" rpy="0.5 0 0"/>
    <parent link="link1"/><child link="link2"/><axis xyz="0 0 1"/>
    <limit lower="-0.2" upper="0.2" velocity="0.3" effort="300"/></joint>
  <joint name="joint3" type="revolute"><origin xyz="0 0 0.3" rpy="0 0 0"/>
    <parent link="link2"/><child link="link3"/><axis xyz="1 0 0"/>
    <limit lower="-2" upper="2" velocity="2" effort="40"/></joint>
  <joint name="flange_joint" type="fixed"><origin xyz="0.1 0 0"/>
    <parent link="link3"/><child link="flange"/></joint>
</robot>)";

// A tree: link1 carries a fixed camera with mass, the arm and a moving
// auxiliary branch. The joints are declared in an order that differs from
// both their names' order and the links' order.
inline const char* const kBranched = R"(<?xml version="1.0"?>
<robot name="branched">
  <link name="base_link"/>
  <link name="aux_link"><inertial><origin xyz="0.1 0 0" rpy="0 0.3 0"/><mass value="1.5"/>
    <inertia ixx="0.001" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="link1"><inertial><origin xyz="0 0 0.1"/><mass value="3"/>
    <inertia ixx="0.02" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.01"/></inertial></link>
  <link name="camera"><inertial><origin xyz="0.02 0 0.01" rpy="0.3 0.2 0.1"/><mass value="0.8"/>
    <inertia ixx="0.001" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.0015"/></inertial></link>
  <link name="link2"><inertial><origin xyz="0.15 0 0"/><mass value="2.5"/>
    <inertia ixx="0.004" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.02"/></inertial></link>
  <link name="link3"><inertial><origin xyz="0.1 0 0"/><mass value="1.2"/>
    <inertia ixx="0.002" ixy="0" ixz="0" iyy="0.006" iyz="0" izz="0.006"/></inertial></link>
  <link name="flange"/>
  <joint name="joint1" type="revolute"><origin xyz="0 0 0.1"/>
    <parent link="base_link"/><child link="link1"/><axis xyz="0 0 1"/>
    <limit lower="-2.9" upper="2.9" velocity="2" effort="100"/></joint>
  <joint name="zz_camera_mount" type="fixed"><origin xyz="0.05 0.05 0.15" rpy="0 0.5 0"/>
    <parent link="link1"/><child link="camera"/></joint>
  <joint name="joint2" type="revolute"><origin xyz="0 0 0.2"/>
    <parent link="link1"/><child link="link2"/><axis xyz="0 1 0"/>
    <limit lower="-2" upper="2" velocity="2" effort="100"/></joint>
  <joint name="a_aux_joint" type="revolute"><origin xyz="0 -0.1 0.1" rpy="0.2 0 0"/>
    <parent link="link1"/><child link="aux_link"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" velocity="1" effort="20"/></joint>
  <joint name="joint3" type="revolute"><origin xyz="0.3 0 0"/>
    <parent link="link2"/><child link="link3"/><axis xyz="0 1 0"/>
    <limit lower="-2" upper="2" velocity="2" effort="50"/></joint>
  <joint name="flange_joint" type="fixed"><origin xyz="0.2 0 0"/>
    <parent link="link3"/><child link="flange"/></joint>
</robot>)";

// A tool whose TCP is turned and whose quaternion is not normalised.
inline oxbrin::zul_impl::ToolDescription TurnedTool() {
  oxbrin::zul_impl::ToolDescription t;
  // Any name but "Flange" will do here: kdl_ref::FromUrdf adds no tool segment for that one, and
  // the mass and TCP below would be ignored.
  t.name = "Gripper";
  t.mass = 1.3;
  // Given in the flange frame, not from the TCP. The TCP lies at z = 0.12 and is turned, so the
  // reference has to move and rotate the inertia before it hangs it on the tool segment.
  t.CoM = {0.01, -0.02, 0.06};
  // The order is ixx, iyy, izz, ixy, ixz, iyz, unlike a URDF inertia element, which here lists
  // ixx, ixy, ixz, iyy, iyz, izz. The six values all differ, so swapping two of them changes the
  // tensor. Keep each diagonal entry below the sum of the other two (0.005 < 0.004 + 0.003), as a
  // real body requires.
  t.inertia = {0.004, 0.005, 0.003, 0.0004, -0.0003, 0.0002};
  // Position x, y, z, then the quaternion with w first. Its length is sqrt(1.8^2 + 0.4^2 + 0.6^2 +
  // 0.9^2) = 2.14, which normalises to about (0.842, 0.187, -0.281, 0.421), a turn of some 65
  // degrees. Reading it as x, y, z, w would give a different rotation.
  t.tcp_location = {0.02, 0.01, 0.12, 1.8, 0.4, -0.6, 0.9};
  return t;
}

// The build has to define the macro as a string; AllCases adds the slash after it.
inline std::string RobotsDir() { return OXBRIN_ROBOTS_DIR; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  // Failing here names the path; an empty string would surface later as a URDF that does not
  // parse.
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The URDFs shipped in sim/robots.
inline const std::vector<std::string>& ShippedNames() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  // Each entry must match a file name without ".urdf". The hyphen in "Tolva10-rail" is not allowed
  // in a GoogleTest parameter name, so a name generator has to replace it.
  static const std::vector<std::string> names = {"Tolva4",  "Tolva4s",  "Tolva4R",  "Tolva4sR",
                                                 "Tolva4M", "Tolva10",  "Tolva10s", "CorvaniL",
                                                 "CorvaniH", "Tolva10-rail"};
  return names;
}

// Owns copies of its strings, so a case outlives the list it was taken from. The name is what
// tells cases apart in test output and should be unique.
struct Case {
  std::string name;
  // The XML text itself, not a path.
  std::string urdf;
  oxbrin::zul_impl::ToolDescription tool;
};

// GoogleTest finds this through the namespace of Case, so the two must stay together. Without it a
// failing test would print the raw bytes of the struct.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every description the engine is checked on, a few with a tool.
inline std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const std::string& n : ShippedNames()) {
    // The empty braces give a default ToolDescription, the same value FromUrdf takes when called
    // without a tool.
    cases.push_back({n, ReadFile(RobotsDir() + "/" + n + ".urdf"), {}});
  }
  // Same robot as the plain Tolva4 case; if only this one fails, the handling of the tool is the
  // place to look.
  cases.push_back({"Tolva4_tool", ReadFile(RobotsDir() + "/Tolva4.urdf"), TurnedTool()});
  cases.push_back({"arm6", kArm6, {}});
  // The tool hangs on the link named "flange", so a description used with one needs that link.
  // Here flange_joint is itself turned, so the TCP's rotation adds to another one.
  cases.push_back({"arm6_tool", kArm6, TurnedTool()});
  // ext_joint1 and joint2 slide, so their coordinates are metres and their efforts newtons, next
  // to radians and newton metres for joint1 and joint3.
  cases.push_back({"rail", kRail, {}});
  // The joints are declared as joint1, joint2, a_aux_joint, joint3, while sorting by name puts
  // a_aux_joint first. Comparing results by position instead of by name would therefore pair
  // different joints.
  cases.push_back({"branched", kBranched, {}});
  return cases;
}

}  // namespace model_fixtures
