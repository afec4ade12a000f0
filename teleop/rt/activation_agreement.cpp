#include "teleop/rt/activation_agreement.h"

namespace oxbrin {
namespace qev {
namespace rt {

bool ActivationAgreement::OnPeerSample(bool peer_active, bool peer_mark, int64_t now_ns) {
  peer_mark_.store(!peer_mark ? kPeerNoMark : peer_active ? kPeerMarksTrue : kPeerMarksFalse);
  peer_active_.store(peer_active);
  uint8_t cur = act_.load();
  for (;;) {
    uint8_t next = cur;
    const bool mine = (cur & kActive) != 0;
    if (peer_mark) {
      if (!(cur & kPending)) {
        // Taken over; a waiting activation is met by the peer's own.
        next = peer_active ? kActive : static_cast<uint8_t>(cur & kDeferred);
      } else if (mine != peer_active && !peer_active) {
        next = 0;  // both marked: deactivation wins
      }
    } else if (cur & kDeferred) {
      next = kActive | kPending;  // the peer's mark ended: now ours goes out
    }
    if ((next & kPending) && ((next & kActive) != 0) == peer_active) {
      next = static_cast<uint8_t>(next & ~kPending);  // the peer shows our value
    }
    if (next == cur || act_.compare_exchange_weak(cur, next)) break;
  }
  last_rx_ns_.store(now_ns, std::memory_order_release);
  if (connected_.load(std::memory_order_relaxed)) return false;
  if (++rx_count_ <= kConnectSamples) return false;
  connected_.store(true, std::memory_order_release);
  return true;
}

void ActivationAgreement::Activate(bool active) {
  if (!active) {
    act_.store(kPending);
    return;
  }
  uint8_t cur = act_.load();
  for (;;) {
    const bool wait = peer_mark_.load() == kPeerMarksFalse && !(cur & kPending);
    const uint8_t next = wait ? static_cast<uint8_t>((cur & kActive) | kDeferred)
                              : static_cast<uint8_t>(kActive | kPending);
    if (act_.compare_exchange_weak(cur, next)) return;
  }
}

bool ActivationAgreement::Deactivate() {
  uint8_t cur = act_.load();
  while (cur & (kActive | kDeferred)) {
    const uint8_t next = (cur & kActive) ? kPending : static_cast<uint8_t>(cur & kPending);
    if (act_.compare_exchange_weak(cur, next)) return (cur & kActive) != 0;
  }
  return false;
}

bool ActivationAgreement::PeerFresh(int64_t now_ns) const {
  const int64_t last = last_rx_ns_.load(std::memory_order_acquire);
  return last != 0 && now_ns - last <= kStaleNs;
}

ActivationAgreement::Verdict ActivationAgreement::Step(int64_t now_ns) {
  Verdict v;
  if (!ever_connected()) {
    // Nothing is streamed before the peer is connected; but a peer that
    // went silent after its first samples (and perhaps a mark) still ends
    // the coupling.
    if (last_rx_ns_.load(std::memory_order_acquire) != 0 && !PeerFresh(now_ns) && Deactivate()) {
      v.event = Event::kPeerSilent;
    }
    return v;
  }
  v.stream = true;
  if (!PeerFresh(now_ns)) {
    // Hold where the last target is; resume only through Activate.
    const bool was_active = Deactivate();
    if (!stale_ || was_active) v.event = Event::kPeerSilent;
    stale_ = true;
    return v;
  }
  stale_ = false;
  if (CheckAgreement(now_ns)) v.event = Event::kPeerDisagrees;
  v.follow = active();
  return v;
}

// An activated site whose peer shows deactivated, with no change marked on
// either side, has missed a mark (or the peer has): after a while it
// deactivates too, and the sites agree again. Whether it deactivated now.
bool ActivationAgreement::CheckAgreement(int64_t now_ns) {
  const uint8_t act = act_.load();
  const bool disagree = (act & kActive) && !(act & kPending) &&
                        peer_mark_.load() == kPeerNoMark && !peer_active_.load();
  if (!disagree) {
    disagree_since_ns_ = 0;
    return false;
  }
  if (disagree_since_ns_ == 0) disagree_since_ns_ = now_ns;
  if (now_ns - disagree_since_ns_ < kMaxDisagreementNs) return false;
  disagree_since_ns_ = 0;
  return Deactivate();
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
