#pragma once
// The raw baseline of a loop's robot calls: a robot of its own, served by a
// bare SCHED_FIFO loop that does for it what a teleoperation step does for
// each of its robots (read the states, stream one command), timing each
// round. The loop runs every 10 ms: often enough for a mean, rarely enough
// not to load the loop it is the baseline of.

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "robot/robot.h"

namespace bench {

constexpr std::int64_t kBaselinePeriodNs = 10 * kPeriodNs;

// The command the baseline streams: a joint position or a Cartesian pose.
enum class RawCommand { kJoint, kCartesian };

// The baseline robot: enabled (waiting up to 10 s), in the real-time mode
// of `command`.
inline std::unique_ptr<oxbrin::zul::Robot> BringUpSoloRobot(const std::string& sn,
                                                            RawCommand command) {
  auto solo = std::make_unique<oxbrin::zul::Robot>(sn, std::vector<std::string>{"127.0.0.1"});
  solo->Enable();
  const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!solo->operational() && std::chrono::steady_clock::now() < up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  solo->SwitchMode(command == RawCommand::kJoint ? oxbrin::zul::Mode::RT_JOINT_IMPEDANCE
                                                 : oxbrin::zul::Mode::RT_CARTESIAN_MOTION_FORCE);
  return solo;
}

// The bare loop (priority of the first task, not pinned) holding the robot
// where it is: the states read, then one command, each round timed.
class RawStreamer {
 public:
  RawStreamer(oxbrin::zul::Robot& robot, RawCommand command, std::size_t capacity)
      : robot_(robot),
        command_(command),
        cost_(capacity),
        loop_(sched_get_priority_max(SCHED_FIFO) - 1, -1, kBaselinePeriodNs, [this] { Stream(); }) {}
  // False (and no loop) when SCHED_FIFO is refused.
  bool Start() {
    robot_.states(states_);
    hold_ = states_.link_position;
    zeros_.assign(hold_.size(), 0.0);
    for (std::size_t i = 0; i < pose_.size(); ++i) pose_[i] = states_.tcp_pose[i];
    return loop_.Start(NowNs() + kBaselinePeriodNs);
  }
  void Record(bool on) { on_.store(on); }
  // Stops the loop; the rounds' costs (ns) recorded, none when a call failed.
  std::vector<std::int64_t> Finish() {
    loop_.Stop();
    cost_.resize(failed_ ? 0 : n_);
    return cost_;
  }

 private:
  void Stream() {
    const std::int64_t t0 = NowNs();
    try {
      robot_.states(states_);
      if (command_ == RawCommand::kJoint) {
        robot_.StreamJointPosition(hold_, zeros_, zeros_);
      } else {
        robot_.StreamCartesianMotionForce(pose_);
      }
    } catch (const std::exception&) {
      failed_ = true;
    }
    const std::int64_t cost = NowNs() - t0;
    if (on_.load(std::memory_order_relaxed) && n_ < cost_.size()) cost_[n_++] = cost;
  }

  oxbrin::zul::Robot& robot_;
  RawCommand command_;
  oxbrin::zul::RobotStates states_;
  std::vector<double> hold_, zeros_;
  std::array<double, 7> pose_{};
  std::vector<std::int64_t> cost_;
  std::size_t n_ = 0;
  std::atomic<bool> on_{false}, failed_{false};
  FifoLoop loop_;  // last: stopped before the members it writes go
};

}  // namespace bench
