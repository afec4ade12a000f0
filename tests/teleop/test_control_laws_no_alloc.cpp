// The control laws run in every 1 ms step: one LAN cycle's worth of them must
// not touch the heap. This executable interposes malloc to count the
// allocations of the calling thread while a check is armed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "control_laws_fixture.h"
#include "teleop/client/guards.h"
#include "teleop/client/virtual_body.h"
#include "teleop/client/wrench_combination.h"

#include "tests/common/malloc_counter.h"

namespace {

using namespace control_laws_test;
namespace qc = oxbrin::qev_client;

// Runs 199 cycles of a coupled leader and follower on this thread. The engines, sides and
// parameters are built before the counter is armed, so their setup allocations stay out of the
// count.
TEST(ControlLawsRealtime, OneLanCycleDoesNotAllocate) {
#ifdef OXBRIN_NO_MALLOC_HOOK
  GTEST_SKIP() << "malloc cannot be interposed under a sanitizer";
#else
  // A count of zero proves nothing unless the hook really sees allocations, so the test stops here
  // if it does not.
  ASSERT_TRUE(AllocationsCounted());

  TestSide leader(SideKind::kLanLeader), follower(SideKind::kLanFollower);
  // Both sides now work on the leader's shared parameters. This has to come before
  // InitVBModelParams, which writes the damping there.
  follower.side.shared = &leader.shared;
  auto le = Tolva4Engine();
  auto fe = Tolva4Engine();
  qc::AttachEngine(leader.side, *le);
  qc::AttachEngine(follower.side, *fe);
  qc::InitVBModelParams(leader.side, 0.75);
  qc::InitVBModelParams(follower.side, 0.75);
  for (TestSide* t : {&leader, &follower}) {
    t->side.states.link_position = {0.1, -0.3, 0.2, 1.2, -0.1, 0.8, 0.3};
    t->side.states.tcp_pose = {0.5, 0.1, 0.4, 0, 1, 0, 0};
    // The leader reads the raw wrench and the follower the filtered one; equal values give both
    // the same load.
    t->side.states.ext_wrench_in_world_raw = {3, -2, 1, 0.5, 0.2, -0.1};
    t->side.states.ext_wrench_in_world = {3, -2, 1, 0.5, 0.2, -0.1};
    qc::DeriveStateQuantities(t->side);
    qc::ResetVBToTcp(t->side);
  }
  qc::AxisLockCmd lock_cmd;
  qc::Vector6d vb_wrench = qc::Vector6d::Zero();
  qc::LanCouplingInputs in;
  in.engaged = true;

  double sink = 0.0;
  // Nothing between arming and disarming is a gtest check, since a check could allocate on this
  // thread and be counted.
  g_allocations = 0;
  g_armed = true;
  for (int cycle = 1; cycle < 200; ++cycle) {
    for (TestSide* t : {&leader, &follower}) {
      qc::DeriveStateQuantities(t->side);
      qc::UpdateFK(t->side, t->side.states.link_position);
    }
    // Vector6d has a fixed size, so Eigen keeps these sums and the head and tail blocks inline,
    // without heap storage.
    const qc::Vector6d rep =
        qc::ComputeRepulsiveWrench(follower.side, false) + qc::ComputeRepulsiveWrench(leader.side, false);
    const oxbrin::qev::AxisLock lock = lock_cmd.Get();
    vb_wrench.head<3>() = qc::CombineLanForce(rep.head<3>(), in, lock, leader.side, follower.side);
    vb_wrench.tail<3>() =
        qc::CombineLanMoment(rep.tail<3>(), rep.head<3>(), in, lock, leader.side, follower.side);
    qc::JntLimitAvoidance(leader.side, vb_wrench, false);
    qc::JntLimitAvoidance(follower.side, vb_wrench, false, &leader.side);
    qc::ComputeTargetPose(leader.side, vb_wrench.head<3>(), vb_wrench.tail<3>());
    qc::ComputeTargetPose(follower.side, vb_wrench.head<3>(), vb_wrench.tail<3>());
    sink += leader.side.target_pose[0] + follower.side.target_pose[0];
  }
  g_armed = false;
  EXPECT_EQ(g_allocations, 0);
  // Reading the summed targets keeps the loop's results in use.
  EXPECT_NE(sink, 0.0);
#endif
}

}  // namespace
