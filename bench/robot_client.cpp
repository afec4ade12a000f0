// Robot client figures against a simulated control box running in a child
// process, over loopback DDS: construction time, round trip of a cheap
// remote procedure, the cost of reading the robot states, the time of a mode
// switch, and a 1 kHz streaming loop: the cost of one stream call, commands
// lost on the way, and the time from the box stamping a state to the box
// receiving the command built from it (state_age_at_read: how old the
// state already was when the loop read it, i.e. the box-to-client leg).
// The box's threads and the loop run SCHED_FIFO where allowed; --rt-client
// runs every client thread (DDS receive threads included) SCHED_FIFO too.
// --details lists the slowest remote calls.
// Prints "name: value" lines.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "sim/sim_robot.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The streaming loop echoes the server time of the state it read in the
// command's Cartesian acceleration, which the box ignores in this mode:
// seconds modulo kStampWrap, microseconds, nanoseconds (each exact in a
// float); element 3 marks the command as one of the loop's.
constexpr int64_t kStampWrap = 100000;

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Box side: arrival time minus the echoed stamp, for each marked command.
struct RoundTrips {
  std::mutex mu;
  std::vector<double> us;
  uint64_t received = 0;

  void OnCommand(const zul_msgs::msg::MotionCommands& m) {
    const int64_t now = WallNs();
    const auto& a = m.cartesian_commands().acceleration();
    if (a[3] != 1.0f) return;
    const int64_t stamp = static_cast<int64_t>(a[0]) * 1000000000 +
                          static_cast<int64_t>(a[1]) * 1000 + static_cast<int64_t>(a[2]);
    const int64_t wrap = kStampWrap * 1000000000;
    int64_t rtt = (now % wrap) - stamp;
    if (rtt < 0) rtt += wrap;
    std::lock_guard<std::mutex> lock(mu);
    ++received;
    us.push_back(static_cast<double>(rtt) * 1e-3);
  }
};

// Child: hosts the robot until the parent closes its end of the pipe, then
// reports the round trips it measured on result_fd.
int RunSimulator(const std::string& serial, int ready_fd, int stop_fd, int result_fd) {
  // A control box runs its loop in real time: the box's threads (created
  // below, inheriting this policy) get SCHED_FIFO where it is allowed.
  sched_param rt{};
  rt.sched_priority = 70;
  sched_setscheduler(0, SCHED_FIFO, &rt);
  oxbrin::sim::SimOptions options;
  options.start_enabled = true;
  oxbrin::sim::SimRobot robot(serial, options);
  RoundTrips trips;
  trips.us.reserve(100000);
  robot.SetMotionCommandHook(
      [&trips](const zul_msgs::msg::MotionCommands& m) { trips.OnCommand(m); });
  const char ok = 1;
  if (write(ready_fd, &ok, 1) != 1) return 1;
  char byte;
  while (read(stop_fd, &byte, 1) > 0) {
  }
  robot.SetMotionCommandHook({});
  std::string report;
  {
    std::lock_guard<std::mutex> lock(trips.mu);
    const bool any = !trips.us.empty();
    report = std::to_string(trips.received) + " " +
             std::to_string(any ? Percentile(trips.us, 0.50) : 0.0) + " " +
             std::to_string(any ? Percentile(trips.us, 0.99) : 0.0) + " " +
             std::to_string(any ? *std::max_element(trips.us.begin(), trips.us.end()) : 0.0) +
             "\n";
  }
  if (write(result_fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
    return 1;
  }
  return 0;
}

void AddNs(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool details = false, rt_client = false;
  for (int i = 1; i < argc; ++i) {
    details = details || std::string(argv[i]) == "--details";
    rt_client = rt_client || std::string(argv[i]) == "--rt-client";
  }
  const std::string serial = "Tolva4-bench" + std::to_string(getpid());
  int ready[2], stop[2], result[2];
  if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(result) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    close(result[0]);
    _exit(RunSimulator(serial, ready[1], stop[0], result[1]));
  }
  close(ready[1]);
  close(stop[0]);
  close(result[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }

  int rc = 0;
  if (rt_client) {
    // Every thread of the client, its DDS receive threads included, in real
    // time as well (they inherit the policy from here).
    sched_param rt{};
    rt.sched_priority = 60;
    std::printf("client_sched_fifo: %d\n", sched_setscheduler(0, SCHED_FIFO, &rt) == 0 ? 1 : 0);
  }
  {
    const auto t0 = Clock::now();
    oxbrin::zul::Robot robot(serial, {"127.0.0.1"});
    const double construct_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("construct_ms: %.1f\n", construct_ms);

    auto& ops = robot.impl().client->operations_rpc();
    std::vector<double> rtt_ms;
    rtt_ms.reserve(1000);
    std::string version;
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
      const auto t = Clock::now();
      if (ops.RequestServerVersion(version).value != kGeneralOK) ++failures;
      rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::printf("rpc_rtt_p50_ms: %.3f\n", Percentile(rtt_ms, 0.50));
    std::printf("rpc_rtt_p99_ms: %.3f\n", Percentile(rtt_ms, 0.99));
    std::printf("rpc_rtt_max_ms: %.3f\n", *std::max_element(rtt_ms.begin(), rtt_ms.end()));
    std::printf("rpc_failures: %d\n", failures);
    if (details) {
      std::vector<double> sorted = rtt_ms;
      std::sort(sorted.begin(), sorted.end());
      std::printf("# slowest calls (ms):");
      for (std::size_t i = sorted.size() - 20; i < sorted.size(); ++i) std::printf(" %.2f", sorted[i]);
      std::printf("\n# calls above 1 ms at index:");
      for (std::size_t i = 0; i < rtt_ms.size(); ++i) {
        if (rtt_ms[i] > 1.0) std::printf(" %zu", i);
      }
      std::printf("\n");
    }

    std::vector<double> read_us;
    read_us.reserve(20000);
    const uint64_t dof = robot.info().DoF;
    for (int i = 0; i < 20000; ++i) {
      const auto t = Clock::now();
      const oxbrin::zul::RobotStates s = robot.states();
      read_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      if (s.link_position.size() != dof) rc = 2;
    }
    std::printf("states_read_p50_us: %.2f\n", Percentile(read_us, 0.50));
    std::printf("states_read_p99_us: %.2f\n", Percentile(read_us, 0.99));

    // Mode switches between two real-time modes: through IDLE, with the wait
    // for the arm to rest (at least one 10 ms reading).
    using oxbrin::zul::Mode;
    // SwitchMode returns once the robot accepted; the reported mode follows
    // on the state stream, and the next switch starts from it.
    auto await_mode = [&robot](Mode m) {
      while (robot.mode() != m) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    robot.SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
    await_mode(Mode::RT_CARTESIAN_MOTION_FORCE);
    std::vector<double> switch_ms;
    for (int i = 0; i < 10; ++i) {
      const Mode target = i % 2 ? Mode::RT_CARTESIAN_MOTION_FORCE : Mode::RT_JOINT_IMPEDANCE;
      const auto t = Clock::now();
      robot.SwitchMode(target);
      switch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      await_mode(target);
    }
    std::printf("mode_switch_ms: %.1f\n", Percentile(switch_ms, 0.50));
    std::printf("mode_switch_max_ms: %.1f\n", *std::max_element(switch_ms.begin(), switch_ms.end()));

    // 1 kHz loop: read the latest state, stream a command echoing its stamp.
    // The loop's phase is set just after a state arrives, as a control loop
    // woken by the robot's states would be.
    sched_param rt{};
    rt.sched_priority = 80;
    const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    const auto& p = robot.states().tcp_pose;
    const std::array<double, 7> hold{p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
    auto stamp_of = [](const oxbrin::zul::RobotStates& s) {
      return static_cast<int64_t>(s.server_time.sec) * 1000000000 + s.server_time.nanosec;
    };
    const int64_t first = stamp_of(robot.states());
    while (stamp_of(robot.states()) == first) {
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    AddNs(next, 200000);
    const int cycles = 10000;
    std::vector<double> call_us, age_us;
    call_us.reserve(cycles);
    age_us.reserve(cycles);
    uint64_t sent = 0;
    for (int i = 0; i < cycles; ++i) {
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      AddNs(next, 1000000);
      const oxbrin::zul::RobotStates s = robot.states();
      age_us.push_back(static_cast<double>(WallNs() - stamp_of(s)) * 1e-3);
      const int64_t sec = static_cast<int64_t>(s.server_time.sec) % kStampWrap;
      const std::array<double, 6> echo{static_cast<double>(sec),
                                       static_cast<double>(s.server_time.nanosec / 1000),
                                       static_cast<double>(s.server_time.nanosec % 1000), 1.0, 0.0,
                                       0.0};
      const auto t = Clock::now();
      robot.StreamCartesianMotionForce(hold, {}, {}, echo);
      call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      ++sent;
    }
    rt.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &rt);
    std::printf("stream_call_p50_us: %.2f\n", Percentile(call_us, 0.50));
    std::printf("stream_call_p99_us: %.2f\n", Percentile(call_us, 0.99));
    std::printf("stream_loop_sched_fifo: %d\n", fifo ? 1 : 0);
    std::printf("state_age_at_read_p50_us: %.1f\n", Percentile(age_us, 0.50));
    std::printf("state_age_at_read_p99_us: %.1f\n", Percentile(age_us, 0.99));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    robot.Stop();

    close(stop[1]);
    stop[1] = -1;
    char text[256] = {};
    std::size_t got = 0;
    ssize_t n;
    while (got < sizeof(text) - 1 && (n = read(result[0], text + got, sizeof(text) - 1 - got)) > 0) {
      got += static_cast<std::size_t>(n);
    }
    unsigned long long received = 0;
    double p50 = 0, p99 = 0, max = 0;
    if (std::sscanf(text, "%llu %lf %lf %lf", &received, &p50, &p99, &max) != 4) {
      std::fprintf(stderr, "no round-trip report from the simulator\n");
      rc = 3;
    }
    std::printf("state_to_command_p50_us: %.1f\n", p50);
    std::printf("state_to_command_p99_us: %.1f\n", p99);
    std::printf("state_to_command_max_us: %.1f\n", max);
    std::printf("commands_sent: %llu\n", static_cast<unsigned long long>(sent));
    std::printf("lost_commands: %lld\n",
                static_cast<long long>(sent) - static_cast<long long>(received));
  }

  if (stop[1] >= 0) close(stop[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}
