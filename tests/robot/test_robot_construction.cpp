// Constructing a robot against a simulated control box that misbehaves, or
// against no box at all: the exact failure of each construction step.

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>

#include "middleware/realtime_creator.h"
#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"
#include "zul_msgs/msg/RPCReply.h"

namespace oxbrin {
namespace {

using sim::ReplyRule;
using test::ThrownText;

const char kNoInfo[] = "[oxbrin::zul::Robot] Failed to obtain robot information";

TEST(RobotConstruction, NoRobotAnswering) {
  const std::string serial = test::UniqueSerial("Tolva4", '_');
  std::string normalised = serial;
  normalised[normalised.find('_')] = '-';
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { zul::Robot robot(serial, test::kLoopback); }),
            "[oxbrin::zul::Robot] Failed to connect to [" + normalised +
                "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; "
                "b) Ethernet connection with the target robot is established; c) The specified "
                "serial number of the target robot is correct; d) No firewall is active or this "
                "ZUL program is whitelisted; e) ZUL version is compatible with the target "
                "robot's software version");
}

TEST(RobotConstruction, ServerVersionMustEqualTheClientVersion) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  const std::string given = " " + sim.serial_number();
  for (const std::string version : {"v1.9.1", ""}) {
    sim.SetVersion(version);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { zul::Robot robot(given, test::kLoopback); }),
              "[oxbrin::zul::Robot] Version of this client is incompatible with robot [" +
                  sim.serial_number() + "]")
        << version;
  }
  sim.SetVersion("v1.9");
  sim.SetReplyRule(wire::proc::kServerVersion, ReplyRule::Fail());
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { zul::Robot robot(given, test::kLoopback); }),
            "[oxbrin::zul::Robot] Failed to sync server version");
  // The version is checked before the information is asked for.
  EXPECT_EQ(sim.request_count(wire::proc::kRobotInfo), 0u);
}

TEST(RobotConstruction, BadRobotInformationIsRefused) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  struct Case {
    const char* what;
    ReplyRule rule;
    std::string text;
  };
  Case cases[] = {
      {"one float short", ReplyRule::Corrupt(), kNoInfo},
      {"negative counts that add up",
       ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) { r.int_container({-1, 8, 7, 1}); }), kNoInfo},
      {"arm joints differ from the model",
       ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) {
         r.int_container({1, 6, 7, 1});  // floats still 4 x 7
       }),
       kNoInfo},
      {"a zero speed limit",
       ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) { r.float_container()[2 * 7 + 3] = 0.f; }),
       "[oxbrin::zul::Robot] One or more robot joint limits received from server are invalid"},
  };
  for (Case& c : cases) {
    sim.SetReplyRule(wire::proc::kRobotInfo, c.rule);
    EXPECT_EQ(ThrownText<std::exception>([&] { zul::Robot robot(sim.serial_number(), test::kLoopback); }),
              c.text)
        << c.what;
  }
}

TEST(RobotConstruction, CorvaniHConnectsAndIsThenRefused) {
  sim::SimRobot sim(test::UniqueSerial("CorvaniH"));
  EXPECT_EQ(ThrownText<std::logic_error>(
                [&] { zul::Robot robot(sim.serial_number(), test::kLoopback); }),
            "[oxbrin::zul::Robot] Unsupported robot model");
  EXPECT_EQ(sim.request_count(wire::proc::kRobotInfo), 1u);
}

TEST(RobotConstruction, LiteRobotHasNoMonitorsHeartbeatOrEventLog) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  test::LogCapture capture;
  zul::Robot robot(sim.serial_number(), test::kLoopback, /*verbose=*/false, /*lite=*/true);
  EXPECT_TRUE(robot.lite());
  EXPECT_EQ(robot.info().DoF, 7u);
  const auto lines = capture.matching("[oxbrin::zul::Robot] This lite instance has limited functionalities");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_FALSE(sim.WaitForHeartbeat(0.3));
  EXPECT_FALSE(robot.connected());
  sim.EmitEvent(3, 1, "not seen");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(robot.event_log().empty());
  EXPECT_FALSE(robot.reached_timeliness_failure_limit());
  // The motion-command publisher of a lite robot was never created: a
  // publish reports failure instead of touching a missing writer.
  capture.clear();
  EXPECT_EQ(robot.impl().client->motion_cmds_pub().Publish().value, kGeneralFault);
  EXPECT_EQ(capture.matching("[oxbrin::zul::Robot] Failed to publish motion commands message").size(), 1u);
}

// Ids of the threads of this process.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(dir);
  }
  return ids;
}

struct Scheduling {
  int policy = -1;
  int priority = -1;
  bool operator==(const Scheduling& o) const { return policy == o.policy && priority == o.priority; }
};

Scheduling SchedulingOf(pid_t tid) {
  Scheduling s;
  sched_param p{};
  s.policy = sched_getscheduler(tid);
  if (sched_getparam(tid, &p) == 0) s.priority = p.sched_priority;
  return s;
}

pid_t OwnThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether this process may run a thread SCHED_FIFO at priority (probed on a
// thread of its own).
bool FifoAllowed(int priority) {
  bool ok = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = priority;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

const char kRefusedLine[] = "[oxbrin::zul::Robot] Real-time scheduling is not allowed";

TEST(RealtimeCreator, RunsRealtimeOrSaysOnceItRunsAsTheCaller) {
  const Scheduling caller = SchedulingOf(OwnThreadId());
  const int priority = middleware2::DdsThreadPriority();
  EXPECT_GT(priority, sched_get_priority_min(SCHED_FIFO));
  EXPECT_LT(priority, sched_get_priority_max(SCHED_FIFO) - 1);
  struct Case {
    const char* what;
    int priority;
    bool realtime;
  };
  // Priority 0 is refused for SCHED_FIFO as a missing privilege would be.
  const Case cases[] = {{"allowed", priority, FifoAllowed(priority)}, {"refused", 0, false}};
  for (const Case& c : cases) {
    test::LogCapture capture;
    Scheduling inside;
    pid_t creator = 0;
    const bool realtime = middleware2::RunOnRealtimeCreator(
        [&] {
          creator = OwnThreadId();
          inside = SchedulingOf(creator);
        },
        c.priority, "[oxbrin::zul::Robot]");
    EXPECT_EQ(realtime, c.realtime) << c.what;
    EXPECT_NE(creator, OwnThreadId()) << c.what;
    EXPECT_TRUE(inside == (c.realtime ? Scheduling{SCHED_FIFO, c.priority} : caller)) << c.what;
    EXPECT_TRUE(SchedulingOf(OwnThreadId()) == caller) << c.what;
    const auto lines = capture.matching(kRefusedLine);
    ASSERT_EQ(lines.size(), c.realtime ? 0u : 1u) << c.what;
    if (!c.realtime) {
      EXPECT_EQ(lines[0].first, spdlog::level::info);
    }
  }
  // What the creation throws reaches the caller unchanged.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] {
              middleware2::RunOnRealtimeCreator([] { throw std::runtime_error("no participant"); },
                                                priority, "[oxbrin::zul::Robot]");
            }),
            "no participant");
}

// A robot opened from an ordinary thread gets real-time threads, its DDS
// threads and its heartbeat and timeliness monitors alike (where the process
// may use SCHED_FIFO), without its caller's scheduling changing. The sending
// threads of its two participants' asynchronous writers spin on a writer's
// lock held by another thread: the one that sends the heartbeat runs one
// priority below the monitor that writes it (not at the lowest, where
// another process's real-time thread could starve it), the one that sends
// the requests, which ordinary threads write, keeps the caller's scheduling.
TEST(RobotConstruction, DdsThreadsRunRealtimeAndTheCallerStaysAsItWas) {
  sim::SimRobot sim(test::UniqueSerial("Tolva4"));
  const int priority = middleware2::DdsThreadPriority();
  const bool allowed = FifoAllowed(priority);
  Scheduling caller;
  std::set<pid_t> before, after;
  std::unique_ptr<zul::Robot> robot;
  test::LogCapture capture;
  // An ordinary thread, as a Python program's is.
  std::thread([&] {
    sched_param p{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &p), 0);
    caller = SchedulingOf(OwnThreadId());
    before = ThreadIds();
    robot = std::make_unique<zul::Robot>(sim.serial_number(), test::kLoopback);
    after = ThreadIds();
    EXPECT_TRUE(SchedulingOf(OwnThreadId()) == caller);
  }).join();
  ASSERT_TRUE(robot);
  int realtime = 0, sender = 0, ordinary = 0;
  for (pid_t tid : after) {
    if (before.count(tid) != 0) continue;
    const Scheduling s = SchedulingOf(tid);
    if (s == Scheduling{SCHED_FIFO, priority}) {
      ++realtime;
    } else if (s == Scheduling{SCHED_FIFO, middleware2::RealtimeSenderPriority()}) {
      ++sender;
    } else if (s == caller) {
      ++ordinary;
    } else {
      ADD_FAILURE() << "thread " << tid << " policy " << s.policy << " priority " << s.priority;
    }
  }
  EXPECT_GT(middleware2::RealtimeSenderPriority(), sched_get_priority_min(SCHED_FIFO));
  EXPECT_LT(middleware2::RealtimeSenderPriority(), priority);
  if (allowed) {
    EXPECT_GE(realtime, 6) << "ordinary: " << ordinary;
    EXPECT_EQ(sender, 1) << "realtime: " << realtime << ", ordinary: " << ordinary;
    EXPECT_EQ(ordinary, 1) << "realtime: " << realtime;
    EXPECT_TRUE(capture.matching(kRefusedLine).empty());
  } else {
    EXPECT_EQ(realtime + sender, 0);
    EXPECT_EQ(capture.matching(kRefusedLine).size(), 1u);
  }
  // Released with the robot: no thread it started outlives it.
  robot.reset();
  const std::set<pid_t> left = ThreadIds();
  for (pid_t tid : after) {
    EXPECT_TRUE(before.count(tid) != 0 || left.count(tid) == 0) << "thread " << tid << " outlived the robot";
  }
}

}  // namespace
}  // namespace oxbrin
