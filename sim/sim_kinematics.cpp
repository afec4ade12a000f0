/*
 * Turns a URDF into flange poses and Jacobians, and moves joints towards Cartesian targets by
 * damped least squares. MakeSimKinematics tries the rigid-body engine first and falls back to a
 * serial chain that ReadChain collects from the XML. CartesianStep and SolveIk see only the
 * SimKinematics interface: each iteration takes the TCP pose and Jacobian from TcpJacobian, the
 * error from PoseError and the joint change from DlsSolve, then clamps the joints. The engine
 * variant remembers its last posture without a lock, so one instance must not serve two threads at
 * once.
 */
#include "sim/sim_kinematics.h"

#include "model/rigid_body_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>
#include <spdlog/spdlog.h>
#include <tinyxml2.h>

namespace oxbrin {
namespace sim {
namespace {

// One joint of the serial chain from the root link to the flange.
struct ChainJoint {
  // Needed only by ReadChainLimits; the pose and Jacobian code does not enforce limits.
  bool has_limit = false;
  double lower = 0.0, upper = 0.0, velocity = 0.0, effort = 0.0;
  Eigen::Isometry3d origin = Eigen::Isometry3d::Identity();  // parent link -> joint frame
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();            // in the joint frame
  enum class Type { kFixed, kRevolute, kPrismatic } type = Type::kFixed;
};

// All or nothing: a missing attribute or fewer than three numbers gives the whole fallback, so "1
// 2" does not yield a partly filled vector.
Eigen::Vector3d ReadTriple(const char* text, const Eigen::Vector3d& fallback) {
  if (text == nullptr) return fallback;
  std::istringstream in(text);
  Eigen::Vector3d v;
  if (!(in >> v.x() >> v.y() >> v.z())) return fallback;
  return v;
}

// Serial chain read from a URDF: joints from the root to the flange link.
class UrdfChainKinematics : public SimKinematics {
 public:
  // Fixed joints stay in the list because their origins still shift the flange; they just take no
  // value from q.
  explicit UrdfChainKinematics(std::vector<ChainJoint> joints) : joints_(std::move(joints)) {
    for (const auto& j : joints_) {
      if (j.type != ChainJoint::Type::kFixed) ++dof_;
    }
  }

  std::size_t dof() const override { return dof_; }

  // q needs at least dof() values; the length is not checked here. k advances on movable joints
  // only, so a chain of fixed, revolute, fixed, prismatic reads q[0] for the second joint and q[1]
  // for the fourth.
  Eigen::Isometry3d Flange(const Eigen::VectorXd& q) override {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    std::size_t k = 0;
    for (const auto& j : joints_) {
      T = T * j.origin;
      if (j.type == ChainJoint::Type::kRevolute) {
        T.rotate(Eigen::AngleAxisd(q[k++], j.axis));
      } else if (j.type == ChainJoint::Type::kPrismatic) {
        T.translate(j.axis * q[k++]);
      }
    }
    return T;
  }

  // Two passes, because the lever arm of each revolute joint needs the end point, known only after
  // the whole chain is walked. Example: a joint at the origin turning about z with the flange at
  // (1, 0, 0) gives z cross x = y, so its column is (0, 1, 0, 0, 0, 1).
  Matrix6X Jacobian(const Eigen::VectorXd& q) override {
    Matrix6X J = Matrix6X::Zero(6, static_cast<Eigen::Index>(dof_));
    std::vector<Eigen::Vector3d> axes, points;
    std::vector<bool> revolute;
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    std::size_t k = 0;
    for (const auto& j : joints_) {
      T = T * j.origin;
      if (j.type == ChainJoint::Type::kFixed) continue;
      // Axis and point are taken after the fixed origin but before the joint's own motion. Turning
      // about the axis changes neither, and a prismatic column does not use the point.
      axes.push_back(T.linear() * j.axis);
      points.push_back(T.translation());
      revolute.push_back(j.type == ChainJoint::Type::kRevolute);
      if (revolute.back()) {
        T.rotate(Eigen::AngleAxisd(q[k], j.axis));
      } else {
        T.translate(j.axis * q[k]);
      }
      ++k;
    }
    const Eigen::Vector3d p_end = T.translation();
    for (std::size_t i = 0; i < dof_; ++i) {
      const auto c = static_cast<Eigen::Index>(i);
      if (revolute[i]) {
        J.block<3, 1>(0, c) = axes[i].cross(p_end - points[i]);
        J.block<3, 1>(3, c) = axes[i];
      } else {
        // A sliding joint adds no angular velocity; its lower three rows keep the zeros set at the
        // start.
        J.block<3, 1>(0, c) = axes[i];
      }
    }
    return J;
  }

 private:
  std::vector<ChainJoint> joints_;
  std::size_t dof_ = 0;
};

// Indexes the joints by child link, then climbs from the tip to the root. One joint of an
// unsupported type or without parent, child or type rejects the whole URDF, even if it lies on a
// side branch. If two joints name the same child, the later one replaces the earlier.
bool ReadChain(const std::string& urdf, const std::string& tip, std::vector<ChainJoint>& chain) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(urdf.c_str(), urdf.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) return false;
  // child link -> (parent link, joint)
  std::map<std::string, std::pair<std::string, ChainJoint>> by_child;
  for (auto* e = robot->FirstChildElement("joint"); e != nullptr;
       e = e->NextSiblingElement("joint")) {
    const auto* parent = e->FirstChildElement("parent");
    const auto* child = e->FirstChildElement("child");
    const char* type = e->Attribute("type");
    if (parent == nullptr || child == nullptr || type == nullptr) return false;
    ChainJoint j;
    const std::string t = type;
    if (t == "revolute" || t == "continuous") {
      j.type = ChainJoint::Type::kRevolute;
    } else if (t == "prismatic") {
      j.type = ChainJoint::Type::kPrismatic;
    } else if (t == "fixed") {
      j.type = ChainJoint::Type::kFixed;
    } else {
      return false;  // floating or planar joints are not part of an arm chain
    }
    if (const auto* origin = e->FirstChildElement("origin")) {
      const Eigen::Vector3d xyz = ReadTriple(origin->Attribute("xyz"), Eigen::Vector3d::Zero());
      const Eigen::Vector3d rpy = ReadTriple(origin->Attribute("rpy"), Eigen::Vector3d::Zero());
      // Roll, pitch and yaw are turns about the fixed parent axes, x first, hence the product Z *
      // Y * X. Swapping factors changes the pose as soon as two angles are non-zero.
      j.origin = Eigen::Translation3d(xyz) *
                 (Eigen::AngleAxisd(rpy.z(), Eigen::Vector3d::UnitZ()) *
                  Eigen::AngleAxisd(rpy.y(), Eigen::Vector3d::UnitY()) *
                  Eigen::AngleAxisd(rpy.x(), Eigen::Vector3d::UnitX()));
    }
    if (const auto* limit = e->FirstChildElement("limit")) {
      // Both bounds must parse for the limit to count. Velocity and effort are optional and stay 0
      // when absent.
      j.has_limit = limit->QueryDoubleAttribute("lower", &j.lower) == tinyxml2::XML_SUCCESS &&
                    limit->QueryDoubleAttribute("upper", &j.upper) == tinyxml2::XML_SUCCESS;
      limit->QueryDoubleAttribute("velocity", &j.velocity);
      limit->QueryDoubleAttribute("effort", &j.effort);
    }
    if (const auto* axis = e->FirstChildElement("axis")) {
      // The rotation needs a unit axis, and a longer one would scale a prismatic joint's travel:
      // "0 0 2" becomes (0, 0, 1).
      j.axis = ReadTriple(axis->Attribute("xyz"), Eigen::Vector3d::UnitX()).normalized();
    } else {
      // URDF's default axis is x, which replaces the z set in ChainJoint.
      j.axis = Eigen::Vector3d::UnitX();
    }
    by_child[child->Attribute("link") ? child->Attribute("link") : ""] = {
        parent->Attribute("link") ? parent->Attribute("link") : "", j};
  }
  chain.clear();
  std::string link = tip;
  // The root is the link that is no joint's child, which ends the climb. The bound stops it when
  // the links form a loop.
  for (std::size_t guard = 0; guard < by_child.size() + 1; ++guard) {
    auto it = by_child.find(link);
    if (it == by_child.end()) break;
    chain.push_back(it->second.second);
    link = it->second.first;
  }
  // Empty when the tip is no joint's child: an unknown link, or the root itself.
  if (chain.empty()) return false;
  std::reverse(chain.begin(), chain.end());
  return true;
}

std::unique_ptr<SimKinematics> ParseChain(const std::string& urdf, const std::string& tip) {
  std::vector<ChainJoint> chain;
  if (!ReadChain(urdf, tip, chain)) return nullptr;
  return std::make_unique<UrdfChainKinematics>(std::move(chain));
}

// Moves the flange Jacobian to the TCP: the linear rows gain w cross r, with r from flange to TCP
// in world axes, and the angular rows stay. For w = (0, 0, 1) and r = (0.1, 0, 0) the linear part
// gains (0, 0.1, 0). Prismatic columns have w = 0 and do not change.
Matrix6X TcpJacobian(SimKinematics& kin, const Eigen::Isometry3d& tcp, const Eigen::VectorXd& q,
                     Eigen::Isometry3d& tcp_pose) {
  const Eigen::Isometry3d flange = kin.Flange(q);
  tcp_pose = flange * tcp;
  Matrix6X J = kin.Jacobian(q);
  const Eigen::Vector3d r = tcp_pose.translation() - flange.translation();
  for (Eigen::Index c = 0; c < J.cols(); ++c) {
    const Eigen::Vector3d w = J.block<3, 1>(3, c);
    J.block<3, 1>(0, c) += w.cross(r);
  }
  return J;
}

// Computes J^T (J J^T + lambda^2 I)^-1 err. The damping keeps the 6x6 matrix invertible at
// singular postures and with fewer than six joints, so lambda must not be 0. A singular value s is
// answered with gain s / (s^2 + lambda^2): with lambda 0.02 that is nearly 1 for s = 1 and peaks
// at 25 for s = 0.02, where the plain inverse would grow without bound.
Eigen::VectorXd DlsSolve(const Matrix6X& J, const Eigen::Matrix<double, 6, 1>& err,
                         double lambda) {
  Eigen::Matrix<double, 6, 6> A = J * J.transpose();
  A.diagonal().array() += lambda * lambda;
  return J.transpose() * A.ldlt().solve(err);
}

// Kinematics through the project's rigid-body engine (the model the robot
// client builds from the same URDF).
class EngineKinematics : public SimKinematics {
 public:
  // model_ must stay declared before q_ and dq_, whose sizes come from it. An unknown tip throws,
  // which MakeSimKinematics turns into the serial-chain fallback.
  EngineKinematics(const std::string& urdf, std::string tip)
      : model_(urdf, zul_impl::ToolDescription{}), tip_(std::move(tip)),
        q_(model_.dof(), 0.0), dq_(model_.dof(), 0.0) {
    if (model_.BodyIndex(tip_) < 0) throw std::invalid_argument("no link " + tip_);
  }
  std::size_t dof() const override { return model_.dof(); }
  Eigen::Isometry3d Flange(const Eigen::VectorXd& q) override {
    Set(q);
    Eigen::Isometry3d T;
    T.matrix() = model_.T(tip_);
    return T;
  }
  Matrix6X Jacobian(const Eigen::VectorXd& q) override {
    Set(q);
    return model_.J(tip_);
  }
  // M is overwritten before the check, so its contents must not be used when this returns false.
  bool MassMatrix(const Eigen::VectorXd& q, Eigen::MatrixXd& M) override {
    Set(q);
    M = model_.M();
    return M.allFinite();
  }

 private:
  // The model at q; a tick asks for the flange, the Jacobian and the mass
  // matrix at one posture, which is computed once.
  void Set(const Eigen::VectorXd& q) {
    // Starting from updated_ forces the first computation even when q equals the initial zeros.
    // The loop has no early exit because it also copies q.
    bool same = updated_;
    for (std::size_t i = 0; i < q_.size(); ++i) {
      const double v = q[static_cast<Eigen::Index>(i)];
      same = same && q_[i] == v;
      q_[i] = v;
    }
    if (same) return;
    model_.Update(q_, dq_);
    updated_ = true;
  }
  zul_impl::RigidBodyModel model_;
  std::string tip_;
  std::vector<double> q_, dq_;
  bool updated_ = false;
};

}  // namespace

std::unique_ptr<SimKinematics> MakeUrdfChainKinematics(const std::string& urdf,
                                                       const std::string& tip) {
  return ParseChain(urdf, tip);
}

std::unique_ptr<SimKinematics> MakeSimKinematics(const RobotDescription& description) {
  if (description.urdf.empty()) return nullptr;
  // The engine when it takes the URDF and its joints are the robot's; else
  // the serial chain read here.
  try {
    auto engine = std::make_unique<EngineKinematics>(description.urdf, description.flange_link);
    // A different joint count drops the engine without a log line and falls through to the chain,
    // which offers no mass matrix.
    if (engine->dof() == static_cast<std::size_t>(description.dof())) return engine;
  } catch (const std::exception& e) {
    spdlog::debug("[oxbrin-sim] Rigid-body engine refused the URDF of {}: {}",
                  description.model_name, e.what());
  }
  auto kin = ParseChain(description.urdf, description.flange_link);
  if (kin == nullptr) {
    spdlog::warn("[oxbrin-sim] No kinematic chain to link [{}] in the URDF of {}",
                 description.flange_link, description.model_name);
    return nullptr;
  }
  // Either of the description's two counts is accepted here, while the engine must match dof().
  if (kin->dof() != static_cast<std::size_t>(description.dof_m) &&
      kin->dof() != static_cast<std::size_t>(description.dof())) {
    spdlog::warn("[oxbrin-sim] URDF of {} has {} joints to [{}], expected {}",
                 description.model_name, kin->dof(), description.flange_link, description.dof_m);
    return nullptr;
  }
  return kin;
}

// A missing chain or limit leaves `limits` untouched. A chain of fixed joints only empties it and
// returns false.
bool ReadChainLimits(const std::string& urdf, const std::string& tip, ChainLimits& limits) {
  std::vector<ChainJoint> chain;
  if (!ReadChain(urdf, tip, chain)) return false;
  ChainLimits out;
  for (const auto& j : chain) {
    if (j.type == ChainJoint::Type::kFixed) continue;
    if (!j.has_limit) return false;
    out.lower.push_back(j.lower);
    out.upper.push_back(j.upper);
    out.velocity.push_back(j.velocity);
    out.effort.push_back(j.effort);
  }
  limits = out;
  return !out.lower.empty();
}

// The rotation is to * from^T, a turn in world axes to match the Jacobian's angular rows. A
// quarter turn about z gives (0, 0, 1.571).
Eigen::Matrix<double, 6, 1> PoseError(const Eigen::Isometry3d& from, const Eigen::Isometry3d& to) {
  Eigen::Matrix<double, 6, 1> e;
  e.head<3>() = to.translation() - from.translation();
  const Eigen::AngleAxisd aa(Eigen::Quaterniond(to.linear() * from.linear().transpose()));
  e.tail<3>() = aa.axis() * aa.angle();
  // A rotation vector that is not finite counts as no rotation error; the position part is not
  // checked.
  if (!std::isfinite(e.tail<3>().squaredNorm())) e.tail<3>().setZero();
  return e;
}

// Sets a goal within the Cartesian limits, then iterates towards it. max_joint_step must not be
// negative and lower must not exceed upper, as std::clamp requires.
double CartesianStep(SimKinematics& kin, const Eigen::Isometry3d& tcp, Eigen::VectorXd& q,
                     const Eigen::Isometry3d& target, double max_lin, double max_ang,
                     const Eigen::VectorXd& max_joint_step, const Eigen::VectorXd& lower,
                     const Eigen::VectorXd& upper, int iterations) {
  Eigen::Isometry3d current;
  TcpJacobian(kin, tcp, q, current);
  // Intermediate goal: the target, or as far towards it as the limits allow.
  Eigen::Matrix<double, 6, 1> full = PoseError(current, target);
  Eigen::Vector3d dp = full.head<3>();
  Eigen::Vector3d dw = full.tail<3>();
  // Scaling keeps the direction: 0.01 m to go with max_lin 0.002 gives a factor of 0.2. Rotation
  // is scaled separately, so the two may arrive at different times.
  if (dp.norm() > max_lin) dp *= max_lin / dp.norm();
  if (dw.norm() > max_ang) dw *= max_ang / dw.norm();
  Eigen::Isometry3d goal = Eigen::Isometry3d::Identity();
  goal.translation() = current.translation() + dp;
  const double angle = dw.norm();
  // The turn multiplies from the left because dw is in world axes; a tiny angle takes the identity
  // to avoid dividing by zero.
  goal.linear() = (angle > 1e-12 ? Eigen::AngleAxisd(angle, dw / angle).toRotationMatrix()
                                 : Eigen::Matrix3d::Identity()) *
                  current.linear();
  // Joint steps are measured from this start, so more iterations refine the step without
  // lengthening it.
  const Eigen::VectorXd q0 = q;
  for (int it = 0; it < iterations; ++it) {
    Eigen::Isometry3d pose;
    const Matrix6X J = TcpJacobian(kin, tcp, q, pose);
    const Eigen::Matrix<double, 6, 1> err = PoseError(pose, goal);
    if (err.norm() < 1e-9) break;
    q += DlsSolve(J, err, 0.02);
    for (Eigen::Index i = 0; i < q.size(); ++i) {
      q[i] = std::clamp(q[i], q0[i] - max_joint_step[i], q0[i] + max_joint_step[i]);
      // The position limits come last and win: from q0 = 1.0 with step 0.01 and upper 0.9, the
      // joint goes straight to 0.9.
      q[i] = std::clamp(q[i], lower[i], upper[i]);
    }
  }
  // Evaluated again because q changed after the last pose, and against the target, not the goal,
  // so a far target still reports a large error.
  Eigen::Isometry3d reached;
  TcpJacobian(kin, tcp, q, reached);
  return PoseError(reached, target).norm();
}

// q is both seed and result; on failure it holds the last iterate. Unlike CartesianStep it bounds
// no joint's travel from the seed.
bool SolveIk(SimKinematics& kin, const Eigen::Isometry3d& tcp, Eigen::VectorXd& q,
             const Eigen::Isometry3d& target, const Eigen::VectorXd& lower,
             const Eigen::VectorXd& upper, int max_iterations) {
  for (int it = 0; it < max_iterations; ++it) {
    Eigen::Isometry3d pose;
    const Matrix6X J = TcpJacobian(kin, tcp, q, pose);
    Eigen::Matrix<double, 6, 1> err = PoseError(pose, target);
    if (err.norm() < 1e-4) return true;
    // The Jacobian holds only near the current posture, so one iteration aims at most 0.1 m and
    // 0.3 rad ahead: an error of 0.5 m is scaled by 0.2. The convergence test above uses the
    // unscaled error.
    if (err.head<3>().norm() > 0.1) err.head<3>() *= 0.1 / err.head<3>().norm();
    if (err.tail<3>().norm() > 0.3) err.tail<3>() *= 0.3 / err.tail<3>().norm();
    q += DlsSolve(J, err, 0.02);
    for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = std::clamp(q[i], lower[i], upper[i]);
  }
  // The loop tests before it updates, so the last update is judged here.
  Eigen::Isometry3d pose;
  TcpJacobian(kin, tcp, q, pose);
  return PoseError(pose, target).norm() < 1e-4;
}

}  // namespace sim
}  // namespace oxbrin
