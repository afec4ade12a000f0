/*
 * Turns the ticks of one timer into triggers for a list of tasks, each with its own thread. An
 * init overload builds the timer and hands it to startTimer; addTask appends to a linked list,
 * start() launches the task threads and then enables the timer, and from then on triggerTasks
 * walks the list on the timer's side. The owner's calls share that list under a mutex, while ticks
 * read it through atomics alone. Shutdown runs the other way: timer quiet first, then threads
 * joined, then list nodes freed. Periodic tasks can be added only after an init has set the base
 * period.
 */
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
// A threshold test, unlike the comparisons with kGeneralOK in addTask, which reject any state
// other than OK.
bool _Failed(const NyrSt& st) { return st.value >= kGeneralFault; }
}  // namespace

NyrScheduler::~NyrScheduler() {
  // uninit() returns at once if init never succeeded and stops early on an error, so the steps
  // after it repeat the cleanup. Non-periodic tasks have running threads even without an init, and
  // those must be joined before the members they may use go away.
  uninit();
  endRemainingThreads();
  if (m_timer) m_timer->disable();  // an external timer's source may still signal it
  clearTasks();
}

NyrSt NyrScheduler::init(unsigned int period) { return init(Attr{}, period); }

NyrSt NyrScheduler::startTimer(std::shared_ptr<SchedulerTimer> timer, unsigned int period,
                               const Attr& attr) {
  // m_clock is a raw pointer into the object m_timer owns, so it is cleared before that timer is
  // torn down and set again only when the new one is in place.
  m_clock.store(nullptr);
  if (m_timer) {
    // A timer thread still ticking must be stopped before its timer goes.
    m_timer->disable();
    NyrSt st = m_timer->uninit();
    if (_Failed(st)) return st;
  }
  // triggerTasks reads this plain integer without a lock, so it changes only after the previous
  // timer has been disabled and uninitialised.
  m_period = period;
  m_timerAttr = attr;
  m_timer = std::move(timer);
  // The cast gives null for an external timer, which makes triggerTasks pass 0 for both release
  // time and interval.
  m_clock.store(dynamic_cast<const SchedulerTimerInternal*>(m_timer.get()));
  NyrSt st = m_timer->init();
  if (_Failed(st)) return st;
  LoopTimer::sleep(2);
  m_initialized = true;
  return _Ok();
}

NyrSt NyrScheduler::init(const Attr& attr, unsigned int period) {
  // The periodic addTask divides by m_period and takes 0 to mean that no init has run.
  if (period == 0) {
    log::error("[oxbrin::Scheduler] Period cannot be 0");
    return _Fault();
  }
  // The callback holds a bare this pointer, so the timer must have stopped ticking before the
  // scheduler is destroyed.
  auto timer = std::make_shared<SchedulerTimerInternal>(
      "InternalTimer", [this]() { return triggerTasks(); },
      PosixThread::Attr{"Timer", attr.priority, attr.cpuAffinity}, period);
  return startTimer(std::move(timer), period, attr);
}

NyrSt NyrScheduler::init(const Attr& attr) {
  auto timer = std::make_shared<SchedulerTimerExternal>(
      "ExternalTimer", [this]() { return triggerTasks(); },
      PosixThread::Attr{"Timer", attr.priority, attr.cpuAffinity});
  // With a base period of 1, a task's interval is in effect a number of signals: an interval of 5
  // triggers on every fifth one, whatever time lies between them.
  return startTimer(std::move(timer), 1, attr);
}

// Copies the entries so that callers can start or join threads without holding the mutex. The
// copied shared_ptr keeps a task alive even if the list is cleared meanwhile.
std::vector<NyrScheduler::TaskTriggerInfo> NyrScheduler::snapshot() const {
  std::lock_guard<std::mutex> lock(m_ownerMutex);
  std::vector<TaskTriggerInfo> out;
  for (const TaskNode* node = m_head.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    out.push_back(node->info);
    out.back().countdown = node->countdown.load(std::memory_order_relaxed);
  }
  return out;
}

std::vector<std::shared_ptr<SchedulerTask>> NyrScheduler::tasks() const {
  std::vector<std::shared_ptr<SchedulerTask>> out;
  for (const auto& e : snapshot()) out.push_back(e.task);
  return out;
}

void NyrScheduler::append(TaskTriggerInfo info) {
  auto* node = new TaskNode;
  node->countdown.store(info.countdown, std::memory_order_relaxed);
  node->info = std::move(info);
  std::lock_guard<std::mutex> lock(m_ownerMutex);
  // Publishing the link makes the complete node visible to a walking tick.
  if (m_tail != nullptr) {
    m_tail->next.store(node, std::memory_order_release);
  } else {
    m_head.store(node, std::memory_order_release);
  }
  m_tail = node;
}

// Must not be called from a task trigger inside a tick: it would wait for a count that its own
// caller holds up.
void NyrScheduler::clearTasks() {
  std::lock_guard<std::mutex> lock(m_ownerMutex);
  // A tick announces itself before it looks at m_listOpen and we close the
  // list before we look at the count (both sequentially consistent): either
  // the tick sees the list closed, or we see the tick and wait for it.
  m_listOpen.store(false);
  while (m_ticksInList.load() != 0) LoopTimer::usleep(50);
  // The chain is detached before the list reopens, so a new tick finds an empty list while the old
  // nodes are deleted. Deleting a node drops only the list's reference to its task; a pointer
  // returned by addTask stays valid.
  TaskNode* node = m_head.exchange(nullptr);
  m_tail = nullptr;
  m_listOpen.store(true);
  while (node != nullptr) {
    TaskNode* next = node->next.load(std::memory_order_relaxed);
    delete node;
    node = next;
  }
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
  // The timer comes last so that the first tick finds the task threads already started. Ticks may
  // arrive before m_started is set, which is harmless to triggerTasks because it does not look at
  // that flag.
  NyrSt st = m_timer->enable();
  if (_Failed(st)) return st;
  m_started = true;
  return _Ok();
}

NyrSt NyrScheduler::triggerTasks() {
  // No lock here: the owner may be appending to the list or reading it.
  const double now = oxbrin::base::_Clock_CurrentTime();
  // The deadline of this tick, when the timer keeps a schedule.
  const SchedulerTimerInternal* clock = m_clock.load();
  const std::int64_t deadlineNs = clock != nullptr ? clock->lastDeadlineNs() : 0;
  // Milliseconds to nanoseconds, widened to 64 bits before multiplying: a period of 5 becomes
  // 5000000.
  const std::int64_t periodNs = static_cast<std::int64_t>(m_period) * 1000000;
  NyrSt result = _Ok();
  m_ticksInList.fetch_add(1);
  if (m_listOpen.load()) {
    for (TaskNode* node = m_head.load(std::memory_order_acquire); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
      SchedulerTask& task = *node->info.task;
      // Non-periodic tasks are in the list only so that the owner's calls can reach them; ticks
      // pass over them.
      if (task.m_type != SchedulerTask::kPeriodic) continue;
      // With reload 3 the count goes 3, 2, 1 over two ticks, and the third tick brings it to 0,
      // triggers the task and restores 3.
      const std::int32_t left = node->countdown.load(std::memory_order_relaxed) - 1;
      if (left > 0) {
        node->countdown.store(left, std::memory_order_relaxed);
        continue;
      }
      node->countdown.store(node->info.reload, std::memory_order_relaxed);
      // The task's next trigger is due `reload` ticks after this one, and so
      // on: the task keeps to that grid by itself while this thread is late.
      const std::int64_t interval = node->info.reload * periodNs;
      const std::int64_t nextRelease = deadlineNs != 0 ? deadlineNs + interval : 0;
      NyrSt st = task.trigger(now, nextRelease, deadlineNs != 0 ? interval : 0);
      if (_Failed(st)) {
        result = st;
        // Ends the walk, so tasks further down the list do not count this tick.
        break;
      }
    }
  }
  // The release order pairs with the load in clearTasks and keeps this tick's last access to a
  // node ahead of its deletion.
  m_ticksInList.fetch_sub(1, std::memory_order_release);
  return result;
}

NyrSt NyrScheduler::stop() {
  if (!m_started) return _Ok();
  // Cleared before the loop, so a repeated call after an error returns OK without doing anything;
  // uninit() and the destructor collect what is left through endRemainingThreads.
  m_started = false;
  for (const auto& entry : snapshot()) {
    const auto& task = entry.task;
    if (task->m_type == SchedulerTask::kPeriodic) {
      task->m_state = 4;
    } else if (task->m_type != SchedulerTask::kNonPeriodic) {
      log::error("[Scheduler] Invalid trigger type");
      return _Fault();
    }
    // Exit is requested and awaited one task at a time, so the total time is the sum of the tasks'
    // own delays.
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
    // Keeps going after a failure so that one stuck task does not leave the others unjoined; the
    // last failure is the one reported.
    if (_Failed(st)) result = st;
  }
  return result;
}

NyrSt NyrScheduler::uninit() {
  if (!m_initialized) return _Ok();
  if (m_timer) {
    // The timer is silenced before the tasks end, so no tick triggers a task that is exiting. An
    // error on the way out leaves m_initialized set, and uninit() can then be called again.
    NyrSt st = m_timer->disable();
    if (_Failed(st)) return st;
    st = m_timer->uninit();
    if (_Failed(st)) return st;
  }
  NyrSt st = stop();
  if (_Failed(st)) return st;
  st = endRemainingThreads();
  if (_Failed(st)) return st;
  clearTasks();
  m_started = false;
  m_initialized = false;
  return _Ok();
}

NyrSt NyrScheduler::join() {
  // Otherwise this blocks by polling the timer, so something else has to stop it.
  if (!m_started) return _Ok();
  while (m_timer && m_timer->isRunning()) LoopTimer::usleep(m_period * 1000);
  return _Ok();
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const PosixThread::Attr& attr) {
  auto t = std::make_shared<SchedulerTask>(std::move(task), attr, SchedulerTask::kNonPeriodic);
  // Started before it is appended, so a task that fails to start never enters the list.
  if (t->start().value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::Scheduler] Failed to start non-period task after adding it");
  }
  // Countdown and reload stay 0 because ticks skip this type.
  append({t, attr, 0, 0});
  return t;
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const std::string& name) {
  // Priority 1 selects SCHED_FIFO, and -1 leaves the CPU open.
  return addTask(std::move(task), PosixThread::Attr{name, 1, -1});
}

std::shared_ptr<SchedulerTask> NyrScheduler::addTask(std::function<NyrSt()>&& task,
                                                     const PosixThread::Attr& attr,
                                                     unsigned int interval) {
  if (m_period == 0) {
    throw std::logic_error("[oxbrin::Scheduler] addTask: Scheduler not initialized");
  }
  // Rounds down to whole ticks: a period of 5 and an interval of 12 give ratio 2 and remainder 2,
  // so the task runs every 10 ms and a warning is logged.
  const unsigned int ratio = interval / m_period;
  const unsigned int remainder = interval % m_period;
  // Guarantees a ratio of at least 1; an interval equal to the period is accepted and triggers on
  // every tick.
  if (interval < m_period) {
    throw std::invalid_argument(
        "[oxbrin::Scheduler] addTask: Task interval should be greater than scheduler interval [" +
        std::to_string(m_period) + " ms]");
  }
  // Names of non-periodic tasks count as well, since they share the list.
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
  // Before start() the task is only listed, and start() launches it later. On a running scheduler
  // its thread must be up before append makes it visible to ticks.
  if (m_started && t->start().value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::Scheduler] Failed to start periodic task after adding it");
  }
  // Countdown begins at the full ratio, so the first trigger comes that many ticks after linking,
  // not on the next one.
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
  // A void function has no state to report, so each call that returns counts as OK.
  std::function<NyrSt()> wrapped = [fn = std::move(task)]() {
    fn();
    return _MakeNyrState(kGeneralOK);
  };
  return addTask(std::move(wrapped), PosixThread::Attr{name, priority, cpuAffinity}, interval);
}

void NyrScheduler::printStatistics() const {
  // Only a warning: the report goes on, and before any init it shows period 0 with the default
  // priority 48 and affinity 1.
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
