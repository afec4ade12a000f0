#pragma once
// What the benchmarks share besides their output (figures.h): the monotonic
// clock, the statistics of their figures, and the bare SCHED_FIFO 1 ms loop
// that a loop's figures are set beside.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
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

// Runs (start times, ns) that started one period or more after their tick.
// Run i belongs to the tick i periods after the first run's; the grid is put
// where no run precedes its tick.
inline long MissedPeriods(const std::vector<std::int64_t>& starts) {
  if (starts.empty()) return 0;
  std::int64_t grid = starts[0];
  for (std::size_t i = 0; i < starts.size(); ++i) {
    grid = std::min(grid, starts[i] - static_cast<std::int64_t>(i) * kPeriodNs);
  }
  long missed = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    missed += starts[i] - grid - static_cast<std::int64_t>(i) * kPeriodNs >= kPeriodNs;
  }
  return missed;
}

// The bare loop: a thread at the SCHED_FIFO maximum on `cpu` sleeping with
// clock_nanosleep(TIMER_ABSTIME) to a 1 ms grid that starts at
// `first_deadline_ns`, recording each wake-up (time and lateness) while
// recording is on, up to `capacity` of them.
class BareFifoLoop {
 public:
  BareFifoLoop(std::size_t capacity, int cpu, std::int64_t first_deadline_ns)
      : wakes_(capacity), lates_(capacity), cpu_(cpu), next_(first_deadline_ns) {}
  ~BareFifoLoop() {
    if (thread_.joinable()) Finish();
  }
  BareFifoLoop(const BareFifoLoop&) = delete;
  BareFifoLoop& operator=(const BareFifoLoop&) = delete;

  // False (and no thread) when SCHED_FIFO or the CPU is refused.
  bool Start() {
    std::atomic<int> ok{-1};
    thread_ = std::thread([this, &ok] {
      sched_param p{};
      p.sched_priority = sched_get_priority_max(SCHED_FIFO);
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      const bool rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0 &&
                      pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
      ok = rt ? 1 : 0;
      if (rt) Loop();
    });
    while (ok.load() < 0) std::this_thread::yield();
    if (ok.load() == 0) {
      thread_.join();
      return false;
    }
    return true;
  }
  void Record(bool on) { recording_.store(on); }
  // Stops the loop; the wake-ups recorded, in order.
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    wakes_.resize(n_);
    lates_.resize(n_);
  }
  const std::vector<std::int64_t>& wakes_ns() const { return wakes_; }
  const std::vector<std::int64_t>& lates_ns() const { return lates_; }

 private:
  void Loop() {
    while (!done_.load(std::memory_order_relaxed)) {
      timespec ts{static_cast<time_t>(next_ / 1000000000), static_cast<long>(next_ % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      const std::int64_t now = NowNs();
      if (recording_.load(std::memory_order_relaxed) && n_ < wakes_.size()) {
        wakes_[n_] = now;
        lates_[n_] = now - next_;
        ++n_;
      }
      next_ += kPeriodNs;
    }
  }

  std::vector<std::int64_t> wakes_;
  std::vector<std::int64_t> lates_;
  std::size_t n_ = 0;
  int cpu_;
  std::int64_t next_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace bench
