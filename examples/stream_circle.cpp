// Brings up a simulated robot the way a user brings up a real one and streams
// a small horizontal circle with its TCP at 1 kHz in real-time Cartesian mode,
// then prints how closely the robot followed. Exit code 0: the circle was
// streamed and the TCP followed it (within a quarter of the radius of the
// point sent on average); 1 otherwise.
//
//   stream_circle [seconds, default 10] [radius in m, default 0.02]
//
// Steps: start the simulated control box (in this process, on loopback DDS),
// connect to the robot by serial number, enable it, wait until it is
// operational, zero its force-torque sensor with the "ZeroFTSensor"
// primitive, switch to RT_CARTESIAN_MOTION_FORCE and stream the circle from a
// 1 ms task of the real-time scheduler (a plain clock_nanosleep loop where
// SCHED_FIFO is refused).

#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "robot/robot.h"
#include "scheduler/scheduler.h"
#include "sim/sim_robot.h"
#include "usage.h"

namespace {

using oxbrin::zul::Mode;
using oxbrin::zul::Robot;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr double kCirclePeriod = 4.0;  // s per turn

bool WaitFor(const std::function<bool()>& done, double timeout_s) {
  const auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One control cycle after another: the circle's next point, the error of the
// measured TCP position against the point sent one cycle before.
class CircleStreamer {
 public:
  CircleStreamer(Robot& robot, double radius) : robot_(robot), radius_(radius) {
    const auto& p = robot_.states().tcp_pose;
    for (std::size_t i = 0; i < 7; ++i) start_[i] = p[i];
    last_target_ = start_;
  }

  void Step() {
    if (failed_) return;
    try {
      const auto& measured = robot_.states().tcp_pose;
      if (cycles_ > 0) {
        const double dx = measured[0] - last_target_[0];
        const double dy = measured[1] - last_target_[1];
        const double dz = measured[2] - last_target_[2];
        const double e = std::sqrt(dx * dx + dy * dy + dz * dz);
        error_sum_ += e;
        error_max_ = std::max(error_max_, e);
        ++samples_;
      }
      // Starts where the TCP is and goes round in the horizontal plane.
      const double phase = 2.0 * kPi * static_cast<double>(cycles_) * 1e-3 / kCirclePeriod;
      std::array<double, 7> target = start_;
      target[0] += radius_ * (std::cos(phase) - 1.0);
      target[1] += radius_ * std::sin(phase);
      robot_.StreamCartesianMotionForce(target);
      last_target_ = target;
      const auto now = Clock::now();
      if (cycles_ == 0) first_ = now;
      last_ = now;
      ++cycles_;
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu_);
      error_text_ = e.what();
      failed_ = true;
    }
  }

  bool failed() const { return failed_; }
  std::string error_text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_text_;
  }
  uint64_t cycles() const { return cycles_; }
  double mean_error() const { return samples_ ? error_sum_ / static_cast<double>(samples_) : 0.0; }
  double max_error() const { return error_max_; }
  double streamed_seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }

 private:
  Robot& robot_;
  const double radius_;
  std::array<double, 7> start_{};
  std::array<double, 7> last_target_{};
  std::atomic<uint64_t> cycles_{0};
  uint64_t samples_ = 0;
  double error_sum_ = 0.0;
  double error_max_ = 0.0;
  Clock::time_point first_{}, last_{};
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  std::string error_text_;
};

// Runs step every 1 ms for `seconds`: on the real-time scheduler when it may,
// else on this thread with absolute-time sleeps.
void RunAt1kHz(CircleStreamer& streamer, double seconds) {
  try {
    oxbrin::zul::Scheduler scheduler;
    scheduler.AddTask([&streamer] { streamer.Step(); }, "StreamCircle", 1,
                      scheduler.max_priority(), -1);
    std::printf("Streaming on the real-time scheduler (1 ms task, SCHED_FIFO) ...\n");
    std::fflush(stdout);
    scheduler.Start();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !streamer.failed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    scheduler.Stop();
    for (const auto& task : scheduler.task_statistics()) {
      std::printf("  task %s: %llu runs, wake latency avg %.1f us max %.1f us\n",
                  task.name.c_str(), static_cast<unsigned long long>(task.latency.count),
                  task.latency.avg * 1e6, task.latency.max * 1e6);
    }
    return;
  } catch (const std::runtime_error& e) {
    if (streamer.cycles() > 0) throw;
    std::printf("Real-time scheduler refused (%s); streaming from a plain 1 ms loop\n", e.what());
  }
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const auto cycles = static_cast<uint64_t>(seconds * 1000.0);
  for (uint64_t i = 0; i < cycles && !streamer.failed(); ++i) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    streamer.Step();
  }
}

int Run(double seconds, double radius) {
  const std::string serial = "Tolva4s-DEMO" + std::to_string(getpid());
  std::printf("Starting the simulated control box for robot [%s] ...\n", serial.c_str());
  oxbrin::sim::SimRobot box(serial);  // as a real box: not enabled until asked

  // Not verbose: a timeliness warning would be printed on every 1 ms cycle.
  Robot robot(serial, {"127.0.0.1"});
  std::printf("Connected: %s, %llu degrees of freedom, force sensor %s\n",
              robot.info().model_name.c_str(), static_cast<unsigned long long>(robot.info().DoF),
              robot.info().ft_sensor_fitted ? "fitted" : "absent");

  robot.Enable();
  if (!WaitFor([&] { return robot.operational(); }, 10.0)) {
    std::fprintf(stderr, "Robot did not become operational: %s\n",
                 oxbrin::zul::OperationalStatusStr[static_cast<int>(robot.operational_status())]
                     .c_str());
    return 1;
  }
  std::printf("Robot enabled and operational\n");

  robot.SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  robot.ExecutePrimitive("ZeroFTSensor", {}, /*block_until_started=*/true);
  const bool zeroed = WaitFor(
      [&] {
        const auto states = robot.primitive_states();
        const auto it = states.find("terminated");
        return it != states.end() && std::holds_alternative<int>(it->second) &&
               std::get<int>(it->second) == 1;
      },
      10.0);
  if (!zeroed) {
    std::fprintf(stderr, "Force-torque sensor zeroing did not finish\n");
    return 1;
  }
  std::printf("Force-torque sensor zeroed\n");

  robot.SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  if (!WaitFor([&] { return robot.mode() == Mode::RT_CARTESIAN_MOTION_FORCE; }, 5.0)) {
    std::fprintf(stderr, "Robot did not enter RT_CARTESIAN_MOTION_FORCE\n");
    return 1;
  }
  std::printf("Streaming a circle of radius %.3f m (%.1f s per turn) for %.1f s ...\n", radius,
              kCirclePeriod, seconds);
  std::fflush(stdout);

  CircleStreamer streamer(robot, radius);
  RunAt1kHz(streamer, seconds);
  robot.Stop();
  std::printf("Robot stopped (IDLE)\n");

  if (streamer.failed()) {
    std::fprintf(stderr, "Streaming stopped: %s\n", streamer.error_text().c_str());
    return 1;
  }
  std::printf("\nStreamed %llu commands in %.2f s\n",
              static_cast<unsigned long long>(streamer.cycles()), streamer.streamed_seconds());
  std::printf("TCP tracking error: mean %.3f mm, max %.3f mm\n", streamer.mean_error() * 1e3,
              streamer.max_error() * 1e3);
  // The box uses the newest command once per 1 ms cycle of its own clock, which
  // this loop's clock is not synchronised with: a command overtaken by the
  // next one within a cycle counts as late there.
  std::printf("Commands the box counted as late: %llu (its 1 ms cycle and this loop's are not "
              "synchronised)\n",
              static_cast<unsigned long long>(box.snapshot().timeliness_failures));
  // A TCP that stood still would be up to a diameter away from the point sent.
  const bool followed = streamer.cycles() > 0 && streamer.mean_error() <= 0.25 * radius;
  std::printf("The TCP followed the circle: %s\n", followed ? "yes" : "NO");
  return followed ? 0 : 1;
}

constexpr const char* kUsage = "usage: stream_circle [seconds > 0] [radius in m, (0, 0.2]]\n";

// The whole text as a number in (low, high]; otherwise false after a line
// that names the argument and what it got.
bool ParseArg(const char* name, const char* text, double low, double high, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !(v > low) || !(v <= high)) {
    std::fprintf(stderr, "stream_circle: %s must be a number in (%g, %g], got \"%s\"\n", name, low,
                 high, text);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  double radius = 0.02;
  if (oxbrin_examples::PrintedHelp(argc, argv, kUsage)) return 0;
  if (argc > 3) {
    std::fprintf(stderr, "stream_circle: too many arguments\n%s", kUsage);
    return 2;
  }
  if ((argc > 1 && !ParseArg("seconds", argv[1], 0.0, 86400.0, &seconds)) ||
      (argc > 2 && !ParseArg("radius", argv[2], 0.0, 0.2, &radius))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return Run(seconds, radius);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_circle: %s\n", e.what());
    return 1;
  }
}
