// The simulated arm: motion commands taken per control mode, the motion of
// the joints, and what the sensors measure.

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

void SimRobot::Impl::TakeCommand(const zul_msgs::msg::MotionCommands& cmd) {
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

Eigen::VectorXd SimRobot::Impl::ArmPart(const Eigen::VectorXd& q) const {
  if (kin && kin->dof() == dof) return q;
  return q.tail(static_cast<Eigen::Index>(kin ? kin->dof() : 0));
}

Eigen::Isometry3d SimRobot::Impl::ToolFrame() const {
  if (st.tool.name == "Flange") return Eigen::Isometry3d::Identity();
  return PoseToIso(st.tool.tcp_location);
}

// Moves the arm towards a Cartesian goal; returns the remaining error.
double SimRobot::Impl::CartesianMove(const Eigen::Isometry3d& goal, double lin, double ang, double dt) {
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

void SimRobot::Impl::Move(double t, double dt) {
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

std::array<double, 6> SimRobot::Impl::WrenchInTcp() const {
  if (!st.wrench_world) return st.wrench;
  const Eigen::Matrix3d Rt = st.tcp.linear().transpose();
  const Eigen::Vector3d f = Rt * Eigen::Vector3d(st.wrench[0], st.wrench[1], st.wrench[2]);
  const Eigen::Vector3d m = Rt * Eigen::Vector3d(st.wrench[3], st.wrench[4], st.wrench[5]);
  return {f.x(), f.y(), f.z(), m.x(), m.y(), m.z()};
}

std::array<double, 6> SimRobot::Impl::RawWrench() const {
  std::array<double, 6> w = WrenchInTcp();
  for (std::size_t i = 0; i < 6; ++i) w[i] += st.ft_bias[i];
  return w;
}

void SimRobot::Impl::UpdateCartesian(double dt) {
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

}  // namespace sim
}  // namespace oxbrin
