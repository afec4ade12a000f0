#include "teleop/client/wan_link_watch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "middleware/wan_security.h"
#include "teleop/frame.h"
#include "teleop/rt/clock.h"

namespace oxbrin {
namespace qev_client {

WanLinkWatch::WanLinkWatch(std::string tag, uint32_t id, Clock clock)
    : tag_(std::move(tag)),
      id_(id),
      clock_(clock ? std::move(clock) : Clock(qev::rt::MonotonicMs)),
      keystore_(middleware2::WanKeystoreFromEnvironment()),
      start_ms_(clock_()),
      exit_entry_([this] { Stop(); }, base::exit_hold::Stage::kServices) {
  if (secured()) identity_ = middleware2::WanKeystoreIdentity(keystore_);
}

WanLinkWatch::~WanLinkWatch() {
  exit_entry_.Reset();
  Stop();
}

void WanLinkWatch::Stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t WanLinkWatch::rebuilds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rebuilds_;
}

void WanLinkWatch::Watch(std::function<WanLinkState()> look, std::function<void()> rebuild) {
  if (thread_.joinable() || base::exit_hold::exiting()) return;
  thread_ = std::thread([this, look = std::move(look), rebuild = std::move(rebuild)] {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (wake_.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return stop_; })) {
        return;
      }
      lock.unlock();
      const WanLinkState state = look();
      lock.lock();
      if (stop_) return;
      if (!Observe(state)) continue;
      // The rebuild takes a while (the participant, 200 ms of settling):
      // rebuilds() and Stop's flag do not wait for it.
      lock.unlock();
      rebuild();
      lock.lock();
    }
  });
}

bool WanLinkWatch::Observe(const WanLinkState& state) {
  const int64_t now = clock_();
  ObserveSecurity(state, now);
  return ObserveHealth(state, now);
}

void WanLinkWatch::ObserveSecurity(const WanLinkState& s, int64_t now) {
  const bool matched = s.reader_matched || s.writer_matched;
  if (matched) {
    ever_matched_ = true;
    unmatched_tcp_since_ = -1;
  } else if (s.tcp_seen && unmatched_tcp_since_ < 0) {
    unmatched_tcp_since_ = now;
  }
  if (!secured()) {
    // A secured peer never matches an open site, and may say nothing else.
    if (open_hinted_ || matched) return;
    const bool waited = unmatched_tcp_since_ >= 0 && now - unmatched_tcp_since_ >= kOpenHintMs;
    if (!s.peer_secured && !waited) return;
    open_hinted_ = qev::frame::LogIfLevelAllows(spdlog::level::warn, [&] {
      spdlog::warn("{} A peer connects but the link does not come up, ID:{}: if the peer is "
                   "secured, set {} here to a keystore of the peer's CA; still waiting",
                   tag_, id_, middleware2::kWanKeystoreVariable);
    });
    return;
  }
  // A secured participant matches only an authenticated peer.
  if (matched) {
    if (!announced_) {
      announced_ = qev::frame::LogIfLevelAllows(spdlog::level::info, [&] {
        spdlog::info("{} The link is secured: authenticated as {} with the keystore {} ({}), "
                     "encrypted, ID:{}",
                     tag_, identity_.empty() ? "(unreadable cert.pem)" : identity_, keystore_,
                     middleware2::kWanKeystoreVariable, id_);
      });
    }
    return;
  }
  if (ever_matched_) return;
  // A failure seen while the level holds the line back is said once it lets
  // it through.
  if (s.auth_failed) auth_failed_seen_ = true;
  if (auth_failed_seen_ && !auth_hinted_) {
    auth_hinted_ = qev::frame::LogIfLevelAllows(spdlog::level::warn, [&] {
      spdlog::warn("{} A peer failed authentication with the keystore {} ({}), ID:{}: it needs "
                   "a certificate of this keystore's CA and a keystore set; still waiting",
                   tag_, keystore_, middleware2::kWanKeystoreVariable, id_);
    });
  }
  if (hinted_ || auth_hinted_ || now - start_ms_ < kUnmatchedHintMs) return;
  // A peer site that closed this site's connection, or could not be
  // reached, is said so rather than blaming the keystore. A rejected
  // certificate, and a handshake that never ended or failed (a peer that
  // speaks no TLS: an open one), remain the keystore's case.
  using middleware2::WanTunnelFailure;
  if (s.tunnel_failure == WanTunnelFailure::kClosedByPeer ||
      s.tunnel_failure == WanTunnelFailure::kUnreachable) {
    hinted_ = qev::frame::LogIfLevelAllows(spdlog::level::warn, [&] {
      spdlog::warn("{} No peer matched within {} s, ID:{}: {} (the peer site refused or dropped "
                   "this site's connection, e.g. over its connection limits, or is not running); "
                   "still waiting",
                   tag_, kUnmatchedHintMs / 1000, id_, middleware2::ToString(s.tunnel_failure));
    });
    return;
  }
  hinted_ = qev::frame::LogIfLevelAllows(spdlog::level::warn, [&] {
    spdlog::warn("{} No peer matched within {} s with the keystore {} ({}), ID:{}: the peer is "
                 "not running yet, or it may not be authenticated with this keystore (both "
                 "sites need certificates of one CA and a keystore set); still waiting",
                 tag_, kUnmatchedHintMs / 1000, keystore_, middleware2::kWanKeystoreVariable,
                 id_);
  });
}

namespace {

bool Contains(const std::vector<uint64_t>& ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool WanLinkWatch::ObserveHealth(const WanLinkState& s, int64_t now) {
  if (s.received < last_received_) {
    // A rebuilt link counts anew, on connections of its own.
    carriers_.clear();
    prev_tcp_looked_ = false;
  }
  // This site sends (its loop runs): its writer was handed samples since the last look.
  const bool sending = s.sent != last_sent_;
  last_sent_ = s.sent;
  if (!sending) {
    sending_since_ = -1;
  } else if (sending_since_ < 0) {
    sending_since_ = now;
  }
  if (s.received != last_received_ || last_sample_ms_ < 0) {
    last_received_ = s.received;  // a new sample, or the count of a rebuilt link
    last_sample_ms_ = now;
  }
  // A connection established at this look and the one before, with a sample
  // of the peer in between, carried it: the same socket stood all along.
  if (s.tcp_looked) {
    if (prev_tcp_looked_ && s.received > prev_tcp_received_) {
      std::vector<uint64_t> both;
      for (uint64_t id : s.tcp_connections) {
        if (Contains(prev_connections_, id)) both.push_back(id);
      }
      if (!both.empty()) carriers_ = std::move(both);
    }
    prev_connections_ = s.tcp_connections;
    prev_tcp_received_ = s.received;
  }
  prev_tcp_looked_ = s.tcp_looked;
  bool carrier_stands = false;
  for (uint64_t id : carriers_) carrier_stands = carrier_stands || Contains(s.tcp_connections, id);
  // Samples of the peer stopped while a connection with it stands that has
  // not carried them: a dropped connection made anew, which carries nothing
  // of the peer. On a connection that carried them the peer is only quiet (a
  // stopped site sends nothing): its link is sound.
  const bool went_silent = s.received > 0 && now - last_sample_ms_ >= kRebuildAfterMs &&
                           s.tcp_established && !carrier_stands;
  // A link that hears its peer while its own writer has not matched the
  // peer's reader is dead the other way: the peer hears nothing of it, and a
  // rebuild at the peer's end makes a new reader that this writer may miss
  // as it missed the first (a link that came up so stayed dead for a minute
  // of the peer's rebuilds). It stalls as an unmatched link does.
  if (s.built && s.reader_matched && s.writer_matched && s.received > 0 && !went_silent) {
    // Carries the peer's samples (or did lately, with no connection now: a
    // peer that went away): a later stall starts a new spell.
    stalled_since_ = -1;
    retry_ms_ = kFirstRetryMs;
    rebuild_warned_ = false;
    return false;
  }
  const bool unmatched = !(s.reader_matched && s.writer_matched) && s.tcp_established;
  // Nothing heard since the link was built counts only while this site
  // sends (the file's head says why).
  const bool silent = s.reader_matched && ((s.received == 0 && sending) || went_silent);
  if (s.built && !unmatched && !silent) {
    stalled_since_ = -1;  // no peer at all: nothing to heal
    return false;
  }
  if (stalled_since_ < 0) stalled_since_ = went_silent ? last_sample_ms_ : now;
  // A link that has heard nothing yet waits from when this site began to
  // send, also when it had not matched both ways before.
  if (s.built && !unmatched && !went_silent) {
    stalled_since_ = std::max(stalled_since_, sending_since_);
  }
  const int64_t wait_ms =
      s.built && unmatched && secured() ? kSecuredRebuildAfterMs : kRebuildAfterMs;
  if (now - stalled_since_ < wait_ms) return false;
  if (last_rebuild_ >= 0 && now - last_rebuild_ < retry_ms_) return false;
  // A further rebuild in one stalled spell waits longer next time.
  if (rebuild_warned_) retry_ms_ = std::min(retry_ms_ * 2, kMaxRetryMs);
  last_rebuild_ = now;
  stalled_since_ = -1;
  carriers_.clear();  // the rebuild closes them
  ++rebuilds_;
  if (!rebuild_warned_) {
    rebuild_warned_ = true;
    const char* what = !s.built    ? "has had no participant since a failed rebuild"
                       : unmatched   ? "is connected over TCP but has not matched"
                       : went_silent ? "is connected over TCP but has received nothing more"
                                     : "matched but has received nothing";
    spdlog::warn("{} The link to the peer {} for {} s, ID:{}: rebuilding it (again at most "
                 "every {}-{} s while it stays so)",
                 tag_, what, wait_ms / 1000, id_, kFirstRetryMs / 1000,
                 kMaxRetryMs / 1000);
  } else {
    spdlog::info("{} Rebuilding the link again, ID:{}", tag_, id_);
  }
  return true;
}

}  // namespace qev_client
}  // namespace oxbrin
