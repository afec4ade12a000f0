#pragma once
// Fixed tables of the robot client: version, robot models with their nominal
// stiffness, and the DDS names of a robot's services.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace oxbrin {
namespace zul {

// Version of this robot client; the robot's server version must equal it.
extern const std::string kClientVersion;

// Robot-model names, indexed by Robot::Impl::RobotModel (0 "Unknown").
extern const std::array<std::string, 11> RobotModelStr;

// Nominal arm-joint stiffness of the model families.
extern const std::vector<double> kNominalJointStiffnessTolva4;
extern const std::vector<double> kNominalJointStiffnessTolva10;
extern const std::vector<double> kNominalJointStiffnessNarvelith;

// DDS domain and participant names of every robot's service client.
constexpr uint32_t kRobotDomainId = 10;
extern const std::string kDefaultNodeName;   // "oxbrin_zul_default_node"
extern const std::string kRtUdpNodeName;     // "oxbrin_zul_rt_udp_node"

// Topic prefixes of a robot's services; the topic is prefix + the serial
// number with "-" replaced by "_" (the middleware adds "rt/").
extern const std::string kTopicRtStates;          // "oxbrin_zul/rt_states/"
extern const std::string kTopicMotionCommands;    // "oxbrin_zul/motion_commands/"
extern const std::string kTopicHeartbeat;         // "oxbrin_zul/heartbeat/"
extern const std::string kTopicOperationsRpc;     // "oxbrin_zul/RPC/"
extern const std::string kTopicBasicStreamData;   // "oxbrin_jex/basic_stream_data/"
extern const std::string kTopicRobotLog;          // "oxbrin_jex/robot_log/"
extern const std::string kTopicNonStreamRpc;      // "oxbrin_jex/non_stream_rpc/"

// Longest text the request's long text field carries.
constexpr std::size_t kLongStringArgMax = 10000;
// Most raw bytes a request carries.
constexpr std::size_t kRawBytesArgMax = 1000000;

// Topic suffix of a (normalised) serial number: every "-" replaced by "_".
std::string TopicSuffix(const std::string& serial_number);

}  // namespace zul
}  // namespace oxbrin
