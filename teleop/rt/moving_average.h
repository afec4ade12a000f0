#pragma once
// A rolling average over the last N samples, with a running sum: constant
// time per sample and no allocation. Each operation holds the average's own
// lock for a few instructions, so a real-time thread and a caller's thread
// can share one.

#include <cstddef>
#include <mutex>

#include "base/pi_mutex.h"

namespace oxbrin {
namespace qev {

// Moving average of the last N samples of T (an arithmetic type).
template <typename T, std::size_t N>
class MovingAverage {
  static_assert(N > 0, "MovingAverage needs room for one sample");

 public:
  MovingAverage() = default;
  virtual ~MovingAverage() = default;
  MovingAverage(const MovingAverage&) = delete;
  MovingAverage& operator=(const MovingAverage&) = delete;

  // Adds a sample; past N samples, the oldest one drops out.
  void Push(T sample) {
    std::lock_guard<base::PiMutex> lock(mutex_);
    if (count_ < N) {
      ++count_;
    } else {
      sum_ -= buffer_[index_];
    }
    buffer_[index_] = sample;
    sum_ += sample;
    index_ = (index_ + 1) % N;
  }

  // The mean of the held samples; 0.0 while none is held.
  double Average() const {
    std::lock_guard<base::PiMutex> lock(mutex_);
    return count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_);
  }

  // The mean and whether any sample is held, read in one lock hold.
  bool Average(double& average) const {
    std::lock_guard<base::PiMutex> lock(mutex_);
    average = count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_);
    return count_ != 0;
  }

  // Forgets every sample.
  void Reset() {
    std::lock_guard<base::PiMutex> lock(mutex_);
    sum_ = T();
    index_ = 0;
    count_ = 0;
  }

  // Number of samples held, 0 to N.
  std::size_t count() const {
    std::lock_guard<base::PiMutex> lock(mutex_);
    return count_;
  }

 private:
  T buffer_[N] = {};
  std::size_t index_ = 0;
  std::size_t count_ = 0;
  T sum_ = T();
  mutable base::PiMutex mutex_;
};

}  // namespace qev
}  // namespace oxbrin
