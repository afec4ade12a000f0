#pragma once
// Mutexes with priority inheritance, for locks that a real-time (SCHED_FIFO)
// thread shares with ordinary threads: while a lower-priority thread holds
// the lock, it runs at the waiter's priority, so a preempted holder cannot
// stall the real-time loop. Usable with std::lock_guard, std::unique_lock,
// std::scoped_lock (and, for the shared variant, std::shared_lock).

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace oxbrin {
namespace base {

// An exclusive, non-recursive mutex with the PTHREAD_PRIO_INHERIT protocol.
class PiMutex {
 public:
  // Throws std::runtime_error when the system refuses the attributes.
  PiMutex() {
    pthread_mutexattr_t attr;
    Check(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
    int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    Check(rc, "pthread_mutex_init");
  }
  ~PiMutex() { pthread_mutex_destroy(&mutex_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  // Blocks until the calling thread holds the mutex.
  void lock() {
    const int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) Check(rc, "pthread_mutex_lock");
  }
  // Takes the mutex if it is free; never blocks.
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  // Releases the mutex held by the calling thread.
  void unlock() { pthread_mutex_unlock(&mutex_); }

  // The underlying handle, e.g. for a condition variable wait.
  pthread_mutex_t* native_handle() { return &mutex_; }

 private:
  static void Check(int rc, const char* what) {
    if (rc != 0) {
      throw std::runtime_error(std::string("[oxbrin::base::PiMutex] ") + what + " failed: " +
                               std::strerror(rc));
    }
  }

  pthread_mutex_t mutex_;
};

// A reader-writer lock whose every holder inherits a waiter's priority: one
// PiMutex serialises writers and readers alike. Readers do not overlap, which
// costs nothing for the short copies it guards, and the lock stays bounded
// for a real-time reader (glibc's rwlock has no priority inheritance).
// Satisfies SharedLockable, so std::shared_lock works with it.
class SharedPiMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() { mutex_.lock(); }
  bool try_lock_shared() { return mutex_.try_lock(); }
  void unlock_shared() { mutex_.unlock(); }

 private:
  PiMutex mutex_;
};

}  // namespace base
}  // namespace oxbrin
