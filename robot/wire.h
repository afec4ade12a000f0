#pragma once
// The numbers a robot's control box and its clients exchange: the procedure
// ids of the robot kit's request channel and of the data kit's, the control
// modes, and the system and safety-board states of the streams. The robot
// client, the simulated box, the tests and the fuzzers name them from here.

#include <cstdint>
#include <type_traits>

namespace nyr {

// Control mode as exchanged with the robot (the mode-switch request's int and
// the real-time states' ctrl_mode): the values of oxbrin::zul::Mode plus
// AUTO_RECOVERY. Values the robot reports outside the list pass through.
enum class ExtCtrlMode : int16_t {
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
  AUTO_RECOVERY = 12,
};

// The robot's system state (data-kit stream).
enum class SystemState : uint16_t {
  UNKNOWN = 0,
  INIT = 1,
  STOPPED_MANUAL = 2,
  STOPPED_AUTO = 3,
  STOPPED_EXTERNAL_AUTO = 4,
  WORKING_EXTERNAL_AUTO = 5,
  WORKING_MANUAL_EXECUTE = 6,
  WORKING_AUTO_EXECUTE = 7,
  REWIND_EXTERNAL_AUTO = 8,
  REWIND_MANUAL = 9,
  REWIND_AUTO = 10,
  FREEDRIVE_MANUAL = 11,
  FREEDRIVE_AUTO = 12,
  FAULT_MANUAL = 13,
  FAULT_AUTO = 14,
  FAULT_EXTERNAL_AUTO = 15,
  RECOVERY_MANUAL = 16,
  RECOVERY_AUTO = 17,
  RECOVERY_EXTERNAL_AUTO = 18,
};

// The safety board's state (data-kit stream), signed.
enum class SafetyBoardState : int16_t {
  UNKNOWN = -1,
  STARTUP = 0,
  SYNC = 8,
  RECOVERY = 9,
  REDUCED = 10,
  NORMAL = 12,
  TRANSITION = 14,
  RELEASE_BRAKE = 24,
  CAT_0_STOP = 40,
  CAT_1_STOP = 72,
  CAT_2_STOP = 136,
};

}  // namespace nyr

namespace oxbrin {
namespace wire {

// A wire enumeration's number, for the message fields and request ints.
template <typename E>
constexpr auto Value(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

// Procedures of the robot kit's request channel ("oxbrin_zul/RPC/").
namespace proc {
inline constexpr uint16_t kEnable = 1;
inline constexpr uint16_t kClearFault = 2;
inline constexpr uint16_t kServerVersion = 3;
inline constexpr uint16_t kFile = 5;
inline constexpr uint16_t kRobotInfo = 6;
inline constexpr uint16_t kSwitchMode = 7;
inline constexpr uint16_t kDigitalOutputs = 8;
inline constexpr uint16_t kBrake = 9;
inline constexpr uint16_t kReachability = 10;
inline constexpr uint16_t kGlobalVariables = 11;
inline constexpr uint16_t kSetGlobalVariables = 12;
inline constexpr uint16_t kLockExternalAxes = 13;
inline constexpr uint16_t kSyncWithPositioner = 14;
inline constexpr uint16_t kVelocityScale = 20;
inline constexpr uint16_t kExecutePrimitive = 21;
inline constexpr uint16_t kExecutePlan = 22;
inline constexpr uint16_t kPlanList = 23;
inline constexpr uint16_t kPausePlan = 24;
inline constexpr uint16_t kResumePlan = 25;
inline constexpr uint16_t kStopPlan = 26;
inline constexpr uint16_t kBreakpointMode = 27;
inline constexpr uint16_t kStepBreakpoint = 28;
inline constexpr uint16_t kToolInUse = 34;
inline constexpr uint16_t kNamedTool = 35;
inline constexpr uint16_t kPayloadCaliResult = 37;
inline constexpr uint16_t kDeviceParamNames = 43;
inline constexpr uint16_t kDeviceParamValue = 44;
inline constexpr uint16_t kDeviceStatus = 45;
inline constexpr uint16_t kWorkCoordPose = 53;
inline constexpr uint16_t kCartesianImpedance = 70;
inline constexpr uint16_t kJointImpedance = 71;
inline constexpr uint16_t kMaxContactWrench = 72;
inline constexpr uint16_t kNullSpacePosture = 73;
inline constexpr uint16_t kNullSpaceObjectives = 74;
inline constexpr uint16_t kJointInertiaScale = 75;
inline constexpr uint16_t kMaxContactTorque = 76;
inline constexpr uint16_t kForceControlAxis = 80;
inline constexpr uint16_t kForceControlFrame = 81;
inline constexpr uint16_t kPassiveForceControl = 82;
}  // namespace proc

// Requests of the data kit's channel ("oxbrin_jex/non_stream_rpc/").
namespace jex {
inline constexpr uint16_t kPrimitiveStates = 2;
inline constexpr uint16_t kPlanInfo = 3;
inline constexpr uint16_t kManipulability = 8;
}  // namespace jex

}  // namespace wire
}  // namespace oxbrin
