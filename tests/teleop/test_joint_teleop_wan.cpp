// JointTeleopWAN without a running loop: construction and its failures, the
// order of calls and argument checks, the bounded wait for the peer in
// SyncPose, and how the link counts the peer's samples towards "connected".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "teleop/joint_teleop_wan.h"
#include "tests/common/sanitizer.h"
#include "joint_wan_test_util.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

using qev::JointTeleopWAN;
using qev::NetworkCfg;
using test::ExpectThrowText;
using test::FakePeer;
using test::LogCapture;
using test::LoopbackSite;
using test::WanSample;

const std::string kConnectedLine = "[oxbrin::qev::JointTeleopWAN] Connected to the remote robot";

// One site: a simulated arm and the object on a free port.
struct Site {
  test::SimRobots sims;
  std::string sn;
  sim::SimRobot* sim;
  uint16_t port = mwtest::FreeTcpPort();

  Site() { sim = &sims.Add("Tolva4", &sn); }
  std::unique_ptr<JointTeleopWAN> Make(bool server = true) {
    return std::make_unique<JointTeleopWAN>(sn, LoopbackSite(server, port));
  }
};

TEST(JointTeleopWAN, NetworkConfigIsCheckedBeforeAnythingIsCreated) {
  NetworkCfg bad_port = LoopbackSite(false, 7000);
  bad_port.listening_port = 65536;
  NetworkCfg both_lists = LoopbackSite(false, 7000);
  both_lists.wan_interface_whitelist = {"127.0.0.1", "wan.example"};
  both_lists.lan_interface_whitelist = {"lan.example"};
  const struct {
    NetworkCfg cfg;
    std::string text;
  } cases[] = {
      {NetworkCfg{}, "[oxbrin::qev::NetworkConfig] Invalid public IPv4 address."},
      {bad_port, "[oxbrin::qev::NetworkConfig] Invalid listening_port."},
      {both_lists, "[oxbrin::qev::NetworkConfig] Invalid IPv4 address in wan_interface_whitelist."},
  };
  for (const auto& c : cases) {
    // The serial number names no robot: a check that came too late would
    // fail on the robot instead.
    ExpectThrowText<std::invalid_argument>(
        [&] { JointTeleopWAN t(test::UniqueSerial("Tolva4"), c.cfg); }, c.text);
  }
}

TEST(JointTeleopWAN, ArmOfMoreThanSevenJointsIsRefused) {
  const uint16_t port = mwtest::FreeTcpPort();
  // An arm with an external axis has 8 joints, more than a sample carries:
  // refused once the robot is connected (the link, opened before, is
  // released with it).
  test::SimRobots sims;
  const std::string sn = test::UniqueSerial("Tolva4");
  sim::RobotDescription d = sim::DescriptionForSerial(sn);
  d.dof_e = 1;
  d.q_upper.insert(d.q_upper.begin(), 1.0);
  d.q_lower.insert(d.q_lower.begin(), -1.0);
  d.dq_limit.insert(d.dq_limit.begin(), 1.0);
  d.tau_limit.insert(d.tau_limit.begin(), 100.0);
  d.q_home.insert(d.q_home.begin(), 0.0);
  sims.Add(sn, d);
  const std::string text = test::ThrownText<std::exception>([&] {
    JointTeleopWAN t(sn, LoopbackSite(false, port));
  });
  EXPECT_EQ(text, "[oxbrin::qev::JointTeleopWAN] Robot [" + sn +
                      "] has 8 degrees of freedom; the link carries 1 to 7 joints");
}

TEST(JointTeleopWAN, CallsOutOfOrderAndBadArguments) {
  Site site;
  auto t = site.Make();
  EXPECT_EQ(t->DoF(), 7u);
  EXPECT_FALSE(t->activated());
  EXPECT_FALSE(t->peer_connected());

  ExpectThrowText<std::logic_error>(
      [&] { t->SyncPose(false, {}); },
      "[oxbrin::qev::JointTeleopWAN::SyncPose] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { t->Start(); },
      "[oxbrin::qev::JointTeleopWAN::Start] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { t->SetJointImpedance(std::vector<double>(7, 0.5), {}); },
      "[oxbrin::qev::JointTeleopWAN::SetJointImpedance] Teleoperation control loop is not started "
      "yet");

  const std::string inertia_size =
      "[oxbrin::qev::JointTeleopWAN::SetInertiaShaping] Size of input vector "
      "[shaped_joint_inertia] does not match robot DoF";
  const std::string inertia_range =
      "[oxbrin::qev::JointTeleopWAN::SetInertiaShaping] Input parameter [shaped_joint_inertia] "
      "contains value outside the valid range";
  std::vector<std::pair<bool, double>> shaping(7, {false, 0.0});
  t->SetInertiaShaping(shaping);  // disabled entries may hold anything
  ExpectThrowText<std::invalid_argument>([&] { t->SetInertiaShaping({{true, 1.0}}); },
                                         inertia_size);
  for (double bad : {0.0, -1.0, std::nan("")}) {
    shaping[3] = {true, bad};
    ExpectThrowText<std::invalid_argument>([&] { t->SetInertiaShaping(shaping); },
                                           inertia_range);
  }
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(t->SetPeerWaitTimeout(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(t->SetSoftLimit(std::nan("")), std::invalid_argument);
  t->SetSoftLimit(-5.0);
  t->Activate(true);  // any state
  EXPECT_TRUE(t->activated());
  t->Activate(false);

  t->Init();
  ExpectThrowText<std::logic_error>(
      [&] { t->Start(); }, "[oxbrin::qev::JointTeleopWAN::Start] Robot pose has not been synced yet");
  {
    LogCapture log;
    ExpectThrowText<std::invalid_argument>(
        [&] { t->SyncPose(false, {0.1, 0.2}); },
        "[oxbrin::qev::JointTeleopWAN::SyncPose] Size of input vector [sync_positions] does not "
        "match robot DoF");
    EXPECT_EQ(log.matching("[oxbrin::qev::JointTeleopWAN::SyncPose] Moving to specified joint "
                           "positions ...").size(),
              1u);
  }
  // Stop before any Start: the robot stops, no scheduler complains; after
  // it, Start needs Init again.
  t->Stop();
  ExpectThrowText<std::logic_error>(
      [&] { t->Start(); },
      "[oxbrin::qev::JointTeleopWAN::Start] Initialization sequence has not been triggered yet");
}

TEST(JointTeleopWAN, SyncPoseWaitsForThePeerWithABound) {
  Site site;
  auto t = site.Make();
  t->Init();

  // No peer at all: the bound passes.
  t->SetPeerWaitTimeout(0.6);
  const auto t0 = std::chrono::steady_clock::now();
  ExpectThrowText<std::runtime_error>(
      [&] { t->SyncPose(true, {}); },
      "[oxbrin::qev::JointTeleopWAN::SyncPose] No data from the remote robot within 0.6 s");
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.6);
  EXPECT_LT(waited, 5.0 * SanitizerTimeScale());

  // A peer that sends too few samples to count as connected: still bounded.
  {
    FakePeer peer(false, site.port);
    ASSERT_TRUE(peer.WaitMatched(test::LinkUpWaitS()));
    peer.Burst(WanSample(site.sim->description().q_home), 20);
    EXPECT_THROW(t->SyncPose(true, {}), std::runtime_error);
  }

  // The robot faults during a long wait: the wait ends at once.
  t->SetPeerWaitTimeout(600.0);
  std::thread fault([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    site.sim->InjectFault(sim::SimFault::kMinor);
  });
  const auto t1 = std::chrono::steady_clock::now();
  ExpectThrowText<std::runtime_error>(
      [&] { t->SyncPose(true, {}); },
      "[oxbrin::qev::JointTeleopWAN::SyncPose] Robot fault while waiting for the remote robot");
  fault.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(),
            60.0 * SanitizerTimeScale());  // against the 600 s wait
}

// Sends single samples until `done` holds; how many it took.
int SendUntil(FakePeer& peer, const test::WanData& d, const std::function<bool()>& done,
              int limit) {
  int n = 0;
  while (!done() && n < limit) {
    peer.Burst(d, 1);
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return n;
}

TEST(JointTeleopWAN, PeerCountsAsConnectedAfterFiftyValidSamplesOfItsOwn) {
  // Both peers serve (made first, see joint_wan_test_util.h); the objects
  // are clients.
  const uint16_t port_a = mwtest::FreeTcpPort(), port_b = mwtest::FreeTcpPort();
  FakePeer pa(true, port_a), pb(true, port_b);
  test::SimRobots sims;
  std::string sn_a, sn_b;
  sim::SimRobot& sim_a = sims.Add("Tolva4", &sn_a);
  sims.Add("Tolva4", &sn_b);
  auto ta = std::make_unique<JointTeleopWAN>(sn_a, LoopbackSite(false, port_a));
  ASSERT_TRUE(pa.WaitMatched(test::LinkUpWaitS()));
  const auto home = sim_a.description().q_home;
  std::vector<double> nan_q = home;
  nan_q[2] = std::nan("");
  test::WanData inf_vel = WanSample(home);
  inf_vel.velocities()[6] = std::numeric_limits<float>::infinity();
  {
    LogCapture log;
    // 30 valid, 60 with a non-finite value (dropped, not counted), 20 valid:
    // at most 50 counted.
    pa.Burst(WanSample(home), 30);
    pa.Burst(WanSample(nan_q), 30);
    pa.Burst(inf_vel, 30);
    pa.Burst(WanSample(home), 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(log.matching(kConnectedLine).empty());
    EXPECT_FALSE(ta->peer_connected());
    // A few more connect it (more than one only if the best-effort link lost
    // some), with one line; later samples log nothing.
    const int more = SendUntil(pa, WanSample(home), [&] { return !log.matching(kConnectedLine).empty(); }, 200);
    EXPECT_GE(more, 1);
    EXPECT_LT(more, 200);
    pa.Burst(WanSample(home), 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.matching(kConnectedLine).size(), 1u);
  }
  // A second object in this process counts its own peer's samples: ten are
  // not enough.
  auto tb = std::make_unique<JointTeleopWAN>(sn_b, LoopbackSite(false, port_b));
  LogCapture log;
  ASSERT_TRUE(pb.WaitMatched(test::LinkUpWaitS()));
  pb.Burst(WanSample(home), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(log.matching(kConnectedLine).empty());
  EXPECT_GE(SendUntil(pb, WanSample(home), [&] { return !log.matching(kConnectedLine).empty(); }, 200), 41);
}

}  // namespace
}  // namespace oxbrin
