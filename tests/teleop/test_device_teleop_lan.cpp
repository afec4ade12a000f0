// DeviceTeleopLan against simulated robots: construction and its texts, the
// index and sequence checks, a circle written from another thread while the
// caller's setters run, buffers that must not be streamed, a robot switched
// or faulted mid-run, and destruction with and without Stop.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/sanitizer.h"
#include "teleop/device_teleop_lan.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

using qev::DeviceTeleopLan;
using qev::MotionControlCmds;
using qev::ZeroFTSensor;
using test::ExpectThrowText;
using test::KitLines;
using test::kLoopback;
using test::LogCapture;
using test::SimRobots;
using test::Streaming;
using test::WaitFor;
using zul::Mode;

constexpr double kPi = 3.141592653589793;
const std::string kTag = "[oxbrin::qev::DeviceTeleopLan]";
const std::string kModeMismatch =
    kTag + " Control mode mismatch, please reinitialize and start again.";
const std::string kNotOperational =
    kTag + " One or more robots is not operational, please reinitialize and start again.";

using Buffers = std::vector<std::shared_ptr<MotionControlCmds>>;

void Write(MotionControlCmds& b, const std::array<double, 7>& pose,
           const std::array<double, 6>& velocity = {}, const std::array<double, 6>& acc = {}) {
  std::lock_guard<MotionControlCmds::Mutex> lock(b.mtx);
  b.pose = pose;
  b.velocity = velocity;
  b.acceleration = acc;
}

std::string Dump(const LogCapture& log) {
  std::string out;
  for (const auto& l : log.lines()) out += "\n  " + l.second;
  return out;
}

uint64_t Commands(sim::SimRobot& r) { return r.snapshot().motion_commands; }

// No command arrives at the box for `seconds`.
bool Silent(sim::SimRobot& r, double seconds = 0.3) {
  return test::StreamFallsSilent(r, seconds);
}

TEST(DeviceTeleopLan, ObjectWithoutRobots) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;
  {
    DeviceTeleopLan teleop({}, kLoopback);
    for (const auto& call : std::vector<std::pair<std::string, std::function<void()>>>{
             {"fault", [&] { teleop.fault(0); }},
             {"digital_inputs", [&] { teleop.digital_inputs(0); }},
             {"instance", [&] { teleop.instance(0); }},
             {"robot_states", [&] { teleop.robot_states(0); }},
         }) {
      ExpectThrowText<std::invalid_argument>(
          call.second, "[oxbrin::qev::DeviceTeleopLan::" + call.first +
                           "] Input parameter [idx] is outside the valid range");
    }
    // The running check comes before the index check.
    ExpectThrowText<std::logic_error>(
        [&] { teleop.SetRobotMaxContactWrench(0, {}); },
        "[oxbrin::qev::DeviceTeleopLan::SetRobotMaxContactWrench] Teleoperation control loop is "
        "not started yet");
    ExpectThrowText<std::logic_error>(
        [&] { teleop.SetNullSpacePostures(0, {}); },
        "[oxbrin::qev::DeviceTeleopLan::SetNullSpacePostures] Teleoperation control loop is not "
        "started yet");
    EXPECT_FALSE(teleop.any_fault());
    EXPECT_TRUE(teleop.ClearFault(1).empty());

    teleop.Init(ZeroFTSensor::Disable);
    teleop.Start({});
    ExpectThrowText<std::invalid_argument>(
        [&] { teleop.SetRobotMaxContactWrench(0, {}); },
        "[oxbrin::qev::DeviceTeleopLan::SetRobotMaxContactWrench] Input parameter [idx] is "
        "outside the valid range");
    teleop.Stop();
  }
  using L = spdlog::level::level_enum;
  const std::vector<LogCapture::Line> expected{
      {L::info, "| | | | | | | | Oxbrin QEV v1.6 | | | | | | | |"},
      {L::info, "[oxbrin::qev::DeviceTeleopLan] Connected to all robots"},
      {L::info, "[oxbrin::qev::DeviceTeleopLan::Init] Enabling connected robots ..."},
      {L::warn,
       "[oxbrin::qev::DeviceTeleopLan::Init] Skipping force/torque sensor zeroing as per user "
       "request"},
      {L::info, "[oxbrin::qev::DeviceTeleopLan::Init] Initialization sequence complete"},
      {L::info, "[oxbrin::qev::DeviceTeleopLan::Start] Teleoperation control loop has started"},
      {L::info, ">>>>> Oxbrin QEV exited <<<<<"},
  };
  std::vector<LogCapture::Line> ours;
  for (const auto& l : KitLines(log)) {
    if (l.second.rfind("[oxbrin::zul::Scheduler", 0) != 0) ours.push_back(l);
  }
  EXPECT_EQ(ours, expected);
}

TEST(DeviceTeleopLan, ConstructionErrorsAreRetaggedAndReleaseWhatWasConnected) {
  SimRobots sims;
  std::string sn;
  sims.Add("Tolva4", &sn);
  spdlog::set_level(spdlog::level::warn);
  ExpectThrowText<std::invalid_argument>(
      [&] { DeviceTeleopLan({sn}, {"127.0.0.1", "192.168.1.01"}); },
      kTag + " Invalid IPv4 address in network_interface_whitelist.");
  // The first robot connects, the second is not there.
  const std::string missing = test::UniqueSerial("Tolva4");
  const std::string text = test::ThrownText<std::runtime_error>(
      [&] { DeviceTeleopLan({sn, missing}, kLoopback); });
  EXPECT_EQ(text.rfind(kTag + " ", 0), 0u) << text;
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  spdlog::set_level(spdlog::level::info);
  // The first robot was released: its client's heartbeat (every 50 ms) stops.
  sim::SimRobot& box = *sims.robot(sn);
  const uint64_t beats = box.snapshot().heartbeats;
  EXPECT_GT(beats, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(box.snapshot().heartbeats, beats);
}

// Two robots, initialised, not started.
class DeviceTeleopLanPair : public ::testing::Test {
 protected:
  void SetUp() override {
    sims_.Add("Tolva4", &sn_[0]);
    sims_.Add("Tolva4", &sn_[1]);
    teleop_ = std::make_unique<DeviceTeleopLan>(std::vector<std::string>{sn_[0], sn_[1]},
                                                kLoopback);
  }
  sim::SimRobot& box(int i) { return *sims_.robot(sn_[i]); }
  Buffers AtCurrentPoses() {
    Buffers b;
    for (unsigned i = 0; i < 2; ++i) {
      b.push_back(std::make_shared<MotionControlCmds>());
      Write(*b.back(), teleop_->robot_states(i).tcp_pose);
    }
    return b;
  }

  // Declared first: the sink must be in place before, and stay until after,
  // every thread that logs.
  LogCapture log_;
  SimRobots sims_;
  std::string sn_[2];
  std::unique_ptr<DeviceTeleopLan> teleop_;
};

TEST_F(DeviceTeleopLanPair, StartChecksComeBeforeAnyRobotIsTouched) {
  const Buffers two{std::make_shared<MotionControlCmds>(), std::make_shared<MotionControlCmds>()};
  const std::string start = "[oxbrin::qev::DeviceTeleopLan::Start]";
  ExpectThrowText<std::logic_error>([&] { teleop_->Start(two); },
                                    start + " Initialization sequence has not been triggered yet");
  teleop_->Init(ZeroFTSensor::Disable);
  const std::string count =
      start + " Number of MotionControlCmds does not match number of connected robots";
  ExpectThrowText<std::logic_error>([&] { teleop_->Start({two[0]}); }, count);
  ExpectThrowText<std::logic_error>([&] { teleop_->Start({two[0], two[1], two[0]}); }, count);
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->Start({two[0], nullptr}); },
      start + " MotionControlCmds [1] holds no command buffer");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(box(i).snapshot().ctrl_mode, static_cast<uint16_t>(Mode::IDLE)) << i;
  }
  // Faults, fault clearing and inputs of robots that are fine.
  EXPECT_EQ(teleop_->ClearFault(5), (std::vector<bool>{true, true}));
  EXPECT_FALSE(teleop_->any_fault());
  box(1).SetDigitalInput(3, true);
  EXPECT_TRUE(WaitFor([&] { return teleop_->digital_inputs(1)[3]; }, 5.0 * SanitizerTimeScale()));
  EXPECT_FALSE(teleop_->digital_inputs(0)[3]);
  EXPECT_EQ(teleop_->instance(1)->info().serial_number, sn_[1]);
}

TEST_F(DeviceTeleopLanPair, RobotSwitchedOrFaultedMidRunWarnsOnceAndStopsOnlyItsUnit) {
  SKIP_WITHOUT_SCHEDULER();
  teleop_->Init(ZeroFTSensor::Disable);
  Buffers buffers = AtCurrentPoses();
  teleop_->Start(buffers);
  ASSERT_TRUE(Streaming(box(0)));
  ASSERT_TRUE(Streaming(box(1)));

  // The warning a disturbed unit gives: its own failing-step text, or the
  // robot's refusal when the disturbance came between the check and the
  // command.
  auto failing_step_line = [&](const LogCapture::Line& l) {
    return l.first == spdlog::level::warn &&
           (l.second == kModeMismatch || l.second == kNotOperational ||
            l.second.rfind("[oxbrin::zul::Robot::StreamCartesianMotionForce] ", 0) == 0);
  };
  log_.clear();
  // Someone else switches robot 1 out of the real-time mode.
  teleop_->instance(1)->SwitchMode(Mode::IDLE);
  ASSERT_TRUE(WaitFor([&] { return !KitLines(log_).empty(); }, 5.0 * SanitizerTimeScale()));
  EXPECT_TRUE(Silent(box(1), 1.0));
  EXPECT_TRUE(Streaming(box(0)));
  ASSERT_EQ(KitLines(log_).size(), 1u) << Dump(log_);
  EXPECT_TRUE(failing_step_line(KitLines(log_)[0])) << KitLines(log_)[0].second;

  // Robot 0 faults.
  box(0).InjectFault(sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return teleop_->fault(0); }, 5.0 * SanitizerTimeScale()));
  EXPECT_TRUE(Silent(box(0), 1.0));
  const auto lines = KitLines(log_);
  ASSERT_EQ(lines.size(), 2u) << Dump(log_);
  EXPECT_TRUE(failing_step_line(lines[1])) << lines[1].second;

  // Clearing, Init and Start re-arm both units.
  EXPECT_EQ(teleop_->ClearFault(10), (std::vector<bool>{true, true}));
  teleop_->Init(ZeroFTSensor::Disable);
  teleop_->Start(AtCurrentPoses());
  EXPECT_TRUE(Streaming(box(0)));
  EXPECT_TRUE(Streaming(box(1)));
}

TEST_F(DeviceTeleopLanPair, DestructionWithAndWithoutStop) {
  SKIP_WITHOUT_SCHEDULER();
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "with Stop" : "without Stop");
    if (!teleop_) {
      teleop_ = std::make_unique<DeviceTeleopLan>(std::vector<std::string>{sn_[0], sn_[1]},
                                                  kLoopback);
    }
    teleop_->Init(ZeroFTSensor::Disable);
    teleop_->Start(AtCurrentPoses());
    ASSERT_TRUE(Streaming(box(1)));
    log_.clear();
    if (stop_first) teleop_->Stop();
    box(0).ClearRequestLog();
    teleop_.reset();
    // Destruction asks nothing of the robots: Stop switched them to IDLE,
    // otherwise they are left in their mode (until the box, missing the
    // heartbeat, stops the arm on its own).
    EXPECT_TRUE(box(0).requests().empty());
    EXPECT_TRUE(Silent(box(1)));
    const auto lines = KitLines(log_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), LogCapture::Line(spdlog::level::info, ">>>>> Oxbrin QEV exited <<<<<"));
    for (const auto& l : lines) EXPECT_LT(l.first, spdlog::level::warn) << l.second;
    if (stop_first) {
      EXPECT_EQ(box(0).snapshot().ctrl_mode, static_cast<uint16_t>(Mode::IDLE));
    }
  }
}

// A buffer nobody wrote, or one holding a non-unit quaternion or a non-finite
// number, is not streamed: the robot holds its last command.
TEST(DeviceTeleopLanStream, UnusableBuffersAreNotStreamed) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;  // before the robots: it must outlive every thread that logs
  SimRobots sims;
  std::string sn;
  sim::SimRobot& box = sims.Add("Tolva4", &sn);
  DeviceTeleopLan teleop({sn}, kLoopback);
  teleop.Init(ZeroFTSensor::Disable);
  const std::array<double, 7> here = teleop.robot_states(0).tcp_pose;
  auto buffer = std::make_shared<MotionControlCmds>();  // all zero, as never written

  log.clear();
  const auto cleared = std::chrono::steady_clock::now();
  const uint64_t before = Commands(box);
  teleop.Start({buffer});
  // The loop's first step warns (a loaded machine may hold it up); the
  // box hears nothing.
  EXPECT_TRUE(WaitFor([&] { return !log.matching("MotionControlCmds [0]").empty(); }, 10.0));
  EXPECT_TRUE(Silent(box, 0.5));
  EXPECT_EQ(Commands(box), before);
  const auto warned = log.matching("MotionControlCmds [0]");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].first, spdlog::level::warn);
  EXPECT_NE(warned[0].second.find(sn), std::string::npos) << warned[0].second;

  Write(*buffer, here);
  ASSERT_TRUE(Streaming(box)) << Dump(log);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::array<double, 7> pose;
    std::array<double, 6> velocity;
    std::array<double, 6> acceleration;
  };
  auto with_quat = [&](double w, double x, double y, double z) {
    return std::array<double, 7>{here[0], here[1], here[2], w, x, y, z};
  };
  const Case bad[] = {
      {"zero quaternion", with_quat(0, 0, 0, 0), {}, {}},
      {"quaternion of length 1.002", with_quat(1.002, 0, 0, 0), {}, {}},
      {"NaN position", {nan, here[1], here[2], here[3], here[4], here[5], here[6]}, {}, {}},
      {"infinite velocity", here, {0, 0, inf, 0, 0, 0}, {}},
      {"NaN acceleration", here, {}, {0, 0, 0, 0, nan, 0}},
  };
  // Each case starts from a streaming unit: a case that failed ends the test.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    Write(*buffer, c.pose, c.velocity, c.acceleration);
    ASSERT_TRUE(Silent(box));
    Write(*buffer, here);
    ASSERT_TRUE(Streaming(box)) << Dump(log);
  }
  // A quaternion within the tolerance of unit length is streamed.
  Write(*buffer, with_quat(1.0005, 0, 0, 0));
  EXPECT_TRUE(Streaming(box)) << Dump(log);
  // One line per episode at most (the buffer never written, then each bad
  // case), never more than one a second: a loaded machine that makes the
  // cases take longer may let more of them through. (The last buffer turns
  // the TCP to another orientation: the command limiter's own line about it
  // is not one of these.)
  const std::size_t lines = log.matching("MotionControlCmds [0] holds no valid command").size();
  const double took_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cleared).count();
  const std::size_t episodes = 1 + std::size(bad);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, std::min(episodes, static_cast<std::size_t>(std::floor(took_s)) + 1))
      << "in " << took_s << " s";
  teleop.Stop();
}

// The program's buffer jumps 200 mm: the arm moves there no faster than its
// command limiter allows, with one warning a second while it limits, and
// no fault.
TEST(DeviceTeleopLanStream, AJumpOfTheBufferIsFollowedAtTheArmsBound) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;  // before the robots: it must outlive every thread that logs
  // What the box's command hook records: before the robots too, so that a
  // failed assertion does not end them while the hook still runs.
  std::mutex m;
  std::vector<std::pair<std::array<double, 7>, uint64_t>> cmds;  // pose, number
  SimRobots sims;
  std::string sn;
  sim::SimRobot& box = sims.Add("Tolva4", &sn);
  DeviceTeleopLan teleop({sn}, kLoopback);
  teleop.Init(ZeroFTSensor::Disable);
  const std::array<double, 7> here = teleop.robot_states(0).tcp_pose;
  auto buffer = std::make_shared<MotionControlCmds>();
  Write(*buffer, here);
  box.SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands& cmd) {
    std::array<double, 7> p;
    for (int i = 0; i < 7; ++i) p[i] = cmd.cartesian_commands().pose()[i];
    std::lock_guard<std::mutex> lock(m);
    cmds.emplace_back(p, cmd.sequence_num());
  });
  teleop.Start({buffer});
  ASSERT_TRUE(Streaming(box));
  log.clear();
  std::array<double, 7> there = here;
  there[1] += 0.2;
  const auto t0 = std::chrono::steady_clock::now();
  Write(*buffer, there);
  auto near_there = [&] {
    const auto p = box.snapshot().tcp_pose;
    return std::hypot(p[0] - there[0], p[1] - there[1], p[2] - there[2]) < 0.005;
  };
  EXPECT_TRUE(WaitFor(near_there, 10.0 * SanitizerTimeScale()));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  box.SetMotionCommandHook({});
  EXPECT_FALSE(teleop.fault(0));
  const double speed = oxbrin::test::CommandSpeedBound(box);
  EXPECT_GE(took, 0.2 / speed * 0.9) << "faster than the bound";
  const std::size_t warnings = log.matching("asks more than robot [" + sn + "] can do").size();
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, static_cast<std::size_t>(took) + 2u) << "not one a second";

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GT(cmds.size(), 100u);
  for (std::size_t i = 1; i < cmds.size(); ++i) {
    const auto& a = cmds[i - 1].first;
    const auto& b = cmds[i].first;
    ASSERT_LE(std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]),
              oxbrin::test::CommandStepBound(box, cmds[i].second - cmds[i - 1].second))
        << "command " << i;
  }
  teleop.Stop();
}

// The program writes a circle into the buffer from its own thread at 1 kHz
// while the caller's thread queries and sets the robot; the box must see the
// circle and the arm must follow it.
TEST(DeviceTeleopLanStream, StreamsACircleWrittenFromAnotherThread) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;  // before the robots: it must outlive every thread that logs
  // What the box receives (its command hook's record): before the robots.
  std::mutex mu;
  std::vector<std::array<double, 3>> received;
  SimRobots sims;
  std::string sn;
  sim::SimRobot& box = sims.Add("Tolva4", &sn);
  auto teleop = std::make_unique<DeviceTeleopLan>(std::vector<std::string>{sn}, kLoopback);
  teleop->Init(ZeroFTSensor::Disable);
  const std::array<double, 7> start = teleop->robot_states(0).tcp_pose;
  auto buffer = std::make_shared<MotionControlCmds>();
  Write(*buffer, start);

  constexpr double kRadius = 0.03;
  constexpr double kPeriod = 2.0;
  const double cx = start[0] - kRadius;
  const double cy = start[1];
  const double w = 2 * kPi / kPeriod;

  box.SetMotionCommandHook([&](const zul_msgs::msg::MotionCommands& c) {
    const auto& p = c.cartesian_commands().pose();
    std::lock_guard<std::mutex> lock(mu);
    received.push_back({p[0], p[1], p[2]});
  });

  teleop->Start({buffer});
  ASSERT_TRUE(Streaming(box));
  {
    std::lock_guard<std::mutex> lock(mu);
    received.clear();
  }

  // The writer goes round until the box has seen the whole circle and the
  // caller's thread has used the object a while: counts, not a time, so a
  // loaded machine only makes it last longer (60 s guard against a hang).
  constexpr std::size_t kCalls = 100, kReceived = 2000;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> setter_calls{0};
  std::array<std::atomic<bool>, 12> arm_sectors{};
  auto sector_of = [&](double x, double y) {
    double a = std::atan2(y - cy, x - cx);
    if (a < 0) a += 2 * kPi;
    return static_cast<std::size_t>(a / (2 * kPi / 12)) % 12;
  };
  auto enough = [&] {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = received.size();
    }
    bool round = true;
    for (const auto& s : arm_sectors) round = round && s.load();
    return n >= (kSanitizerBuild ? kReceived / 10 : kReceived) &&
           setter_calls.load() >= (kSanitizerBuild ? kCalls / 10 : kCalls) && round;
  };
  std::thread writer([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if ((t > 1.5 * kPeriod && enough()) || t > 60.0) break;
      std::array<double, 7> pose = start;
      pose[0] = cx + kRadius * std::cos(w * t);
      pose[1] = cy + kRadius * std::sin(w * t);
      Write(*buffer, pose,
            {-kRadius * w * std::sin(w * t), kRadius * w * std::cos(w * t), 0, 0, 0, 0});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  // The caller's thread meanwhile uses the object.
  std::vector<double> tracking_error;
  while (!done) {
    teleop->SetRobotMaxContactWrench(0, {50, 50, 50, 10, 10, 10});
    EXPECT_FALSE(teleop->fault(0));
    (void)teleop->digital_inputs(0);
    const auto p = teleop->robot_states(0).tcp_pose;
    tracking_error.push_back(std::abs(std::hypot(p[0] - cx, p[1] - cy) - kRadius));
    if (std::hypot(p[0] - cx, p[1] - cy) > kRadius / 2) arm_sectors[sector_of(p[0], p[1])] = true;
    ++setter_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  std::vector<std::array<double, 3>> seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen = received;
  }
  ASSERT_TRUE(enough()) << "in 60 s the box got " << seen.size() << " commands, the caller made "
                        << setter_calls.load() << " calls";
  std::array<bool, 12> sectors{};
  std::size_t on_circle = 0;
  for (const auto& p : seen) {
    const double r = std::hypot(p[0] - cx, p[1] - cy);
    // Never outside the circle (float precision of the message). Inside it
    // lie only commands the limiter shortened: when a stalled writer's next
    // point jumps ahead along the circle, the command goes the chord toward
    // it at the robot's bound; the longer the stall, the deeper the chord.
    ASSERT_LE(r, kRadius + 1e-3);
    if (r >= kRadius - 1e-3) ++on_circle;
    ASSERT_NEAR(p[2], start[2], 1e-5);
    sectors[sector_of(p[0], p[1])] = true;
  }
  // A chord lasts a few ms at the robot's bound: most commands are the
  // writer's own points.
  EXPECT_GT(on_circle, seen.size() / 2);
  for (std::size_t s = 0; s < sectors.size(); ++s) EXPECT_TRUE(sectors[s]) << "sector " << s;
  // The arm went round the circle (every sector, checked above) and, once
  // under way, ran on it: within 4 mm in half of the samples (about 2.5 mm
  // outside: the buffer carries no centripetal acceleration), however late
  // a loaded machine ran a step now and then.
  std::vector<double> under_way(tracking_error.begin() + tracking_error.size() / 4,
                                tracking_error.end());
  std::sort(under_way.begin(), under_way.end());
  if (!kSanitizerBuild) {
    EXPECT_LT(under_way[under_way.size() / 2], 0.004);
  }

  // Setter errors keep their texts under the operation's tag.
  const std::string wrench = "[oxbrin::qev::DeviceTeleopLan::SetRobotMaxContactWrench]";
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop->SetRobotMaxContactWrench(0, {1, 1, -1, 1, 1, 1}); },
      wrench + " Input parameter [max_wrench] contains negative value");
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop->SetRobotMaxContactWrench(0, {1, 1, 1, std::nan(""), 1, 1}); },
      wrench + " Input parameter [max_wrench] contains value outside the valid range");
  ExpectThrowText<std::invalid_argument>(
      [&] {
        teleop->SetRobotMaxContactWrench(0, {1, 1, 1, std::numeric_limits<double>::infinity(), 1, 1});
      },
      wrench + " Input parameter [max_wrench] contains value outside the valid range");
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop->SetRobotMaxContactWrench(1, {}); },
      wrench + " Input parameter [idx] is outside the valid range");
  const std::string nullspace = "[oxbrin::qev::DeviceTeleopLan::SetNullSpacePostures]";
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop->SetNullSpacePostures(0, {0, 0, 0}); },
      nullspace + " Size of input vector [ref_positions] does not match robot DoF");
  const auto q = teleop->robot_states(0).link_position;
  teleop->SetNullSpacePostures(0, q);
  {
    log.clear();
    teleop->SetRobotMaxContactWrench(0, {1, 2, 3, 4.5, 5, 6});
    EXPECT_EQ(log.matching(wrench).at(0).second,
              wrench + " Set remote robot max contact wrench: [1,2,3,4.5,5,6]");
  }

  // The program lets go of its buffer; the object keeps it and keeps
  // streaming its last values.
  const std::array<double, 7> last = [&] {
    std::lock_guard<MotionControlCmds::Mutex> lock(buffer->mtx);
    return buffer->pose;
  }();
  buffer.reset();
  EXPECT_TRUE(Streaming(box));
  const auto cmd = box.last_motion_command().cartesian_commands().pose();
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(cmd[i], last[i], 1e-6) << i;

  teleop->Stop();
  EXPECT_TRUE(Silent(box));
  ExpectThrowText<std::logic_error>([&] { teleop->Stop(); },
                                    "[oxbrin::zul::Scheduler::Stop] Tasks not started");
  log.clear();
  teleop.reset();
  ASSERT_FALSE(KitLines(log).empty());
  EXPECT_EQ(KitLines(log).back().second, ">>>>> Oxbrin QEV exited <<<<<");
  box.SetMotionCommandHook({});
}

}  // namespace
}  // namespace oxbrin
