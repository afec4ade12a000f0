// Building the body tree from a URDF and a tool, the shipped robot
// descriptions, and the errors of the model's queries.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "model/rigid_body_model.h"
#include "model_fixtures.h"

namespace {

using oxbrin::zul_impl::BodyTree;
using oxbrin::zul_impl::JointType;
using oxbrin::zul_impl::RigidBodyModel;
using oxbrin::zul_impl::ToolDescription;
namespace fx = model_fixtures;

// The handlers are tried in order, so an exception of type E, or derived from it, has its whole
// text compared, and another standard exception is reported as a failure instead of ending the
// test. Both failure paths are non-fatal, so the calling test goes on to its next check.
template <typename E, typename F>
void ExpectThrowWithText(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
  }
}

TEST(BodyTree, BodiesAreDepthFirstWithChildrenInDocumentOrder) {
  const auto tree = BodyTree::FromUrdf(fx::kBranched);
  EXPECT_EQ(tree->LinkNames(), (std::vector<std::string>{"base_link", "link1", "camera", "link2", "link3",
                                                         "flange", "aux_link"}));
  // The order follows the tree, not the alphabet: a_aux_joint would sort first by name but is
  // expected last. Seven links have six joints between them and four are named here, so two joints
  // carry no coordinate.
  EXPECT_EQ(tree->JointNames(), (std::vector<std::string>{"joint1", "joint2", "joint3", "a_aux_joint"}));
  ASSERT_EQ(tree->dof(), 4u);
  for (std::size_t i = 0; i < tree->num_bodies(); ++i) {
    // A parent has a smaller index than its child, so one forward pass meets parents first. For
    // body 0 the check also demands a negative parent, which is why the comparison is made in
    // signed integers.
    EXPECT_LT(tree->body(i).parent, static_cast<int>(i));
    EXPECT_EQ(tree->BodyIndex(tree->body(i).name), static_cast<int>(i));
  }
  EXPECT_EQ(tree->BodyIndex("camera"), 2);
  EXPECT_EQ(tree->BodyIndex("nowhere"), -1);
  EXPECT_FALSE(tree->has_tool());
}

TEST(BodyTree, KeepsMasslessLinksAndReadsJointData) {
  const auto tree = BodyTree::FromUrdf(fx::kArm6);
  const Eigen::Index n = tree->num_bodies();
  EXPECT_EQ(n, 9);
  const auto& virt = tree->body(tree->BodyIndex("virtual_elbow"));
  EXPECT_EQ(virt.mass, 0.0);
  EXPECT_EQ(virt.joint_type, JointType::kFixed);
  // A body on a fixed joint has no coordinate, and -1 says so. Code that indexes a joint vector
  // with this field must test it first.
  EXPECT_EQ(virt.coordinate, -1);
  const auto& l4 = tree->body(tree->BodyIndex("link4"));
  // A continuous joint is stored as revolute plus this flag, so the joint type alone does not tell
  // the two apart.
  EXPECT_TRUE(l4.continuous);
  EXPECT_EQ(l4.joint_type, JointType::kRevolute);
  // The stored axis has unit length: (1, 1, 0) becomes about (0.7071, 0.7071, 0).
  EXPECT_TRUE(l4.axis.isApprox(Eigen::Vector3d(1, 1, 0).normalized()));
  const auto& l2 = tree->body(tree->BodyIndex("link2"));
  EXPECT_EQ(l2.upper, 2.0);
  EXPECT_EQ(l2.effort_limit, 100.0);
  // The inertial frame's rotation turns the tensor into the link frame.
  const Eigen::Matrix3d r = (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  // The rotation above applies roll -0.4, then pitch 0.1, then yaw 0.7 about fixed axes, which is
  // the URDF meaning of rpy. The tensor is filled row by row, so each off-diagonal value appears
  // twice.
  Eigen::Matrix3d i;
  i << 0.006, 0.0004, 0.0003, 0.0004, 0.031, -0.0002, 0.0003, -0.0002, 0.029;
  EXPECT_TRUE(l2.inertia_com.isApprox(r * i * r.transpose(), 1e-12));
  EXPECT_TRUE(l2.com.isApprox(Eigen::Vector3d(0.15, 0.01, 0.02)));

  const auto rail = BodyTree::FromUrdf(fx::kRail);
  EXPECT_EQ(rail->JointNames(), (std::vector<std::string>{"ext_joint1", "joint1", "joint2", "joint3"}));
  // Coordinate numbers and body numbers differ, since the root and fixed bodies take no
  // coordinate. CoordinateBody translates from the first to the second.
  EXPECT_EQ(rail->body(rail->CoordinateBody(0)).joint_type, JointType::kPrismatic);
}

TEST(BodyTree, RefusesWhatItCannotModel) {
  // The robot element is left open here, so whatever uses this text has to close it.
  const std::string head = R"(<robot name="r"><link name="base_link"/><link name="a"/>)";
  const auto with_joint = [&](const std::string& type, const std::string& axis = "0 0 1") {
    return head + R"(<joint name="j" type=")" + type + R"("><parent link="base_link"/><child link="a"/>)" +
           R"(<axis xyz=")" + axis + R"("/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>)";
  };
  const std::string ctx = "[oxbrin::zul::Model] ";
  // An empty text means that just the beginning of the message is checked, for the case where the
  // rest comes from the XML parser.
  struct Bad {
    std::string urdf, text;
  };
  const std::vector<Bad> cases = {
      {with_joint("floating"), ctx + "Joint [j] is of type [floating], which is not supported"},
      {with_joint("planar"), ctx + "Joint [j] is of type [planar], which is not supported"},
      {with_joint("revolute", "0 0 0"), ctx + "Joint [j] has a zero axis"},
      {"<robot name=\"r\"><link name=\"base_link\">", ""},
      {"<model/>", ctx + "Failed to parse URDF: no <robot> element"},
      {head + "</robot>", ctx + "Failed to parse URDF: not a valid robot description"},
  };
  // The last case has two links and no joint to connect them, so there is no single root. An
  // exception of another type than invalid_argument leaves the loop and fails the test.
  for (const Bad& b : cases) {
    try {
      BodyTree::FromUrdf(b.urdf);
      ADD_FAILURE() << "accepted: " << b.urdf;
    } catch (const std::invalid_argument& e) {
      if (b.text.empty()) {
        // Searching backwards from position 0 can match at position 0 alone, so a result of 0
        // means that the message starts with this text.
        EXPECT_EQ(std::string(e.what()).rfind(ctx + "Failed to parse URDF: ", 0), 0u) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), b.text);
      }
    }
  }
  // The same XML with supported types must load, which shows that the refusals above come from the
  // type or the axis and not from the surrounding text.
  EXPECT_NO_THROW(BodyTree::FromUrdf(with_joint("continuous")));
  EXPECT_NO_THROW(BodyTree::FromUrdf(with_joint("prismatic")));
}

TEST(Tool, FlangeMeansNoToolAndAnyOtherNameMountsOne) {
  ToolDescription tool = fx::TurnedTool();
  // Mass, inertia and TCP stay filled in, so the missing tool body can be put down to the name
  // alone.
  tool.name = "Flange";
  const auto bare = BodyTree::FromUrdf(fx::kArm6, tool);
  EXPECT_FALSE(bare->has_tool());
  EXPECT_EQ(bare->BodyIndex("tool"), -1);
  // The comparison is case-sensitive, and even an empty name mounts a tool.
  for (const std::string name : {"flange", "Gripper", ""}) {
    tool.name = name;
    const auto tree = BodyTree::FromUrdf(fx::kArm6, tool);
    EXPECT_TRUE(tree->has_tool()) << name;
    EXPECT_EQ(tree->num_bodies(), bare->num_bodies() + 1);
    EXPECT_EQ(tree->LinkNames().back(), "tool");
    EXPECT_EQ(tree->dof(), bare->dof());
    // The tool is appended as the last body with the flange as its parent. It adds a body but no
    // degree of freedom.
    EXPECT_EQ(tree->body(tree->body(tree->num_bodies() - 1).parent).name, "flange");
  }
  // The tool still has the empty name from the last pass of the loop, so mounting is attempted and
  // the missing link is noticed.
  ExpectThrowWithText<std::invalid_argument>(
      [&] { BodyTree::FromUrdf(R"(<robot name="r"><link name="base_link"/></robot>)", tool); },
      "[oxbrin::zul::Model] URDF has no link [flange] to mount the tool on");
}

TEST(Tool, SitsAtTheNormalisedTcpAndKeepsItsInertiaWhereverTheTcpPoints) {
  ToolDescription turned = fx::TurnedTool();
  RigidBodyModel model(fx::kArm6, turned);
  const std::vector<double> q = {0.3, -0.7, 1.1, 0.4, -0.2, 0.9}, dq = {0.5, -0.3, 0.8, -1.0, 0.6, 0.2};
  model.Update(q, dq);
  const auto& t = turned.tcp_location;
  Eigen::Matrix4d tcp = Eigen::Matrix4d::Identity();
  // The location holds x, y, z and then the quaternion with w first, the order this Eigen
  // constructor takes. A quaternion that is not of unit length would not give a pure rotation,
  // hence the normalising.
  tcp.topLeftCorner<3, 3>() = Eigen::Quaterniond(t[3], t[4], t[5], t[6]).normalized().toRotationMatrix();
  tcp.topRightCorner<3, 1>() << t[0], t[1], t[2];
  EXPECT_TRUE(model.T("tool").isApprox(model.T("flange") * tcp, 1e-12));

  // The same tool with the TCP not turned is the same rigid body: same dynamics.
  ToolDescription straight = turned;
  straight.tcp_location = {t[0], t[1], t[2], 0.0, 0.0, 0.0, 0.0};  // zero quaternion: identity
  RigidBodyModel reference(fx::kArm6, straight);
  reference.Update(q, dq);
  // With an identity TCP rotation the tool axes must be parallel to the flange axes, which shows
  // that the zero quaternion was accepted and did not spoil the matrix.
  const Eigen::Matrix3d r_ref = reference.T("tool").topLeftCorner<3, 3>();
  EXPECT_TRUE(r_ref.isApprox(model.T("flange").topLeftCorner<3, 3>(), 1e-12));
  // These limits are absolute and apply to the largest single entry. isApprox scales its tolerance
  // with the norm and would be of little use for values near zero.
  EXPECT_LT((model.M() - reference.M()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((model.C() - reference.C()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((model.c() - reference.c()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((model.g() - reference.g()).cwiseAbs().maxCoeff(), 1e-12);

  // A tool with its centre of mass at the TCP keeps the given tensor about
  // the TCP, in TCP axes.
  straight.CoM = {t[0], t[1], t[2]};
  const auto tree = BodyTree::FromUrdf(fx::kArm6, straight);
  const auto& body = tree->body(tree->BodyIndex("tool"));
  // The centre of mass is stored relative to the tool frame. With no turn and equal offsets the
  // difference is zero.
  EXPECT_TRUE(body.com.isZero(1e-15));
  Eigen::Matrix3d i;
  const auto& in = straight.inertia;
  // The six values are ordered xx, yy, zz, xy, xz, yz, so the diagonal takes entries 0, 1 and 2.
  i << in[0], in[3], in[4], in[3], in[1], in[5], in[4], in[5], in[2];
  // The exact comparison demands that an unturned TCP adds no rounding to the tensor.
  EXPECT_EQ(body.inertia_com, i);
}

TEST(ModelQueries, ErrorTextsAndFailedUpdateChangesNothing) {
  RigidBodyModel model(fx::kArm6, {});
  const std::vector<double> q(6, 0.4), dq(6, 0.1);
  model.Update(q, dq);
  const Eigen::Matrix4d before = model.T("flange");
  const std::string pos = "[oxbrin::zul::Model::Update] Size of input vector [positions] does not match robot DoF";
  const std::string vel = "[oxbrin::zul::Model::Update] Size of input vector [velocities] does not match robot DoF";
  // Both sizes are wrong here and the message names the positions, so that check has to come
  // first.
  ExpectThrowWithText<std::invalid_argument>([&] { model.Update(std::vector<double>(7), std::vector<double>(7)); }, pos);
  ExpectThrowWithText<std::invalid_argument>([&] { model.Update(std::vector<double>(5), dq); }, pos);
  // The positions have the right size but differ from the current 0.4. If they were stored before
  // the velocities are checked, the comparisons below would see it.
  ExpectThrowWithText<std::invalid_argument>([&] { model.Update(std::vector<double>(6, 1.0), std::vector<double>(7)); }, vel);
  EXPECT_EQ(model.T("flange"), before);
  EXPECT_EQ(model.positions(), q);
  EXPECT_EQ(model.velocities(), dq);

  ExpectThrowWithText<std::invalid_argument>([&] { model.T("link9"); },
                                             "[oxbrin::zul::Model::T] The specified link [link9] does not exist");
  // The model was built with a default tool description, which mounts nothing, so this name is as
  // unknown as link9.
  ExpectThrowWithText<std::invalid_argument>([&] { model.J("tool"); },
                                             "[oxbrin::zul::Model::J] The specified link [tool] does not exist");
  ExpectThrowWithText<std::invalid_argument>([&] { model.dJ(""); },
                                             "[oxbrin::zul::Model::dJ] The specified link [] does not exist");
  // invalid_argument derives from logic_error and would be caught here too, so it is the text that
  // identifies the error.
  ExpectThrowWithText<std::logic_error>(
      [&] { model.CheckDoF(7); },
      "[oxbrin::zul::Model] Incorrect robot degrees of freedom parsed from URDF: [6], expecting [7]");
  EXPECT_NO_THROW(model.CheckDoF(6));
}

TEST(ModelQueries, StartsAtZeroStateWithTheGivenGravity) {
  RigidBodyModel up(fx::kArm6, {}, Eigen::Vector3d(0.0, 0.0, 9.81));
  RigidBodyModel down(fx::kArm6, {});
  EXPECT_EQ(down.positions(), std::vector<double>(6, 0.0));
  EXPECT_TRUE(down.T("flange").isApprox(up.T("flange")));
  // Neither model has been updated, so both are at zero positions. Reversing gravity must reverse
  // the result, which also fixes the default direction as downwards along z.
  EXPECT_TRUE(up.g().isApprox(-down.g(), 1e-14));
  // Two zero vectors would pass the comparison above, so the result must also be clearly different
  // from zero.
  EXPECT_GT(down.g().norm(), 1.0);
}

// The shipped descriptions and models.yaml agree with each other and with
// what the control laws read.
TEST(ShippedDescriptions, MatchTheirLimitsAndNaming) {
  const YAML::Node yaml = YAML::LoadFile(fx::RobotsDir() + "/models.yaml");
  // Collects, in file order, the descriptions that name a URDF. The final comparison is sensitive
  // to that order.
  std::vector<std::string> seen;
  for (const YAML::Node& d : yaml["descriptions"]) {
    const std::string name = d["name"].as<std::string>();
    SCOPED_TRACE(name);
    const auto dof = d["DoF"].as<std::size_t>();
    const auto dof_e = d["DoF_e"].as<std::size_t>();
    EXPECT_EQ(dof_e + d["DoF_m"].as<std::size_t>(), dof);
    const auto joints = d["joints"].as<std::vector<std::string>>();
    // Later checks index this list, so a wrong length ends the test here.
    ASSERT_EQ(joints.size(), dof);
    const std::vector<std::string> keys = {"q_lower", "q_upper", "dq_limit", "tau_limit"};
    for (const auto& k : keys) {
      const auto v = d[k].as<std::vector<double>>();
      ASSERT_EQ(v.size(), dof) << k;
      // The absolute value lets negative lower limits through while a zero, such as an entry never
      // filled in, is caught.
      for (double x : v) EXPECT_GE(std::abs(x), 0.01) << k;
    }
    const std::string prefix = d["serial_prefix"].as<std::string>();
    // The dash matters: without it the prefix of Tolva4s would also pass for Tolva4.
    EXPECT_EQ(prefix.rfind(d["model"].as<std::string>() + "-", 0), 0u);
    const std::string file = d["urdf"].as<std::string>();
    // A description without a URDF is held to the YAML checks above and skips the comparisons with
    // a tree.
    if (file.empty()) continue;
    seen.push_back(name);
    const auto tree = BodyTree::FromUrdf(fx::ReadFile(fx::RobotsDir() + "/" + file));
    EXPECT_EQ(tree->JointNames(), joints);
    for (std::size_t i = 0; i < dof; ++i) {
      const auto& b = tree->body(tree->CoordinateBody(i));
      // Exact equality is fair because both sides are parsed from decimal text, and equal decimals
      // give equal doubles.
      EXPECT_EQ(b.lower, d["q_lower"][i].as<double>());
      EXPECT_EQ(b.upper, d["q_upper"][i].as<double>());
      EXPECT_EQ(b.velocity_limit, d["dq_limit"][i].as<double>());
      EXPECT_EQ(b.effort_limit, d["tau_limit"][i].as<double>());
      EXPECT_LT(b.lower, -0.01);
      EXPECT_GT(b.upper, 0.01);
    }
    for (const std::string link : {"base_link", "link1", "link2", "link3", "link4", "link5", "link6", "link7", "flange"}) {
      EXPECT_GE(tree->BodyIndex(link), 0) << link;
    }
    EXPECT_EQ(tree->body(0).name, "base_link");
    for (int k = 1; k <= 7; ++k) {
      // Coordinates counted by DoF_e come before the arm. With DoF_e = 1, joint1 is at index 1 and
      // joint7 at index 7.
      EXPECT_EQ(joints[dof_e + k - 1], "joint" + std::to_string(k));
      EXPECT_GT(tree->body(tree->BodyIndex("link" + std::to_string(k))).mass, 0.0);
    }
    // The reference posture of the virtual-body set-up (second arm joint at
    // -1.57) is inside the limits.
    EXPECT_LT(d["q_lower"][dof_e + 1].as<double>(), -1.57);
  }
  EXPECT_EQ(seen, fx::ShippedNames());
  // Every model the teleoperation accepts has a description of its own.
  for (const std::string model : {"Tolva4", "Tolva4s", "Tolva4R", "Tolva4sR", "Tolva4M", "Tolva10", "Tolva10s"}) {
    bool found = false;
    for (const YAML::Node& d : yaml["descriptions"]) {
      // The whole prefix is compared, so a longer model name that begins the same way does not
      // count as a match.
      found = found || d["serial_prefix"].as<std::string>() == model + "-";
    }
    EXPECT_TRUE(found) << model;
  }
}

}  // namespace
