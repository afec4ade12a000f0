#pragma once
// The part that the joint, Cartesian and device teleoperation classes share
// (JointTeleopLAN, CartesianTeleopLAN, DeviceTeleopLan and JointTeleopWAN).
//
// Side: one robot of such a class, the robot and the facts read from it once,
// when it is connected. A class derives from Side the record its step keeps
// for each robot, and its step law runs over the sides of a unit: one side
// per robot, two for a leader-follower pair (indexed by PairSide), so that
// nothing is written once for the leader and again for the follower.
//
// RobotUnits<Unit>: the units of one object (a Unit holds `sides`, an
// std::array of its sides, one or two) with what every class does alike:
// connecting, the bring-up (Init), the lifecycle flags (initialized,
// running, synced per unit), the claims on the robots, Start and Stop around
// the class's own modes and gains, the index check, the step's robot checks,
// the pass-through queries and the destruction steps. A class keeps its
// mode, gains, texts and step law:
//
//   class Foo::Impl {
//    public:
//     Impl(sns, whitelist) : units_(kTag, sns.size(), [this] { Stop(); }) {
//       units_.Connect(sns, whitelist, "robot_sn_vec", [](Unit& u) { ... });
//     }
//     void Init() { units_.Init([&](bringup::Sequence& seq) { ... }); }
//     void Start() {
//       units_.CheckInitialized(units_.Op("Start"));
//       units_.Start([&] { ... modes, gains ... },
//                    [this](unsigned i, const rt::StepTime& t) { StepTeleop(i, t); });
//     }
//     virtual ~Impl() { units_.Close(); }        // exit line; the loop goes first
//     void Stop() { units_.Stop(); }
//     void StepTeleop(unsigned int idx, const rt::StepTime& t) {
//       if (!units_.Ready()) return;
//       Unit& u = units_.unit(idx);
//       ... each side's states read, units_.WatchStates ...
//       if (units_.CheckRobots(idx, Mode::..., t)) return;
//       ... the law over u.sides ...
//     }
//     frame::RobotUnits<Unit> units_;  // last: its loop ends before the rest goes
//   };

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "robot/data.h"
#include "robot/robot.h"
#include "teleop/bringup.h"
#include "teleop/client/mode_cause.h"
#include "teleop/client/states_watch.h"
#include "teleop/client/network_config.h"
#include "teleop/frame.h"
#include "teleop/robot_claims.h"
#include "teleop/rt/clock.h"
#include "teleop/rt/mode_verdict.h"
#include "teleop/rt/velocity_guard.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/privileges.h"

namespace oxbrin {
namespace qev {
namespace frame {

using RobotPtr = std::shared_ptr<oxbrin::zul::Robot>;

// The robots of a leader-follower pair, as indices of its sides.
enum PairSide : std::size_t { kLeader = 0, kFollower = 1 };
constexpr std::size_t kPairSides = 2;

// The other robot of a pair.
constexpr std::size_t Partner(std::size_t side) { return kFollower - side; }

struct Side {
  RobotPtr robot;
  oxbrin::zul::RobotInfo info;  // fixed facts, read by the step
  // Whether its box renews its states, and what the user was told of it
  // (RobotUnits::WatchStates; only the robot's task touches it).
  qev_client::StatesWatch states_watch;
  int64_t box_ns = 0;  // box time of the states the step last read (WatchStates)
};

// "<tag> Robot [<serial>] no longer answers: its box has sent no states for
// a second": the cause a step or Stop names before the text of a robot call
// that failed for it.
void WarnNoLongerAnswers(const char* class_tag, const std::string& serial_number);

// The velocity guard of the joint and Cartesian classes: a joint faster than
// 90 % of its speed limit ends the coupling (each class counts its warnings
// by its own rule, rt::GuardWarnings).
constexpr int kVelocityGuardPercent = 90;
extern const rt::VelocityGuard kPairVelocityGuard;

// The arms of a unit's sides, as the velocity guard reads them.
template <typename SideT, std::size_t N>
std::array<rt::GuardedArm, N> GuardedArms(const std::array<SideT, N>& sides) {
  std::array<rt::GuardedArm, N> arms;
  for (std::size_t i = 0; i < N; ++i) {
    arms[i] = {&sides[i].states.link_velocity, &sides[i].info.dq_limit};
  }
  return arms;
}

// Writes the velocity guard's warning `count` times: "<class_tag> One or more
// joints exceeded 90% of joint velocity limit, ...".
void WarnVelocityGuard(const char* class_tag, std::size_t count);

// Connects `side`'s robot (not verbose, not lite) and reads its facts.
inline void ConnectSide(Side& side, const std::string& serial_number,
                        const std::vector<std::string>& network_interface_whitelist) {
  side.robot = std::make_shared<oxbrin::zul::Robot>(serial_number, network_interface_whitelist,
                                                    false, false);
  side.info = side.robot->info();
}

// The end of a step that streams to every side of a unit: each side's target
// (targets[i] for side i) goes through the side's command limiter with the
// side's feed-forward `vel` and `acc`; a non-finite target or feed-forward
// holds that robot's last command, and a long run of them ends the unit
// (rt::CheckHeldRun with `tag`). Once every side has a command,
// stream(side) runs for each side in order. `now_ns` is the step's time
// (rt::StepTime::now_ns). Allocates nothing.
template <typename SideT, std::size_t N, typename Targets, typename Stream>
void LimitAndStream(std::array<SideT, N>& sides, const Targets& targets, const char* tag,
                    int64_t now, Stream&& stream) {
  std::array<rt::LimitOutcome, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = rt::LimitWithFeedForward(sides[i].limiter, targets[i], sides[i].vel, sides[i].acc,
                                      now);
  }
  for (std::size_t i = 0; i < N; ++i) rt::CheckHeldRun(out[i], tag, sides[i].info.serial_number);
  for (const SideT& s : sides) {
    if (!s.limiter.has_command()) return;
  }
  for (SideT& s : sides) stream(s);
}

template <typename Unit>
class RobotUnits {
 public:
  using Sides = decltype(Unit::sides);
  using SideT = typename Sides::value_type;
  static constexpr std::size_t kSides = std::tuple_size<Sides>::value;
  static_assert(kSides == 1 || kSides == kPairSides, "a unit has one robot or a pair");

  // `class_tag`: "[oxbrin::qev::<Class>]"; `count`: the number of units the
  // object will have; `hold`: the class's Stop, which the process's exit hook
  // runs while the loop runs.
  RobotUnits(const char* class_tag, std::size_t count, std::function<void()> hold,
             TaskNames names = TaskNames::kIndexed)
      : tag_(class_tag),
        synced_(new std::atomic<bool>[count == 0 ? 1 : count]),
        mode_verdicts_(new rt::ModeVerdict[count == 0 ? 1 : count]),
        mode_mismatch_(std::string(class_tag) + " " + kModeMismatch),
        not_operational_(std::string(class_tag) + " " + kNotOperational),
        loop_(class_tag, count, names) {
    for (std::size_t i = 0; i < count; ++i) synced_[i].store(false);
    loop_.HoldAtExit(std::move(hold));
  }

  // The loop goes before the units. (A constructed object's destructor
  // calls Close first; a constructor that fails logs no exit line.)
  ~RobotUnits() = default;
  RobotUnits(const RobotUnits&) = delete;
  RobotUnits& operator=(const RobotUnits&) = delete;

  // ---- connecting ---------------------------------------------------------

  // The first actions of a constructor: the real-time privileges check
  // (before any robot is touched), then the banner.
  void Begin() {
    rt::CheckRealtimePrivileges(tag_);
    LogBanner();
  }

  // Begin, the refusal of a robot named twice in `serials` (named `argument`), then,
  // re-tagged with the class's tag: the whitelist check and, for each entry
  // in order, its robots connected side by side (ConnectSide) with the log
  // level at error, and connected(unit) (the class's checks and sizing)
  // before the unit is added; "<tag> Connected to all robots" at the end. A
  // pair logs "<tag> Connecting to robot pair [<leader>]-[<follower>]" before
  // the level is raised for it; a one-robot unit logs "<tag> Connecting to
  // robot [<sn>]" with the level raised for all of them. On failure the
  // robots connected so far are released.
  template <typename Serials, typename Connected>
  void Connect(const Serials& serials, const std::vector<std::string>& network_interface_whitelist,
               const char* argument, Connected&& connected) {
    Begin();
    CheckDistinctRobots(tag_, serials, argument);
    Retagged(tag_, [&] {
      oxbrin::qev_client::validateNetworkConfig(network_interface_whitelist);
      if constexpr (kSides == kPairSides) {
        for (const auto& sn : serials) {
          spdlog::info("{} Connecting to robot pair [{}]-[{}]", tag_, sn.first, sn.second);
          ScopedLogLevel quiet(spdlog::level::err);
          auto u = std::make_unique<Unit>();
          ConnectSide(u->sides[kLeader], sn.first, network_interface_whitelist);
          ConnectSide(u->sides[kFollower], sn.second, network_interface_whitelist);
          connected(*u);
          units_.push_back(std::move(u));
        }
      } else {
        ScopedLogLevel quiet(spdlog::level::err);
        for (const std::string& sn : serials) {
          spdlog::info("{} Connecting to robot [{}]", tag_, sn);
          auto u = std::make_unique<Unit>();
          ConnectSide(u->sides[0], sn, network_interface_whitelist);
          connected(*u);
          units_.push_back(std::move(u));
        }
      }
    });
    spdlog::info("{} Connected to all robots", tag_);
  }

  // Adds a unit the class connected itself.
  void Add(std::unique_ptr<Unit> unit) { units_.push_back(std::move(unit)); }

  // ---- lifecycle ----------------------------------------------------------

  // The bring-up of every robot (bringup::Run with "<tag::Init>", the robots
  // unit by unit and side by side, the initialized flag; kPairs for pairs,
  // kDevice otherwise), refused before any robot is touched while another
  // running object streams to one of them. configure(seq) adds the class's
  // parts (starting targets, zeroing options, another flavor).
  template <typename Configure>
  void Init(Configure&& configure) {
    const std::string tag = Op("Init");
    CheckFree(tag);
    bringup::Sequence seq;
    seq.tag = tag.c_str();
    seq.flavor = kSides == kPairSides ? bringup::Flavor::kPairs : bringup::Flavor::kDevice;
    ForEachSide([&seq](const SideT& side) { seq.robots.push_back(side.robot); });
    seq.initialized = &initialized_;
    configure(seq);
    bringup::Run(seq);
  }

  // Refuses (RobotClaim::CheckFree, with operation `op`'s tag) while another
  // running object, of this process or another, streams to one of the robots.
  void CheckFree(const std::string& op) const { claim_.CheckFree(op, Serials()); }

  // std::logic_error "<op> Initialization sequence has not been triggered
  // yet" unless initialized.
  void CheckInitialized(const std::string& op) const {
    if (!initialized_.load()) {
      throw std::logic_error(op + " Initialization sequence has not been triggered yet");
    }
  }

  // std::logic_error at the first unit not synced: "<op> Pose of robot pair
  // [<i>] has not been synced yet" (a one-robot unit: "<op> Robot pose has
  // not been synced yet").
  void CheckSynced(const std::string& op) const {
    for (std::size_t i = 0; i < units_.size(); ++i) {
      if (synced_[i].load()) continue;
      if (kSides == kPairSides) {
        throw std::logic_error(op + " Pose of robot pair [" + std::to_string(i) +
                               "] has not been synced yet");
      }
      throw std::logic_error(op + " Robot pose has not been synced yet");
    }
  }

  // std::logic_error "<op> Teleoperation control loop is not started yet"
  // unless running.
  void CheckRunning(const std::string& op) const {
    if (!running_.load()) {
      throw std::logic_error(op + " Teleoperation control loop is not started yet");
    }
  }

  // The rest of a Start once its own checks passed: the claim on the robots,
  // refused before any robot is touched while another running object
  // streams to one of them; with the log level at warning, prepare() (the
  // class's modes and gains) and a new loop of `step` (`before_tasks` as in
  // TeleopLoop::Start), a claim made here let go again when they throw; then
  // "<tag::Start> Teleoperation control loop has started" and the running
  // flag. Robot and scheduler errors pass unchanged.
  template <typename Prepare>
  void Start(Prepare&& prepare, TeleopLoop::Step step,
             const std::function<void()>& before_tasks = {}) {
    const std::string op = Op("Start");
    claim_.TakeAndStart(op, Serials(), [&] {
      ScopedLogLevel quiet(spdlog::level::warn);
      prepare();
      loop_.Start(std::move(step), [&] {
        // Each run watches the boxes afresh.
        ForEachSide([](SideT& side) { side.states_watch.Reset(); });
        for (std::size_t i = 0; i < units_.size(); ++i) mode_verdicts_[i].Clear();
        if (before_tasks) before_tasks();
      });
    });
    spdlog::info("{} Teleoperation control loop has started", op);
    running_.store(true);
  }

  // Clears the flags (initialized, running, every synced) first, so that a
  // step that begins afterwards returns at once; settle(); stops every robot
  // in order; stops the loop; settle() again (also when stopping the loop
  // fails); lets go of the claim. Robot and scheduler errors pass unchanged.
  template <typename Settle>
  void Stop(Settle&& settle) {
    ClearFlags();
    settle();
    ForEachSide([this](const SideT& side) {
      try {
        side.robot->Stop();
      } catch (...) {
        // The robot's own text names no robot: say first which one, when
        // its box went silent.
        if (!side.robot->connected()) WarnNoLongerAnswers(tag_, side.info.serial_number);
        throw;
      }
    });
    try {
      loop_.Stop();
    } catch (...) {
      settle();
      throw;
    }
    settle();
    claim_.Release();
  }
  void Stop() {
    Stop([] {});
  }

  // The destruction steps once: frame::ShutDown with `stop_first`, the
  // running flag cleared, the loop released (its tasks joined). Never throws.
  void Close(const std::function<void()>& stop_first = {}) noexcept {
    if (closed_) return;
    closed_ = true;
    ShutDown(tag_, loop_, stop_first);
    running_.store(false);
    loop_.Release();
  }

  // Clears initialized, running and every synced flag.
  void ClearFlags() {
    initialized_.store(false);
    running_.store(false);
    for (std::size_t i = 0; i < units_.size(); ++i) synced_[i].store(false);
  }

  void SetSynced(unsigned int idx) { synced_[idx].store(true); }
  bool running() const { return running_.load(); }

  // ---- the step -----------------------------------------------------------

  // Whether the steps may run: initialized and every unit synced.
  bool Ready() const noexcept {
    if (!initialized()) return false;
    for (std::size_t i = 0; i < units_.size(); ++i) {
      if (!synced_[i].load(std::memory_order_acquire)) return false;
    }
    return true;
  }
  bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }

  // The robot checks of the step of time `t` on unit idx, after its states
  // were read (WatchStates). Ends the cycle (std::runtime_error with the
  // failing-step text and the class's tag) when a robot of the unit is not in
  // `mode`, then when one is not operational. A mode mismatch is called once
  // its cause is known, or after a bounded wait (qev_client::AwaitModeCause):
  // meanwhile this returns true and the step streams nothing. A robot that
  // its box stopped for a lost heartbeat, or that is not operational because
  // its box no longer answers (WarnNoLongerAnswers), is named first.
  bool CheckRobots(unsigned int idx, oxbrin::zul::Mode mode, const rt::StepTime& t) {
    const Unit& u = *units_[idx];
    std::array<qev_client::ModeCheckedRobot, kSides> checked;
    bool out_of_mode = false;
    for (std::size_t i = 0; i < kSides; ++i) {
      const SideT& side = u.sides[i];
      checked[i] = {side.robot.get(), &side.info.serial_number, side.box_ns,
                    side.robot->mode() != mode};
      out_of_mode = out_of_mode || checked[i].out_of_mode;
    }
    rt::ModeVerdict& verdict = mode_verdicts_[idx];
    if (out_of_mode) {
      if (qev_client::AwaitModeCause(verdict, t.now_ns, tag_, checked)) return true;
      throw std::runtime_error(mode_mismatch_);
    }
    verdict.Clear();
    for (const SideT& side : u.sides) {
      if (side.robot->operational()) continue;
      if (!side.robot->connected()) WarnNoLongerAnswers(tag_, side.info.serial_number);
      throw std::runtime_error(not_operational_);
    }
    return false;
  }

  // Notes the box time of `states`, the side's record this step read, for
  // the step of time `t` (qev_client::StatesWatch): the user hears, naming
  // the robot, when its box sends no new states and when it does again, or
  // that the loop was held up when that explains their age. The box time is
  // kept for the mode check (CheckRobots).
  void WatchStates(SideT& side, const oxbrin::zul::RobotStates& states,
                   const rt::StepTime& t) const {
    side.box_ns = rt::BoxTimeNs(states.server_time);
    side.states_watch.Note(side.box_ns, t, tag_, side.info.serial_number);
  }

  // ---- units and queries ----------------------------------------------------

  // The context tag of operation `op`: "[oxbrin::qev::<Class>::<op>]".
  std::string Op(const char* op) const { return OpTag(tag_, op); }

  // Unit idx after the index check with `op_tag`.
  Unit& At(const std::string& op_tag, unsigned int idx) const {
    CheckIndex(op_tag.c_str(), idx, units_.size());
    return *units_[idx];
  }
  // Unit idx without a check (the step's own index).
  Unit& unit(unsigned int idx) const { return *units_[idx]; }
  std::size_t size() const { return units_.size(); }

  // fn(side) for every side, unit by unit and side by side.
  template <typename Fn>
  void ForEachSide(Fn&& fn) const {
    for (const auto& u : units_) {
      for (SideT& side : u->sides) fn(side);
    }
  }

  // Every robot, unit by unit and side by side, switched to `mode`.
  void SwitchModes(oxbrin::zul::Mode mode) const {
    ForEachSide([mode](const SideT& side) { side.robot->SwitchMode(mode); });
  }

  // The serial numbers of every robot, unit by unit and side by side.
  std::vector<std::string> Serials() const {
    std::vector<std::string> out;
    ForEachSide([&out](const SideT& side) { out.push_back(side.info.serial_number); });
    return out;
  }

  // fn(side) for each side of unit idx, after the index check with
  // operation `op`'s tag: (leader's, follower's) for a pair, the one result
  // for one robot.
  template <typename Fn>
  auto PerSide(const char* op, unsigned int idx, Fn&& fn) const {
    return OfSides(At(Op(op), idx), fn);
  }

  auto robot_states(unsigned int idx) const {
    return PerSide("robot_states", idx, [](const SideT& s) { return s.robot->states(); });
  }
  auto fault(unsigned int idx) const {
    return PerSide("fault", idx, [](const SideT& s) { return s.robot->fault(); });
  }
  auto digital_inputs(unsigned int idx) const {
    return PerSide("digital_inputs", idx, [](const SideT& s) { return s.robot->digital_inputs(); });
  }
  // The robot objects ("instances" of a pair, the "instance" of one robot).
  auto instances(unsigned int idx) const {
    return PerSide(kSides == kPairSides ? "instances" : "instance", idx,
                   [](const SideT& s) { return s.robot; });
  }

  // Whether a robot is in fault, asked unit by unit and side by side until
  // one is.
  bool any_fault() const {
    for (const auto& u : units_) {
      for (const SideT& side : u->sides) {
        if (side.robot->fault()) return true;
      }
    }
    return false;
  }

  // Per unit, for each robot: its ClearFault(timeout_sec) when it is in
  // fault, else true without a request.
  auto ClearFault(unsigned int timeout_sec) {
    auto clear = [timeout_sec](const SideT& s) {
      return s.robot->fault() ? s.robot->ClearFault(timeout_sec) : true;
    };
    std::vector<decltype(OfSides(std::declval<const Unit&>(), clear))> out;
    out.reserve(units_.size());
    for (const auto& u : units_) out.push_back(OfSides(*u, clear));
    return out;
  }

 private:
  template <typename Fn>
  static auto OfSides(const Unit& u, Fn& fn) {
    if constexpr (kSides == kPairSides) {
      // The leader is asked first.
      auto leader = fn(u.sides[kLeader]);
      auto follower = fn(u.sides[kFollower]);
      return std::make_pair(std::move(leader), std::move(follower));
    } else {
      return fn(u.sides[0]);
    }
  }

  const char* tag_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::unique_ptr<std::atomic<bool>[]> synced_;
  // Per unit: a mode mismatch waiting for its cause (the unit's task alone).
  std::unique_ptr<rt::ModeVerdict[]> mode_verdicts_;
  const std::string mode_mismatch_;
  const std::string not_operational_;
  bool closed_ = false;
  RobotClaim claim_;  // held from Start to Stop
  TeleopLoop loop_;   // last: gone before the units
};

}  // namespace frame
}  // namespace qev
}  // namespace oxbrin
