#pragma once
// Helpers of the robot client tests: unique serial numbers, waiting for a
// condition, and a capture of what the default logger writes.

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

#include "tests/common/log_capture.h"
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
