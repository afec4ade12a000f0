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
  const OperationalStatus status = operational_status();
  return status == OperationalStatus::READY || status == OperationalStatus::IN_REDUCED_STATE;
}

Mode Robot::Impl::mode() const {
  const auto reported = static_cast<int>(client->rt_states_sub().CurrExtCtrlMode());
  if (reported < 0 || reported > static_cast<int>(nyr::ExtCtrlMode::AUTO_RECOVERY)) {
    return Mode::UNKNOWN;
  }
  return static_cast<Mode>(reported);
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

void Robot::Impl::WaitUntil(const std::string& op, const std::function<bool()>& done,
                            std::chrono::milliseconds period, std::chrono::seconds bound,
                            const std::string& waiting_debug_line) const {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (!waiting_debug_line.empty()) spdlog::debug("{}", waiting_debug_line);
    // sleep_for resumes after a signal for the time that remains.
    std::this_thread::sleep_for(period);
    if (done()) return;
    const OperationalStatus status = operational_status();
    if (fault() || status == OperationalStatus::CRITICAL_FAULT) {
      throw std::runtime_error(Context(op) + "Robot fault occurred while waiting: " +
                               StatusText(status));
    }
    if (!lite && !client->connected()) {
      throw std::runtime_error(Context(op) + "Robot disconnected while waiting");
    }
    if (std::chrono::steady_clock::now() - start >= bound) {
      throw std::runtime_error(Context(op) + "Robot did not finish within " +
                               std::to_string(bound.count()) + " s");
    }
  }
}

}  // namespace zul
}  // namespace oxbrin
