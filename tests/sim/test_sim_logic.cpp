// The simulated box's building blocks without DDS: serial numbers, checksum,
// robot descriptions, the timeliness count and the kinematics that move the arm.

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_hand_scripts.h"
#include "sim/sim_kinematics.h"
#include "sim/sim_robot.h"
#include "sim/sim_timeliness.h"

namespace oxbrin {
namespace sim {
namespace {

TEST(SimSerial, NormalisesAndBuildsTopicSuffixLikeTheClient) {
  struct Case {
    const char* in;
    const char* normalised;
    const char* suffix;
  };
  const Case cases[] = {
      {"Tolva4s-NNN", "Tolva4s-NNN", "Tolva4s_NNN"},
      {"Tolva4s_NNN", "Tolva4s-NNN", "Tolva4s_NNN"},
      {" Tolva4s - N N ", "Tolva4s-NN", "Tolva4s_NN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeSerial(c.in), c.normalised) << c.in;
    EXPECT_EQ(TopicSuffix(c.in), c.suffix) << c.in;
  }
}

TEST(SimCrc, MatchesTheIeeeCheckValue) {
  const std::string digits = "123456789";
  EXPECT_EQ(SimCrc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
            0xCBF43926u);
  EXPECT_EQ(SimCrc32(nullptr, 0), 0u);
}

// A failure per command period that passes without a new command, beyond
// the tolerance, counted from the command's arrival; a stalled client is
// counted every period, a client on time never.
TEST(SimTimeliness, CountsEachPeriodPastTheToleranceFromTheLastArrival) {
  constexpr double kPeriod = 0.001, kTolerance = 0.0005;
  struct Case {
    const char* what;
    std::vector<double> arrivals;  // s, one command each
    double until;                  // s, the last tick counted
    uint64_t failures;
  };
  const Case cases[] = {
      {"on time", {0.000, 0.001, 0.002, 0.003}, 0.0044, 0},
      {"late within the tolerance", {0.000, 0.0014, 0.0028}, 0.0042, 0},
      {"one period missed", {0.000, 0.002}, 0.002, 1},
      {"a 120 ms stall", {0.000}, 0.120, 119},
      {"the stall ends with the next command", {0.000, 0.010, 0.011}, 0.0124, 9},
      {"no command yet", {}, 1.0, 0},
  };
  for (const auto& c : cases) {
    double deadline = std::numeric_limits<double>::infinity();
    uint64_t failures = 0;
    // Ticks every 0.1 ms; a command is taken at the first tick after it arrived.
    std::size_t next = 0;
    for (int k = 0; k <= static_cast<int>(std::lround(c.until * 1e4)); ++k) {
      const double t = k * 1e-4;
      while (next < c.arrivals.size() && c.arrivals[next] <= t + 1e-9) {
        deadline = TimelinessDeadline(c.arrivals[next++], kPeriod, kTolerance);
      }
      failures += CountMissedPeriods(t, deadline, kPeriod);
    }
    EXPECT_EQ(failures, c.failures) << c.what;
  }
  // A 20 ms tolerance: a 120 ms stall counts the gap less a period and the tolerance.
  double deadline = TimelinessDeadline(0.0, kPeriod, 0.020);
  EXPECT_EQ(CountMissedPeriods(0.1205, deadline, kPeriod), 100u);
  // A tick far behind counts every period at once.
  deadline = TimelinessDeadline(0.0, kPeriod, kTolerance);
  EXPECT_EQ(CountMissedPeriods(1.0, deadline, kPeriod), 999u);
  EXPECT_EQ(CountMissedPeriods(1.0, deadline, kPeriod), 0u);
}

// What the box reports as robot information must agree with the URDF it
// serves and with the client's model table (arm joint counts).
TEST(SimDescription, ReportedLimitsAreThoseOfTheServedUrdf) {
  struct Case {
    const char* serial;
    const char* model;
    int dof_e, dof_m;
  };
  // The arm-joint counts are those of the client's stiffness tables.
  const Case cases[] = {{"Tolva4-A1", "Tolva4", 0, 7},       {"Tolva10s-A2", "Tolva10s", 0, 7},
                        {"CorvaniL-A3", "CorvaniL", 0, 7},   {"CorvaniH-A5", "CorvaniH", 0, 7},
                        {"Tolva10-RAIL01", "Tolva10", 1, 7}, {"Tolva4M_A6", "Tolva4M", 0, 7}};
  for (const auto& c : cases) {
    const RobotDescription d = DescriptionForSerial(c.serial);
    EXPECT_EQ(d.model_name, c.model) << c.serial;
    EXPECT_EQ(d.dof_m, c.dof_m) << c.serial;
    EXPECT_EQ(d.dof_e, c.dof_e) << c.serial;
    const auto n = static_cast<std::size_t>(d.dof());
    ASSERT_EQ(d.q_lower.size(), n);
    ASSERT_EQ(d.q_upper.size(), n);
    ASSERT_EQ(d.dq_limit.size(), n);
    ASSERT_EQ(d.tau_limit.size(), n);
    ASSERT_EQ(d.q_home.size(), n);
    ChainLimits lim;
    ASSERT_TRUE(ReadChainLimits(d.urdf, d.flange_link, lim)) << c.serial;
    ASSERT_EQ(lim.lower.size(), n) << c.serial;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(d.q_lower[i], lim.lower[i]) << c.serial << " joint " << i;
      EXPECT_DOUBLE_EQ(d.q_upper[i], lim.upper[i]) << c.serial << " joint " << i;
      EXPECT_GT(d.q_upper[i], d.q_lower[i]);
      EXPECT_GT(d.dq_limit[i], 0.0);
      EXPECT_GT(d.tau_limit[i], 0.0);
      EXPECT_GE(d.q_home[i], d.q_lower[i]);
      EXPECT_LE(d.q_home[i], d.q_upper[i]);
    }
    auto kin = MakeSimKinematics(d);
    ASSERT_NE(kin, nullptr) << c.serial;
    EXPECT_EQ(kin->dof(), n) << c.serial;
  }
  // Narvelith has three arm joints and no URDF to serve.
  const RobotDescription nv = DescriptionForSerial("Narvelith-A4");
  EXPECT_EQ(nv.dof_m, 3);
  EXPECT_EQ(nv.q_upper.size(), 3u);
  EXPECT_EQ(MakeSimKinematics(nv), nullptr);
}

// The box moves the arm through the rigid-body engine; a serial chain read
// independently from the same URDF must give the same flange pose and Jacobian.
TEST(SimKinematicsEngine, AgreesWithAnIndependentlyReadChain) {
  for (const char* serial : {"Tolva4-E1", "Tolva10-RAIL02"}) {
    const RobotDescription d = DescriptionForSerial(serial);
    auto engine = MakeSimKinematics(d);
    auto chain = MakeUrdfChainKinematics(d.urdf, d.flange_link);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(engine->dof(), chain->dof());
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.8, 0.8);
    for (int trial = 0; trial < 5; ++trial) {
      Eigen::VectorXd q(static_cast<Eigen::Index>(engine->dof()));
      for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = u(rng);
      EXPECT_LT(PoseError(engine->Flange(q), chain->Flange(q)).norm(), 1e-9) << serial;
      EXPECT_LT((engine->Jacobian(q) - chain->Jacobian(q)).norm(), 1e-9) << serial;
    }
  }
}

class SimKinematicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = DescriptionForSerial("Tolva4-K1");
    kin_ = MakeSimKinematics(desc_);
    ASSERT_NE(kin_, nullptr);
    ASSERT_EQ(kin_->dof(), 7u);
    lower_ = Eigen::Map<Eigen::VectorXd>(desc_.q_lower.data(), 7);
    upper_ = Eigen::Map<Eigen::VectorXd>(desc_.q_upper.data(), 7);
    home_ = Eigen::Map<Eigen::VectorXd>(desc_.q_home.data(), 7);
  }
  RobotDescription desc_;
  std::unique_ptr<SimKinematics> kin_;
  Eigen::VectorXd lower_, upper_, home_;
};

TEST_F(SimKinematicsTest, JacobianMatchesFiniteDifferencesOfTheFlangePose) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 5; ++trial) {
    Eigen::VectorXd q(7);
    for (int i = 0; i < 7; ++i) q[i] = u(rng);
    const Matrix6X J = kin_->Jacobian(q);
    const double h = 1e-6;
    for (int i = 0; i < 7; ++i) {
      Eigen::VectorXd qp = q, qm = q;
      qp[i] += h;
      qm[i] -= h;
      const Eigen::Matrix<double, 6, 1> d =
          PoseError(kin_->Flange(qm), kin_->Flange(qp)) / (2 * h);
      EXPECT_LT((J.col(i) - d).norm(), 1e-5) << "joint " << i;
    }
  }
}

TEST_F(SimKinematicsTest, CartesianStepsReachAReachablePoseWithinTheLimits) {
  Eigen::VectorXd goal_q = home_;
  goal_q[0] += 0.2;
  goal_q[3] -= 0.15;
  goal_q[5] += 0.1;
  const Eigen::Isometry3d tool = Eigen::Translation3d(0, 0, 0.1) * Eigen::Isometry3d::Identity();
  const Eigen::Isometry3d target = kin_->Flange(goal_q) * tool;
  Eigen::VectorXd q = home_;
  const Eigen::VectorXd step = Eigen::VectorXd::Constant(7, 0.002);  // rad per step
  double err = 1.0;
  for (int i = 0; i < 3000 && err > 1e-6; ++i) {
    const Eigen::VectorXd before = q;
    err = CartesianStep(*kin_, tool, q, target, 0.001, 0.004, step, lower_, upper_);
    ASSERT_LE((q - before).cwiseAbs().maxCoeff(), 0.002 + 1e-12);
  }
  EXPECT_LT(err, 1e-5);
  EXPECT_LT(PoseError(kin_->Flange(q) * tool, target).norm(), 1e-5);
}

TEST_F(SimKinematicsTest, IkSolvesReachablePosesAndRefusesUnreachableOnes) {
  Eigen::VectorXd goal_q = home_;
  goal_q[1] += 0.3;
  const Eigen::Isometry3d tool = Eigen::Isometry3d::Identity();
  Eigen::VectorXd q = home_;
  EXPECT_TRUE(SolveIk(*kin_, tool, q, kin_->Flange(goal_q), lower_, upper_));
  EXPECT_LT(PoseError(kin_->Flange(q), kin_->Flange(goal_q)).norm(), 1e-4);

  Eigen::Isometry3d far = kin_->Flange(home_);
  far.translation() += Eigen::Vector3d(5.0, 0.0, 0.0);
  q = home_;
  EXPECT_FALSE(SolveIk(*kin_, tool, q, far, lower_, upper_));
  EXPECT_TRUE(((q - lower_).array() >= 0).all() && ((upper_ - q).array() >= 0).all());
}

// The oxbrin-sim hand scripts: parsed strictly, and each starts at the arm
// (no yank) and moves it as described once eased in.
TEST(SimHandScripts, ParseStrictlyAndStartWhereTheArmIs) {
  std::string error;
  for (const char* bad : {"", "joint", "joint:0:0.1:2", "joint:1.5:0.1:2", "joint:1:0.1:0",
                          "joint:1:x:2", "circle:0.05", "circle:-0.05:4", "circle:0.05:4:1",
                          "wave:1:2"}) {
    EXPECT_FALSE(ParseHandScript(bad, error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  const std::vector<double> q{0.1, -0.2, 0.3};
  const std::array<double, 7> tcp{0.4, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0};

  const auto joint = ParseHandScript("joint:2:0.3:2", error);
  ASSERT_TRUE(joint.has_value());
  const SimHand jh = MakeScriptedHand(*joint, q, tcp);
  ASSERT_TRUE(jh.joint_path && !jh.tcp_path);
  EXPECT_EQ(jh.joint_path(0.0), q);
  const std::vector<double> at = jh.joint_path(2.5);  // a quarter swing after easing in
  EXPECT_NEAR(at[1], q[1] + 0.3, 1e-12);
  EXPECT_EQ(at[0], q[0]);
  EXPECT_THROW(MakeScriptedHand(*ParseHandScript("joint:4:0.3:2", error), q, tcp),
               std::invalid_argument);

  const auto circle = ParseHandScript("circle:0.05:4", error);
  ASSERT_TRUE(circle.has_value());
  const SimHand ch = MakeScriptedHand(*circle, q, tcp);
  ASSERT_TRUE(ch.tcp_path && !ch.joint_path);
  EXPECT_EQ(ch.tcp_path(0.0), tcp);
  for (double t : {1.0, 1.7, 3.2}) {  // on the circle through the start, orientation kept
    const auto p = ch.tcp_path(t);
    EXPECT_NEAR(std::hypot(p[0] - (tcp[0] - 0.05), p[1] - tcp[1]), 0.05, 1e-12) << t;
    EXPECT_EQ(p[2], tcp[2]);
    EXPECT_EQ(p[3], 1.0);
  }
}

// The hand paths tests give: waypoints are interpolated linearly and held at
// the ends; malformed lists are refused before any hand starts.
TEST(SimHandPaths, WaypointsInterpolateAndHoldAndBadListsAreRefused) {
  const SimHand jh = MakeJointWaypointHand({1.0, 3.0}, {{0.0, 2.0}, {1.0, -2.0}}, 2);
  ASSERT_TRUE(jh.joint_path && !jh.tcp_path);
  EXPECT_EQ(jh.joint_path(0.0), (std::vector<double>{0.0, 2.0}));
  EXPECT_EQ(jh.joint_path(2.5), (std::vector<double>{0.75, -1.0}));
  EXPECT_EQ(jh.joint_path(9.0), (std::vector<double>{1.0, -2.0}));

  const std::vector<double> p0{0.4, 0.0, 0.5, 0, 0, 0, 0}, p1{0.4, 0.2, 0.5, 0, 0, 0, 0};
  const SimHand th = MakeTcpWaypointHand({0.0, 2.0}, {p0, p1});
  ASSERT_TRUE(th.tcp_path && !th.joint_path);
  EXPECT_NEAR(th.tcp_path(0.5)[1], 0.05, 1e-15);

  const SimHand sh = MakeJointSineHand({0.1, 0.2}, {0.0, 0.5}, 4.0, 2);
  EXPECT_NEAR(sh.joint_path(1.0)[1], 0.7, 1e-12);
  EXPECT_EQ(sh.joint_path(1.0)[0], 0.1);

  const std::vector<std::function<void()>> bad = {
      [] { MakeJointWaypointHand({}, {}, 2); },
      [] { MakeJointWaypointHand({0.0, 1.0}, {{0.0, 0.0}}, 2); },
      [] { MakeJointWaypointHand({1.0, 1.0}, {{0.0, 0.0}, {1.0, 1.0}}, 2); },
      [] { MakeJointWaypointHand({0.0, NAN}, {{0.0, 0.0}, {1.0, 1.0}}, 2); },
      [] { MakeJointWaypointHand({0.0}, {{0.0, 0.0, 0.0}}, 2); },
      [] { MakeTcpWaypointHand({0.0}, {{0.4, 0.0, 0.5}}); },
      [] { MakeJointSineHand({0.0}, {0.1, 0.1}, 4.0, 2); },
      [] { MakeJointSineHand({0.0, 0.0}, {0.1, 0.1}, 0.0, 2); },
      [] { MakeJointSineHand({0.0, 0.0}, {0.1, 0.1}, INFINITY, 2); },
  };
  for (std::size_t k = 0; k < bad.size(); ++k) {
    EXPECT_THROW(bad[k](), std::invalid_argument) << "case " << k;
  }
}

}  // namespace
}  // namespace sim
}  // namespace oxbrin
