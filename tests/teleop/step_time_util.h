#pragma once
// Scripted step times for the transparent clients' tests, and the check that
// a step on time moves a virtual body exactly as the body's law does.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <thread>

#include "teleop/client/robot_side.h"
#include "teleop/client/virtual_body.h"
#include "teleop/rt/step_time.h"
#include "tests/common/sanitizer.h"

namespace oxbrin {
namespace test {

using qev::rt::StepTime;

// The body a step moves, and the targets it derives.
struct BodySnapshot {
  qev_client::VBModelStates vb;
  qev_client::Pose target{};
  qev_client::Twist vel{};
};

inline BodySnapshot Snap(const qev_client::RobotSide& s) { return {s.vb_states, s.target_pose, s.target_vel}; }

// What the body's law (ComputeTargetPose: one period integrated) makes of the
// body `before` under `wrench`, with the arm's states of the step that
// followed (`after`, whose targets the step derived).
inline BodySnapshot LawStep(const qev_client::RobotSide& after, const BodySnapshot& before,
                            const qev_client::Vector6d& wrench) {
  qev_client::RobotSide ref;
  ref.shared = after.shared;
  ref.vb_params = after.vb_params;
  ref.vb_states = before.vb;
  ref.target_pose = before.target;
  ref.target_vel = before.vel;
  ref.tcp_pos = after.tcp_pos;
  ref.tcp_quat = after.tcp_quat;
  qev_client::ComputeTargetPose(ref, wrench.head<3>(), wrench.tail<3>());
  return Snap(ref);
}

// Bit for bit the same body and targets.
inline void ExpectSameBody(const BodySnapshot& got, const BodySnapshot& want, const char* what) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.vb.pos[i], want.vb.pos[i]) << what << " pos " << i;
    EXPECT_EQ(got.vb.vel[i], want.vb.vel[i]) << what << " vel " << i;
    EXPECT_EQ(got.vb.ang_vel[i], want.vb.ang_vel[i]) << what << " ang_vel " << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got.vb.quat[i], want.vb.quat[i]) << what << " quat " << i;
  for (std::size_t i = 0; i < got.target.size(); ++i) {
    EXPECT_EQ(got.target[i], want.target[i]) << what << " target " << i;
  }
  for (std::size_t i = 0; i < got.vel.size(); ++i) {
    EXPECT_EQ(got.vel[i], want.vel[i]) << what << " target velocity " << i;
  }
}

// How far the body moved between two snapshots (m).
inline double BodyTravel(const BodySnapshot& a, const BodySnapshot& b) {
  return (a.vb.pos - b.vb.pos).norm();
}

// The step time of tick k of a loop on time, 1 ms apart from `first`.
inline StepTime OnTimeStep(const StepTime& first, int k) {
  StepTime t = first;
  t.now_ns += k * qev::rt::kNsPerMs;
  t.tick_ns = t.now_ns;
  t.epoch_ms += k;
  return t;
}

// Whether two state records carry the same box time.
template <class Time>
bool SameBoxTime(const Time& a, const Time& b) {
  return a.sec == b.sec && a.nanosec == b.nanosec;
}

// Waits (up to 5 s) until the side's box has renewed its state record since
// the side's last step. A scripted clock runs steps faster than the box
// sends states; a step on time reads a renewed record, as in the loop on
// time (a step on a record the box no longer renews moves no body).
inline bool WaitForRenewedStates(const qev_client::RobotSide& side) {
  const auto seen = side.states.server_time;
  zul::RobotStates now;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    side.robot->states(now);
    if (!SameBoxTime(now.server_time, seen)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The step times of a jittery loop on time: tick k due at first + k ms, the
// odd ones started 0.8 ms late, the even ones on their tick (0.2 ms after a
// late one).
inline StepTime JitteryStep(const StepTime& first, int k) {
  StepTime t = first;
  t.tick_ns = first.now_ns + k * qev::rt::kNsPerMs;
  t.now_ns = t.tick_ns + (k % 2 == 1 ? 800000 : 0);
  t.epoch_ms = first.epoch_ms + t.now_ns / qev::rt::kNsPerMs - first.now_ns / qev::rt::kNsPerMs;
  return t;
}

// The step times of the burst that follows a stall of `stall_ms`: tick k was
// due stall_ms before the burst began, the steps run back to back `step_ns`
// apart (50 us unless told otherwise) from `start` (the stall's end).
inline StepTime CatchUpStep(const StepTime& start, int64_t stall_ms, int k,
                            int64_t step_ns = 50000) {
  StepTime t = start;
  t.now_ns = start.now_ns + k * step_ns;
  t.tick_ns = start.now_ns - stall_ms * qev::rt::kNsPerMs + k * qev::rt::kNsPerMs;
  t.epoch_ms = start.epoch_ms + (t.now_ns - start.now_ns) / qev::rt::kNsPerMs;
  return t;
}

// Runs `step` (a client's step at the given time) as a loop `behind_ms`
// behind its ticks that wakes every `ticks` ms and runs that many ticks back
// to back (10 us apart), for `run_ms` of its clock, scripted from `first`.
// Before each wake the boxes of the side (and of `other`, if given) renew
// their states, as in a loop whose wakes are that far apart. Returns the
// steps that integrated the side's body (it moved), -1 when a box stopped
// renewing.
inline int IntegratedWhileBehind(const qev_client::RobotSide& side,
                                 const std::function<void(const StepTime&)>& step,
                                 const StepTime& first, int behind_ms, int ticks, int run_ms,
                                 const qev_client::RobotSide* other = nullptr) {
  int integrated = 0;
  for (int tick = 0; tick < run_ms; tick += ticks) {
    if (!WaitForRenewedStates(side)) return -1;
    if (other != nullptr && !WaitForRenewedStates(*other)) return -1;
    for (int i = 0; i < ticks; ++i) {
      StepTime t = first;
      t.now_ns = first.now_ns + (tick + behind_ms) * qev::rt::kNsPerMs + i * 10000;
      t.tick_ns = first.now_ns + (tick + i) * qev::rt::kNsPerMs;
      t.epoch_ms = first.epoch_ms + tick + behind_ms;
      const BodySnapshot before = Snap(side);
      step(t);
      if (BodyTravel(Snap(side), before) > 0.0) ++integrated;
    }
  }
  return integrated;
}

// Sleeps until the monotonic time `ns` (MonotonicNs); returns at once when
// it has passed.
inline void SleepUntilNs(int64_t ns) {
  const timespec due{static_cast<time_t>(ns / qev::rt::kNsPerSecond),
                     static_cast<long>(ns % qev::rt::kNsPerSecond)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
}

// Steps a client on a 1 ms grid on the caller's thread, each step handed its
// tick as a pair's task does: the steps a starved thread then runs late,
// back to back, are catch-up steps.
class GridSteps {
 public:
  explicit GridSteps(std::function<void(const StepTime&)> step) : step_(std::move(step)) {}
  // The grid starts again now.
  void Restart() { tick_ = qev::rt::MonotonicNs(); }
  // Runs `n` steps, each at its tick (late ones at once).
  void Run(int n = 1) {
    for (int i = 0; i < n; ++i) {
      step_(StepTime::ForTick(tick_));
      tick_ += qev::rt::kNsPerMs;
      SleepUntilNs(tick_);
    }
  }

 private:
  std::function<void(const StepTime&)> step_;
  int64_t tick_ = qev::rt::MonotonicNs();
};

// Runs `step` on a thread of its own at every tick of a 1 ms grid, as a
// pair's task does: a step that starts late, and the steps of the ticks
// missed meanwhile (run back to back), are handed the time their tick was
// due. Hold(ms) holds the loop up for that long before its next step, as a
// loaded machine or a slow page fault would. The thread runs SCHED_FIFO at
// the priority of a pair's task where the process may (as the pair's task
// does; an ordinary thread on a busy machine falls behind its pace for good,
// which no pair's loop does), and as an ordinary thread elsewhere and in a
// sanitizer build (whose slow steps would keep a real-time thread running
// back to back).
class TickLoop {
 public:
  explicit TickLoop(std::function<void(const StepTime&)> step)
      : step_(std::move(step)), thread_([this] { Run(); }) {}
  ~TickLoop() { Stop(); }
  TickLoop(const TickLoop&) = delete;
  TickLoop& operator=(const TickLoop&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Hold(int ms) {
    hold_start_ns_ = 0;
    hold_resumed_ns_ = 0;
    hold_caught_up_ns_ = 0;
    hold_ms_ = ms;
  }
  // From now on every step is handed a tick `ns` earlier than its own: the
  // loop runs that far behind its pace for good (0: on its pace again).
  void Lag(int64_t ns) { lag_ns_ = ns; }
  uint64_t steps() const { return steps_.load(); }
  // The monotonic times (ns) of the last hold: when the loop stopped, when
  // it ran again (the first of the missed ticks), and when its steps were
  // back on time (0 until then).
  struct HoldTimes {
    int64_t start_ns = 0, resumed_ns = 0, caught_up_ns = 0;
  };
  HoldTimes last_hold() const {
    return {hold_start_ns_.load(), hold_resumed_ns_.load(), hold_caught_up_ns_.load()};
  }

 private:
  void Run() {
    if (!kSanitizerBuild) {
      sched_param p{};
      p.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // refused: stays ordinary
    }
    int64_t tick = qev::rt::MonotonicNs();
    bool catching_up = false;
    while (!stop_) {
      const int hold = hold_ms_.exchange(0);
      if (hold > 0) {
        hold_start_ns_ = qev::rt::MonotonicNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        hold_resumed_ns_ = qev::rt::MonotonicNs();
        catching_up = true;
      }
      const StepTime t = StepTime::ForTick(tick - lag_ns_.load());
      if (catching_up && t.lateness_ns() <= qev::rt::kCatchUpLatenessNs) {
        hold_caught_up_ns_ = t.now_ns;
        catching_up = false;
      }
      step_(t);
      ++steps_;
      tick += qev::rt::kNsPerMs;
      SleepUntilNs(tick);
    }
  }

  std::function<void(const StepTime&)> step_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hold_ms_{0};
  std::atomic<int64_t> lag_ns_{0};
  std::atomic<uint64_t> steps_{0};
  std::atomic<int64_t> hold_start_ns_{0}, hold_resumed_ns_{0}, hold_caught_up_ns_{0};
  std::thread thread_;
};

}  // namespace test
}  // namespace oxbrin
