#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include <spdlog/spdlog.h>

#include "base/time_utils.h"
#include "scheduler/scheduler.h"
#include "test_support.h"

using oxbrin::zul::Scheduler;

namespace {

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(const std::string& command) : m_pipe(popen(command.c_str(), "r")) {}
  ~Child() { close(); }
  bool ok() const { return m_pipe != nullptr; }
  bool readLine(std::string& line) {
    char buf[4096];
    if (!m_pipe || !fgets(buf, sizeof(buf), m_pipe)) return false;
    line = buf;
    m_all += line;
    return true;
  }
  std::string readAll() {
    std::string line;
    while (readLine(line)) {
    }
    return m_all;
  }
  int close() {
    if (!m_pipe) return m_status;
    m_status = pclose(m_pipe);
    m_pipe = nullptr;
    return m_status;
  }

 private:
  FILE* m_pipe;
  std::string m_all;
  int m_status = -1;
};

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

bool HaveSetpriv() {
  return std::system("command -v setpriv >/dev/null 2>&1 && command -v prlimit >/dev/null 2>&1") == 0;
}

}  // namespace

// Without CAP_SYS_NICE and CAP_IPC_LOCK (and with no real-time or lock
// allowance), constructing a scheduler fails with the timer thread's two
// console lines and the constructor's exception.
TEST(SchedulerProcesses, WithoutRealtimePrivilegesConstructionFails) {
  std::string cmd = OXBRIN_SCHEDULER_PROBE " construct 2>&1";
  if (CanUseRealtime() && CanLockMemory()) {
    // Drop the privileges for the child; a process without them runs it as is.
    if (!HaveSetpriv()) GTEST_SKIP() << "setpriv or prlimit (util-linux) is not installed; cannot drop the real-time privileges";
    cmd = "prlimit --rtprio=0 --memlock=65536 setpriv --inh-caps=-sys_nice,-ipc_lock "
          "--bounding-set=-sys_nice,-ipc_lock " + cmd;
  }
  Child child(cmd);
  ASSERT_TRUE(child.ok());
  const std::string out = child.readAll();
  const int status = child.close();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_EQ(WEXITSTATUS(status), 3) << out;
  const std::string expected =
      "^" + LinePattern("error", Literal("[oxbrin::Scheduler] Failed to set pthread sched param: Operation not permitted")) +
      LinePattern("error", Literal("[oxbrin::Scheduler] Failed to set thread priority: root privilege is required")) +
      Literal("runtime_error: [oxbrin::zul::Scheduler] Failed to initialize scheduler") + "\n$";
  EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
}

// Two schedulers with the same task names in this process and a third in a
// child process: each runs its tasks at its own rate, and none leaves a
// semaphore behind.
TEST(SchedulerProcesses, SameTaskNamesDoNotShareSemaphores) {
  SKIP_WITHOUT_REALTIME();
  Child child(std::string(OXBRIN_SCHEDULER_PROBE) + " run 5");
  ASSERT_TRUE(child.ok());

  constexpr int kTasks = 2;
  std::atomic<long> runs[2][kTasks] = {};
  const double builtAt = oxbrin::base::_Clock_CurrentTime();
  auto build = [&](int k) {
    auto s = std::make_unique<Scheduler>();
    for (int i = 0; i < kTasks; ++i) {
      s->AddTask([&runs, k, i] { ++runs[k][i]; }, "StepTeleop[" + std::to_string(i) + "]", 1,
                 s->max_priority() - i, -1);
    }
    s->Start();
    return s;
  };
  spdlog::default_logger();  // set up the logger registry before two threads log at once
  auto fa = std::async(std::launch::async, build, 0);
  auto fb = std::async(std::launch::async, build, 1);
  std::unique_ptr<Scheduler> a = fa.get();
  std::unique_ptr<Scheduler> b = fb.get();

  std::string line;
  ASSERT_TRUE(child.readLine(line)) << "child ended early";
  EXPECT_EQ(line, "started\n");

  // The semaphores are private to their process: no name stays in /dev/shm
  // while they run (nothing could open them by name).
  EXPECT_TRUE(ShmSemaphoresOf(getpid()).empty());

  // The tasks of one scheduler run once per tick each, from the same first
  // tick: their counts agree whenever neither is held up. A stall (these
  // shared machines freeze a thread for up to a few hundred ms) only delays
  // that; a counter shared with another scheduler's task would split the
  // runs between the two for good.
  long apart[2] = {0, 0};
  const bool agree = WaitFor(
      [&] {
        for (int k = 0; k < 2; ++k) {
          apart[k] = 0;
          for (int i = 1; i < kTasks; ++i) apart[k] = std::max(apart[k], std::labs(runs[k][i] - runs[k][0]));
        }
        return apart[0] <= 2 && apart[1] <= 2;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(agree) << "runs apart by " << apart[0] << " and " << apart[1];
  // One run per tick and task, however late the machine runs them.
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_EQ(RunsKeepToTheGrid([&runs, k, i] { return runs[k][i].load(); }, 1.0, builtAt), "")
          << "scheduler " << k << " task " << i;
    }
  }
  a.reset();
  b.reset();

  const std::string out = child.readAll();
  const int status = child.close();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  auto f = Fields(out);
  ASSERT_TRUE(f.count("grid0") && f.count("grid1") && f.count("agree") && f.count("pid")) << out;
  EXPECT_EQ(f["grid0"], "ok") << out;
  EXPECT_EQ(f["grid1"], "ok") << out;
  EXPECT_EQ(f["agree"], "1") << out;

  EXPECT_TRUE(ShmSemaphoresOf(getpid()).empty());
  EXPECT_TRUE(ShmSemaphoresOf(std::stol(f["pid"])).empty());
}

// A scheduler process killed outright (no destructor runs) leaves no
// semaphore file behind, neither while it runs nor after.
TEST(SchedulerProcesses, AKilledProcessLeavesNoSemaphoreBehind) {
  SKIP_WITHOUT_REALTIME();
  Child child(std::string(OXBRIN_SCHEDULER_PROBE) + " hold 30");
  ASSERT_TRUE(child.ok());
  std::string line;
  ASSERT_TRUE(child.readLine(line)) << "child ended early";
  const auto f = Fields(line);
  ASSERT_TRUE(f.count("pid")) << line;
  const pid_t pid = static_cast<pid_t>(std::stol(f.at("pid")));
  ASSERT_TRUE(child.readLine(line)) << "child ended early";
  ASSERT_EQ(line, "started\n");
  EXPECT_TRUE(ShmSemaphoresOf(pid).empty());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const int status = child.close();
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
      << status;
  EXPECT_TRUE(ShmSemaphoresOf(pid).empty());
}
