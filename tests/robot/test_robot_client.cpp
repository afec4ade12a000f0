// One robot connected to a simulated control box over loopback DDS, shared by
// the cases: identity, states with the world wrench, the event log, the
// connection monitor and the timeliness monitor.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace {

using test::LogCapture;
using test::WaitFor;

class SharedRobot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    capture_ = new LogCapture();
    // Given with "_" and spaces: the robot and the box both normalise it.
    const std::string serial = test::UniqueSerial("Tolva4s", '_');
    sim_ = new sim::SimRobot(serial);
    robot_ = new zul::Robot(" " + serial, test::kLoopback, /*verbose=*/true);
    construction_lines_ = new std::vector<LogCapture::Line>(capture_->lines());
  }
  static void TearDownTestSuite() {
    delete robot_;
    delete sim_;
    delete construction_lines_;
    delete capture_;
  }
  void SetUp() override { capture_->clear(); }

  static LogCapture* capture_;
  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
  static std::vector<LogCapture::Line>* construction_lines_;
};

LogCapture* SharedRobot::capture_ = nullptr;
sim::SimRobot* SharedRobot::sim_ = nullptr;
zul::Robot* SharedRobot::robot_ = nullptr;
std::vector<LogCapture::Line>* SharedRobot::construction_lines_ = nullptr;

TEST_F(SharedRobot, IdentityComesFromTheRobotAndTheModelTables) {
  ASSERT_TRUE(robot_->connected());
  EXPECT_FALSE(robot_->lite());
  const zul::RobotInfo info = robot_->info();
  const sim::RobotDescription& d = sim_->description();
  EXPECT_EQ(info.serial_number, sim_->serial_number());
  EXPECT_EQ(info.serial_number.find('_'), std::string::npos);
  EXPECT_EQ(info.model_name, "Tolva4s");
  EXPECT_EQ(info.info_text, d.info_text);
  EXPECT_EQ(info.DoF_e, static_cast<uint64_t>(d.dof_e));
  EXPECT_EQ(info.DoF_m, static_cast<uint64_t>(d.dof_m));
  EXPECT_EQ(info.DoF, static_cast<uint64_t>(d.dof()));
  EXPECT_EQ(info.ft_sensor_fitted, d.ft_sensor_fitted);
  ASSERT_EQ(info.q_upper.size(), d.q_upper.size());
  for (std::size_t i = 0; i < info.q_upper.size(); ++i) {
    EXPECT_FLOAT_EQ(info.q_upper[i], d.q_upper[i]);
    EXPECT_FLOAT_EQ(info.q_lower[i], d.q_lower[i]);
    EXPECT_FLOAT_EQ(info.dq_limit[i], d.dq_limit[i]);
    EXPECT_FLOAT_EQ(info.tau_limit[i], d.tau_limit[i]);
  }
  EXPECT_EQ(info.K_q_nominal.size(), info.DoF);
  EXPECT_EQ(info.K_x_nominal, (std::array<double, 6>{10000, 10000, 10000, 1500, 1500, 1500}));
}

TEST_F(SharedRobot, VerboseConstructionLogsBannerFirstAndCompletionLast) {
  std::vector<std::string> info_lines;
  for (const auto& l : *construction_lines_) {
    // The box in this process logs too: keep the robot's own lines.
    const bool own = l.second.rfind("[oxbrin::zul::Robot]", 0) == 0 || l.second.rfind("| | |", 0) == 0;
    if (own && l.first == spdlog::level::info) info_lines.push_back(l.second);
  }
  ASSERT_GE(info_lines.size(), 3u);
  EXPECT_EQ(info_lines.front(), "| | | | | | | | | |  Oxbrin ZUL v1.9  | | | | | | | | | |");
  EXPECT_EQ(info_lines.back(), "[oxbrin::zul::Robot] Initialization complete");
  bool searching = false;
  for (const auto& l : info_lines) {
    searching |= l == "[oxbrin::zul::Robot] Searching for [" + sim_->serial_number() + "] ...";
  }
  EXPECT_TRUE(searching);
}

// R(q) v for a pose x, y, z, qw, qx, qy, qz.
std::array<double, 3> Rotate(const std::array<double, 7>& pose, const double* v) {
  double w = pose[3], x = pose[4], y = pose[5], z = pose[6];
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n, x /= n, y /= n, z /= n;
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) out[r] = R[r][0] * v[0] + R[r][1] * v[1] + R[r][2] * v[2];
  return out;
}

TEST_F(SharedRobot, StatesCarryTheExternalWrenchRotatedIntoTheWorldFrame) {
  const zul::RobotInfo info = robot_->info();
  std::vector<double> q(info.DoF, 0.0);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = 0.3 + 0.1 * static_cast<double>(i);
  sim_->SetJointPositions(q);
  // A wrench given in the world frame comes back in the world frame after the
  // box expressed it in the TCP frame and the client rotated it back.
  const std::array<double, 6> world{5.0, -3.0, 12.0, 0.4, -0.2, 0.7};
  sim_->SetExternalWrench(world, /*in_world_frame=*/true);
  zul::RobotStates s;
  ASSERT_TRUE(WaitFor(
      [&] {
        s = robot_->states();
        return s.link_position.size() == info.DoF && std::abs(s.link_position[0] - q[0]) < 1e-4 &&
               std::abs(s.ext_wrench_in_world[2] - world[2]) < 1e-3;
      },
      2.0));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(s.ext_wrench_in_world[i], world[i], 1e-3) << i;
  // The TCP wrench is not the world wrench here: the TCP is turned.
  double diff = 0;
  for (int i = 0; i < 6; ++i) diff += std::abs(s.ext_wrench_in_tcp[i] - world[i]);
  EXPECT_GT(diff, 0.1);
  const auto f = Rotate(s.tcp_pose, &s.ext_wrench_in_tcp[0]);
  const auto m = Rotate(s.tcp_pose, &s.ext_wrench_in_tcp[3]);
  const auto fr = Rotate(s.tcp_pose, &s.ext_wrench_in_tcp_raw[0]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s.ext_wrench_in_world[i], f[i], 1e-9);
    EXPECT_NEAR(s.ext_wrench_in_world[3 + i], m[i], 1e-9);
    EXPECT_NEAR(s.ext_wrench_in_world_raw[i], fr[i], 1e-9);
  }
  for (const auto* v : {&s.motor_position, &s.link_velocity, &s.motor_velocity, &s.torque,
                        &s.torque_des, &s.torque_dot, &s.torque_ext, &s.torque_interact,
                        &s.temperature}) {
    EXPECT_EQ(v->size(), info.DoF);
  }
  sim_->SetExternalWrench({0, 0, 0, 0, 0, 0});
}

TEST_F(SharedRobot, EventLogKeepsEveryEventAndLogsItAtItsLevel) {
  ASSERT_TRUE(sim_->WaitForEventLogReader(2.0));
  const std::size_t before = robot_->event_log().size();
  const int levels[] = {1, 2, 3, 4, 0, 5, 3};
  for (int i = 0; i < 7; ++i) {
    sim_->EmitEvent(levels[i], 700 + (i == 6 ? 2 : i), "event " + std::to_string(i), "cons",
                    "causes", "actions");
  }
  std::vector<zul::RobotEvent> events;
  ASSERT_TRUE(WaitFor(
      [&] {
        events = robot_->event_log();
        return events.size() == before + 7;
      },
      2.0));
  const auto snapshot = events;
  for (int i = 0; i < 7; ++i) {
    const zul::RobotEvent& e = events[before + i];
    EXPECT_EQ(e.level, levels[i]);
    EXPECT_EQ(e.description, "event " + std::to_string(i));
    EXPECT_EQ(e.consequences, "cons");
    EXPECT_EQ(e.probable_causes, "causes");
    EXPECT_EQ(e.recommended_actions, "actions");
    EXPECT_LE(std::chrono::system_clock::now() - e.time, std::chrono::seconds(10));
  }
  // Two events with the same id are both kept, in arrival order.
  EXPECT_EQ(events[before + 2].id, 702);
  EXPECT_EQ(events[before + 6].id, 702);

  const spdlog::level::level_enum expected[] = {spdlog::level::info, spdlog::level::warn,
                                                spdlog::level::err, spdlog::level::critical};
  for (int i = 0; i < 4; ++i) {
    const auto lines = capture_->matching("[Event Log] [" + std::to_string(700 + i) + "] event " +
                                          std::to_string(i));
    ASSERT_EQ(lines.size(), 1u) << i;
    EXPECT_EQ(lines[0].first, expected[i]);
  }
  EXPECT_TRUE(capture_->matching("[Event Log] [704]").empty());
  EXPECT_TRUE(capture_->matching("[Event Log] [705]").empty());

  // A copy taken earlier does not change when later events arrive.
  sim_->EmitEvent(1, 799, "later");
  ASSERT_TRUE(WaitFor([&] { return robot_->event_log().size() == before + 8; }, 2.0));
  EXPECT_EQ(snapshot.size(), before + 7);

  // The question a real-time step asks, without a copy: an event of this
  // whole description, received at a time or later.
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(robot_->event_received_since("event 3", now - std::chrono::seconds(10)));
  EXPECT_TRUE(robot_->event_received_since("later", now - std::chrono::seconds(10)));
  EXPECT_FALSE(robot_->event_received_since("event 3", now + std::chrono::seconds(1)));
  EXPECT_FALSE(robot_->event_received_since("event", now - std::chrono::seconds(10)));
}

TEST_F(SharedRobot, ConnectionDropsAfterASecondOfSilenceAndComesBack) {
  // The verdict is taken from what the test saw, not from how long it meant
  // to sleep: it watches the robot's state count and its connected flag, and
  // judges the silence from the last sample that arrived to the first moment
  // it saw the robot dropped. A loaded machine only makes both observations
  // later (the silence looks longer), never a correct drop look early.
  using Clock = std::chrono::steady_clock;
  auto& states = robot_->impl().client->rt_states_sub();
  ASSERT_TRUE(robot_->connected());
  // A sample arrived after `read_before` if a read that began after it shows
  // a count that the read that began at it did not.
  Clock::time_point read_before = Clock::now();
  uint64_t count = states.msg_count();
  Clock::time_point last_sample_after{};
  const auto watch = [&] {
    const Clock::time_point t = Clock::now();
    const uint64_t c = states.msg_count();
    if (c != count) {
      count = c;
      last_sample_after = read_before;
    }
    read_before = t;
  };
  // Sees a sample arrive before the silence, so that the last one has a time.
  ASSERT_TRUE(WaitFor([&] {
    watch();
    return last_sample_after != Clock::time_point{};
  }, 10.0));
  sim_->SilenceAll(true);
  Clock::time_point dropped_by{};
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up) {
    watch();  // samples still in flight move the start of the silence
    if (!robot_->connected()) {
      dropped_by = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(dropped_by, Clock::time_point{}) << "never dropped in 20 s of silence";
  const double silence_seen =
      std::chrono::duration<double>(dropped_by - last_sample_after).count();
  // The monitor counts 21 watch periods of at least 50 ms without a new
  // sample before it drops: never less than a second after the last one.
  EXPECT_GE(silence_seen, 1.0) << "dropped after " << silence_seen << " s of silence";
  sim_->SilenceAll(false);
  // The wait only ends a hang: the first sample reconnects.
  ASSERT_TRUE(WaitFor([&] { return robot_->connected(); }, 10.0));
  const auto lost = capture_->matching(
      "[oxbrin::zul::Robot] Disconnected from the robot, waiting for reconnection ...");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, spdlog::level::warn);
  const auto back = capture_->matching("[oxbrin::zul::Robot] Connected to the robot");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, spdlog::level::info);
}

TEST_F(SharedRobot, TimelinessFlagSetsAboveTheLimitWithinOneSecond) {
  auto& client = *robot_->impl().client;
  ASSERT_EQ(client.timeliness_limit(), 2.0);
  // Let earlier failures leave the window.
  ASSERT_TRUE(WaitFor([&] { return !robot_->reached_timeliness_failure_limit(); }, 2.0));
  sim_->AddTimelinessFailures(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(robot_->reached_timeliness_failure_limit())
      << "20 failures in a second are within the 2 % limit";
  sim_->AddTimelinessFailures(1);
  EXPECT_TRUE(WaitFor([&] { return robot_->reached_timeliness_failure_limit(); }, 0.5))
      << "21 failures in a second exceed it";
  // Failures older than a second no longer count.
  EXPECT_TRUE(WaitFor([&] { return !robot_->reached_timeliness_failure_limit(); }, 2.0));

  client.set_timeliness_limit(0.0);
  sim_->AddTimelinessFailures(1);
  EXPECT_TRUE(WaitFor([&] { return robot_->reached_timeliness_failure_limit(); }, 0.5));
  client.set_timeliness_limit(2.0);
  EXPECT_TRUE(WaitFor([&] { return !robot_->reached_timeliness_failure_limit(); }, 2.0));
}

TEST_F(SharedRobot, StreamGettersKeepSignsAndBits) {
  auto& stream = robot_->impl().client->jex_data_stream();
  sim_->OverrideStates(nyr::SystemState::FAULT_EXTERNAL_AUTO, nyr::SafetyBoardState::UNKNOWN);
  sim_->SetDigitalInput(17, true);
  sim_->PressEnablingButton(true);
  EXPECT_TRUE(WaitFor(
      [&] {
        return stream.SafetyBoardState() == nyr::SafetyBoardState::UNKNOWN &&
               stream.GetSystemState() == nyr::SystemState::FAULT_EXTERNAL_AUTO &&
               stream.GetDigitalInput()[17] && stream.SafetyInputs()[5];
      },
      2.0));
  EXPECT_FALSE(stream.GetDigitalInput()[16]);
  sim_->ClearStateOverride();
  sim_->SetDigitalInput(17, false);
  sim_->PressEnablingButton(false);
  EXPECT_TRUE(WaitFor([&] { return !stream.GetDigitalInput()[17] && !stream.SafetyInputs()[5]; }, 2.0));
}

TEST_F(SharedRobot, MotionCommandCarriesBothPartsAndTheLatestSequenceNumber) {
  auto& pub = robot_->impl().client->motion_cmds_pub();
  zul_msgs::msg::JointCommands joint;
  joint.position({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
  joint.disable_soft_limit(true);
  zul_msgs::msg::CartesianCommands cart;
  cart.pose({0.4f, 0.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f});
  cart.max_linear_vel(0.25f);
  pub.SetJointCommands(joint, 41);
  pub.SetCartesianCommands(cart, 42);
  ASSERT_EQ(pub.Publish().value, kGeneralOK);
  zul_msgs::msg::MotionCommands seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        seen = sim_->last_motion_command();
        return seen.sequence_num() == 42;
      },
      1.0));
  EXPECT_EQ(seen.joint_commands().position(), joint.position());
  EXPECT_TRUE(seen.joint_commands().disable_soft_limit());
  EXPECT_EQ(seen.cartesian_commands().pose(), cart.pose());
  EXPECT_FLOAT_EQ(seen.cartesian_commands().max_linear_vel(), 0.25f);

  pub.Clear();
  ASSERT_EQ(pub.Publish().value, kGeneralOK);
  ASSERT_TRUE(WaitFor([&] { return sim_->last_motion_command().sequence_num() == 0; }, 1.0));
  seen = sim_->last_motion_command();
  EXPECT_TRUE(seen.joint_commands().position().empty());
  EXPECT_FALSE(seen.joint_commands().disable_soft_limit());
  EXPECT_EQ(seen.cartesian_commands().pose(), (std::array<float, 7>{}));
}

TEST_F(SharedRobot, HeartbeatReachesTheRobot) {
  const uint64_t before = sim_->snapshot().heartbeats;
  EXPECT_TRUE(WaitFor([&] { return sim_->snapshot().heartbeats >= before + 3; }, 1.0));
}

}  // namespace
}  // namespace oxbrin
