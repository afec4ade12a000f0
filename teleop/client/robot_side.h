#pragma once
// One robot's side of a transparent teleoperation: the robot, its model, its
// latest states and the quantities the control laws derive from them, its
// virtual body, its targets and its last safe pose. The control laws
// (virtual_body.h, guards.h, wrench_combination.h) are functions over a side;
// the LAN client holds two sides (leader and follower), the WAN client one.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "model/model.h"
#include "robot/data.h"
#include "robot/robot.h"
#include "teleop/client/types.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/client/states_watch.h"
#include "teleop/rt/step_time.h"

namespace oxbrin {
namespace zul_impl {
class RigidBodyModel;
}  // namespace zul_impl

namespace qev_client {

using Vector6d = Eigen::Matrix<double, 6, 1>;
// x, y, z (m), then qw, qx, qy, qz.
using Pose = std::array<double, qev::kPoseSize>;
// Linear part, then angular part.
using Twist = std::array<double, qev::kCartDoF>;

// Number of arm joints the control laws are written for (links "link1" to "link7").
constexpr std::size_t kArmJoints = 7;

// Which robot of which client a side stands for. It selects the external
// wrench the laws read (the LAN follower's filtered one, the others' raw one)
// and the words of the side's warnings.
enum class SideKind { kWan, kLanLeader, kLanFollower };

// Parameters of a virtual body that a LAN client shares between its two
// bodies (the WAN client has one body and one record).
struct VBSharedParams {
  double scale = 0.3;          // share of the body's motion passed to the target
  double rot_damping = 0.75;   // Nm·s/rad, rewritten by the damping adaptation
  double trans_damping = 22.5; // N·s/m, rewritten by the damping adaptation
  std::array<double, 3> semi_axes{{0.18, 0.18, 0.18}};  // inertia ellipsoid (m)
};

// Parameters that each virtual body has for itself.
struct VBModelParams {
  double mass = 0.1;          // kg
  double inertia_mass = 0.1;  // kg, mass of the inertia ellipsoid
  Eigen::Matrix3d inertia_inv = Eigen::Matrix3d::Zero();  // body frame, diagonal
};

// Motion state of a virtual body, world frame.
struct VBModelStates {
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();
  Eigen::Vector3d vel = Eigen::Vector3d::Zero();
  Eigen::Vector4d quat = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);  // w, x, y, z; not renormalised
  Eigen::Vector4d quat_dot = Eigen::Vector4d::Zero();          // w, x, y, z
  Eigen::Vector3d ang_vel = Eigen::Vector3d::Zero();
};

// Everything the control laws know about one robot. Written by the client's
// Init on the caller's thread and by its step on the task thread, never both
// at once; only limit_wrist_singular is shared between them.
struct RobotSide {
  RobotSide() {
    for (auto& p : link_pos) p.setZero();
    for (auto& r : link_rot) r.setIdentity();
  }

  SideKind kind = SideKind::kWan;
  std::string serial_number;  // as given to the client; used in warnings

  std::shared_ptr<zul::Robot> robot;
  std::unique_ptr<zul::Model> model;
  // The rigid-body engine the kinematics run on (the model's, or a test's).
  zul_impl::RigidBodyModel* engine = nullptr;
  zul::RobotInfo info;

  // Latest states and what the laws derive from them (UpdateStates).
  zul::RobotStates states;
  // When the box last renewed them, and what the user was told of it (StatesFresh).
  StatesWatch freshness{": its arm is held where it is"};
  Eigen::Vector3d tcp_pos = Eigen::Vector3d::Zero();
  Eigen::Quaterniond tcp_quat = Eigen::Quaterniond(1.0, 0.0, 0.0, 0.0);     // not normalised
  Eigen::Quaterniond flange_quat = Eigen::Quaterniond(1.0, 0.0, 0.0, 0.0);  // not normalised
  Vector6d ext_wrench = Vector6d::Zero();      // world frame, force then moment
  Vector6d ext_wrench_tcp = Vector6d::Zero();  // TCP frame (zero for the LAN follower)

  // Arm link frames in the world frame, "link1" first (UpdateFK).
  std::array<Eigen::Vector3d, kArmJoints> link_pos{};
  std::array<Eigen::Matrix3d, kArmJoints> link_rot{};
  std::array<int, kArmJoints> link_body{};  // engine body index of each link
  std::vector<double> zero_dq;              // DoF zeros, kept for the kinematics

  // Virtual body. `shared` points at the client's shared parameters.
  VBSharedParams* shared = nullptr;
  VBModelParams vb_params;
  VBModelStates vb_states;

  Pose target_pose{};     // streamed motion target
  Twist target_vel{};     // streamed velocity target
  Pose last_safe_pose{};  // where a locked body returns to
  Pose hold_pose{};       // held while a follower is not engaged
  bool pose_safe = true;  // false once the body was locked in this cycle
  double ref_arm_length = 0.0;  // link2-to-link6 distance of the reference posture (m)
  // What the robot is streamed: the targets above, limited to what the arm
  // can do (bounds set from info once it is known).
  qev::rt::CartesianCommandLimiter limiter;
  // The arm's Jacobian at the TCP for the limiter's joint check (sized by AttachEngine).
  Eigen::MatrixXd jacobian;
  qev::rt::CartesianCommandLimiter::ArmJacobian arm_jacobian = qev::rt::CartesianCommandLimiter::ArmJacobian::Zero();

  // Whether joint 6's wrist moment keeps it away from the wrist singularity
  // instead of its limit; written by Init on the caller's thread.
  std::atomic<bool> limit_wrist_singular{false};
};

// The bracketed context of a side's warnings: the WAN or the LAN class.
const char* SideContext(SideKind kind);

// Throws std::invalid_argument "<context> Robot [<serial>] has <n> arm joints,
// transparent teleoperation needs 7" unless info.DoF_m is 7.
void CheckArmJoints(const zul::RobotInfo& info, const std::string& serial_number,
                    const std::string& context);

// Binds the side to its kinematics engine: finds "link1" to "link7" and sizes
// the zero velocity vector (info must be set). Throws std::invalid_argument
// when the engine lacks a link or its joint count is not info.DoF.
void AttachEngine(RobotSide& side, zul_impl::RigidBodyModel& engine);

// Copies the robot's latest states into side.states (allocation-free after
// the first call) and derives the side's state quantities from them.
void UpdateStates(RobotSide& side);

// Notes the box time of side.states for the step of time `t` and returns
// whether the box renewed its states recently (rt::StateFreshness): a step
// integrates the side's body only then. With `report` (the loop runs), warns
// naming the robot when its states go stale (at most once a second), or that
// the loop was held up when its own stall explains their age, and when they
// come back (StatesWatch).
bool StatesFresh(RobotSide& side, const qev::rt::StepTime& t, bool report = true);

// Derives tcp_pos, tcp_quat, flange_quat and the external wrenches from
// side.states: the WAN robot and the LAN leader read the raw world-frame and
// TCP-frame wrenches, the LAN follower the filtered world-frame one.
void DeriveStateQuantities(RobotSide& side);

// Forward kinematics of the posture q (DoF values, at rest): fills link_pos
// and link_rot of the arm links. Throws std::invalid_argument (the model's
// text) for a q of the wrong size, before any link frame changes.
void UpdateFK(RobotSide& side, const std::vector<double>& q);

}  // namespace qev_client
}  // namespace oxbrin
