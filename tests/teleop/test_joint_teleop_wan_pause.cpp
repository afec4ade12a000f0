// Two JointTeleopWAN sites in one process, open or secured, coupled, then
// both stopped for 40 s with their link standing, then started again: a
// stopped site sends nothing, and its peer's link watch must take that for
// a quiet peer, not a dead link. Nothing is rebuilt and nothing is warned
// during the pause, and the restarted pair couples by the same path as at
// its first start. The times from the start of each bring-up to the
// coupling are printed (a measurement, not a verdict). A secured pair says
// once at each site that it is secured, though it authenticates while its
// sites connect to their robots with the log level lowered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "teleop/joint_teleop_wan.h"
#include "tests/common/sanitizer.h"
#include "teleop_test_util.h"
#include "wan_test_util.h"
#include "../middleware/wan_test_util.h"

namespace oxbrin {
namespace {

using qev::JointTeleopWAN;
using test::LogCapture;
using test::WaitFor;

const std::string kTag = "[oxbrin::qev::JointTeleopWAN]";
constexpr double kPauseS = 40.0;

double Wait() { return 10.0 * SanitizerTimeScale(); }

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Lines of the link's watch about its health or its peer's authentication.
std::vector<LogCapture::Line> WatchLines(const LogCapture& log) {
  std::vector<LogCapture::Line> out;
  for (const char* part : {"ebuild", "may not be authenticated", "failed authentication",
                           "does not come up", "The link is secured"}) {
    for (auto& l : log.matching(part)) out.push_back(l);
  }
  return out;
}

// `from` with joint 0 moved by 0.1 rad over half a second, then held.
test::Hand::Path Nudge(std::vector<double> from) {
  return [from](double t) {
    std::vector<double> q = from;
    q[0] += 0.1 * std::min(t / 0.5, 1.0);
    return q;
  };
}

void StopAndStartAgain(bool secured) {
  SKIP_WITHOUT_SCHEDULER();
  // Where a secured link falls behind its streams, a stopped site's queued
  // samples keep reaching its peer for tens of seconds: the pause this test
  // judges cannot be told from that backlog.
  if (secured && *test::WhySecuredStreamsArePaceless() != '\0') {
    GTEST_SKIP() << test::WhySecuredStreamsArePaceless();
  }
  wantest::TempDir dir;
  if (secured) wantest::MakeKeystore(dir.path() + "/ks", {"site_a", "site_b"});
  const uint16_t port = mwtest::FreeTcpPort();
  test::SimRobots sims;
  std::string sn_a, sn_b;
  sim::SimRobot& arm_a = sims.Add("Tolva4", &sn_a);
  sim::SimRobot& arm_b = sims.Add("Tolva4", &sn_b);
  std::unique_ptr<JointTeleopWAN> a, b;
  LogCapture first_log;
  {
    wantest::KeystoreVariable variable(secured ? dir.path() + "/ks/site_a" : "");
    a = std::make_unique<JointTeleopWAN>(sn_a, test::LoopbackSite(true, port));
  }
  {
    wantest::KeystoreVariable variable(secured ? dir.path() + "/ks/site_b" : "");
    b = std::make_unique<JointTeleopWAN>(sn_b, test::LoopbackSite(false, port));
  }
  // Both sites as a user brings them up: B where it stands, A synchronised
  // with B, then coupled; a hand moves B and A follows. The seconds from Init
  // to the coupling.
  auto bring_up = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    a->Init();
    b->Init();
    b->SyncPose(false, {});
    b->Start();
    a->SyncPose(true, {});
    a->Start();
    // The stale-peer rule may end a coupling on a loaded machine (a stall of
    // 100 ms): it is activated again, as a user would.
    auto coupled = [&] {
      if (!a->activated() && !b->activated()) a->Activate(true);
      return a->activated() && b->activated();
    };
    a->Activate(true);
    EXPECT_TRUE(WaitFor(coupled, Wait()));
    const double took = SecondsSince(t0);
    // A hand moves B and holds it: A follows it there.
    test::Hand hand(arm_b, Nudge(arm_b.snapshot().q));
    EXPECT_TRUE(WaitFor([&] { return coupled() && test::JointError(arm_a, arm_b) < 1e-3; },
                        Wait()))
        << "A does not follow B: " << test::JointError(arm_a, arm_b);
    return took;
  };
  const double first = bring_up();
  // A first bring-up may see a rebuild (a site whose peer has matched but not
  // started for 12 s) and its aftermath: the pair runs until its link has
  // carried samples both ways for longer than that (no gap of a second; a
  // loaded machine's stall of 100 ms is not a gap), so that what follows
  // judges the pause alone.
  const auto settling = std::chrono::steady_clock::now();
  auto steady_since = settling, both_seen = settling;
  while (SecondsSince(steady_since) < 15.0 && SecondsSince(settling) < 120.0) {
    const auto now = std::chrono::steady_clock::now();
    if (a->peer_connected() && b->peer_connected()) both_seen = now;
    if (SecondsSince(both_seen) > 1.0) steady_since = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(SecondsSince(steady_since), 15.0) << "the link never carried samples steadily";
  // The sites authenticate each other while they connect to their robots,
  // with the process's log level lowered: each says once that it is secured.
  EXPECT_EQ(first_log.matching("The link is secured").size(), secured ? 2u : 0u);
  EXPECT_EQ(first_log.matching("authenticated as CN=site_a").size(), secured ? 1u : 0u);
  EXPECT_EQ(first_log.matching("authenticated as CN=site_b").size(), secured ? 1u : 0u);

  LogCapture log;
  a->Stop();
  b->Stop();
  const auto paused = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kPauseS));
  EXPECT_FALSE(a->peer_connected());
  EXPECT_FALSE(b->peer_connected());
  for (const auto& l : WatchLines(log)) ADD_FAILURE() << "during the pause: " << l.second;

  const double again = bring_up();
  std::printf("%s: coupled %.1f s after the first Init, %.1f s after the Init that followed "
              "%.0f s stopped\n",
              secured ? "secured" : "open", first, again, SecondsSince(paused) - again);
  for (const auto& l : WatchLines(log)) ADD_FAILURE() << "after the pause: " << l.second;
  a.reset();
  b.reset();
}

TEST(JointTeleopWANPause, AStoppedPairIsLeftAloneAndCouplesAgainOpen) { StopAndStartAgain(false); }
TEST(JointTeleopWANPause, AStoppedPairIsLeftAloneAndCouplesAgainSecured) {
  StopAndStartAgain(true);
}

}  // namespace
}  // namespace oxbrin
