#pragma once
// Helpers of the robot client tests: unique serial numbers, waiting for a
// condition, and a sink that records what the default logger writes.

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/common/wait.h"

namespace oxbrin {
namespace test {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// A serial number no other test process uses: "<model>-<pid>x<n>".
inline std::string UniqueSerial(const std::string& model, char separator = '-') {
  static std::atomic<int> counter{0};
  return model + separator + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// Polls pred every 5 ms until it holds; `timeout_s` is what an idle machine
// needs, and the wait allows at least 30 s (tests/common/wait.h).
inline bool WaitFor(const std::function<bool()>& pred, double timeout_s) {
  return oxbrin::testwait::Until(pred, timeout_s);
}

// Records (level, text) of every line of the default logger while it lives.
//
// The default logger's sink list is not safe to change while other threads
// log (simulated robots and 1 kHz loops do). So one forwarding sink joins the
// logger before main runs, and captures come and go in its own list, under its
// own lock.
class LogCapture {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  LogCapture() : sink_(std::make_shared<Sink>()) { Hub::instance()->Add(sink_.get()); }
  ~LogCapture() { Hub::instance()->Remove(sink_.get()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }
  // Lines whose text contains `part`.
  std::vector<Line> matching(const std::string& part) const {
    std::vector<Line> out;
    for (const Line& l : lines()) {
      if (l.second.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  class Sink {
   public:
    std::vector<Line> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }
    void Record(spdlog::level::level_enum level, std::string text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, std::move(text));
    }

   private:
    std::mutex mutex_;
    std::vector<Line> lines_;
  };

  // The forwarding sink, in the default logger for the whole process.
  class Hub : public spdlog::sinks::base_sink<std::mutex> {
   public:
    static const std::shared_ptr<Hub>& instance() {
      static const std::shared_ptr<Hub> hub = [] {
        auto h = std::make_shared<Hub>();
        spdlog::default_logger()->sinks().push_back(h);
        return h;
      }();
      return hub;
    }
    void Add(Sink* s) {
      std::lock_guard<std::mutex> lock(this->mutex_);
      captures_.push_back(s);
    }
    void Remove(Sink* s) {
      std::lock_guard<std::mutex> lock(this->mutex_);
      captures_.erase(std::remove(captures_.begin(), captures_.end(), s), captures_.end());
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      for (Sink* s : captures_) {
        s->Record(msg.level, std::string(msg.payload.data(), msg.payload.size()));
      }
    }
    void flush_() override {}

   private:
    std::vector<Sink*> captures_;
  };

  // Joins the logger before main, while no other thread can log.
  static inline const bool kHubInstalled = (Hub::instance(), true);

  std::shared_ptr<Sink> sink_;
};

template <typename E, typename F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if constexpr (std::is_same_v<E, std::exception>) {
      return e.what();
    } else if (dynamic_cast<const E*>(&e) != nullptr) {
      return e.what();
    }
    return std::string("wrong exception type: ") + e.what();
  }
  return "nothing thrown";
}

// Expects fn to throw E with exactly `text`.
template <typename E, typename F>
void ExpectThrowText(F&& f, const std::string& text) {
  EXPECT_EQ(ThrownText<E>(std::forward<F>(f)), text);
}

}  // namespace test
}  // namespace oxbrin
