#pragma once
// Helpers of the robot client tests: unique serial numbers, waiting for a
// condition, and a sink that records what the default logger writes.

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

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

namespace oxbrin {
namespace test {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// A serial number no other test process uses: "<model>-<pid>x<n>".
inline std::string UniqueSerial(const std::string& model, char separator = '-') {
  static std::atomic<int> counter{0};
  return model + separator + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// Polls pred every 5 ms until it holds or timeout_s passes.
inline bool WaitFor(const std::function<bool()>& pred, double timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Records (level, text) of every line of the default logger while it lives.
class LogCapture {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  LogCapture() : sink_(std::make_shared<Sink>()) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
  }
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
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> lines() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };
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
