#pragma once
// What the benchmarks share besides their output (figures.h) and their raw
// socket baselines (raw_links.h): the monotonic clock, the statistics of
// their figures, the 1 ms grid, and the bare SCHED_FIFO 1 ms loop that a
// loop's figures are set beside.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

constexpr std::int64_t kPeriodNs = 1000000;  // the loops' 1 ms period

// CLOCK_MONOTONIC in nanoseconds.
inline std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The q-quantile by nearest rank (the smallest value with at least q of the
// values at or below it); NaN without values.
template <typename T>
double Quantile(std::vector<T> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return static_cast<double>(v[std::min(rank == 0 ? 0 : rank - 1, v.size() - 1)]);
}

// The mean; NaN without values.
template <typename T>
double Mean(const std::vector<T>& v) {
  if (v.empty()) return NAN;
  double s = 0.0;
  for (const T& x : v) s += static_cast<double>(x);
  return s / static_cast<double>(v.size());
}

// The lowest and highest quantiles the figures quote, with the count and the
// maximum; all zero without values. `unit`: the values are divided by it
// (1000 turns ns into us).
struct Summary {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

template <typename T>
Summary Summarise(const std::vector<T>& v, double unit = 1.0) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  s.p50 = Quantile(v, 0.50) / unit;
  s.p99 = Quantile(v, 0.99) / unit;
  s.max = static_cast<double>(*std::max_element(v.begin(), v.end())) / unit;
  return s;
}

// Lateness (ns) of each run against its tick, from the runs' start times
// (ns): every tick starts one run, in order, so run i belongs to the tick i
// periods after the first run's; the grid is put where no run precedes its
// tick.
inline std::vector<std::int64_t> LatenessOnGrid(const std::vector<std::int64_t>& starts) {
  if (starts.empty()) return {};
  std::vector<std::int64_t> late(starts.size());
  std::int64_t grid = starts[0];
  for (std::size_t i = 0; i < starts.size(); ++i) {
    grid = std::min(grid, starts[i] - static_cast<std::int64_t>(i) * kPeriodNs);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    late[i] = starts[i] - grid - static_cast<std::int64_t>(i) * kPeriodNs;
  }
  return late;
}

// Runs a period or more late (lateness in ns): each ran after the next tick
// was due.
inline long LatePeriods(const std::vector<std::int64_t>& lates) {
  long missed = 0;
  for (std::int64_t v : lates) missed += v >= kPeriodNs;
  return missed;
}

// Runs (start times, ns) that started one period or more after their tick.
inline long MissedPeriods(const std::vector<std::int64_t>& starts) {
  return LatePeriods(LatenessOnGrid(starts));
}

// Sleeps until `deadline_ns` on CLOCK_MONOTONIC (absolute, interruptions
// resumed).
inline void SleepUntilNs(std::int64_t deadline_ns) {
  const timespec ts{static_cast<time_t>(deadline_ns / 1000000000),
                    static_cast<long>(deadline_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Calls f(i) for i in 0..n-1, each on the next deadline of a 1 ms grid that
// starts at `first_deadline_ns` (by default one period from now).
template <typename F>
void EveryMillisecond(int n, F f, std::int64_t first_deadline_ns = NowNs() + kPeriodNs) {
  std::int64_t next = first_deadline_ns;
  for (int i = 0; i < n; ++i, next += kPeriodNs) {
    SleepUntilNs(next);
    f(i);
  }
}

// A thread that wakes on a grid of `period_ns` with
// clock_nanosleep(TIMER_ABSTIME) and calls body() after each wake-up until
// stopped, at SCHED_FIFO `priority`, pinned to `cpu` unless it is -1.
class FifoLoop {
 public:
  FifoLoop(int priority, int cpu, std::int64_t period_ns, std::function<void()> body)
      : priority_(priority), cpu_(cpu), period_(period_ns), body_([b = std::move(body)](std::int64_t) { b(); }) {}
  // A body told the time its tick was due (ns, CLOCK_MONOTONIC), as the
  // scheduler tells its tasks: after a stall the missed ticks run back to
  // back, each with its own tick.
  FifoLoop(int priority, int cpu, std::int64_t period_ns, std::function<void(std::int64_t)> body)
      : priority_(priority), cpu_(cpu), period_(period_ns), body_(std::move(body)) {}
  ~FifoLoop() { Stop(); }
  FifoLoop(const FifoLoop&) = delete;
  FifoLoop& operator=(const FifoLoop&) = delete;

  // Starts the loop with its first wake-up at `first_deadline_ns`. Whether
  // the thread got SCHED_FIFO (and its CPU); refused with `require_fifo`,
  // there is no thread.
  bool Start(std::int64_t first_deadline_ns, bool require_fifo = true) {
    std::atomic<int> ok{-1};
    thread_ = std::thread([this, &ok, first_deadline_ns, require_fifo] {
      sched_param p{};
      p.sched_priority = priority_;
      bool rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
      if (rt && cpu_ >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        rt = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
      }
      ok = rt ? 1 : 0;
      if (!rt && require_fifo) return;
      for (std::int64_t next = first_deadline_ns; !done_.load(std::memory_order_relaxed);
           next += period_) {
        SleepUntilNs(next);
        body_(next);
      }
    });
    while (ok.load() < 0) std::this_thread::yield();
    fifo_ = ok.load() == 1;
    if (!fifo_ && require_fifo) thread_.join();
    return fifo_;
  }
  // Stops the loop and joins its thread.
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool fifo() const { return fifo_; }

 private:
  int priority_;
  int cpu_;
  std::int64_t period_;
  std::function<void(std::int64_t)> body_;
  bool fifo_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The bare loop: a thread at the SCHED_FIFO maximum on `cpu` sleeping with
// clock_nanosleep(TIMER_ABSTIME) to a 1 ms grid that starts at
// `first_deadline_ns`, recording each wake-up (time and lateness) while
// recording is on, up to `capacity` of them.
class BareFifoLoop {
 public:
  BareFifoLoop(std::size_t capacity, int cpu, std::int64_t first_deadline_ns)
      : wakes_(capacity),
        lates_(capacity),
        first_(first_deadline_ns),
        next_(first_deadline_ns),
        loop_(sched_get_priority_max(SCHED_FIFO), cpu, kPeriodNs, [this] { OnWake(); }) {}

  // False (and no thread) when SCHED_FIFO or the CPU is refused.
  bool Start() { return loop_.Start(first_); }
  void Record(bool on) { recording_.store(on); }
  // Stops the loop; the wake-ups recorded, in order.
  void Finish() {
    loop_.Stop();
    wakes_.resize(n_);
    lates_.resize(n_);
  }
  const std::vector<std::int64_t>& wakes_ns() const { return wakes_; }
  const std::vector<std::int64_t>& lates_ns() const { return lates_; }

 private:
  void OnWake() {
    const std::int64_t now = NowNs();
    if (recording_.load(std::memory_order_relaxed) && n_ < wakes_.size()) {
      wakes_[n_] = now;
      lates_[n_] = now - next_;
      ++n_;
    }
    next_ += kPeriodNs;
  }

  std::vector<std::int64_t> wakes_;
  std::vector<std::int64_t> lates_;
  std::size_t n_ = 0;
  std::int64_t first_;
  std::int64_t next_;  // the deadline of the wake-up in progress
  std::atomic<bool> recording_{false};
  FifoLoop loop_;  // last: stopped (by its destructor) before the members it writes go
};

// Steps recorded by a loop's step observer (its start and its cost, ns), up
// to the capacity given; one thread adds, another reads once it is done.
struct StepRecord {
  std::vector<std::int64_t> start_ns, cost_ns;
  std::atomic<std::size_t> n{0};

  void Reset(std::size_t capacity) {
    start_ns.assign(capacity, 0);
    cost_ns.assign(capacity, 0);
    n = 0;
  }
  // One step that ended at `end_ns` after `cost_ns`.
  void Add(std::int64_t end_ns, std::int64_t step_ns) {
    const std::size_t i = n.load(std::memory_order_relaxed);
    if (i >= start_ns.size()) return;
    start_ns[i] = end_ns - step_ns;
    cost_ns[i] = step_ns;
    n.store(i + 1, std::memory_order_release);
  }
  std::vector<std::int64_t> starts() const { return Head(start_ns); }
  std::vector<std::int64_t> costs() const { return Head(cost_ns); }

 private:
  std::vector<std::int64_t> Head(const std::vector<std::int64_t>& v) const {
    return {v.begin(), v.begin() + static_cast<long>(n.load(std::memory_order_acquire))};
  }
};

}  // namespace bench
