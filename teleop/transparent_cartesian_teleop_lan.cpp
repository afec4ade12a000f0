#include "teleop/transparent_cartesian_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "teleop/client/transparent_lan_client.h"
#include "teleop/frame.h"
#include "teleop/rt/privileges.h"
#include "teleop/robot_claims.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::qev_client::TransparentLANClient;

constexpr const char* kTag = "[oxbrin::qev::TransparentCartesianTeleopLAN]";

std::string Op(const char* op) {
  return std::string("[oxbrin::qev::TransparentCartesianTeleopLAN::") + op + "]";
}

// Robot-layer errors of the null-space and contact-wrench setters; a
// std::logic_error of the client passes with its own text.
constexpr unsigned kSetterRetag = frame::kRetagInvalidArgument | frame::kRetagRuntime;

// True at most once a second: a step that fails every millisecond writes one
// console line a second, not a thousand.
class OncePerSecond {
 public:
  bool Allow() noexcept {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_ns_.load(std::memory_order_relaxed);
    while (now - last >= 1000000000) {
      if (last_ns_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::int64_t> last_ns_{INT64_MIN / 2};
};

}  // namespace

class TransparentCartesianTeleopLAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist)
      : loop_(kTag, robot_pairs_sn.size() <= kMaxRobotPairsNum ? robot_pairs_sn.size() : 0) {
    rt::CheckRealtimePrivileges(kTag);  // before any robot is touched
    frame::LogBanner();
    if (robot_pairs_sn.size() > kMaxRobotPairsNum) {
      throw std::invalid_argument(
          std::string(kTag) +
          " size of robot_pairs_sn is: " + std::to_string(robot_pairs_sn.size()) +
          ", exceeds the allowed robot pairs: " + std::to_string(kMaxRobotPairsNum));
    }
    CheckDistinctRobots(kTag, robot_pairs_sn, "robot_pairs_sn");
    pair_count_ = robot_pairs_sn.size();
    try {
      frame::Retagged(kTag, [&] {
        for (std::size_t i = 0; i < pair_count_; ++i) {
          clients_[i] = std::make_shared<TransparentLANClient>(
              robot_pairs_sn[i].first, robot_pairs_sn[i].second, network_interface_whitelist);
        }
        loop_.HoldAtExit([this] { Stop(); });
        loop_.Start([this](unsigned int idx) { StepTeleop(idx); });
      });
    } catch (...) {
      // No task may run on a client being released; pair 1 goes before pair 0.
      loop_.Release();
      for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) clients_[i].reset();
      throw;
    }
  }

  virtual ~Impl() {
    frame::ShutDown(kTag, loop_, [this] {
      for (std::size_t i = 0; i < pair_count_; ++i) clients_[i]->Stop();
      spdlog::info("{} Teleoperation control loop has stopped", Op("Stop"));
    });
    // The clients' destructors do not wait for a step: the scheduler goes first.
    loop_.Release();
    for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) clients_[i].reset();
  }

  TransparentLANClient& At(unsigned int idx) const {
    frame::CheckIndex(kTag, idx, pair_count_);
    return *clients_[idx];
  }

  // One cycle of pair idx on its task thread. Nothing leaves it: a failure is
  // logged at warning level, at most once a second, and the next tick calls
  // the step again (the client streams only while initialised and running).
  void StepTeleop(unsigned int idx) noexcept {
    try {
      At(idx).Step();
    } catch (...) {
      if (step_warning_.Allow()) {
        try {
          spdlog::warn("{} Exception occurred. Try reinitialize and start again", kTag);
        } catch (...) {
        }
      }
    }
  }

  std::vector<std::string> Serials(std::size_t i) const {
    return {clients_[i]->local_robot()->info().serial_number,
            clients_[i]->remote_robot()->info().serial_number};
  }

  // Refuses (before any robot is touched) when another running object
  // streams to a robot of pair `i`.
  void CheckFree(const std::string& op, std::size_t i) const {
    claims_[i].CheckFree(op, Serials(i));
  }

  void Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
    for (std::size_t i = 0; i < pair_count_; ++i) CheckFree(Op("Init"), i);
    spdlog::info("{} Enabling all connected robots ...", Op("Init"));
    for (std::size_t i = 0; i < pair_count_; ++i) {
      clients_[i]->Init(limit_wrist_singular, zero_ft_sensor);
    }
    spdlog::info("{} Initialization sequence complete", Op("Init"));
  }

  void InitWithIdx(unsigned int idx, bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
    TransparentLANClient& c = At(idx);
    CheckFree(Op("Init"), idx);
    spdlog::info("{} Initialize connected robot in pair index: {}", Op("Init"), idx);
    c.Init(limit_wrist_singular, zero_ft_sensor);
  }

  void Start() {
    for (std::size_t i = 0; i < pair_count_; ++i) CheckFree(Op("Start"), i);
    for (std::size_t i = 0; i < pair_count_; ++i) {
      clients_[i]->Start();
      claims_[i].Take(Op("Start"), Serials(i));
    }
    spdlog::info("{} Teleoperation control loop has started", Op("Start"));
  }

  void StartWithIdx(unsigned int idx) {
    TransparentLANClient& c = At(idx);
    CheckFree(Op("Start"), idx);
    c.Start();
    claims_[idx].Take(Op("Start"), Serials(idx));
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

  bool any_fault() const {
    for (std::size_t i = 0; i < pair_count_; ++i) {
      if (clients_[i]->any_fault()) return true;
    }
    return false;
  }

  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec) {
    std::vector<std::pair<bool, bool>> out;
    out.reserve(pair_count_);
    for (std::size_t i = 0; i < pair_count_; ++i)
      out.push_back(clients_[i]->ClearFault(timeout_sec));
    return out;
  }

  void SetWrenchFeedbackScalingFactor(unsigned int idx, double factor) {
    At(idx).SetWrenchFeedbackScalingFactor(factor);
    spdlog::info("{} robot pair index:{}, factor:{}", Op("SetWrenchFeedbackScalingFactor"), idx,
                 factor);
  }

 private:
  std::array<std::shared_ptr<TransparentLANClient>, kMaxRobotPairsNum> clients_;
  std::size_t pair_count_ = 0;
  OncePerSecond step_warning_;
  std::array<RobotClaim, kMaxRobotPairsNum> claims_;  // a pair's robots from Start to Stop
  // After the clients: its tasks call into them.
  frame::TeleopLoop loop_;
};

TransparentCartesianTeleopLAN::TransparentCartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

TransparentCartesianTeleopLAN::~TransparentCartesianTeleopLAN() = default;

bool TransparentCartesianTeleopLAN::stopped(unsigned int idx) const {
  return !impl_->At(idx).running();
}

void TransparentCartesianTeleopLAN::Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  impl_->Init(limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopLAN::InitWithIdx(unsigned int idx, bool limit_wrist_singular,
                                                ZeroFTSensor zero_ft_sensor) {
  impl_->InitWithIdx(idx, limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopLAN::Start() { impl_->Start(); }
void TransparentCartesianTeleopLAN::StartWithIdx(unsigned int idx) { impl_->StartWithIdx(idx); }
void TransparentCartesianTeleopLAN::Stop() { impl_->Stop(); }
void TransparentCartesianTeleopLAN::StopWithIdx(unsigned int idx) { impl_->StopWithIdx(idx); }

void TransparentCartesianTeleopLAN::Engage(unsigned int idx, bool engaged) {
  impl_->At(idx).Engage(engaged);
}

std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates>
TransparentCartesianTeleopLAN::robot_states(unsigned int idx) const {
  const TransparentLANClient& c = impl_->At(idx);
  oxbrin::zul::RobotStates leader = c.local_robot()->states();
  oxbrin::zul::RobotStates follower = c.remote_robot()->states();
  return {std::move(leader), std::move(follower)};
}

std::pair<bool, bool> TransparentCartesianTeleopLAN::fault(unsigned int idx) const {
  return impl_->At(idx).fault();
}

bool TransparentCartesianTeleopLAN::any_fault() const { return impl_->any_fault(); }

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>>
TransparentCartesianTeleopLAN::digital_inputs(unsigned int idx) const {
  return impl_->At(idx).digital_inputs();
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(unsigned int idx, double stiff_scale) {
  impl_->At(idx).SetFollowerCartStiff(stiff_scale);
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(unsigned int idx,
                                                         const std::array<double, kCartDoF>& K_x) {
  impl_->At(idx).SetFollowerCartStiff(K_x);
}

void TransparentCartesianTeleopLAN::SetRepulsiveForce(unsigned int idx,
                                                      const std::array<double, 3>& repulsive_force,
                                                      bool in_world) {
  impl_->At(idx).SetRepulsiveForce(repulsive_force, in_world);
}

void TransparentCartesianTeleopLAN::SetAxisLockCmd(unsigned int idx, const AxisLock cmd) {
  impl_->At(idx).SetLocalAxisLockCmd(cmd);
}

void TransparentCartesianTeleopLAN::GetAxisLockState(unsigned int idx, AxisLock& state) {
  impl_->At(idx).GetLocalAxisLockState(state);
}

AxisLock TransparentCartesianTeleopLAN::GetAxisLockState(unsigned int idx) {
  return impl_->At(idx).GetLocalAxisLockState();
}

std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
TransparentCartesianTeleopLAN::instances(unsigned int idx) const {
  const TransparentLANClient& c = impl_->At(idx);
  return {c.local_robot(), c.remote_robot()};
}

void TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture(
    unsigned int idx, const std::vector<double>& ref_joint_positions) {
  TransparentLANClient& c = impl_->At(idx);
  frame::Retagged(
      Op("SetLeaderNullSpacePosture"), [&] { c.SetLeaderNullSpacePosture(ref_joint_positions); },
      kSetterRetag);
}

void TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture(
    unsigned int idx, const std::vector<double>& ref_joint_positions) {
  TransparentLANClient& c = impl_->At(idx);
  frame::Retagged(
      Op("SetFollowerNullSpacePosture"),
      [&] { c.SetFollowerNullSpacePosture(ref_joint_positions); }, kSetterRetag);
}

void TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench(
    unsigned int idx, const std::array<double, kCartDoF>& max_wrench) {
  TransparentLANClient& c = impl_->At(idx);
  frame::Retagged(
      Op("SetFollowerMaxContactWrench"), [&] { c.SetFollowerMaxContactWrench(max_wrench); },
      kSetterRetag);
}

void TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench(
    unsigned int idx, const std::array<double, kCartDoF>& max_wrench) {
  TransparentLANClient& c = impl_->At(idx);
  frame::Retagged(
      Op("SetLeaderMaxContactWrench"), [&] { c.SetLeaderMaxContactWrench(max_wrench); },
      kSetterRetag);
}

std::vector<std::pair<bool, bool>> TransparentCartesianTeleopLAN::ClearFault(
    unsigned int timeout_sec) {
  return impl_->ClearFault(timeout_sec);
}

void TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor(unsigned int idx,
                                                                   double factor) {
  impl_->SetWrenchFeedbackScalingFactor(idx, factor);
}

}  // namespace qev
}  // namespace oxbrin
