#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "base/time_utils.h"
#include "scheduler/scheduler_task.h"
#include "test_support.h"

using oxbrin::base::_Clock_CurrentTime;
using oxbrin::scheduler::PosixThread;
using oxbrin::scheduler::SchedulerTask;

namespace {

NyrSt Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt Fault() { return _MakeNyrState(kGeneralFault); }

// Periodic task at normal priority counting its runs.
struct Counted {
  std::atomic<int> runs{0};
  std::shared_ptr<SchedulerTask> task;
  explicit Counted(const std::string& name, std::function<NyrSt(int)> body = nullptr) {
    task = std::make_shared<SchedulerTask>(
        [this, body]() {
          const int n = ++runs;
          return body ? body(n) : _MakeNyrState(kGeneralOK);
        },
        PosixThread::Attr{name, 0, -1}, SchedulerTask::kPeriodic);
  }
  ~Counted() { Stop(); }
  void Stop() {
    task->m_state = 4;
    task->triggerExit();
    task->waitForExit();
  }
};

}  // namespace

TEST(SchedulerTask, NameOnlyConstructorAndStatisticsNames) {
  SchedulerTask t([] { return _MakeNyrState(kGeneralOK); }, "StepTeleop[0]", SchedulerTask::kPeriodic);
  EXPECT_EQ(t.attr().name, "StepTeleop[0]");
  EXPECT_EQ(t.attr().priority, 1);
  EXPECT_EQ(t.attr().cpuAffinity, -1);
  EXPECT_EQ(t.m_latency.name, "StepTeleop[0]][latency");
  EXPECT_EQ(t.m_timeCost.name, "StepTeleop[0]][timeCost");
  EXPECT_EQ(t.m_state.load(), 1);
  EXPECT_FALSE(t.m_running);
  EXPECT_EQ(t.m_semaphore.name(), "StepTeleop[0]");
}

TEST(SchedulerTask, NonPeriodicRunsOnceAndRefusesTriggers) {
  SKIP_WITHOUT_MEMLOCK();
  std::atomic<int> runs{0};
  SchedulerTask t([&] { ++runs; return Ok(); }, PosixThread::Attr{"once", 0, -1}, SchedulerTask::kNonPeriodic);
  CoutCapture cap;
  EXPECT_EQ(t.trigger(1.0).value, 300000);
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", Literal("[Scheduler] Periodic task is not allowed under current configuration")))));
  ASSERT_EQ(t.start().value, 100000);
  EXPECT_EQ(t.waitForExit().value, 100000);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(t.m_running);
}

TEST(SchedulerTask, NonPeriodicExceptionOfAnyTypeEndsOnlyTheTask) {
  SKIP_WITHOUT_MEMLOCK();
  struct Case { const char* name; std::function<NyrSt()> fn; const char* line; };
  const Case cases[] = {
      {"std", []() -> NyrSt { throw std::runtime_error("bad"); }, "[Scheduler] Task [std] stopped by an exception: bad"},
      {"int", []() -> NyrSt { throw 42; }, "[Scheduler] Task [int] stopped by an unknown exception"},
  };
  for (const auto& c : cases) {
    SchedulerTask t(std::function<NyrSt()>(c.fn), PosixThread::Attr{c.name, 0, -1}, SchedulerTask::kNonPeriodic);
    CoutCapture cap;
    ASSERT_EQ(t.start().value, 100000) << c.name;
    EXPECT_EQ(t.waitForExit().value, 100000) << c.name;
    EXPECT_FALSE(t.m_running) << c.name;
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", Literal(c.line)))))
        << cap.text();
  }
}

TEST(SchedulerTask, RunsOncePerTriggerAndSecondStartMakesNoThread) {
  SKIP_WITHOUT_MEMLOCK();
  Counted c("periodic");
  ASSERT_EQ(c.task->start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return c.task->m_running.load(); }));
  const pthread_t tid = c.task->tid();
  EXPECT_EQ(c.task->start().value, 100000);
  EXPECT_TRUE(pthread_equal(tid, c.task->tid()));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(c.task->trigger(_Clock_CurrentTime()).value, 100000);
    ASSERT_TRUE(WaitFor([&] { return c.runs.load() == i; }));
  }
  c.Stop();
  EXPECT_FALSE(c.task->m_running);
  EXPECT_EQ(c.task->m_latency.count, 3u);
  EXPECT_EQ(c.task->m_timeCost.count, 3u);
  EXPECT_GE(c.task->m_latency.min, 0.0);
}

TEST(SchedulerTask, AccumulatedTriggersRunBackToBackAgainstTheLatestTime) {
  SKIP_WITHOUT_MEMLOCK();
  Counted c("burst");
  const double now = _Clock_CurrentTime();
  c.task->trigger(now - 1.0);
  c.task->trigger(now - 2.0);  // the latest trigger time counts for both runs
  ASSERT_EQ(c.task->start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 2; }));
  c.Stop();
  EXPECT_EQ(c.task->m_latency.count, 2u);
  EXPECT_GE(c.task->m_latency.min, 2.0);
  EXPECT_LT(c.task->m_latency.max, 3.0);
}

TEST(SchedulerTask, TriggerTimeIsSharedSafelyWhileTheTaskRuns) {
  SKIP_WITHOUT_MEMLOCK();
  // Rapid triggers from another thread while the task thread reads the
  // trigger time: clean under ThreadSanitizer, and every post gives a run.
  Counted c("stress");
  ASSERT_EQ(c.task->start().value, 100000);
  CoutCapture quiet;  // a run may read a trigger time newer than its wake
  std::thread timer([&] {
    for (int i = 0; i < 2000; ++i) c.task->trigger(_Clock_CurrentTime());
  });
  timer.join();
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 2000; }));
}

TEST(SchedulerTask, NegativeLatencyIsWarnedAndRecorded) {
  SKIP_WITHOUT_MEMLOCK();
  Counted c("early");
  ASSERT_EQ(c.task->start().value, 100000);
  CoutCapture cap;
  c.task->trigger(_Clock_CurrentTime() + 1.0);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }));
  c.Stop();
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("warning", "Current latency is negative: -0\\.9\\d{5}"))))
      << cap.text();
  EXPECT_EQ(c.task->m_latency.count, 1u);
  EXPECT_LT(c.task->m_latency.cur, -0.9);
}

TEST(SchedulerTask, FailedRunOrExceptionEndsTheTaskAndARestartRunsAgain) {
  SKIP_WITHOUT_MEMLOCK();
  struct Case { const char* name; std::function<NyrSt(int)> body; const char* line; };
  const Case cases[] = {
      {"fault", [](int n) { return n == 1 ? Fault() : Ok(); }, nullptr},
      {"throws", [](int n) -> NyrSt { if (n == 1) throw std::runtime_error("step failed"); return Ok(); },
       "[Scheduler] Task [throws] stopped by an exception: step failed"},
      {"int", [](int n) -> NyrSt { if (n == 1) throw 42; return Ok(); },
       "[Scheduler] Task [int] stopped by an unknown exception"},
  };
  for (const auto& cs : cases) {
    Counted c(cs.name, cs.body);
    CoutCapture cap;
    ASSERT_EQ(c.task->start().value, 100000);
    c.task->trigger(_Clock_CurrentTime());
    ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1 && !c.task->m_running; })) << cs.name;
    c.task->trigger(_Clock_CurrentTime());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(c.runs.load(), 1) << cs.name << ": the ended task ran again";
    const std::string expected = cs.line ? LinePattern("error", Literal(cs.line)) : std::string();
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(expected))) << cap.text();
    // A new start collects the ended thread and picks up the pending trigger.
    ASSERT_EQ(c.task->start().value, 100000) << cs.name;
    ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 2; })) << cs.name;
    EXPECT_TRUE(c.task->m_running);
  }
}

TEST(SchedulerTask, StopWaitsForARunningStepToFinish) {
  SKIP_WITHOUT_MEMLOCK();
  // The step sleeps (a cancellation point) when the stop comes: the step must
  // complete, and the thread end at its next wait.
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  Counted c("long", [&](int) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    return Ok();
  });
  ASSERT_EQ(c.task->start().value, 100000);
  c.task->trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  c.task->m_state = 4;
  EXPECT_EQ(c.task->triggerExit().value, 100000);
  EXPECT_EQ(c.task->waitForExit().value, 100000);
  EXPECT_TRUE(finished.load()) << "the step was cut off by the cancellation";
  EXPECT_FALSE(c.task->m_running);
  EXPECT_EQ(c.task->m_timeCost.count, 1u);
}

TEST(SchedulerTask, CancelInTheWaitEndsTheThreadAndItCanStartAgain) {
  SKIP_WITHOUT_MEMLOCK();
  Counted c("waiting");
  ASSERT_EQ(c.task->start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return c.task->m_running.load(); }));
  EXPECT_EQ(c.task->triggerExit().value, 100000);
  EXPECT_EQ(c.task->waitForExit().value, 100000);
  EXPECT_FALSE(c.task->m_running);
  EXPECT_FALSE(c.task->joinable());
  ASSERT_EQ(c.task->start().value, 100000);
  c.task->trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }));
}

namespace {
std::atomic<int> g_handled{0};
void OnSignal(int) { ++g_handled; }
}  // namespace

TEST(SchedulerTask, SignalsDoNotEndTheLoop) {
  SKIP_WITHOUT_MEMLOCK();
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old{};
  sigaction(SIGUSR1, &sa, &old);
  Counted c("signalled");
  ASSERT_EQ(c.task->start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return c.task->m_running.load(); }));
  g_handled = 0;
  for (int i = 0; i < 3; ++i) {
    pthread_kill(c.task->tid(), SIGUSR1);  // stays pending: the thread blocks it
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(g_handled.load(), 0);
  EXPECT_TRUE(c.task->m_running);
  c.task->trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }));
  c.Stop();
  sigaction(SIGUSR1, &old, nullptr);
}

namespace {
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// A trigger may announce when the next one is due: the thread then runs at
// that instant by itself and takes that trigger's post afterwards. It never
// runs before the announced time, runs at most once without a post, every
// post still stands for exactly one run, a post before the announced time
// runs at once, and a stop does not wait for the announced time.
TEST(SchedulerTask, AnnouncedReleaseRunsOnTimeAndPostsStayOnePerRun) {
  SKIP_WITHOUT_MEMLOCK();
  std::atomic<std::int64_t> lastRunNs{0};
  Counted c("released", [&](int) {
    lastRunNs = SteadyNs();
    return Ok();
  });
  ASSERT_EQ(c.task->start().value, 100000);
  const std::int64_t release = SteadyNs() + 500000000;
  c.task->trigger(_Clock_CurrentTime(), release);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 2; }));
  EXPECT_GE(lastRunNs.load(), release) << "ran before the announced release time";
  // Its latency counts from the release time, not from the last trigger's
  // time half a second before.
  EXPECT_LT(c.task->m_latency.m_lastLatency, 0.4);

  // The announced trigger does not come: no run beyond that one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.runs.load(), 2);
  // Its late post is the one the run stood for; the next post runs again.
  c.task->trigger(_Clock_CurrentTime());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.runs.load(), 2) << "the post of a run made at its release time ran again";
  c.task->trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 3; }));

  // A post before the announced time (ten minutes away) runs at once.
  c.task->trigger(_Clock_CurrentTime(), SteadyNs() + 600000000000);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 4; }));
  c.task->trigger(_Clock_CurrentTime(), SteadyNs() + 600000000000);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 5; }));
  // A stop ends the wait for that release time.
  const auto t0 = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(c.task->joinable());
  EXPECT_EQ(c.task->m_latency.count, 5u);

  // A restarted thread acts on no announcement made before it started: the
  // post given while it was stopped runs once, and the release time that
  // post announced (past by then) gives no run.
  c.task->trigger(_Clock_CurrentTime(), SteadyNs() + 1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(c.task->start().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.runs.load(), 6);
}
