// The WAN client's step runs every 1 ms on a real-time thread: once running,
// its cycles (engaged and following, or disengaged and holding) must not
// touch the heap. This executable interposes malloc to count the allocations
// of the calling thread while a check is armed.

#include <gtest/gtest.h>

#include <vector>

#include "wan_client_fixture.h"

#include "tests/common/malloc_counter.h"

namespace {

using oxbrin::test::EpochMs;
using oxbrin::test::FollowerWithTestPeer;

using oxbrin::qev::rt::StepTime;

// `count` steps of the client 1 ms apart, on time, from `first`.
void StepsFrom(FollowerWithTestPeer& t, const StepTime& first, int count) {
  for (int i = 0; i < count; ++i) {
    t.F().Step(oxbrin::test::OnTimeStep(first, i));
  }
}

TEST(TransparentWanClientRealtime, RunningCyclesDoNotAllocate) {
#ifdef OXBRIN_NO_MALLOC_HOOK
  GTEST_SKIP() << "malloc cannot be interposed under a sanitizer";
#else
  ASSERT_TRUE(AllocationsCounted());

  // The robot and the peer live in other processes: the middleware delivers
  // through the transports within a process too (middleware/nodes.cpp), not
  // straight into the in-process readers (which allocate on the writer's
  // thread).

  FollowerWithTestPeer t;
  t.F().Init(true, oxbrin::qev::ZeroFTSensor::Disable);
  t.F().Start();
  ASSERT_TRUE(t.StepUntil([&] { return t.F().data_stream()->peer_matched(); }));

  for (bool engage : {true, false}) {
    // The peer's sample arrives on the link's threads; the step takes it.
    // (Sent again until it is taken: a loaded machine's link may drop one.
    // Each copy is stamped as it is sent: a copy of an old stamp would count
    // as delayed, and past the latency limit the follower lets go.)
    int64_t ts = 0;
    int steps = 0;
    ASSERT_TRUE(t.StepUntil([&] {
      if (steps++ % 100 == 0) {
        ts = EpochMs();
        t.Send({0.5f, 0, 0, 0, 0, 0}, engage, ts);
      }
      return t.F().peer_timestamp_ms() == ts;
    }));
    ASSERT_EQ(t.F().engaged(), engage);
    // A step at the time the counted ones start takes this second's slots of
    // the rate-limited warnings (they go by the step's time), so the counted
    // steps, all within that second, write no line.
    const StepTime first = StepTime::Now();
    t.F().Step(first);
    g_allocations = 0;
    g_armed = true;
    StepsFrom(t, first, 200);
    g_armed = false;
    EXPECT_EQ(g_allocations, 0) << (engage ? "engaged" : "disengaged");
    ASSERT_TRUE(t.F().running()) << "a cycle failed";
  }
#endif
}

}  // namespace
