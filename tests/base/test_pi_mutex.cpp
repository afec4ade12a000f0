// PiMutex: an ordinary lock for the standard lock helpers, and one that lends
// a blocked real-time waiter's priority to the thread holding it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/pi_mutex.h"

namespace {

using oxbrin::base::PiMutex;
using oxbrin::base::SharedPiMutex;

TEST(PiMutex, ExcludesAcrossThreadsWithStandardLocks) {
  PiMutex m;
  SharedPiMutex sm;
  long counter = 0;
  long shared_counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        {
          std::lock_guard<PiMutex> lock(m);
          ++counter;
        }
        {
          std::unique_lock<SharedPiMutex> lock(sm);
          ++shared_counter;
        }
        std::shared_lock<SharedPiMutex> read(sm);
        (void)shared_counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(shared_counter, 80000);

  // try_lock never blocks and fails while another thread holds the lock.
  std::unique_lock<PiMutex> held(m);
  bool taken = true;
  std::thread([&] { taken = m.try_lock(); }).join();
  EXPECT_FALSE(taken);
  held.unlock();
  std::thread([&] {
    taken = m.try_lock();
    if (taken) m.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

// Classic priority inversion on one CPU: a low-priority thread holds the
// lock and needs CPU time to release it, a high-priority thread waits for it,
// and a middle-priority thread spins. Without inheritance the middle thread
// starves the holder, so the waiter gets the lock only after the spin.
// Returns whether the waiter got the lock while the middle thread still ran;
// -1 when SCHED_FIFO is refused.
template <class Mutex>
int WaiterBeatsSpinner() {
  Mutex m;
  std::atomic<bool> locked{false}, waiter_blocking{false}, spinner_coming{false},
      spinner_done{false};
  std::atomic<int> result{-1};
  std::atomic<bool> refused{false};
  cpu_set_t cpu;
  CPU_ZERO(&cpu);
  CPU_SET(sched_getcpu(), &cpu);

  auto start = [&](int priority, auto body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param p{};
    p.sched_priority = priority;
    pthread_attr_setschedparam(&attr, &p);
    pthread_attr_setaffinity_np(&attr, sizeof(cpu), &cpu);
    using Body = decltype(body);
    auto* heap = new Body(body);
    pthread_t th;
    const int rc = pthread_create(
        &th, &attr,
        [](void* arg) -> void* {
          auto* b = static_cast<Body*>(arg);
          (*b)();
          delete b;
          return nullptr;
        },
        heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete heap;
      refused = true;
      return pthread_t{};
    }
    return th;
  };
  auto cpu_ms = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };

  pthread_t low = start(10, [&] {
    m.lock();
    locked = true;
    // The work starts as the middle thread is being made: a main thread
    // held up for the work's 30 ms (a loaded machine) would otherwise find
    // the lock gone before the middle thread came, with either mutex. (Not
    // once it exists: a thread creation that waits for the new thread to
    // start, as under ThreadSanitizer, would wait for ever behind a holder
    // that inherited the waiter's priority.)
    while (!waiter_blocking || !spinner_coming) {
    }
    // Work that needs the CPU before the lock can go.
    const double t0 = cpu_ms();
    while (cpu_ms() - t0 < 30.0) {
    }
    m.unlock();
  });
  if (refused) return -1;
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pthread_t high = start(30, [&] {
    waiter_blocking = true;
    m.lock();
    result = spinner_done ? 0 : 1;
    m.unlock();
  });
  if (refused) {
    pthread_join(low, nullptr);
    return -1;
  }
  while (!waiter_blocking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  spinner_coming = true;
  pthread_t mid = start(20, [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
    }
    spinner_done = true;
  });
  if (!refused) pthread_join(mid, nullptr);
  pthread_join(high, nullptr);
  pthread_join(low, nullptr);
  return refused ? -1 : result.load();
}

TEST(PiMutex, LendsTheWaitersPriorityToTheHolder) {
  const int with_pi = WaiterBeatsSpinner<PiMutex>();
  if (with_pi < 0) GTEST_SKIP() << "SCHED_FIFO threads are refused here";
  EXPECT_EQ(with_pi, 1) << "the holder was starved by a middle-priority thread";
  // The same set-up with a plain mutex shows the inversion, so the check above
  // tells the two apart. That control needs the middle thread to come within
  // the holder's 30 ms of work; a main thread held up longer than that while
  // making it (a loaded machine) spoils a round, so it has three.
  int without_pi = 1;
  for (int round = 0; round < 3 && without_pi != 0; ++round) {
    without_pi = WaiterBeatsSpinner<std::mutex>();
  }
  EXPECT_EQ(without_pi, 0) << "a plain mutex showed no inversion in three rounds";
}

}  // namespace
