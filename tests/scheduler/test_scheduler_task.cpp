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
  EXPECT_LT(c.task->m_latency.max, 32.0);  // against the clock's origin, however late the runs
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
  // A trigger time 1000 s ahead: however late the run, its latency is
  // -900 s or less.
  c.task->trigger(_Clock_CurrentTime() + 1000.0);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }));
  c.Stop();
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("warning", "Current latency is negative: -9\\d\\d\\.\\d{6}"))))
      << cap.text();
  EXPECT_EQ(c.task->m_latency.count, 1u);
  EXPECT_LT(c.task->m_latency.cur, -900.0);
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
  const std::int64_t release = SteadyNs() + 5000000000;
  c.task->trigger(_Clock_CurrentTime(), release);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 2; }, std::chrono::seconds(30)));
  EXPECT_GE(lastRunNs.load(), release) << "ran before the announced release time";
  // Its latency counts from the release time, not from the last trigger's
  // time 5 s before (however late a loaded machine woke it).
  EXPECT_LT(c.task->m_latency.m_lastLatency, 4.0);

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

// The account of runs made ahead of their posts, step by step: where the
// thread waits next, and which posts start runs and which pay for them.
TEST(ReleaseLead, RunsOnTheGridAheadOfLatePostsWithinTheLead) {
  using oxbrin::scheduler::ReleaseLead;
  constexpr std::int64_t P = 1000000;  // 1 ms grid
  struct Step {
    const char* what;
    char event;                // 'r': released at the wait's time; 'p': a post was taken
    std::int64_t announced;    // by the latest trigger
    std::int64_t period;
    std::int64_t maxLead;
    std::int64_t waitFor;      // nextRelease() before the event
    bool startsRun;            // for 'p'
    int owedAfter;
  };
  const Step steps[] = {
      {"no schedule: a post alone", 'p', 0, 0, 5 * P, 0, true, 0},
      {"announced: wait for it", 'r', 10 * P, P, 5 * P, 10 * P, false, 1},
      {"ahead: next on the grid", 'r', 10 * P, P, 5 * P, 11 * P, false, 2},
      {"the late post of the first run pays", 'p', 11 * P, P, 5 * P, 12 * P, false, 1},
      {"still one ahead", 'r', 11 * P, P, 5 * P, 12 * P, false, 2},
      {"", 'r', 11 * P, P, 5 * P, 13 * P, false, 3},
      {"", 'r', 11 * P, P, 5 * P, 14 * P, false, 4},
      {"the fifth run ahead fills the lead", 'r', 11 * P, P, 5 * P, 15 * P, false, 5},
      {"full: a post alone, which pays", 'p', 11 * P, P, 5 * P, 0, false, 4},
      {"", 'p', 12 * P, P, 5 * P, 16 * P, false, 3},
      {"", 'p', 13 * P, P, 5 * P, 16 * P, false, 2},
      {"", 'p', 14 * P, P, 5 * P, 16 * P, false, 1},
      {"the last one owed", 'p', 15 * P, P, 5 * P, 16 * P, false, 0},
      {"square with the source: its announcement", 'p', 16 * P, P, 5 * P, 16 * P, true, 0},
      {"released at the announced time", 'r', 17 * P, P, 5 * P, 17 * P, false, 1},
      {"unknown period: one run ahead at most", 'p', 17 * P, 0, 5 * P, 0, false, 0},
      {"", 'r', 18 * P, 0, 5 * P, 18 * P, false, 1},
      {"a lead shorter than the period still allows one", 'p', 18 * P, 10 * P, 5 * P, 0, false,
       0},
      {"", 'r', 19 * P, 10 * P, 5 * P, 19 * P, false, 1},
      {"", 'p', 19 * P, 10 * P, 5 * P, 0, false, 0},
  };
  ReleaseLead lead;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " (owed " + std::to_string(lead.owed()) + ")");
    const std::int64_t at = lead.nextRelease(s.announced, s.period, s.maxLead);
    EXPECT_EQ(at, s.waitFor);
    if (s.event == 'r') {
      lead.runAhead(at);
    } else {
      EXPECT_EQ(lead.takePost(), s.startsRun);
    }
    EXPECT_EQ(lead.owed(), s.owedAfter);
  }
}

// Wired into the thread: with the period announced, a task whose posts stop
// goes on running at its release times up to the lead, and the late posts
// then pay for those runs instead of running again.
TEST(SchedulerTask, RunsAheadOfLatePostsOnItsGridWithinTheLead) {
  SKIP_WITHOUT_MEMLOCK();
  Counted c("ahead");
  ASSERT_EQ(c.task->start().value, 100000);
  const std::int64_t period = SchedulerTask::kMaxLeadNs / 5;  // five runs ahead at most
  c.task->trigger(_Clock_CurrentTime(), SteadyNs() + period, period);
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 6; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * period / 1000000));
  EXPECT_EQ(c.runs.load(), 6) << "ran beyond the lead without posts";
  for (int i = 0; i < 5; ++i) c.task->trigger(_Clock_CurrentTime());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.runs.load(), 6) << "a post that paid for a run made ahead ran again";
  c.task->trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 7; }));
}

// A timer silent for a while, against the thread's use of the account (wait
// for the release time or a post, whichever comes first; a post that comes
// first starts or pays for a run; a release that comes first starts a run
// ahead), on a simulated clock with runs that take no time. A silence within
// the lead does not hold the task up; a longer one holds it up by the excess
// only, after which the steps it missed run back to back as the late ticks
// come; runs never precede their deadlines and stay one per tick.
TEST(ReleaseLead, ATimerSilenceHoldsTheTaskUpByItsExcessOverTheLeadOnly) {
  using oxbrin::scheduler::ReleaseLead;
  constexpr std::int64_t P = 1000000;            // 1 ms grid
  constexpr std::int64_t kLead = SchedulerTask::kMaxLeadNs;
  constexpr std::int64_t kLate = 20000;          // a tick's post follows its deadline by 20 us
  constexpr std::int64_t kFrom = 1000 * P;       // the silence starts here
  constexpr std::int64_t kTicks = 4000;
  const std::int64_t silences[] = {0, 300 * P, kLead - P, kLead + 200 * P, 1500 * P};
  for (const std::int64_t silence : silences) {
    SCOPED_TRACE("silence " + std::to_string(silence / P) + " ms");
    // Tick k (deadline k P) posts at `postAt[k]` and announces (k + 1) P.
    std::vector<std::int64_t> postAt(kTicks + 1);
    for (std::int64_t k = 1; k <= kTicks; ++k) {
      const std::int64_t deadline = k * P;
      const bool silenced = deadline >= kFrom && deadline < kFrom + silence;
      postAt[k] = (silenced ? kFrom + silence : deadline) + kLate;
    }
    ReleaseLead lead;
    std::int64_t now = 0;
    std::int64_t taken = 0;  // posts taken: of ticks 1..taken
    std::vector<std::int64_t> runs;
    const std::int64_t end = (kTicks - 2) * P;
    while (now < end) {
      // The latest tick posted by now, and what it announced.
      std::int64_t posted = taken;
      while (posted < kTicks && postAt[posted + 1] <= now) ++posted;
      const std::int64_t announced = posted > 0 ? (posted + 1) * P : 0;
      const std::int64_t release = lead.nextRelease(announced, P, kLead);
      const std::int64_t nextPost = postAt[taken + 1];
      if (release == 0 || nextPost <= std::max(now, release)) {
        now = std::max(now, nextPost);
        ++taken;
        if (lead.takePost()) runs.push_back(now);
      } else {
        now = std::max(now, release);
        lead.runAhead(release);
        runs.push_back(now);
      }
    }
    // Run i belongs to tick i + 1.
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::int64_t late = runs[i] - static_cast<std::int64_t>(i + 1) * P;
      ASSERT_GE(late, 0) << "run " << i << " before its deadline";
      worst = std::max(worst, late);
    }
    EXPECT_LE(std::llabs(static_cast<long long>(runs.size()) - static_cast<long long>(taken)), 1 + kLead / P)
        << "runs and posts drifted apart";
    EXPECT_LE(lead.owed(), 1) << "still running ahead long after the silence";
    const std::int64_t excess = std::max<std::int64_t>(0, silence - kLead);
    EXPECT_LE(worst, excess + kLate + P);
    if (excess > 0) {
      EXPECT_GE(worst, excess - P);
      // The steps missed beyond the lead run back to back as the late ticks come.
      const std::int64_t resumed = kFrom + silence + kLate;
      for (std::int64_t k = kFrom / P + kLead / P + 1; k < (kFrom + silence) / P; ++k) {
        EXPECT_EQ(runs[static_cast<std::size_t>(k - 1)], resumed) << "tick " << k;
      }
    }
  }
}
