/*
 * Exercises the scheduler's public calls from construction to restart, checking return values,
 * exception texts and log lines. The suite setup swaps in a logger that writes to a string stream
 * and then builds the scheduler, so its construction messages can be searched later. The cases
 * share that scheduler, stream and run counters: the first two need an empty task list, and the
 * last one fills it. Where real-time scheduling or memory locking is refused, no scheduler is
 * built and the cases are skipped.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "scheduler/scheduler.h"
#include "test_support.h"

using oxbrin::zul::Scheduler;

namespace {

// Turns the outcome of a call into text, so one EXPECT_EQ checks both exception type and message.
// Types derived from E match too: with std::logic_error, an std::invalid_argument would come back
// without the "(other exception)" prefix. Something not derived from std::exception passes
// through.
template <typename E, typename F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other exception) ") + e.what();
  }
  return "(nothing thrown)";
}

// One scheduler serves every case of this suite (construction takes 2 s and
// each start 2 s more); the cases run in order.
class SchedulerFacade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves s_scheduler null, which SetUp turns into a skip.
    if (!CanUseRealtime() || !CanLockMemory()) return;
    s_sink = std::make_shared<std::ostringstream>();
    auto logger = std::make_shared<spdlog::logger>(
        "facade-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*s_sink));
    logger->set_level(spdlog::level::debug);
    s_previous = spdlog::default_logger();
    // Must precede the construction below, or the initialization messages the first case looks for
    // would miss s_sink.
    spdlog::set_default_logger(logger);
    // Read before construction, so this time is no later than the start of the tick grid that the
    // run counts are compared with.
    s_builtAt = oxbrin::base::_Clock_CurrentTime();
    s_scheduler = std::make_unique<Scheduler>();
  }
  static void TearDownTestSuite() {
    // The scheduler goes first, while the capturing logger is still the default one.
    s_scheduler.reset();
    // s_previous stays null when the setup returned early.
    if (s_previous) spdlog::set_default_logger(s_previous);
  }
  void SetUp() override {
    if (!s_scheduler) GTEST_SKIP() << "SCHED_FIFO or mlockall refused: this process lacks real-time privileges";
  }

  static std::unique_ptr<Scheduler> s_scheduler;
  static std::shared_ptr<std::ostringstream> s_sink;
  static std::shared_ptr<spdlog::logger> s_previous;
  // Atomic because the task threads increment the counters while the test thread reads them.
  static std::atomic<int> s_runsA;
  static std::atomic<int> s_runsB;
  static double s_builtAt;
};

std::unique_ptr<Scheduler> SchedulerFacade::s_scheduler;
std::shared_ptr<std::ostringstream> SchedulerFacade::s_sink;
std::shared_ptr<spdlog::logger> SchedulerFacade::s_previous;
double SchedulerFacade::s_builtAt = 0.0;
std::atomic<int> SchedulerFacade::s_runsA{0};
std::atomic<int> SchedulerFacade::s_runsB{0};

}  // namespace

TEST_F(SchedulerFacade, PriorityRangeAndLifecycleMessages) {
  EXPECT_EQ(s_scheduler->max_priority(), 98);
  EXPECT_EQ(s_scheduler->min_priority(), 1);
  EXPECT_EQ(s_scheduler->num_tasks(), 0u);
  const std::string log = s_sink->str();
  EXPECT_NE(log.find("[oxbrin::zul::Scheduler] Initializing scheduler ..."), std::string::npos) << log;
  EXPECT_NE(log.find("[oxbrin::zul::Scheduler] Initialization complete"), std::string::npos) << log;
  EXPECT_EQ(ThrownText<std::logic_error>([] { s_scheduler->Stop(); }),
            "[oxbrin::zul::Scheduler::Stop] Tasks not started");
}

TEST_F(SchedulerFacade, AddTaskChecksInOrder) {
  // The literal is split before 98 because a hex escape takes in every hex digit that follows;
  // unsplit, the 9 and 8 would become part of \x93.
  const std::string prio =
      "[oxbrin::zul::Scheduler::AddTask] Priority must be [1\xE2\x80\x93" "98] for real-time scheduling, or [0] "
      "for non-real-time scheduling";
  const std::string interval = "[oxbrin::zul::Scheduler::AddTask] Interval cannot be smaller than [1 ms]";
  const std::string below = "[oxbrin::zul::Scheduler::AddTask] CPU affinity cannot be smaller than [-1]";
  const std::string reserved = "[oxbrin::zul::Scheduler::AddTask] CPU affinity cannot be set to 0 or 1";
  struct Case { int interval; int priority; int cpu; std::string text; };
  // Inputs that break several rules show the order: {0, 99, 0} has a bad interval and CPU as well,
  // yet must report the priority.
  const Case cases[] = {
      {1, 99, -1, prio},   {1, -5, -1, prio},       {0, 99, 0, prio},  // priority is checked first
      {0, 0, 0, interval}, {-3, 98, -1, interval},                   // then the interval
      {1, 1, -2, below},   {1, 0, 0, reserved},     {1, 0, 1, reserved},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { s_scheduler->AddTask([] {}, "bad", c.interval, c.priority, c.cpu); }),
              c.text)
        << c.interval << " " << c.priority << " " << c.cpu;
  }
  EXPECT_EQ(s_scheduler->num_tasks(), 0u);
}

TEST_F(SchedulerFacade, AddStartStopAndRestart) {
  s_scheduler->AddTask([] { ++s_runsA; }, "StepTeleop[0]", 1, s_scheduler->min_priority(), -1);
  // CPU 2 is the first one allowed and exists only with more than two hardware threads; otherwise,
  // or when the count is unknown (0), -1 is used.
  s_scheduler->AddTask([] { ++s_runsB; }, "StepTeleop[1]", 2, s_scheduler->max_priority() - 1,
                       std::thread::hardware_concurrency() > 2 ? 2 : -1);
  EXPECT_EQ(ThrownText<std::invalid_argument>([] { s_scheduler->AddTask([] {}, "StepTeleop[0]", 1, 0, -1); }),
            "[oxbrin::Scheduler] addTask: Task with the same name [StepTeleop[0]] already exists");
  EXPECT_EQ(s_scheduler->num_tasks(), 2u);
  EXPECT_NE(s_sink->str().find(
                "[oxbrin::zul::Scheduler::AddTask] Added task [StepTeleop[0]] (Interval: 1ms | Priority: 1 | CPU affinity: -1)"),
            std::string::npos)
      << s_sink->str();

  s_scheduler->Start();
  EXPECT_NE(s_sink->str().find("[oxbrin::zul::Scheduler::Start] All tasks started"), std::string::npos);
  EXPECT_EQ(ThrownText<std::logic_error>([] { s_scheduler->AddTask([] {}, "late", 1, 0, -1); }),
            "[oxbrin::zul::Scheduler::AddTask] Scheduler already started");
  // Statistics can be read only once the tasks are stopped.
  EXPECT_THROW(s_scheduler->task_statistics(), std::logic_error);
  // Sampled while running (Stop ends the tasks one after the other): one run
  // per tick of the 1 ms grid, and one per two for the 2 ms task, however
  // late a loaded machine runs them (the grid began when the scheduler was
  // built).
  EXPECT_EQ(RunsKeepToTheGrid([] { return static_cast<long>(s_runsA.load()); }, 1.0, s_builtAt), "");
  EXPECT_EQ(RunsKeepToTheGrid([] { return static_cast<long>(s_runsB.load()); }, 2.0, s_builtAt), "");
  s_scheduler->Stop();
  EXPECT_NE(s_sink->str().find("[oxbrin::zul::Scheduler::Stop] All tasks stopped"), std::string::npos);
  const int a = s_runsA, b = s_runsB;
  // Long enough for about 20 runs of the 1 ms task and 10 of the 2 ms task, had either survived
  // Stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s_runsA.load(), a) << "a task ran after Stop";
  EXPECT_EQ(s_runsB.load(), b) << "a task ran after Stop";

  const auto stats = s_scheduler->task_statistics();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].name, "StepTeleop[0]");
  // Each run adds one sample, so the sample counts must equal the counters read after Stop.
  EXPECT_EQ(stats[0].latency.count, static_cast<std::uint64_t>(a));
  EXPECT_EQ(stats[1].time_cost.count, static_cast<std::uint64_t>(b));
  EXPECT_LE(stats[0].latency.min, stats[0].latency.avg);
  EXPECT_LE(stats[0].latency.avg, stats[0].latency.max);
  EXPECT_LE(stats[1].time_cost.min, stats[1].time_cost.max);

  EXPECT_EQ(ThrownText<std::logic_error>([] { s_scheduler->Stop(); }),
            "[oxbrin::zul::Scheduler::Stop] Tasks not started");
  s_scheduler->AddTask([] {}, "StepTeleop[2]", 1, 0, -1);  // normal scheduling; accepted again after Stop
  EXPECT_EQ(s_scheduler->num_tasks(), 3u);
  s_scheduler->Start();
  // The counter is not reset by a restart, so the wait asks for more than 50 runs beyond the
  // earlier total a.
  EXPECT_TRUE(WaitFor([&] { return s_runsA.load() > a + 50; }));
  s_scheduler->Stop();
  EXPECT_EQ(s_scheduler->num_tasks(), 3u);
}
