// Times the rigid-body engine's queries and the same computations done by
// KDL on the same 7-joint robot description, in one run. Prints "name: value"
// lines, mean microseconds per call.
//

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolvervel_recursive.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include "bench/usage.h"
#include "kdl_reference.h"
#include "model/rigid_body_model.h"

namespace {

constexpr const char* kUsage =
    "usage: model [PATH.urdf]\n"
    "  Mean microseconds per call of the rigid-body engine's queries beside KDL's,\n"
    "  on the robot description at PATH (default: the shipped Tolva4).\n";

// Each timed body adds one element of its result here. Volatile reads and writes must really
// happen, so the compiler cannot drop the computation that feeds them.
volatile double g_sink = 0.0;

// Calls f(0) to f(n/10 - 1) untimed to warm caches, then times n more calls starting again at 0.
// With n = 200000 that is 20000 warm-up calls. The mean includes the lambda's own cost, such as
// the update of g_sink.
template <typename F>
double MeanMicros(int n, F&& f) {
  for (int i = 0; i < n / 10; ++i) f(i);  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

// A file that cannot be opened gives an empty string, the same as an empty file; main treats both
// as unreadable.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
  // An argument starting with '-' is taken for an unknown option, so a file so named must be given
  // as "./-name".
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) return bench::UsageError(kUsage);
  const std::string path = argc > 1 ? argv[1] : std::string(OXBRIN_ROBOTS_DIR) + "/Tolva4.urdf";
  const std::string urdf = ReadFile(path);
  if (urdf.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // Passed to both engines, so that their gravity terms describe the same load.
  const Eigen::Vector3d gravity(0.0, 0.0, -9.81);
  oxbrin::zul_impl::RigidBodyModel model(urdf, {}, gravity);
  const std::size_t n = model.dof();
  // Two states, in the model's joint order. The first joint gets q = 0.4 and dq = -0.5 in state 0,
  // and q = -0.2 and dq = -0.4 in state 1.
  std::vector<double> q[2], dq[2];
  for (int k = 0; k < 2; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      q[k].push_back(0.3 * static_cast<double>(i + 1) * (k ? -1.0 : 1.0) + 0.1);
      dq[k].push_back(0.2 * static_cast<double>(i) - 0.5 + 0.1 * k);
    }
  }
  const std::vector<std::string> links = {"link1", "link2", "link3", "link4",
                                          "link5", "link6", "link7", "flange"};
  const int kFast = 200000, kSlow = 50000;

  std::printf("dof: %zu\n", n);
  // The parity of i alternates the states, so consecutive updates get different inputs. One call
  // here is an update plus eight pose queries.
  std::printf("update_T_us: %.4f\n", MeanMicros(kFast, [&](int i) {
                model.Update(q[i & 1], dq[i & 1]);
                for (const std::string& l : links) g_sink = g_sink + model.T(l)(0, 3);
              }));
  // The loop above ends on an odd index, leaving the model in state 1. This puts it back in state
  // 0, the one the KDL figures for J, dJ, M, g and c use.
  model.Update(q[0], dq[0]);
  std::printf("J_us: %.4f\n", MeanMicros(kSlow, [&](int) { g_sink = g_sink + model.J("flange")(0, 0); }));
  std::printf("dJ_us: %.4f\n", MeanMicros(kSlow, [&](int) { g_sink = g_sink + model.dJ("flange")(0, 0); }));
  std::printf("M_us: %.4f\n", MeanMicros(kSlow, [&](int) { g_sink = g_sink + model.M()(0, 0); }));
  std::printf("C_us: %.4f\n", MeanMicros(kSlow, [&](int) { g_sink = g_sink + model.C()(0, 0); }));
  std::printf("g_us: %.4f\n", MeanMicros(kSlow, [&](int) { g_sink = g_sink + model.g()(0); }));
  std::printf("c_us: %.4f\n", MeanMicros(kSlow, [&](int) { g_sink = g_sink + model.c()(0); }));

  // KDL on the chain from the root to the flange, solvers built once.
  const kdl_ref::KdlModel kdl = kdl_ref::FromUrdf(urdf);
  KDL::Chain chain;
  // Fails when the tree has no segment named "flange"; the engine's own figures are already
  // printed by then.
  if (!kdl.tree.getChain(kdl.root, "flange", chain)) {
    std::fprintf(stderr, "no chain to the flange\n");
    return 1;
  }
  // KDL indexes joints along the chain, so q and dq are rearranged by these names.
  const std::vector<std::string> joints = model.tree().JointNames();
  KDL::JntArrayVel state[2] = {
      KDL::JntArrayVel(kdl_ref::ToChainOrder(chain, joints, q[0]), kdl_ref::ToChainOrder(chain, joints, dq[0])),
      KDL::JntArrayVel(kdl_ref::ToChainOrder(chain, joints, q[1]), kdl_ref::ToChainOrder(chain, joints, dq[1]))};
  KDL::ChainFkSolverVel_recursive fk(chain);
  KDL::ChainJntToJacSolver jac_solver(chain);
  KDL::ChainJntToJacDotSolver jacdot_solver(chain);
  KDL::ChainDynParam dyn(chain, KDL::Vector(gravity.x(), gravity.y(), gravity.z()));
  // One entry per segment, as the vector form of JntToCart requires. Fixed joints add segments but
  // not joints, so this size can exceed that of the arrays below.
  std::vector<KDL::FrameVel> frames(chain.getNrOfSegments());
  KDL::Jacobian jac(chain.getNrOfJoints()), jdot(chain.getNrOfJoints());
  KDL::JntSpaceInertiaMatrix mass(chain.getNrOfJoints());
  KDL::JntArray tau(chain.getNrOfJoints());

  // Poses and velocities of every segment in one pass: what Update and T give.
  std::printf("kdl_update_T_us: %.4f\n", MeanMicros(kFast, [&](int i) {
                fk.JntToCart(state[i & 1], frames);
                // The x of the segment's position, the counterpart of T(l)(0, 3).
                for (const KDL::FrameVel& f : frames) g_sink = g_sink + f.p.p.x();
              }));
  std::printf("kdl_J_us: %.4f\n", MeanMicros(kSlow, [&](int) {
                jac_solver.JntToJac(state[0].q, jac);
                g_sink = g_sink + jac(0, 0);
              }));
  std::printf("kdl_dJ_us: %.4f\n", MeanMicros(kSlow, [&](int) {
                jacdot_solver.JntToJacDot(state[0], jdot);
                g_sink = g_sink + jdot(0, 0);
              }));
  std::printf("kdl_M_us: %.4f\n", MeanMicros(kSlow, [&](int) {
                dyn.JntToMass(state[0].q, mass);
                g_sink = g_sink + mass(0, 0);
              }));
  std::printf("kdl_g_us: %.4f\n", MeanMicros(kSlow, [&](int) {
                dyn.JntToGravity(state[0].q, tau);
                g_sink = g_sink + tau(0);
              }));
  // Reuses tau, which JntToCoriolis overwrites; gravity is not part of this result.
  std::printf("kdl_c_us: %.4f\n", MeanMicros(kSlow, [&](int) {
                dyn.JntToCoriolis(state[0].q, state[0].qdot, tau);
                g_sink = g_sink + tau(0);
              }));
  return 0;
}
