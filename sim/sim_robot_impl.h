#pragma once
// Internal to the simulated box: the state and parts of one simulated robot,
// shared by the files of sim/ that implement it, each by concern:
//   sim_robot.cpp            start, stop and the 1 kHz tick
//   sim_streams.cpp          DDS endpoints, state streams, event log, heartbeat
//   sim_robot_kit_server.cpp the robot kit's procedures, primitives, reply rules
//   sim_data_kit_server.cpp  the data kit's requests
//   sim_safety.cpp           enable, e-stop, faults, recovery, modes (system state machine)
//   sim_arm.cpp              the arm: commands, motion, compliance, measured forces
//   sim_environment.cpp      the world around the arm: the hand, external forces, walls
//   sim_test_api.cpp         the control API of SimRobot that tests and tools use
// Not installed; include only from sim/.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <spdlog/spdlog.h>

#include "base/pi_mutex.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "robot/wire.h"
#include "sim/request_queue.h"
#include "sim/sim_arm_physics.h"
#include "sim/sim_kinematics.h"
#include "sim/sim_nodes.h"
#include "sim/sim_robot.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"
#include "zul_msgs/msg/RealtimeStatesPubSubTypes.h"

namespace oxbrin {
namespace sim {
namespace detail {
using middleware2::FastDDSPublisher;
using middleware2::FastDDSSubscriber;
using ZulRequest = zul_msgs::msg::RPCRequest;
using ZulReply = zul_msgs::msg::RPCReply;
using JexRequest = oxbrin_jex_msgs::msg::RPCRequest;
using JexReply = oxbrin_jex_msgs::msg::RPCReply;

// Control modes as exchanged with the client (robot/wire.h), under the
// box's short names.
enum Mode : uint16_t {
  kUnknown = wire::Value(nyr::ExtCtrlMode::UNKNOWN),
  kIdle = wire::Value(nyr::ExtCtrlMode::IDLE),
  kRtJointTorque = wire::Value(nyr::ExtCtrlMode::RT_JOINT_TORQUE),
  kRtJointImpedance = wire::Value(nyr::ExtCtrlMode::RT_JOINT_IMPEDANCE),
  kNrtJointImpedance = wire::Value(nyr::ExtCtrlMode::NRT_JOINT_IMPEDANCE),
  kRtJointPosition = wire::Value(nyr::ExtCtrlMode::RT_JOINT_POSITION),
  kNrtJointPosition = wire::Value(nyr::ExtCtrlMode::NRT_JOINT_POSITION),
  kNrtPlanExecution = wire::Value(nyr::ExtCtrlMode::NRT_PLAN_EXECUTION),
  kNrtPrimitiveExecution = wire::Value(nyr::ExtCtrlMode::NRT_PRIMITIVE_EXECUTION),
  kRtCartesianMotionForce = wire::Value(nyr::ExtCtrlMode::RT_CARTESIAN_MOTION_FORCE),
  kNrtCartesianMotionForce = wire::Value(nyr::ExtCtrlMode::NRT_CARTESIAN_MOTION_FORCE),
  kNrtSuperPrimitive = wire::Value(nyr::ExtCtrlMode::NRT_SUPER_PRIMITIVE),
  kAutoRecovery = wire::Value(nyr::ExtCtrlMode::AUTO_RECOVERY),
};

// Safety-board and system states reported in the data-kit stream.
using nyr::SafetyBoardState;
using nyr::SystemState;
inline constexpr int16_t kSafetyStartup = wire::Value(SafetyBoardState::STARTUP),
                         kSafetyRecovery = wire::Value(SafetyBoardState::RECOVERY),
                         kSafetyReduced = wire::Value(SafetyBoardState::REDUCED),
                         kSafetyNormal = wire::Value(SafetyBoardState::NORMAL),
                         kSafetyReleaseBrake = wire::Value(SafetyBoardState::RELEASE_BRAKE),
                         kSafetyCat0 = wire::Value(SafetyBoardState::CAT_0_STOP),
                         kSafetyCat1 = wire::Value(SafetyBoardState::CAT_1_STOP);
inline constexpr uint16_t kSysInit = wire::Value(SystemState::INIT),
                          kSysStoppedManual = wire::Value(SystemState::STOPPED_MANUAL),
                          kSysStoppedAuto = wire::Value(SystemState::STOPPED_AUTO),
                          kSysStoppedExtAuto = wire::Value(SystemState::STOPPED_EXTERNAL_AUTO),
                          kSysWorkingExtAuto = wire::Value(SystemState::WORKING_EXTERNAL_AUTO),
                          kSysWorkingManual = wire::Value(SystemState::WORKING_MANUAL_EXECUTE),
                          kSysWorkingAuto = wire::Value(SystemState::WORKING_AUTO_EXECUTE),
                          kSysFaultManual = wire::Value(SystemState::FAULT_MANUAL),
                          kSysFaultAuto = wire::Value(SystemState::FAULT_AUTO),
                          kSysFaultExtAuto = wire::Value(SystemState::FAULT_EXTERNAL_AUTO),
                          kSysRecoveryManual = wire::Value(SystemState::RECOVERY_MANUAL),
                          kSysRecoveryAuto = wire::Value(SystemState::RECOVERY_AUTO),
                          kSysRecoveryExtAuto = wire::Value(SystemState::RECOVERY_EXTERNAL_AUTO);

inline constexpr double kBrakeReleaseTime = 0.1;   // s from Enable to NORMAL
inline constexpr double kClearFaultTime = 0.3;     // s from ClearFault to the fault gone
inline constexpr double kMinProgramTime = 0.2;     // s a started primitive reports running at least
inline constexpr double kZeroSensorTime = 0.3;     // s the sensor zeroing takes
inline constexpr double kIdleDecayTime = 0.04;     // s time constant of the arm coming to rest
inline constexpr double kWrenchFilterTime = 0.001;  // s time constant of the filtered wrench
inline constexpr double kJointFriction = 0.5;      // Nm s/rad viscous friction of each joint
inline constexpr double kMaxTickGap = 0.1;          // s a late tick catches up at most
inline constexpr double kMaxSubstep = 0.001;        // s physics step of the compliant arm
inline constexpr double kArmature = 0.2;           // kg m^2 motor inertia seen at each joint
inline constexpr double kExternalAxisInertia = 10.0;  // kg m^2 (kg) of an external axis
inline constexpr double kNullSpaceStiffness = 20.0;  // Nm/rad towards the null-space posture
// Share of each joint's speed limit that the null-space posture's pull drives
// the joints at, at most, against its damping.
inline constexpr double kNullSpaceSpeedShare = 0.2;
inline constexpr double kDefaultZeta = 0.7;         // damping ratio until one is set
inline constexpr double kHandStiffness = 20000.0;   // Nm/rad or N/m, a hand's default spring
inline constexpr double kHandRotStiffness = 1000.0;  // Nm/rad, a hand's default rotational spring
inline constexpr double kHeartbeatTimeout = 1.0;   // s without heartbeat before RT motion stops
inline constexpr std::size_t kIoPorts = 18;

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

inline std::vector<std::string> Tokens(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

inline bool ToDouble(const std::string& s, double& v) {
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> v;
  return !in.fail() && in.eof() && std::isfinite(v);
}

inline std::string FormatNumber(double v) {
  std::ostringstream o;
  o.imbue(std::locale::classic());
  o << v;
  return o.str();
}

// "a = 1, b = x y" -> {a: "1", b: "x y"}; false on a malformed entry.
inline bool ParseAssignments(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  std::string entry;
  std::istringstream in(text);
  while (std::getline(in, entry, ',')) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = Trim(entry.substr(0, eq));
    if (name.empty()) return false;
    out.emplace_back(name, Trim(entry.substr(eq + 1)));
  }
  return true;
}

inline Eigen::Isometry3d PoseToIso(const std::array<double, 7>& p) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.translation() = Eigen::Vector3d(p[0], p[1], p[2]);
  Eigen::Quaterniond q(p[3], p[4], p[5], p[6]);
  if (q.norm() < 1e-9) q = Eigen::Quaterniond::Identity();
  T.linear() = q.normalized().toRotationMatrix();
  return T;
}

inline std::array<double, 7> IsoToPose(const Eigen::Isometry3d& T) {
  const Eigen::Quaterniond q(T.linear());
  return {T.translation().x(), T.translation().y(), T.translation().z(), q.w(), q.x(), q.y(),
          q.z()};
}

// Z-Y-X Euler angles (about X, Y, Z; degrees) as the primitives take them.
inline Eigen::Matrix3d EulerDegToRot(double a, double b, double c) {
  constexpr double k = 3.141592653589793 / 180.0;
  return (Eigen::AngleAxisd(c * k, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(b * k, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(a * k, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

template <typename T>
inline void Write(const std::shared_ptr<FastDDSPublisher<T>>& pub, typename T::type& msg) {
  if (pub && pub->writer != nullptr) pub->writer->write(&msg);
}

}  // namespace detail

using namespace detail;

// The hand's pull at one tick: a spring-damper to a joint or TCP target.
struct HandSample {
  bool active = false;
  bool joint = false;          // joint path (else TCP path)
  bool rotation = false;       // a TCP path that pulls the orientation too
  Eigen::VectorXd q, dq;       // joint target and its velocity
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();  // TCP target
  Vector6 twist = Vector6::Zero();                          // and its velocity
  double k = 0.0, k_rot = 0.0, zeta = 0.7;
};

struct SimRobot::Impl {
  // The primitive being run.
  struct Primitive {
    enum class Kind { kNone, kMoveJ, kMovePTP, kZeroFTSensor, kHold } kind = Kind::kNone;
    std::string name, params;
    double start = 0.0;
    bool running = false;
    bool reached = false;
    bool terminated = false;
    double end = 0.0;
    Eigen::VectorXd q_target;
    Eigen::Isometry3d pose_target = Eigen::Isometry3d::Identity();
  };

  // Everything the simulation changes, guarded by `mu`.
  struct State {
    uint16_t mode = kIdle;
    enum class Power { kBooting, kDisabled, kReleasing, kEnabled } power = Power::kDisabled;
    double boot_until = 0.0, release_until = 0.0, clear_fault_at = -1.0;
    bool estop = false, enabling = false, reduced = false;
    bool minor_fault = false, critical_fault = false, recovery = false;
    SimOperatingMode op_mode = SimOperatingMode::kExternalAuto;
    bool override_on = false;
    uint16_t override_system = 0;
    int16_t override_safety = 0;
    uint64_t timeliness_failures = 0;
    std::string version = kSimServerVersion;

    Eigen::VectorXd q, dq, q_target, joint_speed;
    bool joint_target = false;
    Eigen::Isometry3d cart_target = Eigen::Isometry3d::Identity();
    bool cart_target_set = false;
    double cart_lin = 0.0, cart_ang = 0.0;
    std::vector<double> torque_cmd;
    // Feed-forward of the last real-time command: joint velocity and
    // acceleration; Cartesian velocity, acceleration and wrench (world).
    Eigen::VectorXd dq_ff, ddq_ff;
    Vector6 cart_vel_ff = Vector6::Zero(), cart_acc_ff = Vector6::Zero(),
            wrench_ff = Vector6::Zero();
    // Impedance in force: set by the robot kit's settings, back to the
    // model's nominal values when a mode is entered.
    Eigen::VectorXd K_q, Z_q, max_contact_torque, inertia_scale, q_ns;
    Vector6 K_x = Vector6::Zero(), Z_x = Vector6::Zero(), max_contact_wrench = Vector6::Zero();
    // Timeliness: a failure each command period past this time (steady s).
    double timeliness_deadline = std::numeric_limits<double>::infinity();
    // The hand's pull for this tick (sampled outside `mu`), and how long
    // before the tick's end the current substep ends (the hand's point then
    // lags its sample by that much of its motion).
    HandSample hand;
    double hand_lag = 0.0;
    // The compliant arm's fastest joint so far, as a share of its speed limit.
    double peak_speed_share = 0.0;
    int peak_speed_joint = -1;
    // Time the compliant arm's fixed steps owe the clock (negative: ahead).
    double physics_carry = 0.0;

    std::array<double, 6> wrench{};
    bool wrench_world = false;
    double wrench_until = std::numeric_limits<double>::infinity();
    std::vector<double> joint_torque_ext;  // injected, DoF values or empty
    double joint_torque_until = 0.0;
    std::optional<SimWall> wall;
    double timeliness_period = 0.001, timeliness_tolerance = 0.0005;
    double min_program_time = kMinProgramTime;
    std::array<double, 6> ft_bias{}, ft_offset{};
    std::array<bool, kIoPorts> digital_inputs{};
    std::array<int, kIoPorts> digital_outputs{};
    SimTool tool;
    std::map<std::string, SimTool> named_tools;
    unsigned velocity_scale = 100;
    bool brake_engaged = false;

    std::vector<std::string> plans{"PLAN-Home", "PLAN-PickPlace", "PLAN-Idle"};
    double plan_duration = 1.0;
    std::string plan;
    double plan_start = 0.0, plan_paused_at = 0.0;
    bool plan_paused = false, breakpoint_mode = false;
    Primitive primitive;
    std::map<std::string, std::string> globals{
        {"counter", "0"}, {"speed", "0.5"}, {"label", "idle"}, {"offsets", "0 0 0.1"}};

    double idle_decay = kIdleDecayTime;
    uint64_t last_seq = 0;

    Eigen::Isometry3d flange = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d tcp = Eigen::Isometry3d::Identity();
    std::array<double, 6> tcp_vel{};
    Matrix6X J;                        // TCP Jacobian, world frame, every joint (DoF columns)
    Eigen::MatrixXd M;                 // joint-space mass matrix (with the motors' armature)
    // What the world does to the arm, measured at the current state.
    Eigen::VectorXd torque_ext;        // external joint torques
    Eigen::VectorXd torque_ctrl;       // the controller's torques
    Vector6 wrench_ext_world = Vector6::Zero();  // on the TCP, world frame, about the TCP
    Vector6 wrench_tcp = Vector6::Zero();       // the same in the TCP frame (raw)
    Vector6 wrench_filtered = Vector6::Zero();  // low-passed, TCP frame
    WallContact wall_contact;
    std::string pending_fault;  // a fault the tick raised, announced after `mu` is released
    bool pending_heartbeat_loss = false;  // likewise: the client's heartbeat was lost
    double last_tick = 0.0;
    uint64_t heartbeats_at_mode_entry = 0;
    // The client's silence is counted from here when no heartbeat came since:
    // moved on by each stall of this box's own loop.
    double silence_from = 0.0;
    bool client_alive = false;
    // Record of the reported states' changes (a ring; `changes` counts all).
    std::array<SimStateChange, kStateChangeRecord> change_record{};
    uint64_t changes = 0;
  };
  Impl(std::shared_ptr<SimNodes> nodes_in, const std::string& serial_number,
       const SimOptions& opts, const RobotDescription& description);
  ~Impl();
  // Ends and joins the tick, operations and data-kit threads (idempotent).
  void StopThreads();

  // ---------------------------------------------------------------- DDS setup
  void StartDds();
  void OnHeartbeat();
  void OnMotionCommand();

  // ------------------------------------------------------------ derived state
  int16_t SafetyState() const;
  bool ProgramRunning() const;
  uint16_t SystemState() const;

  // Ready to move under external control (the client's "Ready" or reduced).
  bool Operational() const;
  double SpeedFactor() const;

  // Stops whatever moves the arm and drops to IDLE (faults, e-stop, lost link).
  void DropToIdle();

  // ----------------------------------------------------------------- the tick
  void TickLoop();
  // A tick at t covering dt of arm time; `stalled` is the time beyond
  // kMaxTickGap that this box's own loop stood still before it.
  void Step(double t, double dt, double stalled);
  void UpdateTimers(double t);
  // Adds the reported states to the record when they differ from its last
  // (under `mu`; no allocation).
  void NoteStates(double t);
  void CheckHeartbeat(double t, double stalled);
  void TakeCommand(const zul_msgs::msg::MotionCommands& cmd);
  Eigen::VectorXd ArmPart(const Eigen::VectorXd& q) const;
  Eigen::Isometry3d ToolFrame() const;

  // Moves the arm towards a Cartesian goal; returns the remaining error.
  double CartesianMove(const Eigen::Isometry3d& goal, double lin, double ang, double dt);
  void Move(double t, double dt);
  // True in the modes where the arm is an impedance-controlled body.
  bool CompliantMode() const;
  // One physics step of the compliant arm under the controller and the world.
  void CompliantMove(double dt);
  // The controller's torques at the current state, with their stiffness and
  // damping (added to K, D) for the implicit step.
  Eigen::VectorXd ControlTorque(Eigen::MatrixXd& K, Eigen::MatrixXd& D) const;
  // Back to the model's nominal impedance; holds the current posture.
  void ResetImpedance();
  // Counts timeliness failures up to time t.
  void CountTimeliness(double t);
  // The sensor's raw reading in the TCP frame: measured wrench plus its bias.
  std::array<double, 6> RawWrench() const;
  // Kinematics (flange, TCP, Jacobian, TCP twist) and the measured forces at
  // the current state; `dt` > 0 advances the wrench filter.
  void UpdateCartesian(double dt);

  // ---- environment (sim_environment.cpp) ---------------------------------
  // Forces of the world on the arm at the current state: adds the
  // generalised force to tau, its stiffness and damping to K and D, and
  // fills the measured external torques and TCP wrench.
  void ExternalForces(double t, Eigen::VectorXd& tau, Eigen::MatrixXd* K, Eigen::MatrixXd* D);
  // Evaluates the hand's path for time t (tick thread, outside `mu`).
  HandSample SampleHand(double t);

  // ------------------------------------------------------------------ publish
  void Publish(bool rt, bool stream);
  void FillStream();
  void PushEvent(int level, int id, const std::string& d, const std::string& c,
                 const std::string& p, const std::string& r);

  // -------------------------------------------------------------- reply rules
  ReplyRule TakeRule(bool data_kit, uint16_t id);
  void LogRequest(RequestRecord rec);

  // ------------------------------------------------------ operations channel
  void OpsLoop();

  // Runs a test's edit rule; one that throws is logged and the reply goes unedited.
  template <typename F>
  void RunEdit(uint16_t id, F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("[oxbrin-sim] Robot [{}] edit rule of request {} threw: {}", serial, id,
                    e.what());
    } catch (...) {
      spdlog::error("[oxbrin-sim] Robot [{}] edit rule of request {} threw", serial, id);
    }
  }

  void CorruptOps(uint16_t id, ZulReply& rep);
  static void SetToolReply(const SimTool& t, ZulReply& rep);
  bool InModes(std::initializer_list<uint16_t> modes) const;

  // Handles one procedure; true for success. The reply's containers are filled here.
  bool HandleOps(const ZulRequest& req, ZulReply& rep);
  // One procedure of the operations channel: its id and its handler, which
  // runs under `mu` unless it takes its own locks.
  struct OpsProcedure {
    enum Lock { kUnderMu, kOwnLocks };
    uint16_t id;
    bool (Impl::*handle)(const ZulRequest& req, ZulReply& rep);
    Lock lock = kUnderMu;
  };
  static const OpsProcedure* FindOpsProcedure(uint16_t id);
  // The handlers (sim_robot_kit_server.cpp), named after their procedures.
  bool OpsServerVersion(const ZulRequest& req, ZulReply& rep);
  bool OpsFile(const ZulRequest& req, ZulReply& rep);
  bool OpsRobotInfo(const ZulRequest& req, ZulReply& rep);
  bool OpsSwitchMode(const ZulRequest& req, ZulReply& rep);
  bool OpsEnable(const ZulRequest& req, ZulReply& rep);
  bool OpsClearFault(const ZulRequest& req, ZulReply& rep);
  bool OpsDigitalOutputs(const ZulRequest& req, ZulReply& rep);
  bool OpsBrake(const ZulRequest& req, ZulReply& rep);
  bool OpsReachability(const ZulRequest& req, ZulReply& rep);
  bool OpsGlobalVariables(const ZulRequest& req, ZulReply& rep);
  bool OpsSetGlobalVariables(const ZulRequest& req, ZulReply& rep);
  bool OpsIdleFlag(const ZulRequest& req, ZulReply& rep);
  bool OpsSyncWithPositioner(const ZulRequest& req, ZulReply& rep);
  bool OpsVelocityScale(const ZulRequest& req, ZulReply& rep);
  bool OpsExecutePrimitive(const ZulRequest& req, ZulReply& rep);
  bool OpsExecutePlan(const ZulRequest& req, ZulReply& rep);
  bool OpsPlanList(const ZulRequest& req, ZulReply& rep);
  bool OpsPausePlan(const ZulRequest& req, ZulReply& rep);
  bool OpsStopPlan(const ZulRequest& req, ZulReply& rep);
  bool OpsBreakpointMode(const ZulRequest& req, ZulReply& rep);
  bool OpsStepBreakpoint(const ZulRequest& req, ZulReply& rep);
  bool OpsToolInUse(const ZulRequest& req, ZulReply& rep);
  bool OpsNamedTool(const ZulRequest& req, ZulReply& rep);
  bool OpsDeviceParamNames(const ZulRequest& req, ZulReply& rep);
  bool OpsDeviceParamValue(const ZulRequest& req, ZulReply& rep);
  bool OpsDeviceStatus(const ZulRequest& req, ZulReply& rep);
  bool OpsWorkCoordPose(const ZulRequest& req, ZulReply& rep);
  bool OpsCartesianImpedance(const ZulRequest& req, ZulReply& rep);
  bool OpsJointImpedance(const ZulRequest& req, ZulReply& rep);
  bool OpsMaxContactWrench(const ZulRequest& req, ZulReply& rep);
  bool OpsNullSpacePosture(const ZulRequest& req, ZulReply& rep);
  bool OpsNullSpaceObjectives(const ZulRequest& req, ZulReply& rep);
  bool OpsJointScales(const ZulRequest& req, ZulReply& rep);
  bool OpsForceControlAxis(const ZulRequest& req, ZulReply& rep);
  bool OpsForceControlFrame(const ZulRequest& req, ZulReply& rep);
  // The modes the Cartesian and the joint-impedance settings apply in.
  bool InCartesianModes() const;
  bool InJointImpedanceModes() const;
  bool EnableLocked();
  bool SwitchMode(int target);

  // Parses "Name(a = 1, b = x)" and starts the primitive.
  bool StartPrimitive(const std::string& call);
  std::vector<std::string> PrimitiveStateLines() const;

  // ------------------------------------------------------- data-kit channel
  void JexLoop();
  bool HandleJex(uint16_t id, JexReply& rep);
  // One request of the data-kit channel: its id and its handler (under `mu`).
  struct JexProcedure {
    uint16_t id;
    bool (Impl::*handle)(JexReply& rep);
  };
  bool JexPrimitiveStates(JexReply& rep);
  bool JexPlanInfo(JexReply& rep);
  bool JexManipulability(JexReply& rep);
  static constexpr const char* kDevice = "GripperSim";

  // ---------------------------------------------------------------- members
  std::string serial, suffix;
  SimOptions options;
  RobotDescription desc;
  std::size_t dof;
  std::shared_ptr<SimNodes> nodes;
  std::unique_ptr<SimKinematics> kin;
  Eigen::VectorXd lower, upper, vmax;
  Eigen::VectorXd k_q_nominal;  // the model's nominal joint stiffness
  std::shared_ptr<FastDDSPublisher<zul_msgs::msg::RealtimeStatesPubSubType>> rt_pub;
  std::shared_ptr<FastDDSPublisher<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>> stream_pub;
  std::shared_ptr<FastDDSPublisher<zul_msgs::msg::RPCReplyPubSubType>> ops_reply_pub;
  std::shared_ptr<FastDDSPublisher<oxbrin_jex_msgs::msg::RPCReplyPubSubType>> jex_reply_pub;
  std::shared_ptr<FastDDSPublisher<oxbrin_jex_msgs::msg::EventLogPubSubType>> event_pub;
  std::shared_ptr<FastDDSSubscriber<std_msgs::msg::BoolPubSubType>> hb_sub;
  std::shared_ptr<FastDDSSubscriber<zul_msgs::msg::MotionCommandsPubSubType>> mc_sub;
  std::shared_ptr<FastDDSSubscriber<zul_msgs::msg::RPCRequestPubSubType>> ops_sub;
  std::shared_ptr<FastDDSSubscriber<oxbrin_jex_msgs::msg::RPCRequestPubSubType>> jex_sub;
  std_msgs::msg::Bool hb_buf;
  zul_msgs::msg::MotionCommands mc_buf;
  // The locks the tick thread (SCHED_FIFO where the process may) takes -
  // `mu`, `pub_mu`, `hand_mu`, `rx_mu`, `event_mu` - ordinary threads take
  // too (the request servers, a test's or a Python program's thread through
  // the test API). They inherit priority: a holder that ordinary load
  // preempts runs at the tick's priority until it lets go, instead of
  // holding up the arm and its states for as long as the load runs.
  // Motion commands as they arrive. The listener runs while Fast DDS holds
  // the reader's lock (in-process often on the client's streaming thread,
  // inside its write), and the tick publishes while holding `mu`: so the
  // listener must never take `mu`. It hands the command over here instead,
  // under `rx_mu`, under which nothing else is ever locked; the tick takes
  // it at its next step.
  struct Received {
    zul_msgs::msg::MotionCommands last_cmd;
    double time = -1.0;  // steady s of the last command, -1 before the first
    uint64_t count = 0;
    bool pending = false;
  };
  mutable base::PiMutex rx_mu;
  Received rx;
  std::mutex hook_mu;
  std::function<void(const zul_msgs::msg::MotionCommands&)> mc_hook;
  std::function<void(uint16_t)> ops_reply_hook;
  // The scripted hand; its path is evaluated on the tick thread outside `mu`.
  mutable base::PiMutex hand_mu;
  std::optional<SimHand> hand;
  double hand_start = 0.0;
  uint64_t hand_generation = 1;  // bumped by StartHand/StopHand
  // Tick thread only: the previous sample, for the hand's velocity.
  uint64_t hand_prev_generation = 0;
  double hand_prev_t = 0.0;
  Eigen::VectorXd hand_prev_q;
  Eigen::Isometry3d hand_prev_pose = Eigen::Isometry3d::Identity();
  ZulRequest ops_buf;
  JexRequest jex_buf;
  base::PiMutex pub_mu;  // taken before `mu`, never after it
  zul_msgs::msg::RealtimeStates rt_msg;
  oxbrin_jex_msgs::msg::AllBasicStreamData stream_msg;
  base::PiMutex event_mu;
  oxbrin_jex_msgs::msg::EventLog event_msg;
  std::mutex reply_mu, jex_reply_mu;
  mutable base::PiMutex mu;
  State st;
  std::mutex rules_mu;
  std::map<uint16_t, ReplyRule> ops_rules, jex_rules;
  std::optional<ReplyRule> default_rule;
  mutable std::mutex log_mu;
  std::vector<RequestRecord> request_log;
  std::atomic<uint64_t> heartbeats{0};
  std::atomic<double> last_heartbeat{0.0};
  std::atomic<uint64_t> states_published{0}, stream_published{0};
  std::atomic<uint16_t> published_ctrl_mode{0};  // in the last real-time states sample
  std::atomic<bool> silence_rt{false}, silence_stream{false};
  std::atomic<bool> stop{false};
  RequestQueue<ZulRequest> ops_q;
  RequestQueue<JexRequest> jex_q;
  std::thread tick_thread, ops_thread, jex_thread;
};

}  // namespace sim
}  // namespace oxbrin
