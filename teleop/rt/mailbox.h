#pragma once
// Hands a value from callers' threads (setters, Init, SyncPose) to the 1 ms
// step: the caller posts or changes the value under a priority-inheriting
// mutex, the step copies it out under the same mutex, held only for the copy.
// While a caller holds the lock it runs at the step's priority, so the step
// waits at most for one copy. The step's copies do not allocate when its
// record already has the value's size (vectors of a fixed length).

#include <mutex>
#include <utility>

#include "base/pi_mutex.h"

namespace oxbrin {
namespace qev {
namespace rt {

template <typename T>
class Mailbox {
 public:
  Mailbox() = default;
  explicit Mailbox(T initial) : value_(std::move(initial)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Caller: replaces the value and marks it new.
  void Post(T value) {
    std::lock_guard<base::PiMutex> lock(mutex_);
    value_ = std::move(value);
    fresh_ = true;
  }
  // Caller: changes the value in place (fn(T&)) and marks it new.
  template <typename Fn>
  void Modify(Fn&& fn) {
    std::lock_guard<base::PiMutex> lock(mutex_);
    fn(value_);
    fresh_ = true;
  }

  // Step: copies the value into `into` when it was posted or changed since
  // the last Take; whether it did.
  bool Take(T& into) {
    std::lock_guard<base::PiMutex> lock(mutex_);
    if (!fresh_) return false;
    into = value_;
    fresh_ = false;
    return true;
  }
  // Any thread: copies the current value into `into`, new or not (the new
  // mark stays for Take).
  void Read(T& into) const {
    std::lock_guard<base::PiMutex> lock(mutex_);
    into = value_;
  }
  // Any thread (not the step: it allocates for a vector): a copy.
  T Get() const {
    std::lock_guard<base::PiMutex> lock(mutex_);
    return value_;
  }

 private:
  mutable base::PiMutex mutex_;
  T value_{};
  bool fresh_ = false;
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
