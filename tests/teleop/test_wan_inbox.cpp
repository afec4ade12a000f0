// The receive side of the WAN link: only valid samples reach the reader, the
// owner hears of one only once it can be read, and a listener thread
// publishing while the step and a caller's thread read never hands either a
// torn or an older sample (run under ThreadSanitizer too: the `tsan` label).

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "teleop/client/wan_inbox.h"

namespace {

using oxbrin::qev_client::WanInbox;

// Large enough that a copy is many instructions: a torn hand-over shows as a
// record whose words disagree.
struct Record {
  uint64_t seq = 0;
  std::array<uint64_t, 31> words{};
};

Record Make(uint64_t seq) {
  Record r;
  r.seq = seq;
  r.words.fill(seq);
  return r;
}

TEST(WanInbox, OnlyValidSamplesReachTheReaderAndTheOwnerHearsOfThemReadable) {
  std::vector<uint64_t> heard;
  WanInbox<Record>* inbox_ptr = nullptr;
  WanInbox<Record> inbox(
      [&](const Record& r) {
        heard.push_back(r.seq);
        // Told once the sample can be read: the reader gets it now.
        uint64_t read = 0;
        EXPECT_TRUE(inbox_ptr->Read([&](const Record& n, bool) { read = n.seq; }));
        EXPECT_EQ(read, r.seq);
      },
      [](const Record& r) { return r.seq % 2 == 1; });
  inbox_ptr = &inbox;

  bool called = false;
  EXPECT_FALSE(inbox.Read([&](const Record&, bool) { called = true; }));  // nothing yet
  EXPECT_FALSE(called);
  inbox.Receive(Make(2));  // invalid: dropped before anyone sees it
  EXPECT_FALSE(inbox.Read([&](const Record&, bool) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(heard.empty());

  // The owner's reads above took the samples: the next reads find them old.
  inbox.Receive(Make(1));
  inbox.Receive(Make(4));  // invalid: the reader keeps 1
  struct Seen {
    uint64_t seq;
    bool fresh;
  } seen{0, true};
  EXPECT_TRUE(inbox.Read([&](const Record& r, bool fresh) { seen = {r.seq, fresh}; }));
  EXPECT_EQ(seen.seq, 1u);
  EXPECT_FALSE(seen.fresh);
  inbox.Receive(Make(3));
  inbox.Receive(Make(5));
  EXPECT_EQ(heard, (std::vector<uint64_t>{1, 3, 5}));
}

TEST(WanInbox, TheNewestSampleIsFreshOnceAndStaysPut) {
  WanInbox<Record> inbox;
  inbox.Receive(Make(1));
  inbox.Receive(Make(2));  // 1 is never seen
  const Record* held = nullptr;
  bool fresh = false;
  ASSERT_TRUE(inbox.Read([&](const Record& r, bool f) { held = &r, fresh = f; }));
  EXPECT_EQ(held->seq, 2u);
  EXPECT_TRUE(fresh);
  const Record* again = nullptr;
  ASSERT_TRUE(inbox.Read([&](const Record& r, bool f) { again = &r, fresh = f; }));
  EXPECT_EQ(again, held);
  EXPECT_FALSE(fresh);
  // The held sample stays unchanged while the listener goes on.
  for (uint64_t i = 3; i < 10; ++i) inbox.Receive(Make(i));
  EXPECT_EQ(held->seq, 2u);
  EXPECT_EQ(held->words[30], 2u);
}

// The step reads every turn; a caller's thread reads now and then. Neither
// ever sees a torn sample or one older than it saw before, and both end
// with the last one published.
TEST(WanInbox, ListenerStepAndCallerNeverSeeATornOrOlderSample) {
  constexpr uint64_t kSamples = 200000;
  WanInbox<Record> inbox;
  std::atomic<bool> done{false};

  struct Reader {
    uint64_t reads = 0, torn = 0, backwards = 0, last = 0;
    void Check(const Record& r) {
      ++reads;
      for (uint64_t w : r.words) {
        if (w != r.seq) ++torn;
      }
      if (r.seq < last) ++backwards;
      last = r.seq;
    }
  };
  auto run = [&](Reader& reader, bool yield) {
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      inbox.Read([&](const Record& r, bool) { reader.Check(r); });
      if (finished && reader.last == kSamples) break;
      if (yield) std::this_thread::yield();
    }
  };
  Reader step, caller;
  std::thread step_thread([&] { run(step, false); });
  std::thread caller_thread([&] { run(caller, true); });
  std::thread listener([&] {
    Record rec;
    for (uint64_t i = 1; i <= kSamples; ++i) {
      rec.seq = i;
      rec.words.fill(i);
      inbox.Receive(rec);
    }
    done.store(true, std::memory_order_release);
  });
  listener.join();
  step_thread.join();
  caller_thread.join();

  for (const Reader* r : {&step, &caller}) {
    EXPECT_GT(r->reads, 0u);
    EXPECT_EQ(r->torn, 0u);
    EXPECT_EQ(r->backwards, 0u);
    EXPECT_EQ(r->last, kSamples);
  }
}

}  // namespace
