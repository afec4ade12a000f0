/*
 * Checks the sync that overwrites joint origins in a local URDF or YAML template with those from a
 * robot's URDF. Each test writes its templates into its own temporary folder, passes the sync a
 * callback in place of the robot, then reads the file back or compares the exception text. The
 * fixture's callbacks count their calls, which lets a test prove that a bad template is rejected
 * before anything is fetched. The expectations depend on the exact joints and numbers in the three
 * constants, so change those together with the tests.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>
#include <yaml-cpp/yaml.h>

#include "model/template_sync.h"

namespace zi = oxbrin::zul_impl;

namespace {

// joint1 carries both attributes, joint2 only xyz, joint3 no origin at all, and robot_only is in
// neither template, so each joint stands for a different case. link4 has no link element, so the
// sync must also accept a model whose links do not add up.
const char* const kRobotUrdf = R"(<?xml version="1.0"?>
<robot name="arm">
  <link name="base_link"/><link name="link1"/><link name="link2"/><link name="link3"/>
  <joint name="joint1" type="revolute">
    <origin xyz="0 0 0.1" rpy="0 0 1.5707963"/>
    <parent link="base_link"/><child link="link1"/>
  </joint>
  <joint name="joint2" type="revolute">
    <origin xyz="0.2 0 0"/>
    <parent link="link1"/><child link="link2"/>
  </joint>
  <joint name="joint3" type="revolute">
    <parent link="link2"/><child link="link3"/>
  </joint>
  <joint name="robot_only" type="fixed">
    <origin xyz="9 9 9" rpy="9 9 9"/>
    <parent link="link3"/><child link="link4"/>
  </joint>
</robot>)";

// NthJoint addresses these joints by position: 0 and 1 are the two named joint1, 2 is joint2 and 3
// is template_only. The first joint1 has no rpy, so the sync has to create that attribute there
// rather than overwrite one.
const char* const kTemplateUrdf = R"(<?xml version="1.0"?>
<robot name="template">
  <joint name="joint1" type="revolute">
    <origin xyz="1 1 1"/>
    <limit lower="-1" upper="1"/>
  </joint>
  <joint name="joint1" type="revolute">
    <origin xyz="2 2 2" rpy="2 2 2"/>
  </joint>
  <joint name="joint2" type="revolute">
    <origin xyz="3 3 3" rpy="3 3 3"/>
  </joint>
  <joint name="template_only" type="fixed">
    <origin xyz="4 4 4" rpy="4 4 4"/>
  </joint>
</robot>
)";

// Each joint has its own number, so a value that changes or lands in the wrong joint shows up. The
// key keep is not part of an origin and must survive the rewrite.
const char* const kTemplateYaml = R"(name: my_arm
kinematics:
  joint1: {x: 5, y: 5, z: 5, roll: 5, pitch: 5, yaw: 5, keep: me}
  joint2: {x: 6, y: 6, z: 6, roll: 6, pitch: 6, yaw: 6}
  joint3: {x: 7, y: 7, z: 7, roll: 7, pitch: 7, yaw: 7}
  unknown_joint: {x: 8}
)";

class TemplateSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/oxbrin_tmplXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the sync opens it.
    std::ofstream(path) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Leaves out . and .. but counts hidden leftovers with longer names: .t.tmp starts with a dot,
  // yet its six characters exceed 2.
  int FilesInDir() const {
    int n = 0;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
    ::closedir(d);
    return n;
  }
  zi::UrdfSource Serve(const std::string& urdf) {
    // The text is captured by value because the callback outlives the argument; this is captured
    // for the counter, so the callback must not outlive the fixture.
    return [this, urdf](std::string& out) {
      ++fetches_;
      out = urdf;
      return _MakeNyrState(kGeneralOK);
    };
  }
  zi::UrdfSource Fail() {
    return [this](std::string&) {
      ++fetches_;
      return _MakeNyrState(kGeneralFault);
    };
  }

  std::string dir_;
  // GoogleTest builds a new fixture object for each test, so the count starts at zero. A failed
  // fetch counts as well.
  int fetches_ = 0;
};

// Returns the origin of the joint, not the joint itself. n counts from zero and that joint must
// exist; the pointer belongs to doc.
const tinyxml2::XMLElement* NthJoint(const tinyxml2::XMLDocument& doc, int n) {
  auto* j = doc.FirstChildElement("robot")->FirstChildElement("joint");
  while (n-- > 0) j = j->NextSiblingElement("joint");
  return j->FirstChildElement("origin");
}

// Turning the outcome into text lets one comparison check both that something was thrown and its
// exact message. The exception type is lost here, so tests check it separately with EXPECT_THROW.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST_F(TemplateSync, UrdfCopiesOriginsOfSharedJointsVerbatim) {
  const std::string path = Write("t.urdf", kTemplateUrdf);
  zi::SyncUrdfTemplate(path, Serve(kRobotUrdf));
  tinyxml2::XMLDocument doc;
  // Fatal on failure, because NthJoint needs a document with a robot element.
  ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
  // First joint1: rpy created after the existing attribute, texts verbatim.
  EXPECT_STREQ(NthJoint(doc, 0)->Attribute("xyz"), "0 0 0.1");
  EXPECT_STREQ(NthJoint(doc, 0)->Attribute("rpy"), "0 0 1.5707963");
  // Only the first of two same-named joints is updated.
  EXPECT_STREQ(NthJoint(doc, 1)->Attribute("xyz"), "2 2 2");
  // The robot's joint2 has no rpy: nothing copied.
  EXPECT_STREQ(NthJoint(doc, 2)->Attribute("xyz"), "3 3 3");
  // A joint the robot lacks keeps its origin; other content stays.
  EXPECT_STREQ(NthJoint(doc, 3)->Attribute("xyz"), "4 4 4");
  EXPECT_NE(Read(path).find("<limit lower=\"-1\" upper=\"1\"/>"), std::string::npos);
  EXPECT_EQ(Read(path).find("robot_only"), std::string::npos);
  EXPECT_EQ(FilesInDir(), 1) << "no temporary file is left behind";
}

TEST_F(TemplateSync, UrdfFailuresLeaveTheTemplateUntouched) {
  const std::string path = Write("t.urdf", kTemplateUrdf);
  const std::string ctx = "[oxbrin::zul::Model::SyncURDF] ";
  const std::string missing = dir_ + "/none.urdf";
  EXPECT_EQ(What([&] { zi::SyncUrdfTemplate(missing, Serve(kRobotUrdf)); }),
            ctx + "Failed to load template URDF at [" + missing + "]");
  EXPECT_THROW(zi::SyncUrdfTemplate(missing, Serve(kRobotUrdf)), std::invalid_argument);
  // Has to come before the calls below, which do reach the source and raise the count.
  EXPECT_EQ(fetches_, 0) << "a bad template costs no request";
  EXPECT_EQ(What([&] { zi::SyncUrdfTemplate(path, Fail()); }),
            ctx + "Failed to obtain URDF from server");
  EXPECT_EQ(What([&] { zi::SyncUrdfTemplate(path, Serve("<robot><joint")); }),
            ctx + "Failed to parse the URDF obtained from server");
  // This reply is well-formed XML without a robot element, a different failure from the cut-off
  // text above.
  EXPECT_THROW(zi::SyncUrdfTemplate(path, Serve("<other/>")), std::runtime_error);
  EXPECT_EQ(Read(path), kTemplateUrdf);
}

TEST_F(TemplateSync, SaveFailureIsReported) {
  // The folder disappears while the robot is asked: the file cannot be replaced.
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string urdf_path = sub + "/t.urdf";
  std::ofstream(urdf_path) << kTemplateUrdf;
  // Runs inside the sync, after the template is loaded and before the result is saved. rmdir
  // removes only an empty folder, so both possible files are unlinked first; for the one that does
  // not exist, unlink just returns an error.
  auto vanish = [&](std::string& out) {
    ::unlink(urdf_path.c_str());
    ::unlink((sub + "/t.yaml").c_str());
    ::rmdir(sub.c_str());
    out = kRobotUrdf;
    return _MakeNyrState(kGeneralOK);
  };
  EXPECT_EQ(What([&] { zi::SyncUrdfTemplate(urdf_path, vanish); }),
            "[oxbrin::zul::Model::SyncURDF] Failed to save updated URDF to [" + urdf_path + "]");
  // vanish removed the folder, so the YAML half has to create it again.
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string yaml_path = sub + "/t.yaml";
  std::ofstream(yaml_path) << kTemplateYaml;
  EXPECT_EQ(What([&] { zi::SyncKinematicsYamlTemplate(yaml_path, vanish); }),
            "[oxbrin::zul::Model::SyncKinematicsYAML] Failed to save updated YAML to [" +
                yaml_path + "]");
}

TEST_F(TemplateSync, YamlCopiesNumbersAndCountsJoints) {
  const std::string path = Write("k.yaml", kTemplateYaml);
  // The two are joint1 and joint2: joint3 has no origin on the robot, unknown_joint is not on the
  // robot, and robot_only is not in the template.
  EXPECT_EQ(zi::SyncKinematicsYamlTemplate(path, Serve(kRobotUrdf)), 2u);
  YAML::Node root = YAML::LoadFile(path);
  EXPECT_EQ(root["name"].as<std::string>(), "my_arm");
  YAML::Node k = root["kinematics"];
  EXPECT_EQ(k["joint1"]["z"].as<double>(), 0.1);
  EXPECT_EQ(k["joint1"]["yaw"].as<double>(), 1.5707963);
  EXPECT_EQ(k["joint1"]["keep"].as<std::string>(), "me");
  // xyz without rpy: only x, y, z change.
  EXPECT_EQ(k["joint2"]["x"].as<double>(), 0.2);
  EXPECT_EQ(k["joint2"]["roll"].as<double>(), 6);
  // No origin on the robot's joint3: untouched and not counted.
  EXPECT_EQ(k["joint3"]["x"].as<double>(), 7);
  EXPECT_EQ(k["unknown_joint"]["x"].as<double>(), 8);
  EXPECT_FALSE(k["robot_only"]);
  // This is 0.1 written with 17 significant digits, enough for a double to read back exactly,
  // which is why the checks above can use plain equality.
  EXPECT_NE(Read(path).find("0.10000000000000001"), std::string::npos);
  EXPECT_EQ(FilesInDir(), 1);
}

TEST_F(TemplateSync, YamlFailures) {
  const std::string ctx = "[oxbrin::zul::Model::SyncKinematicsYAML] ";
  const std::string bad = Write("bad.yaml", "kinematics: [unclosed");
  EXPECT_EQ(What([&] { zi::SyncKinematicsYamlTemplate(bad, Serve(kRobotUrdf)); }),
            ctx + "Failed to load template YAML at [" + bad + "]");
  const std::string no_kin = Write("nokin.yaml", "other: 1\n");
  EXPECT_EQ(What([&] { zi::SyncKinematicsYamlTemplate(no_kin, Serve(kRobotUrdf)); }),
            ctx + "Missing <kinematics> root node in the template YAML");
  EXPECT_THROW(zi::SyncKinematicsYamlTemplate(no_kin, Serve(kRobotUrdf)), std::invalid_argument);
  EXPECT_EQ(fetches_, 0);
  const std::string path = Write("k.yaml", kTemplateYaml);
  EXPECT_EQ(What([&] { zi::SyncKinematicsYamlTemplate(path, Fail()); }),
            ctx + "Failed to obtain URDF from server");
  EXPECT_EQ(What([&] { zi::SyncKinematicsYamlTemplate(path, Serve("<robot")); }),
            ctx + "Failed to parse the URDF obtained from server");
  EXPECT_EQ(What([&] { zi::SyncKinematicsYamlTemplate(path, Serve("<other/>")); }),
            ctx + "Failed to find <robot> element in URDF");
  // One comparison after all three failing replies covers them together.
  EXPECT_EQ(Read(path), kTemplateYaml);
}
