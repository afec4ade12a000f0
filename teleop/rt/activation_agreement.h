#pragma once
// How the two sites of a joint WAN teleoperation agree on whether their
// coupling is activated, as a state machine of its own: no link, no thread,
// no clock of its own (every call that needs the time is given it), so that
// the same sequence of samples and calls always gives the same verdict.
//
// The rules:
// - The activation state travels in every sample, with a mark while a change
//   made at this site is not yet shown by the peer's samples: a change (an
//   Activate, or a guard's Deactivate) is marked until the peer shows it.
// - A peer's mark is taken over. When both sites mark different values at
//   once (a crossing), deactivation wins: the site that marked true takes
//   false, the other keeps marking false until the peer shows it.
// - An activation made here while the peer still repeats a deactivation
//   mark that this site already took over waits until that mark ends (the
//   peer has seen this site's false), so that it is not taken for a crossing
//   and lost at both sites.
// - A peer counts as connected after more than 50 valid samples; it is
//   fresh while its newest sample is at most 100 ms old. A stale peer
//   deactivates this site; the coupling resumes only through Activate(true).
// - Sites that still disagree after 100 ms with no mark on either side (an
//   activated site whose peer shows deactivated) deactivate too: a mark can
//   be answered by the peer's older samples that show the marked value by
//   chance (an activation undone a millisecond later), which ends it early.
//
// Threads: OnPeerSample on the link's listener thread, Activate on callers'
// threads, Step on the control step's thread; Deactivate and the queries on
// any. The shared state is one atomic word per fact, changed by
// compare-and-swap, so no call waits or allocates.

#include <atomic>
#include <cstdint>

namespace oxbrin {
namespace qev {
namespace rt {

class ActivationAgreement {
 public:
  // A peer counts as connected after more than this many valid samples.
  static constexpr uint32_t kConnectSamples = 50;
  // A peer whose newest sample is older than this (ns) is stale.
  static constexpr int64_t kStaleNs = 100 * 1000 * 1000;
  // Longest disagreement with no mark on either side (ns).
  static constexpr int64_t kMaxDisagreementNs = 100 * 1000 * 1000;

  // What one control step is to do.
  enum class Event : uint8_t {
    kNone,
    kPeerSilent,     // deactivated (or held) because the peer went stale
    kPeerDisagrees,  // deactivated because the peer showed deactivated too long
  };
  struct Verdict {
    bool stream = false;  // the peer is connected: stream a command this step
    bool follow = false;  // and follow the peer's joints (else hold)
    Event event = Event::kNone;  // a warning to give (the caller rate-limits it)
  };

  // Listener thread: a valid peer sample arrived at `now_ns` showing the
  // peer's activation and whether it marks it. True when this sample made
  // the peer count as connected (once per object).
  bool OnPeerSample(bool peer_active, bool peer_mark, int64_t now_ns);

  // Caller: couples (true) or holds (false) both sites, marking the change.
  void Activate(bool active);
  // Clears the activated flag (marking the change) and drops a waiting
  // activation; whether the flag was set.
  bool Deactivate();

  // One control step at `now_ns`: what to stream, and the agreement checks
  // (a stale peer, a disagreement without marks). Step thread only.
  Verdict Step(int64_t now_ns);
  // Forgets the step's own history (no task runs the step then).
  void ResetStep() { stale_ = false; }

  // What this site's outgoing samples show.
  bool active() const { return (act_.load() & kActive) != 0; }
  bool marking() const { return (act_.load() & kPending) != 0; }
  // Whether an activation waits for the peer's deactivation mark to end.
  bool waiting() const { return (act_.load() & kDeferred) != 0; }

  // Whether more than kConnectSamples valid samples came (never reset).
  bool ever_connected() const { return connected_.load(std::memory_order_acquire); }
  // Whether the newest valid sample is at most kStaleNs old.
  bool PeerFresh(int64_t now_ns) const;
  // ever_connected() and PeerFresh().
  bool PeerConnected(int64_t now_ns) const { return ever_connected() && PeerFresh(now_ns); }

 private:
  // Bits of the activation word.
  static constexpr uint8_t kActive = 1;
  static constexpr uint8_t kPending = 2;   // this site's change is marked
  static constexpr uint8_t kDeferred = 4;  // an activation waits for the peer's mark to end
  // What the newest valid peer sample marks.
  static constexpr uint8_t kPeerNoMark = 0;
  static constexpr uint8_t kPeerMarksFalse = 1;
  static constexpr uint8_t kPeerMarksTrue = 2;

  bool CheckAgreement(int64_t now_ns);

  std::atomic<uint8_t> act_{0};
  std::atomic<uint8_t> peer_mark_{kPeerNoMark};
  std::atomic<bool> peer_active_{false};
  std::atomic<int64_t> last_rx_ns_{0};  // 0: no valid sample yet
  std::atomic<bool> connected_{false};
  uint32_t rx_count_ = 0;  // listener thread only

  // Step thread only.
  bool stale_ = false;
  int64_t disagree_since_ns_ = 0;  // 0: the sites agree
};

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
