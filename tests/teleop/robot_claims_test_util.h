#pragma once
// Helpers of the robot claims' tests: what a call is refused with, the text
// of a robot that another process holds, and a forked process that reports a
// text and then stays (holding what it took) until it is let go or killed.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/common/child_process.h"

namespace oxbrin {
namespace test {

// The text of the E that `fn` throws, or `accepted` when it returns.
template <typename E, typename Fn>
std::string ThrownOr(const std::string& accepted, Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return accepted;
}

// What a claim tagged `tag` is refused with for robot `sn` while process
// `pid` holds it.
inline std::string InUseByProcess(const std::string& tag, const std::string& sn, pid_t pid) {
  return tag + " Robot [" + sn + "] is in use by another process (pid " + std::to_string(pid) +
         "), stop that one first";
}

// A forked process that runs `body`. The body hands its report to `stay`,
// which sends it here and then holds the child, with all the body holds,
// until this goes (stay returns, the body ends, the child exits) or Kill
// ends the child at once (SIGKILL: the crash case). A child that ends
// without reporting (it threw, or crashed) reports "". Children end in the
// reverse order of their making: a later one keeps an earlier one's channel.
class StayingChild {
 public:
  using Stay = std::function<void(const std::string& report)>;

  explicit StayingChild(const std::function<void(const Stay& stay)>& body) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      try {
        body([&](const std::string& report) {
          if (::write(ready[1], report.data(), report.size()) < 0) ::_exit(1);
          ::close(ready[1]);
          char none;
          for (ssize_t n; (n = ::read(stop[0], &none, 1)) != 0;) {
            if (n < 0 && errno != EINTR) break;
          }
        });
      } catch (...) {
        ::_exit(1);  // never back into the test's own code
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char buf[1024];
    for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) {
      report_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
  }
  ~StayingChild() {
    ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StayingChild(const StayingChild&) = delete;
  StayingChild& operator=(const StayingChild&) = delete;

  const std::string& report() const { return report_; }
  pid_t pid() const { return pid_; }
  void Kill() { oxbrin::test::KillAndReap(pid_); }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string report_;
};

}  // namespace test
}  // namespace oxbrin
