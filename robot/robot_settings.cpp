// Settings of the robot's controller changed while it runs (impedances,
// contact limits, null-space objectives, force control, velocity scale,
// digital outputs, external axes, positioner, breakpoints) and the two local
// settings: the timeliness failure limit and the digital inputs.

#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul {

namespace {

// Length of the list SetDigitalOutputs sends, so valid port indexes run from 0 to 17.
constexpr std::size_t kDigitalOutputPorts = 18;
// Both impedance setters share this damping range, and both ends are accepted: 0.3 and 0.8 pass,
// 0.29 is refused.
constexpr double kMinDampingRatio = 0.3;
constexpr double kMaxDampingRatio = 0.8;
// Lies inside the range above, so the default damping passes the same check as a caller's values.
constexpr double kDefaultDampingRatio = 0.7;

// The op text is the name of the public method, so every message built with it tells the caller
// which call failed.
std::string Context(const std::string& op) { return "[oxbrin::zul::Robot::" + op + "] "; }

// Closed range [lo, hi]. NaN is outside every range: a controller must never
// be handed a NaN gain or limit.
bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Never returns, so a failed check needs no return after it and a refused value can't reach
// Deliver.
[[noreturn]] void Invalid(const std::string& op, const std::string& what) {
  throw std::invalid_argument(Context(op) + what);
}

// Has to run before a loop that indexes the vector by joint, because those loops trust the size
// and would read past the end of a short one.
void CheckDoF(const std::string& op, const std::string& name, std::size_t size,
              uint64_t dof) {
  if (size != dof) Invalid(op, "Size of input vector [" + name + "] does not match robot DoF");
}

// Appends rather than overwrites, so successive calls build one payload: six stiffnesses followed
// by six damping ratios take indexes 0 to 5 and 6 to 11. The pointer must have n readable elements
// behind it.
void AppendFloats(std::vector<float>& out, const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<float>(values[i]));
}

// One generic call; anything but 100000 is a failure of operation `op`.
void Deliver(Robot::Impl& impl, const std::string& op, uint16_t procedure,
             const std::vector<int>& ints, const std::vector<float>& floats,
             const std::vector<std::string>& strings = {}) {
  if (impl.client->operations_rpc().GeneralCall(procedure, "", ints, floats, strings).value !=
      kGeneralOK) {
    // A failed request is a runtime_error, while refused input is an invalid_argument and a wrong
    // mode a logic_error, so callers can tell the three apart.
    throw std::runtime_error(Context(op) + "Failed to deliver the request");
  }
}

// At namespace scope the array behind an initializer_list lives as long as the list, so handing
// these lists to CheckMode on later calls is valid.
const std::initializer_list<Mode> kCartesianModes = {Mode::RT_CARTESIAN_MOTION_FORCE,
                                                     Mode::NRT_CARTESIAN_MOTION_FORCE,
                                                     Mode::NRT_SUPER_PRIMITIVE};
const std::initializer_list<Mode> kJointImpedanceModes = {Mode::RT_JOINT_IMPEDANCE,
                                                          Mode::NRT_JOINT_IMPEDANCE};

}  // namespace

// The mode comes first, then all twelve values, and only then one request carries them together. A
// bad value on the last axis therefore stops the call before anything is sent.
void Robot::SetCartesianImpedance(const std::array<double, 6>& K_x,
                                  const std::array<double, 6>& Z_x) {
  const std::string op = "SetCartesianImpedance";
  impl_->CheckMode(op, kCartesianModes);
  // Nominal stiffness is the upper bound for each axis, and zero is allowed. With a nominal value
  // of 1000, both 0 and 1000 pass while 1000.1 throws.
  const std::array<double, 6>& K_max = impl_->info.K_x_nominal;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!InRange(K_x[i], 0.0, K_max[i])) {
      Invalid(op, "Input parameter [K_x] contains value outside the valid range");
    }
    if (!InRange(Z_x[i], kMinDampingRatio, kMaxDampingRatio)) {
      Invalid(op, "Input parameter [Z_x] contains value outside the valid range");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, K_x.data(), 6);
  AppendFloats(floats, Z_x.data(), 6);
  Deliver(*impl_, op, wire::proc::kCartesianImpedance, {}, floats);
}

void Robot::SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q) {
  const std::string op = "SetJointImpedance";
  const uint64_t dof = impl_->info.DoF;
  // An empty Z_q selects the default for each joint: with 7 joints it becomes seven times 0.7. A
  // vector of another wrong length is kept as it is and refused by the size check below.
  const std::vector<double> damping =
      Z_q.empty() ? std::vector<double>(dof, kDefaultDampingRatio) : Z_q;
  impl_->CheckMode(op, kJointImpedanceModes);
  // Both sizes are settled before the loop, which reads K_q and damping up to the DoF.
  CheckDoF(op, "K_q", K_q.size(), dof);
  CheckDoF(op, "Z_q", damping.size(), dof);
  const std::vector<double>& K_max = impl_->info.K_q_nominal;
  for (std::size_t i = 0; i < dof; ++i) {
    if (!InRange(K_q[i], 0.0, K_max[i])) {
      Invalid(op, "Input parameter [K_q] contains value outside the valid range");
    }
    if (!InRange(damping[i], kMinDampingRatio, kMaxDampingRatio)) {
      Invalid(op, "Input parameter [Z_q] contains value outside the valid range");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, K_q.data(), dof);
  AppendFloats(floats, damping.data(), dof);
  Deliver(*impl_, op, wire::proc::kJointImpedance, {}, floats);
}

// Zero is accepted on each axis. No robot-specific maximum applies here, unlike
// SetMaxContactTorque, which is bounded by the joint torque limits.
void Robot::SetMaxContactWrench(const std::array<double, 6>& max_wrench) {
  const std::string op = "SetMaxContactWrench";
  impl_->CheckMode(op, kCartesianModes);
  for (double v : max_wrench) {
    // The negated form also catches NaN, since a comparison with NaN is false; testing v < 0.0
    // would let it through.
    if (!(v >= 0.0)) Invalid(op, "Input parameter [max_wrench] contains negative value");
    // The box takes single-precision values: a larger one would arrive as
    // infinity and be refused there without a word.
    if (!(v <= std::numeric_limits<float>::max())) {
      Invalid(op, "Input parameter [max_wrench] contains value outside the valid range");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, max_wrench.data(), 6);
  Deliver(*impl_, op, wire::proc::kMaxContactWrench, {}, floats);
}

// Each reference must lie within that joint's own position limits, and a position exactly on a
// limit is accepted.
void Robot::SetNullSpacePosture(const std::vector<double>& ref_positions) {
  const std::string op = "SetNullSpacePosture";
  impl_->CheckMode(op, kCartesianModes);
  const RobotInfo& info = impl_->info;
  CheckDoF(op, "ref_positions", ref_positions.size(), info.DoF);
  for (std::size_t i = 0; i < ref_positions.size(); ++i) {
    if (!InRange(ref_positions[i], info.q_lower[i], info.q_upper[i])) {
      Invalid(op, "Input parameter [ref_positions] contains value outside the valid range");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, ref_positions.data(), ref_positions.size());
  Deliver(*impl_, op, wire::proc::kNullSpacePosture, {}, floats);
}

// The values are checked separately and need no particular sum, so 1, 1, 1 is valid. Tracking has
// a floor of 0.1, so it can't be switched off, whereas the two manipulability values may be 0.
// They are sent in parameter order.
void Robot::SetNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                                   double ref_positions_tracking) {
  const std::string op = "SetNullSpaceObjectives";
  impl_->CheckMode(op, kCartesianModes);
  if (!InRange(linear_manipulability, 0.0, 1.0)) {
    Invalid(op, "Input parameter [linear_manipulability] is outside the valid range");
  }
  if (!InRange(angular_manipulability, 0.0, 1.0)) {
    Invalid(op, "Input parameter [angular_manipulability] is outside the valid range");
  }
  if (!InRange(ref_positions_tracking, 0.1, 1.0)) {
    Invalid(op, "Input parameter [ref_positions_tracking] is outside the valid range");
  }
  Deliver(*impl_, op, wire::proc::kNullSpaceObjectives, {},
          {static_cast<float>(linear_manipulability), static_cast<float>(angular_manipulability),
           static_cast<float>(ref_positions_tracking)});
}

// Scales can only lower a joint's value by up to a quarter: 0.75 and 1.0 pass, 1.01 is refused.
// One scale per joint is required, with no default for an empty vector.
void Robot::SetJointInertiaScale(const std::vector<double>& inertia_scales) {
  const std::string op = "SetJointInertiaScale";
  impl_->CheckMode(op, kJointImpedanceModes);
  CheckDoF(op, "inertia_scales", inertia_scales.size(), impl_->info.DoF);
  for (double v : inertia_scales) {
    if (!InRange(v, 0.75, 1.0)) {
      Invalid(op, "Input parameter [inertia_scales] contains value outside the valid range");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, inertia_scales.data(), inertia_scales.size());
  Deliver(*impl_, op, wire::proc::kJointInertiaScale, {}, floats);
}

// Each joint is compared with its own entry in tau_limit, so a value valid for one joint may be
// refused for another.
void Robot::SetMaxContactTorque(const std::vector<double>& max_torques) {
  const std::string op = "SetMaxContactTorque";
  impl_->CheckMode(op, kJointImpedanceModes);
  const RobotInfo& info = impl_->info;
  CheckDoF(op, "max_torques", max_torques.size(), info.DoF);
  for (std::size_t i = 0; i < max_torques.size(); ++i) {
    if (!InRange(max_torques[i], 0.0, info.tau_limit[i])) {
      Invalid(op, "Input parameter [max_torques] contains value outside the valid range");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, max_torques.data(), max_torques.size());
  Deliver(*impl_, op, wire::proc::kMaxContactTorque, {}, floats);
}

// Velocities are checked for all three linear axes whatever enabled_axes says, so a disabled axis
// still needs a value from 0.005 to 2.0.
void Robot::SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                                const std::array<double, 3>& max_linear_vel) {
  const std::string op = "SetForceControlAxis";
  impl_->CheckMode(op, kCartesianModes);
  for (double v : max_linear_vel) {
    if (!InRange(v, 0.005, 2.0)) {
      Invalid(op, "Input parameter [max_linear_vel] contains value outside the valid range");
    }
  }
  std::vector<int> ints;
  // Flags travel in the integer list and velocities in the float list, each in array order.
  // Enabling only the third axis sends 0, 0, 1, 0, 0, 0.
  for (bool axis : enabled_axes) ints.push_back(axis ? 1 : 0);
  std::vector<float> floats;
  AppendFloats(floats, max_linear_vel.data(), 3);
  Deliver(*impl_, op, wire::proc::kForceControlAxis, ints, floats);
}

void Robot::SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& T_in_root) {
  const std::string op = "SetForceControlFrame";
  impl_->CheckMode(op, kCartesianModes);
  std::string frame;
  // The frame is sent as text beside the seven floats of T_in_root. A value that is neither WORLD
  // nor TCP throws here, so no request leaves with an empty frame name.
  switch (root_coord) {
    case CoordType::WORLD: frame = "WORLD"; break;
    case CoordType::TCP: frame = "TCP"; break;
    default: Invalid(op, "Input parameter [root_coord] is invalid");
  }
  std::vector<float> floats;
  AppendFloats(floats, T_in_root.data(), 7);
  Deliver(*impl_, op, wire::proc::kForceControlFrame, {}, floats, {frame});
}

// Needs IDLE, unlike SetForceControlAxis and SetForceControlFrame, which need a Cartesian mode;
// the switch must therefore be made before entering one.
void Robot::SetPassiveForceControl(bool is_enabled) {
  const std::string op = "SetPassiveForceControl";
  impl_->CheckIdle(op);
  Deliver(*impl_, op, wire::proc::kPassiveForceControl, {is_enabled ? 1 : 0}, {});
}

// CheckIdle also throws when the reported mode is UNKNOWN, since it accepts nothing but IDLE.
void Robot::LockExternalAxes(bool toggle) {
  const std::string op = "LockExternalAxes";
  impl_->CheckIdle(op);
  Deliver(*impl_, op, wire::proc::kLockExternalAxes, {toggle ? 1 : 0}, {});
}

// No mode is checked here: the request goes out whatever mode the robot reports, and only the
// reply decides success.
void Robot::SyncWithPositioner(bool sync) {
  Deliver(*impl_, "SyncWithPositioner", wire::proc::kSyncWithPositioner, {sync ? 1 : 0}, {});
}

void Robot::SetBreakpointMode(bool is_enabled) {
  const std::string op = "SetBreakpointMode";
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION});
  Deliver(*impl_, op, wire::proc::kBreakpointMode, {is_enabled ? 1 : 0}, {});
}

void Robot::SetVelocityScale(unsigned int velocity_scale) {
  const std::string op = "SetVelocityScale";
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION, Mode::NRT_PRIMITIVE_EXECUTION});
  // Zero is accepted, and the unsigned type rules out negatives. Checking before the cast keeps
  // the value within int.
  if (velocity_scale > 100) Invalid(op, "Input parameter [velocity_scale] cannot exceed 100%");
  Deliver(*impl_, op, wire::proc::kVelocityScale, {static_cast<int>(velocity_scale)}, {});
}

void Robot::SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs) {
  const std::string op = "SetDigitalOutputs";
  // Ports absent from the map keep -1, which differs from both on and off. For {2: true, 5: false}
  // the list holds 1 at index 2, 0 at index 5 and -1 at the other sixteen.
  std::vector<int> ints(kDigitalOutputPorts, -1);
  for (const auto& [port, value] : digital_outputs) {
    // Must precede the write below, which would otherwise go past the end of the list. One bad
    // port refuses the whole map, as nothing has been sent yet.
    if (port >= kDigitalOutputPorts) {
      Invalid(op, "Input map contains port index outside the valid range");
    }
    ints[port] = value ? 1 : 0;
  }
  Deliver(*impl_, op, wire::proc::kDigitalOutputs, ints, {});
}

// Stored in the client without a request, so it needs no control mode. Both 0 and 100 are valid,
// and NaN is refused.
void Robot::SetTimelinessFailureLimit(double percentage) {
  if (!InRange(percentage, 0.0, 100.0)) {
    Invalid("SetTimelinessFailureLimit", "Input parameter [percentage] is outside the valid range");
  }
  impl_->client->set_timeliness_limit(percentage);
}

// Comes from the data stream, so reading the inputs makes no remote call.
std::array<bool, 18> Robot::digital_inputs() const {
  return impl_->client->jex_data_stream().GetDigitalInput();
}

}  // namespace zul
}  // namespace oxbrin
