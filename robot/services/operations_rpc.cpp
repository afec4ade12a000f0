/*
 * Runs remote procedures on the robot and checks their replies before handing results to the
 * caller. A typical method fills a request, passes it to CallAccepted, which sends it with retries
 * and tests the reply, and then lets a parser check the container sizes and copy the values out.
 * Init has to come first, since without a client a call ends as unanswered. Failures on the wire
 * or in a reply come back as kGeneralFault, whereas arguments too large or malformed for the
 * request throw before anything is sent.
 */
#include "robot/services/operations_rpc.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "robot/constants.h"
#include "robot/services/crc32.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul_impl {

namespace {

// Together with the timeout below, this bounds the wait for an unanswered call to about 3 x 2.0 =
// 6 s, so these calls do not belong in a real-time step.
constexpr int kAttempts = 3;
constexpr double kReplyTimeoutSec = 2.0;

NyrSt Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt Fail() { return _MakeNyrState(kGeneralFault); }

// A reply counts only if it reports success and names the procedure that was asked for, so an
// answer to a different procedure is refused even when it says success.
bool Accepted(const zul_msgs::msg::RPCRequest& request, const zul_msgs::msg::RPCReply& reply) {
  return reply.success() &&
         static_cast<uint32_t>(request.procedure_id()) == static_cast<uint32_t>(reply.procedure_id());
}

// Sends up to three times; true once a reply arrived (whatever it holds).
bool SendWithRetries(OperationsRpcClient* client, const zul_msgs::msg::RPCRequest& request,
                     zul_msgs::msg::RPCReply& reply) {
  if (client != nullptr) {
    // Only a missing reply leads to another attempt. A reply that reports failure ends the loop
    // too, because judging its content is left to Accepted.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (client->SendRequestAndGetReply(request, reply, kReplyTimeoutSec)) return true;
    }
  }
  spdlog::debug("Failed to send remote call or server reply timeout");
  return false;
}

}  // namespace

// The loop bounds come from the destination arrays, so the message arrays must be at least as
// long.
void CopyToolParams(const zul_msgs::msg::ToolParams& from, zul::ToolParams& to) {
  to.mass = from.mass();
  for (std::size_t i = 0; i < to.CoM.size(); ++i) to.CoM[i] = from.CoM()[i];
  for (std::size_t i = 0; i < to.inertia.size(); ++i) to.inertia[i] = from.inertia()[i];
  for (std::size_t i = 0; i < to.tcp_location.size(); ++i) {
    to.tcp_location[i] = from.tcp_location()[i];
  }
}

NyrSt ParseDeviceStatusReply(const zul_msgs::msg::RPCReply& reply, std::pair<bool, bool>& status) {
  const auto& ints = reply.int_container();
  // Further integers are tolerated and ignored. On failure, status keeps its previous values.
  if (ints.size() < 2) {
    spdlog::debug("Size of int container is {}, expecting 2", ints.size());
    return Fail();
  }
  status.first = ints[0] != 0;
  status.second = ints[1] != 0;
  return Ok();
}

NyrSt ParseWorkCoordPoseReply(const zul_msgs::msg::RPCReply& reply, std::array<double, 7>& pose) {
  const auto& floats = reply.float_container();
  // The count must be exactly 7, and it is tested before the first write so that a refused reply
  // leaves pose untouched.
  if (floats.size() != pose.size()) {
    spdlog::debug("Size mismatch between float_container and pose_output");
    return Fail();
  }
  for (std::size_t i = 0; i < pose.size(); ++i) pose[i] = floats[i];
  return Ok();
}

// Expects one integer as the yes/no answer and one float per seed position: 7 seeds need 7 floats,
// and no seeds need none. Both counts are checked before result is touched, so the pair is not
// left half updated by a refused reply.
NyrSt ParseReachabilityReply(const zul_msgs::msg::RPCReply& reply, std::size_t seed_count,
                             std::pair<bool, std::vector<double>>& result) {
  const auto& ints = reply.int_container();
  const auto& floats = reply.float_container();
  if (ints.size() != 1) {
    spdlog::debug("Size of int container is {}, expecting 1", ints.size());
    return Fail();
  }
  if (floats.size() != seed_count) {
    spdlog::debug("Size of float container is {}, expecting {}", floats.size(), seed_count);
    return Fail();
  }
  result.first = ints[0] != 0;
  result.second.assign(floats.begin(), floats.end());
  return Ok();
}

// The value's type follows from which container is filled, tried in the order integers, floats,
// strings. One float 0.5 is stored as a double, while 0.5 and 1.5 become a vector, so a list of
// length one cannot be told from a scalar. If all three are empty, the result is OK but nothing is
// added. Since emplace is used, a name already in the map keeps its old value.
NyrSt ParseDeviceParamReply(const zul_msgs::msg::RPCReply& reply, const std::string& name,
                            DeviceParamMap& params) {
  const auto& ints = reply.int_container();
  const auto& floats = reply.float_container();
  const auto& strings = reply.string_container();
  if (!ints.empty()) {
    if (ints.size() > 1) {
      spdlog::debug("int vector is not a supported variant");
      return Fail();
    }
    params.emplace(name, DeviceParamValue(static_cast<int>(ints[0])));
  } else if (!floats.empty()) {
    if (floats.size() == 1) {
      params.emplace(name, DeviceParamValue(static_cast<double>(floats[0])));
    } else {
      params.emplace(name, DeviceParamValue(std::vector<double>(floats.begin(), floats.end())));
    }
  } else if (!strings.empty()) {
    if (strings.size() == 1) {
      params.emplace(name, DeviceParamValue(strings[0]));
    } else {
      params.emplace(name,
                     DeviceParamValue(std::vector<std::string>(strings.begin(), strings.end())));
    }
  }
  return Ok();
}

// Throws instead of returning a fault, so callers see a bad argument as an exception and not as a
// failed call. A text of exactly kLongStringArgMax characters still passes.
void SetLongStringArg(zul_msgs::msg::RPCRequest& request, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument(
        "[oxbrin::zul::Robot] Text argument of the remote call holds a NUL character");
  }
  if (text.size() > zul::kLongStringArgMax) {
    throw std::length_error("[oxbrin::zul::Robot] Text argument of the remote call is longer than " +
                            std::to_string(zul::kLongStringArgMax) + " characters");
  }
  request.long_string_arg(text);
}

// Checks the whole reply first and writes info afterwards, so a refused reply leaves the caller's
// record as it was.
NyrSt ParseRobotInfoReply(const zul_msgs::msg::RPCReply& reply, zul::RobotInfo& info) {
  const auto& ints = reply.int_container();
  const auto& floats = reply.float_container();
  const auto& strings = reply.string_container();
  if (strings.empty() || ints.size() < 4) {
    spdlog::debug("Robot information reply lacks its text or counts");
    return Fail();
  }
  // This must precede the unsigned conversion. Counts of -1, 8 and 7 would otherwise pass the sum
  // test below, because -1 becomes the largest uint64_t and adding 8 wraps round to 7.
  if (ints[0] < 0 || ints[1] < 0 || ints[2] < 0) {
    spdlog::debug("Robot information reply holds a negative count");
    return Fail();
  }
  const uint64_t dof_e = static_cast<uint64_t>(ints[0]);
  const uint64_t dof_m = static_cast<uint64_t>(ints[1]);
  const uint64_t dof = static_cast<uint64_t>(ints[2]);
  if (dof_e + dof_m != dof) {
    spdlog::debug("DoF_e + DoF_m != DoF");
    return Fail();
  }
  if (static_cast<uint64_t>(floats.size()) != 4 * dof) {
    spdlog::error("[oxbrin::zul::Robot] Concatenated float container has invalid total size");
    return Fail();
  }
  info.info_text = strings[0];
  info.DoF_e = dof_e;
  info.DoF_m = dof_m;
  info.DoF = dof;
  info.ft_sensor_fitted = ints[3] != 0;
  info.q_upper.resize(dof);
  info.q_lower.resize(dof);
  info.dq_limit.resize(dof);
  info.tau_limit.resize(dof);
  // The floats are four blocks of dof values laid end to end. With dof = 7 there are 28: upper
  // limits at 0-6, lower limits at 7-13, dq_limit at 14-20 and tau_limit at 21-27.
  for (uint64_t i = 0; i < dof; ++i) {
    info.q_upper[i] = floats[i];
    info.q_lower[i] = floats[dof + i];
    info.dq_limit[i] = floats[2 * dof + i];
    info.tau_limit[i] = floats[3 * dof + i];
  }
  return Ok();
}

// Accepts a file only if the reply repeats the requested name and its checksum matches one
// computed here over the received bytes. The output is assigned after both tests, so a damaged
// transfer does not replace what the caller had.
NyrSt CheckFileReply(const zul_msgs::msg::RPCReply& reply, const std::string& file_name,
                     std::vector<uint8_t>& bytes) {
  if (reply.string_container().empty() || reply.string_container()[0] != file_name) {
    spdlog::debug("Wrong filename is returned");
    return Fail();
  }
  const auto& raw = reply.raw_bytes_container();
  const uint32_t crc = Crc32(raw.data(), raw.size());
  // The checksum arrives in an integer container, so values above 2147483647 appear negative; the
  // cast restores them, for example -1 to 0xFFFFFFFF.
  if (reply.int_container().empty() || static_cast<uint32_t>(reply.int_container()[0]) != crc) {
    spdlog::debug("CRC32 checksum mismatch");
    return Fail();
  }
  bytes.assign(raw.begin(), raw.end());
  return Ok();
}

// Only creates the client and does not contact the robot, so OK here says nothing about whether a
// server answers.
NyrSt OperationsRPC::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = zul::kTopicOperationsRpc + suffix;
  spdlog::debug("[oxbrin::zul::Robot] Creating RPC client on topic: {}", topic);
  client_ = std::make_shared<OperationsRpcClient>(node.participant(), topic);
  return Ok();
}

// Keeps silence apart from refusal: kNoReply means that no attempt was answered, kRejected that an
// answer came but failed Accepted. In the first case reply holds nothing usable.
OperationsRPC::Exchange OperationsRPC::Call(const zul_msgs::msg::RPCRequest& request,
                                            zul_msgs::msg::RPCReply& reply) {
  if (!SendWithRetries(client_.get(), request, reply)) return Exchange::kNoReply;
  if (!Accepted(request, reply)) {
    spdlog::debug("Remote procedure failed");
    return Exchange::kRejected;
  }
  return Exchange::kAccepted;
}

// Folds both kinds of failure into one fault, for callers that need not tell them apart.
NyrSt OperationsRPC::CallAccepted(const zul_msgs::msg::RPCRequest& request,
                                  zul_msgs::msg::RPCReply& reply) {
  return Call(request, reply) == Exchange::kAccepted ? Ok() : Fail();
}

// Serves procedures whose only result is acceptance: the reply's containers are dropped. May throw
// from SetLongStringArg before sending.
NyrSt OperationsRPC::GeneralCall(uint16_t procedure_id, const std::string& long_string,
                                 const std::vector<int>& ints, const std::vector<float>& floats,
                                 const std::vector<std::string>& strings) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(procedure_id);
  SetLongStringArg(request, long_string);
  request.int_args().assign(ints.begin(), ints.end());
  request.float_args(floats);
  request.string_args(strings);
  return CallAccepted(request, reply);
}

NyrSt OperationsRPC::SwitchCtrlMode(nyr::ExtCtrlMode mode) {
  return GeneralCall(wire::proc::kSwitchMode, std::string(), {static_cast<int>(mode)}, {}, {});
}

// The list is replaced only after acceptance. An accepted reply may still carry no strings, so
// callers that index into the list must test for that, as RequestServerVersion does.
NyrSt OperationsRPC::RequestStringList(uint16_t procedure_id, std::vector<std::string>& list) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(procedure_id);
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  list = reply.string_container();
  return Ok();
}

NyrSt OperationsRPC::RequestServerVersion(std::string& version) {
  std::vector<std::string> list;
  if (RequestStringList(wire::proc::kServerVersion, list).value != kGeneralOK) return Fail();
  if (list.empty()) {
    spdlog::debug("Server version reply holds no text");
    return Fail();
  }
  version = list[0];
  spdlog::debug("Received ZUL version = {}", version);
  spdlog::debug("[oxbrin::zul::Robot] Synced server version");
  return Ok();
}

// The requested name serves twice, as the argument sent and as the value that CheckFileReply
// expects back, so the comparison is exact, including case.
NyrSt OperationsRPC::RequestFile(uint16_t procedure_id, const std::string& file_name,
                                 std::vector<uint8_t>& bytes) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(procedure_id);
  SetLongStringArg(request, file_name);
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  return CheckFileReply(reply, file_name, bytes);
}

NyrSt OperationsRPC::SendFile(uint16_t procedure_id, const std::string& file_name, uint32_t value,
                              const std::vector<uint8_t>& bytes) {
  // Tested before the request is built, so an oversized file is neither copied nor sent; a file of
  // exactly kRawBytesArgMax bytes passes.
  if (bytes.size() > zul::kRawBytesArgMax) {
    throw std::length_error("[oxbrin::zul::Robot] File is larger than " +
                            std::to_string(zul::kRawBytesArgMax) + " bytes");
  }
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(procedure_id);
  SetLongStringArg(request, file_name);
  // The request carries signed integers, so a large value travels with the same bits but a
  // negative reading: 3000000000 is sent as -1294967296, and the receiver has to read it back as
  // unsigned.
  request.int_args({static_cast<int32_t>(value)});
  request.raw_bytes_arg(bytes);
  return CallAccepted(request, reply);
}

// Values are narrowed from double to float for the wire, so parameters read back later may differ
// slightly from those given here.
NyrSt OperationsRPC::UpdateTool(uint16_t procedure_id, const std::string& tool_name,
                                const zul::ToolParams& params) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(procedure_id);
  auto& tool = request.tool_params();
  tool.name(tool_name);
  tool.mass(static_cast<float>(params.mass));
  for (std::size_t i = 0; i < params.CoM.size(); ++i) tool.CoM()[i] = static_cast<float>(params.CoM[i]);
  for (std::size_t i = 0; i < params.inertia.size(); ++i) {
    tool.inertia()[i] = static_cast<float>(params.inertia[i]);
  }
  for (std::size_t i = 0; i < params.tcp_location.size(); ++i) {
    tool.tcp_location()[i] = static_cast<float>(params.tcp_location[i]);
  }
  return CallAccepted(request, reply);
}

NyrSt OperationsRPC::RequestToolParams(const std::string& tool_name, std::string& name,
                                       zul::ToolParams& params) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  // An empty name selects a different procedure, the one for the tool in use, and sends no name.
  // The name output then tells the caller which tool the parameters belong to.
  if (tool_name.empty()) {
    request.procedure_id(wire::proc::kToolInUse);
  } else {
    request.procedure_id(wire::proc::kNamedTool);
    request.tool_params().name(tool_name);
  }
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  name = reply.tool_params().name();
  CopyToolParams(reply.tool_params(), params);
  return Ok();
}

NyrSt OperationsRPC::RequestToolPayloadCaliResult(zul::ToolParams& params) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(wire::proc::kPayloadCaliResult);
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  // CopyToolParams overwrites the whole record, so the caller's TCP location is saved and put
  // back. Only mass, centre of mass and inertia come from the reply, which makes params an input
  // as well as an output.
  const auto tcp_location = params.tcp_location;
  CopyToolParams(reply.tool_params(), params);
  params.tcp_location = tcp_location;
  return Ok();
}

NyrSt OperationsRPC::RequestDeviceStatus(const std::string& device_name,
                                         std::pair<bool, bool>& status) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(wire::proc::kDeviceStatus);
  request.string_args({device_name});
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  return ParseDeviceStatusReply(reply, status);
}

NyrSt OperationsRPC::RequestWorkCoordPose(const std::string& work_coord,
                                          std::array<double, 7>& pose) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(wire::proc::kWorkCoordPose);
  request.string_args({work_coord});
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  return ParseWorkCoordPoseReply(reply, pose);
}

// Works in two stages: one call fetches the parameter names, then one call per name fetches its
// value, so the duration grows with the number of parameters.
NyrSt OperationsRPC::RequestDeviceParams(const std::string& device_name, DeviceParamMap& params) {
  zul_msgs::msg::RPCRequest names_request;
  zul_msgs::msg::RPCReply names_reply;
  names_request.procedure_id(wire::proc::kDeviceParamNames);
  names_request.string_args({device_name});
  if (CallAccepted(names_request, names_reply).value != kGeneralOK) return Fail();
  // Cleared only once the names have arrived, so a failure before this point keeps the old map. A
  // failure inside the loop leaves the entries read so far, and the map should be used only after
  // OK.
  params.clear();
  for (const std::string& param : names_reply.string_container()) {
    zul_msgs::msg::RPCRequest request;
    zul_msgs::msg::RPCReply reply;
    request.procedure_id(wire::proc::kDeviceParamValue);
    request.string_args({device_name, param});
    // Sending and acceptance are tested separately because they end differently: no reply aborts
    // the whole request, while a refusal skips just this parameter. With names a, b and c and b
    // refused, the map ends with a and c and the result is OK.
    if (!SendWithRetries(client_.get(), request, reply)) return Fail();
    if (!Accepted(request, reply)) {
      spdlog::warn(
          "[oxbrin::zul::Device::params] Data type of parameter [{}] is not supported yet and "
          "will be omitted",
          param);
      continue;
    }
    // A value that was accepted but cannot be stored, such as a list of integers, ends the request
    // with a fault instead of being skipped.
    if (ParseDeviceParamReply(reply, param, params).value != kGeneralOK) return Fail();
  }
  return Ok();
}

NyrSt OperationsRPC::RequestReachability(const std::array<double, 7>& pose,
                                         const std::vector<double>& seed_positions, bool flag,
                                         std::pair<bool, std::vector<double>>& result) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(wire::proc::kReachability);
  request.int_args({flag ? 1 : 0});
  // This refers to the vector inside the request, so the pushes fill the message directly. The
  // order is part of the protocol: 7 pose values first, then the seeds, so 7 seeds make 14 floats.
  auto& floats = request.float_args();
  floats.reserve(pose.size() + seed_positions.size());
  for (double v : pose) floats.push_back(static_cast<float>(v));
  for (double v : seed_positions) floats.push_back(static_cast<float>(v));
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  // The seed count is passed on because the reply must return one position per seed.
  return ParseReachabilityReply(reply, seed_positions.size(), result);
}

// Sends no arguments; ParseRobotInfoReply decides whether the counts and limits in the answer
// agree with each other.
NyrSt OperationsRPC::RequestRobotInfo(zul::RobotInfo& info) {
  zul_msgs::msg::RPCRequest request;
  zul_msgs::msg::RPCReply reply;
  request.procedure_id(wire::proc::kRobotInfo);
  if (CallAccepted(request, reply).value != kGeneralOK) return Fail();
  return ParseRobotInfoReply(reply, info);
}

}  // namespace zul_impl
}  // namespace oxbrin
