// Runs the scheduler in a child process for the scheduler tests.
//   scheduler_probe construct     constructs a scheduler and reports the outcome
//   scheduler_probe run <s>       runs "StepTeleop[0]" and "StepTeleop[1]" at 1 ms,
//                                 prints "started", then the run counts over <s> seconds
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
      oxbrin::zul::Scheduler s;
      s.AddTask([&] { ++runs0; }, "StepTeleop[0]", 1, s.max_priority(), -1);
      s.AddTask([&] { ++runs1; }, "StepTeleop[1]", 1, s.max_priority() - 1, -1);
      s.Start();
      std::cout << "started" << std::endl;
      const double t0 = oxbrin::base::_Clock_CurrentTime();
      const long a0 = runs0, b0 = runs1;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double t1 = oxbrin::base::_Clock_CurrentTime();
      const long a1 = runs0, b1 = runs1;
      // Both tasks run once per tick from the same first one: their counts
      // agree whenever neither is held up (a stall only delays that).
      bool agree = false;
      for (int i = 0; i < 10000 && !agree; ++i) {
        agree = std::labs(runs1.load() - runs0.load()) <= 2;
        if (!agree) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      s.Stop();
      std::cout << "window_ms: " << (t1 - t0) * 1000.0 << "\nruns0: " << (a1 - a0)
                << "\nruns1: " << (b1 - b0) << "\nagree: " << (agree ? 1 : 0) << std::endl;
    }
    std::cout << "pid: " << getpid() << std::endl;
    return 0;
  }
  std::cerr << "usage: scheduler_probe construct | run <seconds>" << std::endl;
  return 2;
}
