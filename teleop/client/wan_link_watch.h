#pragma once
// What a link between two sites does about its peer, and tells its user.
//
// Healing. On a loaded machine a Fast DDS 2.9 TCP link now and then comes up
// with one direction dead, and stays so until the connection is made anew:
// its TCP connection is established but discovery never completes, or the
// endpoints matched and one side never receives a sample. Why is not known:
// a reply to a logical port's open request does not overtake the request
// (traced: the channel's own thread sends those requests and reads the
// replies). After a TCP connection drops, Fast DDS 2.9 reconnects
// the client, but the server never sends on the new connection: the client's
// reader stays matched and hears nothing more. The watch sees both from the
// link's state (a TCP connection with the peer established while the
// endpoints have not matched both ways, also while the peer's samples come
// in (the peer then hears nothing of this site), a matched reader that received
// nothing since the link was built while this site sends (the sites of a
// pair send once their loops run: a peer that has not started, such as a
// joint site that waits for this site's samples before its start, is quiet,
// not dead, and a rebuild would take the link away just as it starts), or
// one that received nothing more for
// kRebuildAfterMs while a TCP connection with the peer is established that
// has not carried the peer's samples) and,
// once it has lasted longer than a sound link on a loaded machine
// takes to come up (kRebuildAfterMs; kSecuredRebuildAfterMs for a secured
// link that has not matched), asks the link to rebuild its participant, with
// one warning. Further rebuilds while it stays so come at
// least kFirstRetryMs apart, the interval doubling up to kMaxRetryMs; a link
// that carries the peer's samples resets the interval. Without a TCP
// connection with the peer (a peer that is not there) nothing is rebuilt.
// A peer that stops sending (a stopped site sends nothing) on the connection
// that carried its samples is quiet, not dead: its link, discovery and
// matching stay as they were, and its samples come on that connection again
// when it starts, so it is left alone however long it stays quiet. A
// connection carried the samples when it was established at two looks in a
// row with a sample in between (the link reads its connections at two looks
// in a row each second while samples come).
//
// Security. With a keystore set (OXBRIN_QEV_KEYSTORE), a secured link whose
// peer fails authentication says so at once; one that has matched no peer
// within kUnmatchedHintMs (longer than a correct handshake takes on a loaded
// machine) says the peer may not be authenticated, and that it is still
// waiting; a secured link that matched says so once in the watch's life, with
// the identity it authenticated as (a rebuilt link does not say it again: it
// is the same link, of the same identity and keystore). A line that the
// process's log level holds back when it is due (a site lowers the level
// while it connects to its robot) is said once the level lets it through: a
// line counts as said only once it was written. An open link whose
// peer connects but does not come up within kOpenHintMs, or whose peer is
// secured, hints that the peer may be secured. An open link has its warning
// about being open from its node.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exit_hold.h"
#include "middleware/wan_tunnel_failure.h"

namespace oxbrin {
namespace qev_client {

// The link as its watch sees it at one moment.
struct WanLinkState {
  bool built = true;              // the link has its entities (a rebuild can fail)
  bool reader_matched = false;    // this site's reader matched the peer's writer
  bool writer_matched = false;    // this site's writer matched the peer's reader
  uint64_t received = 0;          // samples received since the link was last built
  uint64_t sent = 0;              // samples this site's writer was handed so far
  bool tcp_established = false;   // a TCP connection with the peer is established now
  bool tcp_seen = false;          // established, or closing: a peer connected lately
  // Whether the TCP connections were read for this look (else the two above
  // are false and the list is empty), and the established ones with the
  // peer, each by an id no other connection has had (its socket's inode).
  bool tcp_looked = false;
  std::vector<uint64_t> tcp_connections;
  bool auth_failed = false;       // a peer failed authentication since the last look
  bool peer_secured = false;      // a peer that announced itself is secured
  // A secured connecting site: why its tunnel's last connection to the peer
  // did not come up (kNone once one did).
  middleware2::WanTunnelFailure tunnel_failure = middleware2::WanTunnelFailure::kNone;
};

class WanLinkWatch {
 public:
  // Milliseconds of a steady clock.
  using Clock = std::function<int64_t()>;
  // Time a secured link waits for a peer before saying it may not be authenticated.
  static constexpr int64_t kUnmatchedHintMs = 30000;
  // Time an open link's peer may connect without coming up before the hint.
  static constexpr int64_t kOpenHintMs = 15000;
  // Time a connected link may go without matching, or a matched one without
  // a sample of the peer, before it is rebuilt (also the wait after a failed
  // rebuild). A sound link on a loaded machine comes up within about one of
  // its participant's discovery announcement periods (5 s: the first
  // announcements go out before the TCP channel has opened its ports, and one
  // side may match a while before the other).
  static constexpr int64_t kRebuildAfterMs = 12000;
  // The same for a secured link that has not matched: its handshake follows
  // discovery and is resent at growing intervals (10 s and more on a loaded
  // machine).
  static constexpr int64_t kSecuredRebuildAfterMs = 25000;
  // Least time between two rebuilds, doubling while the link stays stalled.
  static constexpr int64_t kFirstRetryMs = 10000;
  static constexpr int64_t kMaxRetryMs = 60000;
  // How often the watching thread looks at the link.
  static constexpr int64_t kPollMs = 100;

  // Reads the keystore variable now, as the link's node did when it was
  // made just before. `tag` opens the lines, `id` is the pair's index. The
  // default clock is qev::rt::MonotonicMs.
  WanLinkWatch(std::string tag, uint32_t id, Clock clock = {});
  // Stops and joins the watching thread (after a rebuild it is running).
  ~WanLinkWatch();
  WanLinkWatch(const WanLinkWatch&) = delete;
  WanLinkWatch& operator=(const WanLinkWatch&) = delete;

  // Starts a thread that calls Observe(look()) every kPollMs until the watch
  // ends, and rebuild() when Observe asks for it. Both must stay callable
  // for the watch's life; rebuild() must not throw.
  void Watch(std::function<WanLinkState()> look, std::function<void()> rebuild);

  // The link's state now; true when the link is to be rebuilt now (the
  // caller rebuilds it; the watch counts it as done). Logs each security line
  // at most once in the watch's life, and not before the log level lets it
  // through. One thread at a time.
  bool Observe(const WanLinkState& state);

  bool secured() const { return !keystore_.empty(); }
  // Rebuilds asked for so far.
  uint64_t rebuilds() const;

 private:
  void ObserveSecurity(const WanLinkState& s, int64_t now);
  bool ObserveHealth(const WanLinkState& s, int64_t now);
  // Stops and joins the watching thread; idempotent.
  void Stop() noexcept;

  std::string tag_;
  uint32_t id_;
  Clock clock_;
  std::string keystore_;
  std::string identity_;
  int64_t start_ms_;
  // Security lines said.
  bool hinted_ = false;
  bool auth_hinted_ = false;
  bool auth_failed_seen_ = false;  // a peer failed authentication, said or not yet
  bool open_hinted_ = false;
  bool announced_ = false;
  bool ever_matched_ = false;
  int64_t unmatched_tcp_since_ = -1;  // first TCP sight of a peer while unmatched
  // Healing.
  int64_t stalled_since_ = -1;
  uint64_t last_received_ = 0;   // `received` at the last look
  uint64_t last_sent_ = 0;       // `sent` at the last look
  int64_t sending_since_ = -1;   // first of the looks in a row that found this site sending
  int64_t last_sample_ms_ = -1;  // when `received` last changed
  // Connections that carried the peer's samples: established at two looks in
  // a row with a sample in between (the latest such look's).
  std::vector<uint64_t> carriers_;
  bool prev_tcp_looked_ = false;          // the previous look read the connections
  std::vector<uint64_t> prev_connections_;  // what it read
  uint64_t prev_tcp_received_ = 0;        // `received` at it
  int64_t last_rebuild_ = -1;
  int64_t retry_ms_ = kFirstRetryMs;
  bool rebuild_warned_ = false;  // in this stalled spell
  uint64_t rebuilds_ = 0;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  // At process exit the thread stops before the log's statics go.
  base::exit_hold::Entry exit_entry_;
};

}  // namespace qev_client
}  // namespace oxbrin
