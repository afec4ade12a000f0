// The simulated arm: motion commands taken per control mode, the motion of
// the joints, and what the sensors measure.

#include "sim/sim_robot_impl.h"
#include "sim/sim_timeliness.h"

namespace oxbrin {
namespace sim {

// Only stages targets, feed-forward terms and speeds in st; Move and ControlTorque use them later.
// The sequence number is recorded even when the command is then dropped, while the other fields
// change only after the state and finiteness checks pass.
void SimRobot::Impl::TakeCommand(const zul_msgs::msg::MotionCommands& cmd) {
  st.last_seq = cmd.sequence_num();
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
      !finite(j.velocity()) || !finite(j.acceleration()) || !finite(c.pose()) ||
      !finite(c.wrench()) || !finite(c.velocity()) || !finite(c.acceleration()) ||
      !std::isfinite(c.max_linear_vel()) || !std::isfinite(c.max_angular_vel())) {
    return;
  }
  // A feed-forward vector of the wrong size counts as zero.
  auto joint_ff = [this, n](const std::vector<float>& v, Eigen::VectorXd& out) {
    out.setZero(n);
    if (v.size() == dof) {
      for (Eigen::Index i = 0; i < n; ++i) out[i] = v[static_cast<std::size_t>(i)];
    }
  };
  auto six = [](const std::array<float, 6>& v) {
    Vector6 out;
    for (int i = 0; i < 6; ++i) out[i] = v[static_cast<std::size_t>(i)];
    return out;
  };
  switch (st.mode) {
    case kRtJointImpedance:
    case kRtJointPosition:
      // A position vector of the wrong size leaves the earlier target and feed-forward terms in
      // force.
      if (j.position().size() == dof) {
        for (Eigen::Index i = 0; i < n; ++i) st.q_target[i] = j.position()[i];
        joint_ff(j.velocity(), st.dq_ff);
        joint_ff(j.acceleration(), st.ddq_ff);
        st.joint_target = true;
      }
      break;
    case kRtJointTorque:
      // The size is not checked here; ControlTorque uses the vector only when it holds dof entries
      // and otherwise starts from zero torque.
      st.torque_cmd.assign(j.torque().begin(), j.torque().end());
      break;
    case kNrtJointImpedance:
    case kNrtJointPosition:
    case kAutoRecovery:
      if (j.position().size() == dof) {
        for (Eigen::Index i = 0; i < n; ++i) {
          st.q_target[i] = j.position()[i];
          // max_vel can only lower the model's limit, and a zero or negative entry sets no extra
          // limit. With vmax 2.0, a request of 3.0 gives 2.0 and a request of 0.5 gives 0.5;
          // outside auto-recovery the result is then scaled by SpeedFactor().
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
      // Entries 3 to 6 are the orientation quaternion. A norm of 0.95 is accepted; 0.8, or an
      // all-zero quaternion, is refused and the earlier target stays.
      if (std::abs(Eigen::Vector4d(p[3], p[4], p[5], p[6]).norm() - 1.0) > 0.1) break;
      st.cart_target = PoseToIso(p);
      st.cart_target_set = true;
      if (st.mode == kRtCartesianMotionForce) {
        st.wrench_ff = six(c.wrench());
        st.cart_vel_ff = six(c.velocity());
        st.cart_acc_ff = six(c.acceleration());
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

// Selects the modes that Move hands to CompliantMove, where torques move the joints. Cartesian
// motion-force control needs the Jacobian from kin; without it, that mode ends in Move's undriven
// branch and the arm coasts to rest.
bool SimRobot::Impl::CompliantMode() const {
  switch (st.mode) {
    case kRtJointTorque:
    case kRtJointImpedance:
    case kRtJointPosition:
      return true;
    case kRtCartesianMotionForce:
      return kin != nullptr;
    default:
      return false;
  }
}

// Targets and null-space posture are set to the present arm state, so the springs start with no
// pull, and the feed-forward terms are cleared. st.q and st.tcp must therefore agree with each
// other when this is called. Infinite contact limits leave the springs unclamped.
void SimRobot::Impl::ResetImpedance() {
  const auto n = static_cast<Eigen::Index>(dof);
  st.K_q = k_q_nominal;
  st.Z_q = Eigen::VectorXd::Constant(n, kDefaultZeta);
  st.max_contact_torque = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity());
  st.inertia_scale = Eigen::VectorXd::Ones(n);
  st.q_ns = st.q;
  const std::array<double, 6> kx = NominalCartesianStiffness(desc);
  st.K_x = Eigen::Map<const Vector6>(kx.data());
  st.Z_x = Vector6::Constant(kDefaultZeta);
  st.max_contact_wrench = Vector6::Constant(std::numeric_limits<double>::infinity());
  st.dq_ff.setZero(n);
  st.ddq_ff.setZero(n);
  st.cart_vel_ff.setZero();
  st.cart_acc_ff.setZero();
  st.wrench_ff.setZero();
  st.q_target = st.q;
  st.cart_target = st.tcp;
}

void SimRobot::Impl::CountTimeliness(double t) {
  const bool rt_mode = st.mode == kRtJointTorque || st.mode == kRtJointImpedance ||
                       st.mode == kRtJointPosition || st.mode == kRtCartesianMotionForce;
  if (!rt_mode) {
    st.timeliness_deadline = std::numeric_limits<double>::infinity();
    return;
  }
  st.timeliness_failures += CountMissedPeriods(t, st.timeliness_deadline, st.timeliness_period);
}

// The arm's joints come last in q, after the external axes: with dof 8 and a 7-joint chain this
// returns entries 1 to 7. Without a kinematic model the result is an empty vector.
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
  // Zero error reads as arrival, so without a kinematic model a kMovePTP primitive ends on its
  // first tick instead of running on.
  if (!kin) return 0.0;
  const auto na = static_cast<Eigen::Index>(kin->dof());
  const auto off = static_cast<Eigen::Index>(dof) - na;
  Eigen::VectorXd qa = st.q.tail(na);
  // The largest joint change in one tick, cut to a quarter when st.reduced is set: 2 rad/s with dt
  // 0.001 allows 0.002 rad, or 0.0005 rad reduced.
  const Eigen::VectorXd step = (vmax.tail(na) * dt * (st.reduced ? 0.25 : 1.0));
  const double err = CartesianStep(*kin, ToolFrame(), qa, goal, lin * dt, ang * dt, step,
                                   lower.tail(na), upper.tail(na));
  st.q.segment(off, na) = qa;
  return err;
}

// Compliant modes integrate torques in CompliantMove, which keeps the joint limits itself, and
// return early. The other modes change positions first and derive the velocity from the change
// since q_prev, or coast when nothing drives the joints; that division needs a dt above zero.
void SimRobot::Impl::Move(double t, double dt) {
  const Eigen::VectorXd q_prev = st.q;
  const bool recovering = st.mode == kAutoRecovery && st.recovery;
  const bool can_move = Operational() || recovering;
  if (can_move && CompliantMode()) {
    CompliantMove(dt);
    return;
  }
  Primitive& p = st.primitive;
  bool driven = false;
  if (can_move) {
    switch (st.mode) {
      case kNrtJointImpedance:
      case kNrtJointPosition:
      case kAutoRecovery:
        if (st.joint_target) {
          // With 0.5 rad to go, a speed of 1.0 and dt 0.01, a joint moves 0.01 rad; once less than
          // that remains it lands on the target without overshoot.
          const Eigen::VectorXd lim = st.joint_speed * dt;
          st.q += (st.q_target - st.q).cwiseMax(-lim).cwiseMin(lim);
        }
        // Counts as driven even without a target, so the velocity comes out as zero and the arm
        // holds its position rather than coasting.
        driven = true;
        break;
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
    // Exponential decay alone would leave a tiny creep for very long, so small speeds are cut to
    // zero. From 1 rad/s that takes about 11.5 times st.idle_decay.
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

// Returns the motor torque at the present state and adds its joint-space stiffness and damping to
// K and D, which the caller must have sized and initialised. ImplicitEulerStep uses them to
// predict how the torque changes within the step. The pose, Jacobian and mass matrix are those
// UpdateCartesian last left in st.
Eigen::VectorXd SimRobot::Impl::ControlTorque(Eigen::MatrixXd& K, Eigen::MatrixXd& D) const {
  const auto n = static_cast<Eigen::Index>(dof);
  Eigen::VectorXd tau = Eigen::VectorXd::Zero(n);
  switch (st.mode) {
    case kRtJointTorque:
      if (st.torque_cmd.size() == dof) {
        for (Eigen::Index i = 0; i < n; ++i) tau[i] = st.torque_cmd[static_cast<std::size_t>(i)];
      }
      break;
    case kRtJointImpedance:
    case kRtJointPosition: {
      // Position mode: the model's nominal stiffness, whatever was set.
      const Eigen::VectorXd& k = st.mode == kRtJointPosition ? k_q_nominal : st.K_q;
      Eigen::VectorXd d(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        d[i] = DampingFromRatio(k[i], st.mode == kRtJointPosition ? kDefaultZeta : st.Z_q[i],
                                st.M(i, i));
      }
      tau = JointImpedanceTorque(st.q, st.dq, st.q_target, st.dq_ff, st.ddq_ff, k, d, st.M,
                                 st.max_contact_torque);
      K.diagonal() += k;
      D.diagonal() += d;
      break;
    }
    case kRtCartesianMotionForce: {
      const Eigen::Matrix3d R = st.tcp.linear();
      const Vector6 m = ApparentMass(st.J, st.M);
      Vector6 d;
      for (int i = 0; i < 6; ++i) d[i] = DampingFromRatio(st.K_x[i], st.Z_x[i], m[i]);
      const Matrix6 Kw = GainsInWorld(R, st.K_x);
      const Matrix6 Dw = GainsInWorld(R, d);
      Vector6 v;
      for (int i = 0; i < 6; ++i) v[i] = st.tcp_vel[static_cast<std::size_t>(i)];
      // The contact limit applies to the spring part alone; damping and both feed-forward terms
      // are added outside it.
      const Vector6 w = SpringDamperWrench(st.tcp, v, st.cart_target, st.cart_vel_ff, Kw, Dw,
                                           st.max_contact_wrench) +
                        m.cwiseProduct(st.cart_acc_ff) + st.wrench_ff;
      tau = st.J.transpose() * w;
      K += st.J.transpose() * Kw * st.J;
      D += st.J.transpose() * Dw * st.J;
      // The redundant joints keep the null-space posture: a damped spring
      // whose pull is saturated, so that a posture far from the arm's is
      // reached at a bounded joint speed (the self-motion of an unsaturated
      // spring threw joints past their speed limits).
      const Eigen::MatrixXd N = NullSpaceProjector(st.J);
      const double dn = DampingFromRatio(kNullSpaceStiffness, kDefaultZeta);
      const Eigen::VectorXd e = st.q_ns - st.q;
      // Only the spring is scaled by the share, while the damping stays whole. The same scaled k
      // goes into K, so that the integrator sees the spring that is really applied.
      const double k = kNullSpaceStiffness *
                       NullSpacePullShare(N, e, kNullSpaceStiffness, dn, kNullSpaceSpeedShare * vmax);
      tau += N * (k * e - dn * st.dq);
      K += k * N;
      D += dn * N;
      break;
    }
    default:
      break;
  }
  // The motors' torque limits.
  const auto lim = Eigen::Map<const Eigen::VectorXd>(desc.tau_limit.data(), n);
  return tau.cwiseMax(-lim).cwiseMin(lim);
}

void SimRobot::Impl::CompliantMove(double dt) {
  const auto n = static_cast<Eigen::Index>(dof);
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
  D.diagonal().setConstant(kJointFriction);
  st.torque_ctrl = ControlTorque(K, D);
  // Friction enters twice: its present value here, and through D its change during the step.
  // st.torque_ctrl keeps the motor torque without it.
  Eigen::VectorXd tau = st.torque_ctrl - kJointFriction * st.dq;
  ExternalForces(st.last_tick, tau, &K, &D);
  ImplicitEulerStep(st.q, st.dq, tau, st.M, K, D, dt, lower, upper);
  if (!st.q.allFinite() || !st.dq.allFinite()) {  // never publish a wild state
    // The diverged position is unusable, so the arm restarts at rest from the null-space posture,
    // brought inside the joint limits.
    st.q = st.q_ns.cwiseMax(lower).cwiseMin(upper);
    st.dq.setZero();
    st.pending_fault = "Arm state diverged";
    DropToIdle();
    return;
  }
  // Keeps the highest speed seen as a share of the joint's own limit: 1.5 rad/s on a 2 rad/s joint
  // is 0.75.
  for (Eigen::Index i = 0; i < st.dq.size(); ++i) {
    const double share = std::abs(st.dq[i]) / vmax[i];
    if (share > st.peak_speed_share) {
      st.peak_speed_share = share;
      st.peak_speed_joint = static_cast<int>(i);
    }
  }
  const int j = OverspeedJoint(st.dq, vmax);
  if (j >= 0) {
    st.pending_fault = "Joint " + std::to_string(j + 1) + " exceeded its velocity limit (" +
                       FormatNumber(std::abs(st.dq[j])) + " rad/s, limit " +
                       FormatNumber(vmax[j]) + " rad/s)";
    st.minor_fault = true;
    DropToIdle();
  }
}

std::array<double, 6> SimRobot::Impl::RawWrench() const {
  std::array<double, 6> w{};
  for (std::size_t i = 0; i < 6; ++i) {
    w[i] = st.wrench_tcp[static_cast<Eigen::Index>(i)] + st.ft_bias[i];
  }
  return w;
}

// Recomputes from st.q and st.dq what the next ControlTorque call reads: TCP pose and velocity,
// Jacobian and mass matrix. The order matters, as each step uses the one before, and the contact
// forces come last because they depend on the new pose.
void SimRobot::Impl::UpdateCartesian(double dt) {
  const auto n = static_cast<Eigen::Index>(dof);
  if (kin) {
    const Eigen::VectorXd qa = ArmPart(st.q);
    st.flange = kin->Flange(qa);
    st.tcp = st.flange * ToolFrame();
    Matrix6X Ja = kin->Jacobian(qa);
    const Eigen::Vector3d r = st.tcp.translation() - st.flange.translation();
    for (Eigen::Index c = 0; c < Ja.cols(); ++c) {
      const Eigen::Vector3d w = Ja.block<3, 1>(3, c);
      // Moves the linear part from the flange to the TCP, which also swings when the flange turns.
      // A unit rotation about z with the TCP 0.1 along x adds 0.1 along y.
      Ja.block<3, 1>(0, c) += w.cross(r);
    }
    // External axes first: their columns stay zero.
    st.J = Matrix6X::Zero(6, n);
    st.J.rightCols(Ja.cols()) = Ja;
    Eigen::MatrixXd Ma;
    st.M = Eigen::MatrixXd::Zero(n, n);
    if (kin->MassMatrix(qa, Ma) && Ma.rows() == Ja.cols()) {
      st.M.bottomRightCorner(Ma.rows(), Ma.cols()) = Ma;
    } else {
      // Without a usable mass matrix each arm joint counts as a unit inertia, which keeps st.M
      // invertible.
      st.M.bottomRightCorner(Ja.cols(), Ja.cols()).diagonal().setConstant(1.0);
    }
    const Vector6 v = st.J * st.dq;
    for (int i = 0; i < 6; ++i) st.tcp_vel[static_cast<std::size_t>(i)] = v[i];
  } else {
    st.flange = Eigen::Isometry3d::Identity();
    st.flange.translation() = Eigen::Vector3d(0.5, 0.0, 0.5);
    st.tcp = st.flange * ToolFrame();
    st.J = Matrix6X::Zero(6, n);
    st.M = Eigen::MatrixXd::Identity(n, n);
    st.tcp_vel.fill(0.0);
  }
  // The motors' armature; external axes heavy; scaled as the robot kit set.
  const Eigen::Index ne = n - (kin ? static_cast<Eigen::Index>(kin->dof()) : n);
  // ne is the number of leading external axes, 1 for dof 8 with a 7-joint chain and 0 without a
  // model. Their rows of st.M are still zero with a model, so this term also makes the matrix
  // invertible.
  for (Eigen::Index i = 0; i < n; ++i) st.M(i, i) += i < ne ? kExternalAxisInertia : kArmature;
  if (st.inertia_scale.size() == n) {
    // Scaling by the root on both sides keeps st.M symmetric. A joint scaled by 4 gets 4 times its
    // diagonal entry, and its coupling to an unscaled joint doubles.
    const Eigen::VectorXd s = st.inertia_scale.cwiseSqrt();
    st.M = s.asDiagonal() * st.M * s.asDiagonal();
  }
  // What the sensors see at this state.
  Eigen::VectorXd tau = Eigen::VectorXd::Zero(n);
  ExternalForces(st.last_tick, tau, nullptr, nullptr);
  // Outside the compliant modes no control torque is computed, so one left from an earlier mode
  // must not linger.
  if (st.torque_ctrl.size() != n || !CompliantMode()) st.torque_ctrl = Eigen::VectorXd::Zero(n);
  if (dt > 0.0) {
    LowPass(st.wrench_filtered, st.wrench_tcp, dt, kWrenchFilterTime);
  } else {
    // A call with dt 0 starts the filter at the present wrench, without a lag from older values.
    st.wrench_filtered = st.wrench_tcp;
  }
}

}  // namespace sim
}  // namespace oxbrin
