#pragma once
// Enumerations of the robot client with their name tables: control modes,
// operational status, force-control frame, and the names of the wire
// enumerations (robot/wire.h).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "robot/wire.h"  // nyr::ExtCtrlMode, SystemState, SafetyBoardState

namespace oxbrin {
namespace zul {

// Control modes a robot can be switched to: the wire's modes
// (nyr::ExtCtrlMode) but AUTO_RECOVERY, with the same values.
enum class Mode : int {
  UNKNOWN = static_cast<int>(nyr::ExtCtrlMode::UNKNOWN),
  IDLE = static_cast<int>(nyr::ExtCtrlMode::IDLE),
  RT_JOINT_TORQUE = static_cast<int>(nyr::ExtCtrlMode::RT_JOINT_TORQUE),
  RT_JOINT_IMPEDANCE = static_cast<int>(nyr::ExtCtrlMode::RT_JOINT_IMPEDANCE),
  NRT_JOINT_IMPEDANCE = static_cast<int>(nyr::ExtCtrlMode::NRT_JOINT_IMPEDANCE),
  RT_JOINT_POSITION = static_cast<int>(nyr::ExtCtrlMode::RT_JOINT_POSITION),
  NRT_JOINT_POSITION = static_cast<int>(nyr::ExtCtrlMode::NRT_JOINT_POSITION),
  NRT_PLAN_EXECUTION = static_cast<int>(nyr::ExtCtrlMode::NRT_PLAN_EXECUTION),
  NRT_PRIMITIVE_EXECUTION = static_cast<int>(nyr::ExtCtrlMode::NRT_PRIMITIVE_EXECUTION),
  RT_CARTESIAN_MOTION_FORCE = static_cast<int>(nyr::ExtCtrlMode::RT_CARTESIAN_MOTION_FORCE),
  NRT_CARTESIAN_MOTION_FORCE = static_cast<int>(nyr::ExtCtrlMode::NRT_CARTESIAN_MOTION_FORCE),
  NRT_SUPER_PRIMITIVE = static_cast<int>(nyr::ExtCtrlMode::NRT_SUPER_PRIMITIVE),
};
// The one wire mode that is no Mode comes after all of them: a Mode's value
// is its wire value and indexes both name tables.
static_assert(static_cast<int>(nyr::ExtCtrlMode::AUTO_RECOVERY) ==
                  static_cast<int>(Mode::NRT_SUPER_PRIMITIVE) + 1,
              "AUTO_RECOVERY follows the client's modes on the wire");

// The wire mode of a Mode (the same value), and back (AUTO_RECOVERY and
// values outside the list keep their number).
constexpr nyr::ExtCtrlMode ToWire(Mode m) noexcept {
  return static_cast<nyr::ExtCtrlMode>(static_cast<int>(m));
}
constexpr Mode FromWire(nyr::ExtCtrlMode m) noexcept {
  return static_cast<Mode>(static_cast<int>(m));
}

// Names of Mode, indexed by value.
extern const std::array<std::string, 12> ModeTypeStr;

// Names of nyr::ExtCtrlMode, indexed by value (ModeTypeStr, then "AUTO_RECOVERY").
extern const std::array<std::string, 13> ExtCtrlModeTypeStr;

// The robot's operational status, indexing OperationalStatusStr.
enum class OperationalStatus : int {
  UNKNOWN = 0,
  READY = 1,
  BOOTING = 2,
  ESTOP_NOT_RELEASED = 3,
  NOT_ENABLED = 4,
  RELEASING_BRAKES = 5,
  MINOR_FAULT = 6,
  CRITICAL_FAULT = 7,
  IN_REDUCED_STATE = 8,
  IN_RECOVERY_STATE = 9,
  IN_MANUAL_MODE = 10,
  IN_AUTO_MODE = 11,
};

// Texts of OperationalStatus, indexed by value.
extern const std::array<std::string, 12> OperationalStatusStr;

// Reference frame of force control (sent as "WORLD" or "TCP").
enum class CoordType : int {
  WORLD = 0,
  TCP = 1,
};

// Names of the system states and of the safety-board states, for display.
extern const std::unordered_map<nyr::SystemState, std::string> SystemStateStr;
extern const std::map<nyr::SafetyBoardState, std::string> SafetyBoardStateStr;

}  // namespace zul
}  // namespace oxbrin
