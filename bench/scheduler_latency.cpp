// Wake-up latency of the scheduler's 1 ms task against a bare SCHED_FIFO
// clock_nanosleep loop, measured in one run on this machine.
//
//   scheduler_latency [seconds per phase, default 30] [task CPU, default -1 (any)]
//
// (a) The scheduler configured like oxbrin::zul::Scheduler (timer thread at
//     the SCHED_FIFO maximum on CPU 1, 1 ms period) with one 1 ms task at
//     priority max-1 on any CPU. Latency = task wake - the deadline of the
//     tick that triggered this run.
// (b) A thread at the SCHED_FIFO maximum on CPU 1 sleeping with
//     clock_nanosleep(TIMER_ABSTIME) to the same 1 ms grid. Latency = wake -
//     deadline.
// Prints "name: value" lines.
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
#include <thread>
#include <vector>

#include "scheduler/nyr_scheduler.h"
#include "scheduler/scheduler_timer.h"

namespace {

constexpr std::int64_t kPeriodNs = 1000000;
constexpr int kCpu = 1;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Summary Summarise(std::vector<std::int64_t> ns) {
  Summary s;
  s.n = ns.size();
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns.size()))) - 1;
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = static_cast<double>(ns.back()) / 1000.0;
  return s;
}

struct SchedResult {
  std::vector<std::int64_t> latency;
  long missed = 0;
};

SchedResult RunScheduler(double seconds, int taskCpu) {
  using namespace oxbrin::scheduler;
  const std::size_t capacity = static_cast<std::size_t>(seconds * 1000.0) + 1000;
  std::vector<std::int64_t> wake(capacity);
  std::int64_t firstDeadline = 0;
  std::atomic<bool> recording{false};
  std::atomic<std::size_t> n{0};

  NyrScheduler s;
  if (s.init(NyrScheduler::Attr{sched_get_priority_max(SCHED_FIFO), kCpu}, 1).value != kGeneralOK) {
    std::fprintf(stderr, "scheduler_latency: the scheduler could not start (real-time privileges?)\n");
    std::exit(1);
  }
  auto* timer = dynamic_cast<SchedulerTimerInternal*>(s.timer().get());
  s.addTask(
      [&] {
        const std::int64_t now = NowNs();
        if (!recording.load(std::memory_order_relaxed)) return;
        const std::size_t i = n.load(std::memory_order_relaxed);
        if (i >= capacity) return;
        if (i == 0) firstDeadline = timer->lastDeadlineNs();
        wake[i] = now;
        n.store(i + 1, std::memory_order_relaxed);
      },
      "StepTeleop[0]", 1, sched_get_priority_max(SCHED_FIFO) - 1, taskCpu);
  if (s.start().value != kGeneralOK) {
    std::fprintf(stderr, "scheduler_latency: the task could not start\n");
    std::exit(1);
  }
  // Let the task settle on the tick grid before recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recording = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recording = false;
  s.stop();  // joins the task thread: its samples are complete
  s.uninit();

  // Every tick triggers the task once, in order, so run i belongs to the
  // deadline i periods after the first recorded run's own deadline. That run
  // read the latest published deadline, which is its own or, if it ran late,
  // a later one: step back whole periods until no run precedes its deadline.
  SchedResult r;
  const std::size_t count = n.load();
  std::int64_t earliest = firstDeadline;
  for (std::size_t i = 0; i < count; ++i) {
    earliest = std::min(earliest, wake[i] - static_cast<std::int64_t>(i) * kPeriodNs);
  }
  if (earliest < firstDeadline) {
    firstDeadline -= ((firstDeadline - earliest + kPeriodNs - 1) / kPeriodNs) * kPeriodNs;
  }
  r.latency.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    r.latency[i] = wake[i] - (firstDeadline + static_cast<std::int64_t>(i) * kPeriodNs);
    if (r.latency[i] >= kPeriodNs) ++r.missed;  // ran after the next tick was due
  }
  return r;
}

SchedResult RunRaw(double seconds) {
  const std::size_t count = static_cast<std::size_t>(seconds * 1000.0);
  std::vector<std::int64_t> lat(count);
  bool ok = true;
  std::thread t([&] {
    sched_param p{};
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(kCpu, &set);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
      ok = false;
      return;
    }
    std::int64_t next = NowNs() + kPeriodNs;
    for (std::size_t i = 0; i < count; ++i) {
      timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      lat[i] = NowNs() - next;
      next += kPeriodNs;
    }
  });
  t.join();
  if (!ok) {
    std::fprintf(stderr, "scheduler_latency: SCHED_FIFO refused for the bare loop\n");
    std::exit(1);
  }
  SchedResult r;
  for (std::int64_t v : lat) r.missed += v >= kPeriodNs;
  r.latency = std::move(lat);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int taskCpu = argc > 2 ? std::atoi(argv[2]) : -1;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: scheduler_latency [seconds per phase]\n");
    return 2;
  }
  mlockall(MCL_CURRENT | MCL_FUTURE);
  const SchedResult sched = RunScheduler(seconds, taskCpu);
  const SchedResult raw = RunRaw(seconds);
  const Summary a = Summarise(sched.latency);
  const Summary b = Summarise(raw.latency);
  std::printf("seconds_per_phase: %.1f\n", seconds);
  std::printf("task_cpu: %d\n", taskCpu);
  std::printf("sched_samples: %zu\n", a.n);
  std::printf("sched_p50_us: %.1f\n", a.p50);
  std::printf("sched_p99_us: %.1f\n", a.p99);
  std::printf("sched_max_us: %.1f\n", a.max);
  std::printf("raw_samples: %zu\n", b.n);
  std::printf("raw_p50_us: %.1f\n", b.p50);
  std::printf("raw_p99_us: %.1f\n", b.p99);
  std::printf("raw_max_us: %.1f\n", b.max);
  std::printf("raw_missed_periods: %ld\n", raw.missed);
  std::printf("missed_periods: %ld\n", sched.missed);
  std::printf("target_sched_p99_us: %.1f\n", 1.5 * b.p99 + 5.0);
  return 0;
}
