// The transparent WAN client with both sites of one pair in this process
// (leader site the TCP server, follower site the client, on 127.0.0.1), each
// with its own simulated arm, engaged, the leader swayed by a scripted hand.
//
//   transparent_wan [seconds, default 20]
//   transparent_wan --leader-site LEADER_SN FOLLOWER_SN PORT   (its own child)
//
// Each site's step runs in a 1 ms loop of its own (SCHED_FIFO where allowed).
// Figures (stdout, "name: value" only; progress on stderr):
//   wan_step_us_mean/_p99: the duration of both sites' steps;
//   raw_step_us_mean/_p99 (baseline, the leader's loop, same cycles, taking
//     turns with the step at running first): reading a third arm's states and
//     streaming it one Cartesian command, the robot calls every step makes,
//     without the control law or the link; raw_baseline_stopped: 1 when
//     that arm's box stopped real-time motion (its calls failed) and the
//     baseline ended early;
//   wan_loopback_delay_ms_p50/_p99: the peer delay the supervision measures
//     every cycle (system-clock milliseconds, both sites);
//   raw_stream_delay_ms_p50/_p99 (baseline, same run, before the clients):
//     the same measure over a bare pair of link ends written every 1 ms;
//   wan_disengage_ms: from the leader site's end to the follower's
//     disengagement; expected_disengage_ms (baseline): the silent cycles the
//     delay average of the moment needed to pass the limit;
//   targets and verdicts: step mean < 30 us, loopback delay p99 < 3 ms.
//
// Then the leader's site runs in a process of its own (this program again,
// started with --leader-site), its client stepped by a 1 ms loop of its own,
// beside a new pair of arms; the follower site stays here. A scripted hand
// pulls the leader's arm at 60 mm/s throughout. The arms are watched every
// 1 ms: their TCP, its speed from the simulator's joint speeds (through the
// arm's kinematics, so a late tick of a loaded machine shows no false
// speed), and each box's commands as received.
//   Stall: the leader site's process is stopped for 0.3 s (SIGSTOP, then
//     SIGCONT; its loop then runs every missed step back to back). From the
//     stop until 1 s after the process went on:
//     stall_follower_peak_speed_mps, the follower's fastest TCP speed, beside
//     stall_follower_speed_limit_mps, the arm's TCP speed limit as its
//     limiter derives it from the joints' limits (of which
//     stall_follower_command_bound_mps may be commanded);
//     stall_follower_peak_joint_speed_share: the largest joint speed over
//     that joint's limit (1: the arm's overspeed stop);
//     stall_follower_running: 1 when the follower site still runs (no fault);
//     stall_follower_travel_mm beside stall_leader_travel_mm: the TCPs' paths;
//     stall_follower_max_step_mm: as wan_kill_follower_max_step_mm below.
//   Kill: with the machine busy (a spinning thread per CPU), the leader site's
//     process is killed (SIGKILL) 0.5 s after the hand turned round.
//     wan_kill_follower_max_step_mm: the largest step between two commands
//     the follower's box received (per command numbered: one lost on the
//     way counts), from the load's start until the follower holds, beside
//     wan_kill_limiter_bound_mm, the farthest the follower's limiter lets one
//     command move (one period at its bound);
//     wan_kill_follower_travel_mm: the follower's TCP path from the kill
//     until it holds (disengaged and within 0.05 mm for 100 ms), and
//     wan_kill_hold_ms, the time to that hold.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "usage.h"
#include "mw_test_util.h"
#include "wan_test_util.h"
#include "sim/sim_box.h"
#include "sim/sim_kinematics.h"
#include "sim/sim_robot.h"
#include "teleop/client/transparent_wan_client.h"
#include "teleop/rt/command_limiter.h"
#include "tests/common/child_process.h"

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::TransparentWANClient;

using bench::Mean;
using bench::NowNs;
using bench::Quantile;

constexpr const char* kUsage =
    "usage: transparent_wan [SECONDS]\n"
    "  Both sites of one transparent WAN pair in this process on loopback, with\n"
    "  simulated arms, for SECONDS (0 < SECONDS <= 3600, default 20): the step's\n"
    "  cost, the delay the supervision measures, a stalled and a killed leader site.\n";

std::int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A 1 ms loop on a thread of its own (SCHED_FIFO below the maximum where
// allowed) calling `body` until stopped.
std::unique_ptr<bench::FifoLoop> StartLoop(std::function<void()> body) {
  auto loop = std::make_unique<bench::FifoLoop>(sched_get_priority_max(SCHED_FIFO) - 1, -1,
                                                bench::kPeriodNs, std::move(body));
  loop->Start(NowNs(), /*require_fifo=*/false);
  return loop;
}

// The same for a client's step, told its tick as the pair's scheduler tells
// it: after a stall the missed ticks run back to back, each with its time.
std::unique_ptr<bench::FifoLoop> StartStepLoop(TransparentWANClient& client) {
  auto loop = std::make_unique<bench::FifoLoop>(
      sched_get_priority_max(SCHED_FIFO) - 1, -1, bench::kPeriodNs,
      [&client](std::int64_t tick_ns) { client.Step(oxbrin::qev::rt::StepTime::ForTick(tick_ns)); });
  loop->Start(NowNs(), /*require_fifo=*/false);
  return loop;
}

// The per-cycle delay of the newest sample at a link end, as the
// supervision measures it, over `seconds` of 1 ms writes both ways.
std::vector<double> BareStreamDelays(uint32_t port, double seconds) {
  DataStreamOverWAN a(0, oxbrin::test::LoopbackSite(true, port));
  DataStreamOverWAN b(0, oxbrin::test::LoopbackSite(false, port));
  std::vector<double> delays;
  std::int64_t last_a = 0, last_b = 0;
  bool linked = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::int64_t end_ns = 0;
  const auto loop = StartLoop([&] {
    DataStreamOverWAN::Data d;
    d.milliseconds_since_epoch(EpochMs());
    a.WriteDataToTripleBufAndPub(d);
    b.WriteDataToTripleBufAndPub(d);
    if (const auto* s = a.SubDataFromTripleBuf()) last_a = s->milliseconds_since_epoch();
    if (const auto* s = b.SubDataFromTripleBuf()) last_b = s->milliseconds_since_epoch();
    if (!linked && last_a != 0 && last_b != 0) {
      linked = true;
      end_ns = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    }
    if (linked && NowNs() < end_ns) {
      const std::int64_t now = EpochMs();
      delays.push_back(static_cast<double>(now - last_a));
      delays.push_back(static_cast<double>(now - last_b));
    }
  });
  while (!(linked && NowNs() >= end_ns) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  loop->Stop();
  return delays;
}

// Both sites of one pair on loopback, each with its simulated arm, and a
// third arm for the raw calls' baseline, enabled in real-time Cartesian mode.
struct Sites {
  oxbrin::sim::SimBox box;
  oxbrin::sim::SimRobot* leader_arm = nullptr;
  std::shared_ptr<DataStreamOverWAN> leader_stream, follower_stream;
  std::unique_ptr<TransparentWANClient> L, F;
  std::unique_ptr<oxbrin::zul::Robot> raw;

  explicit Sites(const oxbrin::sim::SimOptions& options) : box(options) {
    const std::string tag = std::to_string(::getpid());
    const std::string leader_sn = "Tolva4s-bwl" + tag, follower_sn = "Tolva4s-bwf" + tag,
                      raw_sn = "Tolva4s-bwr" + tag;
    leader_arm = &box.AddRobot(leader_sn);
    box.AddRobot(follower_sn);
    box.AddRobot(raw_sn);
    const uint32_t port = oxbrin::test::FreeTcpPorts(1);
    const oxbrin::qev::NetworkCfg leader_cfg = oxbrin::test::LoopbackSite(true, port);
    const oxbrin::qev::NetworkCfg follower_cfg = oxbrin::test::LoopbackSite(false, port);
    leader_stream = std::make_shared<DataStreamOverWAN>(0, leader_cfg);
    follower_stream = std::make_shared<DataStreamOverWAN>(0, follower_cfg);
    L = std::make_unique<TransparentWANClient>(std::make_pair(leader_sn, follower_sn), 0,
                                               leader_stream,
                                               oxbrin::qev::Role::WAN_TELEOP_LEADER, leader_cfg);
    F = std::make_unique<TransparentWANClient>(std::make_pair(leader_sn, follower_sn), 0,
                                               follower_stream,
                                               oxbrin::qev::Role::WAN_TELEOP_FOLLOWER, follower_cfg);
    raw = std::make_unique<oxbrin::zul::Robot>(raw_sn, std::vector<std::string>{"127.0.0.1"},
                                               false, false);
    L->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    F->Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    raw->Enable();
    for (int i = 0; i < 200 && !raw->operational(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    raw->SwitchMode(oxbrin::zul::Mode::RT_CARTESIAN_MOTION_FORCE);
    L->Start();
    F->Start();
  }
};

// What each site's loop records while recording is on: its steps'
// durations (us), the raw calls' durations (us, the leader's loop) and the
// peer delays (ms).
struct Records {
  explicit Records(std::size_t capacity) : capacity(capacity) {
    l_step.reserve(capacity);
    f_step.reserve(capacity);
    l_raw.reserve(capacity);
    delays.reserve(2 * capacity);
    f_delays.reserve(capacity);
  }
  std::size_t capacity;
  std::vector<double> l_step, f_step, l_raw, delays, f_delays;
  std::atomic<bool> on{false};
  std::atomic<bool> raw_stopped{false};  // the baseline arm's calls failed
};

// The leader site's loop: the step and the raw calls take turns at running
// first after the wake (caches cooled by whatever ran meanwhile).
std::unique_ptr<bench::FifoLoop> StartLeaderLoop(Sites& s, Records& r) {
  oxbrin::zul::RobotStates raw_states;
  s.raw->states(raw_states);
  std::array<double, 7> raw_pose{};
  for (int i = 0; i < 7; ++i) raw_pose[i] = raw_states.tcp_pose[i];
  auto loop = std::make_unique<bench::FifoLoop>(
      sched_get_priority_max(SCHED_FIFO) - 1, -1, bench::kPeriodNs,
      [&s, &r, raw_states, raw_pose, step_first = true](std::int64_t tick_ns) mutable {
    std::int64_t step_ns = 0, raw_ns = 0;
    for (int part = 0; part < 2; ++part) {
      const std::int64_t t0 = NowNs();
      if ((part == 0) == step_first) {
        s.L->Step(oxbrin::qev::rt::StepTime::ForTick(tick_ns));
        step_ns = NowNs() - t0;
      } else if (!r.raw_stopped.load(std::memory_order_relaxed)) {
        // A loaded machine may hold the baseline arm's heartbeat up until its
        // box stops real-time motion: the baseline ends there, the run goes on.
        try {
          s.raw->states(raw_states);
          s.raw->StreamCartesianMotionForce(raw_pose);
        } catch (const std::exception&) {
          r.raw_stopped = true;
        }
        raw_ns = NowNs() - t0;
      }
    }
    step_first = !step_first;
    if (r.on.load(std::memory_order_relaxed) && r.l_step.size() < r.capacity) {
      r.l_step.push_back(step_ns * 1e-3);
      if (!r.raw_stopped.load(std::memory_order_relaxed)) r.l_raw.push_back(raw_ns * 1e-3);
      r.delays.push_back(static_cast<double>(EpochMs() - s.L->peer_timestamp_ms()));
    }
  });
  loop->Start(NowNs(), /*require_fifo=*/false);
  return loop;
}

std::unique_ptr<bench::FifoLoop> StartFollowerLoop(Sites& s, Records& r) {
  auto loop = std::make_unique<bench::FifoLoop>(
      sched_get_priority_max(SCHED_FIFO) - 1, -1, bench::kPeriodNs, [&s, &r](std::int64_t tick_ns) {
    const std::int64_t t0 = NowNs();
    s.F->Step(oxbrin::qev::rt::StepTime::ForTick(tick_ns));
    const std::int64_t t1 = NowNs();
    if (r.on.load(std::memory_order_relaxed) && r.f_step.size() < r.capacity) {
      r.f_step.push_back((t1 - t0) * 1e-3);
      r.f_delays.push_back(static_cast<double>(EpochMs() - s.F->peer_timestamp_ms()));
    }
  });
  loop->Start(NowNs(), /*require_fifo=*/false);
  return loop;
}

// Engages the pair; false when the follower never engaged.
bool Engage(Sites& s) {
  s.L->Engage(true);
  const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s.F->engaged() && std::chrono::steady_clock::now() < wait_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s.F->engaged();
}

// Records `seconds` with the leader swayed by a scripted hand.
void RecordSwayed(Sites& s, Records& r, double seconds) {
  oxbrin::sim::SimHand hand;
  hand.stiffness = 3000.0;
  const auto p = s.leader_arm->snapshot().tcp_pose;
  hand.tcp_path = [p](double t) {
    const double a = 0.02 * std::min(1.0, t);
    return std::array<double, 7>{p[0] + a * std::sin(3.14159 * t), p[1], p[2], 0, 0, 0, 0};
  };
  s.leader_arm->StartHand(hand);
  bench::Progress("transparent_wan: both sites engaged, %.1f s ...", seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.on = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  r.on = false;
  s.leader_arm->StopHand();
}

// The silent cycles k until the supervision's window (of `n` delays: the
// average of the moment `avg_ms`, then the growing delays of a silent peer)
// passes `limit_ms`; 0 when it does not within 5000.
double ExpectedDisengageMs(double avg_ms, double limit_ms) {
  const double n = 500.0;
  for (int k = 1; k <= 5000; ++k) {
    const double kept = std::max(0.0, n - k);
    const double grown = std::min<double>(k, n);
    const double first = static_cast<double>(k) - grown + 1.0;  // oldest silent delay held
    const double sum = kept * avg_ms + grown * (first + static_cast<double>(k)) / 2.0;
    if (sum / n > limit_ms) return k;
  }
  return 0.0;
}

// Ends the leader site (its loop, client and link end) and times the
// follower's disengagement (NaN: not within 10 s).
double MeasureDisengage(Sites& s, std::unique_ptr<bench::FifoLoop>& leader_loop) {
  const std::int64_t killed = NowNs();
  leader_loop.reset();
  s.L.reset();
  s.leader_stream.reset();
  while (NowNs() - killed < 10 * 1000000000LL) {
    if (!s.F->engaged()) return (NowNs() - killed) * 1e-6;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return NAN;
}

// ---- the leader site in a process of its own: stall and kill ---------------

constexpr const char* kLeaderSiteFlag = "--leader-site";
constexpr std::int64_t kMs = 1000000;

// The leader site's process (this program with --leader-site): its client,
// engaged, stepped by a 1 ms loop until the process is killed (it ends by
// itself after two minutes, and with the benchmark's process).
int RunLeaderSite(const std::string& leader_sn, const std::string& follower_sn,
                  const char* port_text) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  spdlog::set_level(spdlog::level::warn);
  const uint32_t port = static_cast<uint32_t>(std::strtoul(port_text, nullptr, 10));
  const oxbrin::qev::NetworkCfg cfg = oxbrin::test::LoopbackSite(true, port);
  try {
    auto stream = std::make_shared<DataStreamOverWAN>(0, cfg);
    TransparentWANClient leader(std::make_pair(leader_sn, follower_sn), 0, stream,
                                oxbrin::qev::Role::WAN_TELEOP_LEADER, cfg);
    leader.Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    leader.Start();
    auto loop = StartStepLoop(leader);
    leader.Engage(true);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    loop->Stop();
    leader.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transparent_wan leader site: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The leader site's process, killed (SIGKILL) and reaped when it goes.
class LeaderSiteProcess {
 public:
  LeaderSiteProcess(const std::string& leader_sn, const std::string& follower_sn, uint32_t port) {
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{"transparent_wan", kLeaderSiteFlag, leader_sn, follower_sn,
                                  port_text};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    if (::posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~LeaderSiteProcess() { Kill(); }
  LeaderSiteProcess(const LeaderSiteProcess&) = delete;
  LeaderSiteProcess& operator=(const LeaderSiteProcess&) = delete;
  bool started() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill() { oxbrin::test::KillAndReap(pid_); }

 private:
  pid_t pid_ = -1;
};

// Where a scripted hand's point is (world frame), as its path last said.
struct HandPoint {
  std::array<std::atomic<double>, 3> p{};
};

// What an arm's box and the arm showed: every command received (time,
// sequence number, position) and, every 1 ms, the arm's TCP position, its
// TCP speed from the simulator's own joint speeds (the TCP moved along the
// joints' motion through the arm's kinematics: a late tick of a loaded
// machine shows no false speed) and its largest joint speed over that
// joint's limit (1: the arm's overspeed stop).
class ArmRecord {
 public:
  struct Command {
    std::int64_t t_ns;
    std::uint64_t seq;
    std::array<double, 3> p;
  };
  struct Sample {
    std::int64_t t_ns;
    std::array<double, 3> p;
    double speed;
    double joint_share;
    std::array<double, 3> force;  // measured external force on the TCP, world frame
    std::array<double, 3> hand;   // the hand's point (NaN: no hand watched)
  };

  ArmRecord(oxbrin::sim::SimRobot& arm, std::size_t capacity)
      : arm_(arm),
        kin_(oxbrin::sim::MakeSimKinematics(arm.description())),
        samples_(capacity),
        sampler_(sched_get_priority_max(SCHED_FIFO) - 2, -1, bench::kPeriodNs, [this] { Take(); }) {
    commands_.reserve(capacity);
    arm_.SetMotionCommandHook([this](const zul_msgs::msg::MotionCommands& cmd) {
      const auto& pose = cmd.cartesian_commands().pose();
      std::lock_guard<std::mutex> lock(mutex_);
      if (commands_.size() < commands_.capacity()) {
        commands_.push_back({NowNs(), cmd.sequence_num(), {pose[0], pose[1], pose[2]}});
      }
    });
    sampler_.Start(NowNs() + bench::kPeriodNs, /*require_fifo=*/false);
  }
  ~ArmRecord() { Stop(); }
  ArmRecord(const ArmRecord&) = delete;
  ArmRecord& operator=(const ArmRecord&) = delete;
  void Stop() {
    arm_.SetMotionCommandHook(nullptr);
    sampler_.Stop();
  }
  // The samples taken so far (safe while sampling goes on).
  std::vector<Sample> samples() const {
    const std::size_t n = n_.load(std::memory_order_acquire);
    return {samples_.begin(), samples_.begin() + static_cast<long>(n)};
  }
  std::vector<Command> commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // Records the point of the hand on the arm with each sample (it outlives
  // the record).
  void WatchHand(const HandPoint* hand) { hand_ = hand; }

 private:
  void Take() {
    const std::size_t i = n_.load(std::memory_order_relaxed);
    if (i >= samples_.size()) return;
    const oxbrin::sim::SimSnapshot snap = arm_.snapshot();
    const std::vector<double>& limit = arm_.description().dq_limit;
    double share = 0.0;
    for (std::size_t j = 0; j < snap.dq.size() && j < limit.size(); ++j) {
      if (limit[j] > 0.0) share = std::max(share, std::fabs(snap.dq[j]) / limit[j]);
    }
    // The measured wrench is in the TCP frame (quaternion w x y z at 3..6).
    const Eigen::Quaterniond q(snap.tcp_pose[3], snap.tcp_pose[4], snap.tcp_pose[5], snap.tcp_pose[6]);
    const auto& w = snap.ext_wrench_in_tcp_raw;
    const Eigen::Vector3d f = q.normalized() * Eigen::Vector3d(w[0], w[1], w[2]);
    std::array<double, 3> hand{NAN, NAN, NAN};
    if (const HandPoint* h = hand_.load()) hand = {h->p[0].load(), h->p[1].load(), h->p[2].load()};
    samples_[i] = {NowNs(),  {snap.tcp_pose[0], snap.tcp_pose[1], snap.tcp_pose[2]}, TcpSpeed(snap),
                   share,    {f[0], f[1], f[2]}, hand};
    n_.store(i + 1, std::memory_order_release);
  }
  // |d(TCP)/dt| at the snapshot's joint positions and speeds, the TCP held
  // where the snapshot has it relative to the flange (NaN: no kinematics).
  double TcpSpeed(const oxbrin::sim::SimSnapshot& snap) {
    if (!kin_ || snap.q.size() != kin_->dof() || snap.dq.size() != snap.q.size()) return NAN;
    const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(snap.q.data(), static_cast<Eigen::Index>(snap.q.size()));
    const Eigen::VectorXd dq = Eigen::Map<const Eigen::VectorXd>(snap.dq.data(), static_cast<Eigen::Index>(snap.dq.size()));
    const Eigen::Isometry3d flange = kin_->Flange(q);
    const Eigen::Vector3d tcp(snap.tcp_pose[0], snap.tcp_pose[1], snap.tcp_pose[2]);
    const Eigen::Vector3d lever = flange.inverse() * tcp;  // in the flange frame
    constexpr double h = 1e-4;  // s
    const Eigen::Vector3d ahead = kin_->Flange(q + h * dq) * lever;
    return (ahead - flange * lever).norm() / h;
  }

  oxbrin::sim::SimRobot& arm_;
  std::unique_ptr<oxbrin::sim::SimKinematics> kin_;
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::vector<Sample> samples_;
  std::atomic<std::size_t> n_{0};
  std::atomic<const HandPoint*> hand_{nullptr};
  bench::FifoLoop sampler_;  // last: stopped before the members it writes go
};

double Dist(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// The largest TCP speed and joint speed share among the samples in [t0, t1].
std::pair<double, double> PeakSpeed(const std::vector<ArmRecord::Sample>& s, std::int64_t t0,
                                    std::int64_t t1) {
  double speed = 0.0, share = 0.0;
  for (const auto& x : s) {
    if (x.t_ns < t0 || x.t_ns > t1) continue;
    speed = std::max(speed, x.speed);
    share = std::max(share, x.joint_share);
  }
  return {speed, share};
}

// The largest step (m) from one command received to the next, per command
// numbered between them (a command lost on the way counts), among the
// commands received in [t0, t1].
double MaxCommandStep(const std::vector<ArmRecord::Command>& c, std::int64_t t0, std::int64_t t1) {
  double most = 0.0;
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (c[i - 1].t_ns < t0 || c[i].t_ns > t1 || c[i].seq <= c[i - 1].seq) continue;
    most = std::max(most, Dist(c[i].p, c[i - 1].p) / static_cast<double>(c[i].seq - c[i - 1].seq));
  }
  return most;
}

// The TCP's path (m) over the samples in [t0, t1], one point every 10 ms
// at most (the arm's tremble at rest adds nothing then).
double Travel(const std::vector<ArmRecord::Sample>& s, std::int64_t t0, std::int64_t t1) {
  double path = 0.0;
  const ArmRecord::Sample* last = nullptr;
  for (const auto& x : s) {
    if (x.t_ns < t0 || x.t_ns > t1) continue;
    if (last == nullptr) {
      last = &x;
    } else if (x.t_ns - last->t_ns >= 10 * kMs || x.t_ns == s.back().t_ns) {
      path += Dist(x.p, last->p);
      last = &x;
    }
  }
  return path;
}

constexpr double kHandStiffness = 3000.0;  // N/m

// A hand pulling the arm's TCP from where it is at `v` (m/s, world frame),
// for `move_s` (then it slows down to rest over 0.2 s and holds there); its
// point written to `point` when given.
void MoveHand(oxbrin::sim::SimRobot& arm, const std::array<double, 3>& v,
              HandPoint* point = nullptr, double move_s = INFINITY) {
  oxbrin::sim::SimHand hand;
  hand.stiffness = kHandStiffness;
  const auto p = arm.snapshot().tcp_pose;
  hand.tcp_path = [p, v, point, move_s](double t) {
    constexpr double ramp = 0.2;
    const double d = std::clamp(t - move_s, 0.0, ramp);
    const double s = std::min(t, move_s) + d - 0.5 * d * d / ramp;
    const std::array<double, 7> at{p[0] + v[0] * s, p[1] + v[1] * s, p[2] + v[2] * s, 0, 0, 0, 0};
    if (point != nullptr) {
      for (int i = 0; i < 3; ++i) point->p[i] = at[i];
    }
    return at;
  };
  arm.StartHand(hand);
}

// The follower's TCP less the leader's.
std::array<double, 3> Offset(const oxbrin::sim::SimRobot& leader, const oxbrin::sim::SimRobot& follower) {
  const auto l = leader.snapshot().tcp_pose;
  const auto f = follower.snapshot().tcp_pose;
  return {f[0] - l[0], f[1] - l[1], f[2] - l[2]};
}

// What the hand felt (along `dir`) from `t0` to `t1`: its pull on the arm
// at the most and at the least, and the most its spring stretched (times its
// stiffness: the pull the spring alone built).
struct HandFelt {
  double most = NAN, least = NAN, spring = NAN;
};
HandFelt Felt(const std::vector<ArmRecord::Sample>& s, const std::array<double, 3>& dir,
              std::int64_t t0, std::int64_t t1) {
  HandFelt f;
  auto along = [&dir](const std::array<double, 3>& a) {
    return a[0] * dir[0] + a[1] * dir[1] + a[2] * dir[2];
  };
  for (const auto& x : s) {
    if (x.t_ns < t0 || x.t_ns > t1) continue;
    const double pull = along(x.force);
    const double ahead = kHandStiffness * (along(x.hand) - along(x.p));
    f.most = std::isnan(f.most) ? pull : std::max(f.most, pull);
    f.least = std::isnan(f.least) ? pull : std::min(f.least, pull);
    if (std::isfinite(ahead)) f.spring = std::isnan(f.spring) ? ahead : std::max(f.spring, ahead);
  }
  return f;
}

// A spinning thread per CPU while it lives: a busy machine.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyMachine() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

struct LeaderLoss {
  bool ran = false;
  double stall_peak_speed = NAN, stall_speed_limit = NAN, stall_command_bound = NAN;
  double stall_joint_share = NAN, stall_travel_mm = NAN, stall_leader_travel_mm = NAN;
  double stall_max_step_mm = NAN;
  bool stall_running = false;
  double stall_force_peak = NAN, stall_force_stall = NAN, stall_force_least = NAN;
  double quiet_force_least = NAN, stall_offset_mm = NAN;
  double kill_max_step_mm = NAN, kill_bound_mm = NAN, kill_travel_mm = NAN, kill_hold_ms = NAN;
};

// From the kill at `killed` (ns), the moment the follower holds: disengaged
// and its TCP within 0.05 mm for 100 ms; 0 when it does not within 5 s.
std::int64_t WaitForHold(const TransparentWANClient& follower, const ArmRecord& rec,
                         std::int64_t killed) {
  while (NowNs() - killed < 5000 * kMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (follower.engaged()) continue;
    const auto s = rec.samples();
    if (s.empty() || s.back().t_ns - killed < 100 * kMs) continue;
    // The still run that reaches the newest sample: where it starts.
    std::size_t k = s.size() - 1;
    while (k > 0 && s[k - 1].t_ns >= killed && Dist(s[k - 1].p, s.back().p) <= 5e-5) --k;
    if (s.back().t_ns - s[k].t_ns >= 100 * kMs) return s[k].t_ns;
  }
  return 0;
}

// The stall, then the kill, of the leader site's process (see the top).
LeaderLoss MeasureLeaderLoss(oxbrin::sim::SimBox& box) {
  LeaderLoss r;
  const std::string tag = std::to_string(::getpid());
  const std::string leader_sn = "Tolva4s-bkl" + tag, follower_sn = "Tolva4s-bkf" + tag;
  oxbrin::sim::SimRobot& leader_arm = box.AddRobot(leader_sn);
  oxbrin::sim::SimRobot& follower_arm = box.AddRobot(follower_sn);
  const uint32_t port = oxbrin::test::FreeTcpPorts(1);
  bench::Progress("transparent_wan: the leader site in a process of its own ...");
  LeaderSiteProcess leader_site(leader_sn, follower_sn, port);
  HandPoint hand_point;  // outlives the hand and the records that watch it
  try {
    if (!leader_site.started()) throw std::runtime_error("the leader site's process did not start");
    const oxbrin::qev::NetworkCfg cfg = oxbrin::test::LoopbackSite(false, port);
    TransparentWANClient follower(std::make_pair(leader_sn, follower_sn), 0,
                                  std::make_shared<DataStreamOverWAN>(0, cfg),
                                  oxbrin::qev::Role::WAN_TELEOP_FOLLOWER, cfg);
    follower.Init(true, oxbrin::qev::ZeroFTSensor::Disable);
    follower.Start();
    auto loop = StartStepLoop(follower);
    const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!follower.engaged() && std::chrono::steady_clock::now() < wait_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!follower.engaged()) throw std::runtime_error("the follower never engaged");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ArmRecord rec(follower_arm, 20000);
    ArmRecord leader_rec(leader_arm, 20000);

    bench::Progress("transparent_wan: the leader site stopped for 0.3 s ...");
    leader_rec.WatchHand(&hand_point);
    const std::array<double, 3> offset0 = Offset(leader_arm, follower_arm);
    const std::array<double, 3> dir{0.0, 1.0, 0.0};
    // The hand moves on for 1 s after the stall, then comes to rest.
    MoveHand(leader_arm, {0.0, 0.06, 0.0}, &hand_point, 1.9);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::int64_t stalled = NowNs();
    leader_site.Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::int64_t continued = NowNs();
    leader_site.Signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::int64_t stall_end = NowNs();
    const auto leader_samples = leader_rec.samples();
    const HandFelt quiet = Felt(leader_samples, dir, stalled - 300 * kMs, stalled);
    const HandFelt during = Felt(leader_samples, dir, stalled, continued);
    const HandFelt after = Felt(leader_samples, dir, stalled, stall_end);
    r.stall_force_peak = after.most;
    r.stall_force_least = after.least;
    r.stall_force_stall = during.spring;
    r.quiet_force_least = quiet.least;
    bench::SleepUntilNs(continued + 2500 * kMs);
    const std::array<double, 3> offset1 = Offset(leader_arm, follower_arm);
    r.stall_offset_mm = 1e3 * Dist(offset1, offset0);
    const auto stall = PeakSpeed(rec.samples(), stalled, stall_end);
    r.stall_peak_speed = stall.first;
    r.stall_joint_share = stall.second;
    r.stall_travel_mm = 1e3 * Travel(rec.samples(), stalled, stall_end);
    r.stall_leader_travel_mm = 1e3 * Travel(leader_rec.samples(), stalled, stall_end);
    r.stall_max_step_mm = 1e3 * MaxCommandStep(rec.commands(), stalled, stall_end);
    r.stall_running = follower.running();

    bench::Progress("transparent_wan: the leader site killed on a busy machine ...");
    std::int64_t loaded = 0, killed = 0, held = 0;
    {
      BusyMachine busy;
      loaded = NowNs();
      MoveHand(leader_arm, {0.0, -0.06, 0.0});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      killed = NowNs();
      leader_site.Kill();
      held = WaitForHold(follower, rec, killed);
    }
    leader_arm.StopHand();
    const std::int64_t until = held != 0 ? held : NowNs();
    rec.Stop();
    leader_rec.Stop();
    loop->Stop();
    follower.Stop();
    r.kill_max_step_mm = 1e3 * MaxCommandStep(rec.commands(), loaded, until);
    r.kill_travel_mm = 1e3 * Travel(rec.samples(), killed, until);
    r.kill_hold_ms = held != 0 ? 1e-6 * static_cast<double>(held - killed) : NAN;
    const oxbrin::qev::rt::CartesianCommandLimiter& limiter = follower.local_side().limiter;
    r.kill_bound_mm =
        1e3 * limiter.linear_bound() * 1e-9 * static_cast<double>(oxbrin::qev::rt::kCommandPeriodNs);
    r.stall_command_bound = limiter.linear_bound();
    const oxbrin::sim::RobotDescription& d = follower_arm.description();
    r.stall_speed_limit =
        oxbrin::qev::rt::CartesianBoundsOf(d.dq_limit, static_cast<std::size_t>(d.dof_e)).linear;
    r.ran = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transparent_wan: leader site loss: %s\n", e.what());
  }
  leader_arm.StopHand();
  leader_site.Kill();
  box.RemoveRobot(leader_sn);
  box.RemoveRobot(follower_sn);
  return r;
}

void ReportLeaderLoss(FILE* out, const LeaderLoss& r) {
  if (!r.ran) return;
  std::fprintf(out, "stall_follower_peak_speed_mps: %.3f\n", r.stall_peak_speed);
  std::fprintf(out, "stall_follower_speed_limit_mps: %.3f\n", r.stall_speed_limit);
  std::fprintf(out, "stall_follower_command_bound_mps: %.3f\n", r.stall_command_bound);
  std::fprintf(out, "stall_follower_peak_joint_speed_share: %.3f\n", r.stall_joint_share);
  std::fprintf(out, "stall_follower_running: %d\n", r.stall_running ? 1 : 0);
  std::fprintf(out, "stall_follower_travel_mm: %.1f\n", r.stall_travel_mm);
  std::fprintf(out, "stall_leader_travel_mm: %.1f\n", r.stall_leader_travel_mm);
  std::fprintf(out, "stall_follower_max_step_mm: %.4f\n", r.stall_max_step_mm);
  std::fprintf(out, "stall_hand_force_peak_n: %.2f\n", r.stall_force_peak);
  std::fprintf(out, "stall_hand_force_stall_n: %.2f\n", r.stall_force_stall);
  std::fprintf(out, "stall_hand_force_least_n: %.2f\n", r.stall_force_least);
  std::fprintf(out, "quiet_hand_force_least_n: %.2f\n", r.quiet_force_least);
  std::fprintf(out, "stall_follower_leader_offset_mm: %.2f\n", r.stall_offset_mm);
  std::fprintf(out, "wan_kill_follower_max_step_mm: %.4f\n", r.kill_max_step_mm);
  std::fprintf(out, "wan_kill_limiter_bound_mm: %.4f\n", r.kill_bound_mm);
  std::fprintf(out, "wan_kill_follower_travel_mm: %.2f\n", r.kill_travel_mm);
  std::fprintf(out, "wan_kill_hold_ms: %.1f\n", r.kill_hold_ms);
  std::fprintf(out, "stall_follower_speed_verdict: %s\n",
               r.stall_running ? bench::Verdict(r.stall_peak_speed, r.stall_speed_limit) : "fail");
  // The hand feels no more than the stall built, and is never pushed back
  // beyond what it feels without a stall.
  const double force_bar = 1.5 * r.stall_force_stall;
  std::fprintf(out, "target_stall_hand_force_peak_n: %.2f\n", force_bar);
  std::fprintf(out, "stall_hand_force_peak_verdict: %s\n", bench::Verdict(r.stall_force_peak, force_bar));
  const double least_bar = std::min(0.0, r.quiet_force_least) - 1.0;
  std::fprintf(out, "target_stall_hand_force_least_n: %.2f\n", least_bar);
  std::fprintf(out, "stall_hand_force_least_verdict: %s\n", bench::Verdict(-r.stall_force_least, -least_bar));
  std::fprintf(out, "target_stall_follower_leader_offset_mm: 20\n");
  std::fprintf(out, "stall_follower_leader_offset_verdict: %s\n", bench::Verdict(r.stall_offset_mm, 20.0));
  const double travel_bar = 1.25 * r.stall_leader_travel_mm;
  std::fprintf(out, "target_stall_follower_travel_mm: %.1f\n", travel_bar);
  std::fprintf(out, "stall_follower_travel_verdict: %s\n", bench::Verdict(r.stall_travel_mm, travel_bar));
  // The wire carries the command's numbers at float precision: 2 um of room.
  std::fprintf(out, "wan_kill_follower_max_step_verdict: %s\n",
               bench::Verdict(r.kill_max_step_mm, r.kill_bound_mm + 2e-3));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == kLeaderSiteFlag) {
    return RunLeaderSite(argv[2], argv[3], argv[4]);
  }
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  double seconds = 20.0;
  if (argc > 2 ||
      (argc == 2 && (!bench::ReadNumber(argv[1], 0.0, 3600.0, &seconds) || !(seconds > 0)))) {
    return bench::UsageError(kUsage);
  }
  FILE* out = bench::TakeStdoutForFigures();
  spdlog::set_level(spdlog::level::warn);
  const uint32_t bare_port = oxbrin::test::FreeTcpPorts(1);

  bench::Progress("transparent_wan: bare link ends, %.1f s ...", std::min(seconds, 10.0));
  const std::vector<double> raw_delays = BareStreamDelays(bare_port, std::min(seconds, 10.0));

  oxbrin::sim::SimOptions options;
  options.interface_whitelist = {"127.0.0.1"};
  Sites sites(options);
  Records rec(static_cast<std::size_t>(seconds * 1100) + 1000);
  auto leader_loop = StartLeaderLoop(sites, rec);
  const auto follower_loop = StartFollowerLoop(sites, rec);
  if (!leader_loop->fifo()) bench::Progress("transparent_wan: SCHED_FIFO refused; plain threads");
  if (!Engage(sites)) {
    std::fprintf(stderr, "transparent_wan: the follower never engaged\n");
    return 1;
  }
  // A fault of the arms (a client's Stop then throws) is reported as a
  // figure; the run goes on with what it can measure.
  bool faulted = false;
  double expected_ms = NAN, disengage_ms = NAN;
  try {
    RecordSwayed(sites, rec, seconds);
    // The leader site ends; the follower's supervision notices.
    double avg_before = 0.0;
    sites.F->CheckTeleopConnectionLatency(avg_before);
    expected_ms = ExpectedDisengageMs(avg_before, sites.F->latency_limit_ms());
    disengage_ms = MeasureDisengage(sites, leader_loop);
    follower_loop->Stop();
    sites.F->Stop();
  } catch (const std::exception& e) {
    faulted = true;
    std::fprintf(stderr, "transparent_wan: the pair faulted: %s\n", e.what());
    leader_loop.reset();
    follower_loop->Stop();
    for (TransparentWANClient* c : {sites.L.get(), sites.F.get()}) {
      try {
        if (c != nullptr) c->Stop();
      } catch (const std::exception& e2) {
        std::fprintf(stderr, "transparent_wan: stopping a site: %s\n", e2.what());
      }
    }
  }
  const LeaderLoss loss = MeasureLeaderLoss(sites.box);

  std::vector<double> steps = rec.l_step;
  steps.insert(steps.end(), rec.f_step.begin(), rec.f_step.end());
  std::vector<double> delays = rec.delays;
  delays.insert(delays.end(), rec.f_delays.begin(), rec.f_delays.end());
  const double step_mean = Mean(steps);
  const double delay_p99 = Quantile(delays, 0.99);
  std::fprintf(out, "seconds: %.1f\n", seconds);
  std::fprintf(out, "wan_run_faulted: %d\n", faulted ? 1 : 0);
  std::fprintf(out, "raw_baseline_stopped: %d\n", rec.raw_stopped.load() ? 1 : 0);
  std::fprintf(out, "wan_step_samples: %zu\n", steps.size());
  std::fprintf(out, "wan_step_us_mean: %.2f\n", step_mean);
  std::fprintf(out, "wan_step_us_p99: %.2f\n", Quantile(steps, 0.99));
  std::fprintf(out, "raw_step_us_mean: %.2f\n", Mean(rec.l_raw));
  std::fprintf(out, "raw_step_us_p99: %.2f\n", Quantile(rec.l_raw, 0.99));
  std::fprintf(out, "wan_loopback_delay_ms_p50: %.1f\n", Quantile(delays, 0.5));
  std::fprintf(out, "wan_loopback_delay_ms_p99: %.1f\n", delay_p99);
  std::fprintf(out, "raw_stream_delay_ms_p50: %.1f\n", Quantile(raw_delays, 0.5));
  std::fprintf(out, "raw_stream_delay_ms_p99: %.1f\n", Quantile(raw_delays, 0.99));
  std::fprintf(out, "wan_disengage_ms: %.1f\n", disengage_ms);
  std::fprintf(out, "expected_disengage_ms: %.1f\n", expected_ms);
  std::fprintf(out, "wan_step_verdict: %s\n", bench::Verdict(step_mean, 30.0));
  std::fprintf(out, "wan_loopback_delay_verdict: %s\n", bench::Verdict(delay_p99, 3.0));
  ReportLeaderLoss(out, loss);
  return 0;
}
