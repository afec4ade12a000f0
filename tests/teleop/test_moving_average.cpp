// The delay average of the WAN client and the rate limit of the real-time
// step's console lines.

#include <gtest/gtest.h>

#include <thread>

#include "teleop/client/client_common.h"
#include "teleop/rt/moving_average.h"

namespace {

TEST(MovingAverage, KeepsTheLastNSamples) {
  oxbrin::qev::MovingAverage<long long, 500> avg;
  double a = -1.0;
  EXPECT_FALSE(avg.Average(a));
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(avg.Average(), 0.0);
  avg.Push(1000);  // the first sample: gone after 500 more
  for (int i = 0; i < 499; ++i) avg.Push(10);
  EXPECT_DOUBLE_EQ(avg.Average(), (1000.0 + 499 * 10.0) / 500.0);
  avg.Push(10);
  EXPECT_DOUBLE_EQ(avg.Average(), 10.0);
  EXPECT_EQ(avg.count(), 500u);
  avg.Reset();
  EXPECT_EQ(avg.Average(), 0.0);
  EXPECT_FALSE(avg.Average(a));
  avg.Push(7);  // the old ring contents no longer count
  EXPECT_DOUBLE_EQ(avg.Average(), 7.0);

  oxbrin::qev::MovingAverage<long long, 3> small;
  for (long long v : {1, 2, 3, 4, 5}) small.Push(v);
  EXPECT_DOUBLE_EQ(small.Average(), 4.0);
}

TEST(RateLimit, OneLineASecondPerKind) {
  oxbrin::qev_client::RateLimit a, b;
  EXPECT_TRUE(a.Allow());
  EXPECT_FALSE(a.Allow());
  EXPECT_TRUE(b.Allow());  // kinds are independent
  // Contending threads: exactly one wins the slot.
  oxbrin::qev_client::RateLimit c;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += c.Allow() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);
}

}  // namespace
