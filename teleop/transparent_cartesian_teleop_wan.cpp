#include "teleop/transparent_cartesian_teleop_wan.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <stdexcept>

#include "teleop/client/client_common.h"
#include "teleop/client/data_stream_over_wan.h"
#include "teleop/client/network_config.h"
#include "teleop/client/transparent_wan_client.h"
#include "teleop/frame.h"
#include "teleop/rt/privileges.h"
#include "teleop/robot_claims.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::TransparentWANClient;

constexpr const char* kTag = "[oxbrin::qev::TransparentCartesianTeleopWAN]";

std::string Op(const char* op) {
  return std::string("[oxbrin::qev::TransparentCartesianTeleopWAN::") + op + "]";
}

// The configuration, and the port of the last pair (listening_port + index)
// within the TCP range, before the first link opens: a bad last pair leaves
// nothing behind.
void CheckNetworkCfg(const NetworkCfg& cfg, std::size_t pairs) {
  if (pairs == 0) return;
  oxbrin::qev_client::validateNetworkConfig(cfg);
  const uint64_t last = static_cast<uint64_t>(cfg.listening_port) + (pairs - 1);
  if (last > 65535) {
    throw std::invalid_argument(std::string(kTag) + " listening_port + pair index (" +
                                std::to_string(last) + ") is outside the TCP port range 1-65535");
  }
}

}  // namespace

class TransparentCartesianTeleopWAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
       const NetworkCfg& network_cfg)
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
        CheckNetworkCfg(network_cfg, pair_count_);
        // Every link exists before the first robot is contacted.
        for (std::size_t i = 0; i < pair_count_; ++i) {
          streams_[i] = std::make_shared<DataStreamOverWAN>(static_cast<uint32_t>(i), network_cfg);
        }
        for (std::size_t i = 0; i < pair_count_; ++i) {
          clients_[i] = std::make_shared<TransparentWANClient>(
              robot_pairs_sn[i], static_cast<unsigned int>(i), streams_[i], role, network_cfg);
        }
        loop_.HoldAtExit([this] { Stop(); });
        loop_.Start([this](unsigned int idx) { StepTeleop(idx); });
      });
    } catch (...) {
      // No task may run on a client being released; the links close (their
      // publisher threads joined) with the last reference, pair 1 first.
      loop_.Release();
      ReleaseUnits();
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
    ReleaseUnits();
  }

  TransparentWANClient& At(unsigned int idx) const {
    frame::CheckIndex(kTag, idx, pair_count_);
    return *clients_[idx];
  }

  // One cycle of pair idx on its task thread. Nothing leaves it: a failure is
  // logged at warning level, at most once a second, and the next tick calls
  // the step again (the client exchanges data every cycle and streams only
  // while initialised and running).
  void StepTeleop(unsigned int idx) noexcept {
    try {
      At(idx).Step();
    } catch (...) {
      if (step_warning_.Allow()) {
        try {
          spdlog::warn("{} Exception occurred.", kTag);
        } catch (...) {
        }
      }
    }
  }

  std::vector<std::string> Serials(std::size_t i) const {
    return {clients_[i]->instance()->info().serial_number};
  }

  // Refuses (before any robot is touched) when another running object
  // streams to the local robot of pair `i`.
  void CheckFree(const std::string& op, std::size_t i) const {
    claims_[i].CheckFree(op, Serials(i));
  }

  void Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
    for (std::size_t i = 0; i < pair_count_; ++i) CheckFree(Op("Init"), i);
    spdlog::info("{} Initialize all connected robots ...", Op("Init"));
    for (std::size_t i = 0; i < pair_count_; ++i) {
      clients_[i]->Init(limit_wrist_singular, zero_ft_sensor);
    }
  }

  void InitWithIdx(unsigned int idx, bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
    TransparentWANClient& c = At(idx);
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
    TransparentWANClient& c = At(idx);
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

  std::vector<bool> ClearFault(unsigned int timeout_sec) {
    std::vector<bool> out;
    out.reserve(pair_count_);
    for (std::size_t i = 0; i < pair_count_; ++i) {
      out.push_back(clients_[i]->instance()->ClearFault(timeout_sec));
    }
    return out;
  }

 private:
  // Streams first, then clients, pair 1 before pair 0: each stream lives on in
  // its client and closes with it.
  void ReleaseUnits() {
    for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) streams_[i].reset();
    for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) clients_[i].reset();
  }

  std::array<std::shared_ptr<TransparentWANClient>, kMaxRobotPairsNum> clients_;
  std::array<std::shared_ptr<DataStreamOverWAN>, kMaxRobotPairsNum> streams_;
  std::size_t pair_count_ = 0;
  // One line a second at most: a step failing every cycle does not flood the log.
  qev_client::RateLimit step_warning_;
  std::array<RobotClaim, kMaxRobotPairsNum> claims_;  // a pair's local robot from Start to Stop
  // After the clients: its tasks call into them.
  frame::TeleopLoop loop_;
};

TransparentCartesianTeleopWAN::TransparentCartesianTeleopWAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
    const NetworkCfg& network_cfg)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, role, network_cfg)) {}

TransparentCartesianTeleopWAN::~TransparentCartesianTeleopWAN() = default;

bool TransparentCartesianTeleopWAN::stopped(unsigned int idx) const {
  return !impl_->At(idx).running();
}

void TransparentCartesianTeleopWAN::Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  impl_->Init(limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopWAN::InitWithIdx(unsigned int idx, bool limit_wrist_singular,
                                                ZeroFTSensor zero_ft_sensor) {
  impl_->InitWithIdx(idx, limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopWAN::Start() { impl_->Start(); }
void TransparentCartesianTeleopWAN::StartWithIdx(unsigned int idx) { impl_->StartWithIdx(idx); }
void TransparentCartesianTeleopWAN::Stop() { impl_->Stop(); }
void TransparentCartesianTeleopWAN::StopWithIdx(unsigned int idx) { impl_->StopWithIdx(idx); }

void TransparentCartesianTeleopWAN::Engage(unsigned int idx, bool engaged) {
  impl_->At(idx).Engage(engaged);
}

bool TransparentCartesianTeleopWAN::CheckTeleopConnectionLatency(unsigned int idx,
                                                                 double& latency_ms) const {
  return impl_->At(idx).CheckTeleopConnectionLatency(latency_ms);
}

void TransparentCartesianTeleopWAN::SetTeleopLatencyLimit(unsigned int idx, double threshold_ms) {
  impl_->At(idx).SetTeleopLatencyLimit(threshold_ms);
}

void TransparentCartesianTeleopWAN::SetAxisLockCmd(unsigned int idx, const AxisLock cmd) {
  impl_->At(idx).SetAxisLockCmd(cmd);
}

void TransparentCartesianTeleopWAN::GetAxisLockState(unsigned int idx, AxisLock& state) {
  impl_->At(idx).GetAxisLockState(state);
}

AxisLock TransparentCartesianTeleopWAN::GetAxisLockState(unsigned int idx) {
  return impl_->At(idx).GetAxisLockState();
}

std::shared_ptr<oxbrin::zul::Robot> TransparentCartesianTeleopWAN::instance(
    unsigned int idx) const {
  return impl_->At(idx).instance();
}

void TransparentCartesianTeleopWAN::SetNullSpacePosture(
    unsigned int idx, const std::vector<double>& ref_joint_positions) {
  TransparentWANClient& c = impl_->At(idx);
  frame::Retagged(Op("SetNullSpacePosture"),
                  [&] { c.SetNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopWAN::SetMaxContactWrench(
    unsigned int idx, const std::array<double, kCartDoF>& max_wrench) {
  TransparentWANClient& c = impl_->At(idx);
  frame::Retagged(Op("SetMaxContactWrench"), [&] { c.SetMaxContactWrench(max_wrench); });
}

oxbrin::zul::RobotStates TransparentCartesianTeleopWAN::robot_states(unsigned int idx) const {
  return impl_->At(idx).instance()->states();
}

bool TransparentCartesianTeleopWAN::fault(unsigned int idx) const {
  return impl_->At(idx).instance()->fault();
}

std::array<bool, kIOPorts> TransparentCartesianTeleopWAN::digital_inputs(unsigned int idx) const {
  return impl_->At(idx).instance()->digital_inputs();
}

std::vector<bool> TransparentCartesianTeleopWAN::ClearFault(unsigned int timeout_sec) {
  return impl_->ClearFault(timeout_sec);
}

}  // namespace qev
}  // namespace oxbrin
