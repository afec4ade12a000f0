#pragma once
// Real-time load for tests: the CPUs this process may use, pinning and
// scheduling of the calling thread, and a thread that holds one CPU at a low
// SCHED_FIFO priority without ever sleeping (as another process's busy
// real-time loop does). Ordinary threads on that CPU then get only the
// kernel's leftover share (a slice at the end of each second), and threads
// at the lowest priorities get nothing while it spins.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace oxbrin {
namespace test {

inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Pins the calling thread (and the threads it starts later) to cpu.
inline bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

inline bool SetScheduling(int policy, int priority) {
  sched_param p{};
  p.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &p) == 0;
}

// Whether this process may run a thread SCHED_FIFO (probed on a thread of its own).
inline bool FifoAllowed() {
  bool ok = false;
  std::thread([&] { ok = SetScheduling(SCHED_FIFO, sched_get_priority_min(SCHED_FIFO)); }).join();
  return ok;
}

// A thread that spins on `cpu` at SCHED_FIFO one above the lowest priority
// for `hold` from the moment it has the CPU (the construction returns then)
// or until its destruction, whichever comes first; held() is false when the
// CPU or the policy was refused. One above the lowest: it starves whatever
// runs at the lowest priority as a thread there would, and a busy thread of
// another process already there at the lowest cannot keep it from the CPU
// (nor from ending). It takes the policy before it moves to the CPU, for the
// same reason.
class LowPriorityHog {
 public:
  using Clock = std::chrono::steady_clock;
  LowPriorityHog(int cpu, Clock::duration hold)
      : thread_([this, cpu, hold] {
          if (!SetScheduling(SCHED_FIFO, sched_get_priority_min(SCHED_FIFO) + 1) || !PinTo(cpu)) {
            state_ = kRefused;
            return;
          }
          const Clock::time_point until = Clock::now() + hold;
          until_ = until;
          state_ = kHolding;
          while (!stop_.load(std::memory_order_relaxed) && Clock::now() < until) {
          }
        }) {
    while (state_.load() == kStarting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LowPriorityHog() {
    stop_ = true;
    thread_.join();
  }
  LowPriorityHog(const LowPriorityHog&) = delete;
  LowPriorityHog& operator=(const LowPriorityHog&) = delete;

  bool held() const { return state_.load() == kHolding; }
  // When it lets the CPU go (once held).
  Clock::time_point until() const { return until_; }

 private:
  enum State { kStarting, kHolding, kRefused };
  std::atomic<bool> stop_{false};
  std::atomic<int> state_{kStarting};
  Clock::time_point until_{};  // written before state_ turns kHolding
  std::thread thread_;
};

}  // namespace test
}  // namespace oxbrin
