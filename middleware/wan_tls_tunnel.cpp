#include "middleware/wan_tls_tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/filter.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <spdlog/spdlog.h>

#include "base/rate_limit.h"
#include "middleware/wan_ports.h"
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

// True when the TCP connection `fd` (accepted on loopback) was opened by this
// process: one of its descriptors has the connection's peer as its own
// endpoint and the connection's local endpoint as its peer. The endpoints of
// an established TCP connection are unique in the network namespace.
bool OpenedByThisProcess(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof(self);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int dir_fd = ::dirfd(dir);
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int other = std::atoi(entry->d_name);
    if (other == fd || other == dir_fd) continue;
    sockaddr_in o_self{}, o_peer{};
    socklen_t o_len = sizeof(o_self);
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&o_self), &o_len) != 0 ||
        o_self.sin_family != AF_INET || o_self.sin_port != peer.sin_port ||
        o_self.sin_addr.s_addr != peer.sin_addr.s_addr) {
      continue;
    }
    o_len = sizeof(o_peer);
    if (::getpeername(other, reinterpret_cast<sockaddr*>(&o_peer), &o_len) == 0 &&
        o_peer.sin_port == self.sin_port && o_peer.sin_addr.s_addr == self.sin_addr.s_addr) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Cuts the connection on descriptor `fd` of this process (a stranger's to
// the target, which the target reads on another thread). One that sent
// nothing is shut: the target's reads on it end. One that sent bytes is
// taken from under the target: the descriptor is made one end of a local
// socket pair whose other end stays open to the process's end (the
// connection closes as its last descriptor goes), so the target's reads on
// it wait for bytes that never come. Fast DDS's receiving thread, dropping a
// frame that announced more bytes than its buffer holds, reads until it has
// them and takes a read that ends as none: on a shut connection it would spin
// for good, here it waits. Falls back to shutting the connection.
//
// The descriptor's number was found by listing the process's descriptors;
// the target may close it meanwhile and the number be given to another
// socket. The connection is therefore held through a descriptor of its own,
// which is the one shut, and the number is replaced only while it still
// names that connection (checked right before).
void CutUnderTheTarget(int fd) {
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return;  // already closed by its owner
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(held, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received) &&
      info.tcpi_bytes_received == 0) {
    ::shutdown(held, SHUT_RDWR);
    ::close(held);
    return;
  }
  auto same_connection = [&] {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::fstat(held, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    if (same_connection() && ::dup3(pair[0], fd, O_CLOEXEC) == fd) {
      ::close(held);
      ::close(pair[0]);
      // Kept to the process's end (reachable: no leak to a leak checker).
      static std::mutex kept_mutex;
      static std::vector<int>* const kept = new std::vector<int>;
      std::lock_guard<std::mutex> lock(kept_mutex);
      kept->push_back(pair[1]);
      return;
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
  ::shutdown(held, SHUT_RDWR);
  ::close(held);
}

const char* ToString(WanTunnelFailure failure) {
  switch (failure) {
    case WanTunnelFailure::kNone: return "none";
    case WanTunnelFailure::kUnreachable: return "the peer site could not be reached";
    case WanTunnelFailure::kClosedByPeer:
      return "the peer site closed the connection before the TLS handshake ended";
    case WanTunnelFailure::kTimedOut: return "the TLS handshake with the peer site timed out";
    case WanTunnelFailure::kCertificateRejected: return "a certificate was not accepted";
    case WanTunnelFailure::kTlsFailed: return "the TLS handshake with the peer site failed";
  }
  return "?";
}

struct WanTlsTunnel::Impl {
  Settings settings;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::shared_ptr<WanListeners> listeners;
  int wake = -1;  // eventfd: readable once the tunnel stops, for every poll
  std::atomic<bool> stopping{false};
  // The scheduling of the thread that made the tunnel (a link's real-time
  // creator, or an ordinary thread), which an authenticated tunnel's thread
  // takes; see TakeCarrierScheduling.
  int carrier_policy = SCHED_OTHER;
  sched_param carrier_param{};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> cut_strangers{0};  // by GuardTarget
  base::RateLimit refusal_warning;
  base::RateLimit cap_warning;
  base::RateLimit stranger_warning;
  base::RateLimit accept_warning;
  base::RateLimit thread_warning;
  base::RateLimit guard_warning;
  base::RateLimit yield_warning;

  // Slots, under slots_mutex.
  std::mutex slots_mutex;
  std::size_t handshaking = 0;
  std::size_t tunnels = 0;
  std::size_t held = 0;
  std::map<uint32_t, std::size_t> per_source;  // handshakes by source address
  // Every connection from its accept to the end of its handshake: holding a
  // handshake slot, or (server end, every slot in its scope taken) waiting
  // for its first bytes to claim one.
  enum class Admission { kHolding, kWaiting, kEvicted };
  struct Entry {
    uint32_t source = 0;
    int fd = -1;
    Clock::time_point since;
    Admission admission = Admission::kHolding;
    bool heard = false;  // bytes came from the peer
    sockaddr_in from{};
  };
  std::list<Entry> entries;
  std::set<uint64_t> carrying;  // ids of the authenticated tunnels carrying bytes

  std::mutex failure_mutex;
  WanTunnelFailure failure = WanTunnelFailure::kNone;
  std::string failure_detail;

  // The guard of the target's listening socket (server end).
  std::mutex guard_mutex;
  int guarded = -1;                 // a duplicate of the target's listening socket
  std::multiset<uint16_t> own_ports;  // local ports of the tunnel's sockets to the target

  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex connections_mutex;
  std::list<Connection> connections;
  std::thread acceptor;

  ~Impl() {
    if (wake >= 0) ::close(wake);
    if (guarded >= 0) ::close(guarded);
  }

  bool server() const { return settings.role == Role::kServer; }

  void SetFailure(WanTunnelFailure f, const std::string& detail) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    failure = f;
    failure_detail = detail;
  }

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

  // The socket filter of the target's listening socket: TCP segments from
  // 127.0.0.1 and one of own_ports pass, every other is dropped. Under
  // guard_mutex.
  void UpdateGuard() {
    if (guarded < 0) return;
    const std::set<uint16_t> ports(own_ports.begin(), own_ports.end());
    std::vector<sock_filter> code;
    // The IPv4 source address, then the TCP source port (the filter sees the
    // segment from its TCP header on).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, INADDR_LOOPBACK, 0, 0));  // jf set below
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));
    for (uint16_t p : ports) {
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, p, 0, 1));
      code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));  // dropped
    // The tunnels of a site are far fewer than a jump's 255 instructions.
    code[1].jf = static_cast<uint8_t>(std::min<std::size_t>(code.size() - 3, 255));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(guarded, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0 &&
        guard_warning.Allow()) {
      spdlog::warn("{} Could not update the guard of this site's DDS port: {}",
                   settings.log_context, std::strerror(errno));
    }
  }

  // Connects to the target within `deadline`; -1 when it cannot. A server
  // end's socket is bound to 127.0.0.1 first (no address reuse: while it is
  // open no other socket can have its port), and its port is let through
  // the guard before it connects. `own_port` gets that port (0: none).
  int ConnectTarget(Clock::time_point deadline, std::string* why, uint16_t* own_port) {
    *own_port = 0;
    sockaddr_in to{};
    ParseAddress(settings.target_address, settings.target_port, &to);
    constexpr int kType = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
    Fd fd(settings.target_socket ? settings.target_socket(AF_INET, kType, 0)
                                 : ::socket(AF_INET, kType, 0));
    if (fd.get() < 0) {
      *why = std::strerror(errno);
      return -1;
    }
    SetNoDelay(fd.get());
    if (server()) {
      sockaddr_in at{};
      ParseAddress("127.0.0.1", 0, &at);
      socklen_t len = sizeof(at);
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 ||
          ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        *why = std::strerror(errno);
        return -1;
      }
      *own_port = ntohs(at.sin_port);
      std::lock_guard<std::mutex> lock(guard_mutex);
      own_ports.insert(*own_port);
      UpdateGuard();
    }
    auto fail = [&](const std::string& what) {
      *why = what;
      ReleasePort(own_port);
      return -1;
    };
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      if (errno != EINPROGRESS) return fail(std::strerror(errno));
      if (!Wait(fd.get(), POLLOUT, deadline)) {
        return fail(stopping ? "the tunnel stopped" : "connecting timed out");
      }
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(std::strerror(err));
    }
    return fd.Release();
  }

  // Takes a port of ConnectTarget off the guard's list (before its socket
  // closes, so that no other socket can take it while it passes).
  void ReleasePort(uint16_t* own_port) {
    if (*own_port == 0) return;
    std::lock_guard<std::mutex> lock(guard_mutex);
    auto it = own_ports.find(*own_port);
    if (it != own_ports.end()) own_ports.erase(it);
    UpdateGuard();
    *own_port = 0;
  }

  // Runs the TLS handshake on `ssl` within `deadline`. On failure `why` says
  // what failed (the peer's certificate when its verification failed).
  bool Handshake(SSL* ssl, int fd, Clock::time_point deadline, std::string* why,
                 WanTunnelFailure* kind) {
    for (;;) {
      ERR_clear_error();
      const int r = server() ? SSL_accept(ssl) : SSL_connect(ssl);
      if (r == 1) return true;
      short events = 0;
      if (!TlsWaitsFor(ssl, r, &events)) {
        const int err = SSL_get_error(ssl, r);
        const long verify = SSL_get_verify_result(ssl);
        const unsigned long code = ERR_peek_error();
        const std::string tls = TakeOpenSslError();
        if (verify != X509_V_OK) {
          *kind = WanTunnelFailure::kCertificateRejected;
          *why = std::string("certificate not accepted: ") +
                 X509_verify_cert_error_string(verify);
        } else if (IsCertificateAlert(code)) {
          *kind = WanTunnelFailure::kCertificateRejected;
          *why = "the peer did not accept this site's certificate: " + tls;
        } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN ||
                   (ERR_GET_LIB(code) == ERR_LIB_SSL &&
                    ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          *kind = WanTunnelFailure::kClosedByPeer;
          *why = "TLS handshake failed: the connection closed" + (tls.empty() ? "" : " (" + tls + ")");
        } else if (!tls.empty()) {
          *kind = WanTunnelFailure::kTlsFailed;
          *why = "TLS handshake failed: " + tls;
        } else {
          *kind = WanTunnelFailure::kClosedByPeer;
          *why = "TLS handshake failed: the connection closed";
        }
        return false;
      }
      if (!Wait(fd, events, deadline)) {
        *kind = WanTunnelFailure::kTimedOut;
        *why = stopping ? "the tunnel stopped" : "TLS handshake timed out";
        return false;
      }
    }
  }

  // An alert of a peer that did not take this end's certificate.
  static bool IsCertificateAlert(unsigned long code) {
    if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(code)) {
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
        return true;
      default:
        return false;
    }
  }

  // Carries bytes both ways between the plain socket and the TLS one until
  // either side closes, fails, or the tunnel stops. A client end learns
  // only here that the server did not accept its certificate (TLS 1.3 ends
  // the client's handshake first): that failure is noted.
  void Pump(int plain, int tls, SSL* ssl) {
    std::vector<char> up(kPumpBuffer), down(kPumpBuffer);  // plain->TLS, TLS->plain
    std::size_t up_len = 0, up_off = 0, down_len = 0, down_off = 0;
    bool heard = false;  // a byte of the peer came
    auto tls_ended = [&] {
      const unsigned long code = ERR_peek_error();
      if (heard || server()) return;
      if (IsCertificateAlert(code)) {
        SetFailure(WanTunnelFailure::kCertificateRejected,
                   "the peer site did not accept this site's certificate: " + TakeOpenSslError());
      } else {
        SetFailure(WanTunnelFailure::kClosedByPeer,
                   "the peer site closed the connection right after the TLS handshake, before "
                   "carrying a byte (e.g. it carries as many tunnels as it accepts already)");
      }
    };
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
          tls_ended();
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
          if (!heard && !server()) SetFailure(WanTunnelFailure::kNone, "");
          heard = true;
        } else if (!TlsWaitsFor(ssl, n, &tls_events)) {
          tls_ended();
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

  // Pump, with the tunnel counted as carrying meanwhile, under an id that no
  // tunnel of this process had before.
  void Carry(int plain, int tls, SSL* ssl) {
    static std::atomic<uint64_t> last_id{0};
    const uint64_t id = ++last_id;
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      carrying.insert(id);
    }
    Pump(plain, tls, ssl);
    std::lock_guard<std::mutex> lock(slots_mutex);
    carrying.erase(id);
  }

  void Refuse(const std::string& what) {
    ++refused;
    if (refusal_warning.Allow()) {
      spdlog::warn("{} {}", settings.log_context, what);
    }
  }

  // Holds a connection whose handshake failed a while before it closes,
  // unless kWanTunnelMaxHeld are held already. It holds no slot.
  void Hold() {
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      if (held >= kWanTunnelMaxHeld) return;
      ++held;
    }
    Wait(-1, 0, Clock::now() + kWanTunnelRetryPause);
    std::lock_guard<std::mutex> lock(slots_mutex);
    --held;
  }

  // Ends a connection's admission (its handshake slot, if it holds one);
  // under slots_mutex.
  void EndEntryLocked(std::list<Entry>::iterator entry) {
    if (entry->admission == Admission::kHolding) ReleaseSlotLocked(entry->source);
    entries.erase(entry);
  }
  void ReleaseSlotLocked(uint32_t source) {
    --handshaking;
    if (server()) {
      auto it = per_source.find(source);
      if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    }
  }
  // Whether a slot is free for `source`; under slots_mutex.
  bool SlotFreeLocked(uint32_t source) {
    if (handshaking >= settings.max_handshakes) return false;
    if (!server()) return true;
    auto it = per_source.find(source);
    return it == per_source.end() || it->second < settings.max_handshakes_per_source;
  }
  void TakeSlotLocked(std::list<Entry>::iterator entry) {
    ++handshaking;
    if (server()) ++per_source[entry->source];
    entry->admission = Admission::kHolding;
  }

  enum class Claim { kGo, kSilent, kEvicted, kFull };
  // Server end, once a connection's first bytes came (`heard`) or its
  // handshake's time ran out: what it does now. A waiting connection that
  // has sent bytes takes a free slot, or else the slot of the oldest
  // connection in the same scope (its address when that address's share is
  // full, else any) that has sent nothing for kWanTunnelSilentGrace: a
  // connection that only holds a slot yields it to one that handshakes.
  Claim ClaimSlot(std::list<Entry>::iterator entry, bool heard) {
    std::lock_guard<std::mutex> lock(slots_mutex);
    if (entry->admission == Admission::kEvicted) return Claim::kEvicted;
    if (!heard) return Claim::kSilent;
    entry->heard = true;
    if (entry->admission == Admission::kHolding) return Claim::kGo;
    if (SlotFreeLocked(entry->source)) {
      TakeSlotLocked(entry);
      return Claim::kGo;
    }
    const auto share = per_source.find(entry->source);
    const bool own_share_full =
        share != per_source.end() && share->second >= settings.max_handshakes_per_source;
    const auto now = Clock::now();
    auto victim = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->admission != Admission::kHolding || it->heard ||
          now - it->since < kWanTunnelSilentGrace ||
          (own_share_full && it->source != entry->source)) {
        continue;
      }
      if (victim == entries.end() || it->since < victim->since) victim = it;
    }
    if (victim == entries.end()) return Claim::kFull;
    victim->admission = Admission::kEvicted;
    ReleaseSlotLocked(victim->source);
    ::shutdown(victim->fd, SHUT_RDWR);  // its thread ends (the descriptor stays its own)
    if (!SlotFreeLocked(entry->source)) return Claim::kFull;  // (not reached)
    TakeSlotLocked(entry);
    return Claim::kGo;
  }

  // Takes a tunnel slot for an authenticated connection; false (said) when
  // max_connections are open.
  // A tunnel that authenticated its peer carries the link's samples, which
  // the peer must hear on time: its thread takes the scheduling the tunnel
  // was made with (DdsThreadPriority on a link's creator, like the DDS
  // threads whose bytes it carries). Where it is refused, it carries at the
  // ordinary priority it has.
  void TakeCarrierScheduling() const {
    if (carrier_policy == SCHED_OTHER) return;
    pthread_setschedparam(pthread_self(), carrier_policy, &carrier_param);
  }

  bool StartTunnel(const sockaddr_in& from) {
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      if (tunnels < settings.max_connections) {
        ++tunnels;
        return true;
      }
    }
    ++refused;
    if (cap_warning.Allow()) {
      spdlog::warn("{} Refused a connection to the link from {}: {} tunnels are open already, "
                   "the most this site carries",
                   settings.log_context, Endpoint(from), settings.max_connections);
    }
    return false;
  }
  void EndTunnel() {
    std::lock_guard<std::mutex> lock(slots_mutex);
    --tunnels;
  }

  // One accepted connection, from its handshake (or connection to the
  // server) to its end. It comes admitted (StartHandshake): holding a
  // handshake slot, or (server end) waiting to claim one.
  void Serve(int accepted, sockaddr_in from, std::list<Entry>::iterator entry) {
    Fd incoming(accepted);
    bool admitted = true;
    auto end_handshake = [&] {
      if (!admitted) return;
      admitted = false;
      std::lock_guard<std::mutex> lock(slots_mutex);
      EndEntryLocked(entry);
    };
    // Before the descriptor closes: no eviction reaches a number reused.
    struct AtEnd {
      std::function<void()> f;
      ~AtEnd() { f(); }
    } at_end{end_handshake};
    SetNonBlocking(accepted);
    SetNoDelay(accepted);
    const auto deadline = entry->since + settings.handshake_timeout;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) {
      end_handshake();
      Refuse("Could not start a TLS session: " + TakeOpenSslError());
      return;
    }
    std::string why;
    WanTunnelFailure kind = WanTunnelFailure::kNone;
    uint16_t own_port = 0;
    if (server()) {
      // Nothing is read before the first bytes come: until then the
      // connection may yield its slot (ClaimSlot).
      bool ok = false;
      switch (ClaimSlot(entry, Wait(accepted, POLLIN, deadline))) {
        case Claim::kGo:
          SSL_set_fd(ssl.get(), accepted);
          ok = Handshake(ssl.get(), accepted, deadline, &why, &kind);
          break;
        case Claim::kSilent:
          kind = WanTunnelFailure::kTimedOut;
          why = stopping ? "the tunnel stopped" : "TLS handshake timed out";
          break;
        case Claim::kEvicted:
          ++refused;
          if (yield_warning.Allow()) {
            spdlog::warn("{} Closed a connection to the link from {} that sent nothing for "
                         "{} ms or more: its handshake slot went to a connection that handshakes",
                         settings.log_context, Endpoint(from),
                         static_cast<long long>(kWanTunnelSilentGrace.count()));
          }
          return;
        case Claim::kFull:
          RefuseOverLimit(from);
          return;
      }
      end_handshake();
      if (!ok) {
        if (stopping) return;
        SetFailure(kind, why);
        Refuse("Refused a connection to the link from " + Endpoint(from) + ": " + why +
               " (a peer must present a certificate signed by this keystore's identity CA)");
        // Held a while before closing: a peer's reconnections are paced, and
        // an open peer sees a connection that does not come up (and says so)
        // rather than one that ends at once. One that only stayed silent
        // has nothing to pace.
        if (kind != WanTunnelFailure::kTimedOut) Hold();
        return;
      }
      SetFailure(WanTunnelFailure::kNone, "");
      if (!StartTunnel(from)) return;
      TakeCarrierScheduling();
      Fd local(ConnectTarget(Clock::now() + settings.handshake_timeout, &why, &own_port));
      if (local.get() < 0) {
        if (!stopping) Refuse("Could not reach this site's DDS participant: " + why);
      } else {
        Carry(local.get(), accepted, ssl.get());
        ReleasePort(&own_port);
      }
      EndTunnel();
      return;
    }
    Fd remote(ConnectTarget(deadline, &why, &own_port));
    bool linked = remote.get() >= 0;
    if (!linked) kind = WanTunnelFailure::kUnreachable;
    if (linked) {
      SSL_set_fd(ssl.get(), remote.get());
      linked = Handshake(ssl.get(), remote.get(), deadline, &why, &kind);
    }
    end_handshake();
    if (!linked) {
      if (stopping) return;
      SetFailure(kind, why);
      Refuse("Could not open the TLS link to the peer site at " + settings.target_address + ":" +
             std::to_string(settings.target_port) + ": " + why + "; trying again");
      // Held a while before closing: Fast DDS reconnects as soon as it closes.
      Hold();
      return;
    }
    if (!StartTunnel(from)) return;
    TakeCarrierScheduling();
    Carry(accepted, remote.get(), ssl.get());
    EndTunnel();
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

  // Admits a connection from `from` (descriptor `fd`): with a handshake slot,
  // or (server end) waiting for its first bytes to claim one, at most
  // max_waiting waiting at once and max_waiting_per_source from one address
  // (the accept loop watches them: a waiting connection has no thread). False
  // (said) when neither.
  bool StartHandshake(const sockaddr_in& from, int fd, std::list<Entry>::iterator* entry) {
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      Entry e;
      e.source = from.sin_addr.s_addr;
      e.fd = fd;
      e.since = Clock::now();
      e.admission = Admission::kWaiting;
      const bool free = SlotFreeLocked(e.source);
      std::size_t waiting = 0, waiting_here = 0;
      for (const Entry& other : entries) {
        if (other.admission != Admission::kWaiting) continue;
        ++waiting;
        if (other.source == e.source) ++waiting_here;
      }
      e.from = from;
      if (free || (server() && waiting < settings.max_waiting &&
                   waiting_here < settings.max_waiting_per_source)) {
        *entry = entries.insert(entries.end(), e);
        if (free) TakeSlotLocked(*entry);
        return true;
      }
    }
    RefuseOverLimit(from);
    return false;
  }

  // A connection refused because its handshake would be over a limit (said).
  void RefuseOverLimit(const sockaddr_in& from) {
    bool all = false;
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      all = handshaking >= settings.max_handshakes;
    }
    ++refused;
    if (!cap_warning.Allow()) return;
    if (all) {
      spdlog::warn("{} Refused a connection to the link from {}: {} handshakes are under way "
                   "already, the most this site runs at once",
                   settings.log_context, Endpoint(from), settings.max_handshakes);
    } else {
      spdlog::warn("{} Refused a connection to the link from {}: {} handshakes from that "
                   "address are under way already, the most this site runs for one address",
                   settings.log_context, Endpoint(from), settings.max_handshakes_per_source);
    }
  }

  // Starts a connection's thread; a thread that cannot be made closes the
  // connection (said), the loop goes on.
  void Start(int fd, const sockaddr_in& from, std::list<Entry>::iterator entry) {
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.emplace_back();
    Connection* c = &connections.back();
    try {
      c->thread = std::thread([this, fd, from, c, entry] {
        Serve(fd, from, entry);
        c->done = true;
      });
    } catch (const std::system_error& e) {
      connections.pop_back();
      {
        std::lock_guard<std::mutex> slots_lock(slots_mutex);
        EndEntryLocked(entry);
      }
      ::close(fd);
      ++refused;
      if (thread_warning.Allow()) {
        spdlog::warn("{} Refused a connection to the link from {}: no thread for it ({})",
                     settings.log_context, Endpoint(from), e.what());
      }
    }
  }

  // Accepts every pending connection of listener `l`. False when the
  // process ran out of a resource: the loop pauses then.
  bool AcceptAll(int l) {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const int fd = ::accept4(l, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
        if (accept_warning.Allow()) {
          spdlog::warn("{} Could not accept a connection to the link: {}; pausing {} ms",
                       settings.log_context, std::strerror(err),
                       static_cast<long long>(kWanTunnelAcceptPause.count()));
        }
        return false;
      }
      if (!server() && settings.own_connections_only && !OpenedByThisProcess(fd)) {
        ++refused;
        if (stranger_warning.Allow()) {
          spdlog::warn("{} Refused a connection to the link's local entry from {}: it was not "
                       "opened by this process",
                       settings.log_context, Endpoint(from));
        }
        ::close(fd);  // nothing read from it
        continue;
      }
      std::list<Entry>::iterator entry;
      if (!StartHandshake(from, fd, &entry)) {
        ::close(fd);
        continue;
      }
      if (entry->admission == Admission::kHolding) Start(fd, from, entry);
    }
  }

  // The waiting connections whose first bytes came claim a slot (each then
  // gets its thread) or are closed; those whose time ran out are closed.
  // Then the poll entries of those still waiting, and the milliseconds until
  // the first of them runs out (at most 1000).
  int TendWaiting(const std::vector<pollfd>& polled, std::size_t first,
                  std::vector<pollfd>* waiting) {
    std::vector<std::list<Entry>::iterator> heard, late, left;
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->admission != Admission::kWaiting) continue;
        bool readable = false;
        for (std::size_t i = first; i < polled.size(); ++i) {
          if (polled[i].fd == it->fd && polled[i].revents != 0) readable = true;
        }
        if (readable) {
          heard.push_back(it);
        } else if (now >= it->since + settings.handshake_timeout) {
          late.push_back(it);
        } else {
          left.push_back(it);
        }
      }
    }
    for (auto it : heard) {
      char byte;
      if (::recv(it->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        ++refused;  // closed (or failed) before a byte: nothing to say
        Forget(it);
        continue;
      }
      if (ClaimSlot(it, true) == Claim::kGo) {
        Start(it->fd, it->from, it);
        continue;
      }
      RefuseOverLimit(it->from);
      Forget(it);
    }
    for (auto it : late) {
      SetFailure(WanTunnelFailure::kTimedOut, "TLS handshake timed out");
      Refuse("Refused a connection to the link from " + Endpoint(it->from) +
             ": TLS handshake timed out (a peer must present a certificate signed by this "
             "keystore's identity CA)");
      Forget(it);
    }
    int timeout_ms = 1000;
    waiting->clear();
    for (auto it : left) {
      waiting->push_back({it->fd, POLLIN, 0});
      timeout_ms = std::min(timeout_ms, MsLeft(it->since + settings.handshake_timeout) + 1);
    }
    return timeout_ms;
  }

  // Closes a waiting connection and ends its admission.
  void Forget(std::list<Entry>::iterator entry) {
    const int fd = entry->fd;
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      EndEntryLocked(entry);
    }
    ::close(fd);
  }

  void Accept() {
    // Anyone who reaches the port makes this thread, and the handshake
    // threads it starts (which inherit its scheduling), work: they run as
    // ordinary threads, so that strangers' connections take no real-time
    // time from the link's samples, the box's heartbeats or the loop.
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    std::vector<pollfd> fds, waiting;
    int timeout_ms = 1000;
    while (!stopping) {
      fds.clear();
      for (int l : listeners->fds()) fds.push_back({l, POLLIN, 0});
      fds.push_back({wake, POLLIN, 0});
      const std::size_t first_waiting = fds.size();
      fds.insert(fds.end(), waiting.begin(), waiting.end());
      const int n = ::poll(fds.data(), fds.size(), timeout_ms);
      Reap(false);
      if (n < 0 && errno != EINTR) break;
      if (fds[first_waiting - 1].revents != 0) break;
      bool pause = false;
      for (std::size_t i = 0; i + 1 < first_waiting; ++i) {
        if (fds[i].revents != 0 && !AcceptAll(fds[i].fd)) pause = true;
      }
      timeout_ms = TendWaiting(fds, first_waiting, &waiting);
      if (pause) Wait(-1, 0, Clock::now() + kWanTunnelAcceptPause);
    }
    // Those still waiting, once the loop ended.
    std::vector<std::list<Entry>::iterator> left;
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->admission == Admission::kWaiting) left.push_back(it);
      }
    }
    for (auto it : left) Forget(it);
  }

  bool GuardTarget(std::string* why) {
    sockaddr_in target{};
    ParseAddress(settings.target_address, settings.target_port, &target);
    int listener = -1;
    ForEachOwnIpv4Socket([&](int fd, const sockaddr_in& self) {
      if (listener >= 0 || self.sin_port != target.sin_port ||
          self.sin_addr.s_addr != target.sin_addr.s_addr) {
        return;
      }
      int accepting = 0;
      socklen_t len = sizeof(accepting);
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting) {
        listener = fd;
      }
    });
    if (listener < 0) {
      *why = "nothing of this process listens on " + Endpoint(target);
      return false;
    }
    const int copy = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      *why = std::string("cannot keep the listening socket: ") + std::strerror(errno);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(guard_mutex);
      if (guarded >= 0) ::close(guarded);
      guarded = copy;
      UpdateGuard();
    }
    // Connections that came in before the filter: wait until the owner has
    // taken those queued (at most a second), then cut every one whose peer
    // is not one of the tunnel's sockets.
    const auto until = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof(info);
      if (::getsockopt(copy, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0 ||
          Clock::now() >= until) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> cut;
    {
      std::lock_guard<std::mutex> lock(guard_mutex);
      ForEachOwnIpv4Socket([&](int fd, const sockaddr_in& self) {
        if (self.sin_port != target.sin_port || self.sin_addr.s_addr != target.sin_addr.s_addr) {
          return;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
        if (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            own_ports.count(ntohs(peer.sin_port)) != 0) {
          return;
        }
        CutUnderTheTarget(fd);
        cut.push_back(Endpoint(peer));
      });
    }
    // One line for all of them.
    if (!cut.empty()) {
      refused += cut.size();
      cut_strangers += cut.size();
      spdlog::warn("{} Cut {} connection(s) to this site's DDS port that are not the link's own, "
                   "made before its guard was in place; the first from {}",
                   settings.log_context, cut.size(), cut.front());
    }
    return true;
  }
};

WanTlsTunnel::WanTlsTunnel(const Settings& settings) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings = settings;
  pthread_getschedparam(pthread_self(), &m.carrier_policy, &m.carrier_param);
  const std::string& ctx_name = settings.log_context;
  auto fail = [&](const std::string& what) -> void {
    throw std::runtime_error(ctx_name + " TLS tunnel of the link: " + what);
  };
  sockaddr_in target{};
  if (!ParseAddress(settings.target_address, settings.target_port, &target)) {
    fail("not an IPv4 address: " + settings.target_address);
  }
  KeepOpenSslToTheEnd();
  m.ctx.reset(SSL_CTX_new(m.server() ? TLS_server_method() : TLS_client_method()));
  if (!m.ctx) fail("cannot create a TLS context: " + TakeOpenSslError());
  SSL_CTX* ctx = m.ctx.get();
  // Both ends are this kit's: TLS 1.3 only.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    fail("TLS 1.3 is not available: " + TakeOpenSslError());
  }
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
  m.listeners = settings.listeners;
  if (!m.listeners) {
    try {
      m.listeners = std::make_shared<WanListeners>(settings.listen_addresses, settings.listen_port);
    } catch (const std::runtime_error& e) {
      fail(e.what());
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

uint16_t WanTlsTunnel::listen_port() const { return impl_->listeners->port(); }
std::shared_ptr<WanListeners> WanTlsTunnel::listeners() const { return impl_->listeners; }
std::vector<uint64_t> WanTlsTunnel::carrying_tunnels() const {
  std::lock_guard<std::mutex> lock(impl_->slots_mutex);
  return std::vector<uint64_t>(impl_->carrying.begin(), impl_->carrying.end());
}
std::size_t WanTlsTunnel::open_connections() const {
  std::lock_guard<std::mutex> lock(impl_->slots_mutex);
  return impl_->handshaking + impl_->tunnels;
}
std::size_t WanTlsTunnel::handshakes() const {
  std::lock_guard<std::mutex> lock(impl_->slots_mutex);
  return impl_->handshaking;
}
std::size_t WanTlsTunnel::held_connections() const {
  std::lock_guard<std::mutex> lock(impl_->slots_mutex);
  return impl_->held;
}
uint64_t WanTlsTunnel::refused_connections() const { return impl_->refused; }
WanTunnelFailure WanTlsTunnel::last_failure(std::string* detail) const {
  std::lock_guard<std::mutex> lock(impl_->failure_mutex);
  if (detail != nullptr) *detail = impl_->failure_detail;
  return impl_->failure;
}
bool WanTlsTunnel::GuardTarget(std::string* why) { return impl_->GuardTarget(why); }
uint64_t WanTlsTunnel::cut_strangers() const { return impl_->cut_strangers; }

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
