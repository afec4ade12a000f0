// Operational status, control-mode queries and checks, and the bounded
// polling wait shared by the blocking robot operations.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "robot/robot_impl.h"

namespace oxbrin {
namespace zul {

namespace {

// Polling period of the wait for a requested mode to show in the states.
constexpr std::chrono::milliseconds kModeReportPollPeriod{1};

// Motor velocities at or below this magnitude count as standing still.
constexpr double kStoppedVelocity = 0.017;

std::string Context(const std::string& op) { return "[oxbrin::zul::Robot::" + op + "] "; }

const std::string& StatusText(OperationalStatus status) {
  const auto i = static_cast<std::size_t>(status);
  return OperationalStatusStr[i < OperationalStatusStr.size() ? i : 0];
}

OperationalStatus StatusOfSystemState(nyr::SystemState system) {
  using S = nyr::SystemState;
  switch (system) {
    case S::STOPPED_EXTERNAL_AUTO:
    case S::WORKING_EXTERNAL_AUTO:
      return OperationalStatus::READY;
    case S::STOPPED_MANUAL:
    case S::WORKING_MANUAL_EXECUTE:
    case S::REWIND_MANUAL:
    case S::FREEDRIVE_MANUAL:
      return OperationalStatus::IN_MANUAL_MODE;
    case S::STOPPED_AUTO:
    case S::WORKING_AUTO_EXECUTE:
    case S::REWIND_AUTO:
    case S::FREEDRIVE_AUTO:
      return OperationalStatus::IN_AUTO_MODE;
    case S::FAULT_MANUAL:
    case S::FAULT_AUTO:
    case S::FAULT_EXTERNAL_AUTO:
      return OperationalStatus::MINOR_FAULT;
    default:
      return OperationalStatus::UNKNOWN;
  }
}

}  // namespace

OperationalStatus Robot::Impl::operational_status() const {
  auto& stream = client->jex_data_stream();
  const nyr::SystemState system = stream.GetSystemState();
  using B = nyr::SafetyBoardState;
  switch (stream.SafetyBoardState()) {
    case B::STARTUP:
      return OperationalStatus::BOOTING;
    case B::RECOVERY:
      return OperationalStatus::IN_RECOVERY_STATE;
    case B::REDUCED:
      return OperationalStatus::IN_REDUCED_STATE;
    case B::NORMAL:
    case B::CAT_2_STOP:
      return StatusOfSystemState(system);
    case B::RELEASE_BRAKE:
      return OperationalStatus::RELEASING_BRAKES;
    case B::CAT_0_STOP:
      return OperationalStatus::CRITICAL_FAULT;
    case B::CAT_1_STOP:
      return stream.SafetyInputs()[7] ? OperationalStatus::ESTOP_NOT_RELEASED
                                      : OperationalStatus::NOT_ENABLED;
    default:
      return OperationalStatus::UNKNOWN;
  }
}

bool Robot::Impl::operational() const {
  // States that stopped arriving say nothing about the robot any more: a
  // robot whose link is lost is not operational, whatever it last reported.
  if (!lite && !client->connected()) return false;
  const OperationalStatus status = operational_status();
  return status == OperationalStatus::READY || status == OperationalStatus::IN_REDUCED_STATE;
}

Mode Robot::Impl::mode() const {
  const nyr::ExtCtrlMode reported = client->rt_states_sub().CurrExtCtrlMode();
  if (static_cast<int>(reported) < 0 || reported > nyr::ExtCtrlMode::AUTO_RECOVERY) {
    return Mode::UNKNOWN;
  }
  return FromWire(reported);
}

bool Robot::Impl::stopped() const {
  const RobotStates states = client->jex_data_stream().GetRobotStates();
  return std::all_of(states.motor_velocity.begin(), states.motor_velocity.end(),
                     [](double v) { return !(std::abs(v) > kStoppedVelocity); });
}

bool Robot::Impl::fault() const {
  const auto system = client->jex_data_stream().GetSystemState();
  return system == nyr::SystemState::FAULT_MANUAL || system == nyr::SystemState::FAULT_AUTO ||
         system == nyr::SystemState::FAULT_EXTERNAL_AUTO;
}

void Robot::Impl::CheckOperational(const std::string& op) const {
  const OperationalStatus status = operational_status();
  if (status != OperationalStatus::READY && status != OperationalStatus::IN_REDUCED_STATE) {
    throw std::runtime_error(Context(op) + "Robot is not operational: " + StatusText(status));
  }
}

void Robot::Impl::CheckMode(const std::string& op, std::initializer_list<Mode> accepted) const {
  const Mode current = mode();
  if (std::find(accepted.begin(), accepted.end(), current) == accepted.end()) {
    throw std::logic_error(Context(op) + "Robot is not in an applicable control mode");
  }
}

void Robot::Impl::CheckIdle(const std::string& op) const {
  if (mode() != Mode::IDLE) throw std::logic_error(Context(op) + "Robot is not in IDLE mode");
}

void Robot::Impl::CheckWaitNotInterrupted(const std::string& op) const {
  const OperationalStatus status = operational_status();
  if (fault() || status == OperationalStatus::CRITICAL_FAULT) {
    throw std::runtime_error(Context(op) + "Robot fault occurred while waiting: " +
                             StatusText(status));
  }
  if (status == OperationalStatus::ESTOP_NOT_RELEASED ||
      status == OperationalStatus::NOT_ENABLED) {
    throw std::runtime_error(Context(op) + "Robot was disabled while waiting: " +
                             StatusText(status));
  }
  if (!lite && !client->connected()) {
    throw std::runtime_error(Context(op) + "Robot disconnected while waiting");
  }
}

void Robot::Impl::WaitUntil(const std::string& op, const std::function<bool()>& done,
                            std::chrono::milliseconds period, std::chrono::seconds bound,
                            const std::string& awaited,
                            const std::string& waiting_debug_line) const {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (!waiting_debug_line.empty()) spdlog::debug("{}", waiting_debug_line);
    // sleep_for resumes after a signal for the time that remains.
    std::this_thread::sleep_for(period);
    if (done()) return;
    CheckWaitNotInterrupted(op);
    if (std::chrono::steady_clock::now() - start >= bound) {
      throw std::runtime_error(Context(op) + "Robot did not " + awaited + " within " +
                               std::to_string(bound.count()) + " s");
    }
  }
}

void Robot::Impl::AwaitReportedMode(Mode expected) const {
  if (mode() == expected) return;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    std::this_thread::sleep_for(kModeReportPollPeriod);
    if (mode() == expected) return;
    CheckWaitNotInterrupted("SwitchMode");
    if (std::chrono::steady_clock::now() - start >= kModeReportBound) {
      throw std::runtime_error(
          "[oxbrin::zul::Robot::SwitchMode] Robot did not report control mode [" +
          ModeTypeStr[static_cast<std::size_t>(expected)] + "] within " +
          std::to_string(kModeReportBound.count()) + " ms");
    }
  }
}

bool Robot::Impl::FreshModeDiffers(Mode believed) const {
  // Two more samples: one may have been on its way before the reply.
  auto& rt = client->rt_states_sub();
  const uint64_t seen = rt.msg_count();
  const auto start = std::chrono::steady_clock::now();
  while (rt.msg_count() < seen + 2) {
    if (std::chrono::steady_clock::now() - start >= kModeReportBound) return false;
    std::this_thread::sleep_for(kModeReportPollPeriod);
  }
  const Mode now = mode();
  return now != believed && now != Mode::UNKNOWN;
}

void Robot::Impl::SwitchMode(Mode target) {
  const int value = static_cast<int>(target);
  if (value < static_cast<int>(Mode::IDLE) || value > static_cast<int>(Mode::NRT_SUPER_PRIMITIVE)) {
    throw std::invalid_argument("[oxbrin::zul::Robot::SwitchMode] Invalid control mode input");
  }
  const std::string& name = ExtCtrlModeTypeStr[static_cast<std::size_t>(value)];
  constexpr RobotModel kNarvelith = 8;
  if (model == kNarvelith && value >= static_cast<int>(Mode::RT_JOINT_TORQUE) &&
      value <= static_cast<int>(Mode::NRT_JOINT_POSITION)) {
    throw std::invalid_argument("[oxbrin::zul::Robot::SwitchMode] Control mode [" + name +
                                "] is not yet supported on Narvelith");
  }
  if (!lite) {
    const OperationalStatus status = operational_status();
    if (status != OperationalStatus::READY && status != OperationalStatus::IN_REDUCED_STATE) {
      throw std::logic_error("[oxbrin::zul::Robot::SwitchMode] Robot is not operational: " +
                             StatusText(status));
    }
  }
  const Mode current = mode();
  if (current == Mode::UNKNOWN) {
    throw std::logic_error("[oxbrin::zul::Robot::SwitchMode] Robot is in an unknown control mode");
  }
  auto& ops = client->operations_rpc();
  auto request = [&](Mode m) {
    return ops.SwitchCtrlMode(ToWire(m)).value == kGeneralOK;
  };
  const std::string target_failure =
      "[oxbrin::zul::Robot::SwitchMode] Failed to switch control mode to [" + name + "]";
  // Through IDLE: request it, wait until the robot's states show it (a robot
  // may publish its new state after it replies), then give the arm up to
  // 700 ms to come to rest; moving or not, go on then.
  auto pass_through_idle = [&] {
    if (!request(Mode::IDLE)) {
      throw std::runtime_error(
          "[oxbrin::zul::Robot::SwitchMode] Failed to switch control mode to IDLE");
    }
    AwaitReportedMode(Mode::IDLE);
    int elapsed_ms = 0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      elapsed_ms += 10;
      if (elapsed_ms == 700 || stopped()) break;
    }
    spdlog::debug("[oxbrin::zul::Robot] Time taken to decelerate and stop the robot: {} ms",
                  elapsed_ms);
  };
  if (current != Mode::IDLE) pass_through_idle();
  if (target != Mode::IDLE) {
    if (!request(target)) {
      // A robot read as IDLE may have left it after the state we read (a mode
      // requested elsewhere, a state that arrived late): when its states now
      // show another mode, pass through IDLE and ask once more.
      if (current != Mode::IDLE || !FreshModeDiffers(Mode::IDLE)) {
        throw std::runtime_error(target_failure);
      }
      pass_through_idle();
      if (!request(target)) throw std::runtime_error(target_failure);
    }
  }
  // Success only once the robot's states show the new mode, so that a call
  // that checks the mode right after this one sees it.
  AwaitReportedMode(target);
  // One step with the streaming calls: no command of the old mode stays
  // buffered, and the next one carries sequence number 1.
  client->motion_cmds_pub().ClearWith([this] { command_counter = 0; });
  if (verbose) spdlog::info("[oxbrin::zul::Robot] Control mode switched to [{}]", name);
}

// Public queries and commands.

Mode Robot::mode() const { return impl_->mode(); }

OperationalStatus Robot::operational_status() const { return impl_->operational_status(); }

bool Robot::operational() const { return impl_->operational(); }

bool Robot::stopped() const { return impl_->stopped(); }

bool Robot::busy() const { return impl_->client->rt_states_sub().ProgramRunning(); }

bool Robot::fault() const { return impl_->fault(); }

bool Robot::reduced() const {
  return impl_->client->jex_data_stream().SafetyBoardState() == nyr::SafetyBoardState::REDUCED;
}

bool Robot::recovery() const {
  return impl_->client->jex_data_stream().SafetyBoardState() == nyr::SafetyBoardState::RECOVERY;
}

bool Robot::estop_released() const { return !impl_->client->jex_data_stream().SafetyInputs()[7]; }

bool Robot::enabling_button_pressed() const {
  return impl_->client->jex_data_stream().SafetyInputs()[5];
}

void Robot::SwitchMode(Mode mode) { impl_->SwitchMode(mode); }

void Robot::Stop() { impl_->SwitchMode(Mode::IDLE); }

}  // namespace zul
}  // namespace oxbrin
