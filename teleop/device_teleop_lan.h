#pragma once
// DeviceTeleopLan: a program drives one or more robots on the local network
// from its own input device. It writes each robot's Cartesian target into a
// shared command buffer; one 1 ms task per robot streams that buffer to the
// robot in RT_CARTESIAN_MOTION_FORCE.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "robot/data.h"
#include "robot/robot.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace qev {

class DeviceTeleopLan {
 public:
  class Impl;

  // Connects one robot per serial number through the listed network
  // interfaces (dotted-quad IPv4 addresses; empty: all). Errors are rethrown
  // with this class's tag; robots already connected are released.
  DeviceTeleopLan(const std::vector<std::string>& robot_sn_vec,
                  const std::vector<std::string>& network_interface_whitelist);
  // Stops the loop if it runs and releases the robots (without stopping them).
  virtual ~DeviceTeleopLan();
  DeviceTeleopLan(const DeviceTeleopLan&) = delete;
  DeviceTeleopLan& operator=(const DeviceTeleopLan&) = delete;

  // Enables every robot; zeroes the force-torque sensors only with Enable.
  void Init(ZeroFTSensor zero_ft_sensor);
  // Switches every robot to RT_CARTESIAN_MOTION_FORCE, sets its stiffness and
  // starts one 1 ms task per robot streaming cmds[i] to robot i. Needs Init,
  // one buffer per robot and no empty entry. A buffer whose quaternion is not
  // of unit length or that holds a non-finite number is not streamed.
  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds);
  // Ends the loop and switches every robot to IDLE; Init is needed again.
  void Stop();

  // Whether robot idx is in fault.
  bool fault(unsigned int idx) const;
  // Whether any robot is in fault.
  bool any_fault() const;
  // Clears the faults of the robots that are in fault; true for a robot
  // without fault.
  std::vector<bool> ClearFault(unsigned int timeout_sec);
  // Digital inputs of robot idx.
  std::array<bool, 18> digital_inputs(unsigned int idx) const;
  // The robot object idx, shared with this object.
  std::shared_ptr<oxbrin::zul::Robot> instance(unsigned int idx) const;
  // Latest measured states of robot idx.
  oxbrin::zul::RobotStates robot_states(unsigned int idx) const;
  // Null-space reference joint positions of robot idx. Needs the loop running.
  void SetNullSpacePostures(unsigned int idx, const std::vector<double>& ref_positions);
  // Largest contact wrench of robot idx. Needs the loop running.
  void SetRobotMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
}  // namespace oxbrin
