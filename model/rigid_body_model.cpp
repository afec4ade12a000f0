/*
 * Computes link poses, Jacobians and joint-space dynamics for a BodyTree. Update does the forward
 * pass, storing for the bodies their world pose, twist and joint motion vector; the other queries
 * read that state, so they reflect the last Update. Spatial vectors are angular part first and
 * refer to the world origin, which lets twists, forces and inertias of different bodies be added
 * without transforms. The passes rely on parents having smaller indices than their children:
 * ascending loops go from root to leaves, descending ones gather subtrees. The dynamics methods
 * share scratch buffers sized in the constructor, and each refills what it uses.
 */
#include "model/rigid_body_model.h"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

namespace oxbrin {
namespace zul_impl {
namespace {

using Vector6d = RigidBodyModel::Vector6d;

// Spatial vectors hold the angular part in the first three elements, whereas Velocity and the
// Jacobians put the linear rows first; going through Ang and Lin keeps the two orders apart.
inline Eigen::Vector3d Ang(const Vector6d& v) { return v.head<3>(); }
inline Eigen::Vector3d Lin(const Vector6d& v) { return v.tail<3>(); }

inline Vector6d Make6(const Eigen::Vector3d& a, const Eigen::Vector3d& l) {
  Vector6d v;
  v << a, l;
  return v;
}

// Motion cross product v x m.
inline Vector6d CrossMotion(const Vector6d& v, const Vector6d& m) {
  const Eigen::Vector3d w = Ang(v), v0 = Lin(v), mw = Ang(m), mv = Lin(m);
  return Make6(w.cross(mw), w.cross(mv) + v0.cross(mw));
}

// Force cross product v x* f.
inline Vector6d CrossForce(const Vector6d& v, const Vector6d& f) {
  const Eigen::Vector3d w = Ang(v), v0 = Lin(v), n = Ang(f), fl = Lin(f);
  return Make6(w.cross(n) + v0.cross(fl), w.cross(fl));
}

// Spatial inertia (mass m, first moment h, rotational inertia about the
// origin Io) applied to a motion vector.
inline Vector6d ApplyInertia(double m, const Eigen::Vector3d& h, const Eigen::Matrix3d& io,
                             const Vector6d& s) {
  // Since s refers to the world origin, h must be mass times the world centre of mass. For a twist
  // the result is the momentum (angular, linear), for an acceleration the force it takes.
  const Eigen::Vector3d w = Ang(s), v = Lin(s);
  return Make6(io * w + h.cross(v), m * v - h.cross(w));
}

// Skew(v) * x equals v.cross(x); the matrix form is needed where a whole matrix is multiplied.
inline Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d s;
  s << 0.0, -v.z(), v.y(),  //
      v.z(), 0.0, -v.x(),   //
      -v.y(), v.x(), 0.0;
  return s;
}

// Rotation by angle q about the unit axis a (Rodrigues).
inline Eigen::Matrix3d AxisRotation(const Eigen::Vector3d& a, double q) {
  // Holds only for a unit axis. For a = (0, 0, 1) and q = 90 degrees, c = 0 and s = t = 1, so the
  // first column becomes (0, 1, 0): x turns into y.
  const double s = std::sin(q), c = std::cos(q), t = 1.0 - c;
  const double x = a.x(), y = a.y(), z = a.z();
  Eigen::Matrix3d r;
  r << t * x * x + c, t * x * y - s * z, t * x * z + s * y,  //
      t * x * y + s * z, t * y * y + c, t * y * z - s * x,   //
      t * x * z - s * y, t * y * z + s * x, t * z * z + c;
  return r;
}

}  // namespace

RigidBodyModel::RigidBodyModel(std::shared_ptr<const BodyTree> tree, const Eigen::Vector3d& gravity)
    : tree_(std::move(tree)), gravity_(gravity) {
  // The null check has to precede the sizing below, which already dereferences the tree.
  if (!tree_) throw std::invalid_argument("[oxbrin::zul::Model] Empty body tree");
  const std::size_t n = tree_->num_bodies();
  q_.assign(tree_->dof(), 0.0);
  dq_.assign(tree_->dof(), 0.0);
  // Update starts at body 1, so these initial values are final for the root: identity pose and
  // zero twist make its frame the world frame.
  rot_.assign(n, Eigen::Matrix3d::Identity());
  pos_.assign(n, Eigen::Vector3d::Zero());
  twist_.assign(n, Vector6d::Zero());
  // Update writes no motion vector for a fixed joint, so those entries stay zero.
  motion_.assign(n, Vector6d::Zero());
  first_moment_.assign(n, Eigen::Vector3d::Zero());
  inertia_origin_.assign(n, Eigen::Matrix3d::Zero());
  comp_mass_.assign(n, 0.0);
  comp_first_moment_.assign(n, Eigen::Vector3d::Zero());
  comp_inertia_origin_.assign(n, Eigen::Matrix3d::Zero());
  // One slot per coordinate suffices for the path buffers, because a path to the root cannot hold
  // more movable joints than the tree has.
  path_coord_.assign(tree_->dof(), 0);
  path_jv_.setZero(3, tree_->dof());
  path_djv_.setZero(3, tree_->dof());
  path_jw_.setZero(3, tree_->dof());
  path_rot_.setZero(3, tree_->dof());
  accel_.assign(n, Vector6d::Zero());
  force_.assign(n, Vector6d::Zero());
  // Passes the engine's own vectors, which Update recognises by address, and so makes the poses
  // valid for the zero state right away.
  Update(q_, dq_);
}

RigidBodyModel::RigidBodyModel(const std::string& urdf, const ToolDescription& tool,
                               const Eigen::Vector3d& gravity)
    : RigidBodyModel(BodyTree::FromUrdf(urdf, tool), gravity) {}

void RigidBodyModel::CheckDoF(std::size_t robot_dof) const {
  if (dof() != robot_dof) {
    throw std::logic_error(
        "[oxbrin::zul::Model] Incorrect robot degrees of freedom parsed from URDF: [" +
        std::to_string(dof()) + "], expecting [" + std::to_string(robot_dof) + "]");
  }
}

void RigidBodyModel::Update(const std::vector<double>& positions,
                            const std::vector<double>& velocities) {
  const std::size_t n_dof = dof();
  // Both sizes are checked before anything is written; otherwise a bad velocity vector would leave
  // new positions beside old velocities.
  if (positions.size() != n_dof) {
    throw std::invalid_argument(
        "[oxbrin::zul::Model::Update] Size of input vector [positions] does not match robot DoF");
  }
  if (velocities.size() != n_dof) {
    throw std::invalid_argument(
        "[oxbrin::zul::Model::Update] Size of input vector [velocities] does not match robot DoF");
  }
  // std::copy must not be given a destination that starts inside its source range, so the engine's
  // own vectors are skipped.
  if (&positions != &q_) std::copy(positions.begin(), positions.end(), q_.begin());
  if (&velocities != &dq_) std::copy(velocities.begin(), velocities.end(), dq_.begin());

  const std::vector<Body>& bodies = tree_->bodies();
  const std::size_t n = bodies.size();
  // Parents come first in the tree, so the pose and twist of `par` are already those of the new
  // state.
  for (std::size_t i = 1; i < n; ++i) {
    const Body& b = bodies[i];
    const int par = b.parent;
    const Eigen::Matrix3d& rp = rot_[par];
    Eigen::Vector3d p = pos_[par] + rp * b.origin_translation;
    Eigen::Matrix3d r_joint_frame;  // joint frame at zero position, in world
    // Saves a matrix product for joints whose frame is parallel to the parent's.
    if (b.origin_rotated) {
      r_joint_frame.noalias() = rp * b.origin_rotation;
    } else {
      r_joint_frame = rp;
    }
    Vector6d& s = motion_[i];
    switch (b.joint_type) {
      case JointType::kFixed:
        rot_[i] = r_joint_frame;
        pos_[i] = p;
        // Bodies joined rigidly share one twist when it refers to the world origin, so a plain
        // copy is enough despite the offset between their frames.
        twist_[i] = twist_[par];
        break;
      case JointType::kRevolute: {
        const double q = q_[b.coordinate];
        // The zero-position frame serves here because turning about an axis leaves that axis
        // unchanged.
        const Eigen::Vector3d a = r_joint_frame * b.axis;
        rot_[i].noalias() = r_joint_frame * AxisRotation(b.axis, q);
        pos_[i] = p;
        // A turn about an axis a through p moves the point at the world origin with a x (0 - p) =
        // p x a, hence the linear part.
        s << a, p.cross(a);
        twist_[i] = twist_[par] + s * dq_[b.coordinate];
        break;
      }
      case JointType::kPrismatic: {
        const double q = q_[b.coordinate];
        const Eigen::Vector3d a = r_joint_frame * b.axis;
        rot_[i] = r_joint_frame;
        pos_[i] = p + a * q;
        // Sliding has no angular part, so the joint's position does not enter.
        s << Eigen::Vector3d::Zero(), a;
        twist_[i] = twist_[par] + s * dq_[b.coordinate];
        break;
      }
    }
  }
}

int RigidBodyModel::LinkIndexOrThrow(const std::string& link, const char* op) const {
  const int i = tree_->BodyIndex(link);
  if (i < 0) {
    throw std::invalid_argument(std::string("[oxbrin::zul::Model::") + op + "] The specified link [" +
                                link + "] does not exist");
  }
  return i;
}

void RigidBodyModel::PoseInto(int body, Eigen::Ref<Eigen::Matrix4d> out) const {
  out.topLeftCorner<3, 3>() = rot_[body];
  out.topRightCorner<3, 1>() = pos_[body];
  out.row(3) << 0.0, 0.0, 0.0, 1.0;
}

Eigen::Matrix4d RigidBodyModel::T(const std::string& link) const {
  Eigen::Matrix4d t;
  PoseInto(LinkIndexOrThrow(link, "T"), t);
  return t;
}

// Shifts the stored twist from the world origin to the body's origin, v + w x p, and returns the
// linear part first, in the row order of the Jacobians.
RigidBodyModel::Vector6d RigidBodyModel::Velocity(int body) const {
  const Vector6d& v = twist_[body];
  return Make6(Lin(v) + Ang(v).cross(pos_[body]), Ang(v));
}

void RigidBodyModel::JacobianInto(int body, Eigen::Ref<Eigen::MatrixXd> out) const {
  out.setZero();
  const std::vector<Body>& bodies = tree_->bodies();
  const Eigen::Vector3d& pb = pos_[body];
  // Walks from the body to the root, which has no joint. Joints off this path cannot move the
  // body, so their columns keep the zeros set above.
  for (int j = body; j > 0; j = bodies[j].parent) {
    const int k = bodies[j].coordinate;
    if (k < 0) continue;
    const Vector6d& s = motion_[j];
    // For a revolute joint this is a x (pb - p). With a = (0, 0, 1), p = (1, 0, 0) and pb = (3, 0,
    // 0) it gives (0, -1, 0) + (0, 3, 0) = (0, 2, 0), the lever arm of 2.
    out.col(k) << Lin(s) + Ang(s).cross(pb), Ang(s);
  }
}

void RigidBodyModel::JacobianDotInto(int body, Eigen::Ref<Eigen::MatrixXd> out) const {
  out.setZero();
  const std::vector<Body>& bodies = tree_->bodies();
  const Eigen::Vector3d& pb = pos_[body];
  const Eigen::Vector3d pb_dot = Lin(twist_[body]) + Ang(twist_[body]).cross(pb);
  for (int j = body; j > 0; j = bodies[j].parent) {
    const int k = bodies[j].coordinate;
    if (k < 0) continue;
    const Vector6d& s = motion_[j];
    // A motion vector is fixed in its moving body, so its time derivative is the body's twist
    // crossed with it. The joint's own share drops out, as s x s = 0.
    const Vector6d sd = CrossMotion(twist_[j], s);
    // Product rule on the Jacobian column: both the joint axis and the link origin pb move, hence
    // the separate pb_dot term.
    out.col(k) << Lin(sd) + Ang(sd).cross(pb) + Ang(s).cross(pb_dot), Ang(sd);
  }
}

Eigen::MatrixXd RigidBodyModel::J(const std::string& link) const {
  const int i = LinkIndexOrThrow(link, "J");
  Eigen::MatrixXd out(6, dof());
  JacobianInto(i, out);
  return out;
}

Eigen::MatrixXd RigidBodyModel::dJ(const std::string& link) const {
  const int i = LinkIndexOrThrow(link, "dJ");
  Eigen::MatrixXd out(6, dof());
  JacobianDotInto(i, out);
  return out;
}

void RigidBodyModel::ComputeWorldInertias() {
  const std::vector<Body>& bodies = tree_->bodies();
  const std::size_t n = bodies.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Body& b = bodies[i];
    // Both must be exactly zero to skip the body; a massless body with a rotational inertia still
    // counts.
    if (b.mass == 0.0 && b.inertia_com.isZero(0.0)) {
      first_moment_[i].setZero();
      inertia_origin_[i].setZero();
      continue;
    }
    const Eigen::Vector3d c = pos_[i] + rot_[i] * b.com;
    first_moment_[i] = b.mass * c;
    Eigen::Matrix3d io;
    io.noalias() = rot_[i] * b.inertia_com * rot_[i].transpose();
    // Parallel axes: I_o = I_c + m (|c|^2 1 - c c^T).
    io.noalias() -= b.mass * (c * c.transpose());
    io.diagonal().array() += b.mass * c.squaredNorm();
    inertia_origin_[i] = io;
  }
}

void RigidBodyModel::MassMatrixInto(Eigen::Ref<Eigen::MatrixXd> out) {
  ComputeWorldInertias();
  const std::vector<Body>& bodies = tree_->bodies();
  const int n = static_cast<int>(bodies.size());
  for (int i = 0; i < n; ++i) {
    comp_mass_[i] = bodies[i].mass;
    comp_first_moment_[i] = first_moment_[i];
    comp_inertia_origin_[i] = inertia_origin_[i];
  }
  out.setZero();
  // Children have larger indices, so going down means body i has already received its whole
  // subtree when its column is computed.
  for (int i = n - 1; i > 0; --i) {
    const int par = bodies[i].parent;
    const int k = bodies[i].coordinate;
    if (k >= 0) {
      // The force that accelerates the whole subtree of body i at unit rate along joint i;
      // projecting it on an ancestor's axis gives the mass matrix entry for that pair.
      const Vector6d f =
          ApplyInertia(comp_mass_[i], comp_first_moment_[i], comp_inertia_origin_[i], motion_[i]);
      // Starts at i itself, which fills the diagonal. Joints on separate branches never meet on a
      // path and keep their zero.
      for (int j = i; j > 0; j = bodies[j].parent) {
        const int kj = bodies[j].coordinate;
        if (kj < 0) continue;
        const double m = motion_[j].dot(f);
        out(kj, k) = m;
        out(k, kj) = m;
      }
    }
    // Also done for fixed joints, since a tool or other rigidly attached body must still load the
    // joints above it.
    comp_mass_[par] += comp_mass_[i];
    comp_first_moment_[par] += comp_first_moment_[i];
    comp_inertia_origin_[par] += comp_inertia_origin_[i];
  }
}

void RigidBodyModel::GravityInto(Eigen::Ref<Eigen::VectorXd> out) {
  // Composite mass and first moment per subtree, accumulated on the fly from
  // the leaves; the wrench of gravity on a subtree about the world origin is
  // (h x g, m g), and the holding torque is its negative projected on S.
  const std::vector<Body>& bodies = tree_->bodies();
  const int n = static_cast<int>(bodies.size());
  // Borrows the composite buffers of MassMatrixInto. That is fine because both methods refill them
  // first, but neither may count on values left by the other.
  std::vector<double>& mass = comp_mass_;
  std::vector<Eigen::Vector3d>& moment = comp_first_moment_;
  for (int i = 0; i < n; ++i) {
    const Body& b = bodies[i];
    mass[i] = b.mass;
    moment[i] = b.mass == 0.0 ? Eigen::Vector3d::Zero()
                              : Eigen::Vector3d(b.mass * (pos_[i] + rot_[i] * b.com));
  }
  out.setZero();
  for (int i = n - 1; i > 0; --i) {
    const int k = bodies[i].coordinate;
    if (k >= 0) {
      // For a prismatic joint pointing up, a 2 kg subtree and gravity (0, 0, -9.81), the first
      // term is zero and the second gives +19.62 N, the force that holds the load.
      const Vector6d& s = motion_[i];
      // f = I a0 with a0 = (0, -gravity): (-h x gravity, -m gravity).
      out(k) = -Ang(s).dot(moment[i].cross(gravity_)) - mass[i] * Lin(s).dot(gravity_);
    }
    const int par = bodies[i].parent;
    mass[par] += mass[i];
    moment[par] += moment[i];
  }
}

// A Newton-Euler pass with joint accelerations taken as zero and gravity left out, so what remains
// at the joints is the velocity-dependent torque alone.
void RigidBodyModel::CoriolisForceInto(Eigen::Ref<Eigen::VectorXd> out) {
  ComputeWorldInertias();
  const std::vector<Body>& bodies = tree_->bodies();
  const int n = static_cast<int>(bodies.size());
  // The base is at rest. Gravity is deliberately absent here: an upward base acceleration would
  // add to the result the torques that GravityInto returns.
  accel_[0].setZero();
  force_[0].setZero();
  for (int i = 1; i < n; ++i) {
    const Body& b = bodies[i];
    const int par = b.parent;
    if (b.coordinate >= 0) {
      // Even at constant joint speed the motion vector turns with its body; this term carries that
      // change down the chain.
      accel_[i] = accel_[par] + CrossMotion(twist_[i], motion_[i]) * dq_[b.coordinate];
    } else {
      accel_[i] = accel_[par];
    }
    // Momentum of the body about the world origin; its cross product with the twist gives the
    // gyroscopic and centripetal force.
    const Vector6d h = ApplyInertia(b.mass, first_moment_[i], inertia_origin_[i], twist_[i]);
    force_[i] = ApplyInertia(b.mass, first_moment_[i], inertia_origin_[i], accel_[i]) +
                CrossForce(twist_[i], h);
  }
  out.setZero();
  for (int i = n - 1; i > 0; --i) {
    const int k = bodies[i].coordinate;
    // By now force_[i] includes all descendants, so the projection is the torque for the whole
    // subtree. The addition to the parent must follow for fixed joints too.
    if (k >= 0) out(k) = motion_[i].dot(force_[i]);
    force_[bodies[i].parent] += force_[i];
  }
}

void RigidBodyModel::CoriolisMatrixInto(Eigen::Ref<Eigen::MatrixXd> out) {
  // Per body, with Jv and Jw the linear Jacobian of its centre of mass and
  // its angular Jacobian (world frame), R its rotation, I its inertia about
  // the centre of mass in body axes:
  //   C = sum m Jv^T dJv + Jw^T R I R^T dJw + Jw^T dR I R^T Jw,
  // where dR I R^T = [w]x R I R^T. Only the columns of the joints on the
  // body's path are non-zero, so the sums run over pairs of those.
  const std::vector<Body>& bodies = tree_->bodies();
  const int n = static_cast<int>(bodies.size());
  out.setZero();
  for (int i = 1; i < n; ++i) {
    const Body& b = bodies[i];
    if (b.mass == 0.0 && b.inertia_com.isZero(0.0)) continue;
    const Eigen::Matrix3d& r = rot_[i];
    const Eigen::Vector3d w = Ang(twist_[i]);
    const Eigen::Vector3d c = pos_[i] + r * b.com;
    // Velocity of the centre of mass, needed because the lever arm in the Jacobian derivative
    // moves with it.
    const Eigen::Vector3d c_dot = Lin(twist_[i]) + w.cross(c);
    Eigen::Matrix3d iw;
    iw.noalias() = r * b.inertia_com * r.transpose();
    Eigen::Matrix3d w_iw;
    w_iw.noalias() = Skew(w) * iw;

    // Counts the movable joints on this body's path; columns 0 to len - 1 of the path buffers are
    // valid, and path_coord_ maps them back to coordinates.
    int len = 0;
    for (int j = i; j > 0; j = bodies[j].parent) {
      const int k = bodies[j].coordinate;
      if (k < 0) continue;
      const Vector6d& s = motion_[j];
      const Vector6d sd = CrossMotion(twist_[j], s);
      path_coord_[len] = k;
      path_jv_.col(len) = Lin(s) + Ang(s).cross(c);
      path_djv_.col(len) = Lin(sd) + Ang(sd).cross(c) + Ang(s).cross(c_dot);
      path_jw_.col(len) = Ang(s);
      path_rot_.col(len).noalias() = iw * Ang(sd);
      path_rot_.col(len).noalias() += w_iw * Ang(s);
      ++len;
    }
    // Runs over ordered pairs because C is not symmetric in general, unlike the mass matrix.
    // Entries are added up, as a joint pair is shared by several bodies.
    for (int a = 0; a < len; ++a) {
      for (int e = 0; e < len; ++e) {
        out(path_coord_[a], path_coord_[e]) += b.mass * path_jv_.col(a).dot(path_djv_.col(e)) +
                                               path_jw_.col(a).dot(path_rot_.col(e));
      }
    }
  }
}

// Allocates its result at each call, as do C, g and c; the Into variants write to storage the
// caller has already sized and so suit control loops.
Eigen::MatrixXd RigidBodyModel::M() {
  Eigen::MatrixXd out(dof(), dof());
  MassMatrixInto(out);
  return out;
}

Eigen::MatrixXd RigidBodyModel::C() {
  Eigen::MatrixXd out(dof(), dof());
  CoriolisMatrixInto(out);
  return out;
}

Eigen::VectorXd RigidBodyModel::g() {
  Eigen::VectorXd out(dof());
  GravityInto(out);
  return out;
}

// Gives the same torques as C() * dq, apart from rounding, without forming the matrix.
Eigen::VectorXd RigidBodyModel::c() {
  Eigen::VectorXd out(dof());
  CoriolisForceInto(out);
  return out;
}

}  // namespace zul_impl
}  // namespace oxbrin
