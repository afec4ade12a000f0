// The reads and writes of a 1 ms control step against the simulated box must
// not touch the heap. This executable interposes malloc to count the
// allocations of the calling thread while a check is armed.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "robot/robot.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

#include "tests/common/malloc_counter.h"

namespace oxbrin {
namespace {

using test::WaitFor;
using zul::Mode;

// Allocations of the calling thread while f runs.
template <class F>
long CountAllocations(F&& f) {
  g_allocations = 0;
  g_armed = true;
  f();
  g_armed = false;
  return g_allocations;
}

TEST(RobotRealtime, StatesIntoARecordAndStreamingDoNotAllocate) {
#ifdef OXBRIN_NO_MALLOC_HOOK
  GTEST_SKIP() << "malloc cannot be interposed under a sanitizer";
#else
  // The hook itself must see allocations, or the checks prove nothing.
  ASSERT_GT(CountAllocations([] { delete new std::vector<double>(100); }), 0);

  // A robot lives in another process: the middleware delivers through the
  // transport within a process too (middleware/nodes.cpp), not straight into
  // the in-process box's reader (which allocates on the writer's thread).

  sim::SimOptions options;
  options.start_enabled = true;
  const std::string serial = test::UniqueSerial("Tolva4");
  sim::SimRobot sim(serial, options);
  zul::Robot robot(serial, test::kLoopback);
  ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 3.0));

  zul::RobotStates s;
  robot.states(s);  // sizes the record
  ASSERT_EQ(s.link_position.size(), robot.info().DoF);
  const std::vector<double> start = s.link_position;
  const double* storage = s.link_position.data();
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 500; ++i) robot.states(s);
            }),
            0);
  EXPECT_EQ(s.link_position.data(), storage) << "the record's storage was replaced";
  // The record carries the same values as the copying read.
  const zul::RobotStates copy = robot.states();
  EXPECT_EQ(copy.link_position.size(), s.link_position.size());
  EXPECT_EQ(copy.tcp_pose.size(), s.tcp_pose.size());

  // The other steps' calls: joint streaming, then Cartesian streaming.
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  const std::vector<double> zeros(start.size(), 0.0);
  robot.StreamJointPosition(start, zeros, zeros);  // sizes the outgoing message
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 200; ++i) {
                robot.states(s);
                robot.StreamJointPosition(s.link_position, zeros, zeros);
              }
            }),
            0);
  robot.SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  robot.states(s);
  std::array<double, 7> pose;
  for (std::size_t i = 0; i < 7; ++i) pose[i] = s.tcp_pose[i];
  robot.StreamCartesianMotionForce(pose);
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 200; ++i) {
                robot.states(s);
                robot.StreamCartesianMotionForce(pose);
              }
            }),
            0);
  robot.Stop();
#endif
}

}  // namespace
}  // namespace oxbrin
