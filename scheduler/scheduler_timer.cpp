#include "scheduler/scheduler_timer.h"

#include <cxxabi.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "base/log.h"

namespace oxbrin {
namespace scheduler {

namespace log = oxbrin::base::log;
using oxbrin::base::_Clock_CurrentTime;

namespace {
NyrSt _Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt _Fault() { return _MakeNyrState(kGeneralFault); }
}  // namespace

SchedulerTimerInternal::SchedulerTimerInternal(const std::string& name,
                                               std::function<NyrSt()> onTimer,
                                               const PosixThread::Attr& threadAttr,
                                               unsigned int period)
    : SchedulerTimer(name, std::move(onTimer)), m_threadAttr(threadAttr), m_period(period) {}

SchedulerTimerInternal::~SchedulerTimerInternal() {
  // The thread uses this object: it must be gone before the object is.
  uninit();
}

NyrSt SchedulerTimerInternal::init() {
  oxbrin::base::_AdjustClockPeriod();
  if (m_timerTask) {
    NyrSt st = uninit();  // never release a timer task whose thread may still run
    if (st.value >= kGeneralFault) return st;
  }
  m_timerTask = std::make_unique<SchedulerTask>([this]() { return timerLoop(); }, m_threadAttr,
                                                SchedulerTask::kNonPeriodic);
  return m_timerTask->start();
}

OXBRIN_RETHROWS_FORCED_UNWIND NyrSt SchedulerTimerInternal::timerLoop() {
  // The tick runs with cancellation disabled; only the wait for the next
  // deadline may be cancelled.
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  for (;;) {
    waitTimer();
    if (m_enabled) {
      NyrSt st;
      try {
        st = m_onTimer();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        log::error("[oxbrin::Scheduler] Timer callback failed: {}", std::string(e.what()));
        return _Fault();
      } catch (...) {
        log::error("[oxbrin::Scheduler] Timer callback failed with an unknown exception");
        return _Fault();
      }
      if (st.value >= kGeneralFault) return st;
    }
  }
}

NyrSt SchedulerTimerInternal::waitTimer() {
  if (!m_initialized) {
    m_loopTimer.updateCurrentTime();
    m_initialized = true;
  }
  m_waitStart = _Clock_CurrentTime();
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  // A timer behind its deadlines does not sleep while it catches up, so the
  // sleep alone is no cancellation point: a stop must not wait for that.
  pthread_testcancel();
  // The loop timer's fixed-rate step (the deadline follows from the previous
  // one, and a deadline already past returns at once), sleeping to the
  // absolute deadline: no gap between reading the clock and sleeping.
  m_loopTimer.currentTime += std::chrono::nanoseconds(static_cast<std::int64_t>(m_period) * 1000000);
  const std::int64_t deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(m_loopTimer.currentTime.time_since_epoch())
          .count();
  const timespec ts{static_cast<time_t>(deadline / 1000000000),
                    static_cast<long>(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  pthread_setcancelstate(state, &state);
  m_lastDeadlineNs.store(deadline, std::memory_order_release);
  m_waitEnd = _Clock_CurrentTime();
  setCurAndCalc(m_waitEnd - m_waitStart);
  return _Ok();
}

NyrSt SchedulerTimerInternal::uninit() {
  if (!m_timerTask || !m_timerTask->joinable()) return _Ok();
  NyrSt st = m_timerTask->triggerExit();
  if (st.value != kGeneralOK) return st;
  return m_timerTask->waitForExit();
}

bool SchedulerTimerInternal::isRunning() const { return m_timerTask && m_timerTask->m_running; }

SchedulerTimerExternal::SchedulerTimerExternal(const std::string& name,
                                               std::function<NyrSt()> onTimer,
                                               const PosixThread::Attr& threadAttr)
    : SchedulerTimer(name, std::move(onTimer)), m_threadAttr(threadAttr) {}

SchedulerTimerExternal::~SchedulerTimerExternal() {
  if (m_initialized) uninit();
}

NyrSt SchedulerTimerExternal::init() {
  m_initialized = true;
  return _Ok();
}

NyrSt SchedulerTimerExternal::uninit() {
  m_initialized = false;
  return _Ok();
}

NyrSt SchedulerTimerExternal::enable() {
  m_enabled = true;
  m_ticking = true;
  return _Ok();
}

NyrSt SchedulerTimerExternal::disable() {
  m_enabled = false;
  m_ticking = false;
  return _Ok();
}

void SchedulerTimerExternal::onTimerSignal() {
  if (!m_enabled) return;
  NyrSt st = m_onTimer();
  if (st.value != kGeneralOK) log::warn("[ExternalTimer] m_onTimer() failed");
  if (m_firstTick) {
    m_firstTick = false;
    m_lastTick = _Clock_CurrentTime();
  } else {
    m_curTick = _Clock_CurrentTime();
    setCurAndCalc(m_curTick - m_lastTick);
    m_lastTick = m_curTick;
  }
}

}  // namespace scheduler
}  // namespace oxbrin
