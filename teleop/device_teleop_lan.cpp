#include "teleop/device_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "teleop/client/tags.h"
#include "teleop/rt/rate_limit.h"
#include "teleop/side.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::zul::Mode;

constexpr auto& kTag = tag::kDeviceTeleopLan;
constexpr std::array<double, 6> kStiffnessFactors{0.1, 0.1, 0.1, 0.005, 0.005, 0.005};
constexpr std::array<double, 6> kDampingRatios{0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
// How far a streamed quaternion's length may be from 1.
constexpr double kUnitQuaternionTolerance = 1e-3;
// Least time between two warnings about an unusable buffer of one robot.

// What the step copies out of a command buffer.
struct Command {
  std::array<double, 7> pose{};
  std::array<double, 6> velocity{};
  std::array<double, 6> acceleration{};

  // Finite numbers and a quaternion of unit length (within the tolerance). A
  // buffer nobody wrote (all zero) fails this.
  bool usable() const {
    for (double v : pose) {
      if (!std::isfinite(v)) return false;
    }
    for (double v : velocity) {
      if (!std::isfinite(v)) return false;
    }
    for (double v : acceleration) {
      if (!std::isfinite(v)) return false;
    }
    const double norm =
        std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
    return std::abs(norm - 1.0) <= kUnitQuaternionTolerance;
  }
};

}  // namespace

// One robot with what its step keeps: its own warning bookkeeping (only the
// robot's task touches it).
struct DeviceSide : frame::Side {
  bool warned_unusable = false;
  qev::rt::RateLimit unusable_warning;  // one line a second at most
  // What the robot is streamed: the program's command, limited to what the
  // arm can do (a jump of the buffer is followed at the arm's bound).
  qev::rt::CartesianCommandLimiter limiter;
  oxbrin::zul::RobotStates states;  // read by each step for the box's time
};

// A unit of the loop: one robot.
struct DeviceUnit {
  std::array<DeviceSide, 1> sides;
};

class DeviceTeleopLan::Impl {
 public:
  using CommandList = std::vector<std::shared_ptr<MotionControlCmds>>;

  Impl(const std::vector<std::string>& robot_sn_vec,
       const std::vector<std::string>& network_interface_whitelist)
      : units_(kTag, robot_sn_vec.size(), [this] { Stop(); }) {
    units_.Connect(robot_sn_vec, network_interface_whitelist, "robot_sn_vec", [](DeviceUnit&) {});
  }

  virtual ~Impl() { units_.Close(); }

  void Init(ZeroFTSensor zero_ft_sensor) {
    units_.Init([zero_ft_sensor](bringup::Sequence& seq) { seq.zero_ft_sensor = zero_ft_sensor; });
  }

  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) {
    const std::string op = units_.Op("Start");
    units_.CheckInitialized(op);
    if (cmds.size() != units_.size()) {
      throw std::logic_error(op +
                             " Number of MotionControlCmds does not match number of connected robots");
    }
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      if (!cmds[i]) {
        throw std::invalid_argument(op + " MotionControlCmds [" + std::to_string(i) +
                                    "] holds no command buffer");
      }
    }
    // The object's own copy of the list, kept by the loop's step function
    // until the next Start or destruction; the loop stops the previous tasks
    // before it installs this step.
    auto commands = std::make_shared<const CommandList>(cmds);
    units_.Start(
        [this] {
          units_.SwitchModes(Mode::RT_CARTESIAN_MOTION_FORCE);
          units_.ForEachSide([](const DeviceSide& s) {
            std::array<double, 6> K{};
            for (std::size_t a = 0; a < 6; ++a) K[a] = s.info.K_x_nominal[a] * kStiffnessFactors[a];
            s.robot->SetCartesianImpedance(K, kDampingRatios);
          });
        },
        [this, commands](unsigned int i, const rt::StepTime& t) { StepTeleop(i, t, *commands); },
        [this] {
          // No task runs: each robot's step starts afresh, its limiter where
          // the arm is.
          units_.ForEachSide([](DeviceSide& s) {
            s.warned_unusable = false;
            s.unusable_warning.Reset();
            s.limiter.SetBounds(qev::rt::CartesianBoundsOf(s.info.dq_limit, s.info.DoF_e));
            s.robot->states(s.states);  // sized here: the step never allocates
            s.limiter.Reset(s.states.tcp_pose, qev::rt::MonotonicNs());
          });
        });
  }

  void Stop() { units_.Stop(); }

  void SetNullSpacePostures(unsigned int idx, const std::vector<double>& ref_positions) {
    const std::string op = units_.Op("SetNullSpacePostures");
    units_.CheckRunning(op);
    const auto& robot = units_.At(op, idx).sides[0].robot;
    frame::CheckAllFinite(op, frame::kPostureOutOfRange, ref_positions);
    frame::Retagged(
        op, [&] { robot->SetNullSpacePosture(ref_positions); },
        frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  void SetRobotMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench) {
    const std::string op = units_.Op("SetRobotMaxContactWrench");
    units_.CheckRunning(op);
    const auto& robot = units_.At(op, idx).sides[0].robot;
    for (double v : max_wrench) {
      if (!std::isfinite(v)) {
        throw std::invalid_argument(
            op + " Input parameter [max_wrench] contains value outside the valid range");
      }
    }
    frame::Retagged(op, [&] { robot->SetMaxContactWrench(max_wrench); });
    spdlog::info("{} Set remote robot max contact wrench: [{},{},{},{},{},{}]", op, max_wrench[0],
                 max_wrench[1], max_wrench[2], max_wrench[3], max_wrench[4], max_wrench[5]);
  }

  // One cycle of robot idx (its task thread). Throws to end the unit under
  // the loop's failing-step policy.
  void StepTeleop(unsigned int idx, const rt::StepTime& t, const CommandList& commands) {
    if (!units_.initialized()) return;
    DeviceUnit& u = units_.unit(idx);
    DeviceSide& side = u.sides[0];
    side.robot->states(side.states);
    units_.WatchStates(side, side.states, t);
    if (units_.CheckRobots(idx, Mode::RT_CARTESIAN_MOTION_FORCE, t)) return;  // awaits its cause
    if (idx >= commands.size()) {
      throw std::runtime_error(std::string(kTag) + " Index [" + std::to_string(idx) +
                               "] exceeds the size of MotionControlCmds vector [" +
                               std::to_string(commands.size()) + "]");
    }
    const MotionControlCmds::Values v = commands[idx]->read();
    const Command cmd{v.pose, v.velocity, v.acceleration};
    if (!cmd.usable()) {
      // The robot holds its last command; say so once per episode, and never
      // more than once a second.
      if (!side.warned_unusable && side.unusable_warning.Allow(t.now_ns)) {
        side.warned_unusable = true;
        spdlog::warn(
            "{} MotionControlCmds [{}] holds no valid command (non-unit quaternion or non-finite "
            "value), robot [{}] holds its last command",
            kTag, idx, side.info.serial_number);
      }
      return;
    }
    side.warned_unusable = false;
    const qev::rt::LimitOutcome out =
        side.limiter.Limit(cmd.pose, cmd.velocity, t.now_ns);
    if (out.result == qev::rt::LimitResult::kLimited && out.warn) {
      spdlog::warn(
          "{} MotionControlCmds [{}] asks more than robot [{}] can do in one period, moving "
          "toward it at the robot's speed limit",
          kTag, idx, side.info.serial_number);
    }
    static constexpr std::array<double, 6> kNoWrench{};
    side.robot->StreamCartesianMotionForce(side.limiter.pose(), kNoWrench, side.limiter.velocity(),
                                           cmd.acceleration);
  }

  frame::RobotUnits<DeviceUnit> units_;  // last: its loop ends before the robots go
};

DeviceTeleopLan::DeviceTeleopLan(const std::vector<std::string>& robot_sn_vec,
                                 const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_sn_vec, network_interface_whitelist)) {}

DeviceTeleopLan::~DeviceTeleopLan() = default;

void DeviceTeleopLan::Init(ZeroFTSensor zero_ft_sensor) { impl_->Init(zero_ft_sensor); }

void DeviceTeleopLan::Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) {
  impl_->Start(cmds);
}

void DeviceTeleopLan::Stop() { impl_->Stop(); }

bool DeviceTeleopLan::fault(unsigned int idx) const { return impl_->units_.fault(idx); }

bool DeviceTeleopLan::any_fault() const { return impl_->units_.any_fault(); }

std::vector<bool> DeviceTeleopLan::ClearFault(unsigned int timeout_sec) {
  return impl_->units_.ClearFault(timeout_sec);
}

std::array<bool, 18> DeviceTeleopLan::digital_inputs(unsigned int idx) const {
  return impl_->units_.digital_inputs(idx);
}

std::shared_ptr<oxbrin::zul::Robot> DeviceTeleopLan::instance(unsigned int idx) const {
  return impl_->units_.instances(idx);
}

oxbrin::zul::RobotStates DeviceTeleopLan::robot_states(unsigned int idx) const {
  return impl_->units_.robot_states(idx);
}

void DeviceTeleopLan::SetNullSpacePostures(unsigned int idx,
                                           const std::vector<double>& ref_positions) {
  impl_->SetNullSpacePostures(idx, ref_positions);
}

void DeviceTeleopLan::SetRobotMaxContactWrench(unsigned int idx,
                                               const std::array<double, 6>& max_wrench) {
  impl_->SetRobotMaxContactWrench(idx, max_wrench);
}

}  // namespace qev
}  // namespace oxbrin
