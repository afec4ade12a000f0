// The command timer's statistics on scripted arrival times: the gaps, their
// percentiles, the missed periods and the overflow of its storage.

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_command_timer.h"

namespace oxbrin {
namespace sim {
namespace {

constexpr int64_t kUs = 1000;  // ns

TEST(CommandStamps, NoGapsBeforeTwoCommands) {
  CommandStamps stamps(4);
  for (std::size_t n : {0, 1}) {
    if (n == 1) stamps.Record(5 * kUs);
    EXPECT_TRUE(stamps.Gaps().empty());
    const CommandGapStats s = stamps.Stats(1000.0);
    EXPECT_EQ(s.commands, n);
    EXPECT_EQ(s.missed_periods, 0);
    EXPECT_EQ(s.gap_p50_us, 0.0);
    EXPECT_EQ(s.gap_p99_us, 0.0);
    EXPECT_EQ(s.gap_max_us, 0.0);
    EXPECT_FALSE(s.overflow);
  }
}

TEST(CommandStamps, GapsPercentilesAndMissedPeriods) {
  CommandStamps stamps(16);
  // Gaps of 1000, 1000, 1000, 3000, 1000, 1499 and 1501 us.
  for (int64_t t : {0, 1000, 2000, 3000, 6000, 7000, 8499, 10000}) stamps.Record(t * kUs);
  EXPECT_EQ(stamps.Gaps(), (std::vector<double>{1000, 1000, 1000, 3000, 1000, 1499, 1501}));

  struct Case {
    double period_us;
    long long missed;
  };
  // Each gap counts the periods it lasted, rounded to the nearest, beyond one:
  // at 1 ms 3000 us misses 2, 1499 none and 1501 one.
  const Case cases[] = {{1000.0, 3}, {500.0, 4 * 1 + 5 + 2 + 2}, {4000.0, 0}};
  for (const Case& c : cases) {
    const CommandGapStats s = stamps.Stats(c.period_us);
    EXPECT_EQ(s.commands, 8u);
    EXPECT_EQ(s.missed_periods, c.missed) << c.period_us;
    // Sorted: 1000 1000 1000 1000 1499 1501 3000; ranks floor(p * 6).
    EXPECT_EQ(s.gap_p50_us, 1000.0);
    EXPECT_EQ(s.gap_p99_us, 1501.0);
    EXPECT_EQ(s.gap_max_us, 3000.0);
    EXPECT_FALSE(s.overflow);
  }
}

TEST(CommandStamps, FullStorageKeepsTheFirstAndNotesTheOverflow) {
  CommandStamps stamps(3);
  for (int64_t t : {0, 1000, 3000, 4000, 90000}) stamps.Record(t * kUs);
  EXPECT_EQ(stamps.Gaps(), (std::vector<double>{1000, 2000}));
  const CommandGapStats s = stamps.Stats(1000.0);
  EXPECT_EQ(s.commands, 3u);
  EXPECT_EQ(s.missed_periods, 1);
  EXPECT_EQ(s.gap_max_us, 2000.0);
  EXPECT_TRUE(s.overflow);
}

// A reader summarising while the writer records sees only whole stamps.
TEST(CommandStamps, ReaderSeesOnlyRecordedStamps) {
  constexpr std::size_t kCount = 20000;
  CommandStamps stamps(kCount);
  std::thread writer([&] {
    for (std::size_t i = 0; i < kCount; ++i) stamps.Record(static_cast<int64_t>(i) * kUs);
  });
  bool whole = true;
  std::size_t seen = 0;
  while (seen < kCount) {
    const std::vector<double> gaps = stamps.Gaps();
    for (double g : gaps) whole = whole && g == 1.0;
    seen = gaps.size() + 1;
  }
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(stamps.Stats(1.0).commands, kCount);
}

}  // namespace
}  // namespace sim
}  // namespace oxbrin
