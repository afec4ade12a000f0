// The oxbrin-sim executable: command line, two robots in one process reached
// from another process, clean stop on SIGINT, a stall of the box's own
// process.

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_probe.h"
#include "tests/common/sanitizer.h"

extern char** environ;

namespace oxbrin {
namespace sim_test {
namespace {

// Starts the executable with `args`, stdout/stderr to `out` (default
// /dev/null); returns the pid. The child is killed when this test process dies
// (the parent-death signal), so a crashed or killed test leaves no box behind.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  std::vector<std::string> copy = args;
  std::string exe = OXBRIN_SIM_EXE;
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ::execve(exe.c_str(), argv.data(), environ);
  ::_exit(127);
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
      {{"Nomodel-X1"}, 2},                              // prefix names no model
      {{"--whitelist", "localhost", "Tolva4-X1"}, 2},    // not a dotted quad
      {{"--whitelist", "127.0.0", "Tolva4-X1"}, 2},
      {{"--status", "-5", "Tolva4-X1"}, 2},
      {{"--rate", "5000x", "Tolva4-X1"}, 2},
      {{"--domain", "-1", "Tolva4-X1"}, 2},
      {{"--log-level", "loud", "Tolva4-X1"}, 2},
      {{"--robots-dir", "/nonexistent/robots", "Tolva4-X1"}, 2},
      {{"Tolva4-X1", "Tolva4_X1"}, 2},                   // the same robot twice
      {{"--hand", "Tolva4-X1:joint:0:0.1:2", "Tolva4-X1"}, 2},  // joints count from 1
      {{"--hand", "Tolva4-X1:circle:0.05", "Tolva4-X1"}, 2},     // no period
      {{"--hand", "Tolva4-X1:joint:8:0.1:2", "Tolva4-X1"}, 2},   // seven joints
      {{"--hand", "Tolva4-X2:circle:0.05:4", "Tolva4-X1"}, 2},   // not hosted
      {{"--wall", "Tolva4-X1:1,2:0,0,1", "Tolva4-X1"}, 2},       // two coordinates
      {{"--wall", "Tolva4-X1:0,0,0:0,0,0", "Tolva4-X1"}, 2},     // no normal
      {{"--timeliness-tolerance", "-1", "Tolva4-X1"}, 2},
  };
  for (const auto& c : cases) {
    const pid_t pid = Spawn(c.args);
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    EXPECT_EQ(WaitExit(pid, 10.0), c.code) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(SimExecutable, RefusalsSayWhatIsWrongInPlainWords) {
  const std::string out = ::testing::TempDir() + "oxbrin_sim_refusal_" +
                          std::to_string(::getpid()) + ".txt";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"Nomodel-X1"}, "names no known robot model"},
      {{"Tolva4-X1", "Tolva4_X1"}, "is given twice"},
      {{"--whitelist", "eth0", "Tolva4-X1"}, "IPv4 address"},
      {{"--rate", "5000x", "Tolva4-X1"}, "--rate must be a number"},
  };
  for (const auto& c : cases) {
    const pid_t pid = Spawn(c.args, out);
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    ASSERT_EQ(WaitExit(pid, 10.0), 2);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("oxbrin::"), std::string::npos) << text;  // no internal names
  }
  std::remove(out.c_str());
}

// A robot whose description cannot be read is refused, naming the serial
// number and the file, rather than started with another model's joints.
TEST(SimExecutable, SerialWhoseDescriptionCannotBeReadIsRefused) {
  const std::string base = ::testing::TempDir() + "oxbrin_sim_robots_" + std::to_string(::getpid());
  const std::string good = base + "_a", broken = base + "_b";
  ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(broken.c_str(), 0755), 0);
  auto entry = [](const std::string& prefix, const std::string& urdf, int upper_count,
                  bool with_dof_m) {
    auto list = [](int n, const char* v) {
      std::string s = "[";
      for (int i = 0; i < n; ++i) s += std::string(i ? ", " : "") + v;
      return s + "]";
    };
    return "  - model: Tolva10\n    serial_prefix: \"" + prefix + "\"\n    urdf: \"" + urdf +
           "\"\n    DoF_e: 0\n" + (with_dof_m ? "    DoF_m: 7\n" : "") +
           "    ft_sensor_fitted: true\n    q_upper: " + list(upper_count, "1.0") +
           "\n    q_lower: " + list(7, "-1.0") + "\n    dq_limit: " + list(7, "1.0") +
           "\n    tau_limit: " + list(7, "10.0") + "\n";
  };
  std::ofstream(good + "/models.yaml")
      << "descriptions:\n"
      << entry("Tolva10-GONE", "gone.urdf", 7, true)     // its URDF is missing
      << entry("Tolva10-SHORT", "", 6, true)             // six upper limits for seven joints
      << entry("Tolva10-NODOF", "", 7, false);           // no joint count
  std::ofstream(broken + "/models.yaml") << "descriptions: [\n";
  const std::string out = base + ".txt";
  struct Case {
    std::string dir, serial;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {good, "Tolva10-GONE1", {"Tolva10-GONE1", good + "/gone.urdf"}},
      {good, "Tolva10-SHORT1", {"Tolva10-SHORT1", good + "/models.yaml"}},
      {good, "Tolva10-NODOF1", {"Tolva10-NODOF1", good + "/models.yaml"}},
      {broken, "Tolva10-RAIL1", {"Tolva10-RAIL1", broken + "/models.yaml"}},
  };
  for (const auto& c : cases) {
    const pid_t pid = Spawn({"--robots-dir", c.dir, c.serial}, out);
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    EXPECT_EQ(WaitExit(pid, 10.0), 2) << c.serial;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << text;
  }
  for (const auto& f : {good + "/models.yaml", broken + "/models.yaml", out}) std::remove(f.c_str());
  ::rmdir(good.c_str());
  ::rmdir(broken.c_str());
}

TEST(SimExecutable, HandOptionGuidesTheRobotInARealTimeMode) {
  const std::string a = "Tolva4s-SIMHAND" + std::to_string(::getpid());
  const pid_t pid = Spawn({a, "--enabled", "--hand", a + ":joint:1:0.2:1", "--wall",
                           a + ":0,0,-1:0,0,1", "--timeliness-tolerance", "2"});
  ASSERT_GT(pid, 0);
  ChildGuard guard{pid};
  Probe p(a);
  ASSERT_TRUE(p.WaitMatched(10.0));
  ASSERT_TRUE(WaitFor(
      [&] { return p.stream().system_status().safety_state() == wire::Value(B::NORMAL); }, 5.0));
  const float q0 = p.stream().joint().link_position().at(0);
  // Held in IDLE: the hand waits.
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(p.stream().joint().link_position().at(0), q0, 1e-4);
  // In real-time joint impedance the hand swings joint 1 against the arm's spring.
  ASSERT_TRUE(p.CallOk(wire::proc::kSwitchMode, {wire::Value(M::RT_JOINT_IMPEDANCE)}));
  float lo = q0, hi = q0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const float q = p.stream().joint().link_position().at(0);
    lo = std::min(lo, q);
    hi = std::max(hi, q);
  }
  if (!kSanitizerBuild) {  // how far the arm swings in 2 s
    EXPECT_GT(hi - q0, 0.08f);
    EXPECT_LT(lo - q0, -0.08f);
  }
  ASSERT_TRUE(p.CallOk(wire::proc::kSwitchMode, {wire::Value(M::IDLE)}));
}

TEST(SimExecutable, DiesWithTheProcessThatStartedIt) {
  // A middle process starts the box and is killed; the box must not outlive it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(fds[0]);
    const pid_t box = Spawn({"Tolva4-ORPHAN" + std::to_string(::getpid())});
    ::write(fds[1], &box, sizeof box);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t box = -1;
  ASSERT_EQ(::read(fds[0], &box, sizeof box), static_cast<ssize_t>(sizeof box));
  ::close(fds[0]);
  ASSERT_GT(box, 0);
  ::kill(middle, SIGKILL);
  int status = 0;
  ::waitpid(middle, &status, 0);
  // The box was the middle process's child: gone, or a zombie nobody reaped yet.
  auto gone = [box] {
    if (::kill(box, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(box) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  };
  EXPECT_TRUE(WaitFor(gone, 10.0));
  if (::kill(box, 0) == 0) ::kill(box, SIGKILL);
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
      ASSERT_TRUE(p->Call(wire::proc::kServerVersion, r));
      EXPECT_EQ(r.string_container().at(0), "v1.9");
      EXPECT_TRUE(WaitFor(
          [p] { return p->stream().system_status().safety_state() == wire::Value(B::NORMAL); },
          5.0));
    }
    zul_msgs::msg::RPCReply r;
    ASSERT_TRUE(pb.Call(wire::proc::kFile, r, {}, {}, {}, sim::NormalizeSerial(b) + ".urdf"));
    EXPECT_TRUE(r.success());
    EXPECT_TRUE(pa.CallOk(wire::proc::kSwitchMode, {wire::Value(M::RT_JOINT_POSITION)}));
    EXPECT_TRUE(WaitFor(
        [&] { return pa.rt().system_status().ctrl_mode() == wire::Value(M::RT_JOINT_POSITION); },
        1.0));
    EXPECT_EQ(pb.rt().system_status().ctrl_mode(), wire::Value(M::IDLE));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, 10.0), 0);
}

// A box whose own process stood still (stopped here for 1.5 s, longer than
// the heartbeat timeout) while its client went on sending heartbeats does not
// take the stall for the client's silence; a client that then falls silent
// still stops the arm.
TEST(SimExecutable, ItsOwnStallIsNotTheClientsSilence) {
  const std::string a = "Tolva4s-SIMS" + std::to_string(::getpid());
  const pid_t pid = Spawn({a, "--enabled"});
  ASSERT_GT(pid, 0);
  ChildGuard guard{pid};
  Probe p(a);
  ASSERT_TRUE(p.WaitMatched(10.0));
  const auto mode = [&p] { return p.rt().system_status().ctrl_mode(); };
  ASSERT_TRUE(p.CallOk(wire::proc::kSwitchMode, {wire::Value(M::RT_JOINT_POSITION)}));
  ASSERT_TRUE(WaitFor([&] { return mode() == wire::Value(M::RT_JOINT_POSITION); }, 5.0));

  std::atomic<bool> beating{true};
  std::thread client([&] {
    while (beating.load()) {
      p.SendHeartbeat();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Join {
    std::atomic<bool>& beating;
    std::thread& t;
    ~Join() {
      beating.store(false);
      if (t.joinable()) t.join();
    }
  } join{beating, client};

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  // The box runs again: for the next 1.2 s of its states, the arm keeps its
  // mode.
  const uint64_t before = p.rt_count();
  ASSERT_TRUE(WaitFor([&] { return p.rt_count() > before; }, 5.0)) << "the box publishes again";
  const auto resumed = std::chrono::steady_clock::now();
  bool kept = true;
  while (std::chrono::steady_clock::now() - resumed < std::chrono::milliseconds(1200)) {
    kept = kept && mode() == wire::Value(M::RT_JOINT_POSITION);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(kept) << "the box's own stall was taken for the client's silence";

  beating.store(false);
  client.join();
  EXPECT_TRUE(WaitFor([&] { return mode() == wire::Value(M::IDLE); }, 2.5));
}

}  // namespace
}  // namespace sim_test
}  // namespace oxbrin
