#pragma once
// What a link between two sites tells its user about the peer, once each:
// with a keystore set (OXBRIN_QEV_KEYSTORE), a peer that has not matched
// within a few seconds may not be authenticated with this keystore (a secured
// participant and a peer of another CA or without security never match, and
// nothing else would say why); a secured link that matched says so, with the
// identity it authenticated as. An open link has its warning from its node.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/exit_hold.h"

namespace oxbrin {
namespace qev_client {

class WanLinkWatch {
 public:
  // Milliseconds of a steady clock.
  using Clock = std::function<int64_t()>;
  // Time a secured link waits for a peer before saying it may not be authenticated.
  static constexpr int64_t kUnmatchedHintMs = 10000;

  // Reads the keystore variable now, as the link's node did when it was
  // made just before. `tag` opens the lines, `id` is the pair's index. The
  // default clock is qev::rt::MonotonicMs.
  WanLinkWatch(std::string tag, uint32_t id, Clock clock = {});
  // Stops and joins the watching thread.
  ~WanLinkWatch();
  WanLinkWatch(const WanLinkWatch&) = delete;
  WanLinkWatch& operator=(const WanLinkWatch&) = delete;

  // A secured link only: starts a thread that calls Observe(matched()) every
  // 50 ms until both lines are said or the watch ends. `matched` must stay
  // callable for the watch's life.
  void Watch(std::function<bool()> matched);

  // Whether a peer is matched now. Logs each line at most once in the
  // watch's life. One thread at a time.
  void Observe(bool matched);

  bool secured() const { return !keystore_.empty(); }

 private:
  // Stops and joins the watching thread; idempotent.
  void Stop() noexcept;

  std::string tag_;
  uint32_t id_;
  Clock clock_;
  std::string keystore_;
  std::string identity_;
  int64_t start_ms_;
  bool hinted_ = false;
  bool announced_ = false;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  // At process exit the thread stops before the log's statics go.
  base::exit_hold::Entry exit_entry_;
};

}  // namespace qev_client
}  // namespace oxbrin
