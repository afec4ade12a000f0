#include "scheduler/scheduler_task.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>

#include "base/log.h"

namespace oxbrin {
namespace scheduler {

namespace log = oxbrin::base::log;
using oxbrin::base::_Clock_CurrentTime;

namespace {
NyrSt _Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt _Fault() { return _MakeNyrState(kGeneralFault); }

thread_local std::int64_t t_runTickNs = 0;
}  // namespace

std::int64_t CurrentRunTickNs() noexcept { return t_runTickNs; }

SchedulerTask::SchedulerTask(std::function<NyrSt()>&& task, const PosixThread::Attr& attr,
                             Type type)
    : PosixThread(attr),
      m_task(std::move(task)),
      m_type(type),
      m_latency(attr.name + "][latency"),
      m_timeCost(attr.name + "][timeCost") {
  m_semaphore.init(attr.name);  // a failure has written its own line; start() refuses then
}

SchedulerTask::SchedulerTask(std::function<NyrSt()>&& task, const std::string& name, Type type)
    : SchedulerTask(std::move(task), PosixThread::Attr{name, 1, -1}, type) {}

NyrSt SchedulerTask::start() {
  // A thread that was created but has not reached its body yet counts as running.
  if (m_running || (joinable() && !m_bodyDone)) {
    log::info("[Scheduler] Task [{}] is already running", m_attr.name);
    return _Ok();
  }
  log::info("[Scheduler] Starting task [{}] ...", m_attr.name);
  if (m_type != kNonPeriodic && m_type != kPeriodic) {
    log::error("[Scheduler] Task trigger type [{}] is not supported", static_cast<int>(m_type));
    return _Fault();
  }
  if (m_type == kPeriodic && !m_semaphore.isOpen()) {
    log::error("[Scheduler] Task [{}] has no semaphore to wait on", m_attr.name);
    return _Fault();
  }
  if (joinable()) {
    // The previous thread's body has returned: collect it before making a new one.
    NyrSt st = join();
    if (st.value != kGeneralOK) return st;
  }
  m_bodyDone = false;
  // A new thread starts from the posts alone: nothing owed, no release
  // announced (an old announcement may no longer hold).
  m_lead = ReleaseLead();
  m_gridOriginNs = 0;
  m_gridRuns = 0;
  m_firstTickNs.store(0);
  m_nextReleaseNs.store(0);
  m_releasePeriodNs.store(0);
  m_state = 2;
  NyrSt st;
  if (m_type == kNonPeriodic) {
    st = create([this]() {
      NyrSt r = noPeriodicTask();
      m_bodyDone = true;
      return r;
    });
  } else {
    st = create([this]() {
      NyrSt r = periodicTask();
      m_bodyDone = true;
      return r;
    });
  }
  if (st.value != kGeneralOK) return st;
  waitForRunning();
  return _Ok();
}

NyrSt SchedulerTask::trigger(double time, std::int64_t nextReleaseNs,
                             std::int64_t releasePeriodNs) {
  if (m_type == kNonPeriodic) {
    log::error("[Scheduler] Periodic task is not allowed under current configuration");
    return _Fault();
  }
  m_latency.m_triggerTime.store(time);
  if (releasePeriodNs != 0 && nextReleaseNs != 0 &&
      m_firstTickNs.load(std::memory_order_relaxed) == 0) {
    m_firstTickNs.store(nextReleaseNs - releasePeriodNs, std::memory_order_relaxed);
  }
  // Before the post: a thread that takes this post reads this release time
  // or a later one.
  m_releasePeriodNs.store(releasePeriodNs, std::memory_order_relaxed);
  m_nextReleaseNs.store(nextReleaseNs, std::memory_order_release);
  return m_semaphore.post();
}

std::int64_t ReleaseLead::nextRelease(std::int64_t announced, std::int64_t periodNs,
                                      std::int64_t maxLeadNs) const {
  if (m_owed == 0) return announced;
  // Ahead of the posts: on the grid, as far as the lead allows.
  if (periodNs <= 0) return 0;
  const std::int64_t most = std::max<std::int64_t>(1, maxLeadNs / periodNs);
  return m_owed < most ? m_lastReleaseNs + periodNs : 0;
}

bool ReleaseLead::takePost() {
  if (m_owed == 0) return true;
  --m_owed;
  return false;
}

void ReleaseLead::runAhead(std::int64_t releaseNs) {
  ++m_owed;
  m_lastReleaseNs = releaseNs;
}

NyrSt SchedulerTask::waitForTrigger(std::int64_t* releasedAtNs) {
  *releasedAtNs = 0;
  // One wake-up per run: the thread wakes by itself at the release time the
  // last trigger announced (or, ahead of late posts, the next one on the
  // grid), instead of being woken by the post of a timer thread that must
  // first wake itself. A post that comes earlier (or is pending: the task
  // runs behind) ends the wait and starts the run as usual, or pays for a
  // run already made.
  for (;;) {
    const std::int64_t release =
        m_lead.nextRelease(m_nextReleaseNs.load(std::memory_order_acquire),
                           m_releasePeriodNs.load(std::memory_order_relaxed), kMaxLeadNs);
    bool posted = true;
    if (release == 0) {
      NyrSt st = m_semaphore.wait();
      if (st.value != kGeneralOK) return st;
    } else {
      posted = m_semaphore.waitUntil(release);
    }
    if (posted) {
      if (m_lead.takePost()) return _Ok();
      continue;
    }
    // Released on time, its post still to come: run now and take the post
    // later.
    m_lead.runAhead(release);
    *releasedAtNs = release;
    return _Ok();
  }
}

std::int64_t SchedulerTask::runTickNs(std::int64_t releasedAtNs) {
  const std::int64_t period = m_releasePeriodNs.load(std::memory_order_relaxed);
  if (period <= 0) return releasedAtNs;  // the trigger source keeps no schedule
  if (m_gridOriginNs == 0) {
    // The first run on the grid serves the first trigger since start.
    m_gridOriginNs = m_firstTickNs.load(std::memory_order_relaxed);
    if (m_gridOriginNs == 0) m_gridOriginNs = releasedAtNs;
    if (m_gridOriginNs == 0) return 0;
    m_gridRuns = 0;
  }
  const std::int64_t tick = m_gridOriginNs + m_gridRuns * period;
  ++m_gridRuns;
  return tick;
}

OXBRIN_RETHROWS_FORCED_UNWIND NyrSt SchedulerTask::runOnce() {
  // Runs with cancellation disabled (see PosixThread): an exception is the
  // function's own and ends the task like a failed run. A function that
  // enables cancellation itself may be cancelled: that unwind passes on.
  try {
    return m_task();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    log::error("[Scheduler] Task [{}] stopped by an exception: {}", m_attr.name, std::string(e.what()));
  } catch (...) {
    log::error("[Scheduler] Task [{}] stopped by an unknown exception", m_attr.name);
  }
  return _Fault();
}

NyrSt SchedulerTask::periodicTask() {
  // Timed waits of this thread end on time: the default timer slack (50 us)
  // of a thread at normal priority would delay every release.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  m_running = true;
  while (m_state == 2) {
    std::int64_t releasedAtNs = 0;
    NyrSt st = waitForTrigger(&releasedAtNs);
    if (st.value != kGeneralOK) return st;
    // A run released at its own release time counts its latency from there,
    // one released by a post from the trigger's time. That time is read
    // before the clock: the timer may store the next trigger's time at any
    // moment, and a time stored after the clock was read would make the
    // latency negative.
    const double releasedAt = releasedAtNs != 0 ? static_cast<double>(releasedAtNs) * 1e-9
                                                : m_latency.m_triggerTime.load();
    const double now = _Clock_CurrentTime();
    const double latency = now - releasedAt;
    m_latency.m_wakeTime = now;
    m_latency.m_lastLatency = latency;
    if (latency < -0.000001) {
      log::warn("Current latency is negative: {}", latency);
    }
    m_latency.setCurAndCalc(latency);
    m_timeCost.m_startTime = _Clock_CurrentTime();
    t_runTickNs = runTickNs(releasedAtNs);
    const NyrSt result = runOnce();
    t_runTickNs = 0;
    m_timeCost.m_endTime = _Clock_CurrentTime();
    m_timeCost.setCurAndCalc(m_timeCost.m_endTime - m_timeCost.m_startTime);
    if (result.value != kGeneralOK) {
      m_running = false;
      return _Fault();
    }
  }
  m_running = false;
  return _Ok();
}

OXBRIN_RETHROWS_FORCED_UNWIND NyrSt SchedulerTask::noPeriodicTask() {
  m_running = true;
  // A one-shot function has no trigger to wait for: it stays cancellable
  // throughout, unless it disables cancellation itself (the timer loop does).
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  // Whatever the function throws ends the task like a failed run, except
  // the forced unwind of a cancellation, which must reach the thread's end.
  NyrSt result;
  try {
    result = m_task();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    log::error("[Scheduler] Task [{}] stopped by an exception: {}", m_attr.name, std::string(e.what()));
    result = _Fault();
  } catch (...) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    log::error("[Scheduler] Task [{}] stopped by an unknown exception", m_attr.name);
    result = _Fault();
  }
  m_running = false;
  return result.value == kGeneralOK ? _Ok() : _Fault();
}

void SchedulerTask::waitForRunning() {
  if (m_running) return;
  oxbrin::base::LoopTimer::usleep(100);
}

NyrSt SchedulerTask::triggerExit() {
  log::info("[Scheduler] Terminating task [{}] ...", m_attr.name);
  return cancel();
}

NyrSt SchedulerTask::waitForExit() {
  NyrSt st = join();
  if (st.value != kGeneralOK) return st;
  m_running = false;
  log::info("[Scheduler] Terminated task [{}]", m_attr.name);
  return _Ok();
}

void SchedulerTask::printStatistics() const {
  if (m_type == kPeriodic) {
    m_latency.printStatistics("\t");
    m_timeCost.printStatistics("\t");
  } else {
    log::info("[Scheduler] \t[{}] is NoPeriod task", m_attr.name);
  }
  log::info("[Scheduler] \t\t [tid] {}, [pri] {}, [cpu] {}", m_attr.name);
}

}  // namespace scheduler
}  // namespace oxbrin
