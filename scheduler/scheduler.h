#pragma once
// oxbrin::zul::Scheduler: the robot kit's real-time scheduler. A timer thread
// at the highest SCHED_FIFO priority on CPU 1 ticks every 1 ms and wakes each
// periodic task on a real-time thread of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oxbrin {
namespace zul {

// Running statistics of one sampled time value, in seconds.
struct TimeStatistics {
  std::uint64_t count = 0;  // number of samples
  double min = 0.0;         // 0 while count is 0
  double max = 0.0;         // 0 while count is 0
  double avg = 0.0;
  double cur = 0.0;         // the latest sample
};

// Statistics of one task: wake latency (trigger to wake) and time cost (one run).
struct TaskStatistics {
  std::string name;
  TimeStatistics latency;
  TimeStatistics time_cost;
};

class Scheduler {
 public:
  // Builds and initialises the scheduler (the timer thread starts ticking,
  // idle); takes about 2 s. Throws std::runtime_error when refused, e.g.
  // without the right to use SCHED_FIFO and to lock memory.
  Scheduler();
  virtual ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a periodic task, only while not started. `priority` is 0 (normal
  // scheduling) or in [min_priority(), max_priority()]; `cpu_affinity` is -1
  // (any CPU) or a CPU of 2 or more.
  void AddTask(std::function<void()>&& task, const std::string& name, int interval_ms,
               int priority, int cpu_affinity);
  // Starts every task and the timer (at least 2 s).
  void Start();
  // Stops every task and disables the timer.
  void Stop();

  int max_priority() const;
  int min_priority() const;
  std::size_t num_tasks() const;

  // Statistics of every task, in order of addition. Only while the tasks are
  // not running (before Start or after Stop): throws std::logic_error otherwise.
  std::vector<TaskStatistics> task_statistics() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zul
}  // namespace oxbrin
