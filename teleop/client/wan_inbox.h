#pragma once
// The receive side of a WAN link (teleop/client/wan_link.h): the peer's
// samples, taken on the link's listener thread, reach the control step
// through one lock-free triple buffer. The listener thread checks each
// sample, publishes a valid one as the newest and then tells the owner of
// it; the reader copies what it needs out of the newest sample. Neither side
// waits or allocates (the listener's own check and hook aside).

#include <atomic>
#include <functional>
#include <utility>

#include "teleop/rt/triple_buffer.h"

namespace oxbrin {
namespace qev_client {

template <typename Data>
class WanInbox {
 public:
  // Listener thread: whether a sample is valid (an invalid one is dropped
  // and the reader keeps the newest valid one). None: every sample is.
  using Accept = std::function<bool(const Data&)>;
  // Listener thread: called with each valid sample once the reader can read it.
  using OnSample = std::function<void(const Data&)>;

  explicit WanInbox(OnSample on_sample = {}, Accept accept = {})
      : accept_(std::move(accept)), on_sample_(std::move(on_sample)) {}
  WanInbox(const WanInbox&) = delete;
  WanInbox& operator=(const WanInbox&) = delete;

  // Listener thread (one at a time): a sample from the peer.
  void Receive(const Data& d) {
    if (accept_ && !accept_(d)) return;
    buffer_.Write(d);
    if (on_sample_) on_sample_(d);
  }

  // Reader: calls use(newest, fresh) with the newest valid sample, `fresh`
  // when it came since the previous read, and returns true; false without
  // calling it before the first valid sample. The control step is the
  // reader; a caller's thread that reads too (a pose synchronisation while
  // the loop runs) takes turns with it through a claim that never waits:
  // a read that finds another one under way returns false at once (the
  // step then does without the sample for one step; a caller tries again).
  // `newest` stays unchanged until a later read finds a fresh sample.
  template <typename Use>
  bool Read(Use&& use) {
    if (reading_.exchange(true, std::memory_order_acquire)) return false;
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false, std::memory_order_release); }
    } release{reading_};
    const Data* fresh = buffer_.Read();
    if (fresh != nullptr) newest_ = fresh;
    if (newest_ == nullptr) return false;
    use(*newest_, fresh != nullptr);
    return true;
  }

 private:
  const Accept accept_;
  const OnSample on_sample_;
  qev::TripleBuffer<Data> buffer_;
  std::atomic<bool> reading_{false};  // a read is under way
  const Data* newest_ = nullptr;      // the reader's; guarded by reading_
};

}  // namespace qev_client
}  // namespace oxbrin
