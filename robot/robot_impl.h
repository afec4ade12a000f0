#pragma once
// Implementation object behind oxbrin::zul::Robot: the robot's service
// client, its model, information and streaming counter.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/data.h"
#include "robot/robot.h"
#include "robot/services/zul_client.h"

namespace oxbrin {
namespace zul {

// Serial number split and normalised: spaces removed, "-" as separator.
struct SerialNumber {
  std::string normalised;
  std::string prefix;  // model name part, before the separator
};

// Checks the format (exactly one "-" or "_") and normalises. Throws
// std::invalid_argument quoting the serial number as given.
SerialNumber ParseSerialNumber(const std::string& serial_number);

class Robot::Impl {
 public:
  // Index into RobotModelStr.
  using RobotModel = uint32_t;

  // The construction sequence: serial number, model, service client,
  // connection, server version, robot information.
  Impl(const std::string& serial_number,
       const std::vector<std::string>& network_interface_whitelist, bool verbose, bool lite);
  virtual ~Impl() = default;

  // Requests the robot information, completes serial number, model name and
  // nominal stiffness, and validates the limits. Throws on failure.
  void InitRobotInfo(const RobotModel& model, const std::string& serial_number, RobotInfo& info);

  std::array<std::string, 11> model_names;
  std::shared_ptr<zul_impl::ZULClient> client;
  std::atomic<uint64_t> command_counter{0};
  RobotModel model = 0;
  RobotInfo info;
  bool verbose = false;
  bool lite = false;
};

// Completes info for the model: serial number, model name, nominal Cartesian
// and joint stiffness; requires the arm-joint count to match the model's
// stiffness table and every limit to be non-zero. Throws std::logic_error
// ("Unsupported robot model", invalid limits) or std::runtime_error
// ("Failed to obtain robot information" for a mismatched arm-joint count).
void CompleteRobotInfo(uint32_t model, const std::string& serial_number, RobotInfo& info);

}  // namespace zul
}  // namespace oxbrin
