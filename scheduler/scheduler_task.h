#pragma once
// A scheduler task: one function on a thread of its own, run once per trigger
// (periodic) or once at start (non-periodic).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/nyr_state.h"
#include "base/time_utils.h"
#include "scheduler/posix_thread.h"

namespace oxbrin {
namespace scheduler {

// Wake latency of a periodic task, seconds: from the trigger on the timer
// thread (or, for a run at an announced release time, from that time) to the
// wake of the task thread.
class SchedTaskLatency : public oxbrin::base::NyrTimeStatistics {
 public:
  explicit SchedTaskLatency(const std::string& name) : NyrTimeStatistics(name) {}
  ~SchedTaskLatency() override = default;

  std::atomic<double> m_triggerTime{0.0};  // written by the timer thread, read by the task thread
  double m_wakeTime = 0.0;
  double m_lastLatency = 0.0;
};

class SchedulerTask : public PosixThread {
 public:
  enum Type : int { kNonPeriodic = 0, kPeriodic = 1 };

  SchedulerTask(std::function<NyrSt()>&& task, const PosixThread::Attr& attr, Type type);
  SchedulerTask(std::function<NyrSt()>&& task, const std::string& name, Type type);
  ~SchedulerTask() override = default;

  // Starts the thread; OK without a second thread when it already runs.
  NyrSt start();
  // Records the trigger time and posts the semaphore (periodic tasks only).
  // `nextReleaseNs`, when not 0, announces the steady-clock time (ns since
  // the clock's epoch) at which the next trigger is due: the task's thread
  // then wakes by itself at that instant and runs, and takes that trigger's
  // post afterwards. Runs and posts stay one to one.
  NyrSt trigger(double time, std::int64_t nextReleaseNs = 0);
  NyrSt periodicTask();
  NyrSt noPeriodicTask();
  void waitForRunning();
  // Cancels the thread; a periodic task's thread acts on it only while it waits.
  NyrSt triggerExit();
  // Joins the thread.
  NyrSt waitForExit();
  void printStatistics() const;

  std::atomic<bool> m_running{false};
  std::function<NyrSt()> m_task;
  Type m_type;
  Semaphore m_semaphore;
  std::atomic<int> m_state{1};  // 1 constructed, 2 started, 4 stop requested
  SchedTaskLatency m_latency;
  oxbrin::base::PeriodStat m_timeCost;

 private:
  NyrSt runOnce();
  // Waits for the next trigger (see trigger()); `releasedAtNs` is set to the
  // release time when the run starts there, ahead of its post, else 0.
  NyrSt waitForTrigger(std::int64_t* releasedAtNs);
  // Release time of the next trigger as announced by the latest one; 0 when
  // the trigger source keeps no schedule. Stored before the post.
  std::atomic<std::int64_t> m_nextReleaseNs{0};
  // Runs made at their release time whose post is still to be taken (task
  // thread only, and start() while no thread runs).
  int m_owedPosts = 0;
  // Set when the thread body has returned (not when the thread was cancelled).
  std::atomic<bool> m_bodyDone{false};
};

}  // namespace scheduler
}  // namespace oxbrin
