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

// Control modes a robot can be switched to.
enum class Mode : int {
  UNKNOWN = 0,
  IDLE = 1,
  RT_JOINT_TORQUE = 2,
  RT_JOINT_IMPEDANCE = 3,
  NRT_JOINT_IMPEDANCE = 4,
  RT_JOINT_POSITION = 5,
  NRT_JOINT_POSITION = 6,
  NRT_PLAN_EXECUTION = 7,
  NRT_PRIMITIVE_EXECUTION = 8,
  RT_CARTESIAN_MOTION_FORCE = 9,
  NRT_CARTESIAN_MOTION_FORCE = 10,
  NRT_SUPER_PRIMITIVE = 11,
};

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
