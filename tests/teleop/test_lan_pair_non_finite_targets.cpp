// JointTeleopLAN and CartesianTeleopLAN against simulated arms when a robot's
// command turns non-finite (here its acceleration feed-forward: a force
// sensor that reads NaN, or an external torque over a shaped inertia too
// small to divide by): the robot holds its last command, streamed every
// cycle, with a warning at most once a second; after 1000 cycles of it the
// pair ends with the same lines as a transparent pair, and Init and Start
// bring it back (the pair stays synchronised).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "teleop/cartesian_teleop_lan.h"
#include "teleop/joint_teleop_lan.h"
#include "teleop/rt/command_limiter.h"
#include "tests/common/sanitizer.h"
#include "teleop_test_util.h"
#include "zul_msgs/msg/MotionCommands.h"

namespace oxbrin {
namespace {

using test::LogCapture;
using test::WaitFor;

// Every motion command one robot receives: what it commands (joint
// positions, or the TCP pose), its velocity and acceleration, its number.
class CommandLog {
 public:
  struct Entry {
    std::vector<double> target, velocity, acceleration;
    uint64_t seq;
  };
  CommandLog(sim::SimRobot& robot, bool joint) : robot_(robot) {
    robot_.SetMotionCommandHook([this, joint](const zul_msgs::msg::MotionCommands& cmd) {
      Entry e;
      if (joint) {
        const auto& j = cmd.joint_commands();
        e.target.assign(j.position().begin(), j.position().end());
        e.velocity.assign(j.velocity().begin(), j.velocity().end());
        e.acceleration.assign(j.acceleration().begin(), j.acceleration().end());
      } else {
        const auto& c = cmd.cartesian_commands();
        e.target.assign(c.pose().begin(), c.pose().end());
        e.velocity.assign(c.velocity().begin(), c.velocity().end());
        e.acceleration.assign(c.acceleration().begin(), c.acceleration().end());
      }
      e.seq = cmd.sequence_num();
      std::lock_guard<std::mutex> lock(m_);
      entries_.push_back(std::move(e));
    });
  }
  ~CommandLog() { robot_.SetMotionCommandHook(nullptr); }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(m_);
    return entries_;
  }

 private:
  sim::SimRobot& robot_;
  mutable std::mutex m_;
  std::vector<Entry> entries_;
};

bool AllFinite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

bool AllZero(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// One class under test, driven the same way for every case.
struct PairUnderTest {
  virtual ~PairUnderTest() = default;
  // Init, both arms synchronised, coupled and started.
  virtual void BringUp() = 0;
  // Init and Start again.
  virtual void Rearm() = 0;
  virtual bool joint() const = 0;
};

struct JointPair : PairUnderTest {
  JointPair(const std::string& l, const std::string& f, std::vector<double> posture)
      : posture(std::move(posture)), t({{l, f}}, test::kLoopback) {}
  void BringUp() override {
    t.Init();
    t.SyncPose(0, this->posture);
    t.Activate(0, true);
    t.Start();
    // Every joint's external torque fed forward over the least inertia
    // there is: any torque at all overflows.
    t.SetInertiaShaping(0, std::vector<std::pair<bool, double>>(
                               7, {true, std::numeric_limits<double>::denorm_min()}));
  }
  void Rearm() override {
    t.Init();
    t.Start();
  }
  bool joint() const override { return true; }
  std::vector<double> posture;
  qev::JointTeleopLAN t;
};

struct CartesianPair : PairUnderTest {
  CartesianPair(const std::string& l, const std::string& f) : t({{l, f}}, test::kLoopback) {}
  void BringUp() override {
    t.Init();
    t.SyncPose(0, t.robot_states(0).first.tcp_pose);
    t.Activate(0, true);
    t.Start();
    // Inertia shaping feeds each robot's measured wrench forward.
    std::array<std::pair<bool, double>, 6> shaping;
    shaping.fill({true, 20.0});
    t.SetInertiaShaping(0, shaping);
  }
  void Rearm() override {
    t.Init();
    t.Start();
  }
  bool joint() const override { return false; }
  qev::CartesianTeleopLAN t;
};

struct Case {
  const char* name;
  bool joint_class;
  // Which robot's command turns non-finite.
  bool follower_held;
  // Breaks what makes it non-finite, and mends it.
  std::function<void(sim::SimRobot& leader, sim::SimRobot& follower)> brk, mend;
};

TEST(LanPairNonFiniteTargets, TheRobotHoldsItsLastCommandAndALongRunEndsThePair) {
  SKIP_WITHOUT_SCHEDULER();
  const std::vector<Case> cases{
      {"joint class, an external torque on the follower's wrist", true, true,
       [](sim::SimRobot&, sim::SimRobot& f) {
         f.ApplyExternalJointTorque({0, 0, 0, 0, 0, 0, 1.0},
                                    std::numeric_limits<double>::infinity());
       },
       [](sim::SimRobot&, sim::SimRobot& f) {
         f.ApplyExternalJointTorque(std::vector<double>(7, 0.0), 0.0);
       }},
      {"Cartesian class, the follower's force sensor reads NaN", false, true,
       [](sim::SimRobot&, sim::SimRobot& f) { f.SetFtSensorBias(test::kBrokenForceChannel); },
       [](sim::SimRobot&, sim::SimRobot& f) { f.SetFtSensorBias({0, 0, 0, 0, 0, 0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;  // before the robots: it outlives every thread that logs
    test::SimRobots sims;
    std::string leader_sn, follower_sn;
    sim::SimRobot& leader = sims.Add("Tolva4", &leader_sn);
    sim::SimRobot& follower = sims.Add("Tolva4", &follower_sn);
    const std::string tag = c.joint_class ? "[oxbrin::qev::JointTeleopLAN]"
                                          : "[oxbrin::qev::CartesianTeleopLAN]";
    std::unique_ptr<PairUnderTest> pair;
    if (c.joint_class) {
      pair = std::make_unique<JointPair>(leader_sn, follower_sn, leader.description().q_home);
    } else {
      pair = std::make_unique<CartesianPair>(leader_sn, follower_sn);
    }
    pair->BringUp();
    sim::SimRobot& held = c.follower_held ? follower : leader;
    const std::string& held_sn = c.follower_held ? follower_sn : leader_sn;
    auto commands = [&] { return held.snapshot().motion_commands; };
    const uint64_t started = commands();
    ASSERT_TRUE(WaitFor([&] { return commands() > started + 100; }, 10.0 * SanitizerTimeScale()));

    const std::string ended =
        tag + " Targets of robot " + held_sn + " not finite for 1000 cycles in a row.";
    const std::string reinit = tag + " Please reinitialize and start again.";
    double broken_s = 0.0;
    {
      CommandLog cmds(held, pair->joint());
      const auto broken = std::chrono::steady_clock::now();
      c.brk(leader, follower);
      ASSERT_TRUE(WaitFor([&] { return !log.matching(reinit).empty(); },
                          30.0 * SanitizerTimeScale()))
          << "the pair holds for ever";
      broken_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - broken).count();
      // Nothing goes out once the pair ended: the stream falls silent (what
      // was sent before may arrive late on a loaded machine).
      EXPECT_TRUE(WaitFor(
          [&] {
            const uint64_t before = commands();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return commands() == before;
          },
          10.0 * SanitizerTimeScale()));

      const auto entries = cmds.entries();
      ASSERT_FALSE(entries.empty());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        ASSERT_TRUE(AllFinite(e.target) && AllFinite(e.velocity) && AllFinite(e.acceleration))
            << "command " << i << " streamed a non-finite value";
      }
      // The held robot is streamed all through the run of 1000 cycles (on a
      // loaded machine the transport may lose some of its commands).
      EXPECT_GE(entries.size(), qev::rt::kMaxHeldCycles / 2);
      // The run's last commands are the held one, at rest, without feed-forward.
      const std::size_t tail = std::min<std::size_t>(entries.size(), 300);
      for (std::size_t i = entries.size() - tail; i < entries.size(); ++i) {
        const auto& e = entries[i];
        ASSERT_EQ(e.target, entries.back().target) << "command " << i << " moved";
        ASSERT_TRUE(AllZero(e.velocity) && AllZero(e.acceleration)) << "command " << i;
      }
    }
    EXPECT_EQ(log.matching(ended).size(), 1u);
    EXPECT_EQ(log.matching(reinit).size(), 1u);
    const auto holding =
        log.matching(tag + " Target of robot " + held_sn + " is not finite, holding its last command");
    EXPECT_GE(holding.size(), 1u);
    EXPECT_LE(static_cast<double>(holding.size()), std::floor(broken_s) + 1.0)
        << "not rate limited (one a second) in " << broken_s << " s";
    EXPECT_TRUE(log.matching("Targets of robot " + (c.follower_held ? leader_sn : follower_sn))
                    .empty());

    // Mended, the pair runs again after Init and Start.
    c.mend(leader, follower);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair->Rearm();
    const uint64_t again = commands();
    EXPECT_TRUE(WaitFor([&] { return commands() > again + 100; }, 10.0 * SanitizerTimeScale()));
    EXPECT_EQ(log.matching(reinit).size(), 1u);
    pair.reset();
  }
}

}  // namespace
}  // namespace oxbrin
