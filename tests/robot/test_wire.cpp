// The wire vocabulary pinned to the numbers the control box speaks: a changed
// constant would still build and still pass against the simulated box, which
// names the same constants, but no real box would understand it.

#include <gtest/gtest.h>

#include <cstdint>

#include "robot/wire.h"

namespace oxbrin {
namespace {

// Compares each listed constant, as the program compiles it, with a number written out by hand.
// Each test fills a local table of rows through PIN or PIN_ENUM and hands it to ExpectPinned,
// which checks row by row. The literals must stay independent of the header: a row that took its
// number from there would agree with any change. A new constant is pinned only once it gets a row
// of its own.
struct Pin {
  const char* name;
  // Signed, so that a negative enumerator such as B::UNKNOWN, -1, keeps its value in the
  // comparison.
  long value;
  long wire;
};

// EXPECT_EQ does not end the test, so one run reports every row that differs. The streamed name is
// needed because all rows fail at this same source line.
void ExpectPinned(const Pin* pins, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(pins[i].value, pins[i].wire) << pins[i].name;
}

// A macro because # needs the constant's spelling: PIN(kFile, 5) becomes Pin{"kFile",
// static_cast<long>(kFile), 5}. The cast is explicit since braces reject a narrowing conversion.
#define PIN(constant, number) Pin{#constant, static_cast<long>(constant), number}
// Goes through wire::Value, so the rows pin that conversion together with the enumerators.
#define PIN_ENUM(constant, number) Pin{#constant, static_cast<long>(wire::Value(constant)), number}

TEST(WireVocabulary, RobotKitProcedures) {
  using namespace wire::proc;
  // The numbers have gaps, such as 3 to 5 and 28 to 34, so none can be worked out from a row's
  // position.
  const Pin pins[] = {
      PIN(kEnable, 1),              PIN(kClearFault, 2),           PIN(kServerVersion, 3),
      PIN(kFile, 5),                PIN(kRobotInfo, 6),            PIN(kSwitchMode, 7),
      PIN(kDigitalOutputs, 8),      PIN(kBrake, 9),                PIN(kReachability, 10),
      PIN(kGlobalVariables, 11),    PIN(kSetGlobalVariables, 12),  PIN(kLockExternalAxes, 13),
      PIN(kSyncWithPositioner, 14), PIN(kVelocityScale, 20),       PIN(kExecutePrimitive, 21),
      PIN(kExecutePlan, 22),        PIN(kPlanList, 23),            PIN(kPausePlan, 24),
      PIN(kResumePlan, 25),         PIN(kStopPlan, 26),            PIN(kBreakpointMode, 27),
      PIN(kStepBreakpoint, 28),     PIN(kToolInUse, 34),           PIN(kNamedTool, 35),
      PIN(kPayloadCaliResult, 37),  PIN(kDeviceParamNames, 43),    PIN(kDeviceParamValue, 44),
      PIN(kDeviceStatus, 45),       PIN(kWorkCoordPose, 53),       PIN(kCartesianImpedance, 70),
      PIN(kJointImpedance, 71),     PIN(kMaxContactWrench, 72),    PIN(kNullSpacePosture, 73),
      PIN(kNullSpaceObjectives, 74), PIN(kJointInertiaScale, 75),  PIN(kMaxContactTorque, 76),
      PIN(kForceControlAxis, 80),   PIN(kForceControlFrame, 81),   PIN(kPassiveForceControl, 82),
  };
  ExpectPinned(pins, std::size(pins));
}

TEST(WireVocabulary, DataKitRequests) {
  using namespace wire::jex;
  // 2, 3 and 8 also stand in the procedure table for other constants: a number is unique only
  // within its own table.
  const Pin pins[] = {PIN(kPrimitiveStates, 2), PIN(kPlanInfo, 3), PIN(kManipulability, 8)};
  ExpectPinned(pins, std::size(pins));
}

TEST(WireVocabulary, ControlModes) {
  using M = nyr::ExtCtrlMode;
  const Pin pins[] = {
      PIN_ENUM(M::UNKNOWN, 0),
      PIN_ENUM(M::IDLE, 1),
      PIN_ENUM(M::RT_JOINT_TORQUE, 2),
      PIN_ENUM(M::RT_JOINT_IMPEDANCE, 3),
      PIN_ENUM(M::NRT_JOINT_IMPEDANCE, 4),
      PIN_ENUM(M::RT_JOINT_POSITION, 5),
      PIN_ENUM(M::NRT_JOINT_POSITION, 6),
      PIN_ENUM(M::NRT_PLAN_EXECUTION, 7),
      PIN_ENUM(M::NRT_PRIMITIVE_EXECUTION, 8),
      PIN_ENUM(M::RT_CARTESIAN_MOTION_FORCE, 9),
      PIN_ENUM(M::NRT_CARTESIAN_MOTION_FORCE, 10),
      PIN_ENUM(M::NRT_SUPER_PRIMITIVE, 11),
      PIN_ENUM(M::AUTO_RECOVERY, 12),
  };
  ExpectPinned(pins, std::size(pins));
}

TEST(WireVocabulary, SystemAndSafetyBoardStates) {
  using S = nyr::SystemState;
  using B = nyr::SafetyBoardState;
  // Both enums share this table, and the S:: or B:: kept in the name tells the two UNKNOWN rows
  // apart, 0 and -1.
  const Pin pins[] = {
      PIN_ENUM(S::UNKNOWN, 0),
      PIN_ENUM(S::INIT, 1),
      PIN_ENUM(S::STOPPED_MANUAL, 2),
      PIN_ENUM(S::STOPPED_AUTO, 3),
      PIN_ENUM(S::STOPPED_EXTERNAL_AUTO, 4),
      PIN_ENUM(S::WORKING_EXTERNAL_AUTO, 5),
      PIN_ENUM(S::WORKING_MANUAL_EXECUTE, 6),
      PIN_ENUM(S::WORKING_AUTO_EXECUTE, 7),
      PIN_ENUM(S::REWIND_EXTERNAL_AUTO, 8),
      PIN_ENUM(S::REWIND_MANUAL, 9),
      PIN_ENUM(S::REWIND_AUTO, 10),
      PIN_ENUM(S::FREEDRIVE_MANUAL, 11),
      PIN_ENUM(S::FREEDRIVE_AUTO, 12),
      PIN_ENUM(S::FAULT_MANUAL, 13),
      PIN_ENUM(S::FAULT_AUTO, 14),
      PIN_ENUM(S::FAULT_EXTERNAL_AUTO, 15),
      PIN_ENUM(S::RECOVERY_MANUAL, 16),
      PIN_ENUM(S::RECOVERY_AUTO, 17),
      PIN_ENUM(S::RECOVERY_EXTERNAL_AUTO, 18),
      PIN_ENUM(B::UNKNOWN, -1),
      PIN_ENUM(B::STARTUP, 0),
      PIN_ENUM(B::SYNC, 8),
      PIN_ENUM(B::RECOVERY, 9),
      PIN_ENUM(B::REDUCED, 10),
      PIN_ENUM(B::NORMAL, 12),
      PIN_ENUM(B::TRANSITION, 14),
      PIN_ENUM(B::RELEASE_BRAKE, 24),
      PIN_ENUM(B::CAT_0_STOP, 40),
      PIN_ENUM(B::CAT_1_STOP, 72),
      PIN_ENUM(B::CAT_2_STOP, 136),
  };
  ExpectPinned(pins, std::size(pins));
}

}  // namespace
}  // namespace oxbrin
