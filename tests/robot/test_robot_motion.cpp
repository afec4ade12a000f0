// Streaming and sending motion commands, automatic recovery and the bounded
// waits, against the simulated box: which modes accept which call, the
// messages as the box receives them, argument errors that send nothing, a
// mode switch racing a streaming thread, and recovery of a joint past its
// limit.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace {

using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;
using zul::Mode;
using zul::OperationalStatus;

// Every motion command the box receives, as received.
struct CommandLog {
  // Guards `all` and `keep`. The two counters are atomic instead, so a test thread can poll them
  // without taking the lock.
  std::mutex mu;
  std::vector<zul_msgs::msg::MotionCommands> all;
  // Runs on for the whole suite: Take() empties the vector but leaves this alone. Tests therefore
  // read it first and compare against that reading.
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> zero_pose{0};
  // While false, commands are still counted but not stored, so a long streaming run does not pile
  // up messages. Read and written under `mu`.
  bool keep = true;
  void Add(const zul_msgs::msg::MotionCommands& m) {
    const auto& p = m.cartesian_commands().pose();
    // Elements 3 to 6 hold the rotation. A real rotation has at least one nonzero component there,
    // so four zeros mark a command whose pose was not filled in.
    if (p[3] == 0.0f && p[4] == 0.0f && p[5] == 0.0f && p[6] == 0.0f) ++zero_pose;
    ++count;
    std::lock_guard<std::mutex> lock(mu);
    if (keep) all.push_back(m);
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return all.size();
  }
  std::vector<zul_msgs::msg::MotionCommands> Take() {
    std::vector<zul_msgs::msg::MotionCommands> out;
    std::lock_guard<std::mutex> lock(mu);
    // Swapping under the lock hands over and empties the log in one step, so a command arriving
    // meanwhile lands either in this result or in the next one.
    out.swap(all);
    return out;
  }
};

// One simulated box and one client serve the whole suite, held in statics so that captureless
// lambdas can reach them. Tests therefore inherit each other's state, and SetUp has to bring the
// pair back to an operational robot in IDLE with an empty log.
class Motion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::SimOptions options;
    options.start_enabled = true;
    serial_ = test::UniqueSerial("Tolva4");
    sim_ = new sim::SimRobot(serial_, options);
    robot_ = new zul::Robot(serial_, test::kLoopback, /*verbose=*/true);
    log_ = new CommandLog();
    // Installed only once log_ exists, because the hook dereferences it for each command.
    sim_->SetMotionCommandHook([](const zul_msgs::msg::MotionCommands& m) { log_->Add(m); });
  }
  static void TearDownTestSuite() {
    // The hook goes first and the log last: the hook writes through log_, so the log must outlive
    // anything that could still call it.
    sim_->SetMotionCommandHook({});
    delete robot_;
    delete sim_;
    delete log_;
  }

  void SetUp() override {
    sim_->ClearStateOverride();
    sim_->SetReduced(false);
    // A test that ended in a fault or in recovery leaves the robot unusable for the next one.
    // Rebooting drops the enabling, so Enable has to follow it.
    if (!robot_->operational()) {
      sim_->Reboot();
      sim_->Enable();
    }
    ASSERT_TRUE(WaitFor([] { return robot_->operational(); }, 3.0));
    // Stop is a switch to IDLE, which also restarts the command numbering at 0, so a test may
    // count on both.
    robot_->Stop();
    // Cleared after Stop so that the mode requests Stop itself may send do not show up in a test's
    // request counts.
    sim_->ClearRequestLog();
    log_->Take();
  }

  static void SwitchTo(Mode m) { robot_->SwitchMode(m); }

  // Waits until the box has received `n` more commands than `before`.
  static bool Received(uint64_t before, uint64_t n) {
    // The wait alone would accept too many commands, so the count is read again for an exact
    // match. With before = 10 and n = 1, a count of 11 passes, 12 fails at once, and 10 fails
    // after the 2 s run out. An extra command arriving after the second reading goes unnoticed
    // here.
    return WaitFor([=] { return log_->count.load() >= before + n; }, 2.0) &&
           log_->count.load() == before + n;
  }

  // The measured TCP pose in the form the Cartesian calls take. Commanding it asks the arm to stay
  // where it is, so tests can stream it freely.
  static std::array<double, 7> Pose() {
    const auto& p = robot_->states().tcp_pose;
    std::array<double, 7> out{};
    for (std::size_t i = 0; i < 7; ++i) out[i] = p[i];
    return out;
  }

  static std::string serial_;
  // These are owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, not
  // per test.
  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
  static CommandLog* log_;
};

std::string Motion::serial_;
sim::SimRobot* Motion::sim_ = nullptr;
zul::Robot* Motion::robot_ = nullptr;
CommandLog* Motion::log_ = nullptr;

// One row of the mode table. `name` is also pasted into the expected error text, so it must spell
// the method's name exactly.
struct Call {
  const char* name;
  // The modes in which `run` must send a command. In any mode not listed the call must throw.
  std::vector<Mode> accepted;
  std::function<void()> run;
};

// The lambdas hold `robot` by reference, so the table must not outlive it. Each reads the states
// when it runs, not when the table is built, so the position or pose it commands is the current
// one.
std::vector<Call> Calls(zul::Robot& robot) {
  return {
      {"StreamJointTorque",
       {Mode::RT_JOINT_TORQUE},
       [&robot] { robot.StreamJointTorque(std::vector<double>(robot.info().DoF, 0.0)); }},
      {"StreamJointPosition",
       {Mode::RT_JOINT_IMPEDANCE, Mode::RT_JOINT_POSITION},
       [&robot] {
         const auto q = robot.states().link_position;
         robot.StreamJointPosition(q, std::vector<double>(q.size()), std::vector<double>(q.size()));
       }},
      {"SendJointPosition",
       {Mode::NRT_JOINT_IMPEDANCE, Mode::NRT_JOINT_POSITION},
       [&robot] {
         const auto q = robot.states().link_position;
         // The last two vectors are velocity and acceleration limits. They must be greater than 0
         // for every joint, hence 1.0 where the target velocities may stay at zero.
         robot.SendJointPosition(q, std::vector<double>(q.size()), std::vector<double>(q.size(), 1.0),
                                 std::vector<double>(q.size(), 1.0));
       }},
      {"StreamCartesianMotionForce",
       {Mode::RT_CARTESIAN_MOTION_FORCE},
       [&robot] {
         const auto& p = robot.states().tcp_pose;
         robot.StreamCartesianMotionForce({p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
       }},
      {"SendCartesianMotionForce",
       {Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_SUPER_PRIMITIVE},
       [&robot] {
         const auto& p = robot.states().tcp_pose;
         // Wrench and velocity are left at zero. The four numbers are, in order, the linear and
         // angular velocity limits and the linear and angular acceleration limits, all of which
         // must be positive.
         robot.SendCartesianMotionForce({p[0], p[1], p[2], p[3], p[4], p[5], p[6]}, {}, {}, 0.5, 1.0,
                                        2.0, 5.0);
       }},
  };
}

// Runs the full table of 11 modes by 5 calls. Of the 55 pairs, 8 must send exactly one command and
// the other 47 must throw without sending or using up a number.
TEST_F(Motion, EachCallIsAcceptedInItsModesOnly) {
  const Mode modes[] = {Mode::IDLE,
                        Mode::RT_JOINT_TORQUE,
                        Mode::RT_JOINT_IMPEDANCE,
                        Mode::NRT_JOINT_IMPEDANCE,
                        Mode::RT_JOINT_POSITION,
                        Mode::NRT_JOINT_POSITION,
                        Mode::NRT_PLAN_EXECUTION,
                        Mode::NRT_PRIMITIVE_EXECUTION,
                        Mode::RT_CARTESIAN_MOTION_FORCE,
                        Mode::NRT_CARTESIAN_MOTION_FORCE,
                        Mode::NRT_SUPER_PRIMITIVE};
  std::size_t expected_sent = 0;
  for (Mode mode : modes) {
    SCOPED_TRACE(zul::ModeTypeStr[static_cast<int>(mode)]);
    SwitchTo(mode);
    for (const Call& call : Calls(*robot_)) {
      SCOPED_TRACE(call.name);
      const bool accepted =
          std::find(call.accepted.begin(), call.accepted.end(), mode) != call.accepted.end();
      // Both readings are taken after the mode switch, since the switch itself resets the command
      // counter.
      const uint64_t before = log_->count.load();
      const uint64_t counter = robot_->impl().command_counter.load();
      if (accepted) {
        call.run();
        ++expected_sent;
        EXPECT_TRUE(Received(before, 1));
        // An accepted call takes one number and a refused one takes none. Otherwise the box would
        // see a gap in the sequence after a refusal.
        EXPECT_EQ(robot_->impl().command_counter.load(), counter + 1);
      } else {
        ExpectThrowText<std::logic_error>(call.run, std::string("[oxbrin::zul::Robot::") +
                                                        call.name +
                                                        "] Robot is not in an applicable control mode");
        EXPECT_EQ(robot_->impl().command_counter.load(), counter);
      }
    }
  }
  // Nothing refused reached the box.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The checks inside the loop look at the moment of each call. This total, taken after a pause,
  // also catches a refused call whose command arrives late.
  EXPECT_EQ(log_->Take().size(), expected_sent);
  // Guards the table itself: 1 + 2 + 2 + 1 + 2 accepted modes over the five calls.
  EXPECT_EQ(expected_sent, 8u);  // each call in each of its modes
}

// In this mode only one of the five calls is applicable, yet all five must report the manual mode.
// That shows the operational check runs before the mode check.
TEST_F(Motion, OperationalCheckComesFirstAndReducedStateStillStreams) {
  SwitchTo(Mode::RT_CARTESIAN_MOTION_FORCE);
  sim_->OverrideStates(nyr::SystemState::STOPPED_MANUAL,
                       nyr::SafetyBoardState::NORMAL);  // manual mode
  ASSERT_TRUE(WaitFor([] { return robot_->operational_status() == OperationalStatus::IN_MANUAL_MODE; },
                      2.0));
  // Read before the refused calls, so the single command expected further down also proves that
  // those five sent nothing.
  const uint64_t before = log_->count.load();
  for (const Call& call : Calls(*robot_)) {
    // A robot that is not operational gives a runtime_error here, while a wrong control mode gives
    // a logic_error. Callers can tell the two apart by type.
    ExpectThrowText<std::runtime_error>(
        call.run,
        std::string("[oxbrin::zul::Robot::") + call.name + "] Robot is not operational: In Manual mode");
  }
  sim_->OverrideStates(nyr::SystemState::WORKING_EXTERNAL_AUTO,
                       nyr::SafetyBoardState::REDUCED);  // reduced
  ASSERT_TRUE(WaitFor([] { return robot_->reduced(); }, 2.0));
  robot_->StreamCartesianMotionForce(Pose());
  EXPECT_TRUE(Received(before, 1));
  sim_->ClearStateOverride();
}

// Several rows pass more than one bad vector, and the message must name the first in parameter
// order. For example, with `bad` velocities and `empty` accelerations the text speaks of
// velocities.
TEST_F(Motion, ArgumentErrorsNameTheFirstBadVectorAndSendNothing) {
  const std::size_t n = robot_->info().DoF;
  const std::vector<double> ok(n, 1.0), bad(n + 1, 1.0), empty;
  std::vector<double> one_zero(n, 1.0);
  // The zero sits in the last joint and the NaN below in the first, so a check that stops early or
  // starts late would miss one of them.
  one_zero[n - 1] = 0.0;
  std::vector<double> one_nan(n, 1.0);
  // NaN compares false with everything, so a test for values less than or equal to 0 would let it
  // pass. The limit check must reject it as not greater than 0.
  one_nan[0] = std::nan("");
  const std::string limits = "Input parameters [max_vel] and [max_acc] must be greater than 0";
  struct Case {
    Mode mode;
    std::function<void()> run;
    std::string text;
  };
  zul::Robot& r = *robot_;
  const uint64_t sent_before = log_->count.load();
  const Case cases[] = {
      {Mode::RT_JOINT_TORQUE, [&] { r.StreamJointTorque(bad); },
       "[oxbrin::zul::Robot::StreamJointTorque] Size of input vector [torques] does not match robot DoF"},
      {Mode::RT_JOINT_IMPEDANCE, [&] { r.StreamJointPosition(ok, bad, empty); },
       "[oxbrin::zul::Robot::StreamJointPosition] Size of input vector [velocities] does not match "
       "robot DoF"},
      {Mode::RT_JOINT_IMPEDANCE, [&] { r.StreamJointPosition(ok, ok, empty); },
       "[oxbrin::zul::Robot::StreamJointPosition] Size of input vector [accelerations] does not "
       "match robot DoF"},
      {Mode::NRT_JOINT_POSITION, [&] { r.SendJointPosition(empty, bad, bad, bad); },
       "[oxbrin::zul::Robot::SendJointPosition] Size of input vector [positions] does not match "
       "robot DoF"},
      {Mode::NRT_JOINT_POSITION, [&] { r.SendJointPosition(ok, ok, ok, bad); },
       "[oxbrin::zul::Robot::SendJointPosition] Size of input vector [max_acc] does not match "
       "robot DoF"},
      {Mode::NRT_JOINT_POSITION, [&] { r.SendJointPosition(ok, ok, ok, one_zero); },
       "[oxbrin::zul::Robot::SendJointPosition] " + limits},
      {Mode::NRT_JOINT_POSITION, [&] { r.SendJointPosition(ok, ok, one_nan, ok); },
       "[oxbrin::zul::Robot::SendJointPosition] " + limits},
      {Mode::NRT_CARTESIAN_MOTION_FORCE,
       [&] { r.SendCartesianMotionForce(Pose(), {}, {}, 0.5, 1.0, 2.0, -1.0); },
       "[oxbrin::zul::Robot::SendCartesianMotionForce] Input parameters [max_linear_vel, "
       "max_angular_vel, max_linear_acc, max_angular_acc] must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Rows with the same mode stand together, so a switch is made only where the mode changes. It
    // must come before the counter is read, because it resets that counter.
    if (robot_->mode() != c.mode) SwitchTo(c.mode);
    const uint64_t counter = robot_->impl().command_counter.load();
    ExpectThrowText<std::invalid_argument>(c.run, c.text);
    EXPECT_EQ(robot_->impl().command_counter.load(), counter);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_->count.load(), sent_before);
}

// Sends one command per mode and compares the received message field by field, including the
// fields that must stay empty or zero. A value left over from the previous mode's command would
// show up there.
TEST_F(Motion, MessagesCarryExactlyTheirFields) {
  const std::size_t n = robot_->info().DoF;
  std::vector<double> q = robot_->states().link_position, v(n), a(n), mv(n), ma(n);
  // Each vector gets its own slope so that swapped fields or joints are visible. Joint 2, for
  // instance, has velocity 0.02, acceleration -0.04, and limits 0.5 and 3. The limits start above
  // 0 because the call refuses anything else.
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = 0.01 * static_cast<double>(i);
    a[i] = -0.02 * static_cast<double>(i);
    mv[i] = 0.3 + 0.1 * static_cast<double>(i);
    ma[i] = 1.0 + static_cast<double>(i);
  }
  // Waits for the first command, then 20 ms more so that an unwanted second one would be caught
  // too. If nothing came it returns a default message, so the checks that follow fail instead of
  // reading past an empty vector.
  auto last = [] {
    EXPECT_TRUE(WaitFor([] { return log_->Size() > 0; }, 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto all = log_->Take();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? zul_msgs::msg::MotionCommands() : all.back();
  };
  // The message stores floats. Converting the expected doubles the same way makes exact comparison
  // valid.
  auto as_float = [](const std::vector<double>& in) {
    return std::vector<float>(in.begin(), in.end());
  };

  SwitchTo(Mode::RT_JOINT_IMPEDANCE);
  robot_->StreamJointPosition(q, v, a);
  auto m = last();
  // The switch just made restarted the numbering, so the first command after it carries 1.
  EXPECT_EQ(m.sequence_num(), 1u);
  EXPECT_EQ(m.joint_commands().position(), as_float(q));
  EXPECT_EQ(m.joint_commands().velocity(), as_float(v));
  EXPECT_EQ(m.joint_commands().acceleration(), as_float(a));
  // A streamed position carries an explicit zero torque for each joint, whereas the sent position
  // below leaves the torque vector empty.
  EXPECT_EQ(m.joint_commands().torque(), std::vector<float>(n, 0.0f));
  EXPECT_TRUE(m.joint_commands().max_vel().empty());
  EXPECT_TRUE(m.joint_commands().max_acc().empty());

  SwitchTo(Mode::NRT_JOINT_IMPEDANCE);
  robot_->SendJointPosition(q, v, mv, ma);
  m = last();
  EXPECT_EQ(m.joint_commands().position(), as_float(q));
  EXPECT_EQ(m.joint_commands().max_vel(), as_float(mv));
  EXPECT_EQ(m.joint_commands().max_acc(), as_float(ma));
  EXPECT_TRUE(m.joint_commands().torque().empty());
  EXPECT_TRUE(m.joint_commands().acceleration().empty());

  SwitchTo(Mode::RT_JOINT_TORQUE);
  // `a` merely serves as a set of distinct torques. Both flags are inverted on the way to the
  // message: compensation false becomes disable_gravity_comp true, and soft limits true becomes
  // disable_soft_limit false.
  robot_->StreamJointTorque(a, /*gravity comp*/ false, /*soft limits*/ true);
  m = last();
  EXPECT_EQ(m.joint_commands().torque(), as_float(a));
  EXPECT_TRUE(m.joint_commands().disable_gravity_comp());
  EXPECT_FALSE(m.joint_commands().disable_soft_limit());
  // The command before this one had positions, so an empty vector shows that the switch cleared
  // the buffer.
  EXPECT_TRUE(m.joint_commands().position().empty());

  const std::array<double, 7> pose = Pose();
  const std::array<double, 6> w{1, 2, 3, 0.1, 0.2, 0.3}, vel{0.01, 0, 0, 0, 0, 0.02},
      acc{0, 0.5, 0, 0, 0, 0};
  SwitchTo(Mode::RT_CARTESIAN_MOTION_FORCE);
  robot_->StreamCartesianMotionForce(pose, w, vel, acc);
  m = last();
  const auto& c = m.cartesian_commands();
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(c.pose()[i], static_cast<float>(pose[i]));
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(c.wrench()[i], static_cast<float>(w[i]));
    EXPECT_EQ(c.velocity()[i], static_cast<float>(vel[i]));
    EXPECT_EQ(c.acceleration()[i], static_cast<float>(acc[i]));
  }
  EXPECT_EQ(c.max_linear_vel(), 0.0f);
  EXPECT_EQ(c.max_angular_acc(), 0.0f);

  SwitchTo(Mode::NRT_SUPER_PRIMITIVE);
  robot_->SendCartesianMotionForce(pose, w, vel, 0.25, 0.5, 1.5, 2.5);
  m = last();
  const auto& s = m.cartesian_commands();
  EXPECT_EQ(s.wrench()[2], 3.0f);
  // The sending call has no acceleration parameter, so the field must be zero even though the
  // streamed command before it set one.
  EXPECT_EQ(s.acceleration(), (std::array<float, 6>{}));
  EXPECT_EQ(s.max_linear_vel(), 0.25f);
  EXPECT_EQ(s.max_angular_vel(), 0.5f);
  EXPECT_EQ(s.max_linear_acc(), 1.5f);
  EXPECT_EQ(s.max_angular_acc(), 2.5f);
}

// The warning is rate-limited: stream calls run every millisecond.
TEST_F(Motion, TimelinessWarningOnStreamCallsOnlyWhenVerboseAtMostOnceASecond) {
  SwitchTo(Mode::RT_CARTESIAN_MOTION_FORCE);
  const std::string warning =
      "[oxbrin::zul::Robot::StreamCartesianMotionForce] Timeliness failure: the number of commands "
      "that failed to arrive the robot in real time has reached the specified limit. Performance "
      "degradation and unexpected behavior may occur, please use with caution!";
  LogCapture capture;
  sim_->AddTimelinessFailures(900);
  ASSERT_TRUE(WaitFor([] { return robot_->reached_timeliness_failure_limit(); }, 2.0));
  // The limit is already reached at this point, so the silence that follows is due to the verbose
  // flag alone.
  robot_->impl().verbose = false;
  robot_->StreamCartesianMotionForce(Pose());
  robot_->impl().verbose = true;
  EXPECT_TRUE(capture.matching("Timeliness failure").empty());
  robot_->impl().timeliness_warning.Reset();  // no earlier test's warning counts
  // Five calls back to back fall well within one second, so the rate limit must let only the first
  // warning through.
  for (int i = 0; i < 5; ++i) robot_->StreamCartesianMotionForce(Pose());
  const auto lines = capture.matching("Timeliness failure");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_EQ(lines[0].second, warning);
  // A box counts a stream that stopped as late commands until the mode ends.
  robot_->Stop();
  EXPECT_TRUE(WaitFor([] { return !robot_->reached_timeliness_failure_limit(); }, 3.0));
}

// A switch empties the buffered command and restarts the numbering while
// another thread streams. The box must never see the emptied command (pose
// all zeros, no rotation), and a numbering restart must never be overtaken.
TEST_F(Motion, SwitchWhileStreamingNeverPublishesAnEmptiedCommand) {
  SwitchTo(Mode::RT_CARTESIAN_MOTION_FORCE);
  const std::array<double, 7> pose = Pose();
  {
    // The hook reads `keep` under the same lock, from whichever thread delivers the command.
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->keep = false;
  }
  const uint64_t zero_before = log_->zero_pose.load();
  const uint64_t count_before = log_->count.load();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread streamer([&] {
    // Only logic_error is caught, as that is what a call in the wrong mode throws. Any other
    // exception would leave the thread function and terminate the test program.
    while (!stop) {
      try {
        robot_->StreamCartesianMotionForce(pose);
        ++sent;
      } catch (const std::logic_error&) {
        // between the switch's two requests the robot is in IDLE
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Switching to the mode already active still passes through IDLE and clears the buffer, so each
  // round gives the streamer another chance to collide with a clear. The 20 ms let it stream again
  // in between.
  for (int i = 0; i < 15; ++i) {
    robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  streamer.join();
  {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->keep = true;
  }
  // Without a fair number of successful sends the two threads would hardly have overlapped and the
  // result below would prove little.
  EXPECT_GT(sent.load(), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(log_->count.load(), count_before);
  // Compared with the earlier reading, not with 0, since commands of earlier tests are counted as
  // well.
  EXPECT_EQ(log_->zero_pose.load(), zero_before);
}

// The same guarantee, pinned down without relying on timing luck: a clear
// issued while a command is being filled waits until that command is out.
TEST_F(Motion, ClearIssuedDuringAFillTakesEffectAfterThePublish) {
  auto& pub = robot_->impl().client->motion_cmds_pub();
  const uint64_t before = log_->count.load();
  // `filling` holds the clearer back until the fill is under way, `fill_done` is set as the fill's
  // last act, and `cleared_after_fill` keeps what the clear saw of it.
  std::atomic<bool> filling{false}, fill_done{false}, cleared_after_fill{false};
  std::thread clearer([&] {
    while (!filling) std::this_thread::yield();
    // The callback runs as part of the clear. Had the clear not waited, it would run during the 50
    // ms sleep and read fill_done as false.
    pub.ClearWith([&] { cleared_after_fill = fill_done.load(); });
  });
  pub.FillAndPublish([&](zul_msgs::msg::MotionCommands& m) {
    m.cartesian_commands().pose() = {0.4f, 0.0f, 0.3f, 1.0f, 0.0f, 0.0f, 0.0f};
    m.sequence_num(7);
    filling = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the clear waits meanwhile
    fill_done = true;
  });
  clearer.join();
  EXPECT_TRUE(cleared_after_fill);
  ASSERT_TRUE(Received(before, 1));
  const auto all = log_->Take();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().sequence_num(), 7u);
  // The box got the filled rotation, not the cleared one, so the publish came before the clear
  // took hold.
  EXPECT_EQ(all.back().cartesian_commands().pose()[3], 1.0f);
  EXPECT_EQ(pub.commands().sequence_num(), 0u);  // and the clear did happen
}

// ---- automatic recovery ------------------------------------------------------

TEST_F(Motion, RecoveryDoesNothingOutsideTheRecoveryState) {
  LogCapture capture;
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);
  const uint64_t counter = robot_->impl().command_counter.load();
  robot_->RunAutoRecovery();
  spdlog::set_level(level);
  EXPECT_EQ(capture
                .matching("[oxbrin::zul::Robot::RunAutoRecovery] Robot system is not in recovery "
                          "state, nothing to be done")
                .size(),
            1u);
  EXPECT_EQ(sim_->request_count(wire::proc::kSwitchMode), 0u);
  EXPECT_EQ(robot_->impl().command_counter.load(), counter);
}

TEST_F(Motion, RecoveryRefusesAJointCountOtherThanDoFBeforeSendingAnything) {
  sim_->ForceRecovery(2, 0.05);
  ASSERT_TRUE(WaitFor([] { return robot_->recovery(); }, 2.0));
  const uint64_t before = log_->count.load();
  // A reference to the client's live data, not a copy: the change below affects each later use of
  // DoF until it is put back.
  auto& info = robot_->impl().info;
  const uint64_t dof = info.DoF;
  info.DoF = dof + 1;  // the states then hold fewer positions than the robot has joints
  ExpectThrowText<std::runtime_error>([] { robot_->RunAutoRecovery(); },
                                      "[oxbrin::zul::Robot::RunAutoRecovery] Number of measured "
                                      "joint positions does not match robot DoF");
  // Restored right after the check, because the fixture's client is shared and later tests size
  // their vectors by DoF.
  info.DoF = dof;
  EXPECT_EQ(sim_->request_count(wire::proc::kSwitchMode), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_->count.load(), before);
  // Takes the box out of the recovery state that this test never resolved.
  sim_->Reboot();
  sim_->Enable();
}

// The joint is forced past its upper limit, and the one command recovery sends must bring just
// that joint back inside while the others hold their measured positions.
TEST_F(Motion, RecoveryMovesTheJointBackInsideItsLimitAndWaitsForRest) {
  const auto info = robot_->info();
  const std::size_t joint = 3;
  sim_->ForceRecovery(joint, 0.05);
  ASSERT_TRUE(WaitFor([] { return robot_->recovery(); }, 2.0));
  // Taken before recovery starts, since these are the positions the joints within their limits
  // must be told to keep.
  const std::vector<double> q = robot_->states().link_position;
  LogCapture capture;
  const uint64_t counter = robot_->impl().command_counter.load();
  const auto t0 = std::chrono::steady_clock::now();
  robot_->RunAutoRecovery();
  const auto took = std::chrono::steady_clock::now() - t0;

  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_EQ(robot_->impl().command_counter.load(), counter + 1);
  // Just one request: recovery asks for its mode directly, without the pass through IDLE that a
  // switch between ordinary modes makes.
  EXPECT_EQ(sim_->request_count(wire::proc::kSwitchMode), 1u);
  // SwitchMode refuses this value as an argument, so the cast is needed to compare against a mode
  // that only recovery enters here.
  EXPECT_EQ(robot_->mode(), static_cast<Mode>(nyr::ExtCtrlMode::AUTO_RECOVERY));
  auto all = log_->Take();
  ASSERT_EQ(all.size(), 1u);
  const auto& j = all[0].joint_commands();
  ASSERT_EQ(j.position().size(), info.DoF);
  for (std::size_t i = 0; i < info.DoF; ++i) {
    // The target lies 0.18 rad inside the upper limit, not on it. With a limit of 2.70 the joint
    // would be sent to 2.52.
    const float expected =
        static_cast<float>(i == joint ? info.q_upper[i] - 0.18 : q[i]);
    EXPECT_NEAR(j.position()[i], expected, 1e-6) << "joint " << i;
  }
  EXPECT_EQ(j.velocity(), std::vector<float>(info.DoF, 0.0f));
  EXPECT_EQ(j.acceleration(), std::vector<float>(info.DoF, 0.0f));
  EXPECT_EQ(j.max_vel(), std::vector<float>(info.DoF, 0.18f));
  EXPECT_EQ(j.max_acc(), std::vector<float>(info.DoF, 0.5f));
  EXPECT_TRUE(j.torque().empty());
  EXPECT_TRUE(robot_->stopped());
  // Checked against the measured position, so the call must have waited until the motion was
  // finished, not just until the command was sent.
  EXPECT_NEAR(robot_->states().link_position[joint], info.q_upper[joint] - 0.18, 1e-3);
  EXPECT_EQ(capture.matching("Automatic recovery complete, please reboot the robot").size(), 1u);

  // Leaving automatic recovery goes through IDLE like any other mode.
  sim_->Reboot();
  sim_->Enable();
  ASSERT_TRUE(WaitFor([] { return robot_->operational() && robot_->mode() == Mode::IDLE; }, 3.0));
}

// ---- bounded waits -------------------------------------------------------------

TEST_F(Motion, WaitsEndOnFaultEstopDisabledDrivesLostLinkOrTheirBound) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A condition that cannot come true, so a wait on it can end only through an abort or its time
  // bound.
  const auto never = [] { return false; };
  // Undoes whatever a case did to the box. The e-stop and the state override are lifted before the
  // reboot, so that enabling the robot afterwards can succeed.
  const auto recover = [] {
    sim_->ClearStateOverride();
    sim_->PressEstop(false);
    sim_->Reboot();
    sim_->Enable();
    WaitFor([] { return !robot_->fault() && robot_->operational(); }, 3.0);
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<void()> after;
    // Thirty seconds where something else should end the wait, so the bound does not get there
    // first. One second where the bound itself is tested.
    seconds bound;
    std::string text;
  };
  const Case cases[] = {
      {"bound", [] {}, [] {}, seconds(1),
       "[oxbrin::zul::Robot::Test] Robot did not start within 1 s"},
      {"fault", [] { sim_->InjectFault(sim::SimFault::kMinor); }, recover, seconds(30),
       "[oxbrin::zul::Robot::Test] Robot fault occurred while waiting: Minor fault occurred"},
      {"e-stop", [] { sim_->PressEstop(true); }, recover, seconds(30),
       "[oxbrin::zul::Robot::Test] Robot was disabled while waiting: E-Stop not released"},
      // Safety board CAT_1_STOP without the e-stop input: drives not enabled.
      {"not enabled",
       [] {
         sim_->OverrideStates(nyr::SystemState::STOPPED_EXTERNAL_AUTO,
                              nyr::SafetyBoardState::CAT_1_STOP);
       },
       recover, seconds(30),
       "[oxbrin::zul::Robot::Test] Robot was disabled while waiting: Not enabled"},
      {"link", [] { sim_->SilenceAll(true); },
       [] {
         sim_->SilenceAll(false);
         WaitFor([] { return robot_->connected(); }, 3.0);
       },
       seconds(30), "[oxbrin::zul::Robot::Test] Robot disconnected while waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    // What ended the wait is told by its text, not by how long it took.
    ExpectThrowText<std::runtime_error>(
        [&] { robot_->impl().WaitUntil("Test", never, milliseconds(20), c.bound, "start"); },
        c.text);
    // Must run before the next case: a fault or e-stop still present would end that wait with the
    // wrong text.
    c.after();
  }
  // A wait that is satisfied returns after its first period, and every pass
  // logs the waiting line first.
  LogCapture capture;
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);
  // The condition holds on the third poll. Each pass sleeps 20 ms before it polls, so the wait
  // lasts at least 3 x 20 = 60 ms; polling before sleeping would allow 40 ms.
  int polls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  robot_->impl().WaitUntil("Test", [&] { return ++polls == 3; }, milliseconds(20), seconds(1),
                           "start", "waiting line");
  spdlog::set_level(level);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(60));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(capture.matching("waiting line").size(), 3u);
}

}  // namespace
}  // namespace oxbrin
