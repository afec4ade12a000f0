// Wrench combination: the axis locks in each frame, the WAN roles, the LAN
// coupling (feedback scale, user force) and its damping adaptation.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "control_laws_fixture.h"
#include "teleop/client/wrench_combination.h"

namespace {

using namespace control_laws_test;
using oxbrin::qev::AxisLock;
using oxbrin::qev::CoordType;
using oxbrin::qev::Role;
using oxbrin::qev_client::ApplyAxisLock;
using oxbrin::qev_client::AxisLockCmd;
using oxbrin::qev_client::CombineLanForce;
using oxbrin::qev_client::CombineLanMoment;
using oxbrin::qev_client::CombineWanWrench;
using oxbrin::qev_client::LanCouplingInputs;
using oxbrin::qev_client::WrenchPart;
using V3 = Eigen::Vector3d;

// The flags run x, y, z, translation first and rotation second. Each field is set by name, so the
// helper does not depend on the order in which AxisLock declares them.
AxisLock Lock(CoordType coord, std::array<bool, 3> trans, std::array<bool, 3> ori) {
  AxisLock l{};
  l.coord = coord;
  l.lock_trans_axis = trans;
  l.lock_ori_axis = ori;
  return l;
}

// ApplyAxisLock adds the side's measured force or moment to s, then zeroes the locked axes of the
// chosen frame. For world z, (0.5, 0.5, 0.5) + (1, 2, 3) gives (1.5, 2.5, 3.5), and the lock
// leaves (1.5, 2.5, 0). A TCP lock takes the measurement from ext_wrench_tcp instead, and the
// result is turned back to the world.
TEST(AxisLock, LockedAxesCarryNoWrenchInTheirFrame) {
  TestSide t;
  t.side.ext_wrench << 1, 2, 3, 1, 1, 1;           // world frame
  t.side.ext_wrench_tcp << 0.2, 0.3, 0.4, 0, 0, 0;  // TCP frame, deliberately not R^T * world
  t.side.tcp_quat = Turn(M_PI / 2, {0, 0, 1});     // TCP x along world y, TCP y along world -x
  struct Case {
    const char* what;
    AxisLock lock;
    WrenchPart part;
    V3 s, expected;
  };
  // In the world cases every flag of the part not under test is set, so reading the rotation flags
  // for a force, or the reverse, would zero axes that must survive.
  const Case cases[] = {
      {"no frame: flags ignored", Lock(CoordType::UNKNOWN, {true, true, true}, {true, true, true}),
       WrenchPart::kForce, {0.5, 0.5, 0.5}, {1.5, 2.5, 3.5}},
      {"world z", Lock(CoordType::WORLD, {false, false, true}, {true, true, true}),
       WrenchPart::kForce, {0.5, 0.5, 0.5}, {1.5, 2.5, 0.0}},
      // s in the TCP frame is (2, -1, 3); plus (0.2, 0.3, 0.4), x zeroed:
      // (0, -0.7, 3.4) in the TCP frame is (0.7, 0, 3.4) in the world.
      {"TCP x", Lock(CoordType::TCP, {true, false, false}, {false, false, false}),
       WrenchPart::kForce, {1, 2, 3}, {0.7, 0.0, 3.4}},
      {"world rotation about x", Lock(CoordType::WORLD, {true, true, true}, {true, false, false}),
       WrenchPart::kMoment, {1, 0, 0}, {0.0, 1.0, 1.0}},
      // The TCP-frame moment is zero here: (1, 0, 0) world is (0, -1, 0) in
      // the TCP frame; locking TCP y leaves nothing.
      {"TCP rotation about y", Lock(CoordType::TCP, {false, false, false}, {false, true, false}),
       WrenchPart::kMoment, {1, 0, 0}, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const V3 got = ApplyAxisLock(c.lock, c.part, c.s, t.side);
    EXPECT_NEAR((got - c.expected).norm(), 0.0, 1e-12) << c.what << ": " << got.transpose();
  }
  // A locked world axis is exactly zero, not merely small.
  EXPECT_EQ(ApplyAxisLock(cases[1].lock, WrenchPart::kForce, {0.1, 0.2, 0.3}, t.side).z(), 0.0);
}

TEST(AxisLock, WanLeaderAppliesTheLockFollowerIgnoresItOtherRolesAreRefused) {
  TestSide t;
  t.side.ext_wrench << 1, 2, 3, 4, 5, 6;
  const AxisLock lock = Lock(CoordType::WORLD, {true, true, true}, {true, true, true});
  const V3 a(0.1, 0.2, 0.3), b(1, 1, 1);
  // All three axes are locked, so nothing of a, b or the measured force may remain, not even a
  // rounding residue.
  EXPECT_EQ(CombineWanWrench(Role::WAN_TELEOP_LEADER, lock, WrenchPart::kForce, a, b, t.side),
            V3::Zero());
  // With the same full lock the follower still gets the plain sum of a, b and its measured moment:
  // on x, 0.1 + 1 + 4 = 5.1.
  EXPECT_NEAR((CombineWanWrench(Role::WAN_TELEOP_FOLLOWER, lock, WrenchPart::kMoment, a, b, t.side) -
               V3(5.1, 6.2, 7.3)).norm(), 0.0, 1e-12);
  for (Role r : {Role::LAN_TELEOP, Role::UNKNOWN}) {
    try {
      CombineWanWrench(r, lock, WrenchPart::kForce, a, b, t.side);
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      // The whole text is compared, so the prefix and the RoleTypeStr entry at the role's enum
      // value are both fixed by this test.
      EXPECT_EQ(std::string(e.what()), "[oxbrin::qev::TransparentCartesianTeleopWAN] Invalid role:" +
                                           oxbrin::qev::RoleTypeStr[static_cast<int>(r)]);
    }
  }
}

// Before any Set, the command reads as no frame and no locked axis. The two flag patterns stored
// afterwards differ, so swapping translation and rotation would show.
TEST(AxisLock, CommandIsStoredWhole) {
  AxisLockCmd cmd;
  const AxisLock none = cmd.Get();
  EXPECT_EQ(none.coord, CoordType::UNKNOWN);
  EXPECT_EQ(none.lock_trans_axis, (std::array<bool, 3>{}));
  EXPECT_EQ(none.lock_ori_axis, (std::array<bool, 3>{}));
  cmd.Set(Lock(CoordType::TCP, {true, false, true}, {false, false, true}));
  const AxisLock got = cmd.Get();
  EXPECT_EQ(got.coord, CoordType::TCP);
  EXPECT_EQ(got.lock_trans_axis, (std::array<bool, 3>{true, false, true}));
  EXPECT_EQ(got.lock_ori_axis, (std::array<bool, 3>{false, false, true}));
}

// A LAN pair: the leader feels (0, 1, 0) N and (0, 0, 0.5) Nm; the follower
// (1, 0, 0) N and (0, 1, 0) Nm.
struct LanPair {
  TestSide leader{SideKind::kLanLeader};
  TestSide follower{SideKind::kLanFollower};
  LanPair() {
    // Both sides write their damping to the leader's shared state, which is where the accessors
    // below read it. The pointer refers into this very object, so a copied pair would still point
    // at the original's leader.
    follower.side.shared = &leader.shared;
    leader.side.ext_wrench << 0, 1, 0, 0, 0, 0.5;
    follower.side.ext_wrench << 1, 0, 0, 0, 1, 0;
  }
  double trans_damping() const { return leader.shared.trans_damping; }
  double rot_damping() const { return leader.shared.rot_damping; }
};

// The damping follows the coupling sum without the leader's own force: at 4.4 N on z it is 22.5 +
// 44 = 66.5, whereas counting the leader's 1 N on y would already reach the 67.5 cap. Engaged with
// 0.4 N of repulsion, the sum is 2 * (1, 0, 0) + (0.4, 0, 0) + (0, 0, 5), about 5.5 N, hence the
// cap. The user force drops out somewhere between 0.4 N and 0.6 N of repulsion.
TEST(LanCombination, ForceCouplingUserForceAndTranslationalDamping) {
  const AxisLock no_lock{};
  struct Case {
    const char* what;
    bool engaged;
    V3 f_rep;
    V3 expected;     // with the leader's own (0, 1, 0)
    double damping;  // 22.5 + 10 |sum|, at most 67.5
  };
  // Feedback scale 2, user force (0, 0, 5).
  const Case cases[] = {
      {"engaged, repulsion negligible: user force added", true, {0.4, 0, 0}, {2.4, 1, 5}, 67.5},
      {"engaged, repulsion 0.6 N: no user force", true, {0.6, 0, 0}, {2.6, 1, 0}, 22.5 + 26.0},
      {"not engaged: repulsion alone", false, {0.4, 0, 0}, {0.4, 1, 0}, 22.5 + 4.0},
      {"sum 4.4 N", false, {0, 0, 4.4}, {0, 1, 4.4}, 66.5},
      {"sum 4.5 N", false, {0, 0, 4.5}, {0, 1, 4.5}, 67.5},
      {"sum 10 N", false, {0, -10, 0}, {0, -9, 0}, 67.5},
  };
  for (const Case& c : cases) {
    // A fresh pair for each case, because the damping is kept in the shared state and would carry
    // over.
    LanPair p;
    LanCouplingInputs in;
    in.engaged = c.engaged;
    in.wrench_feedback_scale = 2.0;
    in.user_repulsive_force = V3(0, 0, 5);
    const V3 got = CombineLanForce(c.f_rep, in, no_lock, p.leader.side, p.follower.side);
    EXPECT_NEAR((got - c.expected).norm(), 0.0, 1e-12) << c.what;
    EXPECT_NEAR(p.trans_damping(), c.damping, 1e-12) << c.what;
  }
}

TEST(LanCombination, AJointTooFastOnEitherRobotRaisesTheDampingTo90) {
  for (bool leader_fast : {true, false}) {
    LanPair p;
    TestSide& fast = leader_fast ? p.leader : p.follower;
    // 1.12 rad/s is just above the elbow's 55 percent share of the 2 rad/s limit, 1.1 rad/s.
    fast.side.states.link_velocity[3] = 0.56 * 2.0;  // elbow joint A4
    CombineLanForce(V3(0.1, 0, 0), {}, AxisLock{}, p.leader.side, p.follower.side);
    // The 0.1 N force alone would give 22.5 + 1 = 23.5, so 90 can only come from the joint speed,
    // and it lies above the 67.5 cap of the force rule.
    EXPECT_EQ(p.trans_damping(), 90.0) << leader_fast;
  }
}

TEST(LanCombination, LockAppliesToTheCombinedForceWithTheLeadersFrame) {
  LanPair p;
  LanCouplingInputs in;
  in.engaged = true;
  const V3 got = CombineLanForce(V3(0, 0, 2), in,
                                 Lock(CoordType::WORLD, {true, false, true}, {false, false, false}),
                                 p.leader.side, p.follower.side);
  // The lock on x removes the follower's force whatever the default feedback scale is, and the
  // lock on z removes the repulsion. Only the leader's own 1 N on y is left, which shows that the
  // lock comes after the sum.
  EXPECT_EQ(got, V3(0, 1, 0));
}

TEST(LanCombination, MomentCouplingAndRotationalDamping) {
  {
    LanPair p;  // not engaged: |m_rep| 1, |f_rep| 2
    const V3 got =
        CombineLanMoment(V3(0, 1, 0), V3(2, 0, 0), {}, AxisLock{}, p.leader.side, p.follower.side);
    EXPECT_NEAR((got - V3(0, 1, 0.5)).norm(), 0.0, 1e-12);
    // 0.75 + 2.5 * (2 + 1): the repulsive force and the moment sum count alike, and the follower's
    // force is left out while not engaged.
    EXPECT_DOUBLE_EQ(p.rot_damping(), 8.25);
  }
  {
    LanPair p;  // large values stop at 40.75
    CombineLanMoment(V3(0, 3, 0), V3(20, 0, 0), {}, AxisLock{}, p.leader.side, p.follower.side);
    // Uncapped, this would be 0.75 + 2.5 * (20 + 3) = 58.25.
    EXPECT_EQ(p.rot_damping(), 40.75);
  }
  {
    LanPair p;  // engaged: the follower's moment scaled, its force unscaled in the damping
    LanCouplingInputs in;
    in.engaged = true;
    in.wrench_feedback_scale = 2.0;
    const V3 got = CombineLanMoment(V3(0, 0, 1), V3(2, 0, 0), in,
                                    Lock(CoordType::WORLD, {}, {false, false, true}),
                                    p.leader.side, p.follower.side);
    EXPECT_NEAR((got - V3(0, 2, 0)).norm(), 0.0, 1e-12);  // z locked
    const double sum = std::sqrt(2.0 * 2.0 + 1.0);         // |(0, 2, 1)|
    // About 11.59. The z moment counts here although z is locked in the result, so the damping is
    // taken before the lock. The leader's own 0.5 Nm is left out, and the follower's 1 N enters at
    // a tenth, without the feedback scale of 2.
    EXPECT_NEAR(p.rot_damping(), 0.75 + 2.5 * (2.0 + sum + 0.1 * 1.0), 1e-12);
  }
}

}  // namespace
