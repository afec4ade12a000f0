#include "teleop/client/transparent_lan_client.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <Eigen/Geometry>
#include <spdlog/spdlog.h>

#include "teleop/client/client_common.h"
#include "teleop/client/mode_cause.h"
#include "teleop/frame.h"
#include "teleop/client/guards.h"
#include "teleop/client/network_config.h"
#include "teleop/client/virtual_body.h"

namespace oxbrin {
namespace qev_client {

namespace {

using qev::tag::Op;
constexpr auto& kTag = qev::tag::kTransparentLAN;
constexpr auto kPostureTag = Op(kTag, "SetNullSpacePosture");
// The stiffness setters tag the robot's errors with the operation under the
// kit's namespace, not under the class.
constexpr char kKitTag[] = "[oxbrin::qev]";
constexpr auto kLocalStiffTag = Op(kKitTag, "SetLocalCartStiff");
constexpr auto kFollowerStiffTag = Op(kKitTag, "SetFollowerCartStiff");
constexpr char kNotInitialized[] = " Initialization sequence has not been triggered yet";
constexpr double kForceLimit = 25.0;   // N, summed repulsive force
constexpr double kMomentLimit = 3.0;   // Nm, summed repulsive moment
constexpr double kSlowCycleMs = 0.99;
constexpr uint32_t kBusyCount = 7;
constexpr uint32_t kCountingWindow = 10;

}  // namespace

TransparentLANClient::TransparentLANClient(const std::string& leader_sn,
                                           const std::string& follower_sn,
                                           const std::vector<std::string>& whitelist) {
  leader_.kind = SideKind::kLanLeader;
  follower_.kind = SideKind::kLanFollower;
  leader_.serial_number = leader_sn;
  follower_.serial_number = follower_sn;
  leader_.shared = &shared_;
  follower_.shared = &shared_;
  leader_.limit_wrist_singular = true;
  follower_.limit_wrist_singular = true;

  try {
    validateNetworkConfig(whitelist);
    spdlog::info("{} Connecting to robot pair [{}]-[{}]", kTag, leader_sn, follower_sn);
    // Quiet while connecting; then info, not the level found (also when the
    // connection fails: the level is set before the error is re-tagged).
    qev::frame::ScopedLogLevel quiet(spdlog::level::err, qev::frame::LevelAtExit::kInfo);
    leader_.robot = std::make_shared<zul::Robot>(leader_sn, whitelist, false, false);
    follower_.robot = std::make_shared<zul::Robot>(follower_sn, whitelist, false, false);
    leader_.model = std::make_unique<zul::Model>(*leader_.robot, Eigen::Vector3d(0, 0, -9.81));
    follower_.model = std::make_unique<zul::Model>(*follower_.robot, Eigen::Vector3d(0, 0, -9.81));
  } catch (...) {
    RethrowTagged(kTag);
  }
  spdlog::info("{} Connected to all robots", kTag);
  leader_.info = leader_.robot->info();
  follower_.info = follower_.robot->info();

  // The guards index seven arm joints and five links.
  CheckArmJoints(leader_.info, leader_sn, kTag);
  CheckArmJoints(follower_.info, follower_sn, kTag);
  AttachEngine(leader_, leader_.model->engine());
  AttachEngine(follower_, follower_.model->engine());
  InitVBModelParams(leader_, 0.75);
  InitVBModelParams(follower_, 0.75);

  if (!leader_.info.ft_sensor_fitted) {
    throw std::logic_error(std::string(kTag) + " A force-torque (FT) sensor is not installed on robot [" +
                           leader_sn + "]");
  }
  if (!follower_.info.ft_sensor_fitted) {
    throw std::logic_error(std::string(kTag) + " A force-torque (FT) sensor is not installed on robot [" +
                           follower_sn + "]");
  }
  if (getRobotModel(leader_.info.model_name) == 0) {
    throw std::logic_error(std::string(kTag) + " " + leader_.info.model_name + " is not supported.");
  }
}

TransparentLANClient::~TransparentLANClient() {
  // Models first, then the robot shares.
  leader_.engine = nullptr;
  follower_.engine = nullptr;
  leader_.model.reset();
  follower_.model.reset();
  leader_.robot.reset();
  follower_.robot.reset();
}

BringupTarget TransparentLANClient::Target(const RobotSide& side, BringupRole role) const {
  BringupTarget t;
  t.role = role;
  t.robot = side.robot;
  t.serial_number = side.serial_number;
  t.info_serial_number = side.info.serial_number;
  return t;
}

void TransparentLANClient::EnableLocalRobot() { EnableRobot(Target(leader_, BringupRole::kLanLeader)); }
void TransparentLANClient::EnableRemoteRobot() {
  EnableRobot(Target(follower_, BringupRole::kLanFollower));
}
void TransparentLANClient::Enable() {
  EnableRemoteRobot();
  EnableLocalRobot();
}
void TransparentLANClient::LocalRobotCaliSensor() { ZeroSensor(Target(leader_, BringupRole::kLanLeader)); }
void TransparentLANClient::RemoteRobotCaliSensor() {
  ZeroSensor(Target(follower_, BringupRole::kLanFollower));
}
void TransparentLANClient::LocalRobotSwitchRTMode() {
  SwitchRTMode(Target(leader_, BringupRole::kLanLeader));
}
void TransparentLANClient::RemoteRobotSwitchRTMode() {
  SwitchRTMode(Target(follower_, BringupRole::kLanFollower));
  try {
    follower_.last_safe_pose = follower_.robot->states().tcp_pose;
  } catch (...) {
    RethrowTagged(kTag);
  }
}

void TransparentLANClient::Init(bool limit_wrist_singular, qev::ZeroFTSensor zero_ft_sensor) {
  // A running step ends its cycle before anything here is written; later
  // cycles find the pair stopped (or the cycle lock taken) and do nothing.
  running_ = false;
  initialized_ = false;
  {
    std::lock_guard<base::PiMutex> cycle(cycle_mutex_);
    Enable();
    if (zero_ft_sensor == qev::ZeroFTSensor::Enable) {
      LocalRobotCaliSensor();
      RemoteRobotCaliSensor();
    } else {
      spdlog::warn("{} Skipping force/torque sensor calibration as per user request.",
                   Op(kTag, "Init").c_str());
    }
    LocalRobotSwitchRTMode();
    RemoteRobotSwitchRTMode();

    InitVBModelStates(leader_);
    leader_.last_safe_pose = leader_.states.tcp_pose;
    InitVBModelStates(follower_);
    follower_.hold_pose = follower_.states.tcp_pose;
    StartLimiter(leader_, leader_.target_pose);
    StartLimiter(follower_, follower_.hold_pose);
    leader_tcp_quat_.Post(leader_.tcp_quat);
    leader_.limit_wrist_singular = limit_wrist_singular;
    follower_.limit_wrist_singular = limit_wrist_singular;
    user_repulsive_force_.Post(Eigen::Vector3d::Zero());
    initialized_ = true;
  }
  SetCartStiff();
}

void TransparentLANClient::Start() {
  if (!initialized_) {
    throw std::logic_error(Op(kTag, "Start") + kNotInitialized);
  }
  running_ = true;
}

void TransparentLANClient::Engage(bool engaged) {
  if (!running_) {
    throw std::logic_error(Op(kTag, "Engage") + " Start has not been triggered yet");
  }
  engaged_ = engaged;
}

void TransparentLANClient::Stop() {
  initialized_ = false;
  running_ = false;
  // Wait for a cycle in progress, so that nothing is streamed after the stop.
  { std::lock_guard<base::PiMutex> cycle(cycle_mutex_); }
  StopRobots({&leader_, &follower_}, Op(kTag, "Stop"));
}

void TransparentLANClient::SetRepulsiveForce(const std::array<double, 3>& force, bool in_world) {
  // Beyond the single-precision range a force is as good as infinite: the
  // body's targets would overflow to non-finite values.
  const bool representable = AllFinite(force) && std::fabs(force[0]) <= FLT_MAX &&
                             std::fabs(force[1]) <= FLT_MAX && std::fabs(force[2]) <= FLT_MAX;
  if (!representable) {
    throw std::invalid_argument(Op(kTag, "SetRepulsiveForce") +
                                " Input force must be finite");
  }
  Eigen::Vector3d f(force[0], force[1], force[2]);
  if (!in_world) f = leader_tcp_quat_.Get().toRotationMatrix() * f;
  user_repulsive_force_.Post(f);
}

std::array<double, 3> TransparentLANClient::user_repulsive_force() const {
  const Eigen::Vector3d f = user_repulsive_force_.Get();
  return {f[0], f[1], f[2]};
}

std::pair<bool, bool> TransparentLANClient::fault() const {
  return {leader_.robot->fault(), follower_.robot->fault()};
}
bool TransparentLANClient::any_fault() const {
  return leader_.robot->fault() || follower_.robot->fault();
}
bool TransparentLANClient::operational() const {
  return leader_.robot->operational() && follower_.robot->operational();
}
bool TransparentLANClient::ClearFault() {
  return leader_.robot->ClearFault(30) && follower_.robot->ClearFault(30);
}
std::pair<bool, bool> TransparentLANClient::ClearFault(unsigned int timeout_sec) {
  const bool leader = leader_.robot->ClearFault(timeout_sec);
  const bool follower = follower_.robot->ClearFault(timeout_sec);
  return {leader, follower};
}
std::pair<std::array<bool, qev::kIOPorts>, std::array<bool, qev::kIOPorts>>
TransparentLANClient::digital_inputs() const {
  return {leader_.robot->digital_inputs(), follower_.robot->digital_inputs()};
}

// Settings ------------------------------------------------------------------

void TransparentLANClient::SetLocalCartStiff(const std::array<double, 6>& K_x) {
  SendCartStiff(leader_, K_x, kLocalStiffTag, kLocalStiffTag);
}

void TransparentLANClient::SetLocalCartStiff(double stiff_scale) {
  static constexpr auto tag = Op(kTag, "SetLocalCartStiff");
  if (!initialized_) throw std::logic_error(tag + kNotInitialized);
  SendScaledCartStiff(leader_, stiff_scale,
                      tag +
                          " Input scale outside the valid range. Expected: (0,1], current value: " +
                          Fixed(stiff_scale),
                      nullptr);
}

void TransparentLANClient::SetFollowerCartStiff(const std::array<double, 6>& K_x) {
  if (!initialized_) {
    throw std::logic_error(Op(kTag, "SetFollowerCartStiff") + kNotInitialized);
  }
  SendCartStiff(follower_, K_x, kFollowerStiffTag, kFollowerStiffTag);
}

void TransparentLANClient::SetFollowerCartStiff(double stiff_scale) {
  static constexpr auto tag = Op(kTag, "SetFollowerCartStiff");
  if (!initialized_) throw std::logic_error(tag + kNotInitialized);
  SendScaledCartStiff(follower_, stiff_scale,
                      tag +
                          " Input scale outside the valid range. Expected: (0,1], current value: " +
                          Fixed(stiff_scale),
                      kFollowerStiffTag);
}

void TransparentLANClient::SetCartStiff() {
  const std::array<double, 6> share = {0.75, 0.75, 0.75, 0.85, 0.85, 0.85};
  std::array<double, 6> K;
  for (int i = 0; i < 6; ++i) K[i] = leader_.info.K_x_nominal[i] * share[i];
  SetLocalCartStiff(K);
  SetFollowerCartStiff(0.2);
}

void TransparentLANClient::SetLeaderNullSpacePosture(const std::vector<double>& q) {
  SetSidePosture(running_, leader_, q, Op(kTag, "SetLeaderNullSpacePosture"), kPostureTag);
}

void TransparentLANClient::SetFollowerNullSpacePosture(const std::vector<double>& q) {
  SetSidePosture(running_, follower_, q, Op(kTag, "SetFollowerNullSpacePosture"), kPostureTag);
}

void TransparentLANClient::SetLeaderMaxContactWrench(const std::array<double, 6>& max_wrench) {
  SetSideContactWrench(running_, leader_, max_wrench, Op(kTag, "SetLeaderMaxContactWrench").c_str(),
                       "leader");
}

void TransparentLANClient::SetFollowerMaxContactWrench(const std::array<double, 6>& max_wrench) {
  SetSideContactWrench(running_, follower_, max_wrench,
                       Op(kTag, "SetFollowerMaxContactWrench").c_str(), "follower");
}

void TransparentLANClient::SetWrenchFeedbackScalingFactor(double factor) {
  if (!(factor >= 0.0 && factor <= qev::kMaxWrenchFeedbackScale)) {
    throw std::invalid_argument(Op(kTag, "SetWrenchFeedbackScalingFactor") +
                                " Input scale outside the valid range (0 ~ " +
                                Fixed(qev::kMaxWrenchFeedbackScale) + ")");
  }
  wrench_feedback_scale_ = factor;
}

void TransparentLANClient::SetLocalAxisLockCmd(const qev::AxisLock& cmd) {
  SetAxisLockLogged(axis_lock_, cmd, Op(kTag, "SetAxisLockCmd"));
}

void TransparentLANClient::GetLocalAxisLockState(qev::AxisLock& out) const { out = axis_lock_.Get(); }
qev::AxisLock TransparentLANClient::GetLocalAxisLockState() const { return axis_lock_.Get(); }

// The cycle -----------------------------------------------------------------

void TransparentLANClient::Step() { Step(qev::rt::StepTime::Now()); }

void TransparentLANClient::Step(const qev::rt::StepTime& t) {
  std::unique_lock<base::PiMutex> cycle(cycle_mutex_, std::try_to_lock);
  if (!cycle.owns_lock()) return;  // Init or Stop is at work
  if (!initialized_ || !running_) return;
  const bool warn = guard_warnings_.Allow(t.now_ns);
  // Engage may change the flag at any time: the step reads it once, so that
  // all its parts agree.
  const bool engaged = engaged_;

  UpdateStates(leader_);
  UpdateStates(follower_);
  // One decision per step for both bodies: a step catching up on ticks
  // missed during a stall integrates neither, nor does a step on states the
  // box has stopped renewing (the leader's, or the engaged follower's: its
  // force drives both bodies then).
  const bool leader_fresh = StatesFresh(leader_, t);
  const bool follower_fresh = StatesFresh(follower_, t);
  const bool integrate = !catch_up_.Note(t) && leader_fresh && (follower_fresh || !engaged);
  UpdateFK(leader_, leader_.states.link_position);
  UpdateFK(follower_, follower_.states.link_position);
  leader_tcp_quat_.Post(leader_.tcp_quat);
  leader_.pose_safe = true;
  follower_.pose_safe = true;

  // One evaluation of the repulsive wrenches serves the force and the moment.
  Vector6d rep = Vector6d::Zero();
  if (engaged) rep += ComputeRepulsiveWrench(follower_, warn);
  rep += ComputeRepulsiveWrench(leader_, warn);
  Eigen::Vector3d F = rep.head<3>();
  LimitNorm(F, kForceLimit);

  qev::AxisLock lock;
  axis_lock_.Read(lock);
  LanCouplingInputs in;
  in.engaged = engaged;
  in.wrench_feedback_scale = wrench_feedback_scale_;
  if (in.engaged) user_repulsive_force_.Read(in.user_repulsive_force);
  vb_wrench_.head<3>() = CombineLanForce(F, in, lock, leader_, follower_);

  Eigen::Vector3d M = rep.tail<3>();
  LimitNorm(M, kMomentLimit);
  vb_wrench_.tail<3>() = CombineLanMoment(M, F, in, lock, leader_, follower_);

  JntLimitAvoidance(leader_, vb_wrench_, warn);
  if (engaged) JntLimitAvoidance(follower_, vb_wrench_, warn, &leader_);
  if (leader_.pose_safe) leader_.last_safe_pose = leader_.states.tcp_pose;
  if (follower_.pose_safe) follower_.last_safe_pose = follower_.states.tcp_pose;

  const Eigen::Vector3d vb_force = vb_wrench_.head<3>();
  const Eigen::Vector3d vb_moment = vb_wrench_.tail<3>();
  StepBody(leader_, vb_force, vb_moment, integrate);

  try {
    StreamCycle(t, integrate, engaged);
  } catch (...) {
    // The pair stops: Init and Start again. What the cycle's rules do not
    // catch passes on to the pair's guard.
    cycle_faults_.Handle(t.now_ns, [this] {
      initialized_ = false;
      running_ = false;
    });
  }
  CountCycle(t);
}

void TransparentLANClient::CountCycle(const qev::rt::StepTime& t) {
  // This pair's window of kCountingWindow cycles: the busy warning while more
  // than kBusyCount of them were slow (its text at most once a second).
  const double elapsed = static_cast<double>((qev::rt::MonotonicNs() - t.now_ns) / 1000) * 0.001;
  if (elapsed > kSlowCycleMs) ++slow_cycles_;
  if (slow_cycles_ > kBusyCount && busy_warning_.Allow(t.now_ns)) {
    spdlog::warn("{} time cost: {:.3f} ms. This indicates that the computation is busy.", kTag,
                 elapsed);
  }
  const uint32_t cycles = cycles_.load(std::memory_order_relaxed);
  if (cycles % kCountingWindow == 0) slow_cycles_ = 0;
  cycles_.store(cycles + 1, std::memory_order_relaxed);
}

bool TransparentLANClient::RobotsOutOfMode(const qev::rt::StepTime& t) {
  zul::Robot& leader = *leader_.robot;
  zul::Robot& follower = *follower_.robot;
  if (!leader.operational() || !follower.operational()) {
    throw std::logic_error(std::string(kTag) + " One or more robots is not operational.");
  }
  if (leader.mode() != zul::Mode::RT_CARTESIAN_MOTION_FORCE ||
      follower.mode() != zul::Mode::RT_CARTESIAN_MOTION_FORCE) {
    // A fault or an e-stop drops an arm to IDLE, and may be known a sample
    // after the mode, a box's own cause later still: the cycle streams
    // nothing until the check above or the box's event log can name it
    // (AwaitModeCause).
    const auto checked_side = [](const RobotSide& side) {
      return ModeCheckedRobot{side.robot.get(), &side.serial_number,
                              qev::rt::BoxTimeNs(side.states.server_time),
                              side.robot->mode() != zul::Mode::RT_CARTESIAN_MOTION_FORCE};
    };
    const std::array<ModeCheckedRobot, 2> checked{checked_side(leader_), checked_side(follower_)};
    if (AwaitModeCause(mode_verdict_, t.now_ns, kTag, checked)) return true;
    throw std::logic_error(std::string(kTag) + " Control mode mismatch.");
  }
  mode_verdict_.Clear();
  return false;
}

void TransparentLANClient::StreamCycle(const qev::rt::StepTime& t, bool integrate, bool engaged) {
  StreamBetweenModeChecks([&] { return RobotsOutOfMode(t); }, [&] { StreamRobots(t, integrate, engaged); });
}

void TransparentLANClient::StreamRobots(const qev::rt::StepTime& t, bool integrate, bool engaged) {
  static const Twist kZero{};
  if (engaged) {
    StepBody(follower_, vb_wrench_.head<3>(), vb_wrench_.tail<3>(), integrate);
  } else {
    ResetVBToTcp(follower_);
  }
  const Pose& follower_pose = engaged ? follower_.target_pose : follower_.hold_pose;
  const Twist& follower_vel = engaged ? follower_.target_vel : kZero;

  // Both robots are streamed every cycle, through their limiters: a command
  // moves toward its target as fast as the arm may, and never jumps. A body
  // whose target is not finite starts again from its robot (its robot holds
  // the last command meanwhile).
  const int64_t now = t.now_ns;
  if (StreamLimited(follower_, follower_pose, follower_vel, now, kTag) == qev::rt::LimitResult::kHeld &&
      engaged) {
    ResetVBToTcp(follower_);
  }
  if (engaged) follower_.hold_pose = follower_.limiter.pose();
  if (StreamLimited(leader_, leader_.target_pose, leader_.target_vel, now, kTag) ==
      qev::rt::LimitResult::kHeld) {
    ResetVBToTcp(leader_);
  }
}

}  // namespace qev_client
}  // namespace oxbrin
