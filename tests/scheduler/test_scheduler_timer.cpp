#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>

#include "base/time_utils.h"
#include "scheduler/scheduler_timer.h"
#include "test_support.h"

using oxbrin::base::_Clock_CurrentTime;
using oxbrin::scheduler::PosixThread;
using oxbrin::scheduler::SchedulerTimerExternal;
using oxbrin::scheduler::SchedulerTimerInternal;

namespace {
NyrSt Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt Fault() { return _MakeNyrState(kGeneralFault); }
const PosixThread::Attr kTimerAttr{"Timer", 0, -1};
}  // namespace

TEST(InternalTimer, DisabledTimerTicksWithoutCallingTheCallback) {
  SKIP_WITHOUT_MEMLOCK();
  std::atomic<int> calls{0};
  SchedulerTimerInternal timer("InternalTimer", [&] { ++calls; return Ok(); }, kTimerAttr, 1);
  EXPECT_EQ(timer.name, "InternalTimer");
  const double t0 = _Clock_CurrentTime();
  ASSERT_EQ(timer.init().value, 100000);
  EXPECT_TRUE(WaitFor([&] { return timer.isRunning(); }));
  // It ticks (however late a loaded machine runs it), one sample per tick;
  // the statistics belong to the timer thread, so they are read once it is
  // joined.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(timer.isEnabled());
  EXPECT_EQ(timer.uninit().value, 100000);
  const double elapsedMs = (_Clock_CurrentTime() - t0) * 1000.0;
  EXPECT_FALSE(timer.isRunning());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_GE(timer.count, 1u);
  EXPECT_LE(static_cast<double>(timer.count), elapsedMs + 1.0);
  EXPECT_EQ(timer.uninit().value, 100000);  // nothing left to stop
}

TEST(InternalTimer, LateCallbackIsCaughtUpSoTheTickCountFollowsTheClock) {
  SKIP_WITHOUT_REALTIME();
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> deadlineStep{0};
  std::atomic<std::int64_t> previous{0};
  SchedulerTimerInternal* self = nullptr;
  SchedulerTimerInternal timer(
      "InternalTimer",
      [&] {
        const int n = ++calls;
        const std::int64_t d = self->lastDeadlineNs();
        if (previous != 0 && d - previous != 1000000) deadlineStep = d - previous;
        previous = d;
        if (n == 20) {
          const double end = _Clock_CurrentTime() + 0.003;  // one 3 ms tick
          while (_Clock_CurrentTime() < end) {
          }
        }
        return Ok();
      },
      PosixThread::Attr{"Timer", 10, -1}, 1);
  self = &timer;
  ASSERT_EQ(timer.init().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return timer.isRunning(); }));
  const double t0 = _Clock_CurrentTime();
  timer.enable();
  // Past the late tick, the ticks follow the clock: the missed ones are
  // caught up, none skipped and none doubled.
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 20; }, std::chrono::seconds(30)));
  EXPECT_EQ(RunsKeepToTheGrid([&] { return static_cast<long>(calls.load()); }, 1.0, t0), "");
  timer.disable();
  timer.uninit();
  EXPECT_EQ(deadlineStep.load(), 0) << "deadlines advance by exactly one period";
}

TEST(InternalTimer, FailingOrThrowingCallbackEndsTheThread) {
  SKIP_WITHOUT_MEMLOCK();
  struct Case { const char* name; std::function<NyrSt()> cb; const char* line; };
  const Case cases[] = {
      {"fault", [] { return Fault(); }, nullptr},
      {"throw", []() -> NyrSt { throw std::runtime_error("tick"); },
       "[oxbrin::Scheduler] Timer callback failed: tick"},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    auto counted = [&c, &calls]() {
      ++calls;
      return c.cb();
    };
    SchedulerTimerInternal timer("InternalTimer", counted, kTimerAttr, 1);
    CoutCapture cap;
    ASSERT_EQ(timer.init().value, 100000);
    timer.enable();
    // The thread may not have started yet when enable returns: wait until the
    // callback ran and the thread then ended.
    EXPECT_TRUE(WaitFor([&] { return calls.load() > 0 && !timer.isRunning(); })) << c.name;
    EXPECT_EQ(calls.load(), 1) << c.name;
    EXPECT_EQ(timer.uninit().value, 100000);
    const std::string expected = c.line ? LinePattern("error", Literal(c.line)) : std::string();
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(expected))) << c.name << ": " << cap.text();
  }
}

// A timer far behind its deadlines ticks back to back while it catches up,
// without sleeping; uninit must still stop it at once.
TEST(InternalTimer, UninitStopsATimerThatIsCatchingUp) {
  SKIP_WITHOUT_MEMLOCK();
  std::atomic<long> calls{0};
  std::atomic<bool> giveUp{false};
  SchedulerTimerInternal timer(
      "InternalTimer",
      [&] {
        ++calls;
        const double end = _Clock_CurrentTime() + 0.00001;
        while (_Clock_CurrentTime() < end) {
        }
        return giveUp ? Fault() : Ok();
      },
      kTimerAttr, 1);
  // The schedule an hour behind the clock (as for a timer initialised again
  // long after its first start): some 3.6 million ticks, minutes of catching up.
  timer.m_initialized = true;
  timer.m_loopTimer.currentTime = std::chrono::steady_clock::now() - std::chrono::hours(1);
  timer.enable();
  ASSERT_EQ(timer.init().value, 100000);
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 1000; }));
  auto stopped = std::async(std::launch::async, [&] { return timer.uninit(); });
  const bool returned = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  giveUp = true;  // lets a timer that ignored the stop end, so the test can finish
  EXPECT_TRUE(returned) << "uninit waited for the timer to catch up";
  EXPECT_EQ(stopped.get().value, 100000);
  EXPECT_FALSE(timer.isRunning());
}

TEST(InternalTimer, RealtimeThreadAttributes) {
  SKIP_WITHOUT_REALTIME();
  std::atomic<int> policy{-1};
  std::atomic<int> prio{-1};
  SchedulerTimerInternal timer(
      "InternalTimer",
      [&] {
        sched_param p{};
        int pol = 0;
        pthread_getschedparam(pthread_self(), &pol, &p);
        policy = pol;
        prio = p.sched_priority;
        return Ok();
      },
      PosixThread::Attr{"Timer", 48, -1}, 1);
  ASSERT_EQ(timer.init().value, 100000);
  timer.enable();
  ASSERT_TRUE(WaitFor([&] { return prio.load() != -1; }));
  timer.uninit();
  EXPECT_EQ(policy.load(), SCHED_FIFO);
  EXPECT_EQ(prio.load(), 48);
}

TEST(ExternalTimer, TicksOnlyWhileEnabledAndRecordsIntervals) {
  int calls = 0;
  NyrSt result = Ok();
  SchedulerTimerExternal timer("ExternalTimer", [&] { ++calls; return result; }, kTimerAttr);
  EXPECT_EQ(timer.init().value, 100000);
  EXPECT_TRUE(timer.m_initialized);
  timer.onTimerSignal();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(timer.isRunning());
  timer.enable();
  EXPECT_TRUE(timer.isRunning());
  timer.onTimerSignal();  // first enabled tick: no interval yet
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(timer.count, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  timer.onTimerSignal();
  EXPECT_EQ(timer.count, 1u);
  EXPECT_GE(timer.cur, 0.002);

  result = Fault();
  CoutCapture cap;
  timer.onTimerSignal();
  timer.onTimerSignal();
  EXPECT_TRUE(timer.isEnabled());
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("warning", Literal("[ExternalTimer] m_onTimer() failed")) +
                                                      LinePattern("warning", Literal("[ExternalTimer] m_onTimer() failed")))));
  timer.disable();
  EXPECT_FALSE(timer.isRunning());
  EXPECT_EQ(timer.uninit().value, 100000);
  EXPECT_FALSE(timer.m_initialized);
}
