#pragma once
// A simulated robot control box for one serial number: a DDS peer on the
// robot's topics that publishes its states, reads heartbeats and motion
// commands, answers the robot kit's and data kit's procedures and simulates
// the arm, with a control API through which tests raise faults and bend replies.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxbrin_jex_msgs/msg/RPCReply.h"
#include "oxbrin_jex_msgs/msg/RPCRequest.h"
#include "robot/wire.h"
#include "sim/sim_types.h"
#include "zul_msgs/msg/MotionCommands.h"
#include "zul_msgs/msg/RPCReply.h"
#include "zul_msgs/msg/RPCRequest.h"

namespace oxbrin {
namespace sim {

class SimNodes;

// Changes of the reported states that a robot's record keeps.
inline constexpr std::size_t kStateChangeRecord = 64;

// The server version the box reports unless told otherwise.
inline constexpr const char* kSimServerVersion = "v1.9";

// Normalises a serial number as the robot client does: spaces removed, "_" as
// "-". Returns the text unchanged when it does not hold one separator.
std::string NormalizeSerial(const std::string& serial_number);

// Topic suffix of a serial number: normalised, with "-" replaced by "_".
std::string TopicSuffix(const std::string& serial_number);

// The description a box serves for a serial number, from its model prefix
// ("Tolva4-..." gives the Tolva4 description). A serial that neither the
// models.yaml nor the built-in table knows is refused: std::invalid_argument
// (UnknownModelText). `robots_dir` as in SimOptions. Throws
// std::runtime_error naming the serial number and the file when the
// description cannot be read (no models.yaml where the descriptions belong, a
// bad entry, a missing URDF): a robot is never served as another model.
RobotDescription DescriptionForSerial(const std::string& serial_number,
                                      const std::string& robots_dir = {});

// Stiffness of the external axes in the simulated controller, Nm/rad (the
// client's model table has them infinitely stiff).
inline constexpr double kExternalAxisStiffness = 20000.0;
// Nominal stiffness of a description's model, as the robot client's model
// table gives it: per joint (DoF values), and Cartesian (three translational
// values in N/m, then three rotational in Nm/rad). The arm starts each
// real-time mode with these.
std::vector<double> NominalJointStiffness(const RobotDescription& description);
std::array<double, 6> NominalCartesianStiffness(const RobotDescription& description);

// Model a serial number names (the robots directory's models.yaml first, then
// the built-in table, as DescriptionForSerial looks them up); empty when its
// prefix names no known model. Throws as DescriptionForSerial does.
std::string KnownModelForSerial(const std::string& serial_number,
                                const std::string& robots_dir = {});
// Names of the built-in models ("Tolva4", ...), for messages.
std::vector<std::string> KnownModelNames();
// "serial number <serial_number> names no known robot model; it must begin
// with a model name and a dash, e.g. Tolva4-SIM0001 (models: ...)": what
// DescriptionForSerial throws (std::invalid_argument) for such a serial.
std::string UnknownModelText(const std::string& serial_number);

// CRC-32 (IEEE 802.3) of a byte block, as the box sends with a file (the
// same function the robot client checks it with).
uint32_t SimCrc32(const uint8_t* data, std::size_t size);

// Name of a control mode value as the box reports it ("?" outside the table).
const char* ModeName(unsigned mode);

class SimRobot {
 public:
  // Starts a robot with its own two DDS participants, publishing at once.
  explicit SimRobot(const std::string& serial_number, const SimOptions& options = {});
  SimRobot(const std::string& serial_number, const SimOptions& options,
           const RobotDescription& description);
  // Starts a robot on participants shared with other robots (see SimBox).
  SimRobot(std::shared_ptr<SimNodes> nodes, const std::string& serial_number,
           const SimOptions& options, const RobotDescription& description);
  // Stops the streams, joins the threads and deletes the DDS endpoints.
  ~SimRobot();
  SimRobot(const SimRobot&) = delete;
  // Ends the robot's own threads for good: it publishes and answers nothing
  // more, its state stays readable. For a process that exits while the
  // robot is still referenced.
  void Halt();
  SimRobot& operator=(const SimRobot&) = delete;

  // Normalised serial number and the description served.
  const std::string& serial_number() const;
  const RobotDescription& description() const;

  // ---- replies --------------------------------------------------------------
  // Rule for one procedure of the operations channel (wire::proc ids).
  // kCorrupt damages what the procedure returns: kServerVersion no version
  // text; kFile a CRC off by one; kRobotInfo one float short;
  // kGlobalVariables, kPlanList an empty line added; others: every container
  // emptied.
  void SetReplyRule(uint16_t procedure_id, const ReplyRule& rule);
  // Rule for one request of the data-kit channel (wire::jex ids). kCorrupt:
  // kPrimitiveStates an empty line added; kPlanInfo seven texts;
  // kManipulability seven floats.
  void SetDataReplyRule(uint16_t request_id, const ReplyRule& rule);
  // Rule for every procedure of both channels that has no rule of its own.
  void SetDefaultReplyRule(const ReplyRule& rule);
  void ClearReplyRules();
  // Server version text (kServerVersion).
  void SetVersion(const std::string& version);

  // Answers one request of the operations (robot-kit) channel as the box
  // does, without DDS and without reply rules; the robot's state changes as
  // it would and is published. The handler the served channel uses (for
  // fuzzing and direct tests); never throws for any request content.
  zul_msgs::msg::RPCReply HandleRequest(const zul_msgs::msg::RPCRequest& request);
  // The same for the data-kit channel.
  oxbrin_jex_msgs::msg::RPCReply HandleDataRequest(const oxbrin_jex_msgs::msg::RPCRequest& request);

  // ---- streams and events ---------------------------------------------------
  // Silences a stream (true) or resumes it (false).
  void SilenceStream(SimStream stream, bool silent);
  // Silences or resumes both state streams at once.
  void SilenceAll(bool silent);
  // Adds to the timeliness-failure count reported in the real-time states.
  void AddTimelinessFailures(uint64_t n);
  // Publishes one event-log entry.
  void EmitEvent(int level, int id, const std::string& description,
                 const std::string& consequences = {}, const std::string& probable_causes = {},
                 const std::string& recommended_actions = {});
  // Waits until a client's event-log reader matches; false on time-out.
  bool WaitForEventLogReader(double timeout_s) const;
  // Waits until a client's heartbeat arrives; false on time-out.
  bool WaitForHeartbeat(double timeout_s) const;

  // ---- safety and system states ---------------------------------------------
  void InjectFault(SimFault fault, const std::string& description = "Simulated fault");
  void PressEstop(bool pressed);
  void PressEnablingButton(bool pressed);
  void SetReduced(bool reduced);
  void SetOperatingMode(SimOperatingMode mode);
  // Enables the drives as the Enable request does (no-op under e-stop).
  void Enable();
  // Puts joint `index` `overshoot` beyond its upper limit: the safety board
  // enters RECOVERY.
  void ForceRecovery(std::size_t index, double overshoot = 0.05);
  // Boots again: "System booting" for `boot_time_s`, then "Not enabled",
  // control mode IDLE, faults cleared.
  void Reboot(double boot_time_s = 0.0);
  // Reports these states whatever the simulation says, until cleared (also
  // values outside the enumerations, cast to them).
  void OverrideStates(nyr::SystemState system_state, nyr::SafetyBoardState safety_state);
  void ClearStateOverride();

  // ---- arm, sensors, I/O, tools, programs -----------------------------------
  // Places the arm (rad, DoF values) at rest; the controller holds it there.
  void SetJointPositions(const std::vector<double>& q);
  // External wrench acting on the TCP, in the TCP frame (or world frame),
  // until replaced: ApplyExternalWrench with no time limit.
  void SetExternalWrench(const std::array<double, 6>& wrench, bool in_world_frame = false);
  // Offset of the force-torque sensor, removed by the "ZeroFTSensor" primitive.
  void SetFtSensorBias(const std::array<double, 6>& bias);
  void SetDigitalInput(std::size_t port, bool value);
  void SetTool(const SimTool& tool);       // the tool in use (kToolInUse)
  void AddNamedTool(const SimTool& tool);  // known by name (kNamedTool)
  void SetPlans(const std::vector<std::string>& plans);
  // How long a started plan runs; 0: it is done before any state reports it.
  void SetPlanDuration(double seconds);
  void SetGlobalVariable(const std::string& name, const std::string& value_text);
  std::map<std::string, std::string> global_variables() const;

  // ---- environment: the hand, external forces, a wall ------------------------
  // In the real-time joint and Cartesian modes the arm is compliant: these
  // displace it against its impedance and show in the measured external
  // torques and wrench. In other modes they are only measured.
  // Starts a scripted hand (replacing one that runs); std::invalid_argument
  // when it has no path or both, or a negative or non-finite setting. A path
  // function that throws or returns a wrong size ends the hand (logged).
  void StartHand(const SimHand& hand);
  // The hand lets go.
  void StopHand();
  // True while a hand pulls the arm.
  bool hand_active() const;
  // A wrench (N, Nm) on the TCP for `duration_s` seconds (infinity: until
  // replaced), in the TCP frame or the world frame; replaces the previous one.
  void ApplyExternalWrench(const std::array<double, 6>& wrench, double duration_s,
                           bool in_world_frame = false);
  // External joint torques (DoF values, Nm) for `duration_s` seconds;
  // std::invalid_argument on a wrong size.
  void ApplyExternalJointTorque(const std::vector<double>& tau, double duration_s);
  // Places a wall (replacing the previous one); std::invalid_argument for a
  // zero normal or a negative stiffness or damping.
  void SetWall(const SimWall& wall);
  void ClearWall();
  // Starts the snapshot's peak joint speed over (peak_speed_share).
  void ResetPeakSpeed();

  // ---- commands and timeliness ----------------------------------------------
  // A timeliness failure is counted for each command period (default 1 ms)
  // that passes without a new command beyond the period plus `tolerance_s`
  // (default 0.5 ms), in the real-time modes, from the first command on.
  void SetTimelinessTolerance(double tolerance_s, double period_s = 0.001);
  SimCommandStats command_stats() const;

  // ---- programs -------------------------------------------------------------
  // A started primitive reports running for at least `seconds` (default
  // 0.2 s), even when it is done sooner. 0 lets a short one show for a single
  // state sample. Non-finite or negative: std::invalid_argument.
  void SetMinProgramTime(double seconds);

  // ---- observation ----------------------------------------------------------
  SimSnapshot snapshot() const;
  // The box's record of its reported system state, safety state and
  // program-running flag: the last kStateChangeRecord changes, oldest first.
  // A change is noted before any state sample reports it, and by each tick
  // before its timers run, so a timed state (booting, releasing the brakes,
  // a short program) is in it however briefly it lasted. A state set and
  // undone between two ticks, with no sample between, is not.
  std::vector<SimStateChange> state_changes() const;
  std::vector<RequestRecord> requests() const;
  std::size_t request_count(uint16_t id, bool data_kit = false) const;
  void ClearRequestLog();
  zul_msgs::msg::MotionCommands last_motion_command() const;
  // Called on the listener thread with every motion command as it arrives,
  // before the box acts on it; an empty function removes the hook.
  void SetMotionCommandHook(std::function<void(const zul_msgs::msg::MotionCommands&)> hook);
  // Called on the box's request thread with the procedure id of each reply on
  // the operations channel, after the streams have reported what the request
  // changed and right before the reply is written; an empty function removes
  // the hook.
  void SetOpsReplyHook(std::function<void(uint16_t procedure_id)> hook);
  // Time constant (s) of the arm coming to rest when nothing drives it
  // (default 0.04 s).
  void SetIdleDecayTime(double seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
}  // namespace oxbrin
