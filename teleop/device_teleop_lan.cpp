#include "teleop/device_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "teleop/bringup.h"
#include "teleop/client/network_config.h"
#include "teleop/frame.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/rt/privileges.h"
#include "teleop/robot_claims.h"

namespace oxbrin {
namespace qev {

namespace {

using oxbrin::zul::Mode;
using oxbrin::zul::Robot;

constexpr const char* kTag = "[oxbrin::qev::DeviceTeleopLan]";
constexpr std::array<double, 6> kStiffnessFactors{0.1, 0.1, 0.1, 0.005, 0.005, 0.005};
constexpr std::array<double, 6> kDampingRatios{0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
// How far a streamed quaternion's length may be from 1.
constexpr double kUnitQuaternionTolerance = 1e-3;
// Least time between two warnings about an unusable buffer of one robot.
constexpr auto kInvalidBufferWarningPeriod = std::chrono::seconds(1);

std::string Op(const char* op) { return std::string("[oxbrin::qev::DeviceTeleopLan::") + op + "]"; }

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

// Per-robot state of the step: its own warning bookkeeping (only the robot's
// task touches it).
struct DeviceUnit {
  bool warned_unusable = false;
  std::chrono::steady_clock::time_point last_unusable_warning{};
  // What the robot is streamed: the program's command, limited to what the
  // arm can do (a jump of the buffer is followed at the arm's bound).
  qev::rt::CartesianCommandLimiter limiter;
};

// What one Start hands to its tasks: the object's copy of the buffer list
// (read-only) and each task's own bookkeeping.
struct DeviceRun {
  std::vector<std::shared_ptr<MotionControlCmds>> commands;
  std::vector<DeviceUnit> units;
};

class DeviceTeleopLan::Impl {
 public:
  using CommandList = std::vector<std::shared_ptr<MotionControlCmds>>;

  Impl(const std::vector<std::string>& robot_sn_vec,
       const std::vector<std::string>& network_interface_whitelist)
      : loop_(kTag, robot_sn_vec.size()) {
    rt::CheckRealtimePrivileges(kTag);  // before any robot is touched
    frame::LogBanner();
    CheckDistinctRobots(kTag, robot_sn_vec, "robot_sn_vec");
    frame::Retagged(kTag, [&] {
      oxbrin::qev_client::validateNetworkConfig(network_interface_whitelist);
      frame::ScopedLogLevel quiet(spdlog::level::err);
      for (const auto& sn : robot_sn_vec) {
        spdlog::info("{} Connecting to robot [{}]", kTag, sn);
        robots_.push_back(std::make_shared<Robot>(sn, network_interface_whitelist, false, false));
        robot_serials_.push_back(robots_.back()->info().serial_number);
      }
    });
    spdlog::info("{} Connected to all robots", kTag);
    loop_.HoldAtExit([this] { Stop(); });
  }

  virtual ~Impl() {
    frame::ShutDown(kTag, loop_);
    loop_.Release();
  }

  void Init(ZeroFTSensor zero_ft_sensor) {
    const std::string tag = Op("Init");
    claim_.CheckFree(tag, robot_serials_);
    bringup::Sequence seq;
    seq.tag = tag.c_str();
    seq.flavor = bringup::Flavor::kDevice;
    seq.robots = robots_;
    seq.zero_ft_sensor = zero_ft_sensor;
    seq.initialized = &initialized_;
    bringup::Run(seq);
  }

  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) {
    const std::string op = Op("Start");
    if (!initialized_.load()) {
      throw std::logic_error(op + " Initialization sequence has not been triggered yet");
    }
    if (cmds.size() != robots_.size()) {
      throw std::logic_error(op +
                             " Number of MotionControlCmds does not match number of connected robots");
    }
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      if (!cmds[i]) {
        throw std::invalid_argument(op + " MotionControlCmds [" + std::to_string(i) +
                                    "] holds no command buffer");
      }
    }
    claim_.CheckFree(op, robot_serials_);
    {
      frame::ScopedLogLevel quiet(spdlog::level::warn);
      for (const auto& r : robots_) r->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
      for (const auto& r : robots_) {
        const auto info = r->info();
        std::array<double, 6> K{};
        for (std::size_t a = 0; a < 6; ++a) K[a] = info.K_x_nominal[a] * kStiffnessFactors[a];
        r->SetCartesianImpedance(K, kDampingRatios);
      }
      // The object's own copy of the list, kept by the loop's step function
      // until the next Start or destruction; the loop stops the previous
      // tasks before it installs this step.
      auto run = std::make_shared<DeviceRun>();
      run->commands = cmds;
      run->units = std::vector<DeviceUnit>(cmds.size());
      for (std::size_t i = 0; i < robots_.size(); ++i) {
        const auto info = robots_[i]->info();
        DeviceUnit& unit = run->units[i];
        unit.limiter.SetBounds(qev::rt::CartesianBoundsOf(info.dq_limit, info.DoF_e));
        unit.limiter.Reset(robots_[i]->states().tcp_pose, qev::rt::MonotonicNs());
      }
      loop_.Start([this, run](unsigned int i) { StepTeleop(i, *run); });
    }
    spdlog::info("{} Teleoperation control loop has started", op);
    running_.store(true);
    claim_.Take(op, robot_serials_);
  }

  void Stop() {
    initialized_.store(false);
    running_.store(false);
    for (const auto& r : robots_) r->Stop();
    loop_.Stop();
    claim_.Release();
  }

  std::vector<bool> ClearFault(unsigned int timeout_sec) {
    std::vector<bool> out;
    out.reserve(robots_.size());
    for (const auto& r : robots_) out.push_back(r->fault() ? r->ClearFault(timeout_sec) : true);
    return out;
  }

  const std::shared_ptr<Robot>& At(const char* op, unsigned int idx) const {
    frame::CheckIndex(Op(op).c_str(), idx, robots_.size());
    return robots_[idx];
  }

  void CheckRunning(const std::string& op) const {
    if (!running_.load()) {
      throw std::logic_error(op + " Teleoperation control loop is not started yet");
    }
  }

  void SetNullSpacePostures(unsigned int idx, const std::vector<double>& ref_positions) {
    const std::string op = Op("SetNullSpacePostures");
    CheckRunning(op);
    const auto& robot = At("SetNullSpacePostures", idx);
    frame::Retagged(
        op, [&] { robot->SetNullSpacePosture(ref_positions); },
        frame::kRetagInvalidArgument | frame::kRetagRuntime);
  }

  void SetRobotMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench) {
    const std::string op = Op("SetRobotMaxContactWrench");
    CheckRunning(op);
    const auto& robot = At("SetRobotMaxContactWrench", idx);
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
  void StepTeleop(unsigned int idx, DeviceRun& run) {
    const CommandList& commands = run.commands;
    if (!initialized_.load(std::memory_order_acquire)) return;
    Robot& robot = *robots_[idx];
    if (robot.mode() != Mode::RT_CARTESIAN_MOTION_FORCE) throw std::runtime_error(mode_mismatch_);
    if (!robot.operational()) throw std::runtime_error(not_operational_);
    if (idx >= commands.size()) {
      throw std::runtime_error(std::string(kTag) + " Index [" + std::to_string(idx) +
                               "] exceeds the size of MotionControlCmds vector [" +
                               std::to_string(commands.size()) + "]");
    }
    const MotionControlCmds::Values v = commands[idx]->read();
    const Command cmd{v.pose, v.velocity, v.acceleration};
    DeviceUnit& unit = run.units[idx];
    if (!cmd.usable()) {
      // The robot holds its last command; say so once per episode, and never
      // more than once a second.
      const auto now = std::chrono::steady_clock::now();
      if (!unit.warned_unusable && now - unit.last_unusable_warning >= kInvalidBufferWarningPeriod) {
        unit.warned_unusable = true;
        unit.last_unusable_warning = now;
        spdlog::warn(
            "{} MotionControlCmds [{}] holds no valid command (non-unit quaternion or non-finite "
            "value), robot [{}] holds its last command",
            kTag, idx, robot_serials_[idx]);
      }
      return;
    }
    unit.warned_unusable = false;
    const qev::rt::LimitOutcome out =
        unit.limiter.Limit(cmd.pose, cmd.velocity, qev::rt::MonotonicNs());
    if (out.result == qev::rt::LimitResult::kLimited && out.warn) {
      spdlog::warn(
          "{} MotionControlCmds [{}] asks more than robot [{}] can do in one period, moving "
          "toward it at the robot's speed limit",
          kTag, idx, robot_serials_[idx]);
    }
    static constexpr std::array<double, 6> kNoWrench{};
    robot.StreamCartesianMotionForce(unit.limiter.pose(), kNoWrench, unit.limiter.velocity(),
                                     cmd.acceleration);
  }

  std::vector<std::shared_ptr<Robot>> robots_;
  std::vector<std::string> robot_serials_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  const std::string mode_mismatch_ = std::string(kTag) + " " + frame::kModeMismatch;
  const std::string not_operational_ = std::string(kTag) + " " + frame::kNotOperational;
  // Declared last: destroyed (tasks joined) before the buffers and robots.
  RobotClaim claim_;  // held from Start to Stop
  frame::TeleopLoop loop_;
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

bool DeviceTeleopLan::fault(unsigned int idx) const { return impl_->At("fault", idx)->fault(); }

bool DeviceTeleopLan::any_fault() const {
  for (const auto& r : impl_->robots_) {
    if (r->fault()) return true;
  }
  return false;
}

std::vector<bool> DeviceTeleopLan::ClearFault(unsigned int timeout_sec) {
  return impl_->ClearFault(timeout_sec);
}

std::array<bool, 18> DeviceTeleopLan::digital_inputs(unsigned int idx) const {
  return impl_->At("digital_inputs", idx)->digital_inputs();
}

std::shared_ptr<oxbrin::zul::Robot> DeviceTeleopLan::instance(unsigned int idx) const {
  return impl_->At("instance", idx);
}

oxbrin::zul::RobotStates DeviceTeleopLan::robot_states(unsigned int idx) const {
  return impl_->At("robot_states", idx)->states();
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
