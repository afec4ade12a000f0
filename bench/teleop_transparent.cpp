// TransparentCartesianTeleopLAN with two pairs of simulated arms (hosted in
// this process) over one run, beside a bare SCHED_FIFO 1 ms loop measured
// over the same window.
//
//   teleop_transparent [seconds, default 60]
//
// Pair 1: a scripted hand sways the leader; the follower follows.
// Pair 0: wall trials. A wall is placed 1 mm into the follower, whose TCP is
//   then in contact; the contact instant is the first moment the simulator
//   reports a penetration. The feedback delay runs from there to the first
//   motion command the leader's box receives whose commanded velocity along
//   the wall normal has risen by 0.1 mm/s or more over the last command
//   before the contact (the contact force, fed back, pushes the leader's
//   virtual body away from the wall). A contact without feedback within
//   100 ms counts as 100 ms; a trial whose contact the simulator does not
//   report within 20 ms is left out (counted). The wall is then removed and
//   the pair settles before the next trial, alternating the wall's side.
//
// Figures (stdout, "name: value" only; progress on stderr):
//   transparent_lan_step_us_mean/_p99/_max: the duration of each pair's step
//     as the loop times it (both pairs);
//   transparent_lan_feedback_delay_ms_p50/_p99/_max over the wall trials;
//   transparent_lan_missed_periods: steps of the worse pair that started one
//     period or more after their tick (ticks inferred from the 1 ms grid);
//   raw_missed_periods: the same for the bare loop (SCHED_FIFO maximum, CPU 1,
//     the timer's own place), with how late it woke (raw_late_us_p99/_max:
//     the machine's noise over the run);
//   raw_one_robot_stream_us_mean/_p99 (baseline of the step's cost, same
//     window): a bare SCHED_FIFO loop every 10 ms reading a fifth arm's
//     states and streaming it one Cartesian command (a step does this for
//     both arms of its pair, besides its control law);
//   guard_push_*: afterwards, one pair of the LAN client on a bare 1 ms loop
//     while a hand drags the leader's first joint from 2.62 to 2.87 rad over
//     1 s (into its joint-limit guard's zone; the limit is 2.8), then holds it
//     there for 1 s: guard_push_refused_cycles, the cycles in which a robot
//     of the pair was streamed nothing (the steps run less the commands each
//     robot received, by their sequence numbers; target 0),
//     guard_push_pair_running (1: the pair still runs at the end),
//     guard_push_steps, guard_push_locked_cycles (cycles the guard held the
//     leader's pose unsafe) and guard_push_leader_q1_max_rad;
//   lan_stall_*: then a pair of its own, its loop held 300 ms while a hand
//     moves the leader at 20 mm/s (see MeasureLanStall): the peak pull on the
//     hand beside the pull the stall itself built (target: within 1.5x), and
//     the leader's body-TCP gap after it (target < 20 mm), beside the quiet
//     figures of the same run;
//   targets and verdicts: step mean < 30 us, step p99 < 100 us, feedback
//     delay p99 < 3 ms, missed <= 1.5 x raw + 5.
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "raw_robot.h"
#include "usage.h"
#include "sim/sim_box.h"
#include "sim/sim_hand_scripts.h"
#include "sim/sim_robot.h"
#include "teleop/client/transparent_lan_client.h"
#include "teleop/frame.h"
#include "teleop/transparent_cartesian_teleop_lan.h"

namespace {

using bench::kPeriodNs;
using bench::Mean;
using bench::NowNs;
using bench::Quantile;
constexpr int kTimerCpu = 1;
constexpr std::size_t kPairs = 2;

// ---- the steps' own timing, from the loop's observer ------------------------
std::array<bench::StepRecord, kPairs> g_steps;
std::atomic<bool> g_recording{false};

void OnStep(const char* /*class_tag*/, unsigned int idx, std::int64_t step_ns) {
  const std::int64_t end = NowNs();
  if (!g_recording.load(std::memory_order_relaxed) || idx >= kPairs) return;
  g_steps[idx].Add(end, step_ns);
}

// ---- feedback delay ---------------------------------------------------------
constexpr double kFeedbackRise = 1e-4;  // m/s along the normal

// Shared between the trial thread (main) and the leader box's listener.
struct FeedbackProbe {
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> contact_ns{0};  // 0: no contact seen yet
  std::atomic<std::int64_t> feedback_ns{0};
  std::atomic<double> last_velocity{0.0};  // along the normal, last command
  std::atomic<double> velocity_at_contact{0.0};
  std::atomic<double> normal_y{1.0};  // the wall normal is (0, normal_y, 0)

  // The leader box's command listener: the first command after the contact
  // whose velocity along the normal rose enough is the feedback.
  void OnLeaderCommand(const zul_msgs::msg::MotionCommands& cmd) {
    const auto& v = cmd.cartesian_commands().velocity();
    const double along = v[1] * normal_y.load(std::memory_order_relaxed);
    if (armed.load(std::memory_order_acquire)) {
      if (contact_ns.load(std::memory_order_acquire) != 0 &&
          feedback_ns.load(std::memory_order_relaxed) == 0 &&
          along - velocity_at_contact.load(std::memory_order_relaxed) >= kFeedbackRise) {
        feedback_ns.store(NowNs(), std::memory_order_release);
      }
    }
    last_velocity.store(along, std::memory_order_relaxed);
  }
};

constexpr std::int64_t kFeedbackWaitNs = 100 * kPeriodNs;

Eigen::Vector3d Pos(const oxbrin::sim::SimRobot& r) {
  const auto p = r.snapshot().tcp_pose;
  return {p[0], p[1], p[2]};
}

constexpr const char* kUsage =
    "usage: teleop_transparent [SECONDS]\n"
    "  TransparentCartesianTeleopLAN with two pairs of simulated arms in this\n"
    "  process for SECONDS (0 < SECONDS <= 86400, default 60), beside a bare\n"
    "  SCHED_FIFO loop.\n";

// The simulated arms: pair i is robots 2i (leader) and 2i+1 (follower).
struct Arms {
  std::array<oxbrin::sim::SimRobot*, 2 * kPairs> sims{};
  std::vector<std::pair<std::string, std::string>> pairs;
};

// The serial numbers of the arms start with this tag.
std::string ArmTag() { return "Tolva4s-TTLB" + std::to_string(::getpid()) + "x"; }

Arms AddArms(oxbrin::sim::SimBox& box) {
  Arms arms;
  const std::string tag = ArmTag();
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::string l = tag + std::to_string(2 * i), f = tag + std::to_string(2 * i + 1);
    arms.sims[2 * i] = &box.AddRobot(l);
    arms.sims[2 * i + 1] = &box.AddRobot(f);
    arms.pairs.emplace_back(l, f);
  }
  return arms;
}

// The teleoperation of every pair, started and engaged; null when refused.
std::unique_ptr<oxbrin::qev::TransparentCartesianTeleopLAN> StartTeleop(const Arms& arms) {
  bench::Progress("teleop_transparent: connecting two pairs of simulated arms ...");
  try {
    auto teleop = std::make_unique<oxbrin::qev::TransparentCartesianTeleopLAN>(
        arms.pairs, std::vector<std::string>{"127.0.0.1"});
    teleop->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    teleop->Start();
    for (unsigned int i = 0; i < kPairs; ++i) teleop->Engage(i, true);
    return teleop;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teleop_transparent: %s (real-time privileges?)\n", e.what());
    return nullptr;
  }
}

// Pair 1's hand: sways the leader 2 cm along x and z, 0.5 Hz.
void SwayLeader(oxbrin::sim::SimRobot& leader) {
  const Eigen::Vector3d from = Pos(leader);
  oxbrin::sim::SimHand hand;
  hand.stiffness = 3000.0;  // N/m: a hand, not a vice
  hand.tcp_path = [from](double t) {
    const double a = 0.02 * std::min(1.0, t);
    const double w = 2.0 * 3.141592653589793 * 0.5;
    return std::array<double, 7>{from.x() + a * std::sin(w * t),
                                 from.y(),
                                 from.z() + a * (1.0 - std::cos(w * t)),
                                 0,
                                 0,
                                 0,
                                 0};
  };
  leader.StartHand(hand);
}

// The wall trials' outcome.
struct Trials {
  std::vector<double> delays_ms;
  long no_feedback = 0;
  long no_contact = 0;
};

// One wall trial on the follower at the wall side `side` (+1 or -1).
void WallTrial(oxbrin::sim::SimRobot& follower, FeedbackProbe& probe, double side, Trials& t) {
  const Eigen::Vector3d n(0, side, 0);
  probe.armed = false;
  probe.normal_y = side;
  probe.contact_ns = 0;
  probe.feedback_ns = 0;
  probe.armed = true;
  const Eigen::Vector3d p = Pos(follower);
  oxbrin::sim::SimWall wall;
  const Eigen::Vector3d plane = p + 0.001 * n;  // the TCP 1 mm behind the plane
  wall.point = {plane.x(), plane.y(), plane.z()};
  wall.normal = {n.x(), n.y(), n.z()};
  follower.SetWall(wall);
  // The contact instant as the simulator reports it.
  const std::int64_t give_up = NowNs() + 20 * kPeriodNs;
  bool touched = false;
  while (NowNs() < give_up && !(touched = follower.snapshot().wall_depth > 0.0)) {
  }
  const std::int64_t contact = NowNs();
  if (!touched) {
    probe.armed = false;
    follower.ClearWall();
    ++t.no_contact;
    return;
  }
  probe.velocity_at_contact = probe.last_velocity.load();
  probe.contact_ns.store(contact, std::memory_order_release);
  const std::int64_t wait_until = contact + kFeedbackWaitNs;
  while (NowNs() < wait_until && probe.feedback_ns.load(std::memory_order_acquire) == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::int64_t fb = probe.feedback_ns.load(std::memory_order_acquire);
  probe.armed = false;
  follower.ClearWall();
  // A contact without feedback counts as the whole wait.
  if (fb == 0) ++t.no_feedback;
  t.delays_ms.push_back(static_cast<double>((fb == 0 ? wait_until : fb) - contact) / 1e6);
}

// Wall trials on the follower, alternating the wall's side, each after the
// pair settled, until `end` leaves no room for one more.
Trials RunWallTrials(std::chrono::steady_clock::time_point end, oxbrin::sim::SimRobot& follower,
                     FeedbackProbe& probe) {
  Trials t;
  double side = 1.0;
  while (std::chrono::steady_clock::now() + std::chrono::milliseconds(450) < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
    WallTrial(follower, probe, side, t);
    side = -side;
  }
  return t;
}

// A LAN client of its own on a pair of simulated arms, initialised, started
// and engaged; the caller steps it.
std::unique_ptr<oxbrin::qev_client::TransparentLANClient> EngagedLanClient(
    const oxbrin::sim::SimRobot& leader, const oxbrin::sim::SimRobot& follower) {
  auto client = std::make_unique<oxbrin::qev_client::TransparentLANClient>(
      leader.serial_number(), follower.serial_number(),
      std::vector<std::string>{"127.0.0.1"});
  client->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
  client->Start();
  client->Engage(true);
  return client;
}

// ---- the push into the joint limit -----------------------------------------
constexpr double kPushFromRad = 2.62;  // the edge of the guard's zone (limit 2.8)
constexpr double kPushToRad = 2.87;

// One pair of the LAN client stepped by a bare 1 ms loop (SCHED_FIFO where
// allowed) that can be held between two steps, counting the steps it runs
// while counting is on.
class PushLoop {
 public:
  explicit PushLoop(oxbrin::qev_client::TransparentLANClient& client)
      : client_(client),
        loop_(sched_get_priority_max(SCHED_FIFO) - 1, -1, kPeriodNs, [this] { Body(); }) {
    loop_.Start(NowNs() + kPeriodNs, /*require_fifo=*/false);
  }
  // Holds the loop between two steps, returning once no step runs (and
  // counting no more).
  void Hold() {
    held_ = true;
    const long seen = held_ticks_.load();
    const std::int64_t give_up = NowNs() + 5000 * kPeriodNs;
    while (held_ticks_.load() == seen && NowNs() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    counting_ = false;
  }
  // Releases the loop, counting from its next step on when `count`.
  void Release(bool count) {
    counting_ = count;
    held_ = false;
  }
  void Stop() { loop_.Stop(); }
  long steps() const { return steps_.load(); }
  long locked() const { return locked_.load(); }

 private:
  void Body() {
    if (held_.load()) {
      ++held_ticks_;  // a tick that saw the hold runs no step
      return;
    }
    try {
      client_.Step();
    } catch (const std::exception&) {
      // the client logs its failures; a cycle that streamed nothing shows in the count
    }
    if (!counting_.load(std::memory_order_relaxed)) return;
    ++steps_;
    if (!client_.leader_side().pose_safe) ++locked_;
  }

  oxbrin::qev_client::TransparentLANClient& client_;
  std::atomic<bool> held_{false}, counting_{false};
  std::atomic<long> held_ticks_{0}, steps_{0}, locked_{0};
  bench::FifoLoop loop_;  // last: stopped before the members it uses go
};

// The sequence number of the last command a simulated arm received, once no
// more arrive for 50 ms (commands on their way land first; at most 5 s).
std::uint64_t SettledSequence(const oxbrin::sim::SimRobot& arm) {
  std::uint64_t seq = arm.last_motion_command().sequence_num();
  std::int64_t still_since = NowNs();
  const std::int64_t give_up = still_since + 5000 * kPeriodNs;
  while (NowNs() - still_since < 50 * kPeriodNs && NowNs() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint64_t now = arm.last_motion_command().sequence_num();
    if (now != seq) {
      seq = now;
      still_since = NowNs();
    }
  }
  return seq;
}

struct GuardPush {
  bool ran = false;
  long steps = 0, locked = 0, refused = 0;
  bool running = false;
  double q1_max = NAN;
};

// The push into the joint limit with a pair of arms of its own: both start
// with the first joint at the edge of the guard's zone; a hand drags the
// leader's into the zone and holds it there. The steps are counted between
// two holds of the loop, each after the commands on their way have landed,
// against the commands each arm received meanwhile.
GuardPush MeasureGuardPush(oxbrin::sim::SimBox& box, const std::string& tag) {
  GuardPush g;
  oxbrin::sim::SimRobot& leader = box.AddRobot(tag + "g0");
  oxbrin::sim::SimRobot& follower = box.AddRobot(tag + "g1");
  std::vector<double> q0 = leader.snapshot().q;
  q0[0] = kPushFromRad;
  leader.SetJointPositions(q0);
  follower.SetJointPositions(q0);
  bench::Progress("teleop_transparent: the push into the joint limit ...");
  try {
    const auto engaged = EngagedLanClient(leader, follower);
    oxbrin::qev_client::TransparentLANClient& client = *engaged;
    PushLoop loop(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.Hold();
    const std::uint64_t leader_from = SettledSequence(leader);
    const std::uint64_t follower_from = SettledSequence(follower);
    std::vector<double> q_to = leader.snapshot().q;
    q_to[0] = kPushToRad;
    std::vector<double> q_from = q_to;
    q_from[0] = kPushFromRad;
    leader.StartHand(oxbrin::sim::MakeJointWaypointHand({0.0, 1.0}, {q_from, q_to}, q_to.size()));
    loop.Release(/*count=*/true);
    // The push, then as long again held at its end.
    double q1_max = -10.0;
    const std::int64_t end = NowNs() + 2000 * kPeriodNs;
    while (NowNs() < end) {
      q1_max = std::max(q1_max, leader.snapshot().q[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loop.Hold();
    const std::uint64_t leader_to = SettledSequence(leader);
    const std::uint64_t follower_to = SettledSequence(follower);
    leader.StopHand();
    g.steps = loop.steps();
    g.locked = loop.locked();
    const long streamed =
        static_cast<long>(std::min(leader_to - leader_from, follower_to - follower_from));
    g.refused = std::max(0L, g.steps - streamed);
    g.running = client.running();
    g.q1_max = q1_max;
    g.ran = true;
    loop.Stop();
    client.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teleop_transparent: the push into the joint limit: %s\n", e.what());
  }
  box.RemoveRobot(leader.serial_number());
  box.RemoveRobot(follower.serial_number());
  return g;
}

// ---- a stall of the loop under a hand ---------------------------------------
constexpr double kStallHandStiffness = 3000.0;  // N/m
constexpr double kStallHandSpeed = 0.02;        // m/s, along world +y
constexpr std::int64_t kStallNs = 300 * kPeriodNs;

// One pair of the LAN client stepped by a 1 ms loop (SCHED_FIFO where
// allowed) that tells each step its tick, as the pair's scheduler does, and
// can be held up once for kStallNs: the missed ticks then run back to back.
// Records the largest distance between the leader's body and its TCP.
class StallLoop {
 public:
  explicit StallLoop(oxbrin::qev_client::TransparentLANClient& client)
      : client_(client),
        loop_(sched_get_priority_max(SCHED_FIFO) - 1, -1, kPeriodNs,
              [this](std::int64_t tick) { Body(tick); }) {
    loop_.Start(NowNs() + kPeriodNs, /*require_fifo=*/false);
  }
  void Stall() { stall_ = true; }
  // When the held step ran again (0: not yet).
  std::int64_t resumed_ns() const { return resumed_ns_.load(); }
  double TakeMaxGap() { return max_gap_.exchange(0.0); }
  void Stop() { loop_.Stop(); }

 private:
  void Body(std::int64_t tick) {
    if (stall_.exchange(false)) {
      bench::SleepUntilNs(NowNs() + kStallNs);
      resumed_ns_ = NowNs();
    }
    try {
      client_.Step(oxbrin::qev::rt::StepTime::ForTick(tick));
    } catch (const std::exception&) {
      // the client logs its failures
    }
    const auto& l = client_.leader_side();
    const double gap = (l.vb_states.pos - l.tcp_pos).norm();
    if (gap > max_gap_.load(std::memory_order_relaxed)) max_gap_ = gap;
  }

  oxbrin::qev_client::TransparentLANClient& client_;
  std::atomic<bool> stall_{false};
  std::atomic<std::int64_t> resumed_ns_{0};
  std::atomic<double> max_gap_{0.0};
  bench::FifoLoop loop_;  // last: stopped before the members it uses go
};

struct LanStall {
  bool ran = false;
  double quiet_n = NAN, stall_n = NAN, peak_n = NAN, least_n = NAN;
  double quiet_gap_mm = NAN, gap_mm = NAN;
  bool running = false;
};

// The stall with a pair of arms of its own: a hand moves the leader along
// world +y at 20 mm/s; after 0.5 s the pair's loop is held 300 ms. Every
// 1 ms the hand's point, the leader's TCP and its measured external force
// (the hand's pull, world frame) are sampled. From the stall until 1 s after
// it: the peak pull (lan_stall_feedback_peak_n) beside the pull the hand's
// spring built during the stall (stiffness x how far the hand got ahead of
// the TCP, lan_stall_feedback_stall_n), and the largest distance between
// the leader's body and its TCP (lan_stall_body_tcp_gap_mm); the quiet
// figures are the same over the 0.3 s before the stall.
LanStall MeasureLanStall(oxbrin::sim::SimBox& box, const std::string& tag) {
  LanStall r;
  oxbrin::sim::SimRobot& leader = box.AddRobot(tag + "t0");
  oxbrin::sim::SimRobot& follower = box.AddRobot(tag + "t1");
  bench::Progress("teleop_transparent: a 0.3 s stall under a moving hand ...");
  std::atomic<double> point{0.0};  // the hand's, along +y; outlives the hand
  try {
    const auto engaged = EngagedLanClient(leader, follower);
    oxbrin::qev_client::TransparentLANClient& client = *engaged;
    StallLoop loop(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto from = leader.snapshot().tcp_pose;
    oxbrin::sim::SimHand hand;
    hand.stiffness = kStallHandStiffness;
    hand.tcp_path = [&point, from](double t) {
      point = kStallHandSpeed * t;
      return std::array<double, 7>{from[0], from[1] + kStallHandSpeed * t, from[2], 0, 0, 0, 0};
    };
    struct Sample {
      std::int64_t t;
      double ahead, pull;
    };
    std::vector<Sample> samples;
    samples.reserve(4000);
    std::mutex samples_mutex;
    bench::FifoLoop sampler(sched_get_priority_max(SCHED_FIFO) - 2, -1, kPeriodNs, [&] {
      const oxbrin::sim::SimSnapshot snap = leader.snapshot();
      const Eigen::Quaterniond q(snap.tcp_pose[3], snap.tcp_pose[4], snap.tcp_pose[5],
                                 snap.tcp_pose[6]);
      const auto& w = snap.ext_wrench_in_tcp_raw;
      const double pull = (q.normalized() * Eigen::Vector3d(w[0], w[1], w[2]))[1];
      const double ahead = point.load() - (snap.tcp_pose[1] - from[1]);
      std::lock_guard<std::mutex> lock(samples_mutex);
      if (samples.size() < samples.capacity()) samples.push_back({NowNs(), ahead, pull});
    });
    sampler.Start(NowNs() + kPeriodNs, /*require_fifo=*/false);
    leader.StartHand(hand);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.quiet_gap_mm = 1e3 * loop.TakeMaxGap();
    const std::int64_t stalled = NowNs();
    loop.Stall();
    const std::int64_t give_up = stalled + 5000 * kPeriodNs;
    while (loop.resumed_ns() == 0 && NowNs() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::int64_t resumed = loop.resumed_ns();
    loop.TakeMaxGap();
    bench::SleepUntilNs(resumed + 1000 * kPeriodNs);
    r.gap_mm = 1e3 * loop.TakeMaxGap();
    sampler.Stop();
    leader.StopHand();
    double quiet = 0.0, spring = 0.0, peak = -INFINITY, least = INFINITY;
    for (const Sample& x : samples) {
      if (x.t >= stalled - 300 * kPeriodNs && x.t < stalled) quiet = std::max(quiet, x.pull);
      if (x.t >= stalled && x.t <= resumed) spring = std::max(spring, kStallHandStiffness * x.ahead);
      if (x.t >= stalled && x.t <= resumed + 1000 * kPeriodNs) {
        peak = std::max(peak, x.pull);
        least = std::min(least, x.pull);
      }
    }
    r.quiet_n = quiet;
    r.stall_n = spring;
    r.peak_n = peak;
    r.least_n = least;
    r.running = client.running() && resumed != 0;
    r.ran = true;
    loop.Stop();
    client.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teleop_transparent: the stall: %s\n", e.what());
  }
  leader.StopHand();
  box.RemoveRobot(leader.serial_number());
  box.RemoveRobot(follower.serial_number());
  return r;
}

void ReportLanStall(FILE* out, const LanStall& r) {
  if (!r.ran) return;
  std::fprintf(out, "lan_stall_pair_running: %d\n", r.running ? 1 : 0);
  std::fprintf(out, "lan_quiet_feedback_max_n: %.2f\n", r.quiet_n);
  std::fprintf(out, "lan_stall_feedback_stall_n: %.2f\n", r.stall_n);
  std::fprintf(out, "lan_stall_feedback_peak_n: %.2f\n", r.peak_n);
  std::fprintf(out, "lan_stall_feedback_least_n: %.2f\n", r.least_n);
  std::fprintf(out, "lan_quiet_body_tcp_gap_mm: %.2f\n", r.quiet_gap_mm);
  std::fprintf(out, "lan_stall_body_tcp_gap_mm: %.2f\n", r.gap_mm);
  std::fprintf(out, "target_lan_stall_feedback_peak_n: %.2f\n", 1.5 * r.stall_n);
  std::fprintf(out, "lan_stall_feedback_peak_verdict: %s\n",
               r.running ? bench::Verdict(r.peak_n, 1.5 * r.stall_n) : "fail");
  std::fprintf(out, "target_lan_stall_body_tcp_gap_mm: 20\n");
  std::fprintf(out, "lan_stall_body_tcp_gap_verdict: %s\n",
               r.running ? bench::Verdict(r.gap_mm, 20.0) : "fail");
}

void ReportGuardPush(FILE* out, const GuardPush& push) {
  if (!push.ran) return;
  std::fprintf(out, "guard_push_steps: %ld\n", push.steps);
  std::fprintf(out, "guard_push_locked_cycles: %ld\n", push.locked);
  std::fprintf(out, "guard_push_refused_cycles: %ld\n", push.refused);
  std::fprintf(out, "guard_push_pair_running: %d\n", push.running ? 1 : 0);
  std::fprintf(out, "guard_push_leader_q1_max_rad: %.4f\n", push.q1_max);
  std::fprintf(out, "target_guard_push_refused_cycles: 0\n");
  std::fprintf(out, "guard_push_verdict: %s\n", push.refused == 0 && push.running ? "pass" : "fail");
}

void ReportFigures(FILE* out, double seconds, bool running, const Trials& trials,
                   const std::vector<std::int64_t>& raw_starts,
                   const std::vector<std::int64_t>& solo_costs) {
  std::vector<double> step_us;
  std::array<long, kPairs> missed{};
  std::size_t samples = 0;
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::vector<std::int64_t> costs = g_steps[i].costs();
    samples += costs.size();
    for (const std::int64_t c : costs) step_us.push_back(static_cast<double>(c) / 1000.0);
    missed[i] = bench::MissedPeriods(g_steps[i].starts());
  }
  const long lan_missed = *std::max_element(missed.begin(), missed.end());
  // How late the bare loop woke (machine noise of this run).
  const std::vector<std::int64_t> raw_late = bench::LatenessOnGrid(raw_starts);
  const long raw_missed = bench::LatePeriods(raw_late);
  const bench::Summary late = bench::Summarise(raw_late, 1000.0);
  const bench::Summary step = bench::Summarise(step_us);
  const bench::Summary delay = bench::Summarise(trials.delays_ms);
  const double step_mean = Mean(step_us);
  const double step_p99 = Quantile(step_us, 0.99);
  const double delay_p99 = Quantile(trials.delays_ms, 0.99);
  const double missed_bar = 1.5 * static_cast<double>(raw_missed) + 5.0;

  std::fprintf(out, "seconds: %.1f\n", seconds);
  std::fprintf(out, "pairs: %zu\n", kPairs);
  std::fprintf(out, "pairs_running_at_end: %s\n", running ? "yes" : "no");
  std::fprintf(out, "transparent_lan_step_samples: %zu\n", samples);
  std::fprintf(out, "transparent_lan_step_us_mean: %.2f\n", step_mean);
  std::fprintf(out, "transparent_lan_step_us_p99: %.2f\n", step_p99);
  std::fprintf(out, "transparent_lan_step_us_max: %.2f\n", step.max);
  std::fprintf(out, "raw_one_robot_stream_samples: %zu\n", solo_costs.size());
  std::fprintf(out, "raw_one_robot_stream_us_mean: %.2f\n", Mean(solo_costs) / 1000.0);
  std::fprintf(out, "raw_one_robot_stream_us_p99: %.2f\n", Quantile(solo_costs, 0.99) / 1000.0);
  std::fprintf(out, "transparent_lan_feedback_trials: %zu\n", trials.delays_ms.size());
  std::fprintf(out, "transparent_lan_feedback_missing: %ld\n", trials.no_feedback);
  std::fprintf(out, "transparent_lan_feedback_no_contact: %ld\n", trials.no_contact);
  std::fprintf(out, "transparent_lan_feedback_delay_ms_p50: %.3f\n", Quantile(trials.delays_ms, 0.5));
  std::fprintf(out, "transparent_lan_feedback_delay_ms_p99: %.3f\n", delay_p99);
  std::fprintf(out, "transparent_lan_feedback_delay_ms_max: %.3f\n", delay.max);
  for (std::size_t i = 0; i < kPairs; ++i) {
    std::fprintf(out, "transparent_lan_missed_periods_pair%zu: %ld\n", i, missed[i]);
  }
  std::fprintf(out, "transparent_lan_missed_periods: %ld\n", lan_missed);
  std::fprintf(out, "raw_samples: %zu\n", raw_starts.size());
  std::fprintf(out, "raw_missed_periods: %ld\n", raw_missed);
  std::fprintf(out, "raw_late_us_p99: %.1f\n", raw_late.empty() ? NAN : late.p99);
  std::fprintf(out, "raw_late_us_max: %.1f\n", late.max);
  std::fprintf(out, "target_transparent_lan_step_us_mean: 30\n");
  std::fprintf(out, "transparent_lan_step_us_mean_verdict: %s\n",
               step_mean < 30.0 ? "pass" : "fail");
  std::fprintf(out, "target_transparent_lan_step_us_p99: 100\n");
  std::fprintf(out, "transparent_lan_step_us_p99_verdict: %s\n",
               step_p99 < 100.0 ? "pass" : "fail");
  std::fprintf(out, "target_transparent_lan_feedback_delay_ms_p99: 3\n");
  std::fprintf(out, "transparent_lan_feedback_delay_ms_p99_verdict: %s\n",
               !trials.delays_ms.empty() && delay_p99 < 3.0 ? "pass" : "fail");
  std::fprintf(out, "target_transparent_lan_missed_periods: %.1f\n", missed_bar);
  std::fprintf(out, "transparent_lan_missed_periods_verdict: %s\n",
               bench::Verdict(static_cast<double>(lan_missed), missed_bar));
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  double seconds = 60.0;
  if (argc > 2 ||
      (argc == 2 && (!bench::ReadNumber(argv[1], 0.0, 86400.0, &seconds) || !(seconds > 0)))) {
    return bench::UsageError(kUsage);
  }
  FILE* out = bench::TakeStdoutForFigures();
  mlockall(MCL_CURRENT | MCL_FUTURE);
  spdlog::set_level(spdlog::level::warn);

  const std::size_t capacity = static_cast<std::size_t>(seconds * 1000.0) + 2000;
  for (auto& r : g_steps) r.Reset(capacity);
  oxbrin::qev::frame::SetStepObserver(&OnStep);

  oxbrin::sim::SimOptions options;
  options.interface_whitelist = {"127.0.0.1"};
  oxbrin::sim::SimBox box(options);
  const Arms arms = AddArms(box);
  const std::string solo_sn = ArmTag() + "s";
  box.AddRobot(solo_sn);
  oxbrin::sim::SimRobot& leader0 = *arms.sims[0];
  oxbrin::sim::SimRobot& follower0 = *arms.sims[1];
  oxbrin::sim::SimRobot& leader1 = *arms.sims[2];
  std::unique_ptr<oxbrin::qev::TransparentCartesianTeleopLAN> teleop = StartTeleop(arms);
  if (!teleop) return 1;
  FeedbackProbe probe;
  leader0.SetMotionCommandHook(
      [&probe](const zul_msgs::msg::MotionCommands& cmd) { probe.OnLeaderCommand(cmd); });
  SwayLeader(leader1);
  const std::unique_ptr<oxbrin::zul::Robot> solo =
      bench::BringUpSoloRobot(solo_sn, bench::RawCommand::kCartesian);
  bench::RawStreamer streamer(*solo, bench::RawCommand::kCartesian, capacity);
  if (!streamer.Start()) {
    std::fprintf(stderr, "teleop_transparent: SCHED_FIFO refused for the baseline streamer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The bare loop wakes half a period away from the timer on the timer's CPU.
  bench::BareFifoLoop raw(capacity, kTimerCpu, NowNs() + kPeriodNs / 2);
  if (!raw.Start()) {
    std::fprintf(stderr, "teleop_transparent: SCHED_FIFO refused for the bare loop\n");
    return 1;
  }
  bench::Progress(
      "teleop_transparent: %.1f s with two pairs: pair 0 wall trials, pair 1 swayed ...", seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_recording = true;
  raw.Record(true);
  streamer.Record(true);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  const Trials trials = RunWallTrials(end, follower0, probe);
  std::this_thread::sleep_until(end);
  g_recording = false;
  raw.Record(false);
  streamer.Record(false);
  raw.Finish();
  const std::vector<std::int64_t> solo_costs = streamer.Finish();
  leader0.SetMotionCommandHook(nullptr);
  leader1.StopHand();

  // Whether the pairs still ran at the end (a robot that faulted stops its pair).
  bool running = true;
  for (unsigned int i = 0; i < kPairs; ++i) running = running && !teleop->stopped(i);
  teleop.reset();
  oxbrin::qev::frame::SetStepObserver(nullptr);
  const GuardPush push = MeasureGuardPush(box, ArmTag());
  const LanStall stall = MeasureLanStall(box, ArmTag());
  ReportFigures(out, seconds, running, trials, raw.wakes_ns(), solo_costs);
  ReportGuardPush(out, push);
  ReportLanStall(out, stall);
  return 0;
}
