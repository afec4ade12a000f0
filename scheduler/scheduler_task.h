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

// The task thread's account of runs made at their release times before the
// trigger source's posts for them came. A thread that knows its release grid
// (the period between releases) runs on it by itself while the source is
// late, up to `maxLeadNs` ahead of the source: a timer thread held up on its
// CPU does not hold the task up. Every post then pays for one such run, so
// runs and posts stay one to one. Without a known grid it runs at most once
// ahead. Plain bookkeeping, no clock and no wait: the thread does the waiting.
class ReleaseLead {
 public:
  // The release time to wait for next (a post may end the wait earlier), or
  // 0 to wait for a post alone. `announced` is the release time the latest
  // trigger announced (0: none), `periodNs` the grid's period (0: unknown).
  std::int64_t nextRelease(std::int64_t announced, std::int64_t periodNs,
                           std::int64_t maxLeadNs) const;
  // A post was taken: true when it starts a run (none is owed), false when
  // it pays for a run made ahead of it.
  bool takePost();
  // A run starts at `releaseNs`, ahead of its post.
  void runAhead(std::int64_t releaseNs);
  // Runs made ahead whose posts are still to come.
  int owed() const { return m_owed; }

 private:
  int m_owed = 0;
  std::int64_t m_lastReleaseNs = 0;
};

// The time (steady clock, ns since its epoch) at which the tick of the run in
// progress on the calling thread was due: the run's own release, also when
// the run catches up on ticks missed while the task was held up. 0 outside a
// periodic task's run, or when the trigger source keeps no schedule.
std::int64_t CurrentRunTickNs() noexcept;

class SchedulerTask : public PosixThread {
 public:
  enum Type : int { kNonPeriodic = 0, kPeriodic = 1 };

  SchedulerTask(std::function<NyrSt()>&& task, const PosixThread::Attr& attr, Type type);
  SchedulerTask(std::function<NyrSt()>&& task, const std::string& name, Type type);
  ~SchedulerTask() override = default;

  // Starts the thread; OK without a second thread when it already runs.
  NyrSt start();
  // How far a task runs ahead of late posts on its own release grid.
  static constexpr std::int64_t kMaxLeadNs = 500000000;

  // Records the trigger time and posts the semaphore (periodic tasks only).
  // `nextReleaseNs`, when not 0, announces the steady-clock time (ns since
  // the clock's epoch) at which the next trigger is due: the task's thread
  // then wakes by itself at that instant and runs, and takes that trigger's
  // post afterwards. `releasePeriodNs`, when not 0, is the time between the
  // triggers: while posts are late the thread goes on running at those
  // release times by itself, up to kMaxLeadNs ahead (see ReleaseLead). Runs
  // and posts stay one to one.
  NyrSt trigger(double time, std::int64_t nextReleaseNs = 0, std::int64_t releasePeriodNs = 0);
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
  // Release time of the next trigger as announced by the latest one, and the
  // time between triggers; 0 when the trigger source keeps no schedule.
  // Stored before the post.
  std::atomic<std::int64_t> m_nextReleaseNs{0};
  std::atomic<std::int64_t> m_releasePeriodNs{0};
  // Runs made at their release time whose post is still to be taken (task
  // thread only, and start() while no thread runs).
  ReleaseLead m_lead;
  // The release grid of this thread's runs (task thread only): runs and
  // triggers stay one to one and the timer skips no tick, so the n-th run
  // since start serves the tick due at origin + n * period, the origin being
  // the tick of the first trigger since start (stored by trigger()).
  std::atomic<std::int64_t> m_firstTickNs{0};
  std::int64_t m_gridOriginNs = 0;
  std::int64_t m_gridRuns = 0;
  // The tick of the coming run (see CurrentRunTickNs).
  std::int64_t runTickNs(std::int64_t releasedAtNs);
  // Set when the thread body has returned (not when the thread was cancelled).
  std::atomic<bool> m_bodyDone{false};
};

}  // namespace scheduler
}  // namespace oxbrin
