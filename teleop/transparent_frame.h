#pragma once
// The part that the two transparent teleoperation classes share: up to
// kMaxRobotPairsNum pairs, each run by one control client (and, across
// sites, one link to the peer site), whose steps one scheduler calls every
// 1 ms from construction to destruction. TransparentPairs holds the clients,
// the pair count, the robot claims and the loop, and does what both classes
// do alike: construction and its clean-up, the index check, the guarded
// step, Init/Start/Stop and their ...WithIdx forms, ClearFault and the
// destruction order. A traits type names what differs:
//
//   struct Traits {
//     using Client = ...;     // the control client of a pair
//     using Link = ...;       // what a pair owns besides its client (NoLink: nothing)
//     static constexpr const char* kTag;          // "[oxbrin::qev::<Class>]"
//     static constexpr const char* kInitAll;      // Init's first line, after the tag
//     static constexpr const char* kInitDone;     // Init's last line, or nullptr
//     // The guard around a pair's step (frame::kTransparent...PairFaults).
//     static constexpr const StepFaultPolicy& kStepFaults;
//     // The serial numbers of the robots this site streams to in a pair.
//     static std::vector<std::string> Serials(const Client&);
//     // One pair's ClearFault result.
//     static auto ClearFault(Client&, unsigned int timeout_sec);
//   };

#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "teleop/client/types.h"
#include "teleop/frame.h"
#include "teleop/robot_claims.h"
#include "teleop/rt/privileges.h"

namespace oxbrin {
namespace qev {
namespace frame {

// A pair that owns nothing besides its client.
struct NoLink {};

template <typename Traits>
class TransparentPairs {
 public:
  using Client = typename Traits::Client;
  using Link = typename Traits::Link;
  using Clients = std::array<std::shared_ptr<Client>, kMaxRobotPairsNum>;
  using Links = std::array<std::shared_ptr<Link>, kMaxRobotPairsNum>;
  using PairsSn = std::vector<std::pair<std::string, std::string>>;

  // Checks the real-time privileges, logs the banner, refuses more than
  // kMaxRobotPairsNum pairs and a robot named twice, then runs
  // open(pair_count, links, clients), which makes every pair's link and
  // client, and starts the loop; open's errors and the scheduler's are
  // re-tagged with the class's tag. On such an error no task runs any more
  // and everything made is released (links, then clients, pair 1 first).
  template <typename Open>
  TransparentPairs(const PairsSn& robot_pairs_sn, Open&& open)
      : loop_(Traits::kTag,
              robot_pairs_sn.size() <= kMaxRobotPairsNum ? robot_pairs_sn.size() : 0) {
    rt::CheckRealtimePrivileges(Traits::kTag);  // before any robot is touched
    LogBanner();
    if (robot_pairs_sn.size() > kMaxRobotPairsNum) {
      throw std::invalid_argument(
          std::string(Traits::kTag) +
          " size of robot_pairs_sn is: " + std::to_string(robot_pairs_sn.size()) +
          ", exceeds the allowed robot pairs: " + std::to_string(kMaxRobotPairsNum));
    }
    CheckDistinctRobots(Traits::kTag, robot_pairs_sn, "robot_pairs_sn");
    pair_count_ = robot_pairs_sn.size();
    try {
      Retagged(Traits::kTag, [&] {
        open(pair_count_, links_, clients_);
        loop_.HoldAtExit([this] { Stop(); });
        loop_.Start([this](unsigned int idx, const rt::StepTime& t) { StepTeleop(idx, t); });
      });
    } catch (...) {
      // No task may run on a client being released.
      loop_.Release();
      ReleaseUnits();
      throw;
    }
  }

  // Stops every pair, logs the stop line, stops the loop and logs the exit
  // line (frame::ShutDown); then the scheduler goes, before the clients,
  // whose destructors do not wait for a step.
  ~TransparentPairs() {
    ShutDown(Traits::kTag, loop_, [this] {
      for (std::size_t i = 0; i < pair_count_; ++i) clients_[i]->Stop();
      spdlog::info("{} Teleoperation control loop has stopped", Op("Stop"));
    });
    loop_.Release();
    ReleaseUnits();
  }

  TransparentPairs(const TransparentPairs&) = delete;
  TransparentPairs& operator=(const TransparentPairs&) = delete;

  // The client of pair idx, after the index check with the class's tag.
  Client& At(unsigned int idx) const {
    CheckIndex(Traits::kTag, idx, pair_count_);
    return *clients_[idx];
  }

  std::size_t pair_count() const { return pair_count_; }

  // One cycle of pair idx on its task thread. Nothing leaves it: a failure is
  // handled by Traits::kStepFaults (logged at warning level, at most once a
  // second) and the next tick calls the step again (the client streams only
  // while initialised and running).
  void StepTeleop(unsigned int idx, const rt::StepTime& t) noexcept {
    try {
      At(idx).Step(t);
    } catch (...) {
      step_faults_.Handle(t.now_ns, [] {});
    }
  }

  void Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
    for (std::size_t i = 0; i < pair_count_; ++i) CheckFree(Op("Init"), i);
    spdlog::info("{} {}", Op("Init"), Traits::kInitAll);
    for (std::size_t i = 0; i < pair_count_; ++i) {
      clients_[i]->Init(limit_wrist_singular, zero_ft_sensor);
    }
    if (Traits::kInitDone != nullptr) spdlog::info("{} {}", Op("Init"), Traits::kInitDone);
  }

  void InitWithIdx(unsigned int idx, bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
    Client& c = At(idx);
    CheckFree(Op("Init"), idx);
    spdlog::info("{} Initialize connected robot in pair index: {}", Op("Init"), idx);
    c.Init(limit_wrist_singular, zero_ft_sensor);
  }

  void Start() {
    for (std::size_t i = 0; i < pair_count_; ++i) CheckFree(Op("Start"), i);
    for (std::size_t i = 0; i < pair_count_; ++i) StartPair(*clients_[i], i);
    spdlog::info("{} Teleoperation control loop has started", Op("Start"));
  }

  void StartWithIdx(unsigned int idx) {
    StartPair(At(idx), idx);
    spdlog::info("{} Teleoperation control loop has started, robot pair index: {}", Op("Start"),
                 idx);
  }

  void Stop() {
    for (std::size_t i = 0; i < pair_count_; ++i) {
      clients_[i]->Stop();
      claims_[i].Release();
    }
    spdlog::info("{} Teleoperation control loop has stopped", Op("Stop"));
  }

  void StopWithIdx(unsigned int idx) {
    At(idx).Stop();
    claims_[idx].Release();
    spdlog::info("{} Teleoperation control loop has stopped, robot pair index: {}", Op("Stop"),
                 idx);
  }

  // True unless pair idx runs.
  bool stopped(unsigned int idx) const { return !At(idx).running(); }

  // Traits::ClearFault of every pair in index order; one result per pair.
  auto ClearFault(unsigned int timeout_sec) {
    std::vector<decltype(Traits::ClearFault(std::declval<Client&>(), timeout_sec))> out;
    out.reserve(pair_count_);
    for (std::size_t i = 0; i < pair_count_; ++i) {
      out.push_back(Traits::ClearFault(*clients_[i], timeout_sec));
    }
    return out;
  }

  // The context tag of operation `op` of the class.
  static std::string Op(const char* op) { return OpTag(Traits::kTag, op); }

 private:
  // Claims the robots of pair `i` (client `c`), refused before any robot is
  // touched when another running object streams to one of them, and starts
  // the pair; a claim made here is let go again when the start fails.
  void StartPair(Client& c, std::size_t i) {
    claims_[i].TakeAndStart(Op("Start"), Traits::Serials(c), [&c] { c.Start(); });
  }

  // Refuses (before any robot is touched) when another running object
  // streams to a robot of pair `i`.
  void CheckFree(const std::string& op, std::size_t i) const {
    claims_[i].CheckFree(op, Traits::Serials(*clients_[i]));
  }

  // Links first, then clients, pair 1 before pair 0: a link lives on in its
  // client and closes with it.
  void ReleaseUnits() {
    for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) links_[i].reset();
    for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) clients_[i].reset();
  }

  Clients clients_;
  Links links_;
  std::size_t pair_count_ = 0;
  StepFaults step_faults_{Traits::kTag, Traits::kStepFaults};  // shared by the pairs
  std::array<RobotClaim, kMaxRobotPairsNum> claims_;  // a pair's robots from Start to Stop
  // After the clients: its tasks call into them.
  TeleopLoop loop_;
};

}  // namespace frame
}  // namespace qev
}  // namespace oxbrin
