// Robot client figures against a simulated control box running in a child
// process, over loopback DDS: construction time, round trip of a cheap
// remote procedure, and the cost of reading the robot states.
// Prints "name: value" lines.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

// Child: hosts the robot until the parent closes its end of the pipe.
int RunSimulator(const std::string& serial, int ready_fd, int stop_fd) {
  oxbrin::sim::SimOptions options;
  options.start_enabled = true;
  oxbrin::sim::SimRobot robot(serial, options);
  const char ok = 1;
  if (write(ready_fd, &ok, 1) != 1) return 1;
  char byte;
  while (read(stop_fd, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool details = argc > 1 && std::string(argv[1]) == "--details";
  const std::string serial = "Tolva4-bench" + std::to_string(getpid());
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    _exit(RunSimulator(serial, ready[1], stop[0]));
  }
  close(ready[1]);
  close(stop[0]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }

  int rc = 0;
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
  }

  close(stop[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}
