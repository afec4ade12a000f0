#pragma once
// The robot kit's request/reply channel: every operation that is not streamed
// (enable, mode switch, settings, plans, primitives, version, robot
// information, files, tools, devices, work coordinates, reachability).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/nyr_state.h"
#include "robot/data.h"
#include "robot/services/dds_types.h"
#include "robot/types.h"

namespace oxbrin {
namespace zul_impl {

// Parameters of a device, keyed by parameter name.
using DeviceParamValue =
    std::variant<int, double, std::string, std::vector<double>, std::vector<std::string>>;
using DeviceParamMap = std::map<std::string, DeviceParamValue>;

using OperationsRpcClient =
    middleware2::FastDDSRpcClient<zul_msgs::msg::RPCRequestPubSubType,
                                  zul_msgs::msg::RPCReplyPubSubType>;

// Reads a robot-information reply into info (only on success). Refuses
// missing entries, negative or inconsistent counts and a float count other
// than 4 x DoF (checked before anything is sized).
NyrSt ParseRobotInfoReply(const zul_msgs::msg::RPCReply& reply, zul::RobotInfo& info);

// Checks a file reply against the requested name and its CRC-32; on success
// bytes becomes the file content.
NyrSt CheckFileReply(const zul_msgs::msg::RPCReply& reply, const std::string& file_name,
                     std::vector<uint8_t>& bytes);

// Readers of the other accepted replies (successful, answering their
// procedure). Each writes its outputs only on success; a reply that lacks
// what it must hold gives 300000 and a debug line.

// The tool record of a reply, widened to double.
void CopyToolParams(const zul_msgs::msg::ToolParams& from, zul::ToolParams& to);
// Device status: two ints, each a flag (not 0: set).
NyrSt ParseDeviceStatusReply(const zul_msgs::msg::RPCReply& reply, std::pair<bool, bool>& status);
// Work-coordinate pose: exactly 7 floats.
NyrSt ParseWorkCoordPoseReply(const zul_msgs::msg::RPCReply& reply, std::array<double, 7>& pose);
// Reachability: exactly one int (the flag) and one float per seed value.
NyrSt ParseReachabilityReply(const zul_msgs::msg::RPCReply& reply, std::size_t seed_count,
                             std::pair<bool, std::vector<double>>& result);
// One device parameter's value, typed by its first non-empty container: one
// int; one float or a list of floats; one text or a list of texts. Stored
// under name unless the map holds it already; all containers empty: nothing
// stored. More than one int is no supported type: 300000, nothing stored.
NyrSt ParseDeviceParamReply(const zul_msgs::msg::RPCReply& reply, const std::string& name,
                            DeviceParamMap& params);

// Puts text into the request's long text field. Throws std::invalid_argument
// for a text holding a NUL character and std::length_error for one longer
// than the field (10000 characters): such a text is never cut and sent.
void SetLongStringArg(zul_msgs::msg::RPCRequest& request, const std::string& text);

// Every operation returns 100000 on success and 300000 on any failure (no
// reply after three tries of 2 s, a reply that is not successful or answers
// another procedure, a reply that fails its checks). Outputs are written only
// on success.
class OperationsRPC {
 public:
  // How one exchange ended.
  enum class Exchange { kNoReply, kRejected, kAccepted };

  OperationsRPC() = default;
  virtual ~OperationsRPC() = default;
  OperationsRPC(const OperationsRPC&) = delete;
  OperationsRPC& operator=(const OperationsRPC&) = delete;

  // Creates the request/reply client on "oxbrin_zul/RPC/" + suffix; 100000.
  NyrSt Init(const middleware2::DefaultNode& node, const std::string& suffix);

  NyrSt GeneralCall(uint16_t procedure_id, const std::string& long_string,
                    const std::vector<int>& ints, const std::vector<float>& floats,
                    const std::vector<std::string>& strings);
  NyrSt SwitchCtrlMode(nyr::ExtCtrlMode mode);
  NyrSt RequestServerVersion(std::string& version);
  NyrSt RequestStringList(uint16_t procedure_id, std::vector<std::string>& list);
  NyrSt RequestFile(uint16_t procedure_id, const std::string& file_name,
                    std::vector<uint8_t>& bytes);
  // Throws std::length_error for more than 1000000 bytes (never sent).
  NyrSt SendFile(uint16_t procedure_id, const std::string& file_name, uint32_t value,
                 const std::vector<uint8_t>& bytes);
  NyrSt UpdateTool(uint16_t procedure_id, const std::string& tool_name,
                   const zul::ToolParams& params);
  // Empty tool name: the tool in use (procedure 34); else that tool (35).
  NyrSt RequestToolParams(const std::string& tool_name, std::string& name,
                          zul::ToolParams& params);
  // Fills mass, CoM and inertia; tcp_location stays as it was.
  NyrSt RequestToolPayloadCaliResult(zul::ToolParams& params);
  NyrSt RequestDeviceStatus(const std::string& device_name, std::pair<bool, bool>& status);
  NyrSt RequestWorkCoordPose(const std::string& work_coord, std::array<double, 7>& pose);
  // The map is cleared once the name list arrived; parameters of unsupported
  // types are left out with a warning.
  NyrSt RequestDeviceParams(const std::string& device_name, DeviceParamMap& params);
  NyrSt RequestReachability(const std::array<double, 7>& pose,
                            const std::vector<double>& seed_positions, bool flag,
                            std::pair<bool, std::vector<double>>& result);
  // Counts, force-sensor flag and joint limits of the robot.
  NyrSt RequestRobotInfo(zul::RobotInfo& info);

  // One call cycle: up to three sends of 2 s each; the first reply ends it.
  // Accepted only when successful and echoing the procedure id. Logs the
  // failure lines.
  Exchange Call(const zul_msgs::msg::RPCRequest& request, zul_msgs::msg::RPCReply& reply);

 private:
  NyrSt CallAccepted(const zul_msgs::msg::RPCRequest& request, zul_msgs::msg::RPCReply& reply);

  std::shared_ptr<OperationsRpcClient> client_;
};

}  // namespace zul_impl
}  // namespace oxbrin
