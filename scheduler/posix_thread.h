#pragma once
// POSIX threads with real-time start-up, and named semaphores, under the scheduler.

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "base/nyr_state.h"

// For functions that catch everything but rethrow the forced unwind of a
// thread cancellation (catch (abi::__forced_unwind&) { throw; }): that unwind
// is a foreign exception with no object behind it, so binding the handler's
// reference to it trips the undefined-behaviour sanitizer's null check,
// although the handler never touches it.
#define OXBRIN_RETHROWS_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace oxbrin {
namespace scheduler {

// Whether this is a sanitizer build (AddressSanitizer or ThreadSanitizer).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// Whether the scheduler's threads lock the process's memory (mlockall).
// Memory locking of the whole process would fault in the sanitizers' huge
// shadow mappings, so sanitizer builds leave memory unlocked.
inline constexpr bool kLockMemory = !kSanitizerBuild;

// Stack size of the scheduler's threads, each faulted in whole when the
// thread starts (lockStack): 512 KiB, forty times what a running pair's step
// and timer threads touch (12 KiB, static TLS included); four times that
// under a sanitizer, whose instrumented frames are larger. The default, 8 MiB,
// would pin 8 MiB for each.
inline constexpr std::size_t kThreadStackSize =
    (kSanitizerBuild ? 4 : 1) * std::size_t{512} * 1024;

// Locks the process's memory as each scheduler thread does at its start
// (nothing in sanitizer builds): 0, or the errno of the refusal.
int LockProcessMemory();

// One POSIX thread that sets its policy, priority, CPU and memory lock before
// its function runs, on a stack of kThreadStackSize. The owner stops (cancel)
// and joins it before destroying it.
//
// Every thread made here blocks the asynchronous signals (they are handled by
// the process's other threads) and runs its start-up and its function with
// cancellation disabled: a function enables cancellation only where it waits.
class PosixThread {
 public:
  struct Attr {
    std::string name;     // names the task's semaphore and statistics; not the OS thread name
    int priority = 0;     // 0: SCHED_OTHER; else the SCHED_FIFO priority
    int cpuAffinity = -1; // -1: any CPU; else the one CPU to run on
  };

  explicit PosixThread(const Attr& attr) : m_attr(attr) {}
  virtual ~PosixThread() = default;
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;

  // Starts the thread; OK only once it has set its priority, CPU and memory lock.
  NyrSt create(std::function<NyrSt()> entry);
  OXBRIN_RETHROWS_FORCED_UNWIND static void* threadEntryWrapper(void* params);

  // Act on the calling thread (priority, CPU) or on the whole process (memory
  // lock; lockStack also faults in the calling thread's stack).
  static NyrSt setPriority(int priority);
  static NyrSt setCpuAffinity(int cpu);
  static NyrSt lockStack();

  NyrSt cancel();
  NyrSt detach();
  NyrSt join();

  // True between a successful create and the join (or detach) of that thread.
  bool joinable() const { return m_joinable; }
  pthread_t tid() const { return m_tid; }
  const Attr& attr() const { return m_attr; }

 protected:
  pthread_t m_tid{};
  Attr m_attr;
  std::function<NyrSt()> m_entry;
  bool m_joinable = false;
};

// Start-up record handed from create() to the new thread.
struct EntryParams {
  PosixThread* thread = nullptr;
  NyrSt result;
  std::string message;
  std::promise<bool> promise;
  std::future<bool> future;
};

// One named POSIX semaphore, posted by the timer thread and waited on by a task.
//
// The system-wide name is made unique to this process and this object
// ("oxbrin.<pid>.<sequence>.<name>"), created fresh with count 0, and unlinked
// as soon as it is open (the semaphore lives on until it is closed): two
// schedulers using the same task names, in one process or in two, never share
// a counter, a count left behind under the name by an ended process with the
// same id is never picked up, and a process that ends without its destructors
// leaves no name behind in /dev/shm.
class Semaphore {
 public:
  Semaphore() = default;
  virtual ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Creates the semaphore for `name`; Fault (with an error line) when refused.
  NyrSt init(const std::string& name);
  // Waits for one post. This is the only place where the calling thread may be
  // cancelled: cancellation is enabled during sem_wait only. Interruptions by
  // signals are resumed.
  NyrSt wait();
  NyrSt post();
  // Takes one post if one is pending, without waiting (and without a
  // cancellation point); false when none is (or the semaphore is not open).
  bool tryWait();
  // Waits for one post until the steady-clock instant `steadyNs` (ns since
  // the clock's epoch); false when none came by then. Cancellable like wait().
  bool waitUntil(std::int64_t steadyNs);

  bool isOpen() const { return m_sem != nullptr; }
  // The name given to init().
  const std::string& name() const { return m_name; }
  // The name under which the semaphore was created (with a leading "/");
  // unlinked once open, so no other handle can be opened under it.
  const std::string& systemName() const { return m_systemName; }

 private:
  void release();

  sem_t* m_sem = nullptr;
  std::string m_name;
  std::string m_systemName;
};

}  // namespace scheduler
}  // namespace oxbrin
