// Wake-up latency of the scheduler's 1 ms task against a bare SCHED_FIFO
// clock_nanosleep loop, both measured over the same time window of one run,
// on the same CPU.
//
//   scheduler_latency [seconds, default 30] [task CPU, default: the highest
//                     CPU this process may use; -1: any]
//
// (a) The scheduler configured like oxbrin::zul::Scheduler (timer thread at
//     the SCHED_FIFO maximum on CPU 1, 1 ms period) with one 1 ms task at
//     priority max-1 on the task CPU. Latency = task wake - the deadline of
//     the tick that triggered this run (the task's release time).
// (b) The raw baseline: a thread at the SCHED_FIFO maximum on the task's CPU
//     (any CPU with -1) sleeping with clock_nanosleep(TIMER_ABSTIME) to a 1 ms
//     grid half a period away from the timer's (so it and the task do not
//     wake together). Latency = wake - deadline.
// Both record at the same time and on the same CPU: this machine is shared
// and noisy, and a stall (tens to hundreds of ms here, of the whole machine
// or of one CPU alone) must hit the figure and its baseline alike, or the
// comparison measures the noise. A task woken on one CPU against a bare loop
// on another compares two CPUs: here CPU 1, where every scheduler's timer
// runs, stalled far more often than the others. With -1 both threads may go
// to any CPU, and each run's pair depends on where the stalls fell.
//
// Prints "name: value" lines on standard output, with the bars from the same
// run and their verdicts: scheduler p99 <= 1.5 x raw p99 + 5 us, missed
// periods (runs at least one period late) <= 1.5 x raw missed + 5. Progress
// goes to standard error. timer_max_lag_us and sched_max_timer_lag_us tell
// how far the timer's ticks trailed the task's deadlines, at most and at the
// task's worst wake-up: whether a long stall of the task came from the timer.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "usage.h"
#include "scheduler/nyr_scheduler.h"
#include "scheduler/scheduler_timer.h"

namespace {

using bench::kPeriodNs;
using bench::NowNs;
constexpr int kTimerCpu = 1;

// The highest CPU this process may run on (0 when it cannot tell).
int HighestAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

struct Result {
  std::vector<std::int64_t> latency;
  long missed = 0;
  // Scheduler only: how far the timer's latest tick trailed each run's own
  // deadline when the run started (a run released on time by the task's
  // thread precedes its tick by design: about one period).
  std::vector<std::int64_t> timerLag;
};

// Latency of each recorded run of the task against the deadline of the tick
// that triggered it. Every tick triggers the task once, in order, so run i
// belongs to the deadline i periods after the first recorded run's own
// deadline. That run read the latest published deadline, which is its own
// or, if it ran late, a later one: step back whole periods until no run
// precedes its deadline.
Result TaskLatencies(const std::vector<std::int64_t>& wake,
                     const std::vector<std::int64_t>& published, std::size_t count,
                     std::int64_t firstDeadline) {
  Result r;
  std::int64_t earliest = firstDeadline;
  for (std::size_t i = 0; i < count; ++i) {
    earliest = std::min(earliest, wake[i] - static_cast<std::int64_t>(i) * kPeriodNs);
  }
  if (earliest < firstDeadline) {
    firstDeadline -= ((firstDeadline - earliest + kPeriodNs - 1) / kPeriodNs) * kPeriodNs;
  }
  r.latency.resize(count);
  r.timerLag.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t deadline = firstDeadline + static_cast<std::int64_t>(i) * kPeriodNs;
    r.latency[i] = wake[i] - deadline;
    r.timerLag[i] = deadline - published[i];
  }
  r.missed = bench::LatePeriods(r.latency);
  return r;
}

// Runs both measurements over the same `seconds`; false when refused.
bool Measure(double seconds, int taskCpu, Result* sched, Result* raw) {
  using namespace oxbrin::scheduler;
  const std::size_t capacity = static_cast<std::size_t>(seconds * 1000.0) + 1000;
  std::vector<std::int64_t> wake(capacity);
  std::vector<std::int64_t> published(capacity);
  std::int64_t firstDeadline = 0;
  std::atomic<bool> recording{false};
  std::atomic<std::size_t> n{0};

  NyrScheduler s;
  if (s.init(NyrScheduler::Attr{sched_get_priority_max(SCHED_FIFO), kTimerCpu}, 1).value !=
      kGeneralOK) {
    std::fprintf(stderr, "scheduler_latency: the scheduler could not start (real-time privileges?)\n");
    return false;
  }
  auto* timer = dynamic_cast<SchedulerTimerInternal*>(s.timer().get());
  s.addTask(
      [&] {
        const std::int64_t now = NowNs();
        const std::int64_t d = timer->lastDeadlineNs();
        if (!recording.load(std::memory_order_relaxed)) return;
        const std::size_t i = n.load(std::memory_order_relaxed);
        if (i >= capacity) return;
        if (i == 0) {
          // The latest deadline on the timer's grid at or before this run: a
          // run released on time starts before the timer has published its
          // tick, a late one after later ticks (TaskLatencies steps back).
          firstDeadline = d + ((now - d) / kPeriodNs) * kPeriodNs;
        }
        wake[i] = now;
        published[i] = d;
        n.store(i + 1, std::memory_order_relaxed);
      },
      "StepTeleop[0]", 1, sched_get_priority_max(SCHED_FIFO) - 1, taskCpu);
  if (s.start().value != kGeneralOK) {
    std::fprintf(stderr, "scheduler_latency: the task could not start\n");
    return false;
  }
  // The raw grid: half a period after the timer's, on the task's CPU.
  bench::BareFifoLoop rawLoop(capacity, taskCpu,
                             timer->lastDeadlineNs() + 10 * kPeriodNs + kPeriodNs / 2);
  if (!rawLoop.Start()) {
    std::fprintf(stderr, "scheduler_latency: SCHED_FIFO refused for the bare loop\n");
    return false;
  }
  // Let both settle on their grids before recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recording = true;
  rawLoop.Record(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recording = false;
  rawLoop.Record(false);
  rawLoop.Finish();
  raw->latency = rawLoop.lates_ns();
  raw->missed = bench::LatePeriods(raw->latency);
  s.stop();  // joins the task thread: its samples are complete
  s.uninit();
  *sched = TaskLatencies(wake, published, n.load(), firstDeadline);
  return true;
}

constexpr const char* kUsage =
    "usage: scheduler_latency [SECONDS] [TASK_CPU]\n"
    "  The scheduler's 1 ms task wake-up beside a bare SCHED_FIFO 1 ms loop, both\n"
    "  recorded for SECONDS (0 < SECONDS <= 86400, default 30) on TASK_CPU (-1: any;\n"
    "  default: the highest CPU this process may use).\n";

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  double seconds = 30.0;
  long cpu = -2;
  if (argc > 3 || (argc > 1 && (!bench::ReadNumber(argv[1], 0.0, 86400.0, &seconds) ||
                                !(seconds > 0))) ||
      (argc > 2 && !bench::ReadCount(argv[2], -1, 4095, &cpu))) {
    return bench::UsageError(kUsage);
  }
  const int taskCpu = argc > 2 ? static_cast<int>(cpu) : HighestAllowedCpu();
  FILE* out = bench::TakeStdoutForFigures();
  mlockall(MCL_CURRENT | MCL_FUTURE);
  bench::Progress(
      "scheduler_latency: measuring the scheduler's 1 ms task wake-up and the bare SCHED_FIFO "
      "1 ms loop together for %.1f s (plus about 4 s to start the scheduler) ...",
      seconds);
  Result sched, raw;
  if (!Measure(seconds, taskCpu, &sched, &raw)) return 1;
  const bench::Summary a = bench::Summarise(sched.latency, 1000.0);
  const bench::Summary b = bench::Summarise(raw.latency, 1000.0);
  const double p99Bar = 1.5 * b.p99 + 5.0;
  const double missedBar = 1.5 * static_cast<double>(raw.missed) + 5.0;
  std::fprintf(out, "seconds: %.1f\n", seconds);
  std::fprintf(out, "task_cpu: %d\n", taskCpu);
  std::fprintf(out, "raw_cpu: %d\n", taskCpu);
  std::fprintf(out, "sched_samples: %zu\n", a.n);
  std::fprintf(out, "sched_p50_us: %.1f\n", a.p50);
  std::fprintf(out, "sched_p99_us: %.1f\n", a.p99);
  std::fprintf(out, "sched_max_us: %.1f\n", a.max);
  std::fprintf(out, "raw_samples: %zu\n", b.n);
  std::fprintf(out, "raw_p50_us: %.1f\n", b.p50);
  std::fprintf(out, "raw_p99_us: %.1f\n", b.p99);
  std::fprintf(out, "raw_max_us: %.1f\n", b.max);
  std::fprintf(out, "raw_missed_periods: %ld\n", raw.missed);
  std::fprintf(out, "missed_periods: %ld\n", sched.missed);
  // Where the task's worst wake-up came from: a timer lag there near or
  // beyond the run-ahead limit means the task waited for the timer's posts;
  // a small one, that the task's own thread was held up on its CPU.
  if (!sched.latency.empty()) {
    const auto worst = std::max_element(sched.latency.begin(), sched.latency.end());
    const auto at = static_cast<std::size_t>(worst - sched.latency.begin());
    std::fprintf(out, "timer_max_lag_us: %.1f\n",
                 static_cast<double>(*std::max_element(sched.timerLag.begin(), sched.timerLag.end())) /
                     1000.0);
    std::fprintf(out, "sched_max_timer_lag_us: %.1f\n", static_cast<double>(sched.timerLag[at]) / 1000.0);
  }
  std::fprintf(out, "target_sched_p99_us: %.1f\n", p99Bar);
  std::fprintf(out, "sched_p99_verdict: %s\n", bench::Verdict(a.p99, p99Bar));
  std::fprintf(out, "target_missed_periods: %.1f\n", missedBar);
  std::fprintf(out, "missed_periods_verdict: %s\n",
               bench::Verdict(static_cast<double>(sched.missed), missedBar));
  return 0;
}
