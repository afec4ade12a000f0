// The TLS tunnel of a secured link between sites, on its own: a client end
// and a server end of one keystore carry bytes both ways unchanged; peers
// without a certificate of the keystore's CA, and bytes that are no TLS at
// all, never reach the target, and say so in the log at most once a second;
// connections that never handshake hold no slot of a real peer; only TLS 1.3
// is spoken; other local processes never reach the loopback hops; strangers
// make no thread work at real-time priority; a client end that cannot reach
// its server holds the local connection a while before closing it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "middleware/realtime_creator.h"
#include "middleware/wan_tls_tunnel.h"
#include "mw_test_util.h"
#include "tests/common/log_capture.h"
#include "wan_test_util.h"

namespace {

using namespace oxbrin::middleware2;
using Clock = std::chrono::steady_clock;
using wantest::ConnectFrom;
using wantest::IdleFlood;
using wantest::InChild;

// A plain TCP listener on 127.0.0.1 standing for a site's participant.
class Target {
 public:
  Target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = mwtest::BindLoopback(fd_);
    if (port_ == 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("target: cannot listen");
    }
  }
  ~Target() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // A connection accepted within timeout_s, or -1.
  int Accept(double timeout_s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

int Connect(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seconds until `fd` reports its end (read returns 0 or fails), at most
// timeout_s; -1 when it stays open that long. Data read meanwhile is dropped.
// A local program's connection to `client`'s entry, and the end it reaches
// at `target` through the tunnels within 30 s (-1 when it never does).
struct Through {
  int local = -1;
  int far = -1;
};
Through ConnectThrough(const WanTlsTunnel& client, Target& target) {
  Through t;
  t.local = Connect(kWanTunnelLoopback, client.listen_port());
  if (t.local >= 0) t.far = target.Accept(30.0);
  return t;
}

double SecondsUntilClosed(int fd, double timeout_s) {
  const auto t0 = Clock::now();
  char buffer[4096];
  for (;;) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (elapsed >= timeout_s) return -1.0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((timeout_s - elapsed) * 1000) + 1) <= 0) continue;
    if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) {
      return std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
}

// Sends all of `data` while reading `expected_size` bytes back into `got`.
void Exchange(int fd, const std::string& data, size_t expected_size, std::string* got) {
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  char buffer[16384];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (got->size() < expected_size && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got->append(buffer, static_cast<size_t>(n));
  }
  writer.join();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

class WanTlsTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wantest::TempDir();
    wantest::MakeKeystore(dir_->path() + "/ks", {"site_a", "site_b"});
    wantest::MakeKeystore(dir_->path() + "/stranger", {"site_b"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Site(const std::string& site) { return dir_->path() + "/ks/" + site; }
  static std::string Stranger() { return dir_->path() + "/stranger/site_b"; }

  static WanTlsTunnel::Settings Server(uint16_t target_port, size_t cap = kWanTunnelMaxConnections) {
    WanTlsTunnel::Settings s;
    s.role = WanTlsTunnel::Role::kServer;
    s.keystore = Site("site_a");
    s.listen_addresses = {"127.0.0.1"};
    s.target_address = "127.0.0.1";
    s.target_port = target_port;
    s.max_connections = cap;
    s.log_context = "[tunnel test server]";
    return s;
  }
  static WanTlsTunnel::Settings Client(const std::string& keystore, uint16_t server_port) {
    WanTlsTunnel::Settings s;
    s.role = WanTlsTunnel::Role::kClient;
    s.keystore = keystore;
    s.listen_addresses = {kWanTunnelLoopback};
    s.target_address = "127.0.0.1";
    s.target_port = server_port;
    s.log_context = "[tunnel test client]";
    return s;
  }

  static wantest::TempDir* dir_;
};
wantest::TempDir* WanTlsTunnelTest::dir_ = nullptr;

using oxbrin::test::LogCapture;

TEST_F(WanTlsTunnelTest, CarriesBytesBothWaysUnchangedAndEndsWithEitherSide) {
  Target target;
  WanTlsTunnel server(Server(target.port()));
  WanTlsTunnel client(Client(Site("site_b"), server.listen_port()));

  const int local = Connect(kWanTunnelLoopback, client.listen_port());
  ASSERT_GE(local, 0);
  const int far = target.Accept(10.0);
  ASSERT_GE(far, 0) << "the tunnel never reached the target";
  EXPECT_EQ(client.open_connections(), 1u);
  EXPECT_EQ(server.open_connections(), 1u);

  // 2 MB each way at once: both directions under back-pressure.
  const std::string up = RandomBytes(2 << 20, 1), down = RandomBytes(2 << 20, 2);
  std::string got_up, got_down;
  std::thread far_side([&] { Exchange(far, down, up.size(), &got_up); });
  Exchange(local, up, down.size(), &got_down);
  far_side.join();
  EXPECT_TRUE(got_up == up) << "client to server: " << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << "server to client: " << got_down.size() << " of "
                                << down.size();

  // The local side closes: the far side sees the end, the tunnels let go.
  ::close(local);
  EXPECT_GE(SecondsUntilClosed(far, 10.0), 0.0);
  ::close(far);
  EXPECT_TRUE(mwtest::WaitFor(
      [&] { return client.open_connections() == 0 && server.open_connections() == 0; }, 10.0));
  EXPECT_EQ(server.refused_connections(), 0u);

  // The far side closes first: the local side sees the end.
  const int local2 = Connect(kWanTunnelLoopback, client.listen_port());
  const int far2 = target.Accept(10.0);
  ASSERT_GE(far2, 0);
  ::close(far2);
  EXPECT_GE(SecondsUntilClosed(local2, 10.0), 0.0);
  ::close(local2);
}

TEST_F(WanTlsTunnelTest, PeersWithoutACertificateOfItsCaNeverReachTheTarget) {
  Target target;
  LogCapture log;
  WanTlsTunnel server(Server(target.port()));

  // Bytes that are no TLS: the malformed framing header that made Fast DDS's
  // receiving thread spin, on 40 connections closed as soon as sent. The
  // server end holds each refused one a while (at most kWanTunnelMaxHeld at
  // once; it closes the others at once).
  std::string frame("RTCP\x01\x00", 6);
  frame += RandomBytes(1024, 29);
  const auto t0 = Clock::now();
  for (int i = 0; i < 40; ++i) {
    const int fd = Connect("127.0.0.1", server.listen_port());
    ASSERT_GE(fd, 0);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.refused_connections() >= 40u; }, 20.0))
      << server.refused_connections();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // One more, watched once the held ones are gone: closed by the server end
  // after its pause.
  ASSERT_TRUE(mwtest::WaitFor(
      [&] { return server.open_connections() == 0u && server.held_connections() == 0u; }, 10.0));
  {
    const int fd = Connect("127.0.0.1", server.listen_port());
    ASSERT_GE(fd, 0);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    const double closed = SecondsUntilClosed(fd, 10.0);
    EXPECT_GE(closed, 0.0) << "the server end kept a bogus connection";
    EXPECT_GE(closed, 0.9 * std::chrono::duration<double>(kWanTunnelRetryPause).count());
    ::close(fd);
  }
  // A client end whose certificate is of another CA (and which does not take
  // the server's certificate either).
  {
    WanTlsTunnel stranger(Client(Stranger(), server.listen_port()));
    const int local = Connect(kWanTunnelLoopback, stranger.listen_port());
    ASSERT_GE(local, 0);
    EXPECT_GE(SecondsUntilClosed(local, 10.0), 0.0);
    ::close(local);
    EXPECT_GE(stranger.refused_connections(), 1u);
  }
  EXPECT_LT(target.Accept(1.0), 0) << "bytes of an unverified peer reached the target";
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.refused_connections() >= 42u; }, 10.0))
      << server.refused_connections();
  // The refusals are said, at most once a second of each kind (a failed
  // handshake, a connection over the cap).
  const size_t lines = log.Count("Refused a connection to the link from 127.0.0.1");
  EXPECT_GE(lines, 1u) << log.Text();
  EXPECT_LE(lines, static_cast<size_t>(2 * (seconds + 2))) << log.Text();
}

TEST_F(WanTlsTunnelTest, ConnectionsThatNeverHandshakeHoldNoSlotOfAPeer) {
  struct Limits {
    const char* name;
    size_t max_handshakes, per_source;
    // Idle connections from 127.0.0.66 and from 127.0.0.67.
    int from_66, from_67;
    size_t expected_handshakes;
    // Closed at once: neither a slot nor room to wait for their first bytes
    // (as many as the slots).
    uint64_t refused_at_once;
  };
  const Limits cases[] = {
      {"per source", 8, 2, 5, 0, 2, 1},
      {"in all", 3, 2, 5, 5, 3, 4},
  };
  for (const Limits& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    WanTlsTunnel::Settings settings = Server(target.port());
    settings.max_handshakes = c.max_handshakes;
    settings.max_handshakes_per_source = c.per_source;
    settings.max_waiting = c.max_handshakes;
    settings.max_waiting_per_source = c.per_source;
    settings.handshake_timeout = std::chrono::milliseconds(1500);
    WanTlsTunnel server(settings);
    std::vector<int> idle;
    for (int i = 0; i < c.from_66; ++i) idle.push_back(ConnectFrom("127.0.0.66", server.listen_port()));
    for (int i = 0; i < c.from_67; ++i) idle.push_back(ConnectFrom("127.0.0.67", server.listen_port()));
    ASSERT_TRUE(mwtest::WaitFor(
        [&] { return server.refused_connections() == c.refused_at_once; }, 10.0))
        << server.refused_connections();
    EXPECT_EQ(server.handshakes(), c.expected_handshakes);
    // The others end at the handshake's deadline, held no longer (they only
    // stayed silent), and their slots are free again.
    int closed = 0;
    for (int fd : idle) {
      if (SecondsUntilClosed(fd, 10.0) >= 0.0) ++closed;
      ::close(fd);
    }
    EXPECT_EQ(closed, c.from_66 + c.from_67);
    EXPECT_TRUE(mwtest::WaitFor([&] { return server.open_connections() == 0u; }, 5.0));
  }
}

// Silent connections hold every handshake slot (of all, or of the peer's own
// address), each made anew as soon as it is closed: a peer that handshakes
// takes the slot of one of them, and gets through.
TEST_F(WanTlsTunnelTest, SilentConnectionsYieldTheirSlotsToAPeerThatHandshakes) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;  // silent connections from each, kept open
    int per_source;
    size_t slots_held;                 // by them before the peer comes
  };
  auto addresses = [](int n) {
    std::vector<std::string> a;
    for (int i = 1; i <= n; ++i) a.push_back("127.0.1." + std::to_string(i));
    return a;
  };
  const Case cases[] = {
      {"40 addresses, 1 each", addresses(40), 1, kWanTunnelMaxHandshakes},
      // Twice the slots wait besides them.
      {"16 addresses, 8 each", addresses(16), 8, kWanTunnelMaxHandshakes},
      {"the peer's own address", {"127.0.0.1"}, 8, kWanTunnelMaxHandshakesPerSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    LogCapture log;
    WanTlsTunnel server(Server(target.port()));
    std::vector<std::unique_ptr<IdleFlood>> floods;
    for (const std::string& source : c.sources) {
      floods.push_back(std::make_unique<IdleFlood>(source, server.listen_port(), c.per_source));
    }
    ASSERT_TRUE(mwtest::WaitFor([&] { return server.handshakes() == c.slots_held; }, 20.0))
        << server.handshakes();
    // Older than the grace by now.
    std::this_thread::sleep_for(2 * kWanTunnelSilentGrace);
    const auto t0 = Clock::now();
    WanTlsTunnel client(Client(Site("site_b"), server.listen_port()));
    const auto [local, far] = ConnectThrough(client, target);
    ASSERT_GE(local, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s: the peer reached the target %.3f s after it started\n", c.name, seconds);
    ASSERT_GE(far, 0) << "the peer never got through: " << log.Text();
    // (Counted once the tunnel carries: just after it reached the target.)
    EXPECT_TRUE(mwtest::WaitFor([&] { return server.carrying_tunnels().size() == 1u; }, 10.0));
    EXPECT_LE(server.handshakes(), c.slots_held);
    // (Said by the accepting thread once it has handed the slot over: the
    // peer's handshake may end first.)
    EXPECT_TRUE(mwtest::WaitFor(
        [&] { return log.Count("its handshake slot went to a connection that handshakes") >= 1u; },
        10.0))
        << log.Text();
    ::close(far);
    ::close(local);
  }
}

// Threads of this process that run SCHED_FIFO (the policy, field 41 of
// /proc/self/task/<tid>/stat, counted after the command's closing parenthesis).
size_t RealtimeThreads() {
  size_t n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 41 && (fields >> field); ++i) continue;
    if (field == std::to_string(SCHED_FIFO)) ++n;
  }
  ::closedir(tasks);
  return n;
}

// Strangers make the accepting and handshaking threads work: those run as
// ordinary threads whatever the tunnel was made with; only a tunnel that
// authenticated its peer carries at the real-time scheduling of its maker.
TEST_F(WanTlsTunnelTest, OnlyAnAuthenticatedTunnelCarriesAtTheMakersRealtimePriority) {
  Target target;
  std::unique_ptr<WanTlsTunnel> server;
  bool realtime = false;
  std::thread maker([&] {
    realtime = TakeSchedFifo(DdsThreadPriority());
    if (realtime) server = std::make_unique<WanTlsTunnel>(Server(target.port()));
  });
  maker.join();
  if (!realtime) GTEST_SKIP() << "SCHED_FIFO is refused to this process (needs root or CAP_SYS_NICE)";
  // (The accepting thread leaves the maker's scheduling as it starts.)
  ASSERT_TRUE(mwtest::WaitFor([] { return RealtimeThreads() == 0u; }, 10.0))
      << "the accepting thread runs real-time";

  IdleFlood strangers("127.0.3.1", server->listen_port(),
                      static_cast<int>(kWanTunnelMaxHandshakesPerSource));
  ASSERT_TRUE(mwtest::WaitFor(
      [&] { return server->handshakes() == kWanTunnelMaxHandshakesPerSource; }, 20.0));
  EXPECT_EQ(RealtimeThreads(), 0u) << "an acceptor or handshake thread runs real-time";

  // Made by this ordinary thread: the client's carrier stays ordinary.
  WanTlsTunnel client(Client(Site("site_b"), server->listen_port()));
  const auto [local, far] = ConnectThrough(client, target);
  ASSERT_GE(local, 0);
  ASSERT_GE(far, 0) << "the peer never got through";
  ASSERT_TRUE(mwtest::WaitFor([&] { return server->carrying_tunnels().size() == 1u; }, 10.0));
  EXPECT_TRUE(mwtest::WaitFor([&] { return RealtimeThreads() == 1u; }, 10.0))
      << RealtimeThreads() << " real-time threads, the server's carrier alone expected";
  ::close(far);
  ::close(local);
}

TEST_F(WanTlsTunnelTest, APeerLinksWhileIdleConnectionsAreKeptOpen) {
  Target target;
  LogCapture log;
  WanTlsTunnel server(Server(target.port()));
  // 64 idle connections from one address, each made anew when dropped.
  IdleFlood flood("127.0.0.66", server.listen_port(), 64);
  ASSERT_TRUE(mwtest::WaitFor([&] { return flood.connects() >= 64u; }, 20.0));
  ASSERT_TRUE(mwtest::WaitFor(
      [&] { return server.handshakes() == kWanTunnelMaxHandshakesPerSource; }, 10.0));
  // A real peer (from 127.0.0.1) comes: it gets a handshake slot of its own,
  // and its bytes reach the target.
  const auto t0 = Clock::now();
  WanTlsTunnel client(Client(Site("site_b"), server.listen_port()));
  const auto [local, far] = ConnectThrough(client, target);
  ASSERT_GE(local, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("the peer reached the target %.3f s after it started, %llu idle connects\n",
              seconds, static_cast<unsigned long long>(flood.connects()));
  ASSERT_GE(far, 0) << "the peer never got through";
  EXPECT_EQ(client.last_failure(), WanTunnelFailure::kNone);
  std::string got;
  EXPECT_LE(server.handshakes(), kWanTunnelMaxHandshakesPerSource);
  EXPECT_GE(log.Count("handshakes from that address are under way already"), 1u);
  ::close(far);
  ::close(local);
}

TEST_F(WanTlsTunnelTest, AuthenticatedTunnelsHaveACapOfTheirOwnAndAPeerHearsWhy) {
  Target target;
  WanTlsTunnel::Settings settings = Server(target.port());
  settings.max_connections = 1;
  WanTlsTunnel server(settings);
  WanTlsTunnel client(Client(Site("site_b"), server.listen_port()));
  const int first = Connect(kWanTunnelLoopback, client.listen_port());
  const int far = target.Accept(10.0);
  ASSERT_GE(far, 0);
  // A second authenticated connection finds the one tunnel taken: the server
  // closes it, and the client end says the server dropped it.
  const int second = Connect(kWanTunnelLoopback, client.listen_port());
  EXPECT_GE(SecondsUntilClosed(second, 10.0), 0.0);
  std::string detail;
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.refused_connections() >= 1u; }, 10.0));
  // The client end's handshake ends before the server's (TLS 1.3), so the
  // drop comes after it: the tunnel carried nothing of the peer.
  EXPECT_EQ(server.open_connections(), 1u);
  EXPECT_LT(target.Accept(0.5), 0);
  EXPECT_EQ(client.last_failure(&detail), WanTunnelFailure::kClosedByPeer) << detail;
  for (int fd : {first, far, second}) ::close(fd);
  // A peer of another CA: each side says a certificate was not accepted.
  {
    WanTlsTunnel stranger(Client(Stranger(), server.listen_port()));
    const int local = Connect(kWanTunnelLoopback, stranger.listen_port());
    EXPECT_GE(SecondsUntilClosed(local, 10.0), 0.0);
    ::close(local);
    EXPECT_EQ(stranger.last_failure(&detail), WanTunnelFailure::kCertificateRejected) << detail;
    EXPECT_TRUE(mwtest::WaitFor(
        [&] { return server.last_failure() == WanTunnelFailure::kCertificateRejected; }, 10.0));
  }
  // Nothing listens: unreachable.
  {
    WanTlsTunnel lost(Client(Site("site_b"), mwtest::FreeTcpPort()));
    const int local = Connect(kWanTunnelLoopback, lost.listen_port());
    EXPECT_GE(SecondsUntilClosed(local, 10.0), 0.0);
    ::close(local);
    EXPECT_EQ(lost.last_failure(), WanTunnelFailure::kUnreachable);
  }
}

// TLS 1.2 with a valid certificate of the keystore: refused.
TEST_F(WanTlsTunnelTest, OnlyTls13IsSpoken) {
  Target target;
  WanTlsTunnel server(Server(target.port()));
  const std::string site = Site("site_b");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  auto handshake = [&](int max_version) {
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), (site + "/cert.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), (site + "/key.pem").c_str(),
                                          SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (site + "/identity_ca.cert.pem").c_str(),
                                            nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = Connect("127.0.0.1", server.listen_port());
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    const bool carried = ok && SSL_write(ssl, "x", 1) == 1;
    SSL_free(ssl);
    ::close(fd);
    return carried;
  };
  EXPECT_FALSE(handshake(TLS1_2_VERSION)) << "a TLS 1.2 handshake completed";
  EXPECT_TRUE(handshake(TLS1_3_VERSION)) << "the same certificate over TLS 1.3 was refused";
  const int far = target.Accept(10.0);
  EXPECT_GE(far, 0);
  if (far >= 0) ::close(far);
}

// A connection attempt from a child process: 0 when it was refused or never
// completed within timeout_ms, 1 when it completed and the far end closed it
// without a byte, 2 when it stayed open.
int ForeignAttempt(const std::string& address, uint16_t port, const std::string& bytes,
                   int timeout_ms) {
  return InChild([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
      return 0;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return 0;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 2;
    char b;
    return ::recv(fd, &b, 1, 0) <= 0 ? 1 : 2;
  });
}

TEST_F(WanTlsTunnelTest, OtherProcessesNeverReachTheLoopbackHops) {
  std::string frame("RTCP\x01\x00", 6);
  frame += RandomBytes(1024, 29);
  Target target;
  LogCapture log;
  // A connection of another process, made before the guard is in place and
  // taken by the target's owner: cut once the guard comes.
  const pid_t early = ::fork();
  if (early == 0) {
    const int fd = Connect("127.0.0.1", target.port());
    char b;
    ::_exit(fd >= 0 && ::recv(fd, &b, 1, 0) <= 0 ? 0 : 1);
  }
  const int early_far = target.Accept(10.0);
  ASSERT_GE(early_far, 0);
  WanTlsTunnel server(Server(target.port()));
  std::string why;
  ASSERT_TRUE(server.GuardTarget(&why)) << why;
  int status = -1;
  ASSERT_EQ(::waitpid(early, &status, 0), early);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an early connection stayed";
  EXPECT_GE(SecondsUntilClosed(early_far, 5.0), 0.0);
  ::close(early_far);
  EXPECT_EQ(log.Count("Cut 1 connection(s) to this site's DDS port"), 1u) << log.Text();

  WanTlsTunnel client(Client(Site("site_b"), server.listen_port()));
  // Another process at the client's entry: closed before a byte is carried.
  EXPECT_EQ(ForeignAttempt(kWanTunnelLoopback, client.listen_port(), frame, 5000), 1);
  EXPECT_TRUE(mwtest::WaitFor([&] { return client.refused_connections() == 1u; }, 5.0));
  EXPECT_EQ(log.Count("it was not opened by this process"), 1u) << log.Text();
  // Another process at the guarded target: its connection never completes.
  EXPECT_EQ(ForeignAttempt("127.0.0.1", target.port(), frame, 2000), 0);
  EXPECT_LT(target.Accept(0.5), 0) << "a connection of another process reached the target";
  // This process's own connection through the tunnels still does.
  const int local = Connect(kWanTunnelLoopback, client.listen_port());
  const int far = target.Accept(10.0);
  ASSERT_GE(far, 0) << log.Text();
  std::string got;
  std::thread far_side([&] { std::string ignored; Exchange(far, "pong", 4, &ignored); });
  Exchange(local, "ping", 4, &got);
  far_side.join();
  EXPECT_EQ(got, "pong");
  // Once that tunnel ends, its port no longer passes the guard.
  ::close(local);
  ::close(far);
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.open_connections() == 0u; }, 10.0));
  EXPECT_EQ(ForeignAttempt("127.0.0.1", target.port(), frame, 2000), 0);
  // Nothing listens on a port: nothing to guard.
  WanTlsTunnel unguarded(Server(mwtest::FreeTcpPort()));
  EXPECT_FALSE(unguarded.GuardTarget(&why));
  EXPECT_NE(why.find("listens on 127.0.0.1:"), std::string::npos) << why;
}

// The process out of descriptors: the accept loop pauses between tries
// instead of spinning, says so, and takes the connection once it can.
TEST_F(WanTlsTunnelTest, AcceptOutOfDescriptorsPausesAndRecovers) {
  Target target;
  LogCapture log;
  WanTlsTunnel server(Server(target.port()));
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor number below the new limit in use.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(std::max(waiting, devnull) + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(devnull, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.listen_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::getrusage(RUSAGE_SELF, &r1);
  const size_t handshakes_while_out = server.handshakes();
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(connected);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(r1.ru_utime) + seconds(r1.ru_stime) -
                     seconds(r0.ru_utime) - seconds(r0.ru_stime);
  // A loop that retried at once would take a whole CPU for that second.
  EXPECT_LT(cpu, 0.3) << "the accept loop spun while out of descriptors";
  EXPECT_EQ(handshakes_while_out, 0u);
  const size_t lines = log.Count("Could not accept a connection to the link: Too many open files");
  EXPECT_GE(lines, 1u) << log.Text();
  EXPECT_LE(lines, 3u) << log.Text();
  // Descriptors again: the waiting connection is taken (its handshake runs).
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.handshakes() == 1u; }, 10.0));
  ::close(waiting);
  ::close(devnull);
}

TEST_F(WanTlsTunnelTest, ClientHoldsAConnectionItCannotCarryBeforeClosingIt) {
  // Nothing listens on the server's port: Fast DDS would reconnect at once
  // each time its connection closes.
  const uint16_t nobody = mwtest::FreeTcpPort();
  WanTlsTunnel client(Client(Site("site_b"), nobody));
  const int local = Connect(kWanTunnelLoopback, client.listen_port());
  ASSERT_GE(local, 0);
  const double closed = SecondsUntilClosed(local, 10.0);
  ::close(local);
  const double pause = std::chrono::duration<double>(kWanTunnelRetryPause).count();
  EXPECT_GE(closed, 0.9 * pause) << "closed after " << closed << " s";
  EXPECT_GE(closed, 0.0) << "never closed";
  EXPECT_EQ(client.refused_connections(), 1u);
}

TEST_F(WanTlsTunnelTest, RefusesAnAddressInUseOrAKeyOfAnotherCertificate) {
  Target target;
  WanTlsTunnel server(Server(target.port()));
  WanTlsTunnel::Settings same_port = Server(target.port());
  same_port.listen_port = server.listen_port();
  try {
    WanTlsTunnel second(same_port);
    ADD_FAILURE() << "a second tunnel listened on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:"), std::string::npos)
        << e.what();
  }
  wantest::TempDir bad;
  ASSERT_TRUE(wantest::Run("cp -r " + Site("site_a") + "/. " + bad.path() + " && cp " +
                           Site("site_b") + "/key.pem " + bad.path() + "/key.pem"));
  WanTlsTunnel::Settings wrong_key = Server(target.port());
  wrong_key.keystore = bad.path();
  EXPECT_THROW(WanTlsTunnel{wrong_key}, std::runtime_error);
}

}  // namespace
