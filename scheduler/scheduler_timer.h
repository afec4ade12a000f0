#pragma once
// The scheduler's heartbeat: calls its tick callback once per period.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/nyr_state.h"
#include "base/time_utils.h"
#include "scheduler/posix_thread.h"
#include "scheduler/scheduler_task.h"

namespace oxbrin {
namespace scheduler {

// Abstract timer; also the statistics of its own tick timing (seconds).
class SchedulerTimer : public oxbrin::base::NyrTimeStatistics {
 public:
  SchedulerTimer(const std::string& name, std::function<NyrSt()> onTimer)
      : NyrTimeStatistics(name), m_onTimer(std::move(onTimer)) {}
  ~SchedulerTimer() override = default;

  virtual NyrSt init() = 0;
  virtual NyrSt uninit() = 0;
  virtual NyrSt enable() {
    m_enabled = true;
    return _MakeNyrState(kGeneralOK);
  }
  virtual bool isEnabled() const { return m_enabled; }
  virtual NyrSt disable() {
    m_enabled = false;
    return _MakeNyrState(kGeneralOK);
  }
  virtual bool isRunning() const = 0;
  virtual void onTimerSignal() = 0;

  std::function<NyrSt()> m_onTimer;
  std::atomic<bool> m_initialized{false};
  std::atomic<bool> m_enabled{false};
  double m_waitStart = 0.0;
  double m_waitEnd = 0.0;
};

// Keeps time itself: a tick loop on its own thread "Timer", one period per
// tick against an absolute steady-clock deadline.
class SchedulerTimerInternal : public SchedulerTimer {
 public:
  SchedulerTimerInternal(const std::string& name, std::function<NyrSt()> onTimer,
                         const PosixThread::Attr& threadAttr, unsigned int period);
  ~SchedulerTimerInternal() override;

  NyrSt init() override;
  NyrSt uninit() override;
  bool isRunning() const override;
  void onTimerSignal() override {}

  NyrSt timerLoop();
  NyrSt waitTimer();

  // Steady-clock deadline (ns since the clock's epoch) of the latest tick; 0
  // before the first. For latency measurements against the ideal schedule.
  std::int64_t lastDeadlineNs() const { return m_lastDeadlineNs.load(std::memory_order_acquire); }

  PosixThread::Attr m_threadAttr;
  std::unique_ptr<SchedulerTask> m_timerTask;
  unsigned int m_period;
  oxbrin::base::LoopTimer m_loopTimer;

 private:
  std::atomic<std::int64_t> m_lastDeadlineNs{0};
};

// Keeps no time: something outside calls onTimerSignal() once per period.
class SchedulerTimerExternal : public SchedulerTimer {
 public:
  SchedulerTimerExternal(const std::string& name, std::function<NyrSt()> onTimer,
                         const PosixThread::Attr& threadAttr);
  ~SchedulerTimerExternal() override;

  NyrSt init() override;
  NyrSt uninit() override;
  NyrSt enable() override;
  NyrSt disable() override;
  bool isRunning() const override { return m_ticking; }
  void onTimerSignal() override;

  PosixThread::Attr m_threadAttr;
  std::atomic<bool> m_ticking{false};
  bool m_firstTick = true;
  double m_lastTick = 0.0;
  double m_curTick = 0.0;
};

}  // namespace scheduler
}  // namespace oxbrin
