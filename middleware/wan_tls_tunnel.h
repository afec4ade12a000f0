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
// against the keystore's identity CA, over TLS 1.3 only (both ends are this
// kit's), so bytes from a peer without such a certificate never reach Fast
// DDS: the server end connects to Fast DDS only after a handshake has
// verified the peer. DDS Security still authenticates, encrypts and checks
// permissions inside the tunnel.
//
// The loopback hops are this process's own. The client end accepts a local
// connection only when this process opened it (one of its own descriptors
// is the connection's other end; Fast DDS's own connection is) and closes
// any other before reading a byte of it. The server end guards the port its
// participant listens on (GuardTarget): a socket filter on that listening
// socket lets in only TCP segments from the ports of the tunnel's own
// outgoing sockets (bound to 127.0.0.1 without address reuse, so no other
// socket can take their ports while they are open); a connection of any
// other process never completes, and one that came in before the filter was
// in place (between the target's listen and GuardTarget) is cut, though
// bytes it sent in that moment may have reached the target; the target's
// reads on a cut connection that sent bytes then wait for good rather than
// end (Fast DDS's receiving thread, dropping an oversized frame, would spin
// on reads that end), so a target that took such bytes is left idle, not
// spinning.
//
// Limits (connections that have not authenticated never keep an
// authenticated peer out): a handshake must end within handshake_timeout
// (kWanTunnelHandshakeTimeout) of its accept; at most max_handshakes
// handshakes run at once, at most max_handshakes_per_source from one IPv4
// address, apart from the max_connections authenticated tunnels. The server
// end reads nothing of a connection before its first bytes come: one that
// comes while every slot in its scope is taken (its address's share, else
// all) waits in the accept loop, as at most max_waiting others
// (max_waiting_per_source of one address), for its first bytes, and then
// takes the slot of the oldest connection in that scope that has sent
// nothing for kWanTunnelSilentGrace (which is closed), or is closed if there
// is none. So silent connections keep out a peer that handshakes only while
// they fill the slots and the waiting room too; connections that stall
// after their first bytes hold their slots until their deadline. A
// connection over every limit is closed as soon as it is accepted and holds
// nothing. The accept loop takes
// every pending connection at once and pauses kWanTunnelAcceptPause when the
// process runs out of descriptors or memory (said once a second), then
// resumes. A client end that cannot reach its server holds the local
// connection for kWanTunnelRetryPause before closing it, which paces Fast
// DDS's reconnections (it retries at once, without end); a server end holds
// a connection whose handshake failed (not one that only timed out) as long,
// for the same reason (an open site's participant then sees a connection to
// its peer that does not come up, and hints that the peer may be secured).
// Held connections count against no limit above, only against
// kWanTunnelMaxHeld of their own. Every warning is rate-limited. SIGPIPE is
// blocked on the tunnel's threads (a peer's reset cannot end the process).
// The accepting and handshaking threads run as ordinary threads (strangers
// make them work); a tunnel's thread takes the scheduling of the thread that
// made the tunnel once its peer is authenticated.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "middleware/wan_ports.h"
#include "middleware/wan_tunnel_failure.h"

namespace oxbrin {
namespace middleware2 {

// Where a client site's tunnel takes its participant's connection (on the
// link's port): a loopback address of its own, so that a server site on the
// same machine (at 127.0.0.1) can listen on the same port.
constexpr const char* kWanTunnelLoopback = "127.0.0.2";
constexpr std::size_t kWanTunnelMaxConnections = 16;
constexpr std::size_t kWanTunnelMaxHandshakes = 32;
constexpr std::size_t kWanTunnelMaxHandshakesPerSource = 4;
constexpr std::size_t kWanTunnelMaxHeld = 16;
// A waiting connection costs a descriptor, no thread.
constexpr std::size_t kWanTunnelMaxWaiting = 256;
constexpr std::size_t kWanTunnelMaxWaitingPerSource = 16;
constexpr std::chrono::milliseconds kWanTunnelHandshakeTimeout{2000};
// A connection that sent nothing for this long since its accept yields its
// handshake slot to one that sends (a peer's ClientHello follows its connect
// at once; the grace covers a loaded peer).
constexpr std::chrono::milliseconds kWanTunnelSilentGrace{250};
constexpr std::chrono::seconds kWanTunnelRetryPause{1};
constexpr std::chrono::milliseconds kWanTunnelAcceptPause{100};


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
    // Sockets to accept on instead of the two above, e.g. those of an
    // earlier tunnel of the same link (listeners()): they stay open as long
    // as any holder keeps them, so a tunnel made anew takes connections that
    // came meanwhile, and no other socket can take the port.
    std::shared_ptr<WanListeners> listeners;
    std::string target_address;
    uint16_t target_port = 0;
    // Authenticated tunnels at once.
    std::size_t max_connections = kWanTunnelMaxConnections;
    // Handshakes at once, and from one IPv4 address (server end).
    std::size_t max_handshakes = kWanTunnelMaxHandshakes;
    std::size_t max_handshakes_per_source = kWanTunnelMaxHandshakesPerSource;
    // Server end: connections waiting for their first bytes to claim a
    // handshake slot, at once and from one IPv4 address.
    std::size_t max_waiting = kWanTunnelMaxWaiting;
    std::size_t max_waiting_per_source = kWanTunnelMaxWaitingPerSource;
    std::chrono::milliseconds handshake_timeout = kWanTunnelHandshakeTimeout;
    // Client end: accept only connections that this process opened.
    bool own_connections_only = true;
    // Prefix of the log lines, e.g. "[oxbrin::middleware2::RealtimeTcpNode]".
    std::string log_context;
    // Makes the sockets that connect to the target, as socket(2) does (empty:
    // socket(2)), e.g. inside the network namespace the target listens in.
    std::function<int(int domain, int type, int protocol)> target_socket;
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
  // The listening sockets (Settings::listeners, or those made for them).
  std::shared_ptr<WanListeners> listeners() const;
  // The authenticated tunnels carrying bytes now, each by an id that no
  // other tunnel of this process has had: the peer's connections, and
  // nothing of a host without a certificate of the keystore's CA.
  std::vector<uint64_t> carrying_tunnels() const;
  // Tunnelled connections open now (handshaking or carrying bytes).
  std::size_t open_connections() const;
  // Of those, the ones handshaking.
  std::size_t handshakes() const;
  // Connections whose handshake failed, held before they close.
  std::size_t held_connections() const;
  // Connections refused so far: a failed handshake, a peer that could not be
  // reached, one over a limit, or (client end) one of another process.
  uint64_t refused_connections() const;
  // Why the last connection to the peer did not come up, with the detail
  // (empty for kNone).
  WanTunnelFailure last_failure(std::string* detail = nullptr) const;

  // Server end: guards the target's listening socket on 127.0.0.1 (one of
  // this process's descriptors, e.g. Fast DDS's) against every connection
  // but the tunnel's own, and cuts connections to it of other origins that
  // are open already. False, with `why`, when no descriptor of this process
  // listens on the target port (nothing is guarded then).
  bool GuardTarget(std::string* why);
  // Connections of other origins that GuardTarget cut so far: each may have
  // delivered bytes to the target before it was cut.
  uint64_t cut_strangers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
uint16_t FreeLoopbackTcpPort();

}  // namespace middleware2
}  // namespace oxbrin
