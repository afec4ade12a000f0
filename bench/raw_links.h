#pragma once
// The raw baselines of the links: bare loopback sockets carrying 8-byte
// CLOCK_MONOTONIC stamps every 1 ms, from a sender on another thread or in a
// child process to the caller, which takes the one-way latency of each stamp
// on arrival.

#include <arpa/inet.h>
#include <netinet/in.h>
// TCP_NODELAY: from <linux/tcp.h> where a bench included it first (for
// tcp_info's byte counts; the two headers cannot both be included).
#ifndef TCP_NODELAY
#include <netinet/tcp.h>
#endif
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace bench {

// An IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a
// free port, its address in *addr; -1 on failure.
inline int BoundLoopbackSocket(int type, sockaddr_in* addr) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP port on 127.0.0.1 that nothing listens on right now (0 on failure).
inline std::uint16_t FreeLoopbackPort() {
  sockaddr_in addr{};
  const int fd = BoundLoopbackSocket(SOCK_STREAM, &addr);
  if (fd < 0) return 0;
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Where the sender of a baseline runs: on a thread of this process, or in a
// child process (forked, so it inherits the caller's scheduling).
enum class SenderIn { kThread, kChildProcess };

// `send` running on a thread or in a child process, until Join.
class Sender {
 public:
  Sender(SenderIn where, const std::function<void()>& send) {
    if (where == SenderIn::kThread) {
      thread_ = std::thread(send);
      return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      send();
      ::_exit(0);
    }
  }
  ~Sender() { Join(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::thread thread_;
  pid_t pid_ = -1;
};

// The sender's part: `count` stamps (NowNs(), 8 bytes) every 1 ms on fd, to
// `to` when given (a datagram socket), stopping at the first failed send.
inline void SendStamps(int fd, int count, const sockaddr_in* to = nullptr) {
  bool ok = true;
  EveryMillisecond(count, [&](int) {
    if (!ok) return;
    const std::int64_t t = NowNs();
    ok = ::sendto(fd, &t, sizeof(t), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to),
                  to != nullptr ? sizeof(*to) : 0) == static_cast<ssize_t>(sizeof(t));
  });
}

// The receiver's part: up to `count` stamps from fd (8 bytes each, a stream
// read whole), each within 2 s; their one-way latencies (ns).
inline std::vector<std::int64_t> ReceiveStamps(int fd, int count) {
  std::vector<std::int64_t> lat;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  lat.reserve(static_cast<std::size_t>(count));
  std::int64_t t = 0;
  while (static_cast<int>(lat.size()) < count &&
         ::recv(fd, &t, sizeof(t), MSG_WAITALL) == static_cast<ssize_t>(sizeof(t))) {
    lat.push_back(NowNs() - t);
  }
  return lat;
}

// One-way latencies (ns) of `count` stamps over a bare loopback TCP stream
// with TCP_NODELAY.
inline std::vector<std::int64_t> RawTcpOneWayNs(int count, SenderIn where) {
  sockaddr_in addr{};
  const int listener = BoundLoopbackSocket(SOCK_STREAM, &addr);
  if (listener < 0) return {};
  if (::listen(listener, 1) != 0) {
    ::close(listener);
    return {};
  }
  Sender sender(where, [addr, count] {
    const int tx = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(tx, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      SendStamps(tx, count);
    }
    ::close(tx);
  });
  std::vector<std::int64_t> lat;
  const int rx = ::accept(listener, nullptr, nullptr);
  if (rx >= 0) {
    const int one = 1;
    ::setsockopt(rx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    lat = ReceiveStamps(rx, count);
    ::close(rx);
  }
  sender.Join();
  ::close(listener);
  return lat;
}

// One-way latencies (ns) of `count` stamps, each a bare datagram on loopback
// UDP; the sender sends 100 more, so that a few lost ones still leave
// `count`.
inline std::vector<std::int64_t> RawUdpOneWayNs(int count, SenderIn where) {
  sockaddr_in addr{};
  const int rx = BoundLoopbackSocket(SOCK_DGRAM, &addr);
  if (rx < 0) return {};
  Sender sender(where, [addr, count] {
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    SendStamps(tx, count + 100, &addr);
    ::close(tx);
  });
  std::vector<std::int64_t> lat = ReceiveStamps(rx, count);
  sender.Join();
  ::close(rx);
  return lat;
}

}  // namespace bench
