#pragma once
// Hands every value of T, in order, from exactly one writer thread to exactly
// one reader thread without locks, waiting or allocation, where the triple
// buffer hands on only the newest. A queue that stands full refuses the
// writer's next values and counts them: what was queued first goes first.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace oxbrin {
namespace qev {

// Lock-free single-producer single-consumer ring of `Capacity` slots. The
// writer fills the slot at its own index and publishes it with a release
// store of that index; the reader acquires it, uses the slot in place and
// gives it back with a release store of its own index, which the writer
// acquires before it fills that slot again.
template <typename T, size_t Capacity>
class SampleQueue {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0,
                "the capacity is a power of two");

 public:
  SampleQueue() = default;
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  // Writer: fills the next slot in place (fill(T&); the slot holds an older
  // value) and queues it; false, with nothing filled, when the queue is full.
  template <typename Fill>
  bool PushWith(Fill&& fill) {
    const uint64_t w = written_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) == Capacity) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    fill(slots_[w & (Capacity - 1)]);
    written_.store(w + 1, std::memory_order_release);
    return true;
  }

  // Reader: use(value) with the oldest queued value, which then leaves the
  // queue; false when none is queued.
  template <typename Use>
  bool Pop(Use&& use) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (written_.load(std::memory_order_acquire) == r) return false;
    use(static_cast<const T&>(slots_[r & (Capacity - 1)]));
    read_.store(r + 1, std::memory_order_release);
    return true;
  }

  // Writer: the values queued that the reader has not taken yet (it may be
  // taking one now).
  size_t waiting() const {
    return static_cast<size_t>(written_.load(std::memory_order_relaxed) -
                               read_.load(std::memory_order_acquire));
  }

  // Any thread: values refused because the queue stood full.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  T slots_[Capacity]{};
  std::atomic<uint64_t> written_{0};  // values queued so far; stored by the writer
  std::atomic<uint64_t> read_{0};     // values taken so far; stored by the reader
  std::atomic<uint64_t> refused_{0};
};

}  // namespace qev
}  // namespace oxbrin
