/*
 * Runs leader-follower robot pairs on a local network by plugging LAN-specific parts into the
 * shared frame::TransparentPairs template. LanPairs supplies the client type, log texts,
 * step-fault policy, serial numbers and fault clearing; Impl owns the resulting Pairs object and
 * fills its client slots during construction. Lifecycle calls such as Init, Start and Stop go to
 * Pairs, while per-pair calls fetch one client by index with At and act on it. A pair needs Init
 * and then Start before it streams. The null-space and contact-wrench setters also route their
 * errors through frame::Retagged.
 */
#include "teleop/transparent_cartesian_teleop_lan.h"

#include <spdlog/spdlog.h>

#include "teleop/client/tags.h"
#include "teleop/client/transparent_lan_client.h"
#include "teleop/frame.h"
#include "teleop/transparent_frame.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::qev_client::TransparentLANClient;

// What a LAN pair is: one client that connects and drives both robots.
struct LanPairs {
  using Client = TransparentLANClient;
  using Link = frame::NoLink;
  static constexpr const char* kTag = tag::kTransparentLAN;
  static constexpr const char* kInitAll = "Enabling all connected robots ...";
  static constexpr const char* kInitDone = "Initialization sequence complete";
  // Bound by reference, so the trait uses the one shared policy object instead of a copy.
  static constexpr const frame::StepFaultPolicy& kStepFaults = frame::kTransparentLanPairFaults;

  // One client yields two serial numbers, leader (local) first, matching the order inside each
  // robot_pairs_sn entry.
  static std::vector<std::string> Serials(const Client& c) {
    return {c.local_robot()->info().serial_number, c.remote_robot()->info().serial_number};
  }
  // (leader, follower), each asked whether in fault or not.
  static std::pair<bool, bool> ClearFault(Client& c, unsigned int timeout_sec) {
    return c.ClearFault(timeout_sec);
  }
};

using Pairs = frame::TransparentPairs<LanPairs>;

// Robot-layer errors of the null-space and contact-wrench setters; a
// std::logic_error of the client passes with its own text.
constexpr unsigned kSetterRetag = frame::kRetagInvalidArgument | frame::kRetagRuntime;

}  // namespace

// Adds to Pairs the two operations that are more than a plain forward: a fault scan over the pairs
// and a setter that logs.
class TransparentCartesianTeleopLAN::Impl {
 public:
  // The lambda captures the constructor's arguments by reference, so it is valid only while this
  // constructor runs and must not be kept for later.
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist)
      : pairs(robot_pairs_sn, [&](std::size_t count, Pairs::Links&, Pairs::Clients& clients) {
          // Assigns by index instead of appending, so slot i belongs to robot_pairs_sn[i] and a
          // caller's idx means the position in that list. If one client's constructor throws, the
          // loop ends there and the later robots are not contacted.
          for (std::size_t i = 0; i < count; ++i) {
            clients[i] = std::make_shared<TransparentLANClient>(
                robot_pairs_sn[i].first, robot_pairs_sn[i].second, network_interface_whitelist);
          }
        }) {}

  virtual ~Impl() = default;

  // Stops at the first pair in fault: with three pairs and a fault in pair 1, pair 2 is not asked.
  // With no pairs the loop body is skipped and the result is false.
  bool any_fault() const {
    for (std::size_t i = 0; i < pairs.pair_count(); ++i) {
      // The cast matches At's index type and loses nothing, because the pair count is capped at
      // construction.
      if (pairs.At(static_cast<unsigned int>(i)).any_fault()) return true;
    }
    return false;
  }

  // Logs after the client call, so a factor the client rejects by throwing leaves no line claiming
  // it was set.
  void SetWrenchFeedbackScalingFactor(unsigned int idx, double factor) {
    pairs.At(idx).SetWrenchFeedbackScalingFactor(factor);
    spdlog::info("{} robot pair index:{}, factor:{}", Pairs::Op("SetWrenchFeedbackScalingFactor"),
                 idx, factor);
  }

  Pairs pairs;
};

// If building Impl throws, this object never comes into being and its destructor does not run, so
// cleanup of a partial setup rests with the members already built.
TransparentCartesianTeleopLAN::TransparentCartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

// Defaulted here because unique_ptr needs the complete Impl type to delete it, and the header only
// declares it.
TransparentCartesianTeleopLAN::~TransparentCartesianTeleopLAN() = default;

bool TransparentCartesianTeleopLAN::stopped(unsigned int idx) const {
  return impl_->pairs.stopped(idx);
}

void TransparentCartesianTeleopLAN::Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  impl_->pairs.Init(limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopLAN::InitWithIdx(unsigned int idx, bool limit_wrist_singular,
                                                ZeroFTSensor zero_ft_sensor) {
  impl_->pairs.InitWithIdx(idx, limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopLAN::Start() { impl_->pairs.Start(); }
void TransparentCartesianTeleopLAN::StartWithIdx(unsigned int idx) {
  impl_->pairs.StartWithIdx(idx);
}
void TransparentCartesianTeleopLAN::Stop() { impl_->pairs.Stop(); }
void TransparentCartesianTeleopLAN::StopWithIdx(unsigned int idx) { impl_->pairs.StopWithIdx(idx); }

void TransparentCartesianTeleopLAN::Engage(unsigned int idx, bool engaged) {
  impl_->pairs.At(idx).Engage(engaged);
}

std::pair<oxbrin::zul::RobotStates, oxbrin::zul::RobotStates>
TransparentCartesianTeleopLAN::robot_states(unsigned int idx) const {
  const TransparentLANClient& c = impl_->pairs.At(idx);
  // Two separate reads, leader first, so the follower's sample can be slightly newer; do not treat
  // the two as one instant.
  oxbrin::zul::RobotStates leader = c.local_robot()->states();
  oxbrin::zul::RobotStates follower = c.remote_robot()->states();
  // Without the moves, the braces would copy both state objects a second time.
  return {std::move(leader), std::move(follower)};
}

std::pair<bool, bool> TransparentCartesianTeleopLAN::fault(unsigned int idx) const {
  return impl_->pairs.At(idx).fault();
}

bool TransparentCartesianTeleopLAN::any_fault() const { return impl_->any_fault(); }

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>>
TransparentCartesianTeleopLAN::digital_inputs(unsigned int idx) const {
  return impl_->pairs.At(idx).digital_inputs();
}

// The argument type picks the overload: a plain 0.5 lands here and means half the nominal
// stiffness, while an array goes to the one below as absolute values.
void TransparentCartesianTeleopLAN::SetFollowerCartStiff(unsigned int idx, double stiff_scale) {
  impl_->pairs.At(idx).SetFollowerCartStiff(stiff_scale);
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(unsigned int idx,
                                                         const std::array<double, kCartDoF>& K_x) {
  impl_->pairs.At(idx).SetFollowerCartStiff(K_x);
}

void TransparentCartesianTeleopLAN::SetRepulsiveForce(unsigned int idx,
                                                      const std::array<double, 3>& repulsive_force,
                                                      bool in_world) {
  impl_->pairs.At(idx).SetRepulsiveForce(repulsive_force, in_world);
}

// The lock is held on the client's local side, the leader's; both GetAxisLockState overloads read
// that same side back.
void TransparentCartesianTeleopLAN::SetAxisLockCmd(unsigned int idx, const AxisLock cmd) {
  impl_->pairs.At(idx).SetLocalAxisLockCmd(cmd);
}

void TransparentCartesianTeleopLAN::GetAxisLockState(unsigned int idx, AxisLock& state) {
  impl_->pairs.At(idx).GetLocalAxisLockState(state);
}

AxisLock TransparentCartesianTeleopLAN::GetAxisLockState(unsigned int idx) {
  return impl_->pairs.At(idx).GetLocalAxisLockState();
}

std::pair<std::shared_ptr<oxbrin::zul::Robot>, std::shared_ptr<oxbrin::zul::Robot>>
TransparentCartesianTeleopLAN::instances(unsigned int idx) const {
  const TransparentLANClient& c = impl_->pairs.At(idx);
  // Hands out shared ownership, so a robot object a caller keeps can outlive this one.
  return {c.local_robot(), c.remote_robot()};
}

void TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture(
    unsigned int idx, const std::vector<double>& ref_joint_positions) {
  // The lookup stays outside Retagged, so an error about idx itself keeps the text At gave it.
  TransparentLANClient& c = impl_->pairs.At(idx);
  // The lambda refers to c and the argument by reference, so it has to run before this method
  // returns.
  frame::Retagged(
      Pairs::Op("SetLeaderNullSpacePosture"),
      [&] { c.SetLeaderNullSpacePosture(ref_joint_positions); }, kSetterRetag);
}

void TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture(
    unsigned int idx, const std::vector<double>& ref_joint_positions) {
  TransparentLANClient& c = impl_->pairs.At(idx);
  frame::Retagged(
      Pairs::Op("SetFollowerNullSpacePosture"),
      [&] { c.SetFollowerNullSpacePosture(ref_joint_positions); }, kSetterRetag);
}

void TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench(
    unsigned int idx, const std::array<double, kCartDoF>& max_wrench) {
  TransparentLANClient& c = impl_->pairs.At(idx);
  frame::Retagged(
      Pairs::Op("SetFollowerMaxContactWrench"), [&] { c.SetFollowerMaxContactWrench(max_wrench); },
      kSetterRetag);
}

void TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench(
    unsigned int idx, const std::array<double, kCartDoF>& max_wrench) {
  TransparentLANClient& c = impl_->pairs.At(idx);
  frame::Retagged(
      Pairs::Op("SetLeaderMaxContactWrench"), [&] { c.SetLeaderMaxContactWrench(max_wrench); },
      kSetterRetag);
}

// Waits add up, since robots are asked in turn: two pairs with timeout_sec 30 can block for up to
// 2 x 2 x 30 = 120 seconds.
std::vector<std::pair<bool, bool>> TransparentCartesianTeleopLAN::ClearFault(
    unsigned int timeout_sec) {
  return impl_->pairs.ClearFault(timeout_sec);
}

// Goes through Impl and not straight to the client, so that the change is logged.
void TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor(unsigned int idx,
                                                                   double factor) {
  impl_->SetWrenchFeedbackScalingFactor(idx, factor);
}

}  // namespace qev
}  // namespace oxbrin
