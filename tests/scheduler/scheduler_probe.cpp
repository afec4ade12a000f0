// Runs the scheduler in a child process for the scheduler tests.
//   scheduler_probe construct     constructs a scheduler and reports the outcome
//   scheduler_probe run <s>       runs "StepTeleop[0]" and "StepTeleop[1]" at 1 ms,
//                                 prints "started", then after <s> seconds whether
//                                 the runs kept to the 1 ms grid and agree
//   scheduler_probe hold <s>      prints "pid: <pid>", runs the same two tasks,
//                                 prints "started" and waits <s> seconds to be
//                                 killed
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/time_utils.h"
#include "scheduler/scheduler.h"
#include "test_support.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "construct") {
    try {
      oxbrin::zul::Scheduler s;
      std::cout << "constructed" << std::endl;
      return 0;
    } catch (const std::runtime_error& e) {
      std::cout << "runtime_error: " << e.what() << std::endl;
      return 3;
    } catch (const std::exception& e) {
      std::cout << "exception: " << e.what() << std::endl;
      return 4;
    }
  }
  if (mode == "run" && argc > 2) {
    const double seconds = std::atof(argv[2]);
    std::atomic<long> runs0{0}, runs1{0};
    {
      const double builtAt = oxbrin::base::_Clock_CurrentTime();
      oxbrin::zul::Scheduler s;
      s.AddTask([&] { ++runs0; }, "StepTeleop[0]", 1, s.max_priority(), -1);
      s.AddTask([&] { ++runs1; }, "StepTeleop[1]", 1, s.max_priority() - 1, -1);
      s.Start();
      std::cout << "started" << std::endl;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      // One run per tick and task, however late the machine runs them.
      const std::string grid0 = RunsKeepToTheGrid([&] { return runs0.load(); }, 1.0, builtAt);
      const std::string grid1 = RunsKeepToTheGrid([&] { return runs1.load(); }, 1.0, builtAt);
      // Both tasks run once per tick from the same first one: their counts
      // agree whenever neither is held up (a stall only delays that).
      const bool agree = WaitFor([&] { return std::labs(runs1.load() - runs0.load()) <= 2; },
                                 std::chrono::seconds(30));
      s.Stop();
      std::cout << "grid0: " << (grid0.empty() ? "ok" : grid0) << "\ngrid1: "
                << (grid1.empty() ? "ok" : grid1) << "\nagree: " << (agree ? 1 : 0) << std::endl;
    }
    std::cout << "pid: " << getpid() << std::endl;
    return 0;
  }
  if (mode == "hold" && argc > 2) {
    std::cout << "pid: " << getpid() << std::endl;
    oxbrin::zul::Scheduler s;
    s.AddTask([] {}, "StepTeleop[0]", 1, s.max_priority(), -1);
    s.AddTask([] {}, "StepTeleop[1]", 1, s.max_priority() - 1, -1);
    s.Start();
    std::cout << "started" << std::endl;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    return 0;
  }
  std::cerr << "usage: scheduler_probe construct | run <seconds> | hold <seconds>" << std::endl;
  return 2;
}
