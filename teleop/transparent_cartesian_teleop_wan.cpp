/*
 * Runs one site's half of robot pairs whose partners stand at another site, using the same
 * frame::TransparentPairs template as the LAN class. Each pair here has a DataStreamOverWAN link
 * and a client that drives the local robot over it. Construction checks the network configuration,
 * opens the links and then builds the clients, in that order. Afterwards lifecycle calls go to
 * Pairs, and per-pair calls look up a client with At, some of them reaching through it to the
 * robot object.
 */
#include "teleop/transparent_cartesian_teleop_wan.h"

#include <cstdint>
#include <stdexcept>

#include "teleop/client/data_stream_over_wan.h"
#include "teleop/client/network_config.h"
#include "teleop/client/tags.h"
#include "teleop/client/transparent_wan_client.h"
#include "teleop/frame.h"
#include "teleop/transparent_frame.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::TransparentWANClient;

// What a WAN pair is at one site: a link to the peer site and a client that
// drives this site's robot of the pair.
struct WanPairs {
  using Client = TransparentWANClient;
  using Link = DataStreamOverWAN;
  static constexpr const char* kTag = tag::kTransparentWAN;
  static constexpr const char* kInitAll = "Initialize all connected robots ...";
  // Null stands for no completion text, so code that prints it has to test for null first.
  static constexpr const char* kInitDone = nullptr;
  static constexpr const frame::StepFaultPolicy& kStepFaults = frame::kTransparentWanPairFaults;

  // A single entry, as the client holds one robot; the peer's serial number is not listed.
  static std::vector<std::string> Serials(const Client& c) {
    return {c.instance()->info().serial_number};
  }
  // The local robot's, asked whether in fault or not.
  static bool ClearFault(Client& c, unsigned int timeout_sec) {
    return c.instance()->ClearFault(timeout_sec);
  }
};

using Pairs = frame::TransparentPairs<WanPairs>;

// The configuration, and the port of the last pair (listening_port + index)
// within the TCP range, before the first link opens: a bad last pair leaves
// nothing behind.
void CheckNetworkCfg(const NetworkCfg& cfg, std::size_t pairs) {
  // Has to come first: with zero pairs, pairs - 1 would wrap around to a huge value. It also means
  // the configuration is not validated when there is nothing to connect.
  if (pairs == 0) return;
  oxbrin::qev_client::validateNetworkConfig(cfg);
  // Widened to 64 bits so the sum cannot wrap in a narrower port type and slip past the check. For
  // example, listening_port 65530 with 6 pairs gives 65535 and passes, while 7 pairs give 65536
  // and throw.
  const uint64_t last = static_cast<uint64_t>(cfg.listening_port) + (pairs - 1);
  if (last > 65535) {
    throw std::invalid_argument(std::string(WanPairs::kTag) + " listening_port + pair index (" +
                                std::to_string(last) + ") is outside the TCP port range 1-65535");
  }
}

}  // namespace

class TransparentCartesianTeleopWAN::Impl {
 public:
  // The role and the network configuration are shared by all pairs of this object; only the serial
  // numbers, the index and the link differ from pair to pair.
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
       const NetworkCfg& network_cfg)
      : pairs(robot_pairs_sn, [&](std::size_t count, Pairs::Links& links, Pairs::Clients& clients) {
          // Runs before either loop, so a bad configuration throws while there are no links or
          // clients to undo.
          CheckNetworkCfg(network_cfg, count);
          // Every link exists before the first robot is contacted.
          for (std::size_t i = 0; i < count; ++i) {
            // The index goes into the link because each pair listens on its own port,
            // listening_port + i.
            links[i] = std::make_shared<DataStreamOverWAN>(static_cast<uint32_t>(i), network_cfg);
          }
          // Kept apart from the loop above: if the second of two links fails to open, the
          // exception leaves before any client is built. Each client gets the link of its own
          // index, so the two arrays must stay aligned.
          for (std::size_t i = 0; i < count; ++i) {
            clients[i] = std::make_shared<TransparentWANClient>(
                robot_pairs_sn[i], static_cast<unsigned int>(i), links[i], role, network_cfg);
          }
        }) {}

  virtual ~Impl() = default;

  Pairs pairs;
};

TransparentCartesianTeleopWAN::TransparentCartesianTeleopWAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
    const NetworkCfg& network_cfg)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, role, network_cfg)) {}

// Defaulted in this file, where Impl is complete, as unique_ptr requires for deleting it.
TransparentCartesianTeleopWAN::~TransparentCartesianTeleopWAN() = default;

bool TransparentCartesianTeleopWAN::stopped(unsigned int idx) const {
  return impl_->pairs.stopped(idx);
}

void TransparentCartesianTeleopWAN::Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  impl_->pairs.Init(limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopWAN::InitWithIdx(unsigned int idx, bool limit_wrist_singular,
                                                ZeroFTSensor zero_ft_sensor) {
  impl_->pairs.InitWithIdx(idx, limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopWAN::Start() { impl_->pairs.Start(); }
void TransparentCartesianTeleopWAN::StartWithIdx(unsigned int idx) {
  impl_->pairs.StartWithIdx(idx);
}
void TransparentCartesianTeleopWAN::Stop() { impl_->pairs.Stop(); }
void TransparentCartesianTeleopWAN::StopWithIdx(unsigned int idx) { impl_->pairs.StopWithIdx(idx); }

void TransparentCartesianTeleopWAN::Engage(unsigned int idx, bool engaged) {
  impl_->pairs.At(idx).Engage(engaged);
}

// Both the returned bool and latency_ms come straight from the client; nothing is cached at this
// level.
bool TransparentCartesianTeleopWAN::CheckTeleopConnectionLatency(unsigned int idx,
                                                                 double& latency_ms) const {
  return impl_->pairs.At(idx).CheckTeleopConnectionLatency(latency_ms);
}

// The threshold is in milliseconds and is passed on as given, with no range check at this level.
void TransparentCartesianTeleopWAN::SetTeleopLatencyLimit(unsigned int idx, double threshold_ms) {
  impl_->pairs.At(idx).SetTeleopLatencyLimit(threshold_ms);
}

void TransparentCartesianTeleopWAN::SetAxisLockCmd(unsigned int idx, const AxisLock cmd) {
  impl_->pairs.At(idx).SetAxisLockCmd(cmd);
}

void TransparentCartesianTeleopWAN::GetAxisLockState(unsigned int idx, AxisLock& state) {
  impl_->pairs.At(idx).GetAxisLockState(state);
}

AxisLock TransparentCartesianTeleopWAN::GetAxisLockState(unsigned int idx) {
  return impl_->pairs.At(idx).GetAxisLockState();
}

// The caller shares ownership of this site's robot, so the pointer stays valid after this object
// is gone.
std::shared_ptr<oxbrin::zul::Robot> TransparentCartesianTeleopWAN::instance(
    unsigned int idx) const {
  return impl_->pairs.At(idx).instance();
}

void TransparentCartesianTeleopWAN::SetNullSpacePosture(
    unsigned int idx, const std::vector<double>& ref_joint_positions) {
  TransparentWANClient& c = impl_->pairs.At(idx);
  // Passes no retag mask, so Retagged applies its default choice of errors, unlike the LAN
  // setters, which name theirs. The client lookup above stays outside, so an index error is not
  // retagged here.
  frame::Retagged(Pairs::Op("SetNullSpacePosture"),
                  [&] { c.SetNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopWAN::SetMaxContactWrench(
    unsigned int idx, const std::array<double, kCartDoF>& max_wrench) {
  TransparentWANClient& c = impl_->pairs.At(idx);
  frame::Retagged(Pairs::Op("SetMaxContactWrench"), [&] { c.SetMaxContactWrench(max_wrench); });
}

// Covers this site's robot alone, which is why one state object is returned and not a
// leader-follower pair.
oxbrin::zul::RobotStates TransparentCartesianTeleopWAN::robot_states(unsigned int idx) const {
  return impl_->pairs.At(idx).instance()->states();
}

// Read from the robot object itself, without going through the link to the peer.
bool TransparentCartesianTeleopWAN::fault(unsigned int idx) const {
  return impl_->pairs.At(idx).instance()->fault();
}

std::array<bool, kIOPorts> TransparentCartesianTeleopWAN::digital_inputs(unsigned int idx) const {
  return impl_->pairs.At(idx).instance()->digital_inputs();
}

// One bool per pair in index order, each from WanPairs::ClearFault, so result[1] is the local
// robot of pair 1. The peer site's robots are not asked.
std::vector<bool> TransparentCartesianTeleopWAN::ClearFault(unsigned int timeout_sec) {
  return impl_->pairs.ClearFault(timeout_sec);
}

}  // namespace qev
}  // namespace oxbrin
