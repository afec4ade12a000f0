// TransparentCartesianTeleopWAN without scripted motion: construction and its
// refusals (pair count, network configuration, port range, role), an object
// without pairs, the index check of every indexed operation, and a leader
// site and a follower site in this process, linked over loopback TCP, through
// their lifecycle: texts, role checks, latency supervision, re-tagged setters,
// queries, fault clearing and destruction. Each case hosts its own simulated
// robots and uses its own free TCP ports.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "teleop/transparent_cartesian_teleop_wan.h"
#include "robot/wire.h"
#include "teleop_test_util.h"
#include "wan_test_util.h"

namespace {

using oxbrin::qev::AxisLock;
using oxbrin::qev::CoordType;
using oxbrin::qev::NetworkCfg;
using oxbrin::qev::Role;
using oxbrin::qev::TransparentCartesianTeleopWAN;
using oxbrin::qev::ZeroFTSensor;
using oxbrin::test::ExpectThrowText;
using oxbrin::test::kBanner;
using oxbrin::test::kExit;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::KitTexts;
using oxbrin::test::KitTextsAt;
using oxbrin::test::kLoopback;
using oxbrin::test::LogCapture;
using oxbrin::test::LoopbackSite;
using oxbrin::test::SimRobots;
using oxbrin::test::WaitFor;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace wire = oxbrin::wire;
using M = nyr::ExtCtrlMode;

const std::string kTag = "[oxbrin::qev::TransparentCartesianTeleopWAN]";
const std::string kStopped =
    "[oxbrin::qev::TransparentCartesianTeleopWAN::Stop] Teleoperation control loop has stopped";
const std::string kIndexError = kTag + " Input parameter [idx] is outside the valid range";

std::string Op(const std::string& op) {
  return "[oxbrin::qev::TransparentCartesianTeleopWAN::" + op + "]";
}

// Whether something accepts TCP connections on `port` of 127.0.0.1 (a bind
// test would also fail for a closed link's connections in TIME_WAIT).
bool Listening(uint16_t port) { return oxbrin::test::ConnectAndClose(port); }

// Every operation that takes a pair index, called with `idx`.
std::vector<std::pair<const char*, std::function<void()>>> IndexedOperations(
    TransparentCartesianTeleopWAN& t, unsigned int idx) {
  AxisLock lock{};
  return {
      {"stopped", [&t, idx] { t.stopped(idx); }},
      {"InitWithIdx", [&t, idx] { t.InitWithIdx(idx, true, ZeroFTSensor::Disable); }},
      {"StartWithIdx", [&t, idx] { t.StartWithIdx(idx); }},
      {"StopWithIdx", [&t, idx] { t.StopWithIdx(idx); }},
      {"Engage", [&t, idx] { t.Engage(idx, true); }},
      {"CheckTeleopConnectionLatency",
       [&t, idx] {
         double ms = 0.0;
         t.CheckTeleopConnectionLatency(idx, ms);
       }},
      {"SetTeleopLatencyLimit", [&t, idx] { t.SetTeleopLatencyLimit(idx, 100.0); }},
      {"SetAxisLockCmd", [&t, idx, lock] { t.SetAxisLockCmd(idx, lock); }},
      {"GetAxisLockState(out)", [&t, idx, lock]() mutable { t.GetAxisLockState(idx, lock); }},
      {"GetAxisLockState", [&t, idx] { t.GetAxisLockState(idx); }},
      {"instance", [&t, idx] { t.instance(idx); }},
      {"SetNullSpacePosture",
       [&t, idx] { t.SetNullSpacePosture(idx, std::vector<double>(7, 0.0)); }},
      {"SetMaxContactWrench",
       [&t, idx] {
         t.SetMaxContactWrench(idx, {10, 10, 10, 1, 1, 1});
       }},
      {"robot_states", [&t, idx] { t.robot_states(idx); }},
      {"fault", [&t, idx] { t.fault(idx); }},
      {"digital_inputs", [&t, idx] { t.digital_inputs(idx); }},
  };
}

TEST(TransparentCartesianTeleopWan, RefusalsBeforeAnyLinkOpens) {
  // No robot answers to these serial numbers and nothing listens: a link or
  // a connection attempt would show as seconds or as a held port.
  const uint16_t port = FreeTcpPorts(1);
  const Pairs three = {{"Tolva4s-TTW0901", "Tolva4s-TTW0902"},
                       {"Tolva4s-TTW0903", "Tolva4s-TTW0904"},
                       {"Tolva4s-TTW0905", "Tolva4s-TTW0906"}};
  const Pairs two(three.begin(), three.begin() + 2);
  NetworkCfg bad_wan = LoopbackSite(true, port);
  bad_wan.wan_interface_whitelist = {"127.0.0.256"};
  NetworkCfg no_address = LoopbackSite(true, port);
  no_address.public_ipv4_address.clear();
  struct Case {
    const char* name;
    Pairs pairs;
    NetworkCfg cfg;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"three pairs", three, LoopbackSite(true, port),
       kTag + " size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2"},
      {"wan whitelist", two, bad_wan, kTag + " Invalid IPv4 address in wan_interface_whitelist."},
      {"no public address (the default)", two, no_address, kTag + " Invalid public IPv4 address."},
      {"port 0", two, LoopbackSite(true, 0), kTag + " Invalid listening_port."},
      // The second pair's port would be 65536: refused before pair 0's link.
      {"port beyond the range", two, LoopbackSite(true, 65535),
       kTag + " listening_port + pair index (65536) is outside the TCP port range 1-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ExpectThrowText<std::invalid_argument>(
        [&] { TransparentCartesianTeleopWAN t(c.pairs, Role::WAN_TELEOP_LEADER, c.cfg); }, c.text);
    ASSERT_FALSE(KitTexts(log).empty());
    EXPECT_EQ(KitTexts(log).front(), kBanner);
    // A link's node warns that it is unauthenticated (no keystore in tests).
    EXPECT_TRUE(log.matching("unauthenticated").empty()) << "a link was opened";
    EXPECT_TRUE(log.matching("Server IP").empty());
  }
  EXPECT_FALSE(Listening(port));
}

TEST(TransparentCartesianTeleopWan, AWrongRoleClosesTheLinkAgain) {
  SKIP_WITHOUT_SCHEDULER();
  const uint16_t port = FreeTcpPorts(1);
  for (Role role : {Role::LAN_TELEOP, Role::UNKNOWN}) {
    SCOPED_TRACE(static_cast<int>(role));
    LogCapture log;
    ExpectThrowText<std::invalid_argument>(
        [&] {
          TransparentCartesianTeleopWAN t({{"Tolva4s-TTW0911", "Tolva4s-TTW0912"}}, role,
                                          LoopbackSite(true, port));
        },
        kTag + " Invalid role provided.");
    EXPECT_EQ(log.matching("unauthenticated").size(), 1u) << "the link was opened first";
    EXPECT_TRUE(WaitFor([&] { return !Listening(port); }, 2.0)) << "the pair's link stays open";
  }
}

TEST(TransparentCartesianTeleopWan, AnObjectWithoutPairsRunsAnEmptyLoop) {
  SKIP_WITHOUT_SCHEDULER();
  LogCapture log;
  {
    // The configuration is not examined without a pair.
    TransparentCartesianTeleopWAN t({}, Role::UNKNOWN, NetworkCfg{});
    t.Init(true, ZeroFTSensor::Enable);
    t.Start();
    t.Stop();
    EXPECT_TRUE(t.ClearFault(0).empty());
    for (const auto& op : IndexedOperations(t, 0)) {
      SCOPED_TRACE(op.first);
      ExpectThrowText<std::invalid_argument>(op.second, kIndexError);
    }
  }
  EXPECT_EQ(KitTexts(log), (std::vector<std::string>{
                               kBanner,
                               Op("Init") + " Initialize all connected robots ...",
                               Op("Start") + " Teleoperation control loop has started",
                               kStopped,
                               kStopped,
                               kExit,
                           }));
}

// A leader site (TCP server) and a follower site (TCP client) of one pair,
// each with its own simulated robot.
class TransparentWanTwoSites : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SCHEDULER();
    leader_sim_ = &sims_.Add("Tolva4s", &leader_sn_);
    follower_sim_ = &sims_.Add("Tolva4s", &follower_sn_);
    port_ = FreeTcpPorts(1);
    const Pairs pairs{{leader_sn_, follower_sn_}};
    leader_ = std::make_unique<TransparentCartesianTeleopWAN>(pairs, Role::WAN_TELEOP_LEADER,
                                                              LoopbackSite(true, port_));
    follower_ = std::make_unique<TransparentCartesianTeleopWAN>(
        pairs, Role::WAN_TELEOP_FOLLOWER, LoopbackSite(false, port_));
  }

  SimRobots sims_;
  std::string leader_sn_, follower_sn_;
  oxbrin::sim::SimRobot* leader_sim_ = nullptr;
  oxbrin::sim::SimRobot* follower_sim_ = nullptr;
  uint16_t port_ = 0;
  std::unique_ptr<TransparentCartesianTeleopWAN> leader_, follower_;
};

TEST_F(TransparentWanTwoSites, LifecycleRolesAndChecks) {
  TransparentCartesianTeleopWAN& l = *leader_;
  TransparentCartesianTeleopWAN& f = *follower_;
  // Each site drives its own robot of the pair.
  EXPECT_EQ(l.instance(0)->info().serial_number, leader_sn_);
  EXPECT_EQ(f.instance(0)->info().serial_number, follower_sn_);
  EXPECT_EQ(l.instance(0), l.instance(0)) << "the same shared robot every time";
  EXPECT_TRUE(Listening(port_)) << "the leader site listens for its peer";

  for (const auto& op : IndexedOperations(l, 1)) {
    SCOPED_TRACE(op.first);
    ExpectThrowText<std::invalid_argument>(op.second, kIndexError);
  }
  EXPECT_TRUE(l.stopped(0));
  EXPECT_TRUE(f.stopped(0));

  // Out of sequence: the client's texts. Before Start the sequence error
  // comes before the role error, at either site.
  LogCapture log;
  for (TransparentCartesianTeleopWAN* site : {&l, &f}) {
    ExpectThrowText<std::logic_error>(
        [&] { site->Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");
    ExpectThrowText<std::logic_error>([&] { site->Engage(0, true); },
                                      Op("Engage") + " Start has not been triggered yet");
    ExpectThrowText<std::logic_error>(
        [&] { site->SetNullSpacePosture(0, std::vector<double>(7, 0.0)); },
        Op("SetNullSpacePosture") + " Teleoperation control loop is not started yet");
    ExpectThrowText<std::logic_error>(
        [&] {
          site->SetMaxContactWrench(0, {1, 1, 1, 1, 1, 1});
        },
        Op("SetMaxContactWrench") + " Teleoperation control loop is not started yet");
  }
  // Axis locks belong to the leader site.
  AxisLock lock{};
  lock.coord = CoordType::WORLD;
  lock.lock_trans_axis = {false, true, false};
  for (const auto& op : std::vector<std::pair<std::string, std::function<void()>>>{
           {"SetAxisLockCmd", [&] { f.SetAxisLockCmd(0, lock); }},
           {"GetAxisLockState", [&] { f.GetAxisLockState(0); }},
           {"GetAxisLockState", [&] {
              AxisLock out{};
              f.GetAxisLockState(0, out);
            }}}) {
    ExpectThrowText<std::logic_error>(
        op.second,
        Op(op.first) + " Current role: WAN_TELEOP_FOLLOWER, expected role: WAN_TELEOP_LEADER");
  }
  l.SetAxisLockCmd(0, lock);
  AxisLock back{};
  l.GetAxisLockState(0, back);
  EXPECT_EQ(back.coord, CoordType::WORLD);
  EXPECT_EQ(back.lock_trans_axis, lock.lock_trans_axis);
  EXPECT_EQ(l.GetAxisLockState(0).lock_trans_axis, lock.lock_trans_axis);
  l.SetAxisLockCmd(0, AxisLock{});
  EXPECT_TRUE(log.matching("Initialization sequence").empty()) << "errors are not logged";

  // The link is up from construction on: the peer's data arrive and carry a
  // delay figure (its size is the machine's, not this test's business).
  double ms = -1.0;
  ASSERT_TRUE(WaitFor(
      [&] {
        double a = 0.0;
        return l.CheckTeleopConnectionLatency(0, a) && f.CheckTeleopConnectionLatency(0, ms);
      },
      30.0))
      << "no data over the link";
  EXPECT_GT(ms, 0.0);

  // Latency limit: the ends of the range, and refusals that keep the limit.
  const std::string not_positive =
      "[oxbrin::qev_client::TransparentWANClient::SetTeleopLatencyLimit] threshold_ms must be "
      "positive.";
  const std::string too_large =
      "[oxbrin::qev_client::TransparentWANClient::SetTeleopLatencyLimit] The threshold for "
      "maximum delay cannot exceed 350ms.";
  f.SetTeleopLatencyLimit(0, 350.0);
  f.SetTeleopLatencyLimit(0, 2.220446049250313e-16);
  for (double bad : {0.0, -1.0}) {
    ExpectThrowText<std::invalid_argument>([&] { f.SetTeleopLatencyLimit(0, bad); },
                                           not_positive);
  }
  ExpectThrowText<std::invalid_argument>([&] { f.SetTeleopLatencyLimit(0, 350.0000001); },
                                         too_large);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(f.SetTeleopLatencyLimit(0, bad), std::invalid_argument);
  }
  // The limit stayed at the tiny value: the delay is no longer "connected".
  EXPECT_FALSE(f.CheckTeleopConnectionLatency(0, ms));
  f.SetTeleopLatencyLimit(0, 200.0);
  ASSERT_TRUE(WaitFor([&] { return f.CheckTeleopConnectionLatency(0, ms); }, 3.0));

  // Bring both sites up; the follower cannot engage, the leader can.
  log.clear();
  l.Init(true, ZeroFTSensor::Disable);
  f.InitWithIdx(0, true, ZeroFTSensor::Disable);
  EXPECT_EQ(log.matching(Op("Init") + " Initialize all connected robots ...").size(), 1u);
  EXPECT_EQ(log.matching(Op("Init") + " Initialize connected robot in pair index: 0").size(), 1u);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  log.clear();
  l.Start();
  f.StartWithIdx(0);
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info),
            (std::vector<std::string>{
                Op("Start") + " Teleoperation control loop has started",
                Op("Start") + " Teleoperation control loop has started, robot pair index: 0"}));
  EXPECT_FALSE(l.stopped(0));
  EXPECT_FALSE(f.stopped(0));
  ExpectThrowText<std::logic_error>([&] { f.Engage(0, true); },
                                    Op("Engage") + " Current role is not 'leader' !");
  l.Engage(0, true);
  ASSERT_TRUE(WaitFor(
      [&] {
        return leader_sim_->snapshot().motion_commands > 50 &&
               follower_sim_->snapshot().motion_commands > 50;
      },
      5.0));

  // Robot-layer errors of the two setters carry the setter's own tag.
  ExpectThrowText<std::invalid_argument>(
      [&] { f.SetNullSpacePosture(0, std::vector<double>(6, 0.0)); },
      Op("SetNullSpacePosture") + " Size of input vector [ref_positions] does not match robot DoF");
  ExpectThrowText<std::invalid_argument>(
      [&] {
        l.SetMaxContactWrench(0, {1, 1, -1, 1, 1, 1});
      },
      Op("SetMaxContactWrench") + " Input parameter [max_wrench] contains negative value");
  l.SetMaxContactWrench(0, {50, 50, 50, 5, 5, 5});

  // Queries reach the site's own robot.
  follower_sim_->SetDigitalInput(5, true);
  ASSERT_TRUE(WaitFor([&] { return f.digital_inputs(0)[5]; }, 3.0));
  EXPECT_FALSE(l.digital_inputs(0)[5]);
  const auto states = f.robot_states(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(states.tcp_pose[i], follower_sim_->snapshot().tcp_pose[i], 0.01);
  }
  EXPECT_FALSE(l.fault(0));
  follower_sim_->InjectFault(oxbrin::sim::SimFault::kMinor);
  ASSERT_TRUE(WaitFor([&] { return f.fault(0); }, 3.0));
  EXPECT_FALSE(l.fault(0));
  leader_sim_->ClearRequestLog();
  follower_sim_->ClearRequestLog();
  EXPECT_EQ(f.ClearFault(1), std::vector<bool>{true});
  EXPECT_EQ(l.ClearFault(1), std::vector<bool>{true});
  EXPECT_EQ(follower_sim_->request_count(wire::proc::kClearFault), 1u);
  EXPECT_EQ(leader_sim_->request_count(wire::proc::kClearFault), 1u);
  EXPECT_FALSE(f.fault(0));

  // Stop: no commands afterwards, the pair needs Init again.
  log.clear();
  l.StopWithIdx(0);
  EXPECT_TRUE(l.stopped(0));
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info),
            std::vector<std::string>{kStopped + ", robot pair index: 0"});
  EXPECT_EQ(leader_sim_->snapshot().ctrl_mode, wire::Value(M::IDLE));
  EXPECT_TRUE(oxbrin::test::StreamFallsSilent(*leader_sim_));
  ExpectThrowText<std::logic_error>(
      [&] { l.Start(); }, Op("Start") + " Initialization sequence has not been triggered yet");

  // Destroyed while the follower runs: it ends in IDLE, streams nothing after
  // the exit line, and its link is closed.
  log.clear();
  follower_.reset();
  EXPECT_EQ(KitTextsAt(log, spdlog::level::info), (std::vector<std::string>{kStopped, kExit}));
  EXPECT_TRUE(KitTextsAt(log, spdlog::level::err).empty());
  EXPECT_EQ(follower_sim_->snapshot().ctrl_mode, wire::Value(M::IDLE));
  const uint64_t last = follower_sim_->snapshot().motion_commands;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(follower_sim_->snapshot().motion_commands, last);
  leader_.reset();
  EXPECT_TRUE(WaitFor([&] { return !Listening(port_); }, 2.0)) << "the leader's link stays open";
}

}  // namespace
