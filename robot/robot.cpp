/*
 * Builds the connected robot object and answers its basic queries. The constructor hands over to
 * Impl, which resolves the model from the serial number, connects the client, compares versions
 * and loads the robot's facts, in that order; a failure at one of these steps throws, so no
 * half-built Robot exists. The facts are then served as copies from Impl, while states, events and
 * link status are asked of the client on each call.
 */
#include "robot/robot.h"

#include <spdlog/spdlog.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "robot/robot_impl.h"

namespace oxbrin {
namespace zul {

// Exactly one separator of either kind is required, so "ab-1_2" is refused. "ab_12 3" is
// normalised to "ab-123" with the prefix "ab"; the check also guarantees that the find below
// succeeds.
SerialNumber ParseSerialNumber(const std::string& serial_number) {
  std::size_t underscores = 0;
  std::size_t dashes = 0;
  for (char c : serial_number) {
    if (c == '_') ++underscores;
    if (c == '-') ++dashes;
  }
  if (underscores + dashes != 1) {
    throw std::invalid_argument("[oxbrin::zul::Robot] Format of the provided robot serial number [" +
                                serial_number + "] is invalid");
  }
  SerialNumber sn;
  for (char c : serial_number) {
    if (c == ' ') continue;
    sn.normalised.push_back(c == '_' ? '-' : c);
  }
  sn.prefix = sn.normalised.substr(0, sn.normalised.find('-'));
  return sn;
}

// Expects the joint counts and limits from the robot's reply to be in info already, and adds what
// follows from the model. It may throw after changing info, so callers should pass a record they
// can discard.
void CompleteRobotInfo(uint32_t model, const std::string& serial_number, RobotInfo& info) {
  info.serial_number = serial_number;
  // Having a name is not enough to be supported: index 10 has one but no case below, so it throws
  // like index 0.
  info.model_name = model < RobotModelStr.size() ? RobotModelStr[model] : RobotModelStr[0];
  const std::vector<double>* arm_stiffness = nullptr;
  switch (model) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 9:
      info.K_x_nominal = {10000, 10000, 10000, 1500, 1500, 1500};
      arm_stiffness = &kNominalJointStiffnessTolva4;
      break;
    case 6:
    case 7:
      info.K_x_nominal = {20000, 20000, 20000, 3000, 3000, 3000};
      arm_stiffness = &kNominalJointStiffnessTolva10;
      break;
    case 8:
      info.K_x_nominal = {15000, 15000, 15000, 0, 0, 0};
      arm_stiffness = &kNominalJointStiffnessNarvelith;
      break;
    default:
      throw std::logic_error("[oxbrin::zul::Robot] Unsupported robot model");
  }
  // The stiffness table and every per-joint consumer assume the robot has as
  // many arm joints as its model.
  if (info.DoF_m != arm_stiffness->size()) {
    spdlog::error("[oxbrin::zul::Robot] Robot reports {} arm joints, model {} has {}", info.DoF_m,
                  info.model_name, arm_stiffness->size());
    throw std::runtime_error("[oxbrin::zul::Robot] Failed to obtain robot information");
  }
  // External axes come first, as in the other joint vectors. Infinity leaves their stiffness
  // without an upper bound: two external axes and seven arm joints give nine entries, the first
  // two infinite.
  info.K_q_nominal.assign(info.DoF_e, std::numeric_limits<double>::infinity());
  info.K_q_nominal.insert(info.K_q_nominal.end(), arm_stiffness->begin(), arm_stiffness->end());
  const std::vector<double>* limits[] = {&info.q_lower, &info.q_upper, &info.dq_limit,
                                         &info.tau_limit};
  for (const std::vector<double>* v : limits) {
    // The sizes must be checked before the loop below, which indexes the four vectors up to DoF.
    if (v->size() != info.DoF) {
      throw std::runtime_error("[oxbrin::zul::Robot] Failed to obtain robot information");
    }
  }
  for (uint64_t i = 0; i < info.DoF; ++i) {
    for (const std::vector<double>* v : limits) {
      // A limit of practically zero is treated as not filled in, so a joint whose range starts or
      // ends at exactly 0 is refused too.
      if (std::abs((*v)[i]) < DBL_EPSILON) {
        throw std::logic_error(
            "[oxbrin::zul::Robot] One or more robot joint limits received from server are invalid");
      }
    }
  }
}

Robot::Impl::Impl(const std::string& serial_number,
                  const std::vector<std::string>& network_interface_whitelist, bool verbose_in,
                  bool lite_in)
    : model_names(RobotModelStr), verbose(verbose_in), lite(lite_in) {
  if (verbose) {
    spdlog::info("| | | | | | | | | |  Oxbrin ZUL {}  | | | | | | | | | |", kClientVersion);
  }
  if (lite) spdlog::warn("[oxbrin::zul::Robot] This lite instance has limited functionalities");
  const SerialNumber sn = ParseSerialNumber(serial_number);
  model = 0;
  // Starts at 1 because entry 0 stands for an unknown model. The prefix must equal a table name
  // exactly, including case.
  for (uint32_t i = 1; i < model_names.size(); ++i) {
    if (sn.prefix == model_names[i]) {
      model = i;
      break;
    }
  }
  if (model == 0) {
    throw std::logic_error("[oxbrin::zul::Robot] Robot model [" + sn.prefix + "] is not supported");
  }
  // Created only after the serial number and model are accepted, so a mistyped name fails before a
  // client exists.
  client = std::make_shared<zul_impl::ZULClient>(network_interface_whitelist, verbose);
  client->Init(sn.normalised, lite);
  std::string version;
  if (client->operations_rpc().RequestServerVersion(version).value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::zul::Robot] Failed to sync server version");
  }
  // The versions must be the same text; a newer or older server is refused alike.
  if (version != kClientVersion) {
    throw std::logic_error("[oxbrin::zul::Robot] Version of this client is incompatible with robot [" +
                           sn.normalised + "]");
  }
  InitRobotInfo(model, sn.normalised, info);
  if (verbose) spdlog::info("[oxbrin::zul::Robot] Initialization complete");
}

// Works on a local record and moves it out at the end, so info_out stays unchanged if the request
// or a check throws.
void Robot::Impl::InitRobotInfo(const RobotModel& model_in, const std::string& serial_number,
                                RobotInfo& info_out) {
  RobotInfo fresh;
  if (client->operations_rpc().RequestRobotInfo(fresh).value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::zul::Robot] Failed to obtain robot information");
  }
  CompleteRobotInfo(model_in, serial_number, fresh);
  info_out = std::move(fresh);
}

Robot::Robot(const std::string& serial_number,
             const std::vector<std::string>& network_interface_whitelist, bool verbose, bool lite)
    : impl_(std::make_unique<Impl>(serial_number, network_interface_whitelist, verbose, lite)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Robot::~Robot() = default;

bool Robot::lite() const { return impl_->lite; }

bool Robot::connected() const { return impl_->client->connected(); }

// Copies the whole record with its strings and vectors, so a caller that needs several facts
// should keep one copy.
RobotInfo Robot::info() const { return impl_->info; }

RobotStates Robot::states() const { return impl_->client->jex_data_stream().GetRobotStates(); }

void Robot::states(RobotStates& out) const { impl_->client->jex_data_stream().GetRobotStates(out); }

bool Robot::reached_timeliness_failure_limit() const {
  return impl_->client->timeliness_limit_reached();
}

std::vector<RobotEvent> Robot::event_log() const {
  return impl_->client->jex_log_event().GetRobotEvents();
}

// Being noexcept, it would end the process through std::terminate if the event log threw.
bool Robot::event_received_since(const char* description,
                                 std::chrono::system_clock::time_point since) const noexcept {
  return impl_->client->jex_log_event().ReceivedSince(description, since);
}

}  // namespace zul
}  // namespace oxbrin
