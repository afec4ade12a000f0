/*
 * Puts a small checked interface over NyrScheduler, reporting misuse and failures as exceptions
 * instead of status codes. The constructor initialises the core, so a Scheduler that exists has
 * passed that step. Tasks are then added, started together and stopped together, and their timing
 * figures can be read only while no task thread is left to join. The core scheduler, the task
 * count and the priority limits all live in Impl, which keeps the core's header out of this
 * class's interface.
 */
#include "scheduler/scheduler.h"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "scheduler/nyr_scheduler.h"

namespace oxbrin {
namespace zul {

class Scheduler::Impl {
 public:
  // Tasks get one level less than the SCHED_FIFO maximum, which the constructor below gives to the
  // core's own attributes. On Linux the range is 1 to 99, so tasks may use 1 to 98 and cannot tie
  // with that top level.
  Impl()
      : m_maxPriority(sched_get_priority_max(SCHED_FIFO) - 1),
        m_minPriority(sched_get_priority_min(SCHED_FIFO)) {}
  virtual ~Impl() = default;

  oxbrin::scheduler::NyrScheduler m_scheduler;
  std::size_t m_numTasks = 0;
  int m_maxPriority;
  int m_minPriority;
};

Scheduler::Scheduler() : m_impl(std::make_unique<Impl>()) {
  spdlog::debug("[oxbrin::zul::Scheduler] Initializing scheduler ...");
  const NyrSt st = m_impl->m_scheduler.init(
      oxbrin::scheduler::NyrScheduler::Attr{sched_get_priority_max(SCHED_FIFO), 1}, 1);
  if (st.value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::zul::Scheduler] Failed to initialize scheduler");
  }
  spdlog::debug("[oxbrin::zul::Scheduler] Initialization complete");
}

Scheduler::~Scheduler() = default;

// Every check comes before the task is moved into the core, so a rejected call changes neither the
// core nor the task count.
void Scheduler::AddTask(std::function<void()>&& task, const std::string& name, int interval_ms,
                        int priority, int cpu_affinity) {
  auto& core = m_impl->m_scheduler;
  if (!core.isInitialized()) {
    throw std::logic_error("[oxbrin::zul::Scheduler::AddTask] Scheduler not initialized");
  }
  if (core.isStarted()) {
    throw std::logic_error("[oxbrin::zul::Scheduler::AddTask] Scheduler already started");
  }
  // Zero lies below the real-time range and is let through separately, as the request for normal
  // scheduling.
  if (priority != 0 && (priority < m_impl->m_minPriority || priority > m_impl->m_maxPriority)) {
    throw std::invalid_argument("[oxbrin::zul::Scheduler::AddTask] Priority must be [" +
                                std::to_string(m_impl->m_minPriority) + "\u2013" +
                                std::to_string(m_impl->m_maxPriority) +
                                "] for real-time scheduling, or [0] for non-real-time scheduling");
  }
  if (interval_ms < 1) {
    throw std::invalid_argument(
        "[oxbrin::zul::Scheduler::AddTask] Interval cannot be smaller than [" + std::to_string(1) +
        " ms]");
  }
  if (cpu_affinity < -1) {
    throw std::invalid_argument(
        "[oxbrin::zul::Scheduler::AddTask] CPU affinity cannot be smaller than [" +
        std::to_string(-1) + "]");
  }
  // Together with the check above, this leaves -1 for any CPU, or 2 and up: -2, 0 and 1 all throw.
  if (cpu_affinity == 0 || cpu_affinity == 1) {
    throw std::invalid_argument("[oxbrin::zul::Scheduler::AddTask] CPU affinity cannot be set to 0 or " +
                                std::to_string(1));
  }
  // The interval is at least 1 here, so the cast cannot turn a negative value into a huge one.
  core.addTask(std::move(task), name, static_cast<unsigned int>(interval_ms), priority,
               cpu_affinity);
  spdlog::debug(
      "[oxbrin::zul::Scheduler::AddTask] Added task [{}] (Interval: {}ms | Priority: {} | CPU "
      "affinity: {})",
      name, interval_ms, priority, cpu_affinity);
  ++m_impl->m_numTasks;
}

void Scheduler::Start() {
  auto& core = m_impl->m_scheduler;
  if (!core.isInitialized()) {
    throw std::logic_error("[oxbrin::zul::Scheduler::Start] Scheduler not initialized");
  }
  if (core.start().value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::zul::Scheduler::Start] Failed to start the tasks");
  }
  spdlog::debug("[oxbrin::zul::Scheduler::Start] All tasks started");
}

void Scheduler::Stop() {
  auto& core = m_impl->m_scheduler;
  if (!core.isInitialized()) {
    throw std::logic_error("[oxbrin::zul::Scheduler::Stop] Scheduler not initialized");
  }
  if (!core.isStarted()) {
    throw std::logic_error("[oxbrin::zul::Scheduler::Stop] Tasks not started");
  }
  if (core.stop().value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::zul::Scheduler::Stop] Failed to stop the tasks");
  }
  spdlog::debug("[oxbrin::zul::Scheduler::Stop] All tasks stopped");
}

int Scheduler::max_priority() const { return m_impl->m_maxPriority; }

int Scheduler::min_priority() const { return m_impl->m_minPriority; }

std::size_t Scheduler::num_tasks() const { return m_impl->m_numTasks; }

namespace {
// With no samples the zeros set by TimeStatistics stay, so an unused task reports 0 rather than
// whatever the source holds.
TimeStatistics _Snapshot(const oxbrin::base::NyrTimeStatistics& s) {
  TimeStatistics out;
  out.count = s.count;
  if (s.count > 0) {
    out.min = s.min;
    out.max = s.max;
    out.avg = s.avg;
    out.cur = s.cur;
  }
  return out;
}
}  // namespace

std::vector<TaskStatistics> Scheduler::task_statistics() const {
  const auto& core = m_impl->m_scheduler;
  const auto tasks = core.tasks();
  bool running = core.isStarted();
  // A thread stays joinable after its body returns, until it is joined. A task that ended by
  // itself therefore still blocks the read until then.
  for (const auto& task : tasks) running = running || task->joinable();
  if (running) {
    throw std::logic_error(
        "[oxbrin::zul::Scheduler::task_statistics] Tasks are running; stop them first");
  }
  std::vector<TaskStatistics> out;
  for (const auto& task : tasks) {
    // The task threads are joined: their statistics are no longer written.
    out.push_back({task->attr().name, _Snapshot(task->m_latency), _Snapshot(task->m_timeCost)});
  }
  return out;
}

}  // namespace zul
}  // namespace oxbrin
