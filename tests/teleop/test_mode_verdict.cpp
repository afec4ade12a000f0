// When a step calls a robot's mode a mismatch: only once the robot's other
// stream, which would carry a fault or an e-stop behind the mode, has caught
// up, or after a bounded wait; and, while the mismatch's cause is unknown,
// not before it is known or a longer bound passed. Driven by the test's own
// clock, box times and causes.
// And the cycle's streaming between two such checks, so that a robot's own
// refusal of a command, when its state changed after the first check, does
// not reach the user in place of the change's cause.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "teleop/client/client_common.h"
#include "teleop/rt/mode_verdict.h"

namespace {

using oxbrin::qev::rt::kModeCauseWaitNs;
using oxbrin::qev::rt::kModeVerdictWaitNs;
using oxbrin::qev::rt::kNsPerMs;
using oxbrin::qev::rt::ModeVerdict;

// Runs 1 ms steps from `start_ns` that all find the mode wrong, with the box
// times box(step) of the two records and whether the cause is known at the
// step (known from the start unless given), until the verdict is called;
// returns the step time of that call (-1: none within 2000 steps).
int64_t CalledAt(ModeVerdict& v, int64_t start_ns, const std::function<int64_t(int, int)>& box,
                 const std::function<bool(int)>& known = [](int) { return true; }) {
  for (int k = 0; k < 2000; ++k) {
    const int64_t now = start_ns + k * kNsPerMs;
    if (!v.Wait(now, box(0, k), box(1, k), known(k))) return now;
  }
  return -1;
}

TEST(ModeVerdict, WaitsForTheOtherStreamOrABoundedTime) {
  struct Case {
    const char* what;
    std::function<int64_t(int robot, int step)> box;  // box time of a record
    int64_t called_after_ns;                            // from the first step
  };
  const int64_t t0 = 5000 * kNsPerMs;
  const Case cases[] = {
      {"both records renewed every step: called at the second renewal",
       [](int, int k) { return t0 + k * kNsPerMs; }, 2 * kNsPerMs},
      {"renewed every third step (a slower stream)",
       [](int, int k) { return t0 + (k / 3) * 3 * kNsPerMs; }, 6 * kNsPerMs},
      {"a stream that stopped: called after the bound",
       [](int, int) { return t0; }, kModeVerdictWaitNs},
      {"one robot's stream stopped: the bound too",
       [](int robot, int k) { return robot == 0 ? t0 + k * kNsPerMs : t0; }, kModeVerdictWaitNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModeVerdict v;
    EXPECT_EQ(CalledAt(v, t0, c.box), t0 + c.called_after_ns);
  }
}

TEST(ModeVerdict, EachMismatchWaitsAfresh) {
  const int64_t t0 = 5000 * kNsPerMs;
  const auto stopped = [](int, int) { return int64_t{7}; };
  ModeVerdict v;
  // A mismatch that was called: the next one waits its own time.
  ASSERT_EQ(CalledAt(v, t0, stopped), t0 + kModeVerdictWaitNs);
  const int64_t t1 = t0 + kModeVerdictWaitNs + kNsPerMs;
  EXPECT_EQ(CalledAt(v, t1, stopped), t1 + kModeVerdictWaitNs);
  // The mode came back (Clear) in the middle of a wait.
  const int64_t t2 = t1 + 10 * kModeVerdictWaitNs;
  EXPECT_TRUE(v.Wait(t2, 1, 1, true));
  EXPECT_TRUE(v.Wait(t2 + 40 * kNsPerMs, 1, 1, true));
  v.Clear();
  EXPECT_TRUE(v.Wait(t2 + 41 * kNsPerMs, 1, 1, true));
  EXPECT_TRUE(v.Wait(t2 + 60 * kNsPerMs, 1, 1, true)) << "waited from the step after Clear";
  // A wait left behind (the pair stopped by its operational check, started
  // again much later) is not inherited.
  ModeVerdict left;
  EXPECT_TRUE(left.Wait(t0, 1, 1, true));
  EXPECT_TRUE(left.Wait(t0 + 10 * kNsPerMs, 1, 1, true));
  const int64_t later = t0 + 10 * kNsPerMs + kModeVerdictWaitNs + 1;
  EXPECT_TRUE(left.Wait(later, 1, 1, true)) << "a new mismatch waits";
  EXPECT_EQ(CalledAt(left, later, [](int, int) { return int64_t{1}; }),
            later + kModeVerdictWaitNs);
}

TEST(ModeVerdict, AnUnknownCauseIsAwaitedUpToTheLongerBound) {
  // The box's event that names the cause travels on a third stream, which a
  // loaded machine may hold up longer than the data-kit records.
  struct Case {
    const char* what;
    std::function<bool(int step)> known;
    int64_t called_after_ns;  // from the first step
  };
  const int64_t t0 = 5000 * kNsPerMs;
  const auto renewed = [](int, int k) { return t0 + k * kNsPerMs; };
  const Case cases[] = {
      {"the cause known 300 ms after the mode: called then", [](int k) { return k >= 300; },
       300 * kNsPerMs},
      {"known before the records caught up: called once they did",
       [](int k) { return k >= 1; }, 2 * kNsPerMs},
      {"never known: called at the longer bound", [](int) { return false; }, kModeCauseWaitNs},
      {"known for a moment only (a log being written answers later): called then",
       [](int k) { return k == 700; }, 700 * kNsPerMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModeVerdict v;
    EXPECT_EQ(CalledAt(v, t0, renewed, c.known), t0 + c.called_after_ns);
  }
  // A stream that stopped and a cause that never comes: the longer bound too.
  ModeVerdict v;
  EXPECT_EQ(CalledAt(v, t0, [](int, int) { return t0; }, [](int) { return false; }),
            t0 + kModeCauseWaitNs);
  static_assert(kModeCauseWaitNs > kModeVerdictWaitNs, "the cause's wait is the longer");
}

// The box's states as the mode checks read them, one per call, and what a
// cycle made of them. A check throws for a robot that is not operational,
// returns true while a changed mode waits for its cause, and false when all
// is well; the stream call refuses with the robot's own text when the state
// it reads is not the right one.
TEST(StreamBetweenModeChecks, TheChecksNotTheRobotsRefusalNameAChangeMidCycle) {
  enum State { kGood, kModeChanged, kFaulted };
  struct Case {
    const char* what;
    std::vector<State> states;  // read by the checks, in turn
    bool stream_refuses;        // the stream call met a changed state
    const char* outcome;        // "streamed", "waits", or the text thrown
  };
  const Case cases[] = {
      {"a quiet cycle streams", {kGood}, false, "streamed"},
      {"a changed mode before the cycle: nothing streamed, the cause awaited",
       {kModeChanged}, false, "waits"},
      {"the mode changed after the check: the refusal gives way to the wait",
       {kGood, kModeChanged}, true, "waits"},
      {"a fault after the check: the check names it",
       {kGood, kFaulted}, true, "One or more robots is not operational."},
      {"a refusal the checks cannot explain passes on",
       {kGood, kGood}, true, "Robot is not in an applicable control mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t reads = 0;
    bool streamed = false;
    const auto out_of_mode = [&] {
      const State s = c.states.at(reads++);
      if (s == kFaulted) throw std::logic_error("One or more robots is not operational.");
      return s == kModeChanged;
    };
    const auto stream = [&] {
      if (c.stream_refuses) throw std::logic_error("Robot is not in an applicable control mode");
      streamed = true;
    };
    std::string outcome;
    try {
      oxbrin::qev_client::StreamBetweenModeChecks(out_of_mode, stream);
      outcome = streamed ? "streamed" : "waits";
    } catch (const std::logic_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(reads, c.states.size()) << "checks made";
  }
}

}  // namespace
