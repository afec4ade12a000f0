// The robot model built on a robot connected to a simulated control box over
// loopback DDS: construction and reload from the served URDF and active tool,
// the robot-answered queries, and the template updaters. One box and one
// robot are shared by all cases; each case leaves the box's tool and reply
// rules as it found them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "model/model.h"
#include "model/rigid_body_model.h"
#include "model_fixtures.h"
#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "sim/sim_robot.h"
#include "tests/robot/robot_test_util.h"

namespace oxbrin {
namespace {

namespace zi = zul_impl;
using sim::ReplyRule;

// Turns the outcome of a call into one string, so a single comparison checks both type and text.
// An exception of another type gets a marker in front and cannot equal the expected message, yet
// still shows in the failure output.
template <typename E>
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other exception) ") + e.what();
  }
  return "(no exception)";
}

// The tool as the box keeps it, and as the model sees it after the float crossing.
sim::SimTool MakeTool(const std::string& name, std::array<double, 7> tcp) {
  // Mass, centre of mass and tensor are the same for each tool made here unless a test overwrites
  // them. The off-diagonal inertia values are not zero, so mixing up their order would change the
  // result.
  sim::SimTool t;
  t.name = name;
  t.mass = 1.5;
  t.CoM = {0.01, -0.02, 0.08};
  t.inertia = {0.004, 0.005, 0.002, 0.0001, -0.0002, 0.0003};
  t.tcp_location = tcp;
  return t;
}

zi::ToolDescription AsSeenByModel(const sim::SimTool& t) {
  // Rounds to float and back, as happens to the values on their way from the box. For example 0.1
  // comes back as about 0.1000000015, an error far above the 1e-14 tolerance used when comparing
  // with the reference engine.
  auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  zi::ToolDescription d;
  d.name = t.name;
  d.mass = f(t.mass);
  for (int i = 0; i < 3; ++i) d.CoM[i] = f(t.CoM[i]);
  for (int i = 0; i < 6; ++i) d.inertia[i] = f(t.inertia[i]);
  for (int i = 0; i < 7; ++i) d.tcp_location[i] = f(t.tcp_location[i]);
  return d;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the previous content. The stream is closed when the function returns, so the text can
// be read back straight afterwards.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Shares one box and one robot through static pointers, because the suite-level functions run
// without a fixture object. Temporary files belong to the fixture object and therefore to a single
// test.
class ModelFacade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The box comes first, since the robot is given its serial number and connects to it. The
    // teardown deletes them in the reverse order.
    sim_ = new sim::SimRobot(test::UniqueSerial("Tolva4"));
    robot_ = new zul::Robot(sim_->serial_number(), test::kLoopback);
  }
  static void TearDownTestSuite() {
    delete robot_;
    delete sim_;
  }
  void SetUp() override {
    // A default tool leaves the model without a tool body. The log is emptied last so that a test
    // can count its own requests from zero.
    sim_->SetTool(sim::SimTool{});
    sim_->ClearReplyRules();
    sim_->ClearRequestLog();
  }
  void TearDown() override {
    sim_->SetTool(sim::SimTool{});
    sim_->ClearReplyRules();
    // The directory name is set when a test first asks for a temporary file. The files must go
    // before the directory, as rmdir removes empty directories only.
    if (!dir_.empty()) {
      for (const auto& f : files_) ::unlink(f.c_str());
      ::rmdir(dir_.c_str());
    }
  }

  // The box serves `urdf` (with its CRC-32) in place of its own for `count` requests.
  static void ServeUrdf(const std::string& urdf, int count = -1) {
    // The text is captured by value because the rule outlives this call. With the default count
    // the rule also outlasts a single request, so a reload and a following construction receive
    // the same reply.
    sim_->SetReplyRule(
        wire::proc::kFile,
        ReplyRule::Edit(
            [urdf](zul_msgs::msg::RPCReply& r) {
              std::vector<uint8_t> b(urdf.begin(), urdf.end());
              // The checksum has to be taken before the bytes are moved out on the next step. It
              // travels in a signed field, so 0xFFFFFFFF would be sent as -1.
              r.int_container({static_cast<int32_t>(sim::SimCrc32(b.data(), b.size()))});
              r.raw_bytes_container(std::move(b));
            },
            count));
  }

  // Reference engine on the URDF the box serves.
  static zi::RigidBodyModel Reference(const zi::ToolDescription& tool = {},
                                      const Eigen::Vector3d& gravity = {0, 0, -9.81}) {
    // Takes the text from the box's description directly and not through a request, so reply rules
    // do not affect it and it adds nothing to the request log.
    return zi::RigidBodyModel(sim_->description().urdf, tool, gravity);
  }

  std::string TempFile(const std::string& name, const std::string& text) {
    if (dir_.empty()) {
      // An empty TMPDIR is treated like an unset one.
      const char* tmp = ::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/model_facade_XXXXXX";
      // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
      // name is valid for use only after the call.
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
    }
    const std::string path = dir_ + "/" + name;
    WriteFile(path, text);
    files_.push_back(path);
    return path;
  }

  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
  std::string dir_;
  std::vector<std::string> files_;
};

// Both stay null until the suite set-up runs.
sim::SimRobot* ModelFacade::sim_ = nullptr;
zul::Robot* ModelFacade::robot_ = nullptr;

// Seven values, one for each joint, none of them zero, so that a term which vanishes in the zero
// state still shows up in the comparisons.
const std::vector<double> kQ = {0.3, -0.5, 0.7, -1.2, 0.4, 0.9, -0.6};
const std::vector<double> kDq = {0.2, -0.1, 0.3, 0.25, -0.4, 0.5, -0.3};

TEST_F(ModelFacade, BuiltFromTheServedUrdfWithTheGivenGravity) {
  // The three components all differ and none is zero, so a dropped or swapped axis changes the
  // result.
  const Eigen::Vector3d gravity(0.5, -1.0, -3.7);
  zul::Model model(*robot_, gravity);

  // The box was asked for the active tool, then for "<serial>.urdf".
  const auto log = sim_->requests();
  // The entries are read by index below, so a wrong count has to stop the test.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, wire::proc::kToolInUse);
  EXPECT_EQ(log[0].tool_name, "");
  EXPECT_EQ(log[1].id, wire::proc::kFile);
  EXPECT_EQ(log[1].long_string, sim_->serial_number() + ".urdf");

  // The reference engine gets the same URDF text and gravity. No number passes through a float on
  // this path, which is why 1e-14 can be demanded.
  zi::RigidBodyModel ref = Reference({}, gravity);
  EXPECT_EQ(model.link_names(), ref.link_names());
  EXPECT_EQ(model.link_names().back(), "flange");

  model.Update(kQ, kDq);
  ref.Update(kQ, kDq);
  EXPECT_TRUE(model.T("link5").isApprox(ref.T("link5"), 1e-14));
  EXPECT_TRUE(model.J("flange").isApprox(ref.J("flange"), 1e-14));
  EXPECT_TRUE(model.dJ("flange").isApprox(ref.dJ("flange"), 1e-14));
  EXPECT_TRUE(model.M().isApprox(ref.M(), 1e-14));
  EXPECT_TRUE(model.C().isApprox(ref.C(), 1e-14));
  EXPECT_TRUE(model.g().isApprox(ref.g(), 1e-14));
  EXPECT_TRUE(model.c().isApprox(ref.c(), 1e-14));
  // Rules out that the comparison of g passed because both sides were zero.
  EXPECT_GT(model.g().norm(), 0.1);
}

TEST_F(ModelFacade, ToolNameDecidesWhetherAToolBodyIsMounted) {
  // Position first, then the quaternion with w first. The values 0.92388 and 0.38268 are the
  // cosine and sine of 22.5 degrees, a turn of 45 degrees about z.
  const std::array<double, 7> tcp = {0.01, 0.02, 0.15, 0.9238795325, 0.0, 0.0, 0.3826834324};
  struct Case {
    std::string name;
    std::array<double, 7> tcp;
    bool mounted;
  } cases[] = {
      {"Flange", tcp, false},
      {"flange", tcp, true},  // case-sensitive: only "Flange" means no tool
      {"Gripper", tcp, true},
      {"ZeroQuat", {0.0, 0.0, 0.2, 0.0, 0.0, 0.0, 0.0}, true},  // zero quaternion = identity
  };
  const std::size_t bare = Reference().link_names().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::SimTool tool = MakeTool(c.name, c.tcp);
    sim_->SetTool(tool);
    // The tool is read during construction, so it has to be set on the box before this line.
    zul::Model model(*robot_);
    const auto links = model.link_names();
    ASSERT_EQ(links.size(), bare + (c.mounted ? 1 : 0));
    EXPECT_EQ(links.back(), c.mounted ? "tool" : "flange");
    // Without a tool body there is no tool frame to ask for, and T would throw.
    if (!c.mounted) continue;

    zi::RigidBodyModel ref = Reference(AsSeenByModel(tool));
    model.Update(kQ, kDq);
    ref.Update(kQ, kDq);
    EXPECT_TRUE(model.T("tool").isApprox(ref.T("tool"), 1e-14));
    EXPECT_TRUE(model.g().isApprox(ref.g(), 1e-14)) << "the tool's weight is in the model";
    EXPECT_TRUE(model.M().isApprox(ref.M(), 1e-14));
    // The tool frame is the TCP frame placed on the flange.
    Eigen::Quaterniond q(c.tcp[3], c.tcp[4], c.tcp[5], c.tcp[6]);
    // A zero quaternion has no direction to normalise, so it is replaced before the rotation
    // matrix is formed.
    if (q.norm() == 0.0) q = Eigen::Quaterniond::Identity();
    Eigen::Matrix4d tcp_in_flange = Eigen::Matrix4d::Identity();
    tcp_in_flange.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
    tcp_in_flange.topRightCorner<3, 1>() = Eigen::Vector3d(c.tcp[0], c.tcp[1], c.tcp[2]);
    // The tolerance is wider here because the expected matrix uses the tool's doubles while the
    // model received floats, whose relative rounding error is up to about 6e-8.
    EXPECT_TRUE(model.T("tool").isApprox(model.T("flange") * tcp_in_flange, 1e-6));
  }
}

// The tool's mass, centre of mass and inertia tensor are given in the flange
// frame, so where its TCP sits (and how it is turned) must not change the
// arm's dynamics: the same physical tool gives the same M, C, g and c.
TEST_F(ModelFacade, ToolDynamicsDoNotDependOnTheTcpFrame) {
  sim::SimTool tool = MakeTool("Gripper", {0, 0, 0, 1, 0, 0, 0});
  tool.inertia = {0.002, 0.009, 0.005, 0.0004, -0.0003, 0.0002};  // far from isotropic
  sim_->SetTool(tool);
  zul::Model plain(*robot_);
  // This turn maps x to y, y to z and z to x. If the tensor were wrongly turned with the TCP, its
  // three unequal moments would change places and the comparisons would fail.
  tool.tcp_location = {0.04, -0.03, 0.2, 0.5, 0.5, 0.5, 0.5};  // turned 120 deg about (1, 1, 1)
  sim_->SetTool(tool);
  zul::Model turned(*robot_);
  // The first model keeps the tool it read when it was built, although the box now holds the other
  // one.
  plain.Update(kQ, kDq);
  turned.Update(kQ, kDq);
  EXPECT_TRUE(turned.M().isApprox(plain.M(), 1e-12));
  EXPECT_TRUE(turned.C().isApprox(plain.C(), 1e-12));
  EXPECT_TRUE(turned.g().isApprox(plain.g(), 1e-12));
  EXPECT_TRUE(turned.c().isApprox(plain.c(), 1e-12));
  // Shows that the new TCP did reach the second model, since otherwise the equalities above would
  // prove nothing.
  EXPECT_FALSE(turned.T("tool").isApprox(plain.T("tool"), 1e-3));
}

TEST_F(ModelFacade, ReloadFollowsToolChangesWithoutStackingToolBodies) {
  zul::Model model(*robot_);
  const std::size_t bare = model.link_names().size();

  const sim::SimTool a = MakeTool("ToolA", {0, 0, 0.1, 1, 0, 0, 0});
  // The equal w and x parts make a turn of 90 degrees about x. With the other offset and the
  // doubled mass, data left over from the first tool would be noticed.
  sim::SimTool b = MakeTool("ToolB", {0.05, 0, 0.25, 0.7071067812, 0.7071067812, 0, 0});
  b.mass = 3.0;
  // The second tool is loaded twice because reloading an unchanged tool must not add another body
  // either.
  for (const sim::SimTool& tool : {a, b, b}) {
    SCOPED_TRACE(tool.name);
    sim_->SetTool(tool);
    model.Reload();
    ASSERT_EQ(model.link_names().size(), bare + 1);
    zi::RigidBodyModel ref = Reference(AsSeenByModel(tool));
    model.Update(kQ, kDq);
    ref.Update(kQ, kDq);
    EXPECT_TRUE(model.T("tool").isApprox(ref.T("tool"), 1e-14));
    EXPECT_TRUE(model.g().isApprox(ref.g(), 1e-14));
  }

  // The reload starts from zero joint state.
  model.Reload();
  // This reference has not been updated and so stands at zero positions. The model was at kQ
  // before the reload, so a state carried over would show.
  zi::RigidBodyModel ref = Reference(AsSeenByModel(b));
  EXPECT_TRUE(model.T("tool").isApprox(ref.T("tool"), 1e-14));

  sim_->SetTool(sim::SimTool{});
  model.Reload();
  // Returning to the default tool has to remove the body again, not just stop updating it.
  EXPECT_EQ(model.link_names().size(), bare);
  EXPECT_EQ(What<std::invalid_argument>([&] { model.T("tool"); }),
            "[oxbrin::zul::Model::T] The specified link [tool] does not exist");
}

// Every way a reload can fail: the exception, its text, and the previous
// model left in force (same links, same answers). Construction fails the
// same way.
TEST_F(ModelFacade, FailedReloadKeepsThePreviousModel) {
  sim_->SetTool(MakeTool("Gripper", {0, 0, 0.1, 1, 0, 0, 0}));
  zul::Model model(*robot_);
  // Links, pose and g are copied before anything fails, and each failed reload is measured against
  // these copies.
  const auto links = model.link_names();
  model.Update(kQ, kDq);
  const Eigen::Matrix4d pose = model.T("tool");
  const Eigen::VectorXd gravity = model.g();

  std::string no_flange = sim_->description().urdf;
  // The search starts again from the beginning after each replacement. It ends because the new
  // word does not contain the old one.
  for (auto pos = no_flange.find("flange"); pos != std::string::npos; pos = no_flange.find("flange")) {
    no_flange.replace(pos, 6, "wrist");
  }
  // An empty expected text stands for a message from the URDF reader, of which the prefix alone is
  // checked.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string what;
  } cases[] = {
      {"tool request refused",
       [] { sim_->SetReplyRule(wire::proc::kToolInUse, ReplyRule::Fail()); },
       "[oxbrin::zul::Model] Failed to sync tool model data from server"},
      {"URDF request refused", [] { sim_->SetReplyRule(wire::proc::kFile, ReplyRule::Fail()); },
       "[oxbrin::zul::Model] Failed to sync robot model data from server"},
      {"URDF with a wrong CRC-32",
       [] { sim_->SetReplyRule(wire::proc::kFile, ReplyRule::Corrupt()); },
       "[oxbrin::zul::Model] Failed to sync robot model data from server"},
      {"6-DoF URDF for a 7-DoF robot", [] { ServeUrdf(model_fixtures::kArm6); },
       "[oxbrin::zul::Model] Incorrect robot degrees of freedom parsed from URDF: [6], expecting "
       "[7]"},
      {"DoF reported before the missing flange",
       [] {
         // The first two quoted occurrences are renamed; once the first is gone, the second search
         // finds the next. Were there fewer than two, replace would throw out_of_range and fail
         // the test. A tool is active, so two errors are possible, and the expected text shows
         // that the joint count is checked before the tool is mounted.
         std::string arm6 = model_fixtures::kArm6;
         arm6.replace(arm6.find("\"flange\""), 8, "\"hand\"");
         arm6.replace(arm6.find("\"flange\""), 8, "\"hand\"");
         ServeUrdf(arm6);
       },
       "[oxbrin::zul::Model] Incorrect robot degrees of freedom parsed from URDF: [6], expecting "
       "[7]"},
      {"no flange to carry the tool", [no_flange] { ServeUrdf(no_flange); }, ""},
      {"malformed URDF", [] { ServeUrdf("<robot name=\"x\"><link"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rules from the previous case are removed first, since otherwise an earlier refusal could
    // hide the error this case is about.
    sim_->ClearReplyRules();
    c.arrange();
    std::string what;
    // The causes throw different types, so the common base is caught here and the types are
    // checked after the loop.
    try {
      model.Reload();
    } catch (const std::exception& e) {
      what = e.what();
    }
    ASSERT_FALSE(what.empty()) << "the reload must fail";
    if (!c.what.empty()) {
      EXPECT_EQ(what, c.what);
    } else {
      EXPECT_EQ(what.rfind("[oxbrin::zul::Model] ", 0), 0u) << what;  // the parser's own error
    }
    EXPECT_EQ(model.link_names(), links);
    // The joint state of the last Update has to survive along with the tree. A model rebuilt from
    // the old data would be back at zero positions.
    EXPECT_TRUE(model.T("tool").isApprox(pose, 1e-15)) << "state of the last Update kept";
    EXPECT_TRUE(model.g().isApprox(gravity, 1e-15));

    // The rule must still be in force for this second attempt, so the arranged replies are not
    // limited to one use.
    std::string ctor_what;
    try {
      zul::Model fresh(*robot_);
    } catch (const std::exception& e) {
      ctor_what = e.what();
    }
    EXPECT_EQ(ctor_what, what) << "construction fails as the reload does";
  }

  // The exception type tells the causes apart: a failed request is a
  // runtime_error, a description that does not fit the robot a logic_error.
  sim_->ClearReplyRules();
  sim_->SetReplyRule(wire::proc::kFile, ReplyRule::Fail());
  EXPECT_THROW(model.Reload(), std::runtime_error);
  // This rule has to take over from the refusal set just before for the same request, or the
  // exception would again be a runtime_error.
  ServeUrdf(model_fixtures::kArm6);
  EXPECT_THROW(model.Reload(), std::logic_error);
  sim_->ClearReplyRules();
  // With good replies the same object loads again, so a failed reload leaves nothing behind that
  // blocks the next.
  model.Reload();
  EXPECT_EQ(model.link_names(), links);
}

TEST_F(ModelFacade, QueriesRefuseWrongSizesAndUnknownLinks) {
  zul::Model model(*robot_);
  model.Update(kQ, kDq);
  const Eigen::Matrix4d before = model.T("flange");
  const std::vector<double> six(6, 0.0);
  // Both vectors are too short, and the error names the positions because they are checked first.
  EXPECT_EQ(What<std::invalid_argument>([&] { model.Update(six, six); }),
            "[oxbrin::zul::Model::Update] Size of input vector [positions] does not match robot DoF");
  EXPECT_EQ(What<std::invalid_argument>([&] { model.Update(kQ, six); }),
            "[oxbrin::zul::Model::Update] Size of input vector [velocities] does not match robot DoF");
  EXPECT_TRUE(model.T("flange").isApprox(before, 1e-15)) << "a failed Update changes nothing";
  for (const char* op : {"J", "dJ", "T"}) {
    SCOPED_TRACE(op);
    const std::string expected =
        std::string("[oxbrin::zul::Model::") + op + "] The specified link [link9] does not exist";
    // The type and the text are checked together, and each query must put its own name into the
    // message.
    EXPECT_EQ(What<std::invalid_argument>([&] {
                if (std::string(op) == "J") model.J("link9");
                if (std::string(op) == "dJ") model.dJ("link9");
                if (std::string(op) == "T") model.T("link9");
              }),
              expected);
  }
}

// Pose (x y z qw qx qy qz) of a homogeneous matrix.
std::array<double, 7> PoseOf(const Eigen::Matrix4d& T) {
  // The block is copied into a real 3x3 matrix for the quaternion constructor. The parts are then
  // read by name because Eigen stores w last, while a pose lists it first.
  const Eigen::Quaterniond q(Eigen::Matrix3d(T.topLeftCorner<3, 3>()));
  return {T(0, 3), T(1, 3), T(2, 3), q.w(), q.x(), q.y(), q.z()};
}

TEST_F(ModelFacade, ReachableAsksTheRobotWithTheSeed) {
  // With a tool the box solves for its TCP: the model's "tool" frame must be
  // the same frame, so the answer reproduces the asked pose.
  for (const bool with_tool : {false, true}) {
    SCOPED_TRACE(with_tool ? "tool" : "flange");
    // The quaternion is a turn of 30 degrees about x, since 0.96593 and 0.25882 are the cosine and
    // sine of 15 degrees. The tool is set before the model is built so that both sides use the
    // same TCP.
    if (with_tool) sim_->SetTool(MakeTool("Gripper", {0.0, 0.03, 0.12, 0.9659258263, 0.2588190451, 0, 0}));
    zul::Model model(*robot_);
    const std::string frame = with_tool ? "tool" : "flange";
    model.Update(kQ, std::vector<double>(7, 0.0));
    const std::array<double, 7> pose = PoseOf(model.T(frame));
    std::vector<double> seed = kQ;
    // The seed is moved away from the solution, so the box cannot pass by handing the seed back.
    for (double& v : seed) v += 0.05;

    // Building the model has already sent requests. They are dropped so that the one for this call
    // stands alone in the log.
    sim_->ClearRequestLog();
    const auto [ok, q] = model.reachable(pose, seed, true);
    ASSERT_TRUE(ok);
    ASSERT_EQ(q.size(), 7u);
    model.Update(q, std::vector<double>(7, 0.0));
    const Eigen::Matrix4d reached = model.T(frame);
    // The model holds one joint state at a time, so the target pose is computed again at kQ after
    // the reached pose has been copied out.
    const Eigen::Matrix4d target = [&] {
      model.Update(kQ, std::vector<double>(7, 0.0));
      return model.T(frame);
    }();
    EXPECT_LT((reached.topRightCorner<3, 1>() - target.topRightCorner<3, 1>()).norm(), 1e-4);
    // For a small angle the norm of the difference is about 1.414 times the angle, so 1e-3 allows
    // roughly 0.0007 rad.
    EXPECT_LT((reached.topLeftCorner<3, 3>() - target.topLeftCorner<3, 3>()).norm(), 1e-3);

    // Pose, seed and flag reach the box unchanged (as floats).
    const auto log = sim_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, wire::proc::kReachability);
    EXPECT_EQ(log[0].ints, std::vector<int32_t>{1});
    // Seven pose values come first and seven seed positions follow, which gives the offset of 7
    // used below.
    ASSERT_EQ(log[0].floats.size(), 14u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(log[0].floats[i], static_cast<float>(pose[i]));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(log[0].floats[7 + i], static_cast<float>(seed[i]));
    // Taken off inside the loop, so the model built after it has no tool.
    sim_->SetTool(sim::SimTool{});
  }

  zul::Model model(*robot_);
  // The box's answer is handed on as it is, including "not reachable".
  const std::array<double, 7> far = {5.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  EXPECT_FALSE(model.reachable(far, kQ, false).first);
  // The log still holds earlier requests, so the last entry is the one to look at. A false flag is
  // sent as 0.
  EXPECT_EQ(sim_->requests().back().ints, std::vector<int32_t>{0});
}

TEST_F(ModelFacade, ReachableErrors) {
  zul::Model model(*robot_);
  const std::array<double, 7> pose = {0.3, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0};
  sim_->ClearRequestLog();
  // Covers an empty seed, one value too few and one too many.
  for (std::size_t n : {0u, 6u, 8u}) {
    EXPECT_EQ(What<std::invalid_argument>([&] { model.reachable(pose, std::vector<double>(n, 0.0), false); }),
              "[oxbrin::zul::Model::reachable] Size of input vector [seed_positions] does not match "
              "robot DoF");
  }
  EXPECT_EQ(sim_->request_count(wire::proc::kReachability), 0u) << "a wrong seed costs no request";

  const std::string no_reply = "[oxbrin::zul::Model::reachable] No reply from the robot";
  // The rule is used up by one request, so it does not interfere with the edited reply that
  // follows.
  sim_->SetReplyRule(wire::proc::kReachability, ReplyRule::Fail(1));
  EXPECT_EQ(What<std::runtime_error>([&] { model.reachable(pose, kQ, false); }), no_reply);
  // A reply with the wrong number of joint positions is no answer either.
  sim_->SetReplyRule(
      wire::proc::kReachability,
      ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) { r.float_container().pop_back(); }, 1));
  EXPECT_EQ(What<std::runtime_error>([&] { model.reachable(pose, kQ, false); }), no_reply);
}

TEST(ConfigurationScores, BandsMeetWithoutJumpsAndAreCapped) {
  // The two scores share the band up to 0.08, worth 20 points, and part after it. At 0.115 the
  // first is halfway from 0.08 to 0.15 and gives 30, while the second has covered 0.035 of 0.22
  // and gives about 23.18. At 0.525 the second is halfway from 0.3 to 0.75, so halfway from 40 to
  // 100, which is 70.
  struct Case {
    double value, first, second;
  } cases[] = {
      {-0.1, 0.0, 0.0},
      {0.0, 0.0, 0.0},
      {0.04, 10.0, 10.0},
      {0.08, 20.0, 20.0},
      {0.115, 30.0, 20.0 + 0.035 / 0.22 * 20.0},
      {0.15, 40.0, 20.0 + 0.07 / 0.22 * 20.0},
      {0.22, 100.0, 20.0 + 0.14 / 0.22 * 20.0},
      {0.3, 100.0, 40.0},
      {0.525, 100.0, 70.0},
      {0.75, 100.0, 100.0},
      {2.0, 100.0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The filler 9.0 would be capped at 100, so a score taken from the wrong position fails for
    // the smaller values.
    const auto s = zi::ConfigurationScores({9.0, 9.0, c.value}, {9.0, 9.0, c.value});
    EXPECT_NEAR(s.first, c.first, 1e-12);
    EXPECT_NEAR(s.second, c.second, 1e-12);
  }
  // Only the third value of each triple counts, each triple for its own score.
  const auto s = zi::ConfigurationScores({0.0, 0.0, 0.15}, {1.0, 1.0, 0.3});
  // 0.15 in the first bands and 0.3 in the second both give 40. Swapped triples would give 100 for
  // the first score.
  EXPECT_EQ(s.first, 40.0);
  EXPECT_EQ(s.second, 40.0);
  // A second triple of zeros must not pull the first score down.
  EXPECT_EQ(zi::ConfigurationScores({0, 0, 0.15}, {0, 0, 0}).first, 40.0);
}

TEST_F(ModelFacade, ConfigurationScoreFromTheRobotsManipulability) {
  zul::Model model(*robot_);
  // Values exact in float: the first triple's third value 0.5 (capped at
  // 100), the second's 0.0625 (15.625); the other values play no part.
  sim_->SetDataReplyRule(
      wire::jex::kManipulability,
      ReplyRule::EditJex(
          [](oxbrin_jex_msgs::msg::RPCReply& r) {
            // Two values come before the triples, so the ones that count are at indexes 4 and 7.
            // The fillers would reach the cap if they were used. For the second score, 0.0625 /
            // 0.08 * 20 gives 15.625.
            r.float_container({7.0f, 7.0f, 3.0f, 3.0f, 0.5f, 3.0f, 3.0f, 0.0625f});
          },
          1));
  const auto s = model.configuration_score();
  EXPECT_EQ(s.first, 100.0);
  EXPECT_DOUBLE_EQ(s.second, 15.625);

  // The box's own answer lies in [0, 100].
  const auto own = model.configuration_score();
  // The edited reply was good for one request, so this call already sees the box's own values, and
  // just their range is checked.
  EXPECT_GE(own.first, 0.0);
  EXPECT_LE(own.first, 100.0);
  EXPECT_GE(own.second, 0.0);
  EXPECT_LE(own.second, 100.0);

  const std::string no_reply = "[oxbrin::zul::Model::configuration_score] No reply from the robot";
  sim_->SetDataReplyRule(wire::jex::kManipulability, ReplyRule::Fail(1));
  EXPECT_EQ(What<std::runtime_error>([&] { model.configuration_score(); }), no_reply);
  // One float short of the expected eight, which has to be reported in the same way as a refused
  // request.
  sim_->SetDataReplyRule(wire::jex::kManipulability, ReplyRule::Corrupt(1));  // seven floats
  EXPECT_EQ(What<std::runtime_error>([&] { model.configuration_score(); }), no_reply);
}

// Origin attributes of the joints of a URDF text, by joint name (first one wins).
std::map<std::string, std::pair<std::string, std::string>> Origins(const std::string& urdf) {
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.Parse(urdf.c_str()), tinyxml2::XML_SUCCESS);
  std::map<std::string, std::pair<std::string, std::string>> out;
  // Visits the joints directly below the robot element.
  for (auto* j = doc.FirstChildElement("robot")->FirstChildElement("joint"); j != nullptr;
       j = j->NextSiblingElement("joint")) {
    const auto* o = j->FirstChildElement("origin");
    // A joint without an origin gets no entry, so callers must check for the name before using
    // at().
    if (o == nullptr || out.count(j->Attribute("name"))) continue;
    // The attributes are kept as text and a missing one becomes an empty string. Comparisons
    // between two maps are therefore about spelling, not about numeric value.
    out[j->Attribute("name")] = {o->Attribute("xyz") ? o->Attribute("xyz") : "",
                                 o->Attribute("rpy") ? o->Attribute("rpy") : ""};
  }
  return out;
}

TEST_F(ModelFacade, SyncUrdfCopiesTheServedJointOriginsIntoATemplateCopy) {
  zul::Model model(*robot_);
  const std::string served = sim_->description().urdf;
  const auto served_origins = Origins(served);
  // Without enough entries the loop over the served origins could pass while checking next to
  // nothing.
  ASSERT_GE(served_origins.size(), 7u);

  // The template: the shipped description with displaced joints and a joint
  // of its own.
  std::string tmpl = served;
  const std::string j2 = "<origin xyz=\"0 0 0.21\" rpy=\"0 0 0\"/>";
  // replace would throw on a failed search, so the text has to be found first. The new origin
  // differs in all six numbers, which makes a joint that was not updated visible.
  ASSERT_NE(tmpl.find(j2), std::string::npos);
  tmpl.replace(tmpl.find(j2), j2.size(), "<origin xyz=\"1 2 3\" rpy=\"0.1 0.2 0.3\"/>");
  const std::string extra =
      "  <link name=\"camera\"/>\n  <joint name=\"camera_joint\" type=\"fixed\"><origin xyz=\"7 8 9\" "
      "rpy=\"0 0 1\"/><parent link=\"flange\"/><child link=\"camera\"/></joint>\n</robot>";
  // The last closing tag is exchanged for the extra elements, which bring a closing tag of their
  // own, so the XML stays well formed.
  tmpl.replace(tmpl.rfind("</robot>"), 8, extra);
  const std::string path = TempFile("arm.urdf", tmpl);

  model.SyncURDF(path);
  const auto synced = Origins(ReadFile(path));
  for (const auto& [name, origin] : served_origins) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(synced.count(name));
    // The attribute text has to match character by character, so rewriting the numbers in another
    // format would fail.
    EXPECT_EQ(synced.at(name), origin);
  }
  EXPECT_EQ(synced.at("camera_joint"), std::make_pair(std::string("7 8 9"), std::string("0 0 1")));

  // Failures: a missing template costs no request; a refused URDF request
  // leaves the template as it was.
  sim_->ClearRequestLog();
  // The directory exists because the template was written there, so the missing file is the sole
  // reason for the error.
  const std::string missing = dir_ + "/missing.urdf";
  EXPECT_EQ(What<std::invalid_argument>([&] { model.SyncURDF(missing); }),
            "[oxbrin::zul::Model::SyncURDF] Failed to load template URDF at [" + missing + "]");
  EXPECT_EQ(sim_->request_count(wire::proc::kFile), 0u);
  // The successful sync has overwritten the file, so the template is restored before its
  // preservation is tested.
  WriteFile(path, tmpl);
  sim_->SetReplyRule(wire::proc::kFile, ReplyRule::Fail(1));
  EXPECT_EQ(What<std::runtime_error>([&] { model.SyncURDF(path); }),
            "[oxbrin::zul::Model::SyncURDF] Failed to obtain URDF from server");
  EXPECT_EQ(ReadFile(path), tmpl);
}

TEST_F(ModelFacade, SyncKinematicsYamlCopiesTheServedJointOriginsIntoATemplateCopy) {
  zul::Model model(*robot_);
  const std::string yaml =
      "robot: Tolva4\n"
      "kinematics:\n"
      "  joint2: {x: 9, y: 9, z: 9, roll: 9, pitch: 9, yaw: 9, note: keep}\n"
      "  joint7: {x: 9, y: 9, z: 9, roll: 9, pitch: 9, yaw: 9}\n"
      "  joint9: {x: 5, y: 5, z: 5, roll: 5, pitch: 5, yaw: 5}\n";
  const std::string path = TempFile("kinematics.yaml", yaml);
  // The return value counts the joints updated. joint2 and joint7 exist on both sides, while
  // joint9 is not on the robot and does not count.
  EXPECT_EQ(model.SyncKinematicsYAML(path), 2u);

  const YAML::Node out = YAML::LoadFile(path);
  EXPECT_EQ(out["robot"].as<std::string>(), "Tolva4");
  const auto served = Origins(sim_->description().urdf);
  for (const char* name : {"joint2", "joint7"}) {
    SCOPED_TRACE(name);
    const YAML::Node j = out["kinematics"][name];
    double xyz[3], rpy[3];
    // sscanf returns how many numbers it read. Fewer than three would leave part of the array
    // unset, so the test stops there.
    ASSERT_EQ(std::sscanf(served.at(name).first.c_str(), "%lf %lf %lf", &xyz[0], &xyz[1], &xyz[2]), 3);
    ASSERT_EQ(std::sscanf(served.at(name).second.c_str(), "%lf %lf %lf", &rpy[0], &rpy[1], &rpy[2]), 3);
    // Exact equality requires the YAML writer to print enough digits for the same double to be
    // read back.
    EXPECT_EQ(j["x"].as<double>(), xyz[0]);
    EXPECT_EQ(j["y"].as<double>(), xyz[1]);
    EXPECT_EQ(j["z"].as<double>(), xyz[2]);
    EXPECT_EQ(j["roll"].as<double>(), rpy[0]);
    EXPECT_EQ(j["pitch"].as<double>(), rpy[1]);
    EXPECT_EQ(j["yaw"].as<double>(), rpy[2]);
  }
  // The update must change the six numbers in place, since replacing the joint's whole node would
  // lose this extra key.
  EXPECT_EQ(out["kinematics"]["joint2"]["note"].as<std::string>(), "keep");
  EXPECT_EQ(out["kinematics"]["joint9"]["x"].as<double>(), 5.0) << "a joint the robot lacks is kept";

  // Failures, each before any change to the template.
  const std::string ctx = "[oxbrin::zul::Model::SyncKinematicsYAML] ";
  // This file is valid YAML without the kinematics node, which separates the missing-node error
  // from the load error below.
  const std::string bare = TempFile("bare.yaml", "robot: Tolva4\n");
  sim_->ClearRequestLog();
  EXPECT_EQ(What<std::invalid_argument>([&] { model.SyncKinematicsYAML(bare); }),
            ctx + "Missing <kinematics> root node in the template YAML");
  const std::string missing = dir_ + "/missing.yaml";
  EXPECT_EQ(What<std::invalid_argument>([&] { model.SyncKinematicsYAML(missing); }),
            ctx + "Failed to load template YAML at [" + missing + "]");
  EXPECT_EQ(sim_->request_count(wire::proc::kFile), 0u) << "a bad template costs no request";
  WriteFile(path, yaml);
  sim_->SetReplyRule(wire::proc::kFile, ReplyRule::Fail(1));
  EXPECT_EQ(What<std::runtime_error>([&] { model.SyncKinematicsYAML(path); }),
            ctx + "Failed to obtain URDF from server");
  // The whole text is compared, so even loading and saving without a change of values would be
  // noticed if it altered the layout.
  EXPECT_EQ(ReadFile(path), yaml);
}

TEST_F(ModelFacade, RobotWithoutServiceClientIsRefused) {
  // Take the client away for the duration of the check only.
  auto client = robot_->impl().client;
  // This empties the robot's own pointer while the local copy keeps the client for later.
  robot_->impl().client.reset();
  const std::string what = What<std::runtime_error>([&] { zul::Model model(*robot_); });
  // The client is put back before anything is compared, because the robot is shared and the other
  // tests need it.
  robot_->impl().client = client;
  EXPECT_EQ(what, "[oxbrin::zul::Model] Failed to access Robot instance");
  // The set-up emptied the log, so zero entries mean that the refusal came before any request was
  // sent.
  EXPECT_EQ(sim_->requests().size(), 0u);
}

}  // namespace
}  // namespace oxbrin
