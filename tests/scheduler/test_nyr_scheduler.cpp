#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <regex>
#include <stdexcept>

#include "base/time_utils.h"
#include "scheduler/nyr_scheduler.h"
#include "scheduler/scheduler_timer.h"
#include "test_support.h"

using oxbrin::scheduler::NyrScheduler;
using oxbrin::scheduler::PosixThread;
using oxbrin::scheduler::SchedulerTask;

namespace {
NyrSt Ok() { return _MakeNyrState(kGeneralOK); }

template <typename F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}
}  // namespace

TEST(NyrScheduler, RefusalsBeforeInit) {
  NyrScheduler s;
  CoutCapture cap;
  EXPECT_EQ(s.init(0).value, 300000);
  EXPECT_FALSE(s.isInitialized());
  EXPECT_EQ(s.start().value, 300000);
  EXPECT_EQ(s.stop().value, 100000);
  EXPECT_EQ(s.uninit().value, 100000);
  s.printStatistics();
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", Literal("[oxbrin::Scheduler] Period cannot be 0")) +
                                                      LinePattern("error", Literal("[oxbrin::Scheduler] Scheduler not initialized")) +
                                                      LinePattern("warning", "Scheduler not started yet"))))
      << cap.text();
  EXPECT_THROW(s.addTask([] { return Ok(); }, "p", 5u), std::logic_error);
  EXPECT_TRUE(s.tasks().empty());
}

TEST(NyrScheduler, NonPeriodicTaskRunsAtOnceAndIsEndedWithTheScheduler) {
  SKIP_WITHOUT_MEMLOCK();
  std::atomic<bool> ran{false};
  std::atomic<bool> unwound{false};
  struct OnUnwind {
    std::atomic<bool>& flag;
    ~OnUnwind() { flag = true; }
  };
  {
    NyrScheduler s;  // never initialised
    auto t = s.addTask(
        [&]() -> NyrSt {
          OnUnwind guard{unwound};
          ran = true;
          // Runs until cancelled: the scheduler must end it before letting go.
          for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        PosixThread::Attr{"oneshot", 0, -1});
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    EXPECT_EQ(t->m_type, SchedulerTask::kNonPeriodic);
    CoutCapture cap;
    EXPECT_EQ(ThrownText([&] { s.addTask([] { return Ok(); }, PosixThread::Attr{"bad", 0, -2}); }),
              "[oxbrin::Scheduler] Failed to start non-period task after adding it");
    EXPECT_EQ(s.tasks().size(), 1u);
  }
  EXPECT_TRUE(unwound.load());
}

// One 5 ms scheduler through its whole life: intervals, names, start, stop,
// a failing start, uninit.
TEST(NyrScheduler, Lifecycle) {
  SKIP_WITHOUT_REALTIME();
  NyrScheduler s;
  const double initAt = oxbrin::base::_Clock_CurrentTime();
  ASSERT_EQ(s.init(5).value, 100000);
  EXPECT_TRUE(s.isInitialized());
  EXPECT_FALSE(s.isStarted());
  // init gives the timer thread only a short moment to come up.
  EXPECT_TRUE(WaitFor([&] { return s.timer()->isRunning(); }));
  EXPECT_FALSE(s.timer()->isEnabled());

  std::atomic<int> every{0}, rounded{0}, everyOther{0};
  EXPECT_EQ(ThrownText([&] { s.addTask([] { return Ok(); }, "short", 4u); }),
            "[oxbrin::Scheduler] addTask: Task interval should be greater than scheduler interval [5 ms]");
  s.addTask([&] { ++every; return Ok(); }, PosixThread::Attr{"StepTeleop[0]", 10, -1}, 5u);
  {
    CoutCapture cap;
    s.addTask([&] { ++rounded; return Ok(); }, PosixThread::Attr{"seven", 10, -1}, 7u);
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("warning", Literal(
        "[oxbrin::Scheduler] Period should be N times of scheduler period, the input period 7 ms is considered as 5 ms")))))
        << cap.text();
  }
  s.addTask([&] { ++everyOther; return Ok(); }, PosixThread::Attr{"ten", 10, -1}, 10u);
  EXPECT_EQ(ThrownText([&] { s.addTask([] { return Ok(); }, "StepTeleop[0]", 5u); }),
            "[oxbrin::Scheduler] addTask: Task with the same name [StepTeleop[0]] already exists");
  ASSERT_EQ(s.tasks().size(), 3u);

  ASSERT_EQ(s.start().value, 100000);
  EXPECT_TRUE(s.isStarted());
  EXPECT_TRUE(s.timer()->isEnabled());
  // One run per 5 ms tick (the 7 ms task's too), one per two for the 10 ms
  // task, however late a loaded machine runs them.
  EXPECT_EQ(RunsKeepToTheGrid([&] { return static_cast<long>(every.load()); }, 5.0, initAt), "");
  EXPECT_EQ(RunsKeepToTheGrid([&] { return static_cast<long>(rounded.load()); }, 5.0, initAt), "");
  EXPECT_EQ(RunsKeepToTheGrid([&] { return static_cast<long>(everyOther.load()); }, 10.0, initAt), "");
  ASSERT_EQ(s.stop().value, 100000);
  EXPECT_FALSE(s.isStarted());
  EXPECT_TRUE(s.timer()->isRunning()) << "the timer keeps ticking, disabled";
  EXPECT_FALSE(s.timer()->isEnabled());
  const int e = every, r = rounded, o = everyOther;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(every.load(), e) << "a task ran after stop";
  EXPECT_EQ(rounded.load(), r);
  EXPECT_EQ(everyOther.load(), o);
  for (const auto& t : s.tasks()) EXPECT_FALSE(t->joinable());

  // A task whose thread cannot start makes start fail after the earlier tasks
  // got their threads; the timer stays disabled and uninit ends those threads.
  s.addTask([] { return Ok(); }, PosixThread::Attr{"nocore", 0, 1023}, 5u);
  {
    CoutCapture cap;
    EXPECT_EQ(s.start().value, 300000);
  }
  EXPECT_FALSE(s.isStarted());
  EXPECT_FALSE(s.timer()->isEnabled());
  const auto tasks = s.tasks();
  EXPECT_TRUE(tasks[0]->joinable());
  EXPECT_EQ(s.uninit().value, 100000);
  for (const auto& t : tasks) EXPECT_FALSE(t->joinable());
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_FALSE(s.isInitialized());
  EXPECT_FALSE(s.isStarted());
  EXPECT_FALSE(s.timer()->isRunning());
  EXPECT_EQ(s.uninit().value, 100000);
}

TEST(NyrScheduler, ThrowingTaskEndsAloneAndTheOthersGoOn) {
  SKIP_WITHOUT_MEMLOCK();
  NyrScheduler s;
  ASSERT_EQ(s.init(NyrScheduler::Attr{0, -1}, 1).value, 100000);
  std::atomic<int> good{0};
  s.addTask([]() -> NyrSt { throw std::runtime_error("bad step"); }, PosixThread::Attr{"thrower", 0, -1}, 1u);
  s.addTask([&] { ++good; return Ok(); }, PosixThread::Attr{"good", 0, -1}, 1u);
  CoutCapture cap;
  ASSERT_EQ(s.start().value, 100000);
  const int before = good;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(good.load(), before + 20);
  EXPECT_FALSE(s.tasks()[0]->m_running);
  EXPECT_TRUE(s.timer()->isRunning());
  EXPECT_EQ(s.stop().value, 100000);
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", Literal("[Scheduler] Task [thrower] stopped by an exception: bad step")))))
      << cap.text();
}

// With its own timer the scheduler tells each task when its next trigger is
// due, and the task's thread wakes for it by itself. The runs must still
// follow the timer: one per trigger, on the deadlines of the ticks that
// trigger the task (every second 100 ms tick here), and a stop must not wait
// for a task's next release time (3 s away for "slow").
TEST(NyrScheduler, TasksRunOnTheirTicksDeadlinesAndStopPromptly) {
  SKIP_WITHOUT_REALTIME();
  using oxbrin::scheduler::SchedulerTimerInternal;
  constexpr std::int64_t kTickNs = 100000000;
  constexpr std::int64_t kIntervalNs = 2 * kTickNs;
  NyrScheduler s;
  ASSERT_EQ(s.init(NyrScheduler::Attr{20, -1}, 100).value, 100000);
  auto* timer = dynamic_cast<SchedulerTimerInternal*>(s.timer().get());
  ASSERT_NE(timer, nullptr);
  constexpr int kMaxRuns = 100;
  std::array<std::int64_t, kMaxRuns> runNs{};
  std::atomic<int> runs{0}, slowRuns{0};
  std::atomic<std::int64_t> firstDeadline{0};
  s.addTask(
      [&] {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        const int i = runs.load();
        // The first run follows a post: the timer has published its tick.
        if (i == 0) firstDeadline = timer->lastDeadlineNs();
        if (i < kMaxRuns) runNs[i] = now;
        runs = i + 1;
        return Ok();
      },
      PosixThread::Attr{"even", 10, -1}, 200u);
  s.addTask([&] { ++slowRuns; return Ok(); }, PosixThread::Attr{"slow", 10, -1}, 3000u);
  ASSERT_EQ(s.start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return slowRuns.load() == 1; }, std::chrono::milliseconds(6000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // "slow" now waits for its release

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(s.stop().value, 100000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000))
      << "stop waited for a task's release time";
  EXPECT_EQ(slowRuns.load(), 1);

  const int n = std::min(runs.load(), kMaxRuns);
  ASSERT_GE(n, 10);
  const std::int64_t d0 = firstDeadline.load();
  // No run beyond the triggers given so far ...
  EXPECT_LE(n, (runNs[n - 1] - d0) / kIntervalNs + 1);
  // ... and none before its deadline on the task's grid: a run made at a
  // wrongly announced time comes early. (A late announcement is masked by
  // the tick's post; a loaded machine only makes runs late.)
  for (int i = 1; i < n; ++i) {
    EXPECT_GE(runNs[i], d0 + i * kIntervalNs) << "run " << i << " came before its deadline";
  }
}

// A run held up for 50 ms: the scheduler runs the missed ticks back to back,
// and each run knows the tick it serves (CurrentRunTickNs): one period after
// the previous run's, never after the run's start, so the runs of the burst
// see how late they are.
TEST(NyrScheduler, EachRunKnowsTheTickItServesAlsoInACatchUpBurst) {
  SKIP_WITHOUT_REALTIME();
  constexpr std::int64_t kPeriodNs = 1000000;
  NyrScheduler s;
  ASSERT_EQ(s.init(NyrScheduler::Attr{20, -1}, 1).value, 100000);
  constexpr int kRuns = 200;
  constexpr int kHeldRun = 50;
  std::array<std::int64_t, kRuns> tick{}, start{};
  std::atomic<int> runs{0};
  s.addTask(
      [&] {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        const int i = runs.load();
        if (i < kRuns) {
          tick[i] = oxbrin::scheduler::CurrentRunTickNs();
          start[i] = now;
          if (i == kHeldRun) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        runs = i + 1;
        return Ok();
      },
      PosixThread::Attr{"held", 10, -1}, 1u);
  ASSERT_EQ(s.start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= kRuns; }, std::chrono::milliseconds(20000)));
  ASSERT_EQ(s.stop().value, 100000);
  EXPECT_EQ(oxbrin::scheduler::CurrentRunTickNs(), 0) << "outside a run";

  for (int i = 0; i < kRuns; ++i) {
    ASSERT_NE(tick[i], 0) << "run " << i;
    EXPECT_LE(tick[i], start[i]) << "run " << i << " started before its tick";
    if (i > 0) {
      EXPECT_EQ(tick[i] - tick[i - 1], kPeriodNs) << "run " << i;
    }
  }
  // The run after the held one serves the tick due right after it, about
  // 49 ms before it could start.
  EXPECT_GE(start[kHeldRun + 1] - tick[kHeldRun + 1], 40 * kPeriodNs);
}
