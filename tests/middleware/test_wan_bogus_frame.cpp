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
//
// And another user's process that watches the kernel's table of listening
// sockets and lands the frame on each new port the moment it appears (as it
// can on a port guarded only after it opens) finds no port of a secured
// server's participant at any start or rebuild: the participant listens in a
// network namespace of its own, so the site's exit stays quick and its
// rebuilds link again. Where the site may not make one (no CAP_SYS_ADMIN),
// the watcher does land the frame at the site's start, and the site survives
// it: the participant that took it is left behind, idle, rather than
// deleted, the rebuilds link again, and the exit stays quick.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "middleware/private_network.h"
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
// commands on the pipes: 'C' -> the count so far (uint64); 'R' -> closes the
// link and makes it anew, then answers with the milliseconds that took
// (int64; -1, its reason in the log after "rebuild: ", when it failed); 'Q'
// -> closes the participant and answers with the milliseconds that took
// (int64), then ends. When the close was left behind at the deletion's bound,
// it first makes a secured link with `keystore` and logs "remade: " and why
// that failed.
[[noreturn]] void RunSite(uint16_t port, const std::string& up, const std::string& down,
                          const std::string& log, const std::string& keystore, int to_parent,
                          int from_parent) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::close(out);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the file's size follows the log
  std::atomic<uint64_t> received{0};
  teleop_msgs::msg::CartTeleopData buffer;
  std::unique_ptr<RealtimeTcpNode> node;
  std::shared_ptr<FastDDSSubscriber<DataType>> sub;
  std::shared_ptr<FastDDSPublisher<DataType>> pub;
  std::atomic<bool> stop{false};
  std::thread writer;
  auto open_link = [&] {
    node = std::make_unique<RealtimeTcpNode>("oxbrin_mwtest_bogus_server", true, "127.0.0.1",
                                             port, kDomain, mwtest::Loopback());
    sub = std::make_shared<FastDDSSubscriber<DataType>>(node->participant(), up,
                                                        [&] { ++received; }, &buffer, 1);
    sub->InitializeRealtimeSocketProfile();
    pub = std::make_shared<FastDDSPublisher<DataType>>(node->participant(), down);
    pub->InitializeRealtimeSocketProfile(true);
    stop = false;
    writer = std::thread([&] {
      teleop_msgs::msg::CartTeleopData sample;
      while (!stop) {
        pub->writer->write(&sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  };
  auto close_link = [&] {
    stop = true;
    if (writer.joinable()) writer.join();
    pub.reset();
    sub.reset();
    node.reset();
  };
  auto ms_since = [](std::chrono::steady_clock::time_point t0) -> int64_t {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0).count();
  };
  try {
    open_link();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "site: %s\n", e.what());
    std::fflush(stderr);
    ::_exit(3);
  }
  for (;;) {
    char command = 0;
    if (::read(from_parent, &command, 1) != 1) command = 'Q';
    if (command == 'C') {
      const uint64_t n = received;
      WriteFully(to_parent, &n, sizeof(n));
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    close_link();
    if (command == 'R') {
      std::printf("rebuild: closed in %lld ms\n", static_cast<long long>(ms_since(t0)));
      int64_t ms = -1;
      try {
        open_link();
        ms = ms_since(t0);
      } catch (const std::exception& e) {
        std::printf("rebuild: %s\n", e.what());
        std::fflush(stdout);
      }
      WriteFully(to_parent, &ms, sizeof(ms));
      continue;
    }
    const int64_t ms = ms_since(t0);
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

// The resident memory of `pid`, in KiB; -1 when unknown.
long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The largest share of one CPU that a single thread of `pid` used over
// `seconds`; `total` (when given) gets the share of all its threads.
double BusiestThreadShare(pid_t pid, double seconds, double* total = nullptr) {
  const auto before = ThreadTicks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = ThreadTicks(pid);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double busiest = 0.0;
  double all = 0.0;
  for (const auto& [tid, t1] : after) {
    long t0_ticks = 0;
    for (const auto& [tid0, t] : before) {
      if (tid0 == tid) t0_ticks = t;
    }
    const double share = static_cast<double>(t1 - t0_ticks) / hz / elapsed;
    busiest = std::max(busiest, share);
    all += share;
  }
  if (total != nullptr) *total = all;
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

// Takes CAP_SYS_ADMIN out of the calling thread's capability sets (and the
// process's bounding set), as a site started without it runs; false when it
// cannot. Threads started afterwards inherit the sets.
bool DropSysAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (CAP_SYS_ADMIN % 32);
  auto& word = data[CAP_SYS_ADMIN / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);  // needs CAP_SETPCAP, which may lack
  return ::syscall(SYS_capset, &header, data) == 0;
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

// A server site (RunSite, in a child process) and its client peer
// (mw_wan_peer) on a free port; with the keystore's sites site_a and site_b
// when secured. Whatever is left of them is killed at the end.
struct SitePair {
  pid_t site = -1;
  pid_t peer = -1;
  int from_site = -1;
  int command = -1;
  uint16_t port = 0;
  std::string log;

  // False when a process could not be started. No DDS entity may exist in
  // this process: the site's child starts clean.
  // `without_sys_admin`: the site runs without CAP_SYS_ADMIN (see
  // DropSysAdmin), so it makes no network namespace of its own.
  bool Start(const std::string& dir, bool secured, uint16_t link_port = 0,
             bool without_sys_admin = false) {
    // The keystore is also what an open site tries after a close left behind.
    wantest::MakeKeystore(dir + "/ks", {"site_a", "site_b"});
    const std::string server_keystore = secured ? dir + "/ks/site_a" : "";
    const std::string peer_keystore = secured ? dir + "/ks/site_b" : "";
    port = link_port != 0 ? link_port : mwtest::FreeTcpPort();
    const std::string up = mwtest::UniqueTopic("bogus/up");
    const std::string down = mwtest::UniqueTopic("bogus/down");
    log = dir + "/site.log";
    int to_parent[2], to_site[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_site) != 0) return false;
    site = ::fork();
    if (site < 0) return false;
    if (site == 0) {
      ::close(to_parent[0]);
      ::close(to_site[1]);
      if (without_sys_admin && !DropSysAdmin()) ::_exit(6);
      wantest::KeystoreVariable variable(server_keystore);
      RunSite(port, up, down, log, dir + "/ks/site_a", to_parent[1], to_site[0]);
    }
    ::close(to_parent[1]);
    ::close(to_site[0]);
    from_site = to_parent[0];
    command = to_site[1];
    ::signal(SIGPIPE, SIG_IGN);
    peer = wantest::SpawnWithKeystore(
        {MW_WAN_PEER_PATH, std::to_string(port), std::to_string(kDomain), up, down, "1", "300",
         dir + "/peer.txt"},
        peer_keystore);
    return peer > 0;
  }

  // The samples the site has taken so far; -1 when it does not answer. Its
  // first answer comes once its participant is made, which a sanitizer
  // build on a loaded machine takes well over 10 s to do: the bound only
  // ends a hang.
  int64_t Count() {
    uint64_t n = 0;
    if (!WriteFully(command, "C", 1) ||
        !ReadFully(from_site, &n, sizeof(n),
                   oxbrin::testwait::kWaitBoundS * SanitizerTimeScale())) {
      return -1;
    }
    return static_cast<int64_t>(n);
  }

  // The peer's samples keep reaching the site.
  bool LinkCarries(double timeout_s) {
    const int64_t start = Count();
    return start >= 0 && mwtest::WaitFor([&] { return Count() >= start + 100; }, timeout_s);
  }

  // Sends 'R' or 'Q' and takes the site's answer (ms) within timeout_s.
  bool Ask(char what, int64_t* ms, double timeout_s) {
    return WriteFully(command, &what, 1) && ReadFully(from_site, ms, sizeof(*ms), timeout_s);
  }

  // Waits for the site (after 'Q') to exit by itself; see ReapWithin.
  bool SiteExits(double timeout_s, std::string* how) {
    const bool ok = ReapWithin(site, timeout_s, how);
    site = -1;
    return ok;
  }

  bool PeerStops(std::string* how) {
    ::kill(peer, SIGTERM);
    const bool ok = ReapWithin(peer, 30.0, how);
    peer = -1;
    return ok;
  }

  ~SitePair() {
    for (pid_t pid : {site, peer}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (from_site >= 0) ::close(from_site);
    if (command >= 0) ::close(command);
  }
};

class WanBogusFrame : public ::testing::TestWithParam<Case> {};

TEST_P(WanBogusFrame, SiteKeepsItsLogItsLinkAndItsExit) {
  const Case& c = GetParam();
  wantest::TempDir dir;
  SitePair pair;
  ASSERT_TRUE(pair.Start(dir.path(), c.secured));
  const pid_t site = pair.site;
  const uint16_t port = pair.port;
  const std::string& log = pair.log;
  std::printf("%s: site process %d\n", c.name, static_cast<int>(site));
  std::fflush(stdout);

  // Linked: the peer's samples reach the site.
  const bool linked = pair.LinkCarries(60.0);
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
    // None where the site's participant listens in a network namespace of
    // its own (where the process may make one): nothing here reaches it.
    ASSERT_LE(dds.size(), 1u) << "more than one DDS port behind the site's tunnel";
    if (dds.empty()) {
      std::printf("%s: the site's DDS port is not in this network namespace\n", c.name);
    } else {
      connected = SendAndClose("127.0.0.1", dds[0], BogusFrame());
      EXPECT_FALSE(connected) << "a connection of another process reached the site's DDS port";
    }
  }
  std::printf("%s: the frame's connection %s\n", c.name, connected ? "completed" : "did not complete");
  const auto sent = std::chrono::steady_clock::now();
  const bool still_linked = linked && pair.LinkCarries(20.0);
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
  const bool answered = pair.Ask('Q', &close_ms, 30.0);
  std::string how;
  const bool exited = pair.SiteExits(answered ? 10.0 : 1.0, &how);
  std::printf("%s: the site closed its participant in %lld ms; %s\n", c.name,
              static_cast<long long>(close_ms), how.c_str());
  std::string peer_how;
  EXPECT_TRUE(pair.PeerStops(&peer_how)) << "peer: " << peer_how;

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

// Another user's process that watches for new listening ports.
constexpr uid_t kNobody = 65534;

// One landing attempt of the watcher: a new listening port on 127.0.0.1, and
// whether a connection to it completed and took the frame, how long after
// the port was seen. Port 0: the watcher has read the table once and watches.
struct Landing {
  uint16_t port;
  uint8_t landed;
  int64_t us_after_seen;
};

int64_t NowUs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The ports listening on 127.0.0.1 in the kernel's table of the caller's
// network namespace, as flags by port; with system calls only (it runs in a
// child forked from a process with threads).
void ReadListening(bool* listening) {
  static char text[1 << 20];
  std::memset(listening, 0, 65536 * sizeof(bool));
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t size = 0;
  for (ssize_t n; size < sizeof(text) - 1 &&
                  (n = ::read(fd, text + size, sizeof(text) - 1 - size)) > 0;) {
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  text[size] = '\0';
  auto hex = [](const char* p, int digits) {
    unsigned value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = p[i];
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  };
  // Each row: "  sl: LLLLLLLL:PPPP RRRRRRRR:PPPP ST ...".
  for (const char* line = std::strchr(text, '\n'); line != nullptr && line[1] != '\0';
       line = std::strchr(line + 1, '\n')) {
    const char* local = std::strchr(line, ':');
    if (local == nullptr) break;
    local += 2;
    if (std::strlen(local) < 30) break;
    if (std::strncmp(local, "0100007F:", 9) == 0 && std::strncmp(local + 28, "0A", 2) == 0) {
      listening[hex(local + 9, 4)] = true;
    }
  }
}

// The watcher, as user nobody: lands `frame` on every port that starts
// listening on 127.0.0.1 (but `spared`, the link's own port, whose TLS
// refuses it) the moment it appears, until it has landed `max_landings`
// frames, and reports each attempt on `report`. Ends when the parent kills
// it.
[[noreturn]] void WatchAndLand(uint16_t spared, const std::string& frame, int max_landings,
                               int report) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(4);
  }
  static bool before[65536];
  static bool now[65536];
  ReadListening(before);
  const Landing ready{0, 0, 0};
  if (::write(report, &ready, sizeof(ready)) != sizeof(ready)) ::_exit(5);
  for (;;) {
    ReadListening(now);
    const int64_t seen = NowUs();
    for (int port = 1; port < 65536; ++port) {
      if (!now[port] || before[port] || port == spared || max_landings == 0) continue;
      Landing landing{static_cast<uint16_t>(port), 0, 0};
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      if (fd >= 0 && (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 ||
                      errno == EINPROGRESS)) {
        pollfd p{fd, POLLOUT, 0};
        int err = -1;
        socklen_t len = sizeof(err);
        if (::poll(&p, 1, 200) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(frame.size())) {
          landing.landed = 1;
        }
      }
      landing.us_after_seen = NowUs() - seen;
      max_landings -= landing.landed;
      if (fd >= 0) ::close(fd);
      if (::write(report, &landing, sizeof(landing)) != sizeof(landing)) ::_exit(5);
    }
    std::memcpy(before, now, sizeof(before));
    // A port guarded only after it opens stays open to it for about 0.1 s
    // (landed 0.7-1.9 ms after it appeared): a look every half millisecond
    // finds it, and leaves most of a CPU to the sites.
    ::usleep(500);
  }
}

// Why this machine cannot run a site without CAP_SYS_ADMIN that may not make
// a network namespace; empty when it can.
std::string WhyNoSiteWithoutSysAdmin() {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!DropSysAdmin()) ::_exit(1);
    std::string why;
    ::_exit(PrivateNetwork::Create(&why) ? 2 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return "cannot start a child process";
  }
  if (WEXITSTATUS(status) == 1) return "this process cannot drop CAP_SYS_ADMIN";
  if (WEXITSTATUS(status) == 2) {
    return "a process without CAP_SYS_ADMIN still makes a network namespace here";
  }
  return "";
}

// Why this machine cannot run the watcher's test; empty when it can.
std::string WhyNoStrangerWatch() {
  std::string why;
  if (!PrivateNetwork::Create(&why)) return "this machine refuses a network namespace: " + why;
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0
                ? 0
                : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "this process cannot run a child as another user (uid " + std::to_string(kNobody) +
           ")";
  }
  return "";
}

// What a secured server site's run under the watcher showed.
struct WatchedRun {
  int starts = 0;       // starts and rebuilds that made the link
  int attempts = 0;     // new ports the watcher tried
  int landed = 0;       // frames it landed
  std::string detail;   // each attempt
  std::vector<int64_t> rebuild_ms;
  int64_t close_ms = -1;
  double exit_s = -1.0;
  double busiest_share = 0.0;  // busiest site thread's share of a CPU, at the end
  double site_share = 0.0;     // all its threads'
  long resident_kib = -1;      // the site's resident memory, at the end
  std::string log;             // the site's log
};

// A secured server site started, rebuilt twice and closed while another
// user's watcher lands the frame on new listening ports (on the first
// `max_landings` of them): the site without CAP_SYS_ADMIN when
// `without_sys_admin`. Failures of the run itself are the caller's test's.
void RunWatchedSite(bool without_sys_admin, int max_landings, WatchedRun* run) {
  wantest::TempDir dir;
  // The watcher starts first, so that it knows the ports listening before.
  const uint16_t link_port = mwtest::FreeTcpPort();
  int reports[2];
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  const std::string frame = BogusFrame();
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    ::close(reports[0]);
    WatchAndLand(link_port, frame, max_landings + 1, reports[1]);
  }
  ::close(reports[1]);
  struct KillAtEnd {
    pid_t pid;
    int fd;
    ~KillAtEnd() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fd);
    }
  } watcher_end{watcher, reports[0]};
  Landing ready{};
  ASSERT_TRUE(ReadFully(reports[0], &ready, sizeof(ready), 10.0)) << "the watcher did not start";
  {
    // It does land on a port of this process that starts listening (the
    // first of its landings).
    const int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    ASSERT_TRUE(::bind(control, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
                ::getsockname(control, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
                ::listen(control, 4) == 0);
    Landing landing{};
    const bool reported = ReadFully(reports[0], &landing, sizeof(landing), 10.0);
    ::close(control);
    ASSERT_TRUE(reported && landing.port == ntohs(at.sin_port) && landing.landed)
        << "the watcher did not land its frame on a port this test opened";
  }

  SitePair pair;
  ASSERT_TRUE(pair.Start(dir.path(), true, link_port, without_sys_admin));
  EXPECT_TRUE(pair.LinkCarries(60.0)) << "not linked";
  double start_share = 0.0;
  const double start_busiest = BusiestThreadShare(pair.site, 2.0, &start_share);
  std::printf("linked: the site takes %.0f %% of a CPU (its busiest thread %.0f %%)\n",
              100.0 * start_share, 100.0 * start_busiest);
  constexpr int kRebuilds = 2;
  run->starts = 1;
  for (int i = 1; i <= kRebuilds; ++i) {
    int64_t ms = -1;
    const bool answered = pair.Ask('R', &ms, 60.0);
    std::printf("rebuild %d: %lld ms\n", i, static_cast<long long>(ms));
    if (!answered || ms < 0) {
      const std::string text = FileText(pair.log);
      const size_t at = text.find("rebuild: Failed");
      ADD_FAILURE() << "rebuild " << i << (answered ? " failed: " : " unanswered")
                    << (at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at));
      break;
    }
    run->rebuild_ms.push_back(ms);
    ++run->starts;
    EXPECT_TRUE(pair.LinkCarries(60.0)) << "not linked after rebuild " << i;
  }
  run->busiest_share = BusiestThreadShare(pair.site, 2.0, &run->site_share);
  run->resident_kib = ResidentKib(pair.site);
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(pair.Ask('Q', &run->close_ms, 30.0)) << "the site did not close its participant";
  std::string how;
  EXPECT_TRUE(pair.SiteExits(10.0, &how)) << how;
  run->exit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  EXPECT_TRUE(pair.PeerStops(&how)) << "peer: " << how;
  run->log = FileText(pair.log);

  // Every attempt the watcher made meanwhile.
  ::fcntl(reports[0], F_SETFL, O_NONBLOCK);
  for (Landing l{}; ::read(reports[0], &l, sizeof(l)) == sizeof(l);) {
    ++run->attempts;
    run->landed += l.landed;
    run->detail += " port " + std::to_string(l.port) + (l.landed ? " landed " : " refused ") +
                   std::to_string(l.us_after_seen) + " us after it was seen;";
  }
  std::printf("watcher: %d new port(s) tried, frames landed %d over %d starts;%s\n",
              run->attempts, run->landed, run->starts, run->detail.c_str());
  std::printf("the site took %.0f %% of a CPU before it closed (its busiest thread %.0f %%), "
              "its resident memory was %ld KiB; it closed its participant in %lld ms and exited %.2f s after "
              "it was asked; its log: %zu bytes\n",
              100.0 * run->site_share, 100.0 * run->busiest_share, run->resident_kib,
              static_cast<long long>(run->close_ms), run->exit_s, run->log.size());
}

// A secured server site started, rebuilt twice and closed while another
// user's watcher lands the frame on every new listening port: no port of its
// participant is ever in reach (the watcher finds none), so every rebuild
// links again and the site's exit stays quick.
TEST(WanBogusFrameWatcher, NoStartOrRebuildLeavesTheParticipantsPortInReach) {
  const std::string why = WhyNoStrangerWatch();
  if (!why.empty()) GTEST_SKIP() << why;
  WatchedRun run;
  RunWatchedSite(false, 1 << 20, &run);
  EXPECT_EQ(run.landed, 0) << run.detail;
  EXPECT_LT(run.close_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                              kParticipantDeletionBound).count());
}

// Where the site may not make a network namespace (no CAP_SYS_ADMIN), its
// participant's port is guarded only after it opens, and the watcher lands
// the frame on it at the site's start. The site survives it: the poisoned
// participant is left behind at the rebuild (said in the log) instead of
// being deleted, without a thread spinning, every rebuild links again, and
// the site closes its link and exits without waiting for the deletion's
// bound.
TEST(WanBogusFrameWatcher, SiteWithoutTheNamespaceSurvivesALandedFrame) {
  const std::string why = WhyNoStrangerWatch();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string no_drop = WhyNoSiteWithoutSysAdmin();
  if (!no_drop.empty()) GTEST_SKIP() << no_drop;
  WatchedRun run;
  // One landing (the control port's is the watcher's first): at the site's
  // start, on its first participant's port.
  RunWatchedSite(true, 1, &run);
  // What the frame cost, as the site's log says it.
  std::istringstream lines(run.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[error]") != std::string::npos || line.find("[warning]") != std::string::npos) {
      std::printf("site: %s\n", line.c_str());
    }
  }
  ASSERT_GE(run.landed, 1) << "the watcher landed no frame on the site's port, which is in "
                              "reach at its start: " << run.detail;
  EXPECT_EQ(run.starts, 3) << "a rebuild after the landed frame failed";
  EXPECT_NE(run.log.find("is left behind, without peers"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("could not be closed within"), std::string::npos) << run.log;
  // The participant left behind idles: no thread of the site spins on the
  // cut connection (one that does takes a whole CPU; a sanitizer build's
  // secured site takes as much encrypting, see above).
  if (!kSanitizerBuild) {
    EXPECT_LT(run.busiest_share, 0.5) << "a thread of the site spins after the frame";
  }
  EXPECT_LT(run.close_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                              kParticipantDeletionBound).count());
  EXPECT_LT(run.exit_s, std::chrono::duration<double>(kParticipantDeletionBound).count());
}

}  // namespace
