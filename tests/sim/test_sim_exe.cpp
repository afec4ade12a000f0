// The oxbrin-sim executable: command line, two robots in one process reached
// from another process, clean stop on SIGINT.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_probe.h"

extern char** environ;

namespace oxbrin {
namespace sim_test {
namespace {

// Starts the executable with `args`, stdout/stderr to /dev/null; returns the pid.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = OXBRIN_SIM_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Exit code of `pid`, waiting up to `timeout_s`; -1 if it is still running.
int WaitExit(pid_t pid, double timeout_s) {
  int status = 0;
  const bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_s);
  if (!done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills the child on the way out of a failed test, so no box is left running.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

TEST(SimExecutable, CommandLineIsChecked) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{}, 2},                                  // no serial number
      {{"--domain", "233", "Tolva4-X1"}, 2},   // the DDS library would exit
      {{"--whitelist", "", "Tolva4-X1"}, 2},   // an empty whitelist would leave loopback
      {{"--rate", "0", "Tolva4-X1"}, 2},
      {{"--bogus", "Tolva4-X1"}, 2},
  };
  for (const auto& c : cases) {
    const pid_t pid = Spawn(c.args);
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    EXPECT_EQ(WaitExit(pid, 10.0), c.code) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(SimExecutable, HostsTwoRobotsForAnotherProcessAndStopsOnSigint) {
  const std::string a = "Tolva4s-SIMX" + std::to_string(::getpid());
  const std::string b = "Tolva10_SIMY" + std::to_string(::getpid());  // "_" separator accepted
  const pid_t pid = Spawn({a, b, "--enabled", "--status", "1"});
  ASSERT_GT(pid, 0);
  ChildGuard guard{pid};
  {
    Probe pa(a), pb(b);
    ASSERT_TRUE(pa.WaitMatched(10.0));
    ASSERT_TRUE(pb.WaitMatched(10.0));
    for (Probe* p : {&pa, &pb}) {
      zul_msgs::msg::RPCReply r;
      ASSERT_TRUE(p->Call(3, r));
      EXPECT_EQ(r.string_container().at(0), "v1.9");
      EXPECT_TRUE(WaitFor([p] { return p->stream().system_status().safety_state() == 12; }, 5.0));
    }
    zul_msgs::msg::RPCReply r;
    ASSERT_TRUE(pb.Call(5, r, {}, {}, {}, sim::NormalizeSerial(b) + ".urdf"));
    EXPECT_TRUE(r.success());
    EXPECT_TRUE(pa.CallOk(7, {5}));
    EXPECT_TRUE(WaitFor([&] { return pa.rt().system_status().ctrl_mode() == 5; }, 1.0));
    EXPECT_EQ(pb.rt().system_status().ctrl_mode(), 1);
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, 10.0), 0);
}

}  // namespace
}  // namespace sim_test
}  // namespace oxbrin
