/*
 * Defines the client's name tables, nominal stiffness lists, node names and topic prefixes, and
 * the function that turns a serial number into a topic suffix. Some tables are arrays indexed by
 * an enumeration's value, so their order matters; the state tables are maps keyed by the
 * enumerator. These objects are constructed during static initialisation, in the order written
 * here, and one of them is built from another.
 */
#include "robot/constants.h"
#include "robot/types.h"

namespace oxbrin {
namespace zul {

// The position is the mode's value: RT_JOINT_POSITION is 5 and its text stands at index 5.
// Swapping two lines still compiles but gives both modes the wrong name, and a missing line leaves
// an empty text at the end.
const std::array<std::string, 12> ModeTypeStr = {
    "UNKNOWN",
    "IDLE",
    "RT_JOINT_TORQUE",
    "RT_JOINT_IMPEDANCE",
    "NRT_JOINT_IMPEDANCE",
    "RT_JOINT_POSITION",
    "NRT_JOINT_POSITION",
    "NRT_PLAN_EXECUTION",
    "NRT_PRIMITIVE_EXECUTION",
    "RT_CARTESIAN_MOTION_FORCE",
    "NRT_CARTESIAN_MOTION_FORCE",
    "NRT_SUPER_PRIMITIVE",
};

namespace {

// The wire's names: the modes', then the one mode a client never asks for.
std::array<std::string, 13> WireModeNames() {
  std::array<std::string, 13> names;
  for (std::size_t i = 0; i < ModeTypeStr.size(); ++i) names[i] = ModeTypeStr[i];
  // The loop fills indexes 0 to 11 and AUTO_RECOVERY, being 12, takes the last slot. A new mode
  // ahead of it moves this index to 13, so both array sizes have to grow with the enumeration.
  names[static_cast<std::size_t>(nyr::ExtCtrlMode::AUTO_RECOVERY)] = "AUTO_RECOVERY";
  return names;
}

}  // namespace

// Must stay below ModeTypeStr: within one source file such objects are initialised in order of
// definition, and the function copies strings that have to exist by then.
const std::array<std::string, 13> ExtCtrlModeTypeStr = WireModeNames();

// Indexed by OperationalStatus, so MINOR_FAULT, which is 6, gives "Minor fault occurred". The
// array's operator[] checks no range; a number outside 0 to 11 must be caught before the lookup.
const std::array<std::string, 12> OperationalStatusStr = {
    "Unknown status",
    "Ready",
    "System booting",
    "E-Stop not released",
    "Not enabled",
    "Releasing brakes",
    "Minor fault occurred",
    "Critical fault occurred",
    "In reduced state",
    "In recovery state",
    "In Manual mode",
    "In regular Auto mode",
};

// Being const, the map has no operator[]: look up with find, or with at, which throws for a state
// that is not listed.
const std::unordered_map<nyr::SystemState, std::string> SystemStateStr = {
    {nyr::SystemState::UNKNOWN, "UNKNOWN"},
    {nyr::SystemState::INIT, "INIT"},
    {nyr::SystemState::STOPPED_MANUAL, "STOPPED_MANUAL"},
    {nyr::SystemState::STOPPED_AUTO, "STOPPED_AUTO"},
    {nyr::SystemState::STOPPED_EXTERNAL_AUTO, "STOPPED_EXTERNAL_AUTO"},
    {nyr::SystemState::WORKING_EXTERNAL_AUTO, "WORKING_EXTERNAL_AUTO"},
    {nyr::SystemState::WORKING_MANUAL_EXECUTE, "WORKING_MANUAL_EXECUTE"},
    {nyr::SystemState::WORKING_AUTO_EXECUTE, "WORKING_AUTO_EXECUTE"},
    {nyr::SystemState::REWIND_EXTERNAL_AUTO, "REWIND_EXTERNAL_AUTO"},
    {nyr::SystemState::REWIND_MANUAL, "REWIND_MANUAL"},
    {nyr::SystemState::REWIND_AUTO, "REWIND_AUTO"},
    {nyr::SystemState::FREEDRIVE_MANUAL, "FREEDRIVE_MANUAL"},
    {nyr::SystemState::FREEDRIVE_AUTO, "FREEDRIVE_AUTO"},
    {nyr::SystemState::FAULT_MANUAL, "FAULT_MANUAL"},
    {nyr::SystemState::FAULT_AUTO, "FAULT_AUTO"},
    {nyr::SystemState::FAULT_EXTERNAL_AUTO, "FAULT_EXTERNAL_AUTO"},
    {nyr::SystemState::RECOVERY_MANUAL, "RECOVERY_MANUAL"},
    {nyr::SystemState::RECOVERY_AUTO, "RECOVERY_AUTO"},
    {nyr::SystemState::RECOVERY_EXTERNAL_AUTO, "RECOVERY_EXTERNAL_AUTO"},
};

// The values are sparse and start at -1, with gaps such as 12 to 14 and 72 to 136, so a map serves
// here where an array index would not.
const std::map<nyr::SafetyBoardState, std::string> SafetyBoardStateStr = {
    {nyr::SafetyBoardState::UNKNOWN, "UNKNOWN"},
    {nyr::SafetyBoardState::STARTUP, "STARTUP"},
    {nyr::SafetyBoardState::SYNC, "SYNC"},
    {nyr::SafetyBoardState::RECOVERY, "RECOVERY"},
    {nyr::SafetyBoardState::REDUCED, "REDUCED"},
    {nyr::SafetyBoardState::NORMAL, "NORMAL"},
    {nyr::SafetyBoardState::TRANSITION, "TRANSITION"},
    {nyr::SafetyBoardState::RELEASE_BRAKE, "RELEASE_BRAKE"},
    {nyr::SafetyBoardState::CAT_0_STOP, "CAT_0_STOP"},
    {nyr::SafetyBoardState::CAT_1_STOP, "CAT_1_STOP"},
    {nyr::SafetyBoardState::CAT_2_STOP, "CAT_2_STOP"},
};

const std::string kClientVersion = "v1.9";

const std::array<std::string, 11> RobotModelStr = {
    "Unknown", "Tolva4",  "Tolva4s",   "Tolva4R",  "Tolva4sR", "Tolva4M",
    "Tolva10", "Tolva10s", "Narvelith", "CorvaniL", "CorvaniH",
};

// The lists differ in length, seven values here and for Tolva10 but three for Narvelith, so a loop
// over one should take its bound from size().
const std::vector<double> kNominalJointStiffnessTolva4 = {6000, 6000, 4200, 4200, 1500, 1500, 1500};
const std::vector<double> kNominalJointStiffnessTolva10 = {12000, 12000, 10000, 10000,
                                                           5000,  5000,  5000};
const std::vector<double> kNominalJointStiffnessNarvelith = {6000, 6000, 6000};

const std::string kDefaultNodeName = "oxbrin_zul_default_node";
const std::string kRtUdpNodeName = "oxbrin_zul_rt_udp_node";

// Each prefix ends in a slash because the suffix is appended to it with nothing in between.
const std::string kTopicRtStates = "oxbrin_zul/rt_states/";
const std::string kTopicMotionCommands = "oxbrin_zul/motion_commands/";
const std::string kTopicHeartbeat = "oxbrin_zul/heartbeat/";
const std::string kTopicOperationsRpc = "oxbrin_zul/RPC/";
const std::string kTopicBasicStreamData = "oxbrin_jex/basic_stream_data/";
const std::string kTopicRobotLog = "oxbrin_jex/robot_log/";
const std::string kTopicNonStreamRpc = "oxbrin_jex/non_stream_rpc/";

// Replaces each hyphen and keeps the rest, so "AB-12-3" becomes "AB_12_3" and an empty serial
// number gives an empty suffix. Serial numbers that differ only in hyphen against underscore share
// one suffix, and so the same topics.
std::string TopicSuffix(const std::string& serial_number) {
  std::string suffix = serial_number;
  for (char& c : suffix) {
    if (c == '-') c = '_';
  }
  return suffix;
}

}  // namespace zul
}  // namespace oxbrin
