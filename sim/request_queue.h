#pragma once
// A small blocking queue between a DDS listener thread (producer) and a
// request worker thread (consumer) of the simulated box.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace oxbrin {
namespace sim {

template <typename T>
class RequestQueue {
 public:
  void Push(const T& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      items_.push_back(item);
    }
    cv_.notify_one();
  }

  // Next item, or nothing once the queue is closed.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Sleeps up to `seconds`; returns false early when the queue is closed.
  bool SleepUnlessClosed(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return closed_; });
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace sim
}  // namespace oxbrin
