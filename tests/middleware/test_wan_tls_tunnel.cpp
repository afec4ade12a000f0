// The TLS tunnel of a secured link between sites, on its own: a client end
// and a server end of one keystore carry bytes both ways unchanged; peers
// without a certificate of the keystore's CA, and bytes that are no TLS at
// all, never reach the target, and say so in the log at most once a second;
// a server end accepts no more than its cap; a client end that cannot reach
// its server holds the local connection a while before closing it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "middleware/wan_tls_tunnel.h"
#include "mw_test_util.h"
#include "wan_test_util.h"

namespace {

using namespace oxbrin::middleware2;
using Clock = std::chrono::steady_clock;

// A plain TCP listener on 127.0.0.1 standing for a site's participant.
class Target {
 public:
  Target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("target: cannot listen");
    }
    socklen_t len = sizeof(at);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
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

// Captures the default logger's lines for a scope.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() { spdlog::default_logger()->sinks().pop_back(); }
  size_t Count(const std::string& what) const {
    const std::string t = text_.str();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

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
  // server end holds each refused one a while (then its cap refuses the
  // rest at once).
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
  ASSERT_TRUE(mwtest::WaitFor([&] { return server.open_connections() == 0u; }, 10.0));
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

TEST_F(WanTlsTunnelTest, ServerAcceptsAtMostItsCap) {
  Target target;
  WanTlsTunnel server(Server(target.port(), 2));
  // Two connections that never start a handshake hold both places until
  // their handshake times out; a third is closed at once.
  const int a = Connect("127.0.0.1", server.listen_port());
  const int b = Connect("127.0.0.1", server.listen_port());
  ASSERT_TRUE(mwtest::WaitFor([&] { return server.open_connections() == 2u; }, 10.0));
  const int c = Connect("127.0.0.1", server.listen_port());
  const double c_closed = SecondsUntilClosed(c, 3.0);
  EXPECT_GE(c_closed, 0.0) << "a connection over the cap was kept";
  EXPECT_EQ(server.refused_connections(), 1u);
  // The held ones end at the handshake's timeout, and the places are free.
  const double bound = std::chrono::duration<double>(kWanTunnelHandshakeTimeout).count() + 5.0;
  EXPECT_GE(SecondsUntilClosed(a, bound), 0.0);
  EXPECT_GE(SecondsUntilClosed(b, bound), 0.0);
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.open_connections() == 0u; }, 5.0));
  for (int fd : {a, b, c}) ::close(fd);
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
