// Update and T run in every 1 ms control step, and the dynamics queries have
// allocation-free forms: none of these may touch the heap.
// This executable interposes malloc to count the allocations of the calling
// thread while a check is armed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "model/rigid_body_model.h"
#include "model_fixtures.h"

#include "tests/common/malloc_counter.h"

namespace {

using oxbrin::zul_impl::RigidBodyModel;

TEST(ModelRealtime, UpdateTAndTheIntoFormsDoNotAllocate) {
#ifdef OXBRIN_NO_MALLOC_HOOK
  GTEST_SKIP() << "malloc cannot be interposed under a sanitizer";
#else
  // The hook itself must see allocations, or the check proves nothing.
  g_armed = true;
  std::vector<double>* probe = new std::vector<double>(100);
  g_armed = false;
  delete probe;
  ASSERT_GT(g_allocations, 0);

  RigidBodyModel model(model_fixtures::ReadFile(model_fixtures::RobotsDir() + "/Tolva10-rail.urdf"),
                       model_fixtures::TurnedTool());
  const std::vector<double> q = {0.2, 0.1, -0.4, 0.3, -1.2, 0.5, 0.9, -0.3};
  const std::vector<double> dq = {0.1, 0.2, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8};
  const std::vector<std::string> links = {"link1", "link2", "link3", "link4", "link5",
                                          "link6", "link7", "flange", "tool"};
  double sink = 0.0;
  g_allocations = 0;
  g_armed = true;
  for (int i = 0; i < 100; ++i) {
    model.Update(q, dq);
    for (const std::string& l : links) sink += model.T(l)(0, 3);
  }
  g_armed = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_NE(sink, 0.0);

  // The dynamics queries' allocation-free forms fill the caller's storage
  // from the preallocated workspace.
  const std::size_t n = model.dof();
  Eigen::MatrixXd m(n, n), c(n, n), j(6, n);
  Eigen::VectorXd g(n), cf(n);
  const int tool = model.BodyIndex("tool");
  g_allocations = 0;
  g_armed = true;
  for (int i = 0; i < 10; ++i) {
    model.MassMatrixInto(m);
    model.CoriolisMatrixInto(c);
    model.GravityInto(g);
    model.CoriolisForceInto(cf);
    model.JacobianInto(tool, j);
    model.JacobianDotInto(tool, j);
  }
  g_armed = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_FALSE(c.isZero(0.0));
#endif
}

}  // namespace
