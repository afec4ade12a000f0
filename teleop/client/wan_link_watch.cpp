#include "teleop/client/wan_link_watch.h"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "middleware/wan_security.h"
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

void WanLinkWatch::Watch(std::function<bool()> matched) {
  if (!secured() || thread_.joinable() || base::exit_hold::exiting()) return;
  thread_ = std::thread([this, matched = std::move(matched)] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!announced_) {
      if (wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) return;
      Observe(matched());
    }
  });
}

void WanLinkWatch::Observe(bool matched) {
  if (!secured()) return;
  if (matched) {
    if (!announced_) {
      announced_ = true;
      spdlog::info("{} The link is secured: authenticated as {} with the keystore {} ({}), "
                   "encrypted, ID:{}",
                   tag_, identity_.empty() ? "(unreadable cert.pem)" : identity_, keystore_,
                   middleware2::kWanKeystoreVariable, id_);
    }
    return;
  }
  if (hinted_ || announced_) return;
  if (clock_() - start_ms_ < kUnmatchedHintMs) return;
  hinted_ = true;
  spdlog::warn("{} No peer matched within {} s with the keystore {} ({}), ID:{}: the peer is "
               "not running yet, or it may not be authenticated with this keystore (both sites "
               "need certificates of one CA and a keystore set)",
               tag_, kUnmatchedHintMs / 1000, keystore_, middleware2::kWanKeystoreVariable, id_);
}

}  // namespace qev_client
}  // namespace oxbrin
