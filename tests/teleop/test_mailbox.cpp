// The mailbox from callers' threads to the step: a posted value is taken
// once, read any time, never torn while callers post (run it under
// ThreadSanitizer too: scripts/sanitize.sh thread).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "teleop/rt/mailbox.h"

namespace {

using oxbrin::qev::rt::Mailbox;

TEST(Mailbox, PostedValueIsTakenOnceAndReadAnyTime) {
  Mailbox<std::vector<double>> box(std::vector<double>{1.0, 2.0});
  std::vector<double> step(2, 0.0);
  EXPECT_FALSE(box.Take(step));  // the initial value is not new
  box.Read(step);
  EXPECT_EQ(step, (std::vector<double>{1.0, 2.0}));

  box.Post({3.0, 4.0});
  box.Modify([](std::vector<double>& v) { v[1] = 5.0; });
  std::vector<double> seen(2, 0.0);
  box.Read(seen);  // leaves the new mark
  EXPECT_EQ(seen, (std::vector<double>{3.0, 5.0}));
  ASSERT_TRUE(box.Take(step));
  EXPECT_EQ(step, (std::vector<double>{3.0, 5.0}));
  EXPECT_FALSE(box.Take(step));
  EXPECT_EQ(box.Get(), (std::vector<double>{3.0, 5.0}));
}

// A caller posts vectors whose entries are all equal; the step must never
// see two different entries (a torn copy), and sees the values in order.
TEST(Mailbox, StepNeverSeesATornValue) {
  constexpr int kPosts = 20000;
  Mailbox<std::vector<double>> box(std::vector<double>(7, 0.0));
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (int i = 1; i <= kPosts; ++i) {
      if (i % 2) {
        box.Post(std::vector<double>(7, static_cast<double>(i)));
      } else {
        box.Modify([i](std::vector<double>& v) {
          for (double& x : v) x = static_cast<double>(i);
        });
      }
    }
    done.store(true);
  });
  std::vector<double> step(7, 0.0);
  double last = 0.0;
  for (;;) {
    const bool finished = done.load();
    if (box.Take(step)) {
      for (double x : step) ASSERT_EQ(x, step[0]);
      ASSERT_GT(step[0], last);
      last = step[0];
    } else if (finished) {
      break;
    }
  }
  caller.join();
  EXPECT_EQ(last, static_cast<double>(kPosts));
}

}  // namespace
