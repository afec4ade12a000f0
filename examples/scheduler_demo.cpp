// Runs the real-time scheduler with two 1 ms tasks for a few seconds and
// prints their wake latency and time cost. Exit code 0: every task ran in
// most of the periods (at least half of them); 1 otherwise.
//
//   scheduler_demo [seconds, default 5]
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "scheduler/scheduler.h"
#include "usage.h"

namespace {

// A little arithmetic, standing in for a control step.
double Work(int n) {
  double acc = 0.0;
  for (int i = 1; i <= n; ++i) acc += std::sin(i * 0.001) * std::cos(i * 0.002);
  return acc;
}

// The statistics are held in seconds and scaled by 1e6 for print, so 0.00005 shows as 50.0 us.
void PrintRow(const char* what, const oxbrin::zul::TimeStatistics& s) {
  std::printf("    %-10s min %8.1f us   avg %8.1f us   max %8.1f us\n", what, s.min * 1e6,
              s.avg * 1e6, s.max * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] = "usage: scheduler_demo [seconds > 0]\n";
  if (oxbrin_examples::PrintedHelp(argc, argv, kUsage)) return 0;
  double seconds = 5.0;
  if (argc > 2) {
    std::fprintf(stderr, "scheduler_demo: too many arguments\n%s", kUsage);
    return 2;
  }
  if (argc > 1) {
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale ERANGE would reject a
    // good number.
    errno = 0;
    seconds = std::strtod(argv[1], &end);
    // An empty argument leaves end at its start, and "5s" leaves it on the 's'; both are refused.
    // NaN parses as a number but fails every comparison, which is why the test is !(seconds > 0)
    // and not seconds <= 0.
    if (end == argv[1] || *end != '\0' || errno == ERANGE || !(seconds > 0) || seconds > 86400) {
      std::fprintf(stderr,
                   "scheduler_demo: seconds must be a number in (0, 86400], got \"%s\"\n%s",
                   argv[1], kUsage);
      return 2;
    }
  }
  // Declared before the scheduler so that it outlives the tasks that hold a reference to it. Both
  // tasks store here, hence the atomic; which result remains at the end does not matter.
  std::atomic<double> sink{0.0};
  try {
    std::printf("Starting the scheduler (1 ms timer on CPU 1, SCHED_FIFO) ...\n");
    std::fflush(stdout);
    oxbrin::zul::Scheduler scheduler;
    for (int i = 0; i < 2; ++i) {
      // The longer task gets the top priority and the shorter one the priority just below it.
      const int work = i == 0 ? 2000 : 500;
      scheduler.AddTask([&sink, work] { sink = Work(work); }, "StepTeleop[" + std::to_string(i) + "]",
                        1, scheduler.max_priority() - i, -1);
    }
    scheduler.Start();
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("Running %zu tasks every 1 ms for %.1f s ...\n", scheduler.num_tasks(), seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    scheduler.Stop();
    // Taken after Stop(), so the time spent stopping counts towards the expected periods too.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("\nTask statistics after %.2f s (about %.0f periods):\n", elapsed, elapsed * 1000.0);
    // Without tasks the loop below would check nothing, so that case starts out as a failure.
    bool ran = scheduler.num_tasks() > 0;
    for (const auto& task : scheduler.task_statistics()) {
      // At 1000 periods per second, 5.00 s elapsed asks for at least 2500 runs of each task; one
      // task short of that fails the whole run.
      ran = ran && static_cast<double>(task.latency.count) >= 0.5 * elapsed * 1000.0;
      std::printf("  %s: %llu runs\n", task.name.c_str(),
                  static_cast<unsigned long long>(task.latency.count));
      PrintRow("latency", task.latency);
      PrintRow("time cost", task.time_cost);
    }
    std::printf("\n(latency: from the timer's trigger to the task's wake-up; time cost: one run)\n");
    std::printf("Every task ran in most periods: %s\n", ran ? "yes" : "NO");
    if (!ran) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scheduler_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
