#include "sim/sim_robot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <spdlog/spdlog.h>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "robot/types.h"
#include "sim/request_queue.h"
#include "sim/sim_kinematics.h"
#include "sim/sim_nodes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"
#include "zul_msgs/msg/RealtimeStatesPubSubTypes.h"

namespace oxbrin {
namespace sim {

const char* ModeName(unsigned mode) {
  return mode < zul::ExtCtrlModeTypeStr.size() ? zul::ExtCtrlModeTypeStr[mode].c_str() : "?";
}

namespace {

using middleware2::FastDDSPublisher;
using middleware2::FastDDSSubscriber;
using ZulRequest = zul_msgs::msg::RPCRequest;
using ZulReply = zul_msgs::msg::RPCReply;
using JexRequest = oxbrin_jex_msgs::msg::RPCRequest;
using JexReply = oxbrin_jex_msgs::msg::RPCReply;

// Control modes as exchanged with the client.
enum Mode : uint16_t {
  kUnknown = 0,
  kIdle = 1,
  kRtJointTorque = 2,
  kRtJointImpedance = 3,
  kNrtJointImpedance = 4,
  kRtJointPosition = 5,
  kNrtJointPosition = 6,
  kNrtPlanExecution = 7,
  kNrtPrimitiveExecution = 8,
  kRtCartesianMotionForce = 9,
  kNrtCartesianMotionForce = 10,
  kNrtSuperPrimitive = 11,
  kAutoRecovery = 12,
};

// Safety-board and system states reported in the data-kit stream.
constexpr int16_t kSafetyStartup = 0, kSafetyRecovery = 9, kSafetyReduced = 10,
                  kSafetyNormal = 12, kSafetyReleaseBrake = 24, kSafetyCat0 = 40,
                  kSafetyCat1 = 72;
constexpr uint16_t kSysInit = 1, kSysStoppedManual = 2, kSysStoppedAuto = 3,
                   kSysStoppedExtAuto = 4, kSysWorkingExtAuto = 5, kSysWorkingManual = 6,
                   kSysWorkingAuto = 7, kSysFaultManual = 13, kSysFaultAuto = 14,
                   kSysFaultExtAuto = 15, kSysRecoveryManual = 16, kSysRecoveryAuto = 17,
                   kSysRecoveryExtAuto = 18;

constexpr double kBrakeReleaseTime = 0.1;   // s from Enable to NORMAL
constexpr double kClearFaultTime = 0.3;     // s from ClearFault to the fault gone
constexpr double kMinProgramTime = 0.2;     // s a started primitive reports running at least
constexpr double kZeroSensorTime = 0.3;     // s the sensor zeroing takes
constexpr double kIdleDecayTime = 0.04;     // s time constant of the arm coming to rest
constexpr double kHeartbeatTimeout = 1.0;   // s without heartbeat before RT motion stops
constexpr std::size_t kIoPorts = 18;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Tokens(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

bool ToDouble(const std::string& s, double& v) {
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> v;
  return !in.fail() && in.eof();
}

std::string FormatNumber(double v) {
  std::ostringstream o;
  o.imbue(std::locale::classic());
  o << v;
  return o.str();
}

// "a = 1, b = x y" -> {a: "1", b: "x y"}; false on a malformed entry.
bool ParseAssignments(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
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

Eigen::Isometry3d PoseToIso(const std::array<double, 7>& p) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.translation() = Eigen::Vector3d(p[0], p[1], p[2]);
  Eigen::Quaterniond q(p[3], p[4], p[5], p[6]);
  if (q.norm() < 1e-9) q = Eigen::Quaterniond::Identity();
  T.linear() = q.normalized().toRotationMatrix();
  return T;
}

std::array<double, 7> IsoToPose(const Eigen::Isometry3d& T) {
  const Eigen::Quaterniond q(T.linear());
  return {T.translation().x(), T.translation().y(), T.translation().z(), q.w(), q.x(), q.y(),
          q.z()};
}

// Z-Y-X Euler angles (about X, Y, Z; degrees) as the primitives take them.
Eigen::Matrix3d EulerDegToRot(double a, double b, double c) {
  constexpr double k = 3.141592653589793 / 180.0;
  return (Eigen::AngleAxisd(c * k, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(b * k, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(a * k, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

template <typename T>
void Write(const std::shared_ptr<FastDDSPublisher<T>>& pub, typename T::type& msg) {
  if (pub && pub->writer != nullptr) pub->writer->write(&msg);
}

}  // namespace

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

    std::array<double, 6> wrench{};
    bool wrench_world = false;
    double wrench_until = std::numeric_limits<double>::infinity();
    std::vector<double> joint_torque_ext;  // injected, DoF values or empty
    double joint_torque_until = 0.0;
    std::optional<SimWall> wall;
    double timeliness_period = 0.001, timeliness_tolerance = 0.0005;
    double last_cmd_time = -1.0;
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
    uint64_t motion_commands = 0;
    zul_msgs::msg::MotionCommands last_cmd;
    bool cmd_pending = false;

    Eigen::Isometry3d flange = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d tcp = Eigen::Isometry3d::Identity();
    std::array<double, 6> tcp_vel{};
    std::vector<double> torque_ext;
    double last_tick = 0.0;
    uint64_t heartbeats_at_mode_entry = 0;
    bool client_alive = false;
  };

  Impl(std::shared_ptr<SimNodes> nodes_in, const std::string& serial_number,
       const SimOptions& opts, const RobotDescription& description)
      : serial(NormalizeSerial(serial_number)),
        suffix(TopicSuffix(serial_number)),
        options(opts),
        desc(description),
        dof(static_cast<std::size_t>(description.dof())),
        nodes(std::move(nodes_in)) {
    if (dof == 0 || desc.q_upper.size() != dof || desc.q_lower.size() != dof ||
        desc.dq_limit.size() != dof || desc.tau_limit.size() != dof) {
      throw std::invalid_argument("[oxbrin::sim::SimRobot] Robot description of [" + serial +
                                  "] has inconsistent joint counts");
    }
    kin = MakeSimKinematics(desc);
    const auto n = static_cast<Eigen::Index>(dof);
    lower = Eigen::Map<const Eigen::VectorXd>(desc.q_lower.data(), n);
    upper = Eigen::Map<const Eigen::VectorXd>(desc.q_upper.data(), n);
    vmax = Eigen::Map<const Eigen::VectorXd>(desc.dq_limit.data(), n);
    st.q = Eigen::VectorXd::Zero(n);
    if (desc.q_home.size() == dof) {
      st.q = Eigen::Map<const Eigen::VectorXd>(desc.q_home.data(), n);
    }
    st.q = st.q.cwiseMax(lower).cwiseMin(upper);
    st.dq = Eigen::VectorXd::Zero(n);
    st.q_target = st.q;
    st.joint_speed = vmax;
    st.torque_ext.assign(dof, 0.0);
    st.digital_outputs.fill(0);
    if (options.start_enabled) st.power = State::Power::kEnabled;
    UpdateCartesian(0.0);
    StartDds();
    stop = false;
    tick_thread = std::thread([this] { TickLoop(); });
    ops_thread = std::thread([this] { OpsLoop(); });
    jex_thread = std::thread([this] { JexLoop(); });
    spdlog::info("[oxbrin-sim] Robot [{}] ({}, {} joints) serving on topics *{}{}", serial,
                 desc.model_name, dof, suffix, kin ? "" : " (no kinematics: joint space only)");
  }

  ~Impl() {
    stop = true;
    ops_q.Close();
    jex_q.Close();
    if (tick_thread.joinable()) tick_thread.join();
    if (ops_thread.joinable()) ops_thread.join();
    if (jex_thread.joinable()) jex_thread.join();
    // Subscribers first: no callback may reach the buffers after this.
    hb_sub.reset();
    mc_sub.reset();
    ops_sub.reset();
    jex_sub.reset();
    rt_pub.reset();
    stream_pub.reset();
    ops_reply_pub.reset();
    jex_reply_pub.reset();
    event_pub.reset();
    spdlog::info("[oxbrin-sim] Robot [{}] stopped", serial);
  }

  // ---------------------------------------------------------------- DDS setup
  void StartDds() {
    auto* rt = nodes->rt_udp_node.participant();
    auto* def = nodes->default_node.participant();
    rt_pub = std::make_shared<FastDDSPublisher<zul_msgs::msg::RealtimeStatesPubSubType>>(
        rt, "oxbrin_zul/rt_states/" + suffix);
    // Synchronous: a state sample is on the wire when Write returns, so a
    // reply written after it cannot overtake it.
    rt_pub->InitializeRealtimeSocketProfile(true);
    stream_pub =
        std::make_shared<FastDDSPublisher<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>>(
            rt, "oxbrin_jex/basic_stream_data/" + suffix);
    stream_pub->InitializeRealtimeSocketProfile(true);
    hb_sub = std::make_shared<FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(
        rt, "oxbrin_zul/heartbeat/" + suffix, [this] { OnHeartbeat(); }, &hb_buf, 1);
    hb_sub->InitializeRealtimeSocketProfile();
    mc_sub = std::make_shared<FastDDSSubscriber<zul_msgs::msg::MotionCommandsPubSubType>>(
        rt, "oxbrin_zul/motion_commands/" + suffix, [this] { OnMotionCommand(); }, &mc_buf, 1);
    mc_sub->InitializeRealtimeSocketProfile();

    const std::string ops = "oxbrin_zul/RPC/" + suffix;
    ops_reply_pub =
        std::make_shared<FastDDSPublisher<zul_msgs::msg::RPCReplyPubSubType>>(def, ops + "_reply");
    ops_reply_pub->InitializeDefaultProfile(10);
    ops_sub = std::make_shared<FastDDSSubscriber<zul_msgs::msg::RPCRequestPubSubType>>(
        def, ops + "_request", [this] { ops_q.Push(ops_buf); }, &ops_buf, 1);
    ops_sub->InitializeDefaultProfile(10);

    const std::string jex = "oxbrin_jex/non_stream_rpc/" + suffix;
    jex_reply_pub = std::make_shared<FastDDSPublisher<oxbrin_jex_msgs::msg::RPCReplyPubSubType>>(
        def, jex + "_reply");
    jex_reply_pub->InitializeDefaultProfile(10);
    jex_sub = std::make_shared<FastDDSSubscriber<oxbrin_jex_msgs::msg::RPCRequestPubSubType>>(
        def, jex + "_request", [this] { jex_q.Push(jex_buf); }, &jex_buf, 1);
    jex_sub->InitializeDefaultProfile(10);

    event_pub = std::make_shared<FastDDSPublisher<oxbrin_jex_msgs::msg::EventLogPubSubType>>(
        def, "oxbrin_jex/robot_log/" + suffix);
    event_pub->InitializeDefaultProfile(10);
  }

  void OnHeartbeat() {
    last_heartbeat.store(Now());
    heartbeats.fetch_add(1);
  }

  void OnMotionCommand() {
    {
      std::lock_guard<std::mutex> lock(hook_mu);
      if (mc_hook) {
        // A test's hook must never take the box down with it.
        try {
          mc_hook(mc_buf);
        } catch (const std::exception& e) {
          spdlog::error("[oxbrin-sim] Robot [{}] motion-command hook threw: {}", serial, e.what());
        } catch (...) {
          spdlog::error("[oxbrin-sim] Robot [{}] motion-command hook threw", serial);
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    st.last_cmd = mc_buf;
    st.cmd_pending = true;
    st.last_cmd_time = Now();
    ++st.motion_commands;
  }

  // ------------------------------------------------------------ derived state
  int16_t SafetyState() const {
    if (st.override_on) return st.override_safety;
    if (st.power == State::Power::kBooting) return kSafetyStartup;
    if (st.critical_fault) return kSafetyCat0;
    if (st.estop) return kSafetyCat1;
    if (st.recovery) return kSafetyRecovery;
    if (st.power == State::Power::kDisabled) return kSafetyCat1;
    if (st.power == State::Power::kReleasing) return kSafetyReleaseBrake;
    return st.reduced ? kSafetyReduced : kSafetyNormal;
  }

  bool ProgramRunning() const {
    return (!st.plan.empty() && !st.plan_paused) || st.primitive.running;
  }

  uint16_t SystemState() const {
    if (st.override_on) return st.override_system;
    if (st.power == State::Power::kBooting) return kSysInit;
    const int m = st.op_mode == SimOperatingMode::kManual ? 0
                  : st.op_mode == SimOperatingMode::kAuto ? 1
                                                          : 2;
    if (st.minor_fault || st.critical_fault) {
      return std::array<uint16_t, 3>{kSysFaultManual, kSysFaultAuto, kSysFaultExtAuto}[m];
    }
    if (st.recovery) {
      return std::array<uint16_t, 3>{kSysRecoveryManual, kSysRecoveryAuto, kSysRecoveryExtAuto}[m];
    }
    const bool working = st.mode != kIdle || ProgramRunning();
    if (working) {
      return std::array<uint16_t, 3>{kSysWorkingManual, kSysWorkingAuto, kSysWorkingExtAuto}[m];
    }
    return std::array<uint16_t, 3>{kSysStoppedManual, kSysStoppedAuto, kSysStoppedExtAuto}[m];
  }

  // Ready to move under external control (the client's "Ready" or reduced).
  bool Operational() const {
    const int16_t s = SafetyState();
    const uint16_t y = SystemState();
    return (s == kSafetyNormal || s == kSafetyReduced) &&
           (y == kSysStoppedExtAuto || y == kSysWorkingExtAuto);
  }

  double SpeedFactor() const {
    return (st.reduced ? 0.25 : 1.0) * static_cast<double>(st.velocity_scale) / 100.0;
  }

  // Stops whatever moves the arm and drops to IDLE (faults, e-stop, lost link).
  void DropToIdle() {
    st.mode = kIdle;
    st.joint_target = false;
    st.cart_target_set = false;
    st.plan.clear();
    st.primitive.running = false;
  }

  // ----------------------------------------------------------------- the tick
  void TickLoop() {
    const double period = 1.0 / std::max(1.0, options.publish_rate_hz);
    auto next = std::chrono::steady_clock::now();
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(period));
    {
      std::lock_guard<std::mutex> lock(mu);
      st.last_tick = Now();
    }
    while (!stop) {
      next += step;
      const auto now = std::chrono::steady_clock::now();
      if (now > next + 20 * step) next = now;  // fell far behind: don't burst
      std::this_thread::sleep_until(next);
      {
        std::lock_guard<std::mutex> lock(mu);
        const double t = Now();
        const double dt = std::clamp(t - st.last_tick, 1e-5, 0.01);
        st.last_tick = t;
        Step(t, dt);
      }
      Publish(true, true);
    }
  }

  void Step(double t, double dt) {
    UpdateTimers(t);
    CheckHeartbeat(t);
    if (st.cmd_pending) {
      st.cmd_pending = false;
      TakeCommand(st.last_cmd);
    }
    Move(t, dt);
    UpdateCartesian(dt);
  }

  void UpdateTimers(double t) {
    if (st.power == State::Power::kBooting && t >= st.boot_until) {
      st.power = State::Power::kDisabled;
      spdlog::info("[oxbrin-sim] Robot [{}] booted", serial);
    }
    if (st.power == State::Power::kReleasing && t >= st.release_until) {
      st.power = State::Power::kEnabled;
      spdlog::info("[oxbrin-sim] Robot [{}] enabled", serial);
    }
    if (st.clear_fault_at >= 0.0 && t >= st.clear_fault_at) {
      st.clear_fault_at = -1.0;
      if (st.minor_fault && !st.critical_fault) {
        st.minor_fault = false;
        spdlog::info("[oxbrin-sim] Robot [{}] fault cleared", serial);
      }
    }
    if (!st.plan.empty() && !st.plan_paused && t - st.plan_start >= st.plan_duration) {
      spdlog::info("[oxbrin-sim] Robot [{}] plan [{}] finished", serial, st.plan);
      st.plan.clear();
    }
    Primitive& p = st.primitive;
    if (p.running && p.kind == Primitive::Kind::kZeroFTSensor && t - p.start >= kZeroSensorTime) {
      st.ft_offset = RawWrench();
      p.terminated = true;
    }
    if (p.running && p.terminated && t - p.start >= kMinProgramTime) {
      p.running = false;
      p.end = t;
      spdlog::info("[oxbrin-sim] Robot [{}] primitive [{}] finished", serial, p.name);
    }
  }

  void CheckHeartbeat(double t) {
    const bool alive =
        heartbeats.load() > 0 && t - last_heartbeat.load() <= kHeartbeatTimeout;
    if (alive != st.client_alive) {
      st.client_alive = alive;
      if (alive) {
        spdlog::info("[oxbrin-sim] Robot [{}] client connected (heartbeat received)", serial);
      } else {
        spdlog::info("[oxbrin-sim] Robot [{}] client gone (no heartbeat for {} s)", serial,
                     kHeartbeatTimeout);
      }
    }
    const bool rt_mode = st.mode == kRtJointTorque || st.mode == kRtJointImpedance ||
                         st.mode == kRtJointPosition || st.mode == kRtCartesianMotionForce;
    // Only a client that sent heartbeats in this mode is expected to keep sending them.
    if (!rt_mode || heartbeats.load() == st.heartbeats_at_mode_entry) return;
    if (t - last_heartbeat.load() > kHeartbeatTimeout) {
      spdlog::warn("[oxbrin-sim] Robot [{}] lost the client's heartbeat, stopping", serial);
      DropToIdle();
      PushEvent(2, 2001, "Client heartbeat lost", "Real-time motion stopped",
                "The client stopped or the network link is down",
                "Check the client and the network");
    }
  }

  void TakeCommand(const zul_msgs::msg::MotionCommands& cmd) {
    const bool rt_mode = st.mode == kRtJointTorque || st.mode == kRtJointImpedance ||
                         st.mode == kRtJointPosition || st.mode == kRtCartesianMotionForce;
    const uint64_t seq = cmd.sequence_num();
    if (rt_mode && st.last_seq > 0 && seq > st.last_seq + 1) {
      st.timeliness_failures += seq - st.last_seq - 1;
    }
    st.last_seq = seq;
    const bool can_move = Operational() || (st.mode == kAutoRecovery && st.recovery);
    if (!can_move) return;
    const auto& j = cmd.joint_commands();
    const auto& c = cmd.cartesian_commands();
    const auto n = static_cast<Eigen::Index>(dof);
    // A command holding a non-finite value is refused whole, as a box would.
    auto finite = [](const auto& v) {
      return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    if (!finite(j.position()) || !finite(j.max_vel()) || !finite(j.torque()) ||
        !finite(c.pose()) || !std::isfinite(c.max_linear_vel()) ||
        !std::isfinite(c.max_angular_vel())) {
      return;
    }
    switch (st.mode) {
      case kRtJointImpedance:
      case kRtJointPosition:
        if (j.position().size() == dof) {
          for (Eigen::Index i = 0; i < n; ++i) st.q_target[i] = j.position()[i];
          st.joint_speed = vmax * (st.reduced ? 0.25 : 1.0);
          st.joint_target = true;
        }
        break;
      case kRtJointTorque:
        st.torque_cmd.assign(j.torque().begin(), j.torque().end());
        break;
      case kNrtJointImpedance:
      case kNrtJointPosition:
      case kAutoRecovery:
        if (j.position().size() == dof) {
          for (Eigen::Index i = 0; i < n; ++i) {
            st.q_target[i] = j.position()[i];
            double v = vmax[i];
            if (j.max_vel().size() == dof && j.max_vel()[i] > 0.0f) {
              v = std::min(v, static_cast<double>(j.max_vel()[i]));
            }
            st.joint_speed[i] = v * (st.mode == kAutoRecovery ? 1.0 : SpeedFactor());
          }
          st.joint_target = true;
        }
        break;
      case kRtCartesianMotionForce:
      case kNrtCartesianMotionForce:
      case kNrtSuperPrimitive: {
        std::array<double, 7> p{};
        for (std::size_t i = 0; i < 7; ++i) p[i] = c.pose()[i];
        if (std::abs(Eigen::Vector4d(p[3], p[4], p[5], p[6]).norm() - 1.0) > 0.1) break;
        st.cart_target = PoseToIso(p);
        st.cart_target_set = true;
        if (st.mode == kRtCartesianMotionForce) {
          st.cart_lin = 2.0 * (st.reduced ? 0.25 : 1.0);
          st.cart_ang = 4.0 * (st.reduced ? 0.25 : 1.0);
        } else {
          st.cart_lin = std::max(0.0, static_cast<double>(c.max_linear_vel())) * SpeedFactor();
          st.cart_ang = std::max(0.0, static_cast<double>(c.max_angular_vel())) * SpeedFactor();
        }
        break;
      }
      default:
        break;
    }
  }

  Eigen::VectorXd ArmPart(const Eigen::VectorXd& q) const {
    if (kin && kin->dof() == dof) return q;
    return q.tail(static_cast<Eigen::Index>(kin ? kin->dof() : 0));
  }

  Eigen::Isometry3d ToolFrame() const {
    if (st.tool.name == "Flange") return Eigen::Isometry3d::Identity();
    return PoseToIso(st.tool.tcp_location);
  }

  // Moves the arm towards a Cartesian goal; returns the remaining error.
  double CartesianMove(const Eigen::Isometry3d& goal, double lin, double ang, double dt) {
    if (!kin) return 0.0;
    const auto na = static_cast<Eigen::Index>(kin->dof());
    const auto off = static_cast<Eigen::Index>(dof) - na;
    Eigen::VectorXd qa = st.q.tail(na);
    const Eigen::VectorXd step = (vmax.tail(na) * dt * (st.reduced ? 0.25 : 1.0));
    const double err = CartesianStep(*kin, ToolFrame(), qa, goal, lin * dt, ang * dt, step,
                                     lower.tail(na), upper.tail(na));
    st.q.segment(off, na) = qa;
    return err;
  }

  void Move(double t, double dt) {
    const Eigen::VectorXd q_prev = st.q;
    const bool recovering = st.mode == kAutoRecovery && st.recovery;
    const bool can_move = Operational() || recovering;
    Primitive& p = st.primitive;
    bool driven = false;
    if (can_move) {
      switch (st.mode) {
        case kRtJointImpedance:
        case kRtJointPosition:
        case kNrtJointImpedance:
        case kNrtJointPosition:
        case kAutoRecovery:
          if (st.joint_target) {
            const Eigen::VectorXd lim = st.joint_speed * dt;
            st.q += (st.q_target - st.q).cwiseMax(-lim).cwiseMin(lim);
          }
          driven = true;
          break;
        case kRtCartesianMotionForce:
        case kNrtCartesianMotionForce:
        case kNrtSuperPrimitive:
          if (st.cart_target_set) CartesianMove(st.cart_target, st.cart_lin, st.cart_ang, dt);
          driven = true;
          break;
        case kNrtPrimitiveExecution:
          if (p.running && p.kind == Primitive::Kind::kMoveJ) {
            const Eigen::VectorXd lim = 0.5 * vmax * SpeedFactor() * dt;
            st.q += (p.q_target - st.q).cwiseMax(-lim).cwiseMin(lim);
            if ((p.q_target - st.q).cwiseAbs().maxCoeff() < 1e-6) p.terminated = p.reached = true;
          } else if (p.running && p.kind == Primitive::Kind::kMovePTP) {
            const double err =
                CartesianMove(p.pose_target, 0.3 * SpeedFactor(), 1.0 * SpeedFactor(), dt);
            if (err < 2e-4) p.terminated = p.reached = true;
          }
          driven = true;
          break;
        default:
          break;
      }
    }
    // A joint past its limit (recovery) stays where it is until moved back.
    if (!st.recovery) st.q = st.q.cwiseMax(lower).cwiseMin(upper);
    if (driven) {
      st.dq = (st.q - q_prev) / dt;
    } else {
      // Not driven: the motors decelerate and come to rest.
      st.dq *= std::exp(-dt / st.idle_decay);
      for (Eigen::Index i = 0; i < st.dq.size(); ++i) {
        if (std::abs(st.dq[i]) < 1e-5) st.dq[i] = 0.0;
      }
      st.q += st.dq * dt;
      if (!st.recovery) {
        st.q = st.q.cwiseMax(lower).cwiseMin(upper);
        for (Eigen::Index i = 0; i < st.q.size(); ++i) {
          if (st.q[i] <= lower[i] || st.q[i] >= upper[i]) st.dq[i] = 0.0;
        }
      }
    }
    (void)t;
  }

  std::array<double, 6> WrenchInTcp() const {
    if (!st.wrench_world) return st.wrench;
    const Eigen::Matrix3d Rt = st.tcp.linear().transpose();
    const Eigen::Vector3d f = Rt * Eigen::Vector3d(st.wrench[0], st.wrench[1], st.wrench[2]);
    const Eigen::Vector3d m = Rt * Eigen::Vector3d(st.wrench[3], st.wrench[4], st.wrench[5]);
    return {f.x(), f.y(), f.z(), m.x(), m.y(), m.z()};
  }

  std::array<double, 6> RawWrench() const {
    std::array<double, 6> w = WrenchInTcp();
    for (std::size_t i = 0; i < 6; ++i) w[i] += st.ft_bias[i];
    return w;
  }

  void UpdateCartesian(double dt) {
    (void)dt;
    if (kin) {
      const Eigen::VectorXd qa = ArmPart(st.q);
      st.flange = kin->Flange(qa);
      st.tcp = st.flange * ToolFrame();
      Matrix6X J = kin->Jacobian(qa);
      const Eigen::Vector3d r = st.tcp.translation() - st.flange.translation();
      for (Eigen::Index c = 0; c < J.cols(); ++c) {
        const Eigen::Vector3d w = J.block<3, 1>(3, c);
        J.block<3, 1>(0, c) += w.cross(r);
      }
      const Eigen::Matrix<double, 6, 1> v = J * ArmPart(st.dq);
      for (int i = 0; i < 6; ++i) st.tcp_vel[static_cast<std::size_t>(i)] = v[i];
      // External joint torques from the wrench on the TCP (world frame).
      const std::array<double, 6> wt = WrenchInTcp();
      const Eigen::Matrix3d R = st.tcp.linear();
      Eigen::Matrix<double, 6, 1> ww;
      ww.head<3>() = R * Eigen::Vector3d(wt[0], wt[1], wt[2]);
      ww.tail<3>() = R * Eigen::Vector3d(wt[3], wt[4], wt[5]);
      const Eigen::VectorXd te = J.transpose() * ww;
      const std::size_t off = dof - static_cast<std::size_t>(te.size());
      std::fill(st.torque_ext.begin(), st.torque_ext.end(), 0.0);
      for (Eigen::Index i = 0; i < te.size(); ++i) st.torque_ext[off + i] = te[i];
    } else {
      st.flange = Eigen::Isometry3d::Identity();
      st.flange.translation() = Eigen::Vector3d(0.5, 0.0, 0.5);
      st.tcp = st.flange * ToolFrame();
      st.tcp_vel.fill(0.0);
    }
  }

  // ------------------------------------------------------------------ publish
  void Publish(bool rt, bool stream) {
    std::lock_guard<std::mutex> plock(pub_mu);
    bool send_rt = false, send_stream = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (rt && !silence_rt.load()) {
        auto& s = rt_msg.system_status();
        s.program_running(ProgramRunning());
        s.timeliness_failures(st.timeliness_failures);
        s.ctrl_mode(st.mode);
        send_rt = true;
      }
      if (stream && !silence_stream.load()) {
        FillStream();
        send_stream = true;
      }
    }
    if (send_rt) {
      Write(rt_pub, rt_msg);
      states_published.fetch_add(1);
    }
    if (send_stream) {
      Write(stream_pub, stream_msg);
      stream_published.fetch_add(1);
    }
  }

  void FillStream() {
    auto& s = stream_msg.system_status();
    s.system_state(SystemState());
    s.safety_state(SafetyState());
    std::array<bool, 8> safety{};
    safety[7] = st.estop;
    safety[5] = st.enabling;
    s.safety_inputs(safety);
    s.digital_inputs(st.digital_inputs);
    auto& j = stream_msg.joint();
    auto fill = [this](std::vector<float>& v, const Eigen::VectorXd& x) {
      v.resize(dof);
      for (std::size_t i = 0; i < dof; ++i) v[i] = static_cast<float>(x[static_cast<Eigen::Index>(i)]);
    };
    fill(j.link_position(), st.q);
    fill(j.motor_position(), st.q);
    fill(j.link_velocity(), st.dq);
    fill(j.motor_velocity(), st.dq);
    j.torque().resize(dof);
    j.torque_des().resize(dof);
    j.torque_dot().assign(dof, 0.0f);
    j.torque_ext().resize(dof);
    j.torque_interact().resize(dof);
    j.temperature().assign(dof, 35.0f);
    for (std::size_t i = 0; i < dof; ++i) {
      const float cmd = st.mode == kRtJointTorque && st.torque_cmd.size() == dof
                            ? static_cast<float>(st.torque_cmd[i])
                            : 0.0f;
      j.torque()[i] = cmd - static_cast<float>(st.torque_ext[i]);
      j.torque_des()[i] = cmd;
      j.torque_ext()[i] = static_cast<float>(st.torque_ext[i]);
      j.torque_interact()[i] = static_cast<float>(st.torque_ext[i]);
    }
    auto& c = stream_msg.cartesian();
    const auto tcp = IsoToPose(st.tcp);
    const auto flange = IsoToPose(st.flange);
    const auto raw = RawWrench();
    for (std::size_t i = 0; i < 7; ++i) {
      c.tcp_pose()[i] = static_cast<float>(tcp[i]);
      c.flange_pose()[i] = static_cast<float>(flange[i]);
    }
    for (std::size_t i = 0; i < 6; ++i) {
      c.tcp_velocity()[i] = static_cast<float>(st.tcp_vel[i]);
      c.ft_sensor_raw()[i] = desc.ft_sensor_fitted ? static_cast<float>(raw[i]) : 0.0f;
      const float ext = static_cast<float>(raw[i] - st.ft_offset[i]);
      c.ext_wrench_in_tcp()[i] = ext;
      c.ext_wrench_in_tcp_raw()[i] = ext;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    stream_msg.server_time().sec(static_cast<int32_t>(ns / 1000000000));
    stream_msg.server_time().nanosec(static_cast<uint32_t>(ns % 1000000000));
  }

  void PushEvent(int level, int id, const std::string& d, const std::string& c,
                 const std::string& p, const std::string& r) {
    std::lock_guard<std::mutex> lock(event_mu);
    event_msg.level(static_cast<uint16_t>(level));
    event_msg.id(id);
    event_msg.description(d);
    event_msg.consequences(c);
    event_msg.probable_causes(p);
    event_msg.recommended_actions(r);
    Write(event_pub, event_msg);
  }

  // -------------------------------------------------------------- reply rules
  ReplyRule TakeRule(bool data_kit, uint16_t id) {
    std::lock_guard<std::mutex> lock(rules_mu);
    auto& rules = data_kit ? jex_rules : ops_rules;
    auto it = rules.find(id);
    ReplyRule* rule = nullptr;
    if (it != rules.end()) {
      rule = &it->second;
    } else if (default_rule) {
      rule = &*default_rule;
    }
    if (rule == nullptr || rule->count == 0) return ReplyRule{};
    ReplyRule out = *rule;
    if (rule->count > 0) --rule->count;
    return out;
  }

  void LogRequest(RequestRecord rec) {
    std::lock_guard<std::mutex> lock(log_mu);
    request_log.push_back(std::move(rec));
  }

  // ------------------------------------------------------ operations channel
  void OpsLoop() {
    while (auto req = ops_q.Pop()) {
      RequestRecord rec;
      rec.id = req->procedure_id();
      rec.ints = req->int_args();
      rec.floats = req->float_args();
      rec.strings = req->string_args();
      rec.long_string = req->long_string_arg().to_string();
      rec.tool_name = req->tool_params().name();
      rec.raw_bytes = req->raw_bytes_arg().size();
      LogRequest(rec);
      const ReplyRule rule = TakeRule(false, rec.id);
      spdlog::debug("[oxbrin-sim] Robot [{}] procedure {} requested", serial, rec.id);
      if (rule.kind == ReplyRule::Kind::kDelay && !ops_q.SleepUnlessClosed(rule.delay_s)) break;
      ZulReply rep;
      rep.procedure_id(rec.id);
      if (rule.kind == ReplyRule::Kind::kFail) {
        rep.success(false);
      } else {
        rep.success(HandleOps(*req, rep));
      }
      if (rule.kind == ReplyRule::Kind::kCorrupt) CorruptOps(rec.id, rep);
      if (rule.kind == ReplyRule::Kind::kWrongId) rep.procedure_id(rec.id + 1000u);
      if (rule.kind == ReplyRule::Kind::kEdit && rule.edit) {
        RunEdit(rec.id, [&] { rule.edit(rep); });
      }
      // Whatever the request changed is reported on the streams before the reply.
      Publish(true, true);
      if (rule.kind == ReplyRule::Kind::kDrop) continue;
      std::lock_guard<std::mutex> lock(reply_mu);
      Write(ops_reply_pub, rep);
    }
  }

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

  void CorruptOps(uint16_t id, ZulReply& rep) {
    switch (id) {
      case 3:
        rep.string_container().clear();
        break;
      case 5:
        if (!rep.int_container().empty()) rep.int_container()[0] += 1;
        break;
      case 6:
        if (!rep.float_container().empty()) rep.float_container().pop_back();
        break;
      case 11:
      case 23:
        rep.string_container().push_back("");
        break;
      default:
        rep.int_container().clear();
        rep.float_container().clear();
        rep.string_container().clear();
        rep.raw_bytes_container().clear();
        break;
    }
  }

  static void SetToolReply(const SimTool& t, ZulReply& rep) {
    auto& tp = rep.tool_params();
    tp.name(t.name);
    tp.mass(static_cast<float>(t.mass));
    for (std::size_t i = 0; i < 3; ++i) tp.CoM()[i] = static_cast<float>(t.CoM[i]);
    for (std::size_t i = 0; i < 6; ++i) tp.inertia()[i] = static_cast<float>(t.inertia[i]);
    for (std::size_t i = 0; i < 7; ++i) tp.tcp_location()[i] = static_cast<float>(t.tcp_location[i]);
  }

  bool InModes(std::initializer_list<uint16_t> modes) const {
    return std::find(modes.begin(), modes.end(), st.mode) != modes.end();
  }

  // Handles one procedure; true for success. The reply's containers are filled here.
  bool HandleOps(const ZulRequest& req, ZulReply& rep) {
    const uint16_t id = req.procedure_id();
    const auto& ints = req.int_args();
    const auto& floats = req.float_args();
    const auto& strings = req.string_args();
    const std::size_t n = dof;
    switch (id) {
      case 3:  // server version
      {
        std::lock_guard<std::mutex> lock(mu);
        rep.string_container({st.version});
        return true;
      }
      case 5:  // file
      {
        const std::string name = req.long_string_arg().to_string();
        if (name != serial + ".urdf" || desc.urdf.empty()) {
          spdlog::warn("[oxbrin-sim] Robot [{}] has no file [{}]", serial, name);
          return false;
        }
        std::vector<uint8_t> bytes(desc.urdf.begin(), desc.urdf.end());
        const uint32_t crc = SimCrc32(bytes.data(), bytes.size());
        rep.string_container({name});
        rep.int_container({static_cast<int32_t>(crc)});
        rep.raw_bytes_container(std::move(bytes));
        return true;
      }
      case 6:  // robot information
      {
        rep.string_container({desc.info_text});
        rep.int_container({desc.dof_e, desc.dof_m, desc.dof(), desc.ft_sensor_fitted ? 1 : 0});
        std::vector<float> f;
        f.reserve(4 * n);
        for (const auto* v : {&desc.q_upper, &desc.q_lower, &desc.dq_limit, &desc.tau_limit}) {
          for (double x : *v) f.push_back(static_cast<float>(x));
        }
        rep.float_container(std::move(f));
        return true;
      }
      case 7:
        return SwitchMode(ints.size() == 1 ? ints[0] : -1);
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(mu);
    switch (id) {
      case 1:  // enable
        return EnableLocked();
      case 2:  // clear fault
        if (st.minor_fault || st.critical_fault) {
          st.clear_fault_at = Now() + kClearFaultTime;
          spdlog::info("[oxbrin-sim] Robot [{}] clearing fault ...", serial);
        }
        return true;
      case 8:  // digital outputs
        if (ints.size() != kIoPorts) return false;
        for (std::size_t i = 0; i < kIoPorts; ++i) {
          if (ints[i] == 0 || ints[i] == 1) st.digital_outputs[i] = ints[i];
        }
        return true;
      case 9:  // brake (medical model only, arm at rest)
        if (desc.model_name != "Tolva4M" || ints.size() != 1) return false;
        if (st.dq.cwiseAbs().maxCoeff() > 0.017) return false;
        st.brake_engaged = ints[0] != 0;
        return true;
      case 10:  // reachability
      {
        if (!kin || ints.size() != 1 || floats.size() < 7) return false;
        const auto na = static_cast<Eigen::Index>(kin->dof());
        const std::size_t seeds = floats.size() - 7;
        if (seeds != n) return false;
        std::array<double, 7> p{};
        for (std::size_t i = 0; i < 7; ++i) p[i] = floats[i];
        Eigen::VectorXd q(static_cast<Eigen::Index>(n));
        for (std::size_t i = 0; i < n; ++i) q[static_cast<Eigen::Index>(i)] = floats[7 + i];
        Eigen::VectorXd qa = q.tail(na);
        const bool ok = SolveIk(*kin, ToolFrame(), qa, PoseToIso(p), lower.tail(na), upper.tail(na));
        q.tail(na) = qa;
        rep.int_container({ok ? 1 : 0});
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(q[static_cast<Eigen::Index>(i)]);
        rep.float_container(std::move(out));
        return true;
      }
      case 11:  // global variables
      {
        std::vector<std::string> lines;
        for (const auto& [k, v] : st.globals) lines.push_back(k + " = " + v);
        rep.string_container(std::move(lines));
        return true;
      }
      case 12:  // set global variables
      {
        std::vector<std::pair<std::string, std::string>> a;
        if (!ParseAssignments(req.long_string_arg().to_string(), a) || a.empty()) return false;
        for (const auto& kv : a) {
          if (st.globals.count(kv.first) == 0) return false;
        }
        for (const auto& kv : a) st.globals[kv.first] = kv.second;
        return true;
      }
      case 13:  // lock external axes
      case 82:  // passive force control
        return ints.size() == 1 && st.mode == kIdle;
      case 14:  // sync with positioner
        return ints.size() == 1;
      case 20:  // velocity scale
        if (ints.size() != 1 || ints[0] < 0 || ints[0] > 100) return false;
        if (!InModes({kNrtPlanExecution, kNrtPrimitiveExecution})) return false;
        st.velocity_scale = static_cast<unsigned>(ints[0]);
        return true;
      case 21:
        return StartPrimitive(req.long_string_arg().to_string());
      case 22:  // execute plan
      {
        const std::string name = req.long_string_arg().to_string();
        if (st.mode != kNrtPlanExecution || !Operational()) return false;
        if (std::find(st.plans.begin(), st.plans.end(), name) == st.plans.end()) return false;
        st.plan = name;
        st.plan_start = Now();
        st.plan_paused = false;
        spdlog::info("[oxbrin-sim] Robot [{}] running plan [{}]", serial, name);
        return true;
      }
      case 23:
        rep.string_container(st.plans);
        return true;
      case 24:  // pause
      case 25:  // resume
        if (st.mode != kNrtPlanExecution) return false;
        if (!st.plan.empty()) {
          const double t = Now();
          if (id == 24 && !st.plan_paused) {
            st.plan_paused = true;
            st.plan_paused_at = t;
          } else if (id == 25 && st.plan_paused) {
            st.plan_paused = false;
            st.plan_start += t - st.plan_paused_at;
          }
        }
        return true;
      case 26:  // stop plan
        if (st.mode != kNrtPlanExecution) return false;
        st.plan.clear();
        st.plan_paused = false;
        return true;
      case 27:  // breakpoint mode
        if (ints.size() != 1 || st.mode != kNrtPlanExecution) return false;
        st.breakpoint_mode = ints[0] != 0;
        return true;
      case 28:  // step breakpoint
        return st.mode == kNrtPlanExecution;
      case 34:  // tool in use
        SetToolReply(st.tool, rep);
        return true;
      case 35:  // named tool
      {
        const std::string name = req.tool_params().name();
        if (name == st.tool.name) {
          SetToolReply(st.tool, rep);
          return true;
        }
        auto it = st.named_tools.find(name);
        if (it == st.named_tools.end()) return false;
        SetToolReply(it->second, rep);
        return true;
      }
      case 37:  // payload calibration result
        SetToolReply(st.tool, rep);
        return true;
      case 43:  // device parameter names
        if (strings.size() != 1 || strings[0] != kDevice) return false;
        rep.string_container({"id", "maxWidth", "name", "speeds"});
        return true;
      case 44:  // device parameter value
        if (strings.size() != 2 || strings[0] != kDevice) return false;
        if (strings[1] == "id") {
          rep.int_container({3});
        } else if (strings[1] == "maxWidth") {
          rep.float_container({0.1f});
        } else if (strings[1] == "name") {
          rep.string_container({"Simulated gripper"});
        } else if (strings[1] == "speeds") {
          rep.float_container({0.01f, 0.05f, 0.1f});
        } else {
          return false;
        }
        return true;
      case 45:  // device status
        if (strings.size() != 1 || strings[0] != kDevice) return false;
        rep.int_container({1, 1});
        return true;
      case 53:  // work coordinate
        if (strings.size() != 1 || strings[0] != "WorldOrigin") return false;
        rep.float_container({0, 0, 0, 1, 0, 0, 0});
        return true;
      case 70:
        return InModes({9, 10, 11}) && floats.size() == 12;
      case 71:
        return InModes({3, 4}) && floats.size() == 2 * n;
      case 72:
        return InModes({9, 10, 11}) && floats.size() == 6;
      case 73:
        return InModes({9, 10, 11}) && floats.size() == n;
      case 74:
        return InModes({9, 10, 11}) && floats.size() == 3;
      case 75:
      case 76:
        return InModes({3, 4}) && floats.size() == n;
      case 80:
        return InModes({9, 10, 11}) && ints.size() == 6 && floats.size() == 3;
      case 81:
        return InModes({9, 10, 11}) && floats.size() == 7 && strings.size() == 1 &&
               (strings[0] == "WORLD" || strings[0] == "TCP");
      default:
        spdlog::warn("[oxbrin-sim] Robot [{}] does not know procedure {}", serial, id);
        return false;
    }
  }

  bool EnableLocked() {
    if (st.estop || st.critical_fault || st.power == State::Power::kBooting) return false;
    if (st.power == State::Power::kDisabled) {
      st.power = State::Power::kReleasing;
      st.release_until = Now() + kBrakeReleaseTime;
      spdlog::info("[oxbrin-sim] Robot [{}] releasing brakes ...", serial);
    }
    return true;
  }

  bool SwitchMode(int target) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (target < kIdle || target > kAutoRecovery) return false;
      const auto m = static_cast<uint16_t>(target);
      if (m == kAutoRecovery) {
        if (!st.recovery) return false;
      } else if (m != kIdle) {
        if (!Operational()) return false;
        if (desc.model_name == "Narvelith" && m >= kRtJointTorque && m <= kNrtJointPosition) {
          return false;
        }
        if (st.mode != kIdle && st.mode != m) return false;
      }
      if (st.mode != m) {
        st.mode = m;
        st.joint_target = false;
        st.cart_target_set = false;
        st.q_target = st.q;
        st.joint_speed = vmax;
        st.torque_cmd.clear();
        st.last_seq = 0;
        st.plan.clear();
        st.plan_paused = false;
        st.primitive = Primitive{};
        st.heartbeats_at_mode_entry = heartbeats.load();
        spdlog::info("[oxbrin-sim] Robot [{}] control mode switched to [{}]", serial,
                     ModeName(m));
      }
    }
    return true;
  }

  // Parses "Name(a = 1, b = x)" and starts the primitive.
  bool StartPrimitive(const std::string& call) {
    if (st.mode != kNrtPrimitiveExecution || !Operational()) return false;
    const auto open = call.find('(');
    const auto close = call.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    Primitive p;
    p.name = Trim(call.substr(0, open));
    p.params = call.substr(open + 1, close - open - 1);
    std::vector<std::pair<std::string, std::string>> args;
    if (!Trim(p.params).empty() && !ParseAssignments(p.params, args)) return false;
    auto arg = [&args](const std::string& k) -> const std::string* {
      for (const auto& kv : args) {
        if (kv.first == k) return &kv.second;
      }
      return nullptr;
    };
    const auto n = static_cast<Eigen::Index>(dof);
    if (p.name == "MoveJ") {
      const std::string* t = arg("target");
      if (t == nullptr) return false;
      const auto tok = Tokens(*t);
      if (tok.size() != dof) return false;
      p.q_target.resize(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        double v = 0.0;
        if (!ToDouble(tok[static_cast<std::size_t>(i)], v)) return false;
        p.q_target[i] = std::clamp(v * 3.141592653589793 / 180.0, lower[i], upper[i]);
      }
      p.kind = Primitive::Kind::kMoveJ;
    } else if (p.name == "MovePTP") {
      const std::string* t = arg("target");
      if (t == nullptr || !kin) return false;
      const auto tok = Tokens(*t);
      if (tok.size() < 8 || tok[6] != "WORLD") return false;
      double v[6];
      for (std::size_t i = 0; i < 6; ++i) {
        if (!ToDouble(tok[i], v[i])) return false;
      }
      p.pose_target.setIdentity();
      p.pose_target.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
      p.pose_target.linear() = EulerDegToRot(v[3], v[4], v[5]);
      p.kind = Primitive::Kind::kMovePTP;
    } else if (p.name == "ZeroFTSensor") {
      p.kind = Primitive::Kind::kZeroFTSensor;
    } else if (p.name == "Hold") {
      p.kind = Primitive::Kind::kHold;
    } else {
      spdlog::warn("[oxbrin-sim] Robot [{}] does not know primitive [{}]", serial, p.name);
      return false;
    }
    p.start = Now();
    p.running = true;
    st.primitive = p;
    spdlog::info("[oxbrin-sim] Robot [{}] running primitive [{}]", serial, call);
    return true;
  }

  std::vector<std::string> PrimitiveStateLines() const {
    const Primitive& p = st.primitive;
    std::vector<std::string> lines;
    if (p.kind == Primitive::Kind::kNone) return lines;
    const double t = (p.running ? Now() : p.end) - p.start;
    if (p.kind == Primitive::Kind::kMoveJ || p.kind == Primitive::Kind::kMovePTP) {
      lines.push_back(std::string("reachedTarget = ") + (p.reached ? "1" : "0"));
    }
    lines.push_back(std::string("terminated = ") + (p.terminated ? "1" : "0"));
    lines.push_back("timePeriod = " + FormatNumber(std::max(0.0, t)));
    return lines;
  }

  // ------------------------------------------------------- data-kit channel
  void JexLoop() {
    while (auto req = jex_q.Pop()) {
      RequestRecord rec;
      rec.data_kit = true;
      rec.id = req->request_id();
      LogRequest(rec);
      const ReplyRule rule = TakeRule(true, rec.id);
      if (rule.kind == ReplyRule::Kind::kDelay && !jex_q.SleepUnlessClosed(rule.delay_s)) break;
      JexReply rep;
      rep.request_id(rec.id);
      if (rule.kind == ReplyRule::Kind::kFail) {
        rep.success(false);
      } else {
        rep.success(HandleJex(rec.id, rep));
      }
      if (rule.kind == ReplyRule::Kind::kCorrupt) {
        if (rec.id == 2) {
          rep.string_container().push_back("");
        } else if (rec.id == 3) {
          rep.string_container().resize(7);
        } else if (rec.id == 8) {
          rep.float_container().resize(7);
        } else {
          rep.string_container().clear();
          rep.float_container().clear();
        }
      }
      if (rule.kind == ReplyRule::Kind::kWrongId) rep.request_id(static_cast<uint16_t>(rec.id + 1000));
      if (rule.kind == ReplyRule::Kind::kEdit && rule.edit_jex) {
        RunEdit(rec.id, [&] { rule.edit_jex(rep); });
      }
      if (rule.kind == ReplyRule::Kind::kDrop) continue;
      std::lock_guard<std::mutex> lock(jex_reply_mu);
      Write(jex_reply_pub, rep);
    }
  }

  bool HandleJex(uint16_t id, JexReply& rep) {
    std::lock_guard<std::mutex> lock(mu);
    switch (id) {
      case 2:
        rep.string_container(PrimitiveStateLines());
        return true;
      case 3: {
        const double elapsed =
            st.plan.empty() ? 0.0 : (st.plan_paused ? st.plan_paused_at : Now()) - st.plan_start;
        rep.string_container({st.plan, st.plan.empty() ? "" : "MainNode", st.plan.empty() ? "" : "rootNode::MainNode",
                              "", "", "", FormatNumber(elapsed),
                              st.breakpoint_mode && st.plan_paused ? "1" : "0"});
        return true;
      }
      case 8: {
        if (!kin) return false;
        const Matrix6X J = kin->Jacobian(ArmPart(st.q));
        const Eigen::Matrix3d Jl = J.topRows<3>() * J.topRows<3>().transpose();
        const Eigen::Matrix3d Ja = J.bottomRows<3>() * J.bottomRows<3>().transpose();
        const Eigen::Vector3d el = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(Jl).eigenvalues();
        const Eigen::Vector3d ea = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(Ja).eigenvalues();
        auto score = [](const Eigen::Vector3d& e) {
          const double mx = e.cwiseAbs().maxCoeff();
          return mx > 0 ? std::sqrt(std::max(0.0, e.minCoeff()) / mx) : 0.0;
        };
        rep.float_container({0.0f, 0.0f, static_cast<float>(std::sqrt(std::max(0.0, Jl.determinant()))),
                             static_cast<float>(std::sqrt(std::max(0.0, el.minCoeff()))),
                             static_cast<float>(score(el)),
                             static_cast<float>(std::sqrt(std::max(0.0, Ja.determinant()))),
                             static_cast<float>(std::sqrt(std::max(0.0, ea.minCoeff()))),
                             static_cast<float>(score(ea))});
        return true;
      }
      default:
        return false;
    }
  }

  static constexpr const char* kDevice = "GripperSim";

  // ---------------------------------------------------------------- members
  std::string serial, suffix;
  SimOptions options;
  RobotDescription desc;
  std::size_t dof;
  std::shared_ptr<SimNodes> nodes;
  std::unique_ptr<SimKinematics> kin;
  Eigen::VectorXd lower, upper, vmax;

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
  std::mutex hook_mu;
  std::function<void(const zul_msgs::msg::MotionCommands&)> mc_hook;
  // The scripted hand; its path is evaluated on the tick thread outside `mu`.
  mutable std::mutex hand_mu;
  std::optional<SimHand> hand;
  double hand_start = 0.0;
  ZulRequest ops_buf;
  JexRequest jex_buf;

  std::mutex pub_mu;  // taken before `mu`, never after it
  zul_msgs::msg::RealtimeStates rt_msg;
  oxbrin_jex_msgs::msg::AllBasicStreamData stream_msg;
  std::mutex event_mu;
  oxbrin_jex_msgs::msg::EventLog event_msg;
  std::mutex reply_mu, jex_reply_mu;

  mutable std::mutex mu;
  State st;

  std::mutex rules_mu;
  std::map<uint16_t, ReplyRule> ops_rules, jex_rules;
  std::optional<ReplyRule> default_rule;
  mutable std::mutex log_mu;
  std::vector<RequestRecord> request_log;

  std::atomic<uint64_t> heartbeats{0};
  std::atomic<double> last_heartbeat{0.0};
  std::atomic<uint64_t> states_published{0}, stream_published{0};
  std::atomic<bool> silence_rt{false}, silence_stream{false};
  std::atomic<bool> stop{false};
  RequestQueue<ZulRequest> ops_q;
  RequestQueue<JexRequest> jex_q;
  std::thread tick_thread, ops_thread, jex_thread;
};

// ===================================================================== facade

SimRobot::SimRobot(const std::string& serial_number, const SimOptions& options)
    : SimRobot(serial_number, options, DescriptionForSerial(serial_number, options.robots_dir)) {}

SimRobot::SimRobot(const std::string& serial_number, const SimOptions& options,
                   const RobotDescription& description)
    : SimRobot(std::make_shared<SimNodes>(options), serial_number, options, description) {}

SimRobot::SimRobot(std::shared_ptr<SimNodes> nodes, const std::string& serial_number,
                   const SimOptions& options, const RobotDescription& description)
    : impl_(std::make_unique<Impl>(std::move(nodes), serial_number, options, description)) {}

SimRobot::~SimRobot() = default;

const std::string& SimRobot::serial_number() const { return impl_->serial; }
const RobotDescription& SimRobot::description() const { return impl_->desc; }

void SimRobot::SetReplyRule(uint16_t procedure_id, const ReplyRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->ops_rules[procedure_id] = rule;
}

void SimRobot::SetDataReplyRule(uint16_t request_id, const ReplyRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->jex_rules[request_id] = rule;
}

void SimRobot::SetDefaultReplyRule(const ReplyRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->default_rule = rule;
}

void SimRobot::ClearReplyRules() {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->ops_rules.clear();
  impl_->jex_rules.clear();
  impl_->default_rule.reset();
}

void SimRobot::SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.version = version;
}

void SimRobot::SilenceStream(SimStream stream, bool silent) {
  (stream == SimStream::kRealtimeStates ? impl_->silence_rt : impl_->silence_stream)
      .store(silent);
  spdlog::info("[oxbrin-sim] Robot [{}] {} {}", impl_->serial,
               stream == SimStream::kRealtimeStates ? "real-time states" : "data-kit stream",
               silent ? "silenced" : "resumed");
}

void SimRobot::SilenceAll(bool silent) {
  SilenceStream(SimStream::kRealtimeStates, silent);
  SilenceStream(SimStream::kBasicStream, silent);
}

void SimRobot::AddTimelinessFailures(uint64_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.timeliness_failures += n;
}

void SimRobot::EmitEvent(int level, int id, const std::string& description,
                         const std::string& consequences, const std::string& probable_causes,
                         const std::string& recommended_actions) {
  impl_->PushEvent(level, id, description, consequences, probable_causes, recommended_actions);
}

bool SimRobot::WaitForEventLogReader(double timeout_s) const {
  const double end = Now() + timeout_s;
  do {
    eprosima::fastdds::dds::PublicationMatchedStatus status;
    if (impl_->event_pub->writer->get_publication_matched_status(status) ==
            ReturnCode_t::RETCODE_OK &&
        status.current_count > 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Now() < end);
  return false;
}

bool SimRobot::WaitForHeartbeat(double timeout_s) const {
  const double start = Now();
  do {
    if (impl_->heartbeats.load() > 0 && impl_->last_heartbeat.load() >= start - 0.2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Now() < start + timeout_s);
  return false;
}

void SimRobot::InjectFault(SimFault fault, const std::string& description) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (fault == SimFault::kCritical) impl_->st.critical_fault = true;
    impl_->st.minor_fault = true;
    impl_->DropToIdle();
  }
  spdlog::warn("[oxbrin-sim] Robot [{}] {} fault: {}", impl_->serial,
               fault == SimFault::kCritical ? "critical" : "minor", description);
  impl_->PushEvent(fault == SimFault::kCritical ? 4 : 3, fault == SimFault::kCritical ? 1002 : 1001,
                   description, "Robot stopped", "Injected by the simulation",
                   fault == SimFault::kCritical ? "Reboot the robot" : "Clear the fault");
}

void SimRobot::PressEstop(bool pressed) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& st = impl_->st;
  if (pressed && !st.estop) {
    st.estop = true;
    if (st.power != Impl::State::Power::kBooting) st.power = Impl::State::Power::kDisabled;
    impl_->DropToIdle();
    spdlog::warn("[oxbrin-sim] Robot [{}] e-stop pressed", impl_->serial);
  } else if (!pressed && st.estop) {
    st.estop = false;
    spdlog::info("[oxbrin-sim] Robot [{}] e-stop released", impl_->serial);
  }
}

void SimRobot::PressEnablingButton(bool pressed) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.enabling = pressed;
}

void SimRobot::SetReduced(bool reduced) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.reduced = reduced;
}

void SimRobot::SetOperatingMode(SimOperatingMode mode) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (mode != impl_->st.op_mode) impl_->DropToIdle();
  impl_->st.op_mode = mode;
}

void SimRobot::Enable() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->EnableLocked();
}

void SimRobot::ForceRecovery(std::size_t index, double overshoot) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (index >= impl_->dof) throw std::out_of_range("[oxbrin::sim::SimRobot::ForceRecovery] index");
  auto& st = impl_->st;
  st.q[static_cast<Eigen::Index>(index)] = impl_->upper[static_cast<Eigen::Index>(index)] + overshoot;
  st.dq.setZero();
  st.recovery = true;
  impl_->DropToIdle();
  spdlog::warn("[oxbrin-sim] Robot [{}] joint {} beyond its limit: recovery state", impl_->serial,
               index + 1);
}

void SimRobot::Reboot(double boot_time_s) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& st = impl_->st;
  impl_->DropToIdle();
  st.minor_fault = st.critical_fault = st.recovery = false;
  st.clear_fault_at = -1.0;
  st.q = st.q.cwiseMax(impl_->lower).cwiseMin(impl_->upper);
  st.dq.setZero();
  st.power = boot_time_s > 0.0 ? Impl::State::Power::kBooting : Impl::State::Power::kDisabled;
  st.boot_until = Now() + boot_time_s;
  spdlog::info("[oxbrin-sim] Robot [{}] rebooting", impl_->serial);
}

void SimRobot::OverrideStates(uint16_t system_state, int16_t safety_state) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.override_on = true;
  impl_->st.override_system = system_state;
  impl_->st.override_safety = safety_state;
}

void SimRobot::ClearStateOverride() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.override_on = false;
}

void SimRobot::SetJointPositions(const std::vector<double>& q) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (q.size() != impl_->dof) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::SetJointPositions] wrong size");
  }
  auto& st = impl_->st;
  for (std::size_t i = 0; i < q.size(); ++i) st.q[static_cast<Eigen::Index>(i)] = q[i];
  st.dq.setZero();
  st.q_target = st.q;
  st.joint_target = false;
  st.cart_target_set = false;
  impl_->UpdateCartesian(0.0);
}

void SimRobot::SetExternalWrench(const std::array<double, 6>& wrench, bool in_world_frame) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.wrench = wrench;
  impl_->st.wrench_world = in_world_frame;
}

void SimRobot::SetFtSensorBias(const std::array<double, 6>& bias) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.ft_bias = bias;
}

void SimRobot::SetDigitalInput(std::size_t port, bool value) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (port >= kIoPorts) throw std::out_of_range("[oxbrin::sim::SimRobot::SetDigitalInput] port");
  impl_->st.digital_inputs[port] = value;
}

void SimRobot::SetTool(const SimTool& tool) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.tool = tool;
}

void SimRobot::AddNamedTool(const SimTool& tool) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.named_tools[tool.name] = tool;
}

void SimRobot::SetPlans(const std::vector<std::string>& plans) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.plans = plans;
}

void SimRobot::SetPlanDuration(double seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.plan_duration = seconds;
}

void SimRobot::SetGlobalVariable(const std::string& name, const std::string& value_text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.globals[name] = value_text;
}

std::map<std::string, std::string> SimRobot::global_variables() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->st.globals;
}

SimSnapshot SimRobot::snapshot() const {
  SimSnapshot s;
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto& st = impl_->st;
  s.ctrl_mode = st.mode;
  s.system_state = impl_->SystemState();
  s.safety_state = impl_->SafetyState();
  s.safety_inputs[7] = st.estop;
  s.safety_inputs[5] = st.enabling;
  s.digital_inputs = st.digital_inputs;
  s.digital_outputs = st.digital_outputs;
  s.program_running = impl_->ProgramRunning();
  s.timeliness_failures = st.timeliness_failures;
  s.q.assign(st.q.data(), st.q.data() + st.q.size());
  s.dq.assign(st.dq.data(), st.dq.data() + st.dq.size());
  s.tcp_pose = IsoToPose(st.tcp);
  s.flange_pose = IsoToPose(st.flange);
  const auto raw = impl_->RawWrench();
  for (std::size_t i = 0; i < 6; ++i) s.ext_wrench_in_tcp[i] = raw[i] - st.ft_offset[i];
  s.heartbeats = impl_->heartbeats.load();
  s.motion_commands = st.motion_commands;
  s.last_sequence_num = st.last_cmd.sequence_num();
  s.states_published = impl_->states_published.load();
  s.stream_published = impl_->stream_published.load();
  s.velocity_scale = st.velocity_scale;
  s.primitive.name = st.primitive.name;
  s.primitive.params = st.primitive.params;
  s.primitive.running = st.primitive.running;
  for (const auto& line : impl_->PrimitiveStateLines()) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) s.primitive.states[line.substr(0, eq)] = line.substr(eq + 3);
  }
  s.plan = st.plan;
  return s;
}

std::vector<RequestRecord> SimRobot::requests() const {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  return impl_->request_log;
}

std::size_t SimRobot::request_count(uint16_t id, bool data_kit) const {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->request_log.begin(), impl_->request_log.end(),
                    [&](const RequestRecord& r) { return r.id == id && r.data_kit == data_kit; }));
}

void SimRobot::ClearRequestLog() {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  impl_->request_log.clear();
}

zul_msgs::msg::MotionCommands SimRobot::last_motion_command() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->st.last_cmd;
}

void SimRobot::SetMotionCommandHook(
    std::function<void(const zul_msgs::msg::MotionCommands&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->hook_mu);
  impl_->mc_hook = std::move(hook);
}

void SimRobot::StartHand(const SimHand& hand) {
  const bool joint = static_cast<bool>(hand.joint_path), tcp = static_cast<bool>(hand.tcp_path);
  if (joint == tcp) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::StartHand] Give exactly one path: "
                                "joint_path or tcp_path");
  }
  auto ok = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!ok(hand.stiffness) || !ok(hand.rot_stiffness) || !ok(hand.damping_ratio) ||
      std::isnan(hand.duration_s) || hand.duration_s <= 0.0) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::StartHand] Stiffness, damping ratio "
                                "and duration must be finite and not negative");
  }
  std::lock_guard<std::mutex> lock(impl_->hand_mu);
  impl_->hand = hand;
  impl_->hand_start = Now();
  spdlog::info("[oxbrin-sim] Robot [{}] a hand takes the arm ({} path)", impl_->serial,
               joint ? "joint" : "TCP");
}

void SimRobot::StopHand() {
  std::lock_guard<std::mutex> lock(impl_->hand_mu);
  if (impl_->hand) spdlog::info("[oxbrin-sim] Robot [{}] the hand lets go", impl_->serial);
  impl_->hand.reset();
}

bool SimRobot::hand_active() const {
  std::lock_guard<std::mutex> lock(impl_->hand_mu);
  return impl_->hand.has_value();
}

void SimRobot::ApplyExternalWrench(const std::array<double, 6>& wrench, double duration_s,
                                   bool in_world_frame) {
  if (std::isnan(duration_s) || duration_s < 0.0 ||
      !std::all_of(wrench.begin(), wrench.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::ApplyExternalWrench] Wrench must be "
                                "finite and the duration not negative");
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.wrench = wrench;
  impl_->st.wrench_world = in_world_frame;
  impl_->st.wrench_until = Now() + duration_s;
}

void SimRobot::ApplyExternalJointTorque(const std::vector<double>& tau, double duration_s) {
  if (tau.size() != impl_->dof) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::ApplyExternalJointTorque] Size of [tau] "
                                "does not match the robot's DoF");
  }
  if (std::isnan(duration_s) || duration_s < 0.0 ||
      !std::all_of(tau.begin(), tau.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::ApplyExternalJointTorque] Torques must "
                                "be finite and the duration not negative");
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.joint_torque_ext = tau;
  impl_->st.joint_torque_until = Now() + duration_s;
}

void SimRobot::SetWall(const SimWall& wall) {
  const Eigen::Vector3d n(wall.normal[0], wall.normal[1], wall.normal[2]);
  if (!n.allFinite() || n.norm() < 1e-9 || !std::isfinite(wall.stiffness) ||
      wall.stiffness < 0.0 || !std::isfinite(wall.damping) || wall.damping < 0.0 ||
      !std::all_of(wall.point.begin(), wall.point.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::SetWall] The normal must not be zero, "
                                "stiffness and damping finite and not negative");
  }
  SimWall w = wall;
  const Eigen::Vector3d u = n.normalized();
  w.normal = {u.x(), u.y(), u.z()};
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.wall = w;
}

void SimRobot::ClearWall() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.wall.reset();
}

void SimRobot::SetTimelinessTolerance(double tolerance_s, double period_s) {
  if (!std::isfinite(tolerance_s) || tolerance_s < 0.0 || !std::isfinite(period_s) ||
      period_s <= 0.0) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::SetTimelinessTolerance] Tolerance must "
                                "be finite and not negative, the period positive");
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.timeliness_tolerance = tolerance_s;
  impl_->st.timeliness_period = period_s;
}

SimCommandStats SimRobot::command_stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  SimCommandStats s;
  s.received = impl_->st.motion_commands;
  s.last_sequence_num = impl_->st.last_cmd.sequence_num();
  if (impl_->st.last_cmd_time >= 0.0) s.since_last_s = Now() - impl_->st.last_cmd_time;
  s.timeliness_failures = impl_->st.timeliness_failures;
  return s;
}

void SimRobot::SetIdleDecayTime(double seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.idle_decay = std::max(seconds, 1e-4);
}

}  // namespace sim
}  // namespace oxbrin
