#pragma once
// The ports of the link between sites.
//
// Where the client of the link finds the server's discovery. Fast DDS derives
// a TCP participant's logical ports from its participant ID, a process-wide
// counter that never goes back; a client whose initial peer leaves the logical
// port open only tries the IDs 0-3. A server created after four other
// participants of its process (robots, an earlier link) would never be found.
// So the server's discovery port is pinned to that of ID 0 in its domain, and
// the client aims its initial peer at it.
//
// Who holds the link's port. A secured link's listening sockets (its TLS
// end's) are made once for the link's object and outlive each rebuild of its
// participant (WanListeners), so a rebuild never gives the port up for
// another process to take. An open link's port is Fast DDS's own: a server
// participant whose bind failed only logs it, so the node checks that this
// process listens on the port (ListenFailure) and refuses to go on otherwise.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace oxbrin {
namespace middleware2 {

// Pins the server's metatraffic (discovery) logical port (is_server), or sets
// the logical port of the client's initial peers to it; the port is the one
// of participant ID 0 in `domain_id`. `listening_port` is the server's
// physical port. No change when the domain has no valid 16-bit port.
void PinWanDiscoveryPort(eprosima::fastdds::dds::DomainParticipantQos& qos, bool is_server,
                         uint16_t listening_port, uint32_t domain_id);

// Listening TCP sockets on one port, one per IPv4 address ("0.0.0.0": all),
// non-blocking, closed with the object. Shared by the successive TLS tunnels
// of one link.
class WanListeners {
 public:
  // Binds and listens (port 0: a free port, the same on every address).
  // Throws std::runtime_error "cannot listen on <address>:<port>: <reason>"
  // or "not an IPv4 address: <address>".
  WanListeners(const std::vector<std::string>& addresses, uint16_t port);
  ~WanListeners();
  WanListeners(const WanListeners&) = delete;
  WanListeners& operator=(const WanListeners&) = delete;

  uint16_t port() const { return port_; }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  uint16_t port_ = 0;
};

// Calls f(fd, local endpoint) for each IPv4 socket descriptor of this process.
void ForEachOwnIpv4Socket(const std::function<void(int, const sockaddr_in&)>& f);

// The listening sockets of this process on `port` (of any address), by inode.
std::vector<uint64_t> OwnListeningSockets(uint16_t port);

// Empty when a socket of this process that is not one of `before`
// (OwnListeningSockets) listens on `port` within `wait_ms`; else why not,
// e.g. "cannot listen on 127.0.0.1:7400: Address already in use" (the reason
// found by binding the first of `addresses`, "0.0.0.0" when empty, as Fast
// DDS does).
std::string ListenFailure(const std::vector<std::string>& addresses, uint16_t port, int wait_ms,
                          const std::vector<uint64_t>& before);

}  // namespace middleware2
}  // namespace oxbrin
