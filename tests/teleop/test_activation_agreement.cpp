// How two sites agree on their coupling's activation, run as two state
// machines joined by a simulated link on a simulated clock: every case gives
// the same verdict on any machine (and runs under ThreadSanitizer).

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "teleop/rt/activation_agreement.h"

namespace {

using oxbrin::qev::rt::ActivationAgreement;
using Event = ActivationAgreement::Event;

constexpr int64_t kMs = 1000 * 1000;

// What a site or the link does at a given millisecond.
enum class Do {
  kActivate,    // Activate(true)
  kRelease,     // Activate(false)
  kGuard,       // Deactivate(), as a guard of the step does
  kMute,        // the site's samples are lost on the way
  kUnmute,
  kHalt,        // the site's loop stops: no step, nothing sent (a fault)
  kResume,
};
struct Action {
  int64_t at_ms;
  int site;  // 0: A, 1: B
  Do what;
};

struct Case {
  const char* name;
  int64_t latency_ms;
  std::vector<Action> actions;
  int64_t run_ms;
  bool active_a, active_b;  // at the end
  int silent_a, silent_b;   // kPeerSilent events
  int disagree_a, disagree_b;
};

struct Sample {
  int64_t due_ms;
  bool active, mark;
};

struct Site {
  ActivationAgreement agreement;
  std::deque<Sample> inbox;  // in flight towards this site
  bool muted = false, halted = false;
  int silent = 0, disagree = 0;
  int64_t connected_at_ms = -1;
};

// Runs the sites at 1 ms for `run_ms`: each millisecond the actions due,
// then the samples due, then each running site's step and its sample.
struct Sim {
  Site sites[2];
  int64_t latency_ms = 5;
  int64_t now_ms = 0;

  void Run(const std::vector<Action>& actions, int64_t until_ms) {
    for (; now_ms < until_ms; ++now_ms) {
      const int64_t now = now_ms * kMs + 7;  // any offset of the clock
      for (const Action& a : actions) {
        if (a.at_ms != now_ms) continue;
        Site& s = sites[a.site];
        switch (a.what) {
          case Do::kActivate: s.agreement.Activate(true); break;
          case Do::kRelease: s.agreement.Activate(false); break;
          case Do::kGuard: s.agreement.Deactivate(); break;
          case Do::kMute: s.muted = true; break;
          case Do::kUnmute: s.muted = false; break;
          case Do::kHalt: s.halted = true; break;
          case Do::kResume: s.halted = false; s.agreement.ResetStep(); break;
        }
      }
      for (Site& s : sites) {
        while (!s.inbox.empty() && s.inbox.front().due_ms <= now_ms) {
          const Sample d = s.inbox.front();
          s.inbox.pop_front();
          if (s.agreement.OnPeerSample(d.active, d.mark, now)) s.connected_at_ms = now_ms;
        }
      }
      for (int i = 0; i < 2; ++i) {
        Site& s = sites[i];
        if (s.halted) continue;
        const auto v = s.agreement.Step(now);
        if (v.event == Event::kPeerSilent) ++s.silent;
        if (v.event == Event::kPeerDisagrees) ++s.disagree;
        if (!s.muted) {
          sites[1 - i].inbox.push_back(
              {now_ms + latency_ms, s.agreement.active(), s.agreement.marking()});
        }
      }
    }
  }
};

std::vector<Case> Cases() {
  const int A = 0, B = 1;
  return {
      {"ActivationSpreads", 5, {{200, A, Do::kActivate}}, 600, true, true, 0, 0, 0, 0},
      {"DeactivationSpreads", 5, {{200, A, Do::kActivate}, {300, A, Do::kRelease}}, 600,
       false, false, 0, 0, 0, 0},
      {"GuardDeactivationSpreads", 5, {{200, A, Do::kActivate}, {300, B, Do::kGuard}}, 600,
       false, false, 0, 0, 0, 0},
      // Toggled within one sample's flight: B's older sample answers A's
      // deactivation mark before it goes out (see below); the backstop ends it.
      {"QuickToggleOnOff", 5, {{200, A, Do::kActivate}, {202, A, Do::kRelease}}, 600, false,
       false, 0, 0, 0, 1},
      {"QuickToggleOnOffAfterTheAnswer", 5, {{200, A, Do::kActivate}, {211, A, Do::kRelease}},
       600, false, false, 0, 0, 0, 0},
      {"QuickToggleOnOffOn", 5,
       {{200, A, Do::kActivate}, {201, A, Do::kRelease}, {202, A, Do::kActivate}}, 600, true,
       true, 0, 0, 0, 0},
      // No crossing: B releases while already inactive, and A's older sample
      // shows B's value before B's mark goes out; B takes the activation.
      {"ReleaseOfAnInactiveSiteIsNoCrossing", 5,
       {{200, A, Do::kActivate}, {200, B, Do::kRelease}}, 600, true, true, 0, 0, 0, 0},
      // Both marks cross (each site changed before the other's mark came):
      // deactivation wins at both sites.
      {"CrossingReleaseAndActivate", 5,
       {{200, A, Do::kActivate}, {300, A, Do::kRelease}, {305, B, Do::kActivate}}, 600, false,
       false, 0, 0, 0, 0},
      {"CrossingActivateAndRelease", 5,
       {{300, A, Do::kActivate}, {305, B, Do::kRelease}}, 600, false, false, 0, 0, 0, 0},
      {"CrossingGuardAndActivate", 20,
       {{200, A, Do::kActivate}, {300, A, Do::kGuard}, {320, B, Do::kActivate}}, 600, false,
       false, 0, 0, 0, 0},
      // A took over B's deactivation at 305 while B still marks it until
      // 310: A's activation waits for the mark to end instead of crossing it.
      {"ActivationWaitsForThePeersDeactivationMark", 5,
       {{200, A, Do::kActivate}, {300, B, Do::kRelease}, {306, A, Do::kActivate}}, 600, true,
       true, 0, 0, 0, 0},
      {"WaitingActivationDroppedByAGuard", 5,
       {{200, A, Do::kActivate}, {300, B, Do::kRelease}, {306, A, Do::kActivate},
        {307, A, Do::kGuard}},
       600, false, false, 0, 0, 0, 0},
      // A's deactivation mark is answered in the same millisecond by B's
      // older sample (sent before B saw the activation): the mark ends before
      // it goes out, B takes the activation and is left alone with it until
      // the disagreement backstop deactivates it.
      {"MarkAnsweredByOlderSamples", 5, {{200, A, Do::kActivate}, {201, A, Do::kRelease}}, 600,
       false, false, 0, 0, 0, 1},
      // B's samples stop reaching A: A holds and deactivates once, B takes
      // that over, and the coupling stays off when B is heard again.
      {"SilentPeer", 5,
       {{200, A, Do::kActivate}, {300, B, Do::kMute}, {450, B, Do::kUnmute}}, 600, false, false,
       1, 0, 0, 0},
      {"PeerSilentForLessThanTheHold", 5,
       {{200, A, Do::kActivate}, {300, B, Do::kMute}, {390, B, Do::kUnmute}}, 600, true, true,
       0, 0, 0, 0},
      // Silent before it counted as connected: the coupling ends all the same
      // (A's mark repeats until B is heard again).
      {"PeerSilentBeforeConnected", 5,
       {{20, A, Do::kActivate}, {40, B, Do::kMute}, {300, B, Do::kUnmute}}, 500, false, false, 1,
       0, 0, 0},
      // B's loop halts (a fault): A deactivates, B takes it over from its
      // listener; after B runs again only an activation couples them.
      {"FaultedPeerThenReactivated", 5,
       {{200, A, Do::kActivate}, {300, B, Do::kHalt}, {500, B, Do::kResume},
        {560, A, Do::kActivate}},
       800, true, true, 1, 0, 0, 0},
      {"FaultedPeerStaysDeactivated", 5,
       {{200, A, Do::kActivate}, {300, B, Do::kHalt}, {500, B, Do::kResume}}, 800, false, false,
       1, 0, 0, 0},
  };
}

TEST(ActivationAgreement, TwoSitesAgreeInEveryCase) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Sim sim;
    sim.latency_ms = c.latency_ms;
    sim.Run(c.actions, c.run_ms);
    const Site &a = sim.sites[0], &b = sim.sites[1];
    EXPECT_EQ(a.agreement.active(), c.active_a);
    EXPECT_EQ(b.agreement.active(), c.active_b);
    // Settled: no mark left, nothing waiting.
    EXPECT_FALSE(a.agreement.marking());
    EXPECT_FALSE(b.agreement.marking());
    EXPECT_FALSE(a.agreement.waiting());
    EXPECT_FALSE(b.agreement.waiting());
    EXPECT_EQ(a.silent, c.silent_a);
    EXPECT_EQ(b.silent, c.silent_b);
    EXPECT_EQ(a.disagree, c.disagree_a);
    EXPECT_EQ(b.disagree, c.disagree_b);
  }
}

// The sites agree within a few flights of a sample when nothing is lost,
// and the backstop acts 100 ms after the marks ended, not before.
TEST(ActivationAgreement, SettlesWithinTheFlightsOfItsMarks) {
  Sim sim;
  sim.Run({{200, 0, Do::kActivate}}, 200 + 2 * 5 + 2);
  EXPECT_TRUE(sim.sites[1].agreement.active());
  EXPECT_FALSE(sim.sites[0].agreement.marking());

  Sim lone;
  lone.Run({{200, 0, Do::kActivate}, {201, 0, Do::kRelease}}, 304);
  EXPECT_TRUE(lone.sites[1].agreement.active());
  lone.Run({}, 308);
  EXPECT_FALSE(lone.sites[1].agreement.active());
}

// One site against scripted peer samples.
TEST(ActivationAgreement, MarkRepeatsUntilThePeerShowsTheValue) {
  ActivationAgreement a;
  a.Activate(true);
  for (int i = 0; i < 200; ++i) {
    a.OnPeerSample(false, false, (i + 1) * kMs);
    ASSERT_TRUE(a.active());
    ASSERT_TRUE(a.marking()) << i;
  }
  a.OnPeerSample(true, false, 201 * kMs);
  EXPECT_TRUE(a.active());
  EXPECT_FALSE(a.marking());

  // A peer's mark is taken over without marking it back.
  a.OnPeerSample(false, true, 202 * kMs);
  EXPECT_FALSE(a.active());
  EXPECT_FALSE(a.marking());
  a.OnPeerSample(true, true, 203 * kMs);
  EXPECT_TRUE(a.active());
  EXPECT_FALSE(a.marking());
}

TEST(ActivationAgreement, ConnectedAfterFiftyOneSamplesAndFreshFor100Ms) {
  ActivationAgreement a;
  const int64_t t0 = 1000 * kMs;
  EXPECT_FALSE(a.Step(t0).stream);
  EXPECT_FALSE(a.PeerFresh(t0));
  for (uint32_t i = 1; i <= ActivationAgreement::kConnectSamples; ++i) {
    EXPECT_FALSE(a.OnPeerSample(false, false, t0 + i * kMs));
  }
  EXPECT_FALSE(a.ever_connected());
  EXPECT_FALSE(a.Step(t0 + 50 * kMs).stream);
  EXPECT_TRUE(a.OnPeerSample(false, false, t0 + 51 * kMs));
  EXPECT_FALSE(a.OnPeerSample(false, false, t0 + 52 * kMs));  // reported once
  const int64_t last = t0 + 52 * kMs;

  a.Activate(true);
  a.OnPeerSample(true, false, last);
  auto v = a.Step(last + ActivationAgreement::kStaleNs);
  EXPECT_TRUE(v.stream);
  EXPECT_TRUE(v.follow);
  EXPECT_EQ(v.event, Event::kNone);
  EXPECT_TRUE(a.PeerConnected(last + ActivationAgreement::kStaleNs));

  v = a.Step(last + ActivationAgreement::kStaleNs + 1);
  EXPECT_TRUE(v.stream);  // held where the target is
  EXPECT_FALSE(v.follow);
  EXPECT_EQ(v.event, Event::kPeerSilent);
  EXPECT_FALSE(a.active());
  EXPECT_TRUE(a.marking());
  EXPECT_FALSE(a.PeerConnected(last + ActivationAgreement::kStaleNs + 1));
  // Warned once while it stays stale; an activation meanwhile is undone
  // and warned again.
  EXPECT_EQ(a.Step(last + 200 * kMs).event, Event::kNone);
  a.Activate(true);
  EXPECT_EQ(a.Step(last + 201 * kMs).event, Event::kPeerSilent);
  EXPECT_FALSE(a.active());
  // Fresh again: stays deactivated until activated.
  a.OnPeerSample(false, false, last + 300 * kMs);
  v = a.Step(last + 300 * kMs);
  EXPECT_FALSE(v.follow);
  EXPECT_EQ(v.event, Event::kNone);
}

}  // namespace
