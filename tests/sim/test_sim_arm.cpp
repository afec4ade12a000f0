// The compliant simulated arm on a whole robot: impedance settings that take
// effect, the hand, injected forces, overspeed, joint limits and the wall.
// Requests go straight to the box's handler (no client needed), so each test
// hosts its own robot.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "robot/wire.h"
#include "sim/sim_box.h"
#include "sim/sim_robot.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wait.h"

namespace oxbrin {
namespace sim {
namespace {

using namespace std::chrono_literals;
// The wire vocabulary (robot/wire.h) under short names.
using M = nyr::ExtCtrlMode;
using S = nyr::SystemState;
using B = nyr::SafetyBoardState;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Waits for progress: sanitizer builds run the arm's ticks several times
// slower, and any wait allows at least 30 s (tests/common/wait.h).
bool WaitFor(const std::function<bool()>& pred, double timeout_s) {
  return oxbrin::testwait::Until(pred, timeout_s * SanitizerTimeScale());
}

class SimArm : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SimOptions options;
    options.start_enabled = true;
    robot_ = std::make_unique<SimRobot>(
        "Tolva4s-ARM" + std::to_string(std::hash<std::string>{}(name) % 100000) + "P" +
            std::to_string(::getpid()),
        options);
    ASSERT_TRUE(
        WaitFor([this] { return robot_->snapshot().safety_state == wire::Value(B::NORMAL); }, 2.0));
  }

  bool Call(uint16_t id, std::vector<int32_t> ints = {}, std::vector<float> floats = {}) {
    zul_msgs::msg::RPCRequest req;
    req.procedure_id(id);
    req.int_args(std::move(ints));
    req.float_args(std::move(floats));
    return robot_->HandleRequest(req).success();
  }
  bool SwitchMode(M mode) {
    return Call(wire::proc::kSwitchMode, {wire::Value(M::IDLE)}) &&
           Call(wire::proc::kSwitchMode, {wire::Value(mode)});
  }
  bool SetJointImpedance(double k, double zeta = 0.7) {
    std::vector<float> f(7, static_cast<float>(k));
    f.resize(14, static_cast<float>(zeta));
    return Call(wire::proc::kJointImpedance, {}, f);
  }
  bool SetCartesianImpedance(double k_lin, double k_rot, double zeta = 0.7) {
    std::vector<float> f{static_cast<float>(k_lin), static_cast<float>(k_lin),
                         static_cast<float>(k_lin), static_cast<float>(k_rot),
                         static_cast<float>(k_rot), static_cast<float>(k_rot)};
    f.resize(12, static_cast<float>(zeta));
    return Call(wire::proc::kCartesianImpedance, {}, f);
  }
  // Waits until the arm has come to rest, counted in the arm's own ticks (a
  // busy machine holds the tick up, and an arm looked at during such a
  // stall only seems to rest): at least 300 ticks from now, the last 50 of
  // them slow in every look, not just at the turn of a swing.
  bool Settle(double timeout_s = 10.0) {
    const uint64_t start = robot_->snapshot().states_published;
    bool slow_run = false;
    uint64_t slow_since = 0;
    return WaitFor(
        [&] {
          const auto s = robot_->snapshot();
          bool slow = true;
          for (double v : s.dq) slow = slow && std::abs(v) < 1e-4;
          if (!slow) {
            slow_run = false;
            return false;
          }
          if (!slow_run) slow_since = s.states_published;
          slow_run = true;
          return s.states_published >= std::max(start + 300, slow_since + 50);
        },
        timeout_s);
  }
  static Eigen::Vector3d Position(const SimSnapshot& s) {
    return {s.tcp_pose[0], s.tcp_pose[1], s.tcp_pose[2]};
  }
  static Eigen::Quaterniond Orientation(const SimSnapshot& s) {
    return Eigen::Quaterniond(s.tcp_pose[3], s.tcp_pose[4], s.tcp_pose[5], s.tcp_pose[6]);
  }
  // Measured wrench (filtered or raw), turned into the world frame.
  static Eigen::Vector3d ForceInWorld(const SimSnapshot& s, bool raw) {
    const auto& w = raw ? s.ext_wrench_in_tcp_raw : s.ext_wrench_in_tcp;
    return Orientation(s).normalized() * Eigen::Vector3d(w[0], w[1], w[2]);
  }

  std::unique_ptr<SimRobot> robot_;
};

// The hand's own time, as its path was last asked for it. A stall of the
// machine pauses the hand (the tick catches the arm up by at most 0.1 s), so
// a test follows the hand by this clock, not by the wall clock.
class HandClock {
 public:
  // `path`, recording each time it is asked for.
  template <typename Path>
  Path Track(Path path) const {
    return [t = t_, path](double ht) {
      t->store(ht);
      return path(ht);
    };
  }
  double now() const { return t_->load(); }

 private:
  std::shared_ptr<std::atomic<double>> t_ = std::make_shared<std::atomic<double>>(-1.0);
};

TEST_F(SimArm, HeldJointTorqueDisplacesTheArmByTorqueOverStiffness) {
  struct Case {
    M mode;
    double set_k;  // 0: the model's nominal stiffness
    std::size_t joint;
    double tau, k;
  };
  const Case cases[] = {
      {M::RT_JOINT_IMPEDANCE, 0.0, 0, 12.0, 6000.0},   // nominal
      {M::RT_JOINT_IMPEDANCE, 500.0, 3, 10.0, 500.0},  // stiffness set: takes effect
      {M::RT_JOINT_POSITION, 0.0, 5, -6.0, 1500.0},    // nominal stiffness
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(wire::Value(c.mode)) + " joint " +
                 std::to_string(c.joint));
    ASSERT_TRUE(SwitchMode(c.mode));
    if (c.set_k > 0.0) {
      ASSERT_TRUE(SetJointImpedance(c.set_k));
    }
    EXPECT_DOUBLE_EQ(robot_->snapshot().joint_stiffness.at(c.joint),
                     c.mode == M::RT_JOINT_IMPEDANCE && c.set_k > 0.0 ? c.set_k : c.k);
    const std::vector<double> q0 = robot_->snapshot().q;
    std::vector<double> tau(7, 0.0);
    tau[c.joint] = c.tau;
    robot_->ApplyExternalJointTorque(tau, kInf);
    ASSERT_TRUE(Settle());
    const auto s = robot_->snapshot();
    for (std::size_t i = 0; i < 7; ++i) {
      const double expected = i == c.joint ? c.tau / c.k : 0.0;
      EXPECT_NEAR(s.q[i] - q0[i], expected, 0.02 * std::abs(c.tau / c.k) + 1e-6) << "joint " << i;
    }
    EXPECT_NEAR(s.torque_ext.at(c.joint), c.tau, 1e-9);  // measured as applied
    // Released: back where the controller holds it.
    robot_->ApplyExternalJointTorque(std::vector<double>(7, 0.0), 0.0);
    ASSERT_TRUE(Settle());
    EXPECT_NEAR(robot_->snapshot().q[c.joint], q0[c.joint], 1e-4);
  }
}

TEST_F(SimArm, HeldWrenchDisplacesTheTcpByForceOverCartesianStiffness) {
  for (double k : {0.0, 2000.0}) {  // nominal (10000 N/m), then set
    SCOPED_TRACE("k " + std::to_string(k));
    ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
    if (k > 0.0) {
      ASSERT_TRUE(SetCartesianImpedance(k, 200.0));
    }
    const double stiffness = k > 0.0 ? k : 10000.0;
    EXPECT_DOUBLE_EQ(robot_->snapshot().cartesian_stiffness[2], stiffness);
    const auto s0 = robot_->snapshot();
    robot_->ApplyExternalWrench({0.0, 0.0, -20.0, 0.0, 0.0, 0.0}, kInf, true);
    ASSERT_TRUE(Settle());
    const auto s = robot_->snapshot();
    const Eigen::Vector3d d = Position(s) - Position(s0);
    EXPECT_NEAR(d.z(), -20.0 / stiffness, 0.03 * 20.0 / stiffness);
    EXPECT_LT(d.head<2>().norm(), 0.05 * 20.0 / stiffness);
    EXPECT_LT(Orientation(s).angularDistance(Orientation(s0)), 1e-3);
    // Measured at the sensor, filtered and raw: the wrench applied.
    for (bool raw : {false, true}) {
      EXPECT_LT((ForceInWorld(s, raw) - Eigen::Vector3d(0, 0, -20)).norm(), 1e-3) << raw;
    }
    double sum = 0.0;
    for (double t : s.torque_ext) sum += std::abs(t);
    EXPECT_GT(sum, 1.0);
    // A wrench held for a time ends by itself.
    robot_->ApplyExternalWrench({0.0, 0.0, -20.0, 0.0, 0.0, 0.0}, 0.05, true);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Settle());
    EXPECT_LT((Position(robot_->snapshot()) - Position(s0)).norm(), 1e-5);
  }
}

TEST_F(SimArm, HandMovesTheArmAgainstAWeakImpedanceAndSharesWithAStiffOne) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  const std::vector<double> q0 = robot_->snapshot().q;
  // A stiff arm (6000 Nm/rad on joint 1) and the hand (20000) meet in between
  // (while the arm's motor stays below its torque limit).
  SimHand hand;
  hand.joint_path = [q0](double t) {
    std::vector<double> q = q0;
    q[0] += 0.01 * std::min(1.0, t / 0.5);  // a hand does not jump
    return q;
  };
  robot_->StartHand(hand);
  EXPECT_TRUE(robot_->hand_active());
  ASSERT_TRUE(Settle());
  EXPECT_NEAR(robot_->snapshot().q[0] - q0[0], 0.01 * 20000.0 / 26000.0, 1e-4);
  EXPECT_NEAR(robot_->snapshot().torque_ext[0], 6000.0 * 0.01 * 20000.0 / 26000.0, 0.5);
  robot_->StopHand();
  ASSERT_TRUE(Settle());

  // A weak arm follows the hand along its path, over one whole swing of the
  // hand's time.
  ASSERT_TRUE(SetJointImpedance(20.0));
  const auto swing = [q0](double t) {
    std::vector<double> q = q0;
    q[0] += 0.3 * std::sin(2.0 * M_PI * 0.5 * t);
    q[1] += 0.1 * (1.0 - std::cos(2.0 * M_PI * 0.5 * t));
    return q;
  };
  HandClock clock;
  hand.joint_path = clock.Track(std::function<std::vector<double>(double)>(swing));
  robot_->StartHand(hand);
  double lo = 0.0, hi = 0.0, worst = 0.0;
  int judged = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const double t = clock.now();
        const auto s = robot_->snapshot();
        lo = std::min(lo, s.q[0] - q0[0]);
        hi = std::max(hi, s.q[0] - q0[0]);
        // Judged against the path where the look fell within 2 ms of the
        // hand's time (not where this thread was held up in between).
        if (t >= 0.0 && std::abs(clock.now() - t) <= 0.002) {
          worst = std::max(worst, std::abs(s.q[0] - swing(t)[0]));
          ++judged;
        }
        return t >= 2.0;
      },
      30.0));
  EXPECT_GT(judged, 10);
  // Within about 30 ms of the path: a sanitizer build's slow ticks lag further.
  if (!kSanitizerBuild) {
    EXPECT_LT(worst, 0.03);
  }
  EXPECT_GT(hi, 0.25);
  EXPECT_LT(lo, -0.25);
  EXPECT_EQ(robot_->snapshot().system_state,
            wire::Value(S::WORKING_EXTERNAL_AUTO));  // no fault on the way
}

TEST_F(SimArm, HandMovesTheTcpAlongACartesianPath) {
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  ASSERT_TRUE(SetCartesianImpedance(100.0, 10.0));
  const auto s0 = robot_->snapshot();
  SimHand hand;
  HandClock clock;
  hand.tcp_path = clock.Track(std::function<std::array<double, 7>(double)>(
      [p = s0.tcp_pose](double t) {
        std::array<double, 7> pose = p;
        pose[1] += 0.05 * std::min(1.0, t);  // 5 cm along y in a second, then held
        pose[2] += 0.03 * std::min(1.0, t);
        return pose;
      }));
  hand.duration_s = 3.0;
  robot_->StartHand(hand);
  // Half a second of the hand's time after the path ends, while it still holds.
  SimSnapshot s;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (clock.now() < 1.5) return false;
        s = robot_->snapshot();
        return s.hand_active;
      },
      30.0));
  const Eigen::Vector3d d = Position(s) - Position(s0);
  EXPECT_LT((d - Eigen::Vector3d(0.0, 0.05, 0.03)).norm(), 1e-3);
  EXPECT_LT(Orientation(s).angularDistance(Orientation(s0)), 0.01);
  // The hand's pull shows at the sensor: the weak spring's force, towards the hand.
  EXPECT_GT(ForceInWorld(s, true).y(), 0.0);
  // The hand lets go after its duration; the arm springs back.
  EXPECT_TRUE(WaitFor([this] { return !robot_->hand_active(); }, 30.0));
  EXPECT_GE(clock.now(), 2.9);
  EXPECT_TRUE(WaitFor([&] { return (Position(robot_->snapshot()) - Position(s0)).norm() < 1e-3; },
                      10.0));
}

TEST_F(SimArm, HandArgumentsAndFailingPathsAreHandled) {
  SimHand none;
  EXPECT_THROW(robot_->StartHand(none), std::invalid_argument);
  SimHand both;
  both.joint_path = [](double) { return std::vector<double>(7, 0.0); };
  both.tcp_path = [](double) { return std::array<double, 7>{}; };
  EXPECT_THROW(robot_->StartHand(both), std::invalid_argument);
  SimHand bad;
  bad.joint_path = both.joint_path;
  bad.stiffness = -1.0;
  EXPECT_THROW(robot_->StartHand(bad), std::invalid_argument);
  bad.stiffness = std::nan("");
  EXPECT_THROW(robot_->StartHand(bad), std::invalid_argument);
  EXPECT_THROW(robot_->ApplyExternalJointTorque({1.0, 2.0}, 1.0), std::invalid_argument);
  EXPECT_THROW(robot_->SetWall(SimWall{{0, 0, 0}, {0, 0, 0}}), std::invalid_argument);
  EXPECT_FALSE(robot_->hand_active());

  // A path that throws, one of the wrong size, one that calls back into the
  // robot: the hand lets go (or works), the box lives on.
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  const std::vector<double> q0 = robot_->snapshot().q;
  SimHand h;
  h.joint_path = [](double t) -> std::vector<double> {
    if (t > 0.05) throw std::runtime_error("scripted failure");
    throw 42;
  };
  robot_->StartHand(h);
  EXPECT_TRUE(WaitFor([this] { return !robot_->hand_active(); }, 1.0));
  h.joint_path = [](double) { return std::vector<double>(3, 0.0); };
  robot_->StartHand(h);
  EXPECT_TRUE(WaitFor([this] { return !robot_->hand_active(); }, 1.0));
  h.joint_path = [this, q0](double) {
    (void)robot_->snapshot();  // no deadlock
    return q0;
  };
  robot_->StartHand(h);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(robot_->hand_active());
  robot_->StopHand();
  EXPECT_FALSE(robot_->hand_active());
  EXPECT_EQ(robot_->snapshot().ctrl_mode, wire::Value(M::RT_JOINT_IMPEDANCE));
}

TEST_F(SimArm, OverspeedRaisesTheRobotsFaultAndStopsTheArm) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  ASSERT_TRUE(SetJointImpedance(0.0, 0.3));
  const std::vector<double> q0 = robot_->snapshot().q;
  // A violent yank: a very stiff, barely damped hand jumps 1 rad.
  SimHand yank;
  yank.joint_path = [q0](double t) {
    std::vector<double> q = q0;
    if (t > 0.05) q[0] += 1.0;
    return q;
  };
  yank.stiffness = 1e5;
  yank.damping_ratio = 0.05;
  robot_->StartHand(yank);
  ASSERT_TRUE(WaitFor(
      [this] { return robot_->snapshot().system_state == wire::Value(S::FAULT_EXTERNAL_AUTO); },
      2.0));
  robot_->StopHand();
  auto s = robot_->snapshot();
  EXPECT_EQ(s.ctrl_mode, wire::Value(M::IDLE));  // dropped to IDLE
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_LE(s.q[i], robot_->description().q_upper[i]);
    EXPECT_GE(s.q[i], robot_->description().q_lower[i]);
  }
  // The usual fault path: cleared by the ClearFault request.
  EXPECT_FALSE(Call(wire::proc::kSwitchMode, {wire::Value(M::RT_JOINT_IMPEDANCE)}));
  ASSERT_TRUE(Call(wire::proc::kClearFault));
  EXPECT_TRUE(WaitFor(
      [this] { return robot_->snapshot().system_state == wire::Value(S::STOPPED_EXTERNAL_AUTO); },
      2.0));
  EXPECT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
}

TEST_F(SimArm, JointsStayWithinTheirLimitsWhenPulledPastThem) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  ASSERT_TRUE(SetJointImpedance(50.0));
  const std::vector<double> q0 = robot_->snapshot().q;
  const std::size_t j = 3;
  const double upper = robot_->description().q_upper[j];
  ASSERT_LT(q0[j] + 0.2, upper);
  // The hand walks joint 4 at 0.5 rad/s to 0.5 rad past its upper limit,
  // and pulls on there for a second of its time.
  SimHand hand;
  HandClock clock;
  hand.joint_path = clock.Track(std::function<std::vector<double>(double)>(
      [q0, j, upper](double t) {
        std::vector<double> q = q0;
        q[j] = std::min(q0[j] + 0.5 * t, upper + 0.5);
        return q;
      }));
  const double walk = (upper + 0.5 - q0[j]) / 0.5;
  robot_->StartHand(hand);
  double highest = -kInf;
  ASSERT_TRUE(WaitFor(
      [&] {
        highest = std::max(highest, robot_->snapshot().q[j]);
        return clock.now() >= walk + 1.0;
      },
      30.0));
  const auto s = robot_->snapshot();
  EXPECT_LE(highest, upper);
  EXPECT_NEAR(s.q[j], upper, 1e-9);  // pressed against the limit
  EXPECT_EQ(s.ctrl_mode, wire::Value(M::RT_JOINT_IMPEDANCE));  // no fault
  EXPECT_GT(s.torque_ext[j], 1000.0);  // the hand still pulls
  robot_->StopHand();
}

TEST_F(SimArm, WallPushesTheTcpOutThroughTheCompliance) {
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  const double k = 2000.0;
  ASSERT_TRUE(SetCartesianImpedance(k, 200.0));
  const auto s0 = robot_->snapshot();
  // A wall 4 mm above the TCP, facing up: the TCP is inside it.
  SimWall wall;
  wall.point = {s0.tcp_pose[0], s0.tcp_pose[1], s0.tcp_pose[2] + 0.004};
  wall.normal = {0.0, 0.0, 1.0};
  wall.stiffness = 20000.0;
  wall.damping = 100.0;
  robot_->SetWall(wall);
  ASSERT_TRUE(Settle());
  auto s = robot_->snapshot();
  // k (0.004 - depth) = k_wall depth.
  const double depth = k * 0.004 / (k + wall.stiffness);
  EXPECT_NEAR(s.wall_depth, depth, 0.03 * depth);
  EXPECT_NEAR(s.wall_force[2], wall.stiffness * depth, 0.03 * wall.stiffness * depth);
  EXPECT_NEAR(Position(s).z() - Position(s0).z(), 0.004 - depth, 0.03 * depth);
  for (bool raw : {false, true}) {
    const Eigen::Vector3d f = ForceInWorld(s, raw);
    EXPECT_NEAR(f.z(), s.wall_force[2], 1e-3) << raw;
    EXPECT_LT(f.head<2>().norm(), 1e-3) << raw;
  }
  // Gone: the arm returns, nothing measured.
  robot_->ClearWall();
  ASSERT_TRUE(Settle());
  s = robot_->snapshot();
  EXPECT_EQ(s.wall_depth, 0.0);
  EXPECT_LT(ForceInWorld(s, false).norm(), 1e-6);
  EXPECT_LT((Position(s) - Position(s0)).norm(), 1e-4);
}

TEST_F(SimArm, SettingsOutsideTheirRangesAreRefusedByTheBox) {
  ASSERT_TRUE(SwitchMode(M::RT_JOINT_IMPEDANCE));
  EXPECT_FALSE(SetJointImpedance(7000.0));       // above nominal
  EXPECT_FALSE(SetJointImpedance(100.0, 0.9));   // damping ratio above 0.8
  EXPECT_FALSE(SetJointImpedance(std::nan("")));
  EXPECT_EQ(robot_->snapshot().joint_stiffness[0], 6000.0);  // unchanged
  EXPECT_FALSE(SetCartesianImpedance(100.0, 10.0));           // wrong mode
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  EXPECT_FALSE(SetCartesianImpedance(20000.0, 10.0));
  EXPECT_TRUE(SetCartesianImpedance(100.0, 10.0));
  // A new mode starts from the nominal stiffness again.
  ASSERT_TRUE(SwitchMode(M::RT_CARTESIAN_MOTION_FORCE));
  EXPECT_EQ(robot_->snapshot().cartesian_stiffness[0], 10000.0);
}

// CRC-32 (IEEE 802.3, reflected, 0xEDB88320), bit by bit: the check the
// robot client makes, computed here without the box's code.
uint32_t ReferenceCrc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Every supported model serves its URDF with the CRC-32 the client checks, and
// reports whether a force-torque sensor is fitted, as the bring-up expects.
TEST(SimServedFiles, EveryModelServesItsUrdfWithCrcAndSensorFlag) {
  struct Case {
    const char* prefix;
    bool ft_sensor;
    bool urdf;
  };
  const Case cases[] = {
      {"Tolva4-", false, true},   {"Tolva4s-", true, true},   {"Tolva4R-", false, true},
      {"Tolva4sR-", true, true},  {"Tolva4M-", false, true},  {"Tolva10-", false, true},
      {"Tolva10s-", true, true},  {"CorvaniL-", true, true},  {"CorvaniH-", true, true},
      {"Tolva10-RAIL", false, true}, {"Narvelith-", false, false},
  };
  SimBox box;
  for (const auto& c : cases) {
    const std::string serial = std::string(c.prefix) + "F" + std::to_string(::getpid());
    SCOPED_TRACE(serial);
    SimRobot& robot = box.AddRobot(serial);
    zul_msgs::msg::RPCRequest info;
    info.procedure_id(wire::proc::kRobotInfo);
    const auto reply = robot.HandleRequest(info);
    ASSERT_TRUE(reply.success());
    ASSERT_EQ(reply.int_container().size(), 4u);
    EXPECT_EQ(reply.int_container()[3], c.ft_sensor ? 1 : 0);
    zul_msgs::msg::RPCRequest file;
    file.procedure_id(wire::proc::kFile);
    file.long_string_arg(robot.serial_number() + ".urdf");
    const auto f = robot.HandleRequest(file);
    ASSERT_EQ(f.success(), c.urdf);
    if (!c.urdf) continue;
    ASSERT_EQ(f.int_container().size(), 1u);
    const std::vector<uint8_t>& bytes = f.raw_bytes_container();
    EXPECT_GT(bytes.size(), 100u);
    EXPECT_EQ(static_cast<uint32_t>(f.int_container()[0]), ReferenceCrc32(bytes));
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("<robot"), std::string::npos);
  }
}

}  // namespace
}  // namespace sim
}  // namespace oxbrin
