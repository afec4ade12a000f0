// The tick path (timer tick -> triggerTasks -> trigger) must never wait for
// the owner: it takes no lock, and the owner may add tasks and empty the list
// while ticks walk it. This executable interposes pthread_mutex_lock to count
// the locks taken by the calling thread while a check is armed.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "scheduler/nyr_scheduler.h"
#include "test_support.h"

using oxbrin::scheduler::NyrScheduler;
using oxbrin::scheduler::PosixThread;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXBRIN_NO_LOCK_HOOK 1
#endif

#ifndef OXBRIN_NO_LOCK_HOOK
namespace {
// The hook's state, per thread: counting while armed.
thread_local bool g_armed = false;
thread_local long g_locks = 0;

using LockFn = int (*)(pthread_mutex_t*);
LockFn RealLock() {
  static const LockFn real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}
// Resolved before main, while one thread runs.
const LockFn g_resolved = RealLock();
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  if (g_armed) ++g_locks;
  return RealLock()(m);
}
#endif

namespace {
NyrSt Ok() { return _MakeNyrState(kGeneralOK); }
}  // namespace

TEST(SchedulerTick, TakesNoLock) {
#ifdef OXBRIN_NO_LOCK_HOOK
  GTEST_SKIP() << "pthread_mutex_lock cannot be interposed under a sanitizer";
#else
  SKIP_WITHOUT_MEMLOCK();
  // The hook must see a lock, or the check proves nothing.
  {
    std::mutex m;
    g_armed = true;
    m.lock();
    m.unlock();
    g_armed = false;
    ASSERT_GT(g_locks, 0);
  }
  // External timer: this thread delivers the ticks itself.
  NyrScheduler s;
  ASSERT_EQ(s.init(NyrScheduler::Attr{0, -1}).value, 100000);
  std::atomic<int> every{0}, everyOther{0};
  s.addTask([&] { ++every; return Ok(); }, PosixThread::Attr{"tick_every", 0, -1}, 1u);
  s.addTask([&] { ++everyOther; return Ok(); }, PosixThread::Attr{"tick_other", 0, -1}, 2u);
  ASSERT_EQ(s.start().value, 100000);
  g_locks = 0;
  g_armed = true;
  for (int i = 0; i < 100; ++i) s.timer()->onTimerSignal();
  g_armed = false;
  EXPECT_EQ(g_locks, 0);
  EXPECT_TRUE(WaitFor([&] { return every.load() == 100 && everyOther.load() == 50; }))
      << every.load() << " " << everyOther.load();
  EXPECT_EQ(s.uninit().value, 100000);
#endif
}

// Periodic tasks added after start join a list the timer walks every 1 ms.
TEST(SchedulerTick, TasksAddedWhileTheTimerTicksAllRun) {
  SKIP_WITHOUT_MEMLOCK();
  constexpr int kAdded = 24;
  std::atomic<int> runs[kAdded + 1] = {};
  NyrScheduler s;
  ASSERT_EQ(s.init(NyrScheduler::Attr{0, -1}, 1).value, 100000);
  s.addTask([&] { ++runs[0]; return Ok(); }, PosixThread::Attr{"first", 0, -1}, 1u);
  ASSERT_EQ(s.start().value, 100000);
  for (int i = 1; i <= kAdded; ++i) {
    s.addTask([&runs, i] { ++runs[i]; return Ok(); }, PosixThread::Attr{"added" + std::to_string(i), 0, -1}, 1u);
  }
  for (int i = 0; i <= kAdded; ++i) {
    EXPECT_TRUE(WaitFor([&] { return runs[i].load() > 5; })) << "task " << i << " never ran";
  }
  EXPECT_EQ(s.tasks().size(), static_cast<std::size_t>(kAdded + 1));
  EXPECT_EQ(s.uninit().value, 100000);
  EXPECT_TRUE(s.tasks().empty());
}

// An outside tick source keeps signalling while the owner ends the scheduler:
// the list is emptied only once no tick is inside it.
TEST(SchedulerTick, UninitWhileAnOutsideSourceTicks) {
  SKIP_WITHOUT_MEMLOCK();
  NyrScheduler s;
  ASSERT_EQ(s.init(NyrScheduler::Attr{0, -1}).value, 100000);
  std::atomic<int> runs{0};
  for (int i = 0; i < 4; ++i) {
    s.addTask([&] { ++runs; return Ok(); }, PosixThread::Attr{"outside" + std::to_string(i), 0, -1}, 1u);
  }
  ASSERT_EQ(s.start().value, 100000);
  auto timer = s.timer();
  std::atomic<bool> done{false};
  std::thread source([&] {
    while (!done) timer->onTimerSignal();
  });
  EXPECT_TRUE(WaitFor([&] { return runs.load() > 100; }));
  EXPECT_EQ(s.uninit().value, 100000);
  EXPECT_TRUE(s.tasks().empty());
  done = true;
  source.join();
}
