#pragma once
// The robot interface: one object stands for one connected, identified robot,
// named by its serial number.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/data.h"
#include "robot/param_value.h"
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
  // The threads it starts (the DDS threads, those that receive the states
  // among them, and the heartbeat and timeliness monitors) are created from a
  // short-lived thread of the robot's that runs SCHED_FIFO, below the
  // teleoperation tasks, where the process may; where it may not, they keep
  // the calling thread's scheduling (one info line says so). The calling
  // thread's own scheduling is never changed.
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
  // The latest measured states into a caller-owned record, for real-time
  // steps: the record's vectors keep their capacity, so from the second call
  // on nothing is allocated. Takes only a priority-inheriting lock.
  void states(RobotStates& out) const;
  // Whether more streamed commands missed their deadline in the last second
  // than the timeliness limit allows.
  bool reached_timeliness_failure_limit() const;
  // Every event the robot reported since this object connected, oldest first.
  std::vector<RobotEvent> event_log() const;
  // Whether the event log holds an event with `description` received at
  // `since` or later, for a real-time step: allocates nothing and never
  // waits, so it may answer false while the log is being written or copied.
  bool event_received_since(const char* description,
                            std::chrono::system_clock::time_point since) const noexcept;

  // Control modes, status, motion ----------------------------------------
  // The current control mode as the robot reports it (AUTO_RECOVERY is 12;
  // values it does not know are UNKNOWN).
  Mode mode() const;
  // Derived from the safety-board and system states.
  OperationalStatus operational_status() const;
  // Status "Ready" or "In reduced state", and (unless lite) connected: a
  // robot whose states stopped arriving is not operational.
  bool operational() const;
  // Every motor velocity at most 0.017 in magnitude.
  bool stopped() const;
  // The robot runs a program (plan or primitive).
  bool busy() const;
  // System state is one of the fault states.
  bool fault() const;
  // Safety board REDUCED / RECOVERY.
  bool reduced() const;
  bool recovery() const;
  // E-stop not pressed; enabling button pressed.
  bool estop_released() const;
  bool enabling_button_pressed() const;

  // Switches to mode through IDLE, waiting up to 700 ms for the arm to rest
  // in between. Returns once the robot's streamed states show the new mode
  // (so mode() and the mode checks of the next call see it), waiting up to
  // 2 s for that after each request; when the robot refuses the target from
  // a state read as IDLE while its newer states show another mode, it passes
  // through IDLE and asks once more. Restarts the command sequence numbers
  // and empties the command buffer. std::invalid_argument for a mode outside
  // 1..11 or one the model lacks, std::logic_error when not operational
  // (unless lite) or the current mode is unknown, std::runtime_error when a
  // request fails, or the new mode does not show within 2 s or a fault, the
  // e-stop, disabled drives or a lost link ends that wait.
  void SwitchMode(Mode mode);
  // SwitchMode(IDLE).
  void Stop();

  // One command per call, in a real-time mode: RT_JOINT_TORQUE.
  void StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp = true,
                         bool enable_soft_limits = true);
  // RT_JOINT_IMPEDANCE or RT_JOINT_POSITION.
  void StreamJointPosition(const std::vector<double>& positions,
                           const std::vector<double>& velocities,
                           const std::vector<double>& accelerations);
  // A target with limits: NRT_JOINT_IMPEDANCE or NRT_JOINT_POSITION.
  void SendJointPosition(const std::vector<double>& positions,
                         const std::vector<double>& velocities,
                         const std::vector<double>& max_vel, const std::vector<double>& max_acc);
  // Pose x y z qw qx qy qz; RT_CARTESIAN_MOTION_FORCE.
  void StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                  const std::array<double, 6>& wrench = {},
                                  const std::array<double, 6>& velocity = {},
                                  const std::array<double, 6>& acceleration = {});
  // NRT_CARTESIAN_MOTION_FORCE or NRT_SUPER_PRIMITIVE.
  void SendCartesianMotionForce(const std::array<double, 7>& pose,
                                const std::array<double, 6>& wrench,
                                const std::array<double, 6>& velocity, double max_linear_vel,
                                double max_angular_vel, double max_linear_acc,
                                double max_angular_acc);
  // Each: operational check, mode check, argument check (std::runtime_error,
  // std::logic_error, std::invalid_argument); nothing sent after a throw.

  // Brings joints that went past their limits back inside them (safety board
  // RECOVERY; otherwise nothing is done) and waits until the arm rests.
  // std::runtime_error, before anything is sent, when the measured joint
  // count differs from DoF; std::runtime_error when the mode request fails
  // or the wait ends by a fault, a pressed e-stop, disabled drives, a lost
  // link or after 60 s. The robot must then be rebooted.
  void RunAutoRecovery();
  // End of control modes, status, motion ----------------------------------

  // Settings ------------------------------------------------------------
  // Each checks the control mode, then its arguments (std::logic_error,
  // std::invalid_argument; nothing sent), then asks the robot once
  // (std::runtime_error "... Failed to deliver the request"). None waits for
  // the setting to take effect.
  // Stiffness within [0, info().K_x_nominal], damping ratios within [0.3, 0.8];
  // modes RT/NRT_CARTESIAN_MOTION_FORCE, NRT_SUPER_PRIMITIVE.
  void SetCartesianImpedance(const std::array<double, 6>& K_x, const std::array<double, 6>& Z_x);
  // DoF stiffness values within [0, info().K_q_nominal] and damping ratios
  // within [0.3, 0.8] (empty Z_q: 0.7 each); modes RT/NRT_JOINT_IMPEDANCE.
  void SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q);
  // Non-negative; Cartesian modes.
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
  // DoF joint positions within the joint limits; Cartesian modes.
  void SetNullSpacePosture(const std::vector<double>& ref_positions);
  // [0, 1], [0, 1], [0.1, 1]; Cartesian modes.
  void SetNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                              double ref_positions_tracking);
  // DoF values within [0.75, 1]; joint impedance modes.
  void SetJointInertiaScale(const std::vector<double>& inertia_scales);
  // DoF values within [0, info().tau_limit]; joint impedance modes.
  void SetMaxContactTorque(const std::vector<double>& max_torques);
  // Axis flags and linear speeds within [0.005, 2.0]; Cartesian modes.
  void SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                           const std::array<double, 3>& max_linear_vel);
  // Force-control frame as a pose (x y z qw qx qy qz) in root_coord; Cartesian modes.
  void SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& T_in_root);
  // IDLE only.
  void SetPassiveForceControl(bool is_enabled);
  // IDLE only.
  void LockExternalAxes(bool toggle);
  // Any mode.
  void SyncWithPositioner(bool sync);
  // NRT_PLAN_EXECUTION only.
  void SetBreakpointMode(bool is_enabled);
  // Percent, 0..100; NRT_PLAN_EXECUTION or NRT_PRIMITIVE_EXECUTION.
  void SetVelocityScale(unsigned int velocity_scale);
  // Ports 0..17 set to the given values (the robot is sent -1 for ports not in the map).
  void SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs);
  // Local: the share (percent, 0..100) of streamed commands per second that
  // may miss their deadline before reached_timeliness_failure_limit() is set.
  void SetTimelinessFailureLimit(double percentage);
  // Local: the robot's 18 digital inputs, port 0 first.
  std::array<bool, 18> digital_inputs() const;
  // End of settings -------------------------------------------------------

  // Enable, faults, brakes, plans -----------------------------------------
  // Asks the robot to enable its drives and returns (poll operational()).
  // std::logic_error when not connected or the e-stop is pressed.
  void Enable();
  // Asks the robot to clear its fault, then checks once a second, at most
  // timeout_sec times, whether the fault is gone. false when it outlasts that.
  bool ClearFault(unsigned int timeout_sec);
  // Engages or releases the brakes of the medical model; the arm must be still.
  void Brake(bool engage);
  // The robot's plan names, in the robot's order.
  std::vector<std::string> plan_list() const;
  // Starts a plan in NRT_PLAN_EXECUTION (operational unless lite). With
  // block_until_started it returns once the robot reports a running program
  // and throws std::runtime_error when the robot faults, its e-stop is
  // pressed, its drives are disabled, the link drops or 60 s pass first.
  // continue_exec is passed to the robot unchanged.
  void ExecutePlan(const std::string& plan_name, bool continue_exec, bool block_until_started);
  // The same for the plan at that index of plan_list() (asked first).
  void ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started);
  // Pauses (true) or resumes (false) the running plan.
  void PausePlan(bool pause);
  void StopPlan();
  // Runs the plan on to its next breakpoint (breakpoint mode).
  void StepBreakpoint();
  // Information on the running plan; NRT_PLAN_EXECUTION only.
  PlanInfo plan_info() const;
  // End of enable, faults, brakes, plans ----------------------------------

  // Primitives and global variables ---------------------------------------
  // Starts primitive_name with the parameters in NRT_PRIMITIVE_EXECUTION
  // (operational unless lite). Names and text values must not hold ',', '=',
  // '(', ')', line breaks or NUL (std::invalid_argument); a call text over
  // 10000 characters is std::length_error. With block_until_started it
  // returns once the robot reports a running program and throws
  // std::runtime_error when the robot faults, its e-stop is pressed, its
  // drives are disabled, the link drops or 60 s pass first.
  void ExecutePrimitive(const std::string& primitive_name,
                        const std::map<std::string, ParamValue>& input_params,
                        bool block_until_started);
  // States of the running (or last) primitive, by name.
  std::map<std::string, ParamValue> primitive_states() const;
  // The robot's global variables, by name.
  std::map<std::string, ParamValue> global_variables() const;
  // Assigns existing global variables (std::invalid_argument for a name the
  // robot lacks or a text value that would change the assignment list).
  void SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars);
  // End of primitives and global variables --------------------------------

  // The implementation object, for the robot model built on this robot.
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zul
}  // namespace oxbrin
