// A running, initialised TransparentCartesianTeleopWAN leader site takes a
// flood of TCP connections that open and close at once, as anyone who
// reaches its port could send, then a number of connections held open: the
// site's resident memory stays bounded and the pair goes on streaming, open
// and secured (a keystore: DDS Security inside a TLS tunnel, which runs at
// most its cap of handshakes from one address at once). The two sites run
// in a child process whose memory and threads this test reads; the
// connections come from this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/sanitizer.h"
#include "../middleware/wan_test_util.h"
#include "middleware/wan_tls_tunnel.h"
#include "teleop/transparent_cartesian_teleop_wan.h"
#include "teleop_test_util.h"
#include "wan_test_util.h"

namespace {

using oxbrin::qev::Role;
using oxbrin::qev::TransparentCartesianTeleopWAN;
using oxbrin::qev::ZeroFTSensor;
using oxbrin::test::ConnectAndClose;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::LoopbackSite;
using oxbrin::test::SimRobots;
using oxbrin::test::WaitFor;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Exit codes of the child, each a step that failed.
enum ChildExit : int { kOk = 0, kNotStreaming = 10, kPipe = 11, kStalledAfter = 12, kThrew = 13 };

// Resident memory of `pid` in kB, or -1.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Threads of `pid`, or -1.
int ThreadCount(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

// A TCP connection to 127.0.0.1:`port` left open; -1 when refused.
int ConnectAndHold(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The two sites of one pair, running and engaged (each with its keystore
// from `keystore`, when not empty); tells the parent the leader's port, waits
// for its go after the flood, and checks that the pair still streams.
int RunSites(int to_parent, int from_parent, const std::string& keystore) {
  try {
    SimRobots sims;
    std::string leader_sn, follower_sn;
    oxbrin::sim::SimRobot& leader_sim = sims.Add("Tolva4s", &leader_sn);
    oxbrin::sim::SimRobot& follower_sim = sims.Add("Tolva4s", &follower_sn);
    const uint16_t port = FreeTcpPorts(1);
    const Pairs pairs{{leader_sn, follower_sn}};
    auto site = [&](bool leader, const char* name) {
      wantest::KeystoreVariable variable(keystore.empty() ? "" : keystore + "/" + name);
      return std::make_unique<TransparentCartesianTeleopWAN>(
          pairs, leader ? Role::WAN_TELEOP_LEADER : Role::WAN_TELEOP_FOLLOWER,
          LoopbackSite(leader, port));
    };
    auto leader_site = site(true, "site_a");
    auto follower_site = site(false, "site_b");
    TransparentCartesianTeleopWAN& leader = *leader_site;
    TransparentCartesianTeleopWAN& follower = *follower_site;
    leader.Init(true, ZeroFTSensor::Disable);
    follower.Init(true, ZeroFTSensor::Disable);
    leader.Start();
    follower.Start();
    leader.Engage(0, true);
    auto streaming = [&](double timeout_s) {
      const uint64_t l0 = leader_sim.snapshot().motion_commands;
      const uint64_t f0 = follower_sim.snapshot().motion_commands;
      double ms = 0.0;
      return WaitFor(
          [&] {
            // A sanitizer build's sites carry their samples with up to
            // seconds of delay (their loops cannot keep a 1 ms pace): there
            // the link's latency bound is not judged, only that both arms
            // are commanded.
            return leader_sim.snapshot().motion_commands > l0 + 200 &&
                   follower_sim.snapshot().motion_commands > f0 + 200 &&
                   (kSanitizerBuild || follower.CheckTeleopConnectionLatency(0, ms));
          },
          timeout_s);
    };
    if (!streaming(10.0 * SanitizerTimeScale())) return kNotStreaming;
    if (::write(to_parent, &port, sizeof(port)) != sizeof(port)) return kPipe;
    char go = 0;
    if (::read(from_parent, &go, 1) != 1) return kPipe;
    if (!streaming(10.0 * SanitizerTimeScale())) return kStalledAfter;
    leader.Stop();
    follower.Stop();
    return kOk;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    return kThrew;
  }
}

// How the child ended, from its wait status: empty for a clean exit, else in
// words.
std::string ChildEnd(int status) {
  if (WIFSIGNALED(status)) return "child died: signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "child died: wait status " + std::to_string(status);
  switch (WEXITSTATUS(status)) {
    case kOk:
      return "";
    case kNotStreaming:
      return "child died: exit 10 (the pair did not stream before the flood)";
    case kPipe:
      return "child died: exit 11 (the pipe to this process broke)";
    case kStalledAfter:
      return "child died: exit 12 (the pair did not stream after the flood)";
    case kThrew:
      return "child died: exit 13 (an exception, see its stderr)";
    default:
      return "child died: exit " + std::to_string(WEXITSTATUS(status));
  }
}

// SIGPIPE ignored while it lives: a write to the pipe of a child that died
// fails (EPIPE) instead of killing this process without a word.
class NoSigpipe {
 public:
  NoSigpipe() : previous_(::signal(SIGPIPE, SIG_IGN)) {}
  ~NoSigpipe() { ::signal(SIGPIPE, previous_); }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sighandler_t previous_;
};

class TeleopWanConnectionFlood : public ::testing::TestWithParam<bool> {};

TEST_P(TeleopWanConnectionFlood, MemoryStaysBoundedAndThePairStreams) {
  SKIP_WITHOUT_SCHEDULER();
  const bool secured = GetParam();
  constexpr int kConnects = 500;
  constexpr int kHeld = 100;
  wantest::TempDir dir;
  std::string keystore;
  if (secured) {
    keystore = dir.path() + "/ks";
    wantest::MakeKeystore(keystore, {"site_a", "site_b"});
  }
  NoSigpipe no_sigpipe;
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::_exit(RunSites(up[1], down[0], keystore));
  }
  ::close(up[1]);
  ::close(down[0]);
  uint16_t port = 0;
  const bool ready = ::read(up[0], &port, sizeof(port)) == sizeof(port);
  int status = 0;
  // Whether the child has ended (its wait status then in `status`).
  bool child_ended = false;
  auto ended = [&] {
    child_ended = child_ended || ::waitpid(child, &status, WNOHANG) == child;
    return child_ended;
  };
  if (ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = ResidentKb(child);
    int refused = 0;
    for (int i = 0; i < kConnects; ++i) refused += ConnectAndClose(port) ? 0 : 1;
    // The site's threads finish with the closed connections.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = ResidentKb(child);
    // A child that died in the flood leaves nothing to judge here.
    if (!ended()) {
      std::printf("%s: resident memory: %ld kB before, %ld kB after %d connects (%.1f kB per "
                  "connect)\n",
                  secured ? "secured" : "open", before, after, kConnects,
                  static_cast<double>(after - before) / kConnects);
      EXPECT_EQ(refused, 0) << "the leader site stopped accepting connections";
      EXPECT_GT(before, 0);
      // AddressSanitizer holds freed blocks in its quarantine (up to 256 MB)
      // and pads every block: there, resident memory says nothing of what the
      // site keeps, and the bound is judged in the optimised build only.
      if (!kSanitizerBuild) {
        EXPECT_LT(after - before, 50 * 1024) << "resident memory grew by " << (after - before)
                                             << " kB over " << kConnects << " connects";
      }

      // Connections held open without a word.
      const int threads_before = ThreadCount(child);
      const long held_before = ResidentKb(child);
      std::vector<int> held;
      for (int i = 0; i < kHeld; ++i) {
        const int fd = ConnectAndHold(port);
        if (fd >= 0) held.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const int threads_held = ThreadCount(child);
      const long held_after = ResidentKb(child);
      for (int fd : held) ::close(fd);
      if (!ended()) {
        std::printf("%s: %zu connections held: %d threads before, %d while held (%.2f per "
                    "connection); resident memory %+ld kB (%.1f kB per connection)\n",
                    secured ? "secured" : "open", held.size(), threads_before, threads_held,
                    static_cast<double>(threads_held - threads_before) / kHeld,
                    held_after - held_before,
                    static_cast<double>(held_after - held_before) / kHeld);
        EXPECT_EQ(static_cast<int>(held.size()), kHeld);
        if (secured) {
          // The TLS tunnel runs at most its cap of handshakes from one
          // address at once, a thread each; Fast DDS never sees them.
          EXPECT_LE(threads_held - threads_before,
                    static_cast<int>(oxbrin::middleware2::kWanTunnelMaxHandshakesPerSource))
              << "threads of a secured site grew with held connections";
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  // The child's go; to a child that died the write fails (SIGPIPE ignored).
  const char go = 'g';
  (void)::write(down[1], &go, 1);
  ::close(down[1]);
  ::close(up[0]);
  if (!child_ended) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  const std::string end = ChildEnd(status);
  EXPECT_TRUE(end.empty()) << end;
  EXPECT_TRUE(ready || !end.empty()) << "the sites never got to stream";
}

INSTANTIATE_TEST_SUITE_P(Modes, TeleopWanConnectionFlood, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "secured" : "open"; });

}  // namespace
