#pragma once
// The TLS tunnel of a secured link between sites. Fast DDS 2.9's own TLS
// channel stalls a two-way stream for good (wan_security.h), and its plain
// TCP parser can be driven into an endless loop by one malformed frame; so a
// secured link keeps Fast DDS's TCP on loopback and carries its bytes
// between the sites through this tunnel:
//
//   client site                                    server site
//   Fast DDS --tcp--> [kClient tunnel] ==TLS==> [kServer tunnel] --tcp--> Fast DDS
//          loopback                     network                  loopback
//
// Both ends present the keystore's certificate and verify the other's
// against the keystore's identity CA (TLS 1.2 or later), so bytes from a peer
// without such a certificate never reach Fast DDS: the server end connects
// to Fast DDS only after a handshake has verified the peer. DDS Security
// still authenticates, encrypts and checks permissions inside the tunnel.
//
// Each tunnelled connection runs on a thread of its own (non-blocking
// sockets, one poll loop), and a tunnel accepts at most max_connections at
// once: one more is closed as soon as it is accepted. A handshake must end
// within kWanTunnelHandshakeTimeout. A client end that cannot reach its
// server holds the local connection for kWanTunnelRetryPause before closing
// it, which paces Fast DDS's reconnections (it retries at once, without end);
// a server end holds a connection whose handshake failed as long, for the
// same reason (an open site's participant then sees a connection to its peer
// that does not come up, and hints that the peer may be secured).
// Every warning is rate-limited. SIGPIPE is blocked on the tunnel's threads
// (a peer's reset cannot end the process).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oxbrin {
namespace middleware2 {

// Where a client site's tunnel takes its participant's connection (on the
// link's port): a loopback address of its own, so that a server site on the
// same machine (at 127.0.0.1) can listen on the same port.
constexpr const char* kWanTunnelLoopback = "127.0.0.2";
constexpr std::size_t kWanTunnelMaxConnections = 16;
constexpr std::chrono::seconds kWanTunnelHandshakeTimeout{5};
constexpr std::chrono::seconds kWanTunnelRetryPause{1};

class WanTlsTunnel {
 public:
  enum class Role {
    kServer,  // accepts TLS on listen addresses, forwards in plain to the target (Fast DDS)
    kClient,  // accepts plain on listen addresses (Fast DDS), forwards over TLS to the target
  };
  struct Settings {
    Role role = Role::kServer;
    // Directory of identity_ca.cert.pem, cert.pem and key.pem (checked
    // beforehand by CheckWanKeystore).
    std::string keystore;
    // IPv4 addresses to listen on (each on listen_port); "0.0.0.0" for all.
    std::vector<std::string> listen_addresses;
    uint16_t listen_port = 0;  // 0: a free port, see listen_port()
    std::string target_address;
    uint16_t target_port = 0;
    std::size_t max_connections = kWanTunnelMaxConnections;
    // Prefix of the log lines, e.g. "[oxbrin::middleware2::RealtimeTcpNode]".
    std::string log_context;
  };

  // Listens and starts accepting. Throws std::runtime_error (prefixed by the
  // log context) when the keystore cannot be loaded into TLS or an address
  // cannot be listened on (e.g. already in use).
  explicit WanTlsTunnel(const Settings& settings);
  // Closes every connection and joins every thread of the tunnel.
  ~WanTlsTunnel();
  WanTlsTunnel(const WanTlsTunnel&) = delete;
  WanTlsTunnel& operator=(const WanTlsTunnel&) = delete;

  // The port listened on (listen_port, or the free port taken for 0).
  uint16_t listen_port() const;
  // Tunnelled connections open now (handshaking or carrying bytes).
  std::size_t open_connections() const;
  // Connections refused so far: a failed handshake, a peer that could not be
  // reached, or one over max_connections.
  uint64_t refused_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
uint16_t FreeLoopbackTcpPort();

}  // namespace middleware2
}  // namespace oxbrin
