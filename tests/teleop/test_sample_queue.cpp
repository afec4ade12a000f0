// The sample queue: values leave in the order they came, a full queue
// refuses the next and counts it, and one writer and one reader hammering it
// never see a value lost, doubled, torn or out of order (run it under
// ThreadSanitizer too: scripts/sanitize.sh thread).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "teleop/rt/sample_queue.h"

namespace {

using oxbrin::qev::SampleQueue;

TEST(SampleQueue, ValuesLeaveInOrderAndAFullQueueRefusesTheNext) {
  SampleQueue<int, 4> q;
  std::vector<int> out;
  auto take = [&] { return q.Pop([&](const int& v) { out.push_back(v); }); };
  EXPECT_FALSE(take());
  for (int round = 0; round < 3; ++round) {  // the indexes wrap around
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.PushWith([&](int& v) { v = 10 * round + i; }));
    bool filled = false;
    EXPECT_FALSE(q.PushWith([&](int&) { filled = true; }));
    EXPECT_FALSE(filled) << "a refused value touched a queued slot";
    EXPECT_TRUE(take());
    EXPECT_TRUE(q.PushWith([&](int& v) { v = 10 * round + 4; }));  // room again
    while (take()) {
    }
  }
  EXPECT_EQ(q.refused(), 3u);
  const std::vector<int> expected{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24};
  EXPECT_EQ(out, expected);
}

TEST(SampleQueue, OneWriterAndOneReaderLoseNothingAndTearNothing) {
  constexpr uint64_t kValues = 100000;
  SampleQueue<std::array<uint64_t, 8>, 16> q;
  std::thread writer([&] {
    for (uint64_t i = 0; i < kValues;) {
      if (q.PushWith([&](std::array<uint64_t, 8>& v) { v.fill(i); })) {
        ++i;
      } else {
        std::this_thread::yield();  // on one core, the reader's turn
      }
    }
  });
  uint64_t next = 0;
  bool torn = false;
  while (next < kValues) {
    const bool took = q.Pop([&](const std::array<uint64_t, 8>& v) {
      for (uint64_t x : v) torn = torn || x != next;
      ++next;
    });
    if (!took) std::this_thread::yield();
  }
  writer.join();
  EXPECT_FALSE(torn) << "a value came out torn, lost, doubled or out of order";
  EXPECT_FALSE(q.Pop([](const std::array<uint64_t, 8>&) {}));
}

}  // namespace
