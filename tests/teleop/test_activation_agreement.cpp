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

// One connected site, call by call against scripted peer samples: each
// decision that the link's tests with a scripted peer judge, here with the
// state after every call.
struct Call {
  enum Op { kPeer, kStep, kActivate, kRelease, kGuard } op;
  int64_t at_ms;      // the time of a peer sample or a step
  bool peer_active;   // kPeer: what the sample shows
  bool peer_mark;
  Event event;        // kStep: the warning it gives
  const char* after;  // this site's sample afterwards: "T"/"F", then "P" while
                      // it marks, "W" while an activation waits, "-" else
};
Call Peer(int64_t at_ms, bool active, bool mark, const char* after) {
  return {Call::kPeer, at_ms, active, mark, Event::kNone, after};
}
Call Step(int64_t at_ms, Event event, const char* after) {
  return {Call::kStep, at_ms, false, false, event, after};
}
Call Do(Call::Op op, const char* after) { return {op, 0, false, false, Event::kNone, after}; }

struct Script {
  const char* name;
  std::vector<Call> calls;
};

std::vector<Script> Scripts() {
  const bool T = true, F = false;
  const auto on = Call::kActivate, off = Call::kRelease, guard = Call::kGuard;
  const Event none = Event::kNone;
  return {
      {"MarkRepeatsWhileThePeerShowsTheOldValue",
       {Do(on, "TP"), Peer(100, F, F, "TP"), Step(100, none, "TP"), Peer(150, F, F, "TP"),
        Step(150, none, "TP"), Peer(151, T, F, "T-"), Step(151, none, "T-")}},
      {"PeersMarksAreTakenOverAndNotSentBack",
       {Peer(100, F, T, "F-"), Peer(101, T, T, "T-"), Peer(102, T, T, "T-"),
        Step(102, none, "T-"), Peer(103, F, T, "F-"), Step(103, none, "F-"),
        Peer(104, F, F, "F-")}},
      {"AnUnmarkedSampleShowingActivatedChangesNothing",
       {Peer(100, T, F, "F-"), Step(100, none, "F-"), Peer(250, T, F, "F-"),
        Step(250, none, "F-")}},
      // Both sites mark, with different values: deactivation wins. True here
      // against the peer's false: this site gives in without marking.
      {"CrossingTrueHereAgainstTheFalseThere",
       {Do(on, "TP"), Peer(100, F, T, "F-"), Step(100, none, "F-"), Peer(101, F, F, "F-")}},
      // False here against the peer's true: this site keeps false and marks it
      // until the peer shows it, whichever came first.
      {"CrossingFalseHereAgainstTheTrueThere",
       {Do(on, "TP"), Peer(100, T, F, "T-"), Do(off, "FP"), Peer(101, T, T, "FP"),
        Step(101, none, "FP"), Peer(102, T, T, "FP"), Peer(103, T, F, "FP"),
        Peer(104, F, F, "F-")}},
      {"CrossingFalseHereAfterThePeersTrueMarkArrived",
       {Do(on, "TP"), Peer(100, T, F, "T-"), Peer(101, T, T, "T-"), Do(off, "FP"),
        Peer(102, T, T, "FP"), Peer(103, F, F, "F-")}},
      // A deactivation mark of the peer that this site took over: an
      // activation here waits until the mark ends (the peer saw this site's
      // false), or it would be taken for a crossing and lost at both sites.
      {"AnActivationWaitsForThePeersDeactivationMarkToEnd",
       {Do(on, "TP"), Peer(100, T, F, "T-"), Peer(101, F, T, "F-"), Do(on, "FW"),
        Peer(102, F, T, "FW"), Step(102, none, "FW"), Peer(150, F, T, "FW"),
        Peer(151, F, F, "TP"), Peer(152, T, F, "T-")}},
      {"AWaitingActivationIsMetByThePeersOwn",
       {Peer(100, F, T, "F-"), Do(on, "FW"), Peer(101, T, T, "T-")}},
      {"AGuardDropsAWaitingActivation",
       {Peer(100, F, T, "F-"), Do(on, "FW"), Do(guard, "F-"), Peer(101, F, F, "F-")}},
      {"AStalePeerDropsAWaitingActivation",
       {Peer(100, F, T, "F-"), Do(on, "FW"), Step(200, none, "FW"),
        Step(201, Event::kPeerSilent, "F-"), Peer(300, F, F, "F-")}},
      // The peer's older samples (sent before it saw the activation here)
      // show false and end this site's deactivation mark before the peer saw
      // it; the peer took the activation over and is left alone with it.
      {"AMarkAnsweredByOlderSamplesEndsEarly",
       {Do(on, "TP"), Do(off, "FP"), Peer(100, F, F, "F-"), Step(100, none, "F-")}},
      // That peer: activated with no mark anywhere while this site shows
      // false; 100 ms of that, and it deactivates too.
      {"ADisagreementWithoutMarksEndsAfter100Ms",
       {Peer(100, T, T, "T-"), Peer(101, F, F, "T-"), Step(101, none, "T-"),
        Peer(200, F, F, "T-"), Step(200, none, "T-"),
        Step(201, Event::kPeerDisagrees, "FP"), Peer(202, F, F, "F-")}},
      {"AMarkOnEitherSideIsNoDisagreement",
       {Peer(100, T, T, "T-"), Peer(101, F, T, "F-"), Do(on, "FW"), Peer(150, F, T, "FW"),
        Step(150, none, "FW"), Peer(151, F, F, "TP"), Step(151, none, "TP"),
        Peer(300, F, F, "TP"), Step(300, none, "TP")}},
      {"ADisagreementThatEndsRestartsItsTime",
       {Peer(100, T, T, "T-"), Peer(101, F, F, "T-"), Step(101, none, "T-"),
        Peer(150, T, F, "T-"), Step(150, none, "T-"), Peer(151, F, F, "T-"),
        Step(151, none, "T-"), Peer(250, F, F, "T-"), Step(250, none, "T-"),
        Step(251, Event::kPeerDisagrees, "FP")}},
      // The stale rule: a peer silent for more than 100 ms deactivates this
      // site, once; the coupling resumes only through an activation.
      {"AStalePeerDeactivates",
       {Do(on, "TP"), Peer(100, T, F, "T-"), Step(200, none, "T-"),
        Step(201, Event::kPeerSilent, "FP"), Step(202, none, "FP"), Peer(300, T, F, "FP"),
        Step(300, none, "FP"), Do(on, "TP"), Peer(301, T, F, "T-"), Step(301, none, "T-")}},
      // A guard of the step deactivates and marks it.
      {"AGuardDeactivatesAndMarks",
       {Do(on, "TP"), Peer(100, T, F, "T-"), Do(guard, "FP"), Peer(101, T, F, "FP"),
        Peer(102, F, F, "F-")}},
  };
}

std::string Shown(const ActivationAgreement& a) {
  return std::string(a.active() ? "T" : "F") + (a.marking() ? "P" : a.waiting() ? "W" : "-");
}

TEST(ActivationAgreement, OneSiteCallByCall) {
  for (const Script& script : Scripts()) {
    SCOPED_TRACE(script.name);
    ActivationAgreement a;
    // Connected: 51 samples of a peer that shows false, 1 ms apart.
    for (int64_t i = 1; i <= 51; ++i) a.OnPeerSample(false, false, i * kMs);
    ASSERT_TRUE(a.ever_connected());
    for (std::size_t k = 0; k < script.calls.size(); ++k) {
      const Call& c = script.calls[k];
      SCOPED_TRACE("call " + std::to_string(k));
      switch (c.op) {
        case Call::kPeer: a.OnPeerSample(c.peer_active, c.peer_mark, c.at_ms * kMs); break;
        case Call::kStep: {
          const auto v = a.Step(c.at_ms * kMs);
          EXPECT_TRUE(v.stream);
          EXPECT_EQ(v.event, c.event);
          EXPECT_EQ(v.follow, a.active() && v.event == Event::kNone);
          break;
        }
        case Call::kActivate: a.Activate(true); break;
        case Call::kRelease: a.Activate(false); break;
        case Call::kGuard: a.Deactivate(); break;
      }
      EXPECT_EQ(Shown(a), c.after);
    }
  }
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
