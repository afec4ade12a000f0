// The transparent WAN client against simulated robots: construction
// refusals, lifecycle and settings checks, the follower following the leader
// across the link, the wall pushing back, the peer-sample checks, the delay
// supervision and its warnings, and a failed cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robot/wire.h"
#include "teleop/rt/state_freshness.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wait.h"
#include "step_time_util.h"
#include "wan_client_fixture.h"

namespace {

using oxbrin::qev::AxisLock;
using oxbrin::qev::CoordType;
using oxbrin::qev::Role;
using oxbrin::qev::ZeroFTSensor;
using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::TransparentWANClient;
using oxbrin::test::EpochMs;
using oxbrin::test::ExpectThrowText;
using oxbrin::test::FollowerWithTestPeer;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::LogCapture;
using oxbrin::test::LoopbackSite;
using oxbrin::test::SimRobots;
using oxbrin::test::WaitFor;
using oxbrin::test::WanPair;
using oxbrin::test::WanStepper;
using oxbrin::test::BodySnapshot;
using oxbrin::test::BodyTravel;
using oxbrin::test::ExpectSameBody;
using oxbrin::test::LawStep;
using oxbrin::test::Snap;
using oxbrin::test::StepTime;
namespace wire = oxbrin::wire;
using M = nyr::ExtCtrlMode;

const std::string kWan = "[oxbrin::qev::TransparentCartesianTeleopWAN]";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using oxbrin::test::TcpPosition;
using oxbrin::test::TcpComesToRest;

TEST(TransparentWanClient, ConstructionRefusalsAndLogLines) {
  const uint16_t port = FreeTcpPorts(2);
  const auto cfg = LoopbackSite(true, port);
  auto stream = std::make_shared<DataStreamOverWAN>(0, cfg);

  // Any role but leader or follower is refused before a robot is contacted
  // (these serial numbers have no robot: a connection attempt would wait).
  // (A contact would have failed first, with another text.)
  for (Role role : {Role::UNKNOWN, Role::LAN_TELEOP}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { TransparentWANClient c({"Tolva4s-none1", "Tolva4s-none2"}, 0, stream, role, cfg); },
        kWan + " Invalid role provided.");
  }

  SimRobots sims;
  std::string tolva, no_sensor;
  sims.Add("Tolva4s", &tolva);
  sims.Add("Tolva4", &no_sensor);  // the plain Tolva4 has no force-torque sensor
  spdlog::set_level(spdlog::level::warn);
  ExpectThrowText<std::logic_error>(
      [&] { TransparentWANClient c({tolva, no_sensor}, 0, stream, Role::WAN_TELEOP_FOLLOWER, cfg); },
      kWan + " A force-torque (FT) sensor is not installed on robot [" + no_sensor + "]");
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);  // the level it found
  spdlog::set_level(spdlog::level::info);

  // Pair 1 of a follower site that is a TCP client: its log names the
  // server's address with the port of pair 1.
  LogCapture log;
  TransparentWANClient c({no_sensor, tolva}, 1, stream, Role::WAN_TELEOP_FOLLOWER,
                         LoopbackSite(false, port));
  EXPECT_EQ(log.matching(kWan + " " + tolva + " | FOLLOWER | client | ID: 1").size(), 1u);
  EXPECT_EQ(log.matching(kWan + " Server IP:port 127.0.0.1:" + std::to_string(port + 1)).size(), 1u);
  EXPECT_EQ(log.matching(kWan + " Waiting for TCP connection with the other robot over internet ...")
                .size(),
            1u);
  EXPECT_EQ(c.local_robot_sn(), tolva);
  EXPECT_EQ(c.instance()->info().serial_number.empty(), false);
}

TEST(TransparentWanClient, LifecycleAndSettings) {
  WanPair p;
  TransparentWANClient& L = p.L();
  TransparentWANClient& F = p.F();
  const std::string start_error =
      "[oxbrin::qev::TransparentCartesianTeleopWAN::Start] Initialization sequence has not been "
      "triggered yet";
  const std::string engage_error =
      "[oxbrin::qev::TransparentCartesianTeleopWAN::Engage] Start has not been triggered yet";
  ExpectThrowText<std::logic_error>([&] { L.Start(); }, start_error);
  ExpectThrowText<std::logic_error>([&] { F.Engage(true); }, engage_error);  // running checked first
  double latency = -1.0;
  EXPECT_FALSE(L.CheckTeleopConnectionLatency(latency));
  EXPECT_EQ(latency, 0.0);

  // Latency limits: (0, 350], a number; a refused one leaves the old limit.
  const std::string lt = "[oxbrin::qev_client::TransparentWANClient::SetTeleopLatencyLimit]";
  struct LimitCase {
    double value;
    const char* error;  // null: accepted
  } limits[] = {
      {0.0, " threshold_ms must be positive."},
      {-5.0, " threshold_ms must be positive."},
      {-kInf, " threshold_ms must be positive."},
      {kNaN, " threshold_ms must be a number."},
      {350.5, " The threshold for maximum delay cannot exceed 350ms."},
      {kInf, " The threshold for maximum delay cannot exceed 350ms."},
      {350.0, nullptr},
      {DBL_EPSILON, nullptr},
      {120.0, nullptr},
  };
  for (const LimitCase& c : limits) {
    const double before = L.latency_limit_ms();
    if (c.error == nullptr) {
      EXPECT_NO_THROW(L.SetTeleopLatencyLimit(c.value));
      EXPECT_EQ(L.latency_limit_ms(), c.value);
    } else {
      ExpectThrowText<std::invalid_argument>([&] { L.SetTeleopLatencyLimit(c.value); },
                                             lt + c.error);
      EXPECT_EQ(L.latency_limit_ms(), before) << c.value;
    }
  }
  L.SetTeleopLatencyLimit(200.0);

  // Stiffness scales outside (0, 1], NaN included, are refused; the level ends at info.
  for (double scale : {0.0, -0.1, 1.5, kNaN, kInf}) {
    spdlog::set_level(spdlog::level::err);
    ExpectThrowText<std::invalid_argument>(
        [&] { F.SetLocalCartStiff(scale); },
        "[oxbrin::qev::TransparentCartesianTeleopWAN::SetLocalCartStiff] Input scale outside the "
        "valid range (0,1].");
    EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  }
  ExpectThrowText<std::logic_error>(
      [&] { F.SetNullSpacePosture(std::vector<double>(7, 0.0)); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::SetNullSpacePosture] Teleoperation control "
      "loop is not started yet");
  ExpectThrowText<std::logic_error>(
      [&] { F.SetMaxContactWrench({1, 1, 1, 1, 1, 1}); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::SetMaxContactWrench] Teleoperation control "
      "loop is not started yet");
  // Axis locks belong to the leader.
  ExpectThrowText<std::logic_error>(
      [&] { F.SetAxisLockCmd(AxisLock{}); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::SetAxisLockCmd] Current role: "
      "WAN_TELEOP_FOLLOWER, expected role: WAN_TELEOP_LEADER");
  ExpectThrowText<std::logic_error>(
      [&] { F.GetAxisLockState(); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::GetAxisLockState] Current role: "
      "WAN_TELEOP_FOLLOWER, expected role: WAN_TELEOP_LEADER");

  // Bring-up: real-time Cartesian mode, starting stiffness by role.
  L.Init(true, ZeroFTSensor::Enable);
  F.Init(true, ZeroFTSensor::Disable);
  EXPECT_TRUE(L.initialized());
  EXPECT_FALSE(L.running());
  const auto K = L.local_side().info.K_x_nominal;
  const auto kl = p.leader->snapshot().cartesian_stiffness;
  const auto kf = p.follower->snapshot().cartesian_stiffness;
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(kl[i], 0.75 * K[i], 1e-3 * K[i]);
    EXPECT_NEAR(kf[i], 0.2 * K[i], 1e-3 * K[i]);
  }
  EXPECT_EQ(p.leader->snapshot().ctrl_mode, wire::Value(M::RT_CARTESIAN_MOTION_FORCE));

  L.Start();
  F.Start();
  ExpectThrowText<std::logic_error>(
      [&] { F.Engage(true); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::Engage] Current role is not 'leader' !");
  ExpectThrowText<std::invalid_argument>(
      [&] { F.SetNullSpacePosture({0, kNaN, 0, 0, 0, 0, 0}); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::SetNullSpacePosture] Input joint positions "
      "must be finite");
  ExpectThrowText<std::invalid_argument>(
      [&] { F.SetMaxContactWrench({1, 1, kInf, 1, 1, 1}); },
      "[oxbrin::qev::TransparentCartesianTeleopWAN::SetMaxContactWrench] Input wrench must be "
      "finite");
  // The robot's own refusal comes back under the operation's tag.
  const std::string wrong_size = oxbrin::test::ThrownText<std::invalid_argument>(
      [&] { F.SetNullSpacePosture({0.1, 0.2}); });
  EXPECT_EQ(wrong_size.rfind("[oxbrin::qev::TransparentCartesianTeleopWAN::SetNullSpacePosture]", 0),
            0u)
      << wrong_size;
  F.SetLocalCartStiff(1.0);
  const auto kf1 = p.follower->snapshot().cartesian_stiffness;
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(kf1[i], K[i], 1e-3 * K[i]);

  AxisLock lock{};
  lock.coord = CoordType::WORLD;
  lock.lock_trans_axis = {false, false, true};
  L.SetAxisLockCmd(lock);
  EXPECT_EQ(L.GetAxisLockState().lock_trans_axis, lock.lock_trans_axis);

  // The leader's engagement survives Stop, Init and Start; Start needs a new Init.
  L.Engage(true);
  L.Stop();
  EXPECT_EQ(p.leader->snapshot().ctrl_mode, wire::Value(M::IDLE));
  ExpectThrowText<std::logic_error>([&] { L.Start(); }, start_error);
  L.Init(true, ZeroFTSensor::Disable);
  L.Start();
  EXPECT_TRUE(L.engaged());
  // Init on a running client: the robot is brought up again under a step
  // that no longer moves it; it ends initialized, not running.
  L.Init(true, ZeroFTSensor::Disable);
  EXPECT_TRUE(L.initialized());
  EXPECT_FALSE(L.running());
}

TEST(TransparentWanClient, TheFollowerFollowsAndTheWallPushesBack) {
  WanPair p;
  TransparentWANClient& L = p.L();
  TransparentWANClient& F = p.F();
  p.RunEngaged();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return p.follower->snapshot().motion_commands > 100; }, 5.0));

  // Both sites report a delay (its size is the machine's, not under test).
  // The delay is counted in whole milliseconds: on loopback most samples
  // count 0 and the average is above 0 only once a late one has counted,
  // and a stall past the limit empties the average; so each site is asked
  // until it reports one.
  double lat_l = -1.0, lat_f = -1.0;
  EXPECT_TRUE(WaitFor([&] { return L.CheckTeleopConnectionLatency(lat_l); }, 10.0));
  EXPECT_TRUE(WaitFor([&] { return F.CheckTeleopConnectionLatency(lat_f); }, 10.0));
  EXPECT_GT(lat_l, 0.0);
  EXPECT_GT(lat_f, 0.0);

  // The hand pushes the leader along world +y; the follower goes the same
  // way (waited for: a loaded machine's late steps delay it, not the path).
  const auto l0 = TcpPosition(*p.leader), f0 = TcpPosition(*p.follower);
  p.leader->ApplyExternalWrench({0, 8, 0, 0, 0, 0}, 0.4, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto l1 = TcpPosition(*p.leader);
  EXPECT_GT(l1[1] - l0[1], 0.005);
  std::array<double, 3> f1{};
  EXPECT_TRUE(WaitFor(
      [&] {
        f1 = TcpPosition(*p.follower);
        return f1[1] - f0[1] > 0.5 * (l1[1] - l0[1]);
      },
      10.0))
      << "the follower moved " << f1[1] - f0[1] << " m of the leader's " << l1[1] - l0[1];
  EXPECT_TRUE(TcpComesToRest(*p.follower));
  f1 = TcpPosition(*p.follower);
  EXPECT_NEAR(f1[0] - f0[0], 0.0, 0.003);
  EXPECT_NEAR(f1[2] - f0[2], 0.0, 0.003);

  // A wall 10 mm beyond the follower along +y; the operator keeps pushing.
  oxbrin::sim::SimWall wall;
  wall.point = {f1[0], f1[1] + 0.01, f1[2]};
  wall.normal = {0, -1, 0};
  p.follower->SetWall(wall);
  p.leader->ApplyExternalWrench({0, 6, 0, 0, 0, 0}, kInf, true);
  ASSERT_TRUE(WaitFor([&] { return p.follower->snapshot().wall_depth > 0.0; }, 3.0));
  // The contact, fed back, balances the push: the leader comes to rest
  // (waited for: a loaded machine's late steps make it take longer).
  double moved = 0.0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto l2 = TcpPosition(*p.leader);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        moved = std::fabs(TcpPosition(*p.leader)[1] - l2[1]);
        return moved < 0.002;
      },
      30.0))
      << "the leader still moves toward the wall: " << moved << " m in 0.3 s";
  // Over the next second the leader feels the contact in every step whose
  // newest follower sample is within the age a peer's wrench applies (a late
  // step at the follower's site once sent a zero that took it away), and
  // keeps its place against it.
  struct Felt {
    int steps = 0, lost = 0, aged = 0;
    double weakest = -1e9;
  };
  std::mutex felt_mutex;
  Felt felt;
  const double rest_y = TcpPosition(*p.leader)[1];
  double deepest_y = rest_y;
  p.leader_stepper->SetWatch([&](const TransparentWANClient& c, const StepTime& st) {
    std::lock_guard<std::mutex> lock(felt_mutex);
    ++felt.steps;
    const double fy = c.peer_wrench()[1];
    if (st.epoch_ms - c.peer_timestamp_ms() > oxbrin::qev_client::kMaxPeerWrenchAgeMs) {
      ++felt.aged;
    } else {
      felt.weakest = std::max(felt.weakest, fy);
      if (fy > -0.5) ++felt.lost;
    }
  });
  const auto window_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < window_end) {
    deepest_y = std::max(deepest_y, TcpPosition(*p.leader)[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  p.leader_stepper->SetWatch({});
  const double wall_force = p.follower->snapshot().wall_force[1];
  p.leader_stepper.reset();
  p.follower_stepper.reset();
  std::printf("window: %d leader steps, %d lost the contact, %d on an aged sample; weakest "
              "feedback %.2f N; leader moved %.3f mm toward the wall\n",
              felt.steps, felt.lost, felt.aged, felt.weakest, (deepest_y - rest_y) * 1e3);
  EXPECT_GT(felt.steps, 100);
  EXPECT_EQ(felt.lost, 0) << "steps in which the leader felt no contact";
  EXPECT_LT(wall_force, -2.0);
  EXPECT_LT(L.peer_wrench()[1], -2.0);  // the follower's contact, as the leader received it
  EXPECT_LT(L.vb_wrench()[1], 3.0);     // far below the 6 N push alone
}

TEST(TransparentWanClient, PeerSamplesAreCheckedBeforeTheyApply) {
  FollowerWithTestPeer t;
  TransparentWANClient& F = t.F();
  ASSERT_TRUE(t.StepUntil([&] { return F.data_stream()->peer_matched() && t.peer->peer_matched(); }));

  // A constructed follower already talks: zero wrench, no engage, a fresh stamp.
  // It is stepped meanwhile: its link repeats only a fresh sample, and a
  // loaded machine may take longer than that to carry the first one.
  ASSERT_TRUE(t.StepUntil([&] { return t.peer->received_count() > 0; }));
  const DataStreamOverWAN::Data* out = t.peer->SubDataFromTripleBuf();
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(out->engage());
  for (float v : out->effort_wrench()) EXPECT_EQ(v, 0.0f);
  EXPECT_NEAR(static_cast<double>(out->milliseconds_since_epoch()), EpochMs(), 1000.0);

  // A sound sample applies: wrench, engage flag, time stamp.
  int64_t ts = EpochMs();
  t.Send({1, 2, 3, 0.1f, 0.2f, 0.3f}, true, ts);
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_timestamp_ms() == ts; }));
  EXPECT_TRUE(F.engaged());
  EXPECT_DOUBLE_EQ(F.peer_wrench()[1], 2.0);
  EXPECT_NEAR(F.peer_wrench()[5], 0.3, 1e-6);
  // Fresh samples bring the delay average within the limit (the steps that
  // waited for the first one, however long a loaded machine took to carry
  // it, leave the average window as fresh ones come).
  double latency = 0.0;
  EXPECT_TRUE(t.StepUntil([&] {
    ts = EpochMs();
    t.Send({1, 2, 3, 0.1f, 0.2f, 0.3f}, true, ts);
    return F.CheckTeleopConnectionLatency(latency);
  })) << "delay average " << latency << " ms";
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_timestamp_ms() == ts; }));

  // Samples with a non-finite wrench or no time stamp are dropped whole.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad {
    std::array<float, 6> wrench;
    int64_t ms;
  } bad[] = {{{nan, 0, 0, 0, 0, 0}, EpochMs()}, {{0, 0, 0, 0, 0, -inf}, EpochMs()},
             {{4, 4, 4, 0, 0, 0}, 0}, {{4, 4, 4, 0, 0, 0}, -20}};
  uint64_t dropped = 0;
  for (const Bad& b : bad) {
    t.Send(b.wrench, false, b.ms);
    ASSERT_TRUE(t.StepUntil([&] { return F.dropped_peer_samples() == dropped + 1; }));
    ++dropped;
    EXPECT_EQ(F.peer_timestamp_ms(), ts);
    EXPECT_TRUE(F.engaged());  // the dropped sample's flag did not apply
    EXPECT_TRUE(std::isfinite(F.peer_wrench().norm()));
    EXPECT_TRUE(std::isfinite(F.vb_wrench().norm()));
  }

  // A wrench stamped more than 100 ms ago is not applied; the delay still counts.
  ts = EpochMs() - 150;
  t.Send({7, 7, 7, 0, 0, 0}, true, ts);
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_timestamp_ms() == ts; }));
  EXPECT_EQ(F.peer_wrench().norm(), 0.0);
  EXPECT_TRUE(F.engaged());
  ts = EpochMs();
  t.Send({5, 0, 0, 0, 0, 0}, true, ts);
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_timestamp_ms() == ts; }));
  EXPECT_DOUBLE_EQ(F.peer_wrench()[0], 5.0);

  // A silent peer: its last wrench stops pushing once it is 100 ms old, long
  // before the average delay reaches the limit (still engaged: the average
  // is below it).
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_wrench().norm() == 0.0; }));
  EXPECT_TRUE(F.engaged());

  // A slow link: an average above the limit disengages the follower, drops
  // the peer wrench and empties the average.
  ts = EpochMs() - 100000;
  t.Send({5, 0, 0, 0, 0, 0}, true, ts);
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_timestamp_ms() == ts; }));
  EXPECT_FALSE(F.engaged());
  EXPECT_EQ(F.peer_wrench().norm(), 0.0);
  EXPECT_FALSE(F.CheckTeleopConnectionLatency(latency));
  EXPECT_EQ(latency, 0.0);

  // A peer whose clock runs 10 s ahead: its samples never look old, but its
  // silence still takes its wrench away.
  ts = EpochMs() + 10000;
  t.Send({0, 6, 0, 0, 0, 0}, false, ts);
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_timestamp_ms() == ts; }));
  EXPECT_DOUBLE_EQ(F.peer_wrench()[1], 6.0);
  ASSERT_TRUE(t.StepUntil([&] { return F.peer_wrench().norm() == 0.0; }));
}

TEST(TransparentWanClient, TheDampingFollowsTheFollowersWrench) {
  // The leader takes the follower's wrench from the peer, the follower from
  // its own sensor: 22.5 + min(10 |F|, 45) N s/m and min(1 + 2.5 (|f_rep| +
  // 0.1 |F| + |M|), 41) Nm s/rad.
  struct Case {
    Role role;
    double force;  // N along world x: the peer's (leader) or on the arm (follower)
  } cases[] = {{Role::WAN_TELEOP_LEADER, 3.0},
               {Role::WAN_TELEOP_LEADER, 5.0},
               {Role::WAN_TELEOP_FOLLOWER, 3.0},
               {Role::WAN_TELEOP_FOLLOWER, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.role)) + " " + std::to_string(c.force));
    FollowerWithTestPeer t(c.role);
    TransparentWANClient& site = t.F();
    site.Init(true, ZeroFTSensor::Disable);
    site.Start();
    ASSERT_TRUE(t.StepUntil([&] { return t.peer->peer_matched() && site.data_stream()->peer_matched(); }));
    const bool leader = c.role == Role::WAN_TELEOP_LEADER;
    if (!leader) t.follower->ApplyExternalWrench({c.force, 0, 0, 0, 0, 0.2}, kInf, true);
    // A fresh peer sample every cycle until the step has used one.
    const float peer_force = leader ? static_cast<float>(c.force) : 0.0f;
    ASSERT_TRUE(t.StepUntil([&] {
      t.Send({peer_force, 0, 0, 0, 0, leader ? 0.2f : 0.0f}, false, EpochMs());
      return site.peer_timestamp_ms() != 0 &&
             (leader || site.local_side().ext_wrench.head<3>().norm() > 0.8 * c.force);
    }));
    ASSERT_TRUE(site.running());
    const auto& w = leader ? site.peer_wrench() : site.local_side().ext_wrench;
    const double Ff = w.head<3>().norm(), Mf = w.tail<3>().norm();
    EXPECT_NEAR(Ff, c.force, 0.2 * c.force);
    const auto& shared = *site.local_side().shared;
    EXPECT_NEAR(shared.trans_damping, 22.5 + std::min(10.0 * Ff, 45.0), 1e-9);
    EXPECT_GT(shared.rot_damping, 1.0 + 2.5 * (0.1 * Ff + Mf) - 1e-9);  // plus the repulsion
    EXPECT_LE(shared.rot_damping, 41.0);
  }
}

TEST(TransparentWanClient, BeforeThePeersFirstSampleItWaitsWithoutADelayFigure) {
  // A leader alone for 10000 cycles (10 s of its loop, on a scripted clock):
  // no sample, so no delay to report, only the wait, said once.
  FollowerWithTestPeer t(Role::WAN_TELEOP_LEADER);
  LogCapture log;
  const StepTime first = StepTime::Now();
  for (int i = 0; i < 10000; ++i) {
    t.F().Step(oxbrin::test::OnTimeStep(first, i));
  }
  EXPECT_TRUE(log.matching("TCP connection delay").empty());
  EXPECT_TRUE(log.matching("TCP disconnection").empty());
  const auto waiting = log.matching("waiting for the peer");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].first, spdlog::level::warn);
  EXPECT_NE(waiting[0].second.find("ID:0"), std::string::npos) << waiting[0].second;
}

TEST(TransparentWanClient, StepsOnTimeFollowTheBodyLawAndCatchUpStepsMoveNoBody) {
  // The peer pushes the engaged follower's body with a steady wrench, a
  // sample a period; the steps get their time from a scripted clock. Steps
  // on time, also those of a jittery loop (0.8 ms late, then on time 0.2 ms
  // after), move the body exactly as its law does for one period. The 300
  // steps that catch up on a 300 ms stall of this site's loop, run back to
  // back in 3 ms with the peer's newest sample just taken (it covers more
  // of the peer's time than that), move the body by no more than the 3 ms
  // they took and the first step's period.
  FollowerWithTestPeer t;
  TransparentWANClient& F = t.F();
  F.Init(true, ZeroFTSensor::Disable);
  F.Start();
  // Takes a fresh sample of the peer's held wrench: sent, carried, then
  // taken by a real-time step (`taken`), within 50 ms of its stamp. The test
  // is the peer, and silent in between: a step while a sample is on its way
  // would push the time since the last one into the delay average, which a
  // loaded machine's slow loopback drove past the latency limit (and the
  // follower disengaged). A sample that took longer is sent again.
  StepTime taken{};
  auto take_fresh = [&] {
    return WaitFor(
        [&] {
          const uint64_t n = F.data_stream()->received_count();
          const int64_t ts = EpochMs();
          t.Send({4, 0, 0, 0, 0, 0}, true, ts);
          if (!WaitFor([&] { return F.data_stream()->received_count() > n; }, 10.0)) return false;
          for (int i = 0; i < 10 && F.peer_timestamp_ms() != ts; ++i) {
            taken = StepTime::Now();
            F.Step(taken);
          }
          return F.peer_timestamp_ms() == ts && taken.epoch_ms - ts <= 50;
        },
        10.0);
  };
  ASSERT_TRUE(t.StepUntil([&] { return F.data_stream()->peer_matched() && t.peer->peer_matched(); }));
  ASSERT_TRUE(take_fresh());
  ASSERT_TRUE(F.engaged());

  // The scripted steps start a period after the sample was taken; each
  // takes the peer's next sample, a period of its time on.
  const StepTime first = oxbrin::test::OnTimeStep(taken, 1);
  const int64_t taken_stamp = F.peer_timestamp_ms();
  constexpr int kJittery = 60;
  for (int k = 0; k < kJittery; ++k) {
    const uint64_t n = F.data_stream()->received_count();
    t.Send({4, 0, 0, 0, 0, 0}, true, taken_stamp + 1 + k);
    ASSERT_TRUE(WaitFor([&] { return F.data_stream()->received_count() > n; }, 10.0));
    ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(F.local_side()));
    const BodySnapshot before = Snap(F.local_side());
    F.Step(oxbrin::test::JitteryStep(first, k));
    ASSERT_TRUE(F.running());
    ExpectSameBody(Snap(F.local_side()), LawStep(F.local_side(), before, F.vb_wrench()), "body");
    ASSERT_FALSE(HasFailure()) << "step " << k;
  }
  ASSERT_GT(F.peer_wrench()[0], 3.9) << "the peer's wrench applied throughout";

  // The scripted clock ran ahead of the real one: the real-time steps that
  // take the next sample come after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(kJittery + 20));
  ASSERT_TRUE(take_fresh());
  // The peer's next sample covers kMaxLeaderStepMs of its time: more than
  // the burst may integrate.
  const uint64_t received = F.data_stream()->received_count();
  t.Send({4, 0, 0, 0, 0, 0}, true,
         F.peer_timestamp_ms() + oxbrin::qev_client::kMaxLeaderStepMs);
  ASSERT_TRUE(WaitFor([&] { return F.data_stream()->received_count() > received; }, 10.0));
  // A stall: its time is not integrated (the real time since the last step
  // would be, were the steps closer together than a stall). It ends 20 ms
  // after the sample was taken, on states the box renewed meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(F.local_side()));
  const StepTime stall_end = oxbrin::test::OnTimeStep(taken, 20);
  const BodySnapshot before = Snap(F.local_side());
  const double period_travel = 1e-3 * before.vb.vel.norm();
  ASSERT_GT(period_travel, 1e-5) << "the wrench moves the body";
  for (int k = 0; k < 300; ++k) F.Step(oxbrin::test::CatchUpStep(stall_end, 300, k, 10000));
  ASSERT_TRUE(F.running());
  EXPECT_TRUE(F.engaged());
  EXPECT_GT(F.peer_wrench()[0], 3.9);
  // 1 + 3 periods, to half a period; the wrench speeds the body up a little.
  EXPECT_LE(BodyTravel(Snap(F.local_side()), before), 5 * period_travel);
}

// The travel (m) along world y of a body at rest with the parameters of
// `like` that integrates one period of each push (N along world y) in turn.
double LawTravel(const oxbrin::qev_client::RobotSide& like, const std::vector<double>& pushes) {
  oxbrin::qev_client::RobotSide ref;
  ref.shared = like.shared;
  ref.vb_params = like.vb_params;
  for (double push : pushes) oxbrin::qev_client::ComputeVBPos(ref, {0.0, push, 0.0});
  return ref.vb_states.pos[1];
}
// The same for `periods` periods of a push of `force` N.
double LawTravel(const oxbrin::qev_client::RobotSide& like, double force, int periods) {
  return LawTravel(like, std::vector<double>(static_cast<size_t>(periods), force));
}

TEST(TransparentWanClient, TheFollowersBodyMovesOnlyOverTheLeadersTime) {
  // The test is the leader: it pushes the engaged follower with 3 N along y
  // for 40 ms of its loop (a sample a period, stamped 5 ms before the
  // follower's step takes it), and then stands still; the follower is
  // stepped on a scripted clock, one sample carried and taken per step
  // where there is one. Whatever the link or the leader's loop does
  // meanwhile, the follower's body travels as far as the leader's own, which
  // integrated the push for 40 periods: it never runs on with an old wrench
  // (the follower held the last one for as long as the peer's age limit let
  // it, 100 ms: it ran 100 periods, 13 mm, beyond a leader that stood), nor
  // takes a sample of a past it has integrated for new (a late copy of a
  // pushing sample pushed it for 100 more periods); samples that a link held
  // up and delivers at once count for all the time they stand for, each
  // with its own wrench, and samples sent again (a leader's catch-up steps
  // after a stall, which integrate nothing) for none. Without samples for
  // 100 ms it says that it holds, once, and once that they came again.
  constexpr int kPush = 40;
  enum class Link {
    kOnTime,
    kLeaderStalled,
    kBursty,
    kHeldUp,
    kLateCopy,
    kSentAgain,
    kHeldUpMixed
  };
  struct Case {
    const char* what;
    Link link;
  } cases[] = {
      {"a sample a period", Link::kOnTime},
      {"the leader's loop stalls 300 ms as the push ends", Link::kLeaderStalled},
      {"the leader's samples come 30 ms on, 30 ms off (its sender starved)", Link::kBursty},
      {"the link holds 30 of the leader's samples up and delivers them at once", Link::kHeldUp},
      {"a late copy of a pushing sample comes after the leader stood", Link::kLateCopy},
      {"the leader's loop stalls 300 ms mid-push and its catch-up steps send its first "
       "sample after the stall 30 times more",
       Link::kSentAgain},
      {"the link holds up 20 samples of the leader standing and 10 of a new push, and "
       "delivers them at once",
       Link::kHeldUpMixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FollowerWithTestPeer t;
    TransparentWANClient& F = t.F();
    F.Init(true, ZeroFTSensor::Disable);
    F.Start();
    ASSERT_TRUE(
        t.StepUntil([&] { return F.data_stream()->peer_matched() && t.peer->peer_matched(); }));
    ASSERT_TRUE(t.StepUntil([&] {
      t.Send({0, 0, 0, 0, 0, 0}, true, EpochMs());
      return F.engaged();
    }));
    // Its steps take what leader time the engaging samples left.
    int drained = 0;
    ASSERT_TRUE(t.StepUntil([&] { return ++drained > 2 * oxbrin::qev_client::kMaxLeaderStepMs; }));
    // Engaging samples a loaded machine still carries land first: each
    // sample below is then the one its step waits for.
    ASSERT_TRUE(oxbrin::testwait::Settles(
        [&] { return static_cast<double>(F.data_stream()->received_count()); }, 0.2));
    LogCapture log;
    // (Its first sample comes more than kMaxLeaderStepMs after the last one
    // that engaged the follower: one period of it counts.)
    const StepTime first = oxbrin::test::OnTimeStep(StepTime::Now(), 20);
    // The leader's sample stamped at leader_ms (the leader's loop time,
    // from 0) with a push of `push` N, carried to the follower.
    auto carry = [&](int leader_ms, float push) {
      const uint64_t n = F.data_stream()->received_count();
      t.Send({0, push, 0, 0, 0, 0}, true, first.epoch_ms - 5 + leader_ms);
      ASSERT_TRUE(WaitFor([&] { return F.data_stream()->received_count() > n; }, 10.0));
    };
    // Step k of the follower, taking that sample when leader_ms >= 0.
    auto step = [&](int k, int leader_ms, float push) {
      if (leader_ms >= 0) carry(leader_ms, push);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(F.local_side()));
      F.Step(oxbrin::test::OnTimeStep(first, k));
      ASSERT_TRUE(F.running());
      ASSERT_TRUE(F.engaged());
    };
    const double y0 = F.local_side().vb_states.pos[1];
    int k = 0;
    switch (c.link) {
      case Link::kOnTime:
        for (; k < kPush + 100; ++k) step(k, k, k < kPush ? 3.0f : 0.0f);
        break;
      case Link::kLeaderStalled:
        // Its loop stands 300 ms, then runs on, the push gone.
        for (; k < kPush; ++k) step(k, k, 3.0f);
        for (; k < kPush + 300; ++k) step(k, -1, 0.0f);
        for (; k < kPush + 400; ++k) step(k, k, 0.0f);
        break;
      case Link::kBursty:
        // The push ends in a silence of 30 ms; the leader's samples of it
        // never come.
        for (; k < kPush; ++k) step(k, k < 30 ? k : -1, 3.0f);
        for (; k < kPush + 100; ++k) step(k, (k / 30) % 2 == 0 ? k : -1, 0.0f);
        break;
      case Link::kHeldUp:
        for (; k < 10; ++k) step(k, k, 3.0f);
        for (; k < kPush; ++k) step(k, -1, 3.0f);
        for (int ms = 10; ms < kPush; ++ms) carry(ms, 3.0f);
        for (; k < kPush + 100; ++k) step(k, k == kPush ? -1 : k, 0.0f);
        break;
      case Link::kLateCopy:
        for (; k < kPush + 20; ++k) step(k, k, k < kPush ? 3.0f : 0.0f);
        step(k++, kPush - 1, 3.0f);
        for (; k < kPush + 130; ++k) step(k, -1, 0.0f);
        break;
      case Link::kHeldUpMixed:
        for (; k < 10; ++k) step(k, k, 3.0f);
        for (; k < 40; ++k) step(k, -1, 0.0f);
        for (int ms = 10; ms < 40; ++ms) carry(ms, ms < 30 ? 0.0f : 3.0f);
        for (; k < 140; ++k) step(k, k == 40 ? -1 : k, 0.0f);
        break;
      case Link::kSentAgain: {
        // 20 periods of push, the stall, a period of push and its copies,
        // all carried before the follower's next step, then the rest of
        // the push on time.
        constexpr int kStall = 300, kBefore = 20, kAfter = kBefore + kStall;
        for (; k < kBefore; ++k) step(k, k, 3.0f);
        for (; k < kAfter; ++k) step(k, -1, 3.0f);
        for (int copy = 0; copy < 30; ++copy) carry(kAfter, 3.0f);
        for (; k < kAfter + kPush - kBefore; ++k) step(k, k, 3.0f);
        for (; k < kAfter + 100; ++k) step(k, k, 0.0f);
        break;
      }
    }
    if (HasFatalFailure()) return;
    const double travel = F.local_side().vb_states.pos[1] - y0;
    // The leader's pushes, a period each (the mixed batch's 20 of standing).
    std::vector<double> pushes(kPush, 3.0);
    if (c.link == Link::kHeldUpMixed) std::fill(pushes.begin() + 10, pushes.begin() + 30, 0.0);
    const double leaders = LawTravel(F.local_side(), pushes);
    ::testing::Test::RecordProperty(std::string("follower_beyond_leader_mm_") +
                                        std::to_string(static_cast<int>(c.link)),
                                    std::to_string((travel - leaders) * 1e3));
    std::printf("%s: the follower's body travelled %.2f mm, the leader's %.2f mm\n", c.what,
                travel * 1e3, leaders * 1e3);
    // The bursty leader's last 10 periods of push never came: the follower
    // falls short by them rather than guess.
    const double least = c.link == Link::kBursty ? LawTravel(F.local_side(), 3.0, 30) : leaders;
    EXPECT_LE(travel, leaders * 1.02) << "the follower ran on beyond its leader";
    EXPECT_GE(travel, least * 0.98);
    const std::string held = kWan + " No new data from the leader for 100 ms, ID:0";
    const std::string again = kWan + " New data from the leader again, ID:0";
    const std::size_t said =
        c.link == Link::kLeaderStalled || c.link == Link::kSentAgain ? 1u : 0u;
    EXPECT_EQ(log.matching(held).size(), c.link == Link::kLateCopy ? 1u : said);
    EXPECT_EQ(log.matching(again).size(), said);
  }
}

TEST(TransparentWanClient, AStepThatIntegratesNothingSendsTheLastWrenchAgain) {
  // A leader site pushed by a held force (scripted clock). What its steps
  // send is what the follower feels: a step that integrates nothing measures
  // nothing new and sends the wrench the last step that did measured, with
  // its stamp; never a zero the follower would take for a contact gone (a
  // late step sent one, and the leader, fed back nothing for a step, moved
  // 1.28 mm into the follower's wall on a loaded machine).
  //  - the steps that catch up on a 300 ms stall, run back to back: those
  //    that integrate the real time the burst takes measure anew, the others
  //    send the last measured wrench again; never a zero;
  //  - steps on their pace on states its box no longer renews: the last
  //    wrench for as long as a peer applies one (kMaxPeerWrenchAgeMs), then
  //    zero, stamped now. The silence is said once, naming the robot, and so
  //    is its end.
  using oxbrin::qev_client::kMaxPeerWrenchAgeMs;
  FollowerWithTestPeer t(Role::WAN_TELEOP_LEADER);
  TransparentWANClient& L = t.F();
  L.Init(true, ZeroFTSensor::Disable);
  L.Start();
  L.Engage(true);
  t.follower->ApplyExternalWrench({0, 3, 0, 0, 0, 0}, kInf, true);
  auto pushed = [&] { return std::fabs(L.tx_data().effort_wrench()[1]) > 2.0f; };
  ASSERT_TRUE(t.StepUntil(pushed)) << "the leader never measured the force";

  struct Sent {
    std::array<float, 6> wrench;
    int64_t stamp;
  };
  auto sent = [&] { return Sent{L.tx_data().effort_wrench(), L.tx_data().milliseconds_since_epoch()}; };
  auto zero = [](const Sent& s) {
    for (float v : s.wrench) {
      if (v != 0.0f) return false;
    }
    return true;
  };

  // The stall: the last step on time came 20 ms before its end, and the box
  // renewed its states meanwhile (a loaded machine's box may pause longer).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(L.local_side()));
  const StepTime stall_end = StepTime::Now();
  Sent prev = sent();
  int measured = 0, again = 0, zeros = 0;
  for (int k = 0; k < 300; ++k) {
    const StepTime st = oxbrin::test::CatchUpStep(stall_end, 300, k);
    L.Step(st);
    ASSERT_TRUE(L.running());
    const Sent now = sent();
    if (zero(now)) {
      ++zeros;
    } else if (k > 0 && now.wrench == prev.wrench && now.stamp == prev.stamp) {
      ++again;
    } else {
      ++measured;
      EXPECT_GT(std::fabs(now.wrench[1]), 2.0f) << "step " << k;
      EXPECT_EQ(now.stamp, st.epoch_ms) << "step " << k;
    }
    prev = now;
  }
  EXPECT_EQ(zeros, 0) << "steps of the burst that took the force away from the peer";
  EXPECT_GE(measured, 1);
  EXPECT_LE(measured, 1 + 15 + 1) << "the burst took 15 ms";
  EXPECT_GT(again, 250);

  // The silent box, the loop on its pace. A second after the last step: the
  // word on stale states comes at most once a second, and a loaded machine's
  // box may have paused before. The steps note which of them read the last
  // record the box renewed (one on its way when the box fell silent may land
  // while they run).
  constexpr int kSteps = 400;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(oxbrin::test::WaitForRenewedStates(L.local_side()));
  oxbrin::test::LogCapture log;
  t.follower->SilenceAll(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // states on their way land
  const StepTime first = StepTime::Now();
  int renewed = -1, last_measured = -1, first_zero = -1;
  auto record = L.local_side().states.server_time;
  prev = sent();
  for (int k = 0; k < kSteps; ++k) {
    const StepTime st = oxbrin::test::OnTimeStep(first, k);
    L.Step(st);
    ASSERT_TRUE(L.running());
    const auto read = L.local_side().states.server_time;
    if (!oxbrin::test::SameBoxTime(read, record)) renewed = k;
    record = read;
    const Sent now = sent();
    if (first_zero < 0 && zero(now)) first_zero = k;
    if (first_zero >= 0) {
      EXPECT_TRUE(zero(now)) << "step " << k;
      EXPECT_EQ(now.stamp, st.epoch_ms) << "step " << k;
    } else if (now.wrench == prev.wrench && now.stamp == prev.stamp) {
      // sent again
    } else {
      last_measured = k;
      EXPECT_EQ(now.stamp, st.epoch_ms) << "step " << k;
      EXPECT_GT(std::fabs(now.wrench[1]), 2.0f) << "step " << k;
    }
    prev = now;
  }
  // Fresh for kStateStaleNs after the last renewed record, then sent again
  // for as long as the peer applies it.
  using oxbrin::qev::rt::kNsPerMs;
  ASSERT_GE(renewed, 0) << "no step read the box's last states";
  EXPECT_EQ(last_measured, renewed + oxbrin::qev::rt::kStateStaleNs / kNsPerMs);
  EXPECT_EQ(first_zero - last_measured, kMaxPeerWrenchAgeMs + 1);
  const std::string named = "Robot [" + t.follower_sn + "] sends no new states";
  EXPECT_EQ(log.matching(named).size(), 1u);

  // The box speaks again (real time from here on: past the scripted steps).
  t.follower->SilenceAll(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(
      WaitFor([&] { return StepTime::Now().now_ns > first.now_ns + kSteps * kNsPerMs; }, 1.0));
  const std::string back = "Robot [" + t.follower_sn + "] sends new states again";
  EXPECT_TRUE(t.StepUntil([&] { return !log.matching(back).empty(); }));
  EXPECT_TRUE(t.StepUntil(pushed));
  EXPECT_EQ(log.matching(named).size(), 1u);
  EXPECT_EQ(log.matching(back).size(), 1u);
  for (const auto& line : log.matching("sends")) EXPECT_EQ(line.first, spdlog::level::warn);
}

TEST(TransparentWanClient, ALoopBehindItsPaceIntegratesTheRealTimeThatPassed) {
  // A held force pushes a leader site's arm; the steps get their time from
  // a scripted clock: a loop 3 ms behind its ticks that runs two a wake, and
  // one 5 ms behind that runs four. Over 600 ms of its clock the body
  // integrates 600 ms, to 5 %.
  struct Case {
    int behind_ms, ticks;
  };
  for (const Case& c : {Case{3, 2}, Case{5, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.behind_ms << " ms behind, " << c.ticks << " ticks a wake");
    FollowerWithTestPeer t(Role::WAN_TELEOP_LEADER);
    TransparentWANClient& L = t.F();
    L.Init(true, ZeroFTSensor::Disable);
    L.Start();
    t.follower->ApplyExternalWrench({0, 1, 0, 0, 0, 0}, kInf, true);
    ASSERT_TRUE(t.StepUntil([&] { return L.local_side().ext_wrench[1] > 0.5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    constexpr int kRunMs = 600;
    const int integrated = oxbrin::test::IntegratedWhileBehind(
        L.local_side(), [&](const StepTime& st) { L.Step(st); }, StepTime::Now(), c.behind_ms,
        c.ticks, kRunMs);
    std::printf("WAN, %d ms behind, %d ticks a wake: %d ms integrated in %d ms\n", c.behind_ms,
                c.ticks, integrated, kRunMs);
    EXPECT_TRUE(L.running());
    EXPECT_NEAR(integrated, kRunMs, 0.05 * kRunMs);
  }
}

TEST(TransparentWanClient, DelayWarningsAreRateLimited) {
  // The peer speaks once, a sample 10 s old, then never again: every later
  // cycle is over the limit. 4000 steps 1 ms apart on a scripted clock (4 s
  // of the loop, run as fast as possible) write each kind of line once a
  // second: 3 times after the line written while the sample was awaited
  // (4 if that line came over a millisecond before the first step).
  FollowerWithTestPeer t;
  ASSERT_TRUE(t.StepUntil([&] {
    t.Send({0, 0, 0, 0, 0, 0}, false, EpochMs() - 10000);
    return t.F().peer_timestamp_ms() != 0;
  }));
  LogCapture log;
  const StepTime first = StepTime::Now();
  for (int i = 0; i < 4000; ++i) {
    t.F().Step(oxbrin::test::OnTimeStep(first, i));
  }
  for (const char* line : {"TCP connection delay: ", "TCP disconnection, ID:0"}) {
    const std::size_t n = log.matching(line).size();
    EXPECT_GE(n, 3u) << line;
    EXPECT_LE(n, 4u) << line;
  }
  EXPECT_TRUE(log.matching("waiting for the peer").empty());
  EXPECT_FALSE(t.F().engaged());
}

TEST(TransparentWanClient, LosingTheLeaderDisengagesAndHoldsTheFollower) {
  WanPair p;
  TransparentWANClient& F = p.F();
  p.RunEngaged();
  if (HasFatalFailure()) return;

  // The operator pushes the leader steadily; the follower is on its way.
  p.leader->ApplyExternalWrench({0, 6, 0, 0, 0, 0}, kInf, true);
  const auto f0 = TcpPosition(*p.follower);
  ASSERT_TRUE(WaitFor([&] { return TcpPosition(*p.follower)[1] - f0[1] > 0.004; }, 5.0));

  // The leader's site ends (its process killed): no more samples.
  LogCapture log;
  p.leader_stepper.reset();
  p.leader_site.reset();
  // The last wrench stops pushing within about 100 ms; the follower stops
  // moving instead of being pushed on until the average crosses the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto f1 = TcpPosition(*p.follower);
  ASSERT_TRUE(WaitFor([&] { return !F.engaged(); }, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto f2 = TcpPosition(*p.follower);
  // (It may still be settling when f1 is taken, more so on a loaded machine
  // or in a sanitizer build's slower loop.)
  const double settle = kSanitizerBuild ? 0.015 : 0.006;
  EXPECT_LT(std::fabs(f2[1] - f1[1]), settle) << "the follower kept moving without its leader";
  // It holds: still commanded, still running, nothing wild.
  const uint64_t n = p.follower->snapshot().motion_commands;
  ASSERT_TRUE(WaitFor([&] { return p.follower->snapshot().motion_commands > n + 50; }, 2.0));
  EXPECT_TRUE(F.running());
  const auto cmd = p.follower->last_motion_command().cartesian_commands().pose();
  const auto now = TcpPosition(*p.follower);
  EXPECT_LT(std::hypot(cmd[0] - now[0], cmd[1] - now[1], cmd[2] - now[2]), 0.01);
  EXPECT_EQ(p.follower->snapshot().ctrl_mode, wire::Value(M::RT_CARTESIAN_MOTION_FORCE));
}

TEST(TransparentWanClient, FailedCyclesEndRunningWithAtMostOneWarningASecond) {
  FollowerWithTestPeer t;
  TransparentWANClient& F = t.F();
  F.Init(true, ZeroFTSensor::Disable);
  F.Start();
  LogCapture log;
  WanStepper s(F);
  ASSERT_TRUE(WaitFor([&] { return t.follower->snapshot().motion_commands > 50; }, 5.0));
  // The robot is switched to IDLE behind the client's back, three times in
  // quick succession: each time the next cycle fails and ends running.
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      F.Init(true, ZeroFTSensor::Disable);
      F.Start();
    }
    F.instance()->Stop();
    ASSERT_TRUE(WaitFor([&] { return !F.running(); }, 5.0));
    EXPECT_FALSE(F.initialized());
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const uint64_t n = t.follower->snapshot().motion_commands;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.follower->snapshot().motion_commands, n);  // nothing streamed once failed
  s.Stop();
  EXPECT_GE(log.matching(kWan + " Control mode mismatch.").size(), 1u);
  if (elapsed < std::chrono::milliseconds(900)) {
    EXPECT_EQ(log.matching(kWan + " Control mode mismatch.").size(), 1u);
    EXPECT_EQ(log.matching(kWan + " Please reinitialize and start again.").size(), 1u);
  }
}

}  // namespace
