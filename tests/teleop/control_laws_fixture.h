#pragma once
// A robot side without a robot, for the control-law tests: a 7-joint arm's
// facts, zeroed states and, where kinematics are needed, the Tolva4 arm's
// rigid-body engine built from the simulator's URDF.

#include <cmath>
#include <memory>
#include <string>

#include <Eigen/Geometry>

#include "model/rigid_body_model.h"
#include "model_fixtures.h"
#include "teleop/client/robot_side.h"

namespace control_laws_test {

using oxbrin::qev_client::RobotSide;
using oxbrin::qev_client::SideKind;
using oxbrin::qev_client::VBSharedParams;

constexpr double kDeg = M_PI / 180.0;

// A side (and the shared virtual-body parameters it points at) of an arm with
// `external` external axes and 7 arm joints: limits +-2.8 rad, speed limit
// 2 rad/s, all joints at 0 and at rest, the TCP at the origin, the virtual
// body a sphere at rest.
struct TestSide {
  VBSharedParams shared;
  RobotSide side;

  explicit TestSide(SideKind kind = SideKind::kWan, std::size_t external = 0) {
    side.kind = kind;
    side.serial_number = "Tolva4-TEST01";
    side.info.serial_number = side.serial_number;
    side.info.DoF_e = external;
    side.info.DoF_m = 7;
    side.info.DoF = external + 7;
    side.info.q_lower.assign(side.info.DoF, -2.8);
    side.info.q_upper.assign(side.info.DoF, 2.8);
    side.info.dq_limit.assign(side.info.DoF, 2.0);
    side.states.link_position.assign(side.info.DoF, 0.0);
    side.states.link_velocity.assign(side.info.DoF, 0.0);
    side.states.tcp_pose = {0, 0, 0, 1, 0, 0, 0};
    side.states.flange_pose = {0, 0, 0, 1, 0, 0, 0};
    side.shared = &shared;
    // A solid sphere of radius 0.18 m and mass 0.1 kg: I = 2/5 m r^2.
    side.vb_params.inertia_inv = Eigen::Matrix3d::Identity() / (0.4 * 0.1 * 0.18 * 0.18);
  }
};

// The Tolva4 arm's engine (7 joints, no external axis).
inline std::unique_ptr<oxbrin::zul_impl::RigidBodyModel> Tolva4Engine() {
  return std::make_unique<oxbrin::zul_impl::RigidBodyModel>(
      model_fixtures::ReadFile(model_fixtures::RobotsDir() + "/Tolva4.urdf"),
      oxbrin::zul_impl::ToolDescription{});
}

// Rotation of `angle` rad about `axis`.
inline Eigen::Quaterniond Turn(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

}  // namespace control_laws_test
