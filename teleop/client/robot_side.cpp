/*
 * Binds a robot's side to its kinematics engine and refreshes what the control laws read from it.
 * AttachEngine must succeed before UpdateFK, which uses the engine pointer, body indexes and zero
 * velocities it stores. UpdateStates copies the robot's record and derives poses and wrenches from
 * it; StatesFresh judges the age of that same copy, so it belongs after the update.
 */
#include "teleop/client/robot_side.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "model/model.h"
#include "model/rigid_body_model.h"
#include "robot/robot.h"
#include "teleop/client/tags.h"

namespace oxbrin {
namespace qev_client {

const char* SideContext(SideKind kind) {
  return kind == SideKind::kWan ? qev::tag::kTransparentWAN : qev::tag::kTransparentLAN;
}

void CheckArmJoints(const zul::RobotInfo& info, const std::string& serial_number,
                    const std::string& context) {
  if (info.DoF_m != kArmJoints) {
    throw std::invalid_argument(context + " Robot [" + serial_number + "] has " +
                                std::to_string(info.DoF_m) +
                                " arm joints, transparent teleoperation needs 7");
  }
}

void AttachEngine(RobotSide& side, zul_impl::RigidBodyModel& engine) {
  // Checked before anything in the side changes, because the zero velocities and the Jacobian
  // below are sized by info.DoF and must fit the engine.
  if (engine.dof() != side.info.DoF) {
    throw std::invalid_argument(std::string(SideContext(side.kind)) + " The model of robot [" +
                                side.serial_number + "] has " + std::to_string(engine.dof()) +
                                " joints, expecting " + std::to_string(side.info.DoF));
  }
  for (std::size_t i = 0; i < kArmJoints; ++i) {
    const int body = engine.BodyIndex(LinkNameStr[i]);
    if (body < 0) {
      throw std::invalid_argument(std::string(SideContext(side.kind)) + " The model of robot [" +
                                  side.serial_number + "] has no link [" + LinkNameStr[i] + "]");
    }
    side.link_body[i] = body;
  }
  side.zero_dq.assign(side.info.DoF, 0.0);
  side.jacobian = Eigen::MatrixXd::Zero(6, static_cast<Eigen::Index>(side.info.DoF));
  // Set last, so a throw above leaves the previous engine pointer in place, though link_body may
  // already hold some new indexes.
  side.engine = &engine;
}

void DeriveStateQuantities(RobotSide& side) {
  const zul::RobotStates& s = side.states;
  side.tcp_pos = Eigen::Vector3d(s.tcp_pose[0], s.tcp_pose[1], s.tcp_pose[2]);
  // Poses hold qw first, at index 3, which is the order Eigen's four-scalar constructor takes,
  // although Eigen stores x, y, z, w.
  side.flange_quat =
      Eigen::Quaterniond(s.flange_pose[3], s.flange_pose[4], s.flange_pose[5], s.flange_pose[6]);
  side.tcp_quat = Eigen::Quaterniond(s.tcp_pose[3], s.tcp_pose[4], s.tcp_pose[5], s.tcp_pose[6]);
  const std::array<double, 6>& world =
      side.kind == SideKind::kLanFollower ? s.ext_wrench_in_world : s.ext_wrench_in_world_raw;
  for (int i = 0; i < 6; ++i) side.ext_wrench[i] = world[i];
  // The follower's ext_wrench_tcp is not written here and so keeps its initial zeros.
  if (side.kind != SideKind::kLanFollower) {
    for (int i = 0; i < 6; ++i) side.ext_wrench_tcp[i] = s.ext_wrench_in_tcp_raw[i];
  }
}

void UpdateStates(RobotSide& side) {
  side.robot->states(side.states);
  DeriveStateQuantities(side);
}

bool StatesFresh(RobotSide& side, const qev::rt::StepTime& t, bool report) {
  return side.freshness.Note(qev::rt::BoxTimeNs(side.states.server_time), t,
                             SideContext(side.kind), side.serial_number, report);
}

void UpdateFK(RobotSide& side, const std::vector<double>& q) {
  zul_impl::RigidBodyModel& engine = *side.engine;
  engine.Update(q, side.zero_dq);
  // The bound keeps the loop inside the seven-entry link arrays when the arm has more joints; with
  // fewer, the remaining frames keep their earlier values.
  const std::size_t n = std::min<std::size_t>(side.info.DoF_m, kArmJoints);
  for (std::size_t i = 0; i < n; ++i) {
    side.link_pos[i] = engine.Position(side.link_body[i]);
    side.link_rot[i] = engine.Rotation(side.link_body[i]);
  }
}

}  // namespace qev_client
}  // namespace oxbrin
