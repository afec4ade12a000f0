// Kinematics and dynamics of the rigid-body engine, checked on every shipped
// robot description and the fixtures against finite differences, energy and
// an independent KDL model.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <urdf_model/model.h>
#include <urdf_parser/urdf_parser.h>

#include "kdl_reference.h"
#include "model/rigid_body_model.h"
#include "model_fixtures.h"

namespace {

using oxbrin::zul_impl::JointType;
using oxbrin::zul_impl::RigidBodyModel;
using oxbrin::zul_impl::ToolDescription;
using model_fixtures::Case;

// Checks the engine's poses, Jacobians and dynamics against references built from the URDF, from
// finite differences and from KDL. Helpers draw a random state, step it along its own velocity and
// compute the reference; the parameterized tests compare that with the engine's answer. The engine
// holds one current state, set by Update and read by the queries, so helpers that call Update move
// it. Tests therefore copy results first or call Update again before the next query. Engine,
// energy and KDL share this gravity vector, which keeps their signs comparable.
const Eigen::Vector3d kGravity(0.0, 0.0, -9.81);

// Both vectors have one entry per coordinate, in the engine's coordinate order.
struct State {
  std::vector<double> q, dq;
};

// The seed fixes the state, so a failure can be repeated. Position and velocity are drawn in turn
// from one generator, which means that adding a draw changes the values after it. Joint limits are
// not consulted.
State RandomState(const RigidBodyModel& m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> rev(-1.4, 1.4), pri(-0.3, 0.3), vel(-1.2, 1.2);
  State s;
  for (std::size_t i = 0; i < m.dof(); ++i) {
    // Coordinates and bodies are numbered separately, so the joint type is found through the body
    // that belongs to coordinate i.
    const bool prismatic = m.tree().body(m.tree().CoordinateBody(i)).joint_type == JointType::kPrismatic;
    s.q.push_back(prismatic ? pri(rng) : rev(rng));
    s.dq.push_back(vel(rng));
  }
  return s;
}

// Moves the positions by h along dq; a negative h steps back. With q = 0.5, dq = -1.2 and h = 1e-6
// the result is 0.4999988. The difference of a quantity at +h and -h, divided by 2h, is its time
// derivative at constant dq.
std::vector<double> Step(const State& s, double h) {
  std::vector<double> q = s.q;
  for (std::size_t i = 0; i < q.size(); ++i) q[i] += h * s.dq[i];
  return q;
}

Eigen::Matrix4d ToMatrix(const urdf::Pose& p) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  // Eigen's constructor takes w first, unlike the x, y, z, w order of urdf's own fields.
  t.topLeftCorner<3, 3>() =
      Eigen::Quaterniond(p.rotation.w, p.rotation.x, p.rotation.y, p.rotation.z).toRotationMatrix();
  t.topRightCorner<3, 1>() << p.position.x, p.position.y, p.position.z;
  return t;
}

// Entries 0 to 2 are the position and 3 to 6 the quaternion, w first. Normalizing makes the result
// a proper rotation even when the description's quaternion is not of unit length.
Eigen::Matrix4d TcpMatrix(const ToolDescription& tool) {
  const auto& t = tool.tcp_location;
  Eigen::Quaterniond quat(t[3], t[4], t[5], t[6]);
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = quat.normalized().toRotationMatrix();
  out.topRightCorner<3, 1>() << t[0], t[1], t[2];
  return out;
}

// Pose of every link at zero position, composed from the URDF's joint origins.
std::map<std::string, Eigen::Matrix4d> ZeroPoses(const Case& c) {
  const auto parsed = urdf::parseURDF(c.urdf);
  std::map<std::string, Eigen::Matrix4d> poses;
  std::vector<urdf::LinkConstSharedPtr> todo{parsed->getRoot()};
  poses[parsed->getRoot()->name] = Eigen::Matrix4d::Identity();
  // A link is pushed after its pose is stored, so the parent's pose is there when its children are
  // composed. At zero position the joint motion is the identity, which leaves the joint origin as
  // the whole step.
  while (!todo.empty()) {
    const auto link = todo.back();
    todo.pop_back();
    for (const auto& child : link->child_links) {
      poses[child->name] = poses[link->name] * ToMatrix(child->parent_joint->parent_to_joint_origin_transform);
      todo.push_back(child);
    }
  }
  // A tool named "Flange" adds no frame. Other tools add one entry, which the size comparison with
  // the engine's link names counts on.
  if (c.tool.name != "Flange") poses["tool"] = poses["flange"] * TcpMatrix(c.tool);
  return poses;
}

// Potential energy from the URDF's inertials and the engine's link poses.
double PotentialEnergy(RigidBodyModel& m, const Case& c, const std::vector<double>& q) {
  // Leaves the engine at q with zero velocity; callers must restore their own state.
  m.Update(q, std::vector<double>(q.size(), 0.0));
  const auto parsed = urdf::parseURDF(c.urdf);
  std::vector<urdf::LinkSharedPtr> links;
  parsed->getLinks(links);
  double v = 0.0;
  for (const auto& link : links) {
    // The root does not move, so its energy is a constant that drops out of the differences taken
    // by the caller.
    if (!link->inertial || link == parsed->getRoot()) continue;
    const Eigen::Matrix4d com = m.T(link->name) * ToMatrix(link->inertial->origin);
    // V = -m g.p: a mass of 2 at height 0.5 gives -2 * (-9.81 * 0.5) = 9.81.
    v -= link->inertial->mass * kGravity.dot(com.topRightCorner<3, 1>());
  }
  if (c.tool.name != "Flange") {
    const Eigen::Vector4d com(c.tool.CoM[0], c.tool.CoM[1], c.tool.CoM[2], 1.0);
    v -= c.tool.mass * kGravity.dot((m.T("flange") * com).head<3>());
  }
  return v;
}

// Central difference of a link's pose, linear rows first. The rotation between the two poses is
// taken as tp * tm^T, which expresses it in base axes, and its angle times axis over 2h is the
// angular velocity. The engine is left at the backward step, so the caller must call Update before
// querying again.
Eigen::Matrix<double, 6, 1> PoseRate(RigidBodyModel& m, const State& s, const std::string& link, double h) {
  m.Update(Step(s, h), s.dq);
  const Eigen::Matrix4d tp = m.T(link);
  m.Update(Step(s, -h), s.dq);
  const Eigen::Matrix4d tm = m.T(link);
  const Eigen::AngleAxisd rot(Eigen::Matrix3d(tp.topLeftCorner<3, 3>() * tm.topLeftCorner<3, 3>().transpose()));
  Eigen::Matrix<double, 6, 1> rate;
  rate << (tp.topRightCorner<3, 1>() - tm.topRightCorner<3, 1>()) / (2 * h), rot.angle() * rot.axis() / (2 * h);
  return rate;
}

// SkewOf(v) * w equals the cross product v x w.
Eigen::Matrix3d SkewOf(const Eigen::Vector3d& v) {
  Eigen::Matrix3d s;
  s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return s;
}

// The Coriolis matrix summed over the bodies, m Jv^T dJv + Jw^T R I R^T dJw +
// Jw^T dR I R^T Jw, built only from the link poses and link Jacobians (checked
// against KDL above) and the tree's inertias; the rates dJ and dR are central
// differences along the motion.
Eigen::MatrixXd CoriolisFromBodyJacobians(RigidBodyModel& m, const State& s, double h) {
  const std::size_t n = m.dof();
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t i = 1; i < m.tree().num_bodies(); ++i) {
    const auto& body = m.tree().body(i);
    // With no mass and no inertia the three terms below are zero.
    if (body.mass == 0.0 && body.inertia_com.isZero(0.0)) continue;
    // Jacobian of the centre of mass (linear rows first) and the rotation at q.
    auto at = [&](const std::vector<double>& q, Eigen::MatrixXd& jac, Eigen::Matrix3d& rot) {
      m.Update(q, s.dq);
      rot = m.T(body.name).topLeftCorner<3, 3>();
      jac = m.J(body.name);
      // Moves the reference point from the link origin to the centre of mass: v_com = v + w x r =
      // v - r x w, with r = rot * com in base axes.
      jac.topRows<3>() -= SkewOf(rot * body.com) * jac.bottomRows<3>();
    };
    Eigen::MatrixXd j, jp, jm;
    Eigen::Matrix3d r, rp, rm;
    at(s.q, j, r);
    at(Step(s, h), jp, rp);
    at(Step(s, -h), jm, rm);
    const Eigen::MatrixXd dj = (jp - jm) / (2 * h);
    const Eigen::Matrix3d dr = (rp - rm) / (2 * h);
    const Eigen::Matrix3d& inertia = body.inertia_com;
    c += body.mass * j.topRows<3>().transpose() * dj.topRows<3>() +
         j.bottomRows<3>().transpose() * r * inertia * r.transpose() * dj.bottomRows<3>() +
         j.bottomRows<3>().transpose() * dr * inertia * r.transpose() * j.bottomRows<3>();
  }
  // The last sample was the backward step; this puts the engine back at the caller's state.
  m.Update(s.q, s.dq);
  return c;
}

// GoogleTest builds a new fixture for each test and parameter, so no engine state carries over
// between them.
class EngineOnDescription : public ::testing::TestWithParam<Case> {
 protected:
  EngineOnDescription() : model_(GetParam().urdf, GetParam().tool, kGravity) {}
  RigidBodyModel model_;
};

TEST_P(EngineOnDescription, ZeroPositionGivesTheUrdfPoses) {
  model_.Update(std::vector<double>(model_.dof(), 0.0), std::vector<double>(model_.dof(), 0.0));
  const auto poses = ZeroPoses(GetParam());
  // Equal sizes make the loop below complete: an engine link absent from the reference would
  // otherwise go unnoticed.
  ASSERT_EQ(poses.size(), model_.link_names().size());
  for (const auto& [name, pose] : poses) {
    EXPECT_TRUE(model_.T(name).isApprox(pose, 1e-12)) << name << "\n" << model_.T(name) << "\n" << pose;
  }
}

TEST_P(EngineOnDescription, JacobiansMatchFiniteDifferences) {
  const State s = RandomState(model_, 7);
  // The step balances two errors: truncation grows with h squared, about 1e-12, and rounding with
  // 1/h, about 1e-16 / 1e-6 = 1e-10. Both lie well under the 1e-6 tolerance.
  const double h = 1e-6;
  const std::string root = model_.link_names().front();
  for (const std::string& link : model_.link_names()) {
    model_.Update(s.q, s.dq);
    const Eigen::MatrixXd j = model_.J(link);
    const Eigen::MatrixXd dj = model_.dJ(link);
    if (link == root) {
      // No joint moves the root, so its columns must be exactly zero; a precision of 0.0 allows no
      // rounding.
      EXPECT_TRUE(j.isZero(0.0));
      EXPECT_TRUE(dj.isZero(0.0));
    }
    const Eigen::VectorXd dq = Eigen::Map<const Eigen::VectorXd>(s.dq.data(), s.dq.size());
    // J dq is the link's velocity: pose rate and the stored twist.
    EXPECT_LT((j * dq - PoseRate(model_, s, link, h)).cwiseAbs().maxCoeff(), 1e-6) << link;
    // PoseRate left the engine at the backward step.
    model_.Update(s.q, s.dq);
    EXPECT_LT((j * dq - model_.Velocity(model_.BodyIndex(link))).cwiseAbs().maxCoeff(), 1e-12) << link;
    // dJ is the rate of J along the motion.
    model_.Update(Step(s, h), s.dq);
    const Eigen::MatrixXd jp = model_.J(link);
    model_.Update(Step(s, -h), s.dq);
    const Eigen::MatrixXd jm = model_.J(link);
    EXPECT_LT((dj - (jp - jm) / (2 * h)).cwiseAbs().maxCoeff(), 1e-6) << link;
  }
}

TEST_P(EngineOnDescription, DynamicsTermsAreConsistent) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const State s = RandomState(model_, seed);
    const std::size_t n = model_.dof();
    const Eigen::VectorXd dq = Eigen::Map<const Eigen::VectorXd>(s.dq.data(), n);
    model_.Update(s.q, s.dq);
    const Eigen::MatrixXd m = model_.M();
    const Eigen::MatrixXd c_mat = model_.C();
    const Eigen::VectorXd c = model_.c();
    const Eigen::VectorXd g = model_.g();

    EXPECT_TRUE(m.isApprox(m.transpose(), 1e-14));
    // LLT reads just the lower triangle, so it says nothing about symmetry, which is checked
    // separately above. It succeeds when the matrix is positive definite.
    EXPECT_EQ(Eigen::LLT<Eigen::MatrixXd>(m).info(), Eigen::Success);
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(m).eigenvalues().minCoeff(), 0.0);
    EXPECT_LT((c_mat * dq - c).cwiseAbs().maxCoeff(), 1e-10);

    // dM/dt = C + C^T, by central differences along the motion.
    const double h = 1e-6;
    model_.Update(Step(s, h), s.dq);
    const Eigen::MatrixXd mp = model_.M();
    model_.Update(Step(s, -h), s.dq);
    const Eigen::MatrixXd mm = model_.M();
    EXPECT_LT(((mp - mm) / (2 * h) - (c_mat + c_mat.transpose())).cwiseAbs().maxCoeff(), 1e-6);

    // g = dV/dq.
    for (std::size_t i = 0; i < n; ++i) {
      // One coordinate moves at a time, giving a partial derivative and not a rate along the
      // motion. PotentialEnergy calls Update, which is why g was copied before this loop.
      std::vector<double> qp = s.q, qm = s.q;
      qp[i] += h;
      qm[i] -= h;
      const double dv = (PotentialEnergy(model_, GetParam(), qp) - PotentialEnergy(model_, GetParam(), qm)) / (2 * h);
      EXPECT_NEAR(g(i), dv, 1e-6) << "coordinate " << i;
    }

    // Without velocity: no Coriolis torques, same gravity torques.
    model_.Update(s.q, std::vector<double>(n, 0.0));
    EXPECT_TRUE(model_.c().isZero(0.0));
    EXPECT_TRUE(model_.C().isZero(0.0));
    EXPECT_TRUE(model_.g().isApprox(g, 1e-14));
  }
}

// C*dq, M and dM/dt do not pin C down (any skew term Jw^T [w]x Jw can be
// added): check each entry against the per-body sum itself.
TEST_P(EngineOnDescription, CoriolisMatrixIsTheSumOfTheBodyTerms) {
  for (unsigned seed : {4u, 5u}) {
    const State s = RandomState(model_, seed);
    model_.Update(s.q, s.dq);
    // Taken before the reference is computed, since that moves the engine through many states.
    const Eigen::MatrixXd c_mat = model_.C();
    const Eigen::MatrixXd ref = CoriolisFromBodyJacobians(model_, s, 1e-6);
    EXPECT_LT((c_mat - ref).cwiseAbs().maxCoeff(), 1e-7) << "seed " << seed << "\n"
                                                         << c_mat << "\n\n" << ref;
  }
}

TEST_P(EngineOnDescription, QueriesLeaveTheStateAlone) {
  const State s = RandomState(model_, 11);
  model_.Update(s.q, s.dq);
  const auto names = model_.link_names();
  std::vector<Eigen::Matrix4d> poses;
  std::vector<Eigen::Matrix<double, 6, 1>> velocities;
  for (const auto& n : names) {
    poses.push_back(model_.T(n));
    velocities.push_back(model_.Velocity(model_.BodyIndex(n)));
  }
  // c is queried on both sides of the other dynamics queries and compared exactly, so leftovers of
  // theirs in shared working storage would show up.
  const Eigen::VectorXd c1 = model_.c();
  model_.g();
  model_.M();
  model_.C();
  const Eigen::VectorXd c2 = model_.c();
  EXPECT_EQ(c1, c2);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(model_.T(names[i]), poses[i]) << names[i];
    EXPECT_EQ(model_.Velocity(model_.BodyIndex(names[i])), velocities[i]) << names[i];
  }
  EXPECT_EQ(model_.positions(), s.q);
  EXPECT_EQ(model_.velocities(), s.dq);
}

TEST_P(EngineOnDescription, AgreesWithKdl) {
  const Case& c = GetParam();
  const kdl_ref::KdlModel kdl = kdl_ref::FromUrdf(c.urdf, c.tool);
  const std::vector<std::string> joints = model_.tree().JointNames();
  ASSERT_EQ(kdl.tree.getNrOfJoints(), model_.dof());
  for (unsigned seed : {21u, 22u}) {
    const State s = RandomState(model_, seed);
    model_.Update(s.q, s.dq);
    for (const std::string& link : model_.link_names()) {
      KDL::Chain chain;
      ASSERT_TRUE(kdl.tree.getChain(kdl.root, link, chain)) << link;
      // KDL numbers joints along the chain from root to link, while the engine's vectors cover the
      // whole tree. The state is reordered for the chain here, and cols maps each chain column
      // back to its engine column.
      const KDL::JntArray q = kdl_ref::ToChainOrder(chain, joints, s.q);
      const KDL::JntArray dq = kdl_ref::ToChainOrder(chain, joints, s.dq);
      const std::vector<int> cols = kdl_ref::ChainColumns(chain, joints);

      KDL::Frame f;
      KDL::ChainFkSolverPos_recursive(chain).JntToCart(q, f);
      Eigen::Matrix4d t_ref = Eigen::Matrix4d::Identity();
      for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) t_ref(r, k) = f.M(r, k);
        t_ref(r, 3) = f.p(r);
      }
      EXPECT_LT((model_.T(link) - t_ref).cwiseAbs().maxCoeff(), 1e-12) << link;

      KDL::Jacobian jac(chain.getNrOfJoints()), jdot(chain.getNrOfJoints());
      KDL::ChainJntToJacSolver(chain).JntToJac(q, jac);
      KDL::ChainJntToJacDotSolver(chain).JntToJacDot(KDL::JntArrayVel(q, dq), jdot);
      // Columns of joints that are not on the path to the link stay zero, as they must in the
      // engine's Jacobian.
      Eigen::MatrixXd j_ref = Eigen::MatrixXd::Zero(6, model_.dof()), dj_ref = j_ref;
      for (std::size_t k = 0; k < cols.size(); ++k) {
        j_ref.col(cols[k]) = jac.data.col(k);
        dj_ref.col(cols[k]) = jdot.data.col(k);
      }
      EXPECT_LT((model_.J(link) - j_ref).cwiseAbs().maxCoeff(), 1e-12) << link;
      EXPECT_LT((model_.dJ(link) - dj_ref).cwiseAbs().maxCoeff(), 1e-12) << link;
    }
    EXPECT_LT((model_.M() - kdl_ref::MassMatrix(kdl, joints, s.q)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((model_.g() - kdl_ref::Gravity(kdl, joints, s.q, kGravity)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((model_.c() - kdl_ref::Coriolis(kdl, joints, s.q, s.dq)).cwiseAbs().maxCoeff(), 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, EngineOnDescription, ::testing::ValuesIn(model_fixtures::AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts letters, digits and underscores in these names:
                           // "a-b" becomes "a_b". Case names must still differ after this, because
                           // duplicate test names are rejected. The cast is needed since isalnum
                           // is undefined for negative char values.
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
