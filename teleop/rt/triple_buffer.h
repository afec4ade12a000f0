#pragma once
// Hands the newest value of T from exactly one writer thread to exactly one
// reader thread without locks, waiting or allocation. A value the reader has
// not taken before the next write is dropped: only the newest one matters.

#include <atomic>
#include <cstdint>

namespace oxbrin {
namespace qev {

// Lock-free single-producer single-consumer buffer of three slots.
//
// The writer owns one slot, the reader owns one, and the third ("middle")
// changes hands through one atomic exchange of its index, which carries a
// fresh bit while the middle slot holds a value not yet read. Ordering: the
// writer's exchange is a release of the slot it just filled (and an acquire
// of the slot it takes back, so the reader's last reads of it happen before
// the writer's next copy into it); the reader's exchange is an acquire of the
// published slot (and a release of the slot it gives up). Both are acq_rel
// read-modify-writes, and the reader's first check is an acquire load.
template <typename T>
class TripleBuffer {
 public:
  // Default-constructs the three slots; nothing fresh.
  TripleBuffer() { Initialize(); }
  virtual ~TripleBuffer() = default;
  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

  // Resets the buffer: every slot a default-constructed T, nothing fresh.
  // Only while neither thread uses the buffer.
  void Initialize() {
    read_ = 0;
    write_ = 1;
    middle_.store(2, std::memory_order_release);
    for (T& s : slots_) s = T();
  }

  // Writer: publishes a copy of value as the newest.
  void Write(const T& value) {
    WriteWith([&](T& slot) {
      if (&value != &slot) slot = value;
    });
  }

  // Writer: fills the writer's slot in place (fill(T&); the slot holds an
  // older value) and publishes it as the newest.
  template <typename Fill>
  void WriteWith(Fill&& fill) {
    fill(slots_[write_]);
    const uint8_t old = middle_.exchange(static_cast<uint8_t>(write_ | kFresh),
                                         std::memory_order_acq_rel);
    write_ = static_cast<uint8_t>(old & kIndexMask);
  }

  // Reader: whether a value not yet read is waiting.
  bool HasNewData() const { return (middle_.load(std::memory_order_acquire) & kFresh) != 0; }

  // Reader: the newest unread value, or nullptr when there is none. The
  // pointee stays unchanged until the next Read that returns a value.
  const T* Read() {
    if ((middle_.load(std::memory_order_acquire) & kFresh) == 0) return nullptr;
    const uint8_t old = middle_.exchange(read_, std::memory_order_acq_rel);
    read_ = static_cast<uint8_t>(old & kIndexMask);
    return &slots_[read_];
  }

 private:
  static constexpr uint8_t kFresh = 0x80;
  static constexpr uint8_t kIndexMask = 0x03;

  T slots_[3];
  uint8_t read_ = 0;   // reader's slot; touched by the reader only
  uint8_t write_ = 1;  // writer's slot; touched by the writer only
  std::atomic<uint8_t> middle_{2};
};

}  // namespace qev
}  // namespace oxbrin
