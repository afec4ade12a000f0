// The world around the simulated arm: the scripted hand, wrenches and joint
// torques that tests inject, and the wall. Each acts on the arm as a force
// (through its compliance in the real-time modes) and shows in what the
// sensors measure.

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

namespace {

bool AllFinite(const std::vector<double>& v) {
  // True for an empty list, so callers have to check the size as well.
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

// Asks the hand's path where the hand is at time t and derives its velocity from the previous
// sample. With no hand, a finished path or a faulty one, the sample returned is inactive.
HandSample SimRobot::Impl::SampleHand(double t) {
  SimHand h;
  double start = 0.0;
  uint64_t generation = 0;
  {
    std::lock_guard<base::PiMutex> lock(hand_mu);
    if (!hand) return {};
    h = *hand;  // the path runs outside the lock: it may call into the robot
    start = hand_start;
    generation = hand_generation;
  }
  auto let_go = [&](const std::string& why, bool error) {
    std::lock_guard<base::PiMutex> lock(hand_mu);
    // The path ran without the lock, so the hand may have been replaced meanwhile. The generation
    // noted at the start keeps an old hand's fault from removing the new one.
    if (hand_generation != generation) return;
    hand.reset();
    ++hand_generation;
    if (error) {
      spdlog::error("[oxbrin-sim] Robot [{}] {}; the hand lets go", serial, why);
    } else {
      spdlog::info("[oxbrin-sim] Robot [{}] {}; the hand lets go", serial, why);
    }
  };
  const double ht = t - start;
  if (ht > h.duration_s) {
    let_go("hand path done", false);
    return {};
  }
  // A velocity needs an earlier sample of the same hand; the strict comparison also keeps dt above
  // zero. Moving 0.0002 rad between 0.010 s and 0.011 s gives 0.2 rad/s, while the first sample of
  // a hand gives zero.
  const bool continued = generation == hand_prev_generation && ht > hand_prev_t;
  const double dt = ht - hand_prev_t;
  HandSample s;
  s.active = true;
  s.zeta = h.damping_ratio;
  try {
    if (h.joint_path) {
      const std::vector<double> q = h.joint_path(ht);
      // The size must be right before the Map below, which reads dof values straight from the
      // vector's memory.
      if (q.size() != dof || !AllFinite(q)) {
        let_go("hand path gave " + std::to_string(q.size()) + " joint values (" +
                   std::to_string(dof) + " wanted, all finite)",
               true);
        return {};
      }
      s.joint = true;
      s.k = h.stiffness > 0.0 ? h.stiffness : kHandStiffness;
      s.q = Eigen::Map<const Eigen::VectorXd>(q.data(), static_cast<Eigen::Index>(dof));
      s.dq = continued && hand_prev_q.size() == s.q.size() ? ((s.q - hand_prev_q) / dt).eval()
                                                           : Eigen::VectorXd::Zero(s.q.size());
      hand_prev_q = s.q;
    } else {
      const std::array<double, 7> p = h.tcp_path(ht);
      if (!std::all_of(p.begin(), p.end(), [](double x) { return std::isfinite(x); })) {
        let_go("hand path gave a non-finite pose", true);
        return {};
      }
      // Four zeros in place of the orientation mean that the hand holds only the position; the
      // rotational stiffness and angular velocity are then zero too.
      s.rotation = Eigen::Vector4d(p[3], p[4], p[5], p[6]).norm() > 1e-9;
      s.k = h.stiffness > 0.0 ? h.stiffness : kHandStiffness;
      s.k_rot = s.rotation ? (h.rot_stiffness > 0.0 ? h.rot_stiffness : kHandRotStiffness) : 0.0;
      s.pose = PoseToIso(p);
      if (continued) {
        const Vector6 e = PoseError(hand_prev_pose, s.pose);
        s.twist = e / dt;
        if (!s.rotation) s.twist.tail<3>().setZero();
      }
      hand_prev_pose = s.pose;
    }
  } catch (const std::exception& e) {
    let_go(std::string("hand path threw: ") + e.what(), true);
    return {};
  } catch (...) {
    let_go("hand path threw", true);
    return {};
  }
  hand_prev_generation = generation;
  hand_prev_t = ht;
  return s;
}

// Sums all outside influences at time t. Forces on the joints and wrenches on the TCP are gathered
// apart, and the wrenches reach the joints through the transposed Jacobian at the end. tau, K and
// D are added to, never cleared, so the caller must pass them sized and initialised; K and D may
// be null.
void SimRobot::Impl::ExternalForces(double t, Eigen::VectorXd& tau, Eigen::MatrixXd* K,
                                    Eigen::MatrixXd* D) {
  const auto n = static_cast<Eigen::Index>(dof);
  const Eigen::Matrix3d R = st.tcp.linear();
  Vector6 v;
  for (int i = 0; i < 6; ++i) v[i] = st.tcp_vel[static_cast<std::size_t>(i)];
  Eigen::VectorXd tau_joint = Eigen::VectorXd::Zero(n);  // sources acting on the joints
  Vector6 w = Vector6::Zero();                           // sources acting on the TCP (world)
  Matrix6 Kw = Matrix6::Zero(), Dw = Matrix6::Zero();    // and their stiffness and damping

  // A wrench injected by a test, until it expires.
  if (t > st.wrench_until) {
    // Once expired, the wrench is zeroed and its end set to infinity, so this branch does not run
    // again until a new end time is set.
    st.wrench.fill(0.0);
    st.wrench_until = std::numeric_limits<double>::infinity();
  }
  Vector6 injected = Eigen::Map<const Vector6>(st.wrench.data());
  if (!st.wrench_world) {
    // Force and moment are turned separately, without a lever-arm term, because both frames have
    // the wrench acting at the TCP.
    injected.head<3>() = R * injected.head<3>().eval();
    injected.tail<3>() = R * injected.tail<3>().eval();
  }
  w += injected;
  if (!st.joint_torque_ext.empty()) {
    if (t > st.joint_torque_until) {
      st.joint_torque_ext.clear();
    } else {
      tau_joint += Eigen::Map<const Eigen::VectorXd>(st.joint_torque_ext.data(), n);
    }
  }

  // The hand: a spring-damper to its path point.
  const HandSample& h = st.hand;
  if (h.active && h.joint && h.q.size() == n) {
    Eigen::VectorXd d(n);
    for (Eigen::Index i = 0; i < n; ++i) d[i] = DampingFromRatio(h.k, h.zeta, st.M(i, i));
    // The target is moved back along its own motion by the lag: at 0.5 rad, moving at 0.2 rad/s
    // with a lag of 0.01 s, the spring pulls towards 0.498 rad.
    tau_joint += h.k * (h.q - st.hand_lag * h.dq - st.q) + d.cwiseProduct(h.dq - st.dq);
    if (K != nullptr) K->diagonal().array() += h.k;
    if (D != nullptr) D->diagonal() += d;
  } else if (h.active && !h.joint && kin) {
    Vector6 k;
    k << h.k, h.k, h.k, h.k_rot, h.k_rot, h.k_rot;
    const Vector6 m = ApparentMass(st.J, st.M);
    Vector6 d;
    for (int i = 0; i < 6; ++i) d[i] = DampingFromRatio(k[i], h.zeta, m[i]);
    Eigen::Isometry3d target = h.pose;
    if (st.hand_lag > 0.0) {
      target.translation() -= st.hand_lag * h.twist.head<3>();
      const Eigen::Vector3d back = -st.hand_lag * h.twist.tail<3>();
      // A rotation this small has no usable axis, so it is skipped.
      if (back.norm() > 1e-12) {
        target.linear() = Eigen::AngleAxisd(back.norm(), back.normalized()) * target.linear();
      }
    }
    // Comes after the lag correction so that it has the last word: with the target's orientation
    // equal to the arm's, no rotational error is left.
    if (!h.rotation) target.linear() = st.tcp.linear();  // position only
    const Matrix6 Kh = k.asDiagonal(), Dh = d.asDiagonal();  // isotropic: any frame
    w += SpringDamperWrench(st.tcp, v, target, h.twist, Kh, Dh,
                            Vector6::Constant(std::numeric_limits<double>::infinity()));
    Kw += Kh;
    Dw += Dh;
  }

  // The wall pushes the TCP back out.
  st.wall_contact = WallContact{};
  if (st.wall && kin) {
    st.wall_contact = ContactWithWall(*st.wall, st.tcp.translation(), v.head<3>());
    if (st.wall_contact.depth > 0.0) {
      const Eigen::Vector3d nrm(st.wall->normal[0], st.wall->normal[1], st.wall->normal[2]);
      w.head<3>() += st.wall_contact.force;
      // The outer product keeps the stiffness along the normal only: for a normal of (0,0,1) just
      // the zz entry is filled, and sliding along the wall meets no spring.
      Kw.topLeftCorner<3, 3>() += st.wall->stiffness * nrm * nrm.transpose();
      Dw.topLeftCorner<3, 3>() += st.wall->damping * nrm * nrm.transpose();
    }
  }

  st.wrench_ext_world = w;
  st.wrench_tcp.head<3>() = R.transpose() * w.head<3>();
  st.wrench_tcp.tail<3>() = R.transpose() * w.tail<3>();
  st.torque_ext = tau_joint + st.J.transpose() * w;
  tau += st.torque_ext;
  // Carries the TCP stiffness over to the joints, on top of what the hand has already put on the
  // diagonal.
  if (K != nullptr) *K += st.J.transpose() * Kw * st.J;
  if (D != nullptr) *D += st.J.transpose() * Dw * st.J;
}

}  // namespace sim
}  // namespace oxbrin
