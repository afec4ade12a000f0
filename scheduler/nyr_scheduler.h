#pragma once
// Scheduler core: named tasks run at whole multiples of one base period.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/nyr_state.h"
#include "scheduler/posix_thread.h"
#include "scheduler/scheduler_task.h"
#include "scheduler/scheduler_timer.h"

namespace oxbrin {
namespace scheduler {

class NyrScheduler {
 public:
  // Attributes of the timer thread.
  struct Attr {
    int priority = 48;
    int cpuAffinity = 1;
  };

  struct TaskTriggerInfo {
    std::shared_ptr<SchedulerTask> task;
    PosixThread::Attr attr;
    std::int32_t countdown = 0;
    std::int32_t reload = 0;
  };

  NyrScheduler() = default;
  virtual ~NyrScheduler();
  NyrScheduler(const NyrScheduler&) = delete;
  NyrScheduler& operator=(const NyrScheduler&) = delete;

  // Internal timer with the default timer attributes {48, 1}.
  NyrSt init(unsigned int period);
  // Internal timer: thread "Timer" with `attr`, ticking every `period` ms.
  NyrSt init(const Attr& attr, unsigned int period);
  // External timer (period 1): ticks come from the timer's onTimerSignal().
  NyrSt init(const Attr& attr);
  NyrSt start();
  NyrSt stop();
  NyrSt uninit();
  NyrSt join();

  // Non-periodic tasks start at once; periodic ones run every `interval` ms.
  // Bad arguments throw std::invalid_argument (std::logic_error for a periodic
  // task before init), a failed start std::runtime_error.
  std::shared_ptr<SchedulerTask> addTask(std::function<NyrSt()>&& task,
                                         const PosixThread::Attr& attr);
  std::shared_ptr<SchedulerTask> addTask(std::function<NyrSt()>&& task, const std::string& name);
  std::shared_ptr<SchedulerTask> addTask(std::function<NyrSt()>&& task,
                                         const PosixThread::Attr& attr, unsigned int interval);
  std::shared_ptr<SchedulerTask> addTask(std::function<NyrSt()>&& task, const std::string& name,
                                         unsigned int interval);
  std::shared_ptr<SchedulerTask> addTask(std::function<void()>&& task, const std::string& name,
                                         unsigned int interval, int priority, int cpuAffinity);

  // Tick callback, on the timer's thread.
  NyrSt triggerTasks();

  void printStatistics() const;
  void preAllocateMem(std::size_t size);
  bool isInitialized() const { return m_initialized; }
  bool isStarted() const { return m_started; }

  // The timer (empty before init) and a snapshot of the task list.
  std::shared_ptr<SchedulerTimer> timer() const { return m_timer; }
  std::vector<std::shared_ptr<SchedulerTask>> tasks() const;
  unsigned int period() const { return m_period; }

 private:
  // One entry of the task list. The list only grows while the timer may
  // walk it: a node is complete before it is linked (release) and the walk
  // follows the links with acquire loads, so a tick never waits for the
  // owner. Nodes are freed only once no tick is inside the list.
  struct TaskNode {
    TaskTriggerInfo info;                // countdown unused: see below
    std::atomic<std::int32_t> countdown;  // written by the ticking thread only
    std::atomic<TaskNode*> next{nullptr};
  };

  NyrSt startTimer(std::shared_ptr<SchedulerTimer> timer, unsigned int period, const Attr& attr);
  NyrSt endRemainingThreads();
  // Copy of the list, countdowns as last seen (a tick may be changing them).
  std::vector<TaskTriggerInfo> snapshot() const;
  void append(TaskTriggerInfo info);
  // Empties the list once no tick is walking it.
  void clearTasks();

  std::shared_ptr<SchedulerTimer> m_timer;
  // m_timer when it keeps its own schedule (internal timer), else null: the
  // tick announces each task's next release time from its deadlines.
  std::atomic<const SchedulerTimerInternal*> m_clock{nullptr};
  Attr m_timerAttr;
  unsigned int m_period = 0;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_initialized{false};
  // The task list: walked by the ticks without a lock, appended to by the owner.
  std::atomic<TaskNode*> m_head{nullptr};
  TaskNode* m_tail = nullptr;
  // Ticks inside the list, and whether a tick may enter it (cleared while
  // clearTasks waits for the ticks to leave).
  std::atomic<int> m_ticksInList{0};
  std::atomic<bool> m_listOpen{true};
  // Orders the owner-side operations on the list (append, snapshot, clear)
  // among themselves; never taken on the tick path.
  mutable std::mutex m_ownerMutex;
};

}  // namespace scheduler
}  // namespace oxbrin
