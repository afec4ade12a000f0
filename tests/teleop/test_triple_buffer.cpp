// The triple buffer: newest value wins, a held value stays put, and one
// writer and one reader hammering it never see a torn or stale value (run it
// under ThreadSanitizer too: scripts/sanitize.sh thread).

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "teleop/rt/triple_buffer.h"

namespace {

using oxbrin::qev::TripleBuffer;

TEST(TripleBuffer, ReaderGetsOnlyTheNewestValueOnce) {
  TripleBuffer<int> buf;
  EXPECT_FALSE(buf.HasNewData());
  EXPECT_EQ(buf.Read(), nullptr);

  buf.Write(1);
  EXPECT_TRUE(buf.HasNewData());
  const int* a = buf.Read();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, 1);
  EXPECT_FALSE(buf.HasNewData());
  EXPECT_EQ(buf.Read(), nullptr);

  buf.Write(2);
  buf.Write(3);  // 2 is never seen
  const int* b = buf.Read();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, 3);
  EXPECT_EQ(buf.Read(), nullptr);

  // Alternating writes and reads cycle through all three slots.
  const int* seen[6];
  for (int i = 0; i < 6; ++i) {
    buf.Write(10 + i);
    seen[i] = buf.Read();
    ASSERT_NE(seen[i], nullptr);
    EXPECT_EQ(*seen[i], 10 + i);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);

  buf.Write(99);
  buf.Initialize();
  EXPECT_FALSE(buf.HasNewData());
  EXPECT_EQ(buf.Read(), nullptr);
}

TEST(TripleBuffer, AHeldValueStaysUnchangedWhileTheWriterGoesOn) {
  TripleBuffer<std::array<int, 4>> buf;
  buf.Write({7, 7, 7, 7});
  const std::array<int, 4>* held = buf.Read();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(buf.Read(), nullptr);  // an empty read keeps the reader's slot
  for (int i = 0; i < 10; ++i) buf.Write({i, i, i, i});
  EXPECT_EQ(*held, (std::array<int, 4>{7, 7, 7, 7}));
  const std::array<int, 4>* next = buf.Read();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, (std::array<int, 4>{9, 9, 9, 9}));
}

// A value large enough that a copy is many instructions: a torn hand-over
// shows as a record whose words disagree.
struct Record {
  uint64_t seq = 0;
  std::array<uint64_t, 31> words{};
};

TEST(TripleBuffer, OneWriterOneReaderHammering) {
  constexpr uint64_t kWrites = 200000;
  TripleBuffer<Record> buf;
  std::atomic<bool> done{false};
  uint64_t reads = 0, torn = 0, backwards = 0, last = 0;

  std::thread reader([&] {
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      const Record* r = buf.Read();
      if (r != nullptr) {
        ++reads;
        for (uint64_t w : r->words) {
          if (w != r->seq) ++torn;
        }
        if (r->seq <= last) ++backwards;
        last = r->seq;
      } else if (finished) {
        break;
      }
    }
  });
  std::thread writer([&] {
    Record rec;
    for (uint64_t i = 1; i <= kWrites; ++i) {
      rec.seq = i;
      rec.words.fill(i);
      buf.Write(rec);
    }
    done.store(true, std::memory_order_release);
  });
  writer.join();
  reader.join();

  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(last, kWrites);  // the last value written is always delivered
  EXPECT_GT(reads, 0u);
}

}  // namespace
