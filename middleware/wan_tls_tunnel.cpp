#include "middleware/wan_tls_tunnel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <spdlog/spdlog.h>

#include "base/rate_limit.h"
#include "middleware/wan_security.h"

namespace oxbrin {
namespace middleware2 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPumpBuffer = 64 * 1024;

// Adds to `events` what an SSL call that returned `r` waits for; false when
// it ended for good (the peer closed, or a failure).
bool TlsWaitsFor(SSL* ssl, int r, short* events) {
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) {
    *events |= POLLIN;
    return true;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    *events |= POLLOUT;
    return true;
  }
  return false;
}

std::string Endpoint(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ParseAddress(const std::string& address, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Milliseconds left until `deadline` (at least 0).
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

struct WanTlsTunnel::Impl {
  Settings settings;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::vector<int> listeners;
  uint16_t port = 0;
  int wake = -1;  // eventfd: readable once the tunnel stops, for every poll
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::atomic<uint64_t> refused{0};
  base::RateLimit refusal_warning;
  base::RateLimit cap_warning;

  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex connections_mutex;
  std::list<Connection> connections;
  std::thread acceptor;

  ~Impl() {
    for (int l : listeners) ::close(l);
    if (wake >= 0) ::close(wake);
  }

  bool server() const { return settings.role == Role::kServer; }

  // Waits for `fd` to be ready for `events` or the tunnel to stop, at most
  // until `deadline`. False on timeout or stop.
  bool Wait(int fd, short events, Clock::time_point deadline) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, MsLeft(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  // Connects to the target within `deadline`; -1 when it cannot.
  int ConnectTarget(Clock::time_point deadline, std::string* why) {
    sockaddr_in to{};
    ParseAddress(settings.target_address, settings.target_port, &to);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      *why = std::strerror(errno);
      return -1;
    }
    SetNoDelay(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      if (errno != EINPROGRESS) {
        *why = std::strerror(errno);
        return -1;
      }
      if (!Wait(fd.get(), POLLOUT, deadline)) {
        *why = stopping ? "the tunnel stopped" : "connecting timed out";
        return -1;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        *why = std::strerror(err);
        return -1;
      }
    }
    return fd.Release();
  }

  // Runs the TLS handshake on `ssl` within `deadline`. On failure `why` says
  // what failed (the peer's certificate when its verification failed).
  bool Handshake(SSL* ssl, int fd, Clock::time_point deadline, std::string* why) {
    for (;;) {
      ERR_clear_error();
      const int r = server() ? SSL_accept(ssl) : SSL_connect(ssl);
      if (r == 1) return true;
      short events = 0;
      if (!TlsWaitsFor(ssl, r, &events)) {
        const long verify = SSL_get_verify_result(ssl);
        const std::string tls = TakeOpenSslError();
        if (verify != X509_V_OK) {
          *why = std::string("certificate not accepted: ") +
                 X509_verify_cert_error_string(verify);
        } else if (!tls.empty()) {
          *why = "TLS handshake failed: " + tls;
        } else {
          *why = "TLS handshake failed: the connection closed";
        }
        return false;
      }
      if (!Wait(fd, events, deadline)) {
        *why = stopping ? "the tunnel stopped" : "TLS handshake timed out";
        return false;
      }
    }
  }

  // Carries bytes both ways between the plain socket and the TLS one until
  // either side closes, fails, or the tunnel stops.
  void Pump(int plain, int tls, SSL* ssl) {
    std::vector<char> up(kPumpBuffer), down(kPumpBuffer);  // plain->TLS, TLS->plain
    std::size_t up_len = 0, up_off = 0, down_len = 0, down_off = 0;
    for (;;) {
      bool progress = false;
      short plain_events = 0, tls_events = 0;
      if (up_len == 0) {
        const ssize_t n = ::recv(plain, up.data(), up.size(), 0);
        if (n > 0) {
          up_len = static_cast<std::size_t>(n);
          up_off = 0;
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          break;  // the local side closed or failed
        } else {
          plain_events |= POLLIN;
        }
      }
      if (up_len > 0) {
        ERR_clear_error();
        const int n = SSL_write(ssl, up.data() + up_off, static_cast<int>(up_len - up_off));
        if (n > 0) {
          up_off += static_cast<std::size_t>(n);
          if (up_off == up_len) up_len = 0;
          progress = true;
        } else if (!TlsWaitsFor(ssl, n, &tls_events)) {
          return;
        }
      }
      if (down_len == 0) {
        ERR_clear_error();
        const int n = SSL_read(ssl, down.data(), static_cast<int>(down.size()));
        if (n > 0) {
          down_len = static_cast<std::size_t>(n);
          down_off = 0;
          progress = true;
        } else if (!TlsWaitsFor(ssl, n, &tls_events)) {
          return;  // closed (close_notify or reset) or failed
        }
      }
      if (down_len > 0) {
        const ssize_t n = ::send(plain, down.data() + down_off, down_len - down_off, MSG_NOSIGNAL);
        if (n > 0) {
          down_off += static_cast<std::size_t>(n);
          if (down_off == down_len) down_len = 0;
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          plain_events |= POLLOUT;
        } else {
          return;
        }
      }
      if (stopping) return;
      if (progress) continue;
      pollfd fds[3] = {{plain, plain_events, 0}, {tls, tls_events, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(fds, 3, -1);
      if (n < 0 && errno != EINTR) return;
      if (fds[2].revents != 0) return;
    }
    // The local side closed: tell the peer, without waiting for its reply.
    ERR_clear_error();
    SSL_shutdown(ssl);
  }

  void Refuse(const std::string& what) {
    ++refused;
    if (refusal_warning.Allow()) {
      spdlog::warn("{} {}", settings.log_context, what);
    }
  }

  // One accepted connection, from its handshake (or connection to the
  // server) to its end.
  void Serve(int accepted, sockaddr_in from) {
    Fd incoming(accepted);
    SetNonBlocking(accepted);
    SetNoDelay(accepted);
    const auto deadline = Clock::now() + kWanTunnelHandshakeTimeout;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) {
      Refuse("Could not start a TLS session: " + TakeOpenSslError());
      return;
    }
    std::string why;
    if (server()) {
      SSL_set_fd(ssl.get(), accepted);
      if (!Handshake(ssl.get(), accepted, deadline, &why)) {
        if (stopping) return;
        Refuse("Refused a connection to the link from " + Endpoint(from) + ": " + why +
               " (a peer must present a certificate signed by this keystore's identity CA)");
        // Held a while before closing: a peer's reconnections are paced, and
        // an open peer sees a connection that does not come up (and says so)
        // rather than one that ends at once.
        Wait(-1, 0, Clock::now() + kWanTunnelRetryPause);
        return;
      }
      Fd local(ConnectTarget(deadline, &why));
      if (local.get() < 0) {
        if (!stopping) Refuse("Could not reach this site's DDS participant: " + why);
        return;
      }
      Pump(local.get(), accepted, ssl.get());
      return;
    }
    Fd remote(ConnectTarget(deadline, &why));
    bool linked = remote.get() >= 0;
    if (linked) {
      SSL_set_fd(ssl.get(), remote.get());
      linked = Handshake(ssl.get(), remote.get(), deadline, &why);
    }
    if (!linked) {
      if (stopping) return;
      Refuse("Could not open the TLS link to the peer site at " + settings.target_address + ":" +
             std::to_string(settings.target_port) + ": " + why + "; trying again");
      // Held a while before closing: Fast DDS reconnects as soon as it closes.
      Wait(-1, 0, Clock::now() + kWanTunnelRetryPause);
      return;
    }
    Pump(accepted, remote.get(), ssl.get());
  }

  // Ends and joins the threads of connections that have finished.
  void Reap(bool all) {
    std::list<Connection> finished;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (all || it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();
  }

  void Accept() {
    std::vector<pollfd> fds;
    for (int l : listeners) fds.push_back({l, POLLIN, 0});
    fds.push_back({wake, POLLIN, 0});
    while (!stopping) {
      const int n = ::poll(fds.data(), fds.size(), 1000);
      Reap(false);
      if (n < 0 && errno != EINTR) break;
      if (fds.back().revents != 0) break;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&from), &len,
                                 SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (open >= settings.max_connections) {
          ++refused;
          ::close(fd);
          if (cap_warning.Allow()) {
            spdlog::warn("{} Refused a connection to the link from {}: {} connections are open "
                         "already, the most this site accepts",
                         settings.log_context, Endpoint(from), settings.max_connections);
          }
          continue;
        }
        ++open;
        std::lock_guard<std::mutex> lock(connections_mutex);
        connections.emplace_back();
        Connection* c = &connections.back();
        c->thread = std::thread([this, fd, from, c] {
          Serve(fd, from);
          --open;
          c->done = true;
        });
      }
    }
  }
};

WanTlsTunnel::WanTlsTunnel(const Settings& settings) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings = settings;
  const std::string& ctx_name = settings.log_context;
  auto fail = [&](const std::string& what) -> void {
    throw std::runtime_error(ctx_name + " TLS tunnel of the link: " + what);
  };
  sockaddr_in target{};
  if (!ParseAddress(settings.target_address, settings.target_port, &target)) {
    fail("not an IPv4 address: " + settings.target_address);
  }
  m.ctx.reset(SSL_CTX_new(m.server() ? TLS_server_method() : TLS_client_method()));
  if (!m.ctx) fail("cannot create a TLS context: " + TakeOpenSslError());
  SSL_CTX* ctx = m.ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  const std::string cert = WanKeystoreFile(settings.keystore, kWanCertificateFile);
  const std::string key = WanKeystoreFile(settings.keystore, kWanPrivateKeyFile);
  const std::string ca = WanKeystoreFile(settings.keystore, kWanIdentityCaFile);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    fail(cert + " cannot be used: " + TakeOpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    fail(key + " cannot be used: " + TakeOpenSslError());
  }
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    fail(ca + " cannot be used: " + TakeOpenSslError());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  m.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake < 0) fail(std::string("eventfd: ") + std::strerror(errno));
  m.port = settings.listen_port;
  for (const std::string& address : settings.listen_addresses) {
    sockaddr_in at{};
    if (!ParseAddress(address, m.port, &at)) fail("not an IPv4 address: " + address);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    m.listeners.push_back(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 ||
        ::listen(fd, 16) != 0) {
      fail("cannot listen on " + Endpoint(at) + ": " + std::strerror(errno));
    }
    if (m.port == 0) {
      socklen_t len = sizeof(at);
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
      m.port = ntohs(at.sin_port);
    }
  }
  // The tunnel's threads never take SIGPIPE (OpenSSL writes to a socket the
  // peer may have reset); they inherit this thread's mask at creation.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  m.acceptor = std::thread([&m] { m.Accept(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WanTlsTunnel::~WanTlsTunnel() {
  Impl& m = *impl_;
  m.stopping = true;
  const uint64_t one = 1;
  (void)!::write(m.wake, &one, sizeof(one));
  m.acceptor.join();
  m.Reap(true);
}

uint16_t WanTlsTunnel::listen_port() const { return impl_->port; }
std::size_t WanTlsTunnel::open_connections() const { return impl_->open; }
uint64_t WanTlsTunnel::refused_connections() const { return impl_->refused; }

uint16_t FreeLoopbackTcpPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  ParseAddress("127.0.0.1", 0, &at);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    throw std::runtime_error(std::string("No free TCP port on 127.0.0.1: ") +
                             std::strerror(errno));
  }
  socklen_t len = sizeof(at);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len);
  return ntohs(at.sin_port);
}

}  // namespace middleware2
}  // namespace oxbrin
