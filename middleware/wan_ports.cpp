/*
 * Fixes the logical port by which two sites discover each other, and takes or checks the physical
 * TCP port of their link. WanListeners binds the sockets itself and owns them for its lifetime.
 * For a port that Fast DDS binds, ListenFailure looks through this process's own descriptors in
 * /proc, using OwnListeningSockets on top of ForEachOwnIpv4Socket, and makes a trial bind only to
 * find the reason for a failure.
 */
#include "middleware/wan_ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fastrtps/utils/IPLocator.h>

namespace oxbrin {
namespace middleware2 {

using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::rtps::LocatorList_t;

void PinWanDiscoveryPort(eprosima::fastdds::dds::DomainParticipantQos& qos, bool is_server,
                         uint16_t listening_port, uint32_t domain_id) {
  // With the standard DDS port parameters (base 7400, domain gain 250, offset 10), domain 0 gives
  // 7410 and domain 1 gives 7660.
  const uint32_t logical = qos.wire_protocol().port.getUnicastPort(domain_id, 0);
  if (logical == 0 || logical > 65535) return;
  if (is_server) {
    // Address left empty: the transport fills in the whitelisted interfaces
    // and the WAN address, as for the locators it makes itself.
    Locator_t meta;
    meta.kind = LOCATOR_KIND_TCPv4;
    IPLocator::setPhysicalPort(meta, listening_port);
    IPLocator::setLogicalPort(meta, static_cast<uint16_t>(logical));
    qos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(meta);
  } else {
    // The loop changes copies of the locators, so they are collected in a new list that then
    // replaces the old one.
    LocatorList_t peers;
    for (Locator_t peer : qos.wire_protocol().builtin.initialPeersList) {
      IPLocator::setLogicalPort(peer, static_cast<uint16_t>(logical));
      peers.push_back(peer);
    }
    qos.wire_protocol().builtin.initialPeersList = peers;
  }
}

namespace {

// Accepts dotted-decimal addresses only; a host name gives false. The port is stored in network
// byte order, ready for bind.
bool ParseIpv4(const std::string& address, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

std::string CannotListen(const std::string& address, uint16_t port, int err) {
  return "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(err);
}

}  // namespace

WanListeners::WanListeners(const std::vector<std::string>& addresses, uint16_t port)
    : port_(port) {
  try {
    for (const std::string& address : addresses) {
      sockaddr_in at{};
      if (!ParseIpv4(address, port_, &at)) {
        throw std::runtime_error("not an IPv4 address: " + address);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      // Stored before bind and listen, so that the catch block closes this socket too when either
      // of them fails.
      fds_.push_back(fd);
      // Reuse of an address only lets this bind pass connections of an
      // earlier socket in TIME_WAIT; no socket can bind while this one listens.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 ||
          ::listen(fd, SOMAXCONN) != 0) {
        throw std::runtime_error(CannotListen(address, port_, errno));
      }
      // Only the first address can get here: with port 0 the kernel picks, say, 40123, which port_
      // then holds, so the remaining addresses bind 40123 as well. If it is taken on one of them,
      // the constructor throws.
      if (port_ == 0) {
        socklen_t len = sizeof(at);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the sockets opened so
    // far are closed here.
    for (int fd : fds_) ::close(fd);
    throw;
  }
}

WanListeners::~WanListeners() {
  for (int fd : fds_) ::close(fd);
}

void ForEachOwnIpv4Socket(const std::function<void(int, const sockaddr_in&)>& f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    // Skips the entries "." and "..", which atoi would turn into descriptor 0.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    // The descriptor that reads this directory is in the listing as well.
    if (fd == dir_fd) continue;
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    // getsockname fails on descriptors that are not sockets, and the family test drops IPv6 and
    // Unix ones.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        self.sin_family != AF_INET) {
      continue;
    }
    f(fd, self);
  }
  ::closedir(dir);
}

std::vector<uint64_t> OwnListeningSockets(uint16_t port) {
  std::vector<uint64_t> found;
  ForEachOwnIpv4Socket([&](int fd, const sockaddr_in& self) {
    int accepting = 0;
    socklen_t len = sizeof(accepting);
    struct stat st {};
    if (ntohs(self.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0 &&
        ::fstat(fd, &st) == 0) {
      // The inode identifies the socket itself, while a descriptor number can be reused after a
      // close. A socket with two descriptors appears twice.
      found.push_back(static_cast<uint64_t>(st.st_ino));
    }
  });
  return found;
}

std::string ListenFailure(const std::vector<std::string>& addresses, uint16_t port, int wait_ms,
                          const std::vector<uint64_t>& before) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    for (uint64_t socket : OwnListeningSockets(port)) {
      // A listener already noted in before does not count, so an older socket on the same port
      // cannot pass for the new one.
      if (std::find(before.begin(), before.end(), socket) == before.end()) return "";
    }
    // Tested after the search, so even a wait_ms of 0 looks once.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Why: a bind as Fast DDS makes it (address reuse on).
  const std::string address = addresses.empty() ? "0.0.0.0" : addresses.front();
  sockaddr_in at{};
  if (!ParseIpv4(address, port, &at)) return "not an IPv4 address: " + address;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0 &&
                     ::listen(fd, 1) == 0;
  // Taken before close, which may change errno.
  const int err = errno;
  ::close(fd);
  // If the trial bind succeeds, the port was free and there is no system error to quote.
  return bound ? "cannot listen on " + address + ":" + std::to_string(port) +
                     ": nothing of this process listens there"
               : CannotListen(address, port, err);
}

}  // namespace middleware2
}  // namespace oxbrin
