#pragma once
// Why the TLS tunnel of a secured link could not bring a connection to its
// peer up (middleware/wan_tls_tunnel.h).

namespace oxbrin {
namespace middleware2 {

// Why a tunnel's last connection to its peer did not come up (kNone once one
// did): for a client end, what the server site did with this site's
// connection; for a server end, what it did with a peer's.
enum class WanTunnelFailure {
  kNone,
  // The peer's port could not be connected to.
  kUnreachable,
  // The peer closed or reset the connection before the handshake ended, or
  // right after it before carrying a byte (a site over one of its limits
  // closes a connection at once).
  kClosedByPeer,
  // The handshake did not end in time.
  kTimedOut,
  // A certificate was not accepted: the peer's by this site, or this site's
  // by the peer.
  kCertificateRejected,
  // Another TLS failure (e.g. a peer that speaks no TLS 1.3).
  kTlsFailed,
};
const char* ToString(WanTunnelFailure failure);

}  // namespace middleware2
}  // namespace oxbrin
