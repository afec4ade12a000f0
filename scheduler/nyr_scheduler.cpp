#include "scheduler/nyr_scheduler.h"

#include <stdexcept>

#include "base/log.h"
#include "base/time_utils.h"

namespace oxbrin {
namespace scheduler {

namespace log = oxbrin::base::log;
using oxbrin::base::LoopTimer;

namespace {
NyrSt _Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt _Fault() { return _MakeNyrState(kGeneralFault); }
bool _Failed(const NyrSt& st) { return st.value >= kGeneralFault; }
}  // namespace

NyrScheduler::~NyrScheduler() {
  uninit();
  endRemainingThreads();
  std::lock_guard<std::mutex> lock(m_tasksMutex);
  m_tasks.clear();
}

NyrSt NyrScheduler::init(unsigned int period) { return init(Attr{}, period); }

NyrSt NyrScheduler::startTimer(std::shared_ptr<SchedulerTimer> timer, unsigned int period,
                               const Attr& attr) {
  if (m_timer) {
    // A timer thread still ticking must be stopped before its timer goes.
    m_timer->disable();
    NyrSt st = m_timer->uninit();
    if (_Failed(st)) return st;
  }
  m_period = period;
  m_timerAttr = attr;
  m_timer = std::move(timer);
  NyrSt st = m_timer->init();
  if (_Failed(st)) return st;
  LoopTimer::sleep(2);
  m_initialized = true;
  return _Ok();
}

NyrSt NyrScheduler::init(const Attr& attr, unsigned int period) {
  if (period == 0) {
    log::error("[oxbrin::Scheduler] Period cannot be 0");
    return _Fault();
  }
  auto timer = std::make_shared<SchedulerTimerInternal>(
      "InternalTimer", [this]() { return triggerTasks(); },
      PosixThread::Attr{"Timer", attr.priority, attr.cpuAffinity}, period);
  return startTimer(std::move(timer), period, attr);
}

NyrSt NyrScheduler::init(const Attr& attr) {
  auto timer = std::make_shared<SchedulerTimerExternal>(
      "ExternalTimer", [this]() { return triggerTasks(); },
      PosixThread::Attr{"Timer", attr.priority, attr.cpuAffinity});
  return startTimer(std::move(timer), 1, attr);
}

std::vector<NyrScheduler::TaskTriggerInfo> NyrScheduler::snapshot() const {
  std::lock_guard<std::mutex> lock(m_tasksMutex);
  return m_tasks;
}

std::vector<std::shared_ptr<SchedulerTask>> NyrScheduler::tasks() const {
  std::vector<std::shared_ptr<SchedulerTask>> out;
  for (const auto& e : snapshot()) out.push_back(e.task);
  return out;
}

void NyrScheduler::append(TaskTriggerInfo info) {
  std::lock_guard<std::mutex> lock(m_tasksMutex);
  m_tasks.push_back(std::move(info));
}

NyrSt NyrScheduler::start() {
  if (!m_initialized) {
    log::error("[oxbrin::Scheduler] Scheduler not initialized");
    return _Fault();
  }
  LoopTimer::sleep(1);
  for (const auto& entry : snapshot()) {
    NyrSt st = entry.task->start();
    if (_Failed(st)) return st;
    log::info("[oxbrin::Scheduler] Thread created for task [{}]", entry.attr.name);
  }
  LoopTimer::sleep(1);
  NyrSt st = m_timer->enable();
  if (_Failed(st)) return st;
  m_started = true;
  return _Ok();
}

NyrSt NyrScheduler::triggerTasks() {
  const double now = oxbrin::base::_Clock_CurrentTime();
  std::lock_guard<std::mutex> lock(m_tasksMutex);
  for (auto& entry : m_tasks) {
    if (entry.task->m_type != SchedulerTask::kPeriodic) continue;
    if (--entry.countdown > 0) continue;
    entry.countdown = entry.reload;
    NyrSt st = entry.task->trigger(now);
    if (_Failed(st)) return st;
  }
  return _Ok();
}

NyrSt NyrScheduler::stop() {
  if (!m_started) return _Ok();
  m_started = false;
  for (const auto& entry : snapshot()) {
    const auto& task = entry.task;
    if (task->m_type == SchedulerTask::kPeriodic) {
      task->m_state = 4;
    } else if (task->m_type != SchedulerTask::kNonPeriodic) {
      log::error("[Scheduler] Invalid trigger type");
      return _Fault();
    }
    NyrSt st = task->triggerExit();
    if (_Failed(st)) return st;
    st = task->waitForExit();
    if (_Failed(st)) return st;
    log::info("[oxbrin::Scheduler] Thread exited and resources released for task [{}]",
              entry.attr.name);
  }
  if (m_timer) return m_timer->disable();
  return _Ok();
}

NyrSt NyrScheduler::endRemainingThreads() {
  // Threads no stop() reached: non-periodic tasks of a scheduler that never
  // started, tasks a failed start() had started, tasks a failed stop() missed.
  NyrSt result = _Ok();
  for (const auto& entry : snapshot()) {
    const auto& task = entry.task;
    if (!task->joinable()) continue;
    if (task->m_type == SchedulerTask::kPeriodic) task->m_state = 4;
    task->triggerExit();
    NyrSt st = task->waitForExit();
    if (_Failed(st)) result = st;
  }
  return result;
}

NyrSt NyrScheduler::uninit() {
  if (!m_initialized) return _Ok();
  if (m_timer) {
    NyrSt st = m_timer->disable();
    if (_Failed(st)) return st;
    st = m_timer->uninit();
    if (_Failed(st)) return st;
  }
  NyrSt st = stop();
  if (_Failed(st)) return st;
  st = endRemainingThreads();
  if (_Failed(st)) return st;
  {
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    m_tasks.clear();
  }
  m_started = false;
  m_initialized = false;
  return _Ok();
}

NyrSt NyrScheduler::join() {
  if (!m_started) return _Ok();
  while (m_timer && m_timer->isRunning()) LoopTimer::usleep(m_period * 1000);
  return _Ok();
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const PosixThread::Attr& attr) {
  auto t = std::make_shared<SchedulerTask>(std::move(task), attr, SchedulerTask::kNonPeriodic);
  if (t->start().value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::Scheduler] Failed to start non-period task after adding it");
  }
  append({t, attr, 0, 0});
  return t;
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const std::string& name) {
  return addTask(std::move(task), PosixThread::Attr{name, 1, -1});
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const PosixThread::Attr& attr,
                                                     unsigned int interval) {
  if (m_period == 0) {
    throw std::logic_error("[oxbrin::Scheduler] addTask: Scheduler not initialized");
  }
  const unsigned int ratio = interval / m_period;
  const unsigned int remainder = interval % m_period;
  if (interval < m_period) {
    throw std::invalid_argument(
        "[oxbrin::Scheduler] addTask: Task interval should be greater than scheduler interval [" +
        std::to_string(m_period) + " ms]");
  }
  for (const auto& entry : snapshot()) {
    if (entry.attr.name == attr.name) {
      throw std::invalid_argument("[oxbrin::Scheduler] addTask: Task with the same name [" +
                                  attr.name + "] already exists");
    }
  }
  if (remainder != 0) {
    log::warn(
        "[oxbrin::Scheduler] Period should be N times of scheduler period, the input period {} ms "
        "is considered as {} ms",
        interval, ratio * m_period);
  }
  auto t = std::make_shared<SchedulerTask>(std::move(task), attr, SchedulerTask::kPeriodic);
  if (m_started && t->start().value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::Scheduler] Failed to start periodic task after adding it");
  }
  append({t, attr, static_cast<std::int32_t>(ratio), static_cast<std::int32_t>(ratio)});
  return t;
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const std::string& name,
                                                     unsigned int interval) {
  return addTask(std::move(task), PosixThread::Attr{name, 1, -1}, interval);
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<void()>&& task,
                                                     const std::string& name,
                                                     unsigned int interval, int priority,
                                                     int cpuAffinity) {
  std::function<NyrSt()> wrapped = [fn = std::move(task)]() {
    fn();
    return _MakeNyrState(kGeneralOK);
  };
  return addTask(std::move(wrapped), PosixThread::Attr{name, priority, cpuAffinity}, interval);
}

void NyrScheduler::printStatistics() const {
  if (!m_started) log::warn("Scheduler not started yet");
  // The remaining report is informational; task statistics are not read here,
  // since their threads may be recording samples.
  log::info("interval: {} ms, priority: {}, affinity: {}", m_period, m_timerAttr.priority,
            m_timerAttr.cpuAffinity);
  for (const auto& entry : snapshot()) {
    if (entry.task->m_running) {
      log::info("[{}]\t[period] {} ms [tid] {} [pri] {} [cpu] {}", entry.attr.name);
    } else {
      log::info("Scheduler task [{}] is not running", entry.attr.name);
    }
  }
}

void NyrScheduler::preAllocateMem(std::size_t /*size*/) {}

}  // namespace scheduler
}  // namespace oxbrin
