// The null-space posture setters of every class that has one, on a running
// pair of simulated arms: a posture that is not finite is refused with the
// class's tag and reaches no robot, and a finite posture far from the arms'
// own ([-1] * 7 from the home posture) is followed with no fault, every
// joint well below its speed limit (the peak share is printed).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "robot/wire.h"
#include "teleop/cartesian_teleop_lan.h"
#include "teleop/device_teleop_lan.h"
#include "teleop/transparent_cartesian_teleop_lan.h"
#include "teleop/transparent_cartesian_teleop_wan.h"
#include "tests/common/sanitizer.h"
#include "teleop_test_util.h"
#include "wan_test_util.h"

namespace oxbrin {
namespace {

using Posture = std::vector<double>;
using M = nyr::ExtCtrlMode;

// One class under test, running, and the arms its posture setters reach.
struct Subject {
  virtual ~Subject() = default;
  // Gives every arm of the pair the posture, through the class's setters.
  virtual void SetPosture(const Posture& q) = 0;
  // What a posture that is not finite is refused with.
  virtual std::string RefusedText() const = 0;
  // Whether the class reports a robot in fault.
  virtual bool AnyFault() const = 0;
  std::vector<sim::SimRobot*> arms;
};

std::string Finite(const std::string& op) { return op + " Input joint positions must be finite"; }
std::string OutOfRange(const std::string& op) {
  return op + " Input parameter [ref_positions] contains value outside the valid range";
}

struct Cartesian : Subject {
  Cartesian(test::SimRobots& sims) {
    std::string l, f;
    arms = {&sims.Add("Tolva4s", &l), &sims.Add("Tolva4s", &f)};
    t = std::make_unique<qev::CartesianTeleopLAN>(
        std::vector<std::pair<std::string, std::string>>{{l, f}}, test::kLoopback);
    t->Init();
    t->SyncPose(0, t->robot_states(0).first.tcp_pose);
    t->Activate(0, true);
    t->Start();
  }
  void SetPosture(const Posture& q) override { t->SetNullSpacePostures(0, {q, q}); }
  std::string RefusedText() const override {
    return OutOfRange("[oxbrin::qev::CartesianTeleopLAN::SetNullSpacePostures]");
  }
  bool AnyFault() const override { return t->any_fault(); }
  std::unique_ptr<qev::CartesianTeleopLAN> t;
};

struct Device : Subject {
  Device(test::SimRobots& sims) {
    std::string sn;
    arms = {&sims.Add("Tolva4s", &sn)};
    t = std::make_unique<qev::DeviceTeleopLan>(std::vector<std::string>{sn}, test::kLoopback);
    t->Init(qev::ZeroFTSensor::Disable);
    // The device holds the TCP where it is.
    buffer->write(t->robot_states(0).tcp_pose, {}, {});
    t->Start({buffer});
  }
  void SetPosture(const Posture& q) override { t->SetNullSpacePostures(0, q); }
  std::string RefusedText() const override {
    return OutOfRange("[oxbrin::qev::DeviceTeleopLan::SetNullSpacePostures]");
  }
  bool AnyFault() const override { return t->any_fault(); }
  std::shared_ptr<qev::MotionControlCmds> buffer = std::make_shared<qev::MotionControlCmds>();
  std::unique_ptr<qev::DeviceTeleopLan> t;
};

struct TransparentLan : Subject {
  TransparentLan(test::SimRobots& sims) {
    std::string l, f;
    arms = {&sims.Add("Tolva4s", &l), &sims.Add("Tolva4s", &f)};
    t = std::make_unique<qev::TransparentCartesianTeleopLAN>(
        std::vector<std::pair<std::string, std::string>>{{l, f}}, test::kLoopback);
    t->Init(true, qev::ZeroFTSensor::Disable);
    t->Start();
    t->Engage(0, true);
  }
  void SetPosture(const Posture& q) override {
    t->SetLeaderNullSpacePosture(0, q);
    t->SetFollowerNullSpacePosture(0, q);
  }
  std::string RefusedText() const override {
    return Finite("[oxbrin::qev::TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture]");
  }
  bool AnyFault() const override { return t->any_fault(); }
  std::unique_ptr<qev::TransparentCartesianTeleopLAN> t;
};

// Both sites of a WAN pair in this process, linked over loopback TCP.
struct TransparentWan : Subject {
  TransparentWan(test::SimRobots& sims) {
    std::string l, f;
    arms = {&sims.Add("Tolva4s", &l), &sims.Add("Tolva4s", &f)};
    const uint16_t port = test::FreeTcpPorts(1);
    const std::vector<std::pair<std::string, std::string>> pairs{{l, f}};
    leader = std::make_unique<qev::TransparentCartesianTeleopWAN>(
        pairs, qev::Role::WAN_TELEOP_LEADER, test::LoopbackSite(true, port));
    follower = std::make_unique<qev::TransparentCartesianTeleopWAN>(
        pairs, qev::Role::WAN_TELEOP_FOLLOWER, test::LoopbackSite(false, port));
    for (auto* site : {leader.get(), follower.get()}) site->Init(true, qev::ZeroFTSensor::Disable);
    for (auto* site : {leader.get(), follower.get()}) site->Start();
    leader->Engage(0, true);
  }
  ~TransparentWan() override {
    follower.reset();
    leader.reset();
  }
  void SetPosture(const Posture& q) override {
    leader->SetNullSpacePosture(0, q);
    follower->SetNullSpacePosture(0, q);
  }
  std::string RefusedText() const override {
    return Finite("[oxbrin::qev::TransparentCartesianTeleopWAN::SetNullSpacePosture]");
  }
  bool AnyFault() const override { return leader->fault(0) || follower->fault(0); }
  std::unique_ptr<qev::TransparentCartesianTeleopWAN> leader, follower;
};

double Distance(const std::vector<double>& a, const Posture& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

TEST(NullSpacePostures, EveryClassRefusesANonFinitePostureAndFollowsAFarOneSafely) {
  SKIP_WITHOUT_SCHEDULER();
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<Subject>(
                                               test::SimRobots&)>>>
      classes{
          {"CartesianTeleopLAN", [](test::SimRobots& s) { return std::make_unique<Cartesian>(s); }},
          {"DeviceTeleopLan", [](test::SimRobots& s) { return std::make_unique<Device>(s); }},
          {"TransparentCartesianTeleopLAN",
           [](test::SimRobots& s) { return std::make_unique<TransparentLan>(s); }},
          {"TransparentCartesianTeleopWAN",
           [](test::SimRobots& s) { return std::make_unique<TransparentWan>(s); }},
      };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Posture far(7, -1.0);
  for (const auto& c : classes) {
    SCOPED_TRACE(c.first);
    test::SimRobots sims;
    const std::unique_ptr<Subject> subject = c.second(sims);
    // Running: every arm is in the Cartesian mode and commanded.
    for (sim::SimRobot* arm : subject->arms) {
      const uint64_t commands = arm->snapshot().motion_commands;
      ASSERT_TRUE(test::WaitFor([&] { return arm->snapshot().motion_commands > commands + 50; },
                                10.0 * SanitizerTimeScale()));
    }

    // Not finite: refused before any robot hears of it.
    for (const Posture& bad : {Posture(7, kInf), Posture{0, 0, 0, -kInf, 0, 0, 0},
                               Posture{0, std::nan(""), 0, 0, 0, 0, 0}}) {
      test::ExpectThrowText<std::invalid_argument>([&] { subject->SetPosture(bad); },
                                                   subject->RefusedText());
    }
    for (sim::SimRobot* arm : subject->arms) {
      EXPECT_EQ(arm->request_count(wire::proc::kNullSpacePosture), 0u);
    }

    // Far: the redundant joints go there while the pair runs on.
    std::vector<double> start;
    for (sim::SimRobot* arm : subject->arms) {
      arm->ResetPeakSpeed();
      start.push_back(Distance(arm->snapshot().q, far));
    }
    subject->SetPosture(far);
    for (std::size_t i = 0; i < subject->arms.size(); ++i) {
      sim::SimRobot& arm = *subject->arms[i];
      SCOPED_TRACE("arm " + std::to_string(i));
      // Done when the joints have all but stopped (a Cartesian pair's arms,
      // soft and each the other's target, creep on for long after).
      EXPECT_TRUE(testwait::Settles([&] { return arm.snapshot().q; }, 0.3, 1e-3))
          << "the arm never came to rest";
      const sim::SimSnapshot s = arm.snapshot();
      std::printf("peak joint speed share %s arm %zu: %.2f (joint %d)\n", c.first, i,
                  s.peak_speed_share, s.peak_speed_joint + 1);
      EXPECT_EQ(s.ctrl_mode, wire::Value(M::RT_CARTESIAN_MOTION_FORCE)) << "the arm stopped";
      EXPECT_LT(s.peak_speed_share, 0.5);
      EXPECT_LT(Distance(s.q, far), start[i] - 0.1) << "the arm kept its posture";
    }
    EXPECT_FALSE(subject->AnyFault());
  }
}

}  // namespace
}  // namespace oxbrin
