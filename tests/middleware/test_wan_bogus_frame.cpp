// One malformed frame on the listening port of the link between sites, as
// anyone who reaches the port can send: a TCP framing header ("RTCP", then a
// version) followed by 1 KiB of random bytes, then the connection closed.
// The server site runs in a child process (its output in a file), linked to a
// real client peer (mw_wan_peer); this process sends the frame and watches the
// site: its threads' CPU, whether its link still carries samples, the size of
// its log, and how long it takes to close its participant and exit.
//
// Open, the frame reaches Fast DDS's TCP framing, whose receiving thread then
// loops for good on the closed connection (no setting reaches it): the site
// keeps its link to the real peer, its log stays small, and it leaves the
// stuck participant behind at the deletion's bound and exits. Secured (a
// keystore), the frame meets the TLS tunnel, whose handshake refuses it: no
// byte reaches Fast DDS, no thread spins, the refusal is one line of the log,
// and the participant closes at once. The same frame from another local
// process at either loopback hop behind the tunnel (the client site's local
// entry, the server site's own DDS port) never reaches Fast DDS either.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/wan_tls_tunnel.h"
#include "mw_test_util.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wait.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "wan_test_util.h"

namespace {

using namespace oxbrin::middleware2;
using DataType = teleop_msgs::msg::CartTeleopDataPubSubType;

constexpr uint32_t kDomain = 9;

// Reads exactly n bytes within timeout_s; false on timeout, end or error.
bool ReadFully(int fd, void* data, size_t n, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const void* data, size_t n) {
  return ::write(fd, data, n) == static_cast<ssize_t>(n);
}

// The server site: stdout and stderr into `log`, a subscriber counting the
// peer's samples, a publisher writing every 2 ms. Answers the parent's
// commands on the pipes: 'C' -> the count so far (uint64), 'Q' -> closes the
// participant and answers with the milliseconds that took (int64), then ends.
// When the close was left behind at the deletion's bound, it first makes a
// secured link with `keystore` and logs "remade: " and why that failed.
[[noreturn]] void RunSite(uint16_t port, const std::string& up, const std::string& down,
                          const std::string& log, const std::string& keystore, int to_parent,
                          int from_parent) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::close(out);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the file's size follows the log
  std::atomic<uint64_t> received{0};
  try {
    auto node = std::make_unique<RealtimeTcpNode>("oxbrin_mwtest_bogus_server", true, "127.0.0.1",
                                                  port, kDomain, mwtest::Loopback());
    teleop_msgs::msg::CartTeleopData buffer;
    auto sub = std::make_shared<FastDDSSubscriber<DataType>>(
        node->participant(), up, [&] { ++received; }, &buffer, 1);
    sub->InitializeRealtimeSocketProfile();
    auto pub = std::make_shared<FastDDSPublisher<DataType>>(node->participant(), down);
    pub->InitializeRealtimeSocketProfile(true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      teleop_msgs::msg::CartTeleopData sample;
      while (!stop) {
        pub->writer->write(&sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (;;) {
      char command = 0;
      if (::read(from_parent, &command, 1) != 1) command = 'Q';
      if (command == 'C') {
        const uint64_t n = received;
        WriteFully(to_parent, &n, sizeof(n));
        continue;
      }
      stop = true;
      writer.join();
      const auto t0 = std::chrono::steady_clock::now();
      pub.reset();
      sub.reset();
      node.reset();
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0).count();
      WriteFully(to_parent, &ms, sizeof(ms));
      if (std::chrono::milliseconds(ms) >= kParticipantDeletionBound) {
        try {
          RealtimeTcpNode remade("oxbrin_mwtest_bogus_remade", false, "127.0.0.1", port, kDomain,
                                 mwtest::Loopback(), keystore);
          std::printf("remade: a participant was made\n");
        } catch (const std::exception& e) {
          std::printf("remade: %s\n", e.what());
        }
        std::fflush(stdout);
      }
      // The process's own exit path, static destructors included.
      std::exit(0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "site: %s\n", e.what());
    std::fflush(stderr);
    ::_exit(3);
  }
}

// CPU time (user + system, clock ticks) of each thread of `pid`, by thread id.
std::vector<std::pair<int, long>> ThreadTicks(pid_t pid) {
  std::vector<std::pair<int, long>> ticks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ticks;
  while (dirent* e = ::readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) { stime = std::stol(field); break; }
    }
    ticks.emplace_back(tid, utime + stime);
  }
  ::closedir(d);
  return ticks;
}

// The largest share of one CPU that a single thread of `pid` used over `seconds`.
double BusiestThreadShare(pid_t pid, double seconds) {
  const auto before = ThreadTicks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = ThreadTicks(pid);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double busiest = 0.0;
  for (const auto& [tid, t1] : after) {
    long t0_ticks = 0;
    for (const auto& [tid0, t] : before) {
      if (tid0 == tid) t0_ticks = t;
    }
    busiest = std::max(busiest, static_cast<double>(t1 - t0_ticks) / hz / elapsed);
  }
  return busiest;
}

// Sends `bytes` on a fresh connection to address:port and closes it; false
// when the connection did not complete within 3 s.
bool SendAndClose(const std::string& address, uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
            errno == EINPROGRESS;
  if (ok) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    ok = ::poll(&p, 1, 3000) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (ok) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
  return ok;
}

// TCP ports on 127.0.0.1 that process `pid` listens on (its sockets matched
// with the kernel's table by inode).
std::vector<uint16_t> ListeningLoopbackPorts(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[128] = {0};
      const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (t.rfind("socket:[", 0) == 0) inodes.push_back(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::vector<uint16_t> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
        inode;
    if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

std::string BogusFrame() {
  std::string frame("RTCP\x01\x00", 6);
  std::mt19937 rng(29);
  for (int i = 0; i < 1024; ++i) frame.push_back(static_cast<char>(rng() & 0xff));
  return frame;
}

long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits up to timeout_s for `pid` to end; kills it when it does not. True when
// it ended by itself with status 0.
bool ReapWithin(pid_t pid, double timeout_s, std::string* what) {
  int status = 0;
  const bool ended = mwtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     timeout_s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    *what = "still running after " + std::to_string(timeout_s) + " s (killed)";
    return false;
  }
  if (WIFSIGNALED(status)) {
    *what = "died of signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  *what = "exit status " + std::to_string(WEXITSTATUS(status));
  return WEXITSTATUS(status) == 0;
}

// Where the frame goes, from this process (neither site's).
enum class Hop {
  kLinkPort,     // the link's port, as a host on the network reaches it
  kClientEntry,  // the client site's local entry of the tunnel (kWanTunnelLoopback:port)
  kServerDds,    // the server site's own DDS port behind its tunnel (127.0.0.1)
};

struct Case {
  const char* name;
  bool secured;
  Hop hop;
};

class WanBogusFrame : public ::testing::TestWithParam<Case> {};

TEST_P(WanBogusFrame, SiteKeepsItsLogItsLinkAndItsExit) {
  const Case& c = GetParam();
  wantest::TempDir dir;
  // The keystore is also what an open site tries after a close left behind.
  wantest::MakeKeystore(dir.path() + "/ks", {"site_a", "site_b"});
  std::string server_keystore, peer_keystore;
  if (c.secured) {
    server_keystore = dir.path() + "/ks/site_a";
    peer_keystore = dir.path() + "/ks/site_b";
  }
  const uint16_t port = mwtest::FreeTcpPort();
  const std::string up = mwtest::UniqueTopic("bogus/up");
  const std::string down = mwtest::UniqueTopic("bogus/down");
  const std::string log = dir.path() + "/site.log";

  int to_parent[2], to_site[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_site), 0);
  // No DDS entity exists in this process: the child starts clean.
  const pid_t site = ::fork();
  ASSERT_GE(site, 0);
  if (site == 0) {
    ::close(to_parent[0]);
    ::close(to_site[1]);
    wantest::KeystoreVariable variable(server_keystore);
    RunSite(port, up, down, log, dir.path() + "/ks/site_a", to_parent[1], to_site[0]);
  }
  std::printf("%s: site process %d\n", c.name, static_cast<int>(site));
  std::fflush(stdout);
  ::close(to_parent[1]);
  ::close(to_site[0]);
  const int from_site = to_parent[0];
  const int command = to_site[1];
  ::signal(SIGPIPE, SIG_IGN);
  // A client peer (mw_wan_peer) with its own keystore.
  const pid_t peer = wantest::SpawnWithKeystore(
      {MW_WAN_PEER_PATH, std::to_string(port), std::to_string(kDomain), up, down, "1", "300",
       dir.path() + "/peer.txt"},
      peer_keystore);
  ASSERT_GT(peer, 0);

  // The samples the site has taken so far; -1 when it does not answer. Its
  // first answer comes once its participant is made, which a sanitizer
  // build on a loaded machine takes well over 10 s to do: the bound only
  // ends a hang.
  auto count = [&]() -> int64_t {
    uint64_t n = 0;
    if (!WriteFully(command, "C", 1) ||
        !ReadFully(from_site, &n, sizeof(n), oxbrin::testwait::kWaitBoundS * SanitizerTimeScale())) {
      return -1;
    }
    return static_cast<int64_t>(n);
  };
  auto link_carries = [&](double timeout_s) {
    const int64_t start = count();
    return start >= 0 && mwtest::WaitFor([&] { return count() >= start + 100; }, timeout_s);
  };
  // Linked: the peer's samples reach the site.
  const bool linked = link_carries(60.0);
  EXPECT_TRUE(linked) << "the peer's samples never reached the site\n" << FileText(log);
  const double share_before = BusiestThreadShare(site, 2.0);
  const long log_before = FileSize(log);

  bool connected = false;
  if (c.hop == Hop::kLinkPort) {
    connected = SendAndClose("127.0.0.1", port, BogusFrame());
    ASSERT_TRUE(connected);
  } else if (c.hop == Hop::kClientEntry) {
    connected = SendAndClose(kWanTunnelLoopback, port, BogusFrame());
  } else {
    std::vector<uint16_t> dds;
    for (uint16_t p : ListeningLoopbackPorts(site)) {
      if (p != port) dds.push_back(p);
    }
    ASSERT_EQ(dds.size(), 1u) << "the site's DDS port behind its tunnel not found";
    connected = SendAndClose("127.0.0.1", dds[0], BogusFrame());
    EXPECT_FALSE(connected) << "a connection of another process reached the site's DDS port";
  }
  std::printf("%s: the frame's connection %s\n", c.name, connected ? "completed" : "did not complete");
  const auto sent = std::chrono::steady_clock::now();
  const bool still_linked = linked && link_carries(20.0);
  // Fast DDS's receiving thread may reach its loop only seconds after the
  // connection closed: the busiest second of the 10 s after the frame counts.
  double share_after = 0.0;
  while (std::chrono::steady_clock::now() < sent + std::chrono::seconds(10)) {
    share_after = std::max(share_after, BusiestThreadShare(site, 1.0));
  }
  const long log_after = FileSize(log);
  std::printf("%s: busiest site thread %.0f %% of a CPU before the frame, %.0f %% after; "
              "log %ld bytes before, %ld 10 s after\n",
              c.name, 100.0 * share_before, 100.0 * share_after, log_before, log_after);

  // Asked to end, the site closes its participant and exits in bounded time.
  int64_t close_ms = -1;
  const bool answered =
      WriteFully(command, "Q", 1) && ReadFully(from_site, &close_ms, sizeof(close_ms), 30.0);
  std::string how;
  const bool exited = ReapWithin(site, answered ? 10.0 : 1.0, &how);
  std::printf("%s: the site closed its participant in %lld ms; %s\n", c.name,
              static_cast<long long>(close_ms), how.c_str());
  ::kill(peer, SIGTERM);
  std::string peer_how;
  EXPECT_TRUE(ReapWithin(peer, 30.0, &peer_how)) << "peer: " << peer_how;
  ::close(from_site);
  ::close(command);

  EXPECT_TRUE(answered) << "the site did not close its participant within 30 s";
  if (!exited) {
    const std::string text = FileText(log);
    ADD_FAILURE() << "the site: " << how << "; the end of its log:\n"
                  << text.substr(text.size() > 4096 ? text.size() - 4096 : 0);
  }
  EXPECT_LT(log_after - log_before, 64 * 1024)
      << "the site's log grew by " << (log_after - log_before) << " bytes:\n"
      << FileText(log).substr(0, 2048);
  EXPECT_TRUE(still_linked) << "the link stopped carrying the peer's samples";
  EXPECT_LE(close_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                          kParticipantDeletionBound + std::chrono::seconds(5)).count());
  if (std::chrono::milliseconds(close_ms) >= kParticipantDeletionBound) {
    // With a participant left behind no other can be made, and a secured
    // link says so rather than sending the user to its keystore.
    const std::string text = FileText(log);
    const size_t remade = text.find("remade: ");
    ASSERT_NE(remade, std::string::npos) << text;
    const std::string why = text.substr(remade, text.find('\n', remade) - remade);
    EXPECT_NE(why.find("could not be closed"), std::string::npos) << why;
    EXPECT_EQ(why.find("keyUsage"), std::string::npos) << why;
  }
  if (c.secured) {
    // Nothing reached Fast DDS: no receiving thread spins (one that does
    // takes a whole CPU), and the participant closes without being left
    // behind at the deletion's bound. (In a sanitizer build a secured site's
    // busiest thread takes a whole CPU before any frame, encrypting at 500
    // samples a second: there the deletion's time alone judges.)
    if (!kSanitizerBuild) {
      EXPECT_LT(share_after, 0.5) << "a thread of the secured site spins after the frame";
    }
    EXPECT_LT(close_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                            kParticipantDeletionBound).count());
    const std::string text = FileText(log);
    if (c.hop == Hop::kLinkPort) {
      EXPECT_NE(text.find("Refused a connection to the link from 127.0.0.1"), std::string::npos)
          << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WanBogusFrame,
                         ::testing::Values(Case{"secured", true, Hop::kLinkPort},
                                           Case{"open", false, Hop::kLinkPort},
                                           Case{"secured_client_entry", true, Hop::kClientEntry},
                                           Case{"secured_server_dds_port", true,
                                                Hop::kServerDds}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
