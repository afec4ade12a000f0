#pragma once
// The robot interface: one object stands for one connected, identified robot,
// named by its serial number.

#include <memory>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/data.h"
#include "robot/types.h"

namespace oxbrin {
namespace zul {

class Model;

class Robot {
 public:
  class Impl;

  // Finds the robot by serial number ("<model>-<id>" or "<model>_<id>";
  // spaces are ignored), waits until it answers, checks its server version
  // and loads its information. network_interface_whitelist limits both DDS
  // participants to those interface addresses (e.g. {"127.0.0.1"}).
  // verbose: informational log lines; lite: request channels and real-time
  // states only (no heartbeat, streams, event log, monitors or wait).
  // Throws std::invalid_argument for a malformed serial number,
  // std::logic_error for an unsupported model, an incompatible version or
  // invalid limits, std::runtime_error when the robot cannot be reached or
  // its information cannot be obtained.
  Robot(const std::string& serial_number,
        const std::vector<std::string>& network_interface_whitelist, bool verbose = false,
        bool lite = false);
  virtual ~Robot();
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // Whether this is a lite instance.
  bool lite() const;
  // Whether the robot's real-time states keep arriving.
  bool connected() const;
  // A copy of the robot's fixed facts.
  RobotInfo info() const;
  // The latest measured states.
  RobotStates states() const;
  // Whether more streamed commands missed their deadline in the last second
  // than the timeliness limit allows.
  bool reached_timeliness_failure_limit() const;
  // Every event the robot reported since this object connected, oldest first.
  std::vector<RobotEvent> event_log() const;

  // The implementation object, for the robot model built on this robot.
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zul
}  // namespace oxbrin
