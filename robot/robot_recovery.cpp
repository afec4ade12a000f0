// Automatic recovery: joints that went past their position limits are moved
// back inside them by a fixed margin, slowly, in the robot's recovery mode.

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "robot/robot_impl.h"

namespace oxbrin {
namespace zul {

namespace {

// Distance inside the violated limit at which a joint's target is placed.
constexpr double kRecoveryMargin = 0.18;
constexpr float kRecoveryMaxVel = 0.18f;
constexpr float kRecoveryMaxAcc = 0.5f;
constexpr std::chrono::milliseconds kRestPollPeriod{500};
// The slowest recovery move (0.18 per second) of a joint far past its limit
// still fits well within this.
constexpr std::chrono::seconds kRestWaitBound{60};

const char* const kSizeMismatch =
    "[oxbrin::zul::Robot::RunAutoRecovery] Number of measured joint positions does not match "
    "robot DoF";

}  // namespace

void Robot::Impl::RunAutoRecovery() {
  if (client->jex_data_stream().SafetyBoardState() != nyr::SafetyBoardState::RECOVERY) {
    spdlog::debug(
        "[oxbrin::zul::Robot::RunAutoRecovery] Robot system is not in recovery state, nothing to "
        "be done");
    return;
  }
  const uint64_t dof = info.DoF;
  // The targets are indexed by DoF: refuse a state of another size before
  // anything is sent to the robot.
  if (client->jex_data_stream().GetRobotStates().link_position.size() != dof) {
    throw std::runtime_error(kSizeMismatch);
  }
  if (client->operations_rpc().SwitchCtrlMode(nyr::ExtCtrlMode::AUTO_RECOVERY).value != kGeneralOK) {
    throw std::runtime_error(
        "[oxbrin::zul::Robot::RunAutoRecovery] Failed to enter automatic recovery mode");
  }
  const std::vector<double> q = client->jex_data_stream().GetRobotStates().link_position;
  if (q.size() != dof) throw std::runtime_error(kSizeMismatch);
  if (info.q_upper.size() != dof || info.q_lower.size() != dof) {
    throw std::runtime_error(kSizeMismatch);
  }

  zul_msgs::msg::JointCommands commands;
  commands.position().resize(dof);
  for (std::size_t i = 0; i < dof; ++i) {
    double target = q[i];
    if (q[i] > info.q_upper[i]) {
      target = info.q_upper[i] - kRecoveryMargin;
    } else if (q[i] < info.q_lower[i]) {
      target = info.q_lower[i] + kRecoveryMargin;
    }
    commands.position()[i] = static_cast<float>(target);
  }
  commands.velocity().assign(dof, 0.0f);
  commands.acceleration().assign(dof, 0.0f);
  commands.max_vel().assign(dof, kRecoveryMaxVel);
  commands.max_acc().assign(dof, kRecoveryMaxAcc);
  client->motion_cmds_pub().FillAndPublish([&](zul_msgs::msg::MotionCommands& msg) {
    msg.joint_commands(commands);
    msg.sequence_num(++command_counter);
  });
  if (verbose) spdlog::info("[oxbrin::zul::Robot::RunAutoRecovery] Automatic recovery in progress ...");
  WaitUntil("RunAutoRecovery", [this] { return stopped(); }, kRestPollPeriod, kRestWaitBound,
            "come to rest");
  if (verbose) {
    spdlog::info(
        "[oxbrin::zul::Robot::RunAutoRecovery] Automatic recovery complete, please reboot the "
        "robot");
  }
}

void Robot::RunAutoRecovery() { impl_->RunAutoRecovery(); }

}  // namespace zul
}  // namespace oxbrin
