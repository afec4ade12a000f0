#pragma once
// Fixtures of the transparent WAN client tests: the two sites of one pair in
// this process, each with its own link end and its own simulated robot, and
// a follower site whose peer is the test itself (a bare link end).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "step_time_util.h"
#include "teleop/client/transparent_wan_client.h"
#include "teleop_test_util.h"
#include "wan_test_util.h"

namespace oxbrin {
namespace test {

using qev_client::DataStreamOverWAN;
using qev_client::TransparentWANClient;

// Steps the client every millisecond on a thread of its own, like the
// pair's task (late ticks run back to back with their own time). A watch
// runs after each step on the stepping thread, where it may read what the
// client shows for inspection.
class WanStepper {
 public:
  using Watch = std::function<void(const TransparentWANClient&, const qev::rt::StepTime&)>;
  explicit WanStepper(TransparentWANClient& client)
      : loop_([this, &client](const qev::rt::StepTime& t) {
          client.Step(t);
          std::lock_guard<std::mutex> lock(watch_mutex_);
          if (watch_) watch_(client, t);
        }) {}
  ~WanStepper() { Stop(); }
  void Stop() { loop_.Stop(); }
  // Holds the loop up for `ms` before its next step.
  void Hold(int ms) { loop_.Hold(ms); }
  TickLoop::HoldTimes last_hold() const { return loop_.last_hold(); }
  // Sets (or, empty, clears) the watch.
  void SetWatch(Watch watch) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watch_ = std::move(watch);
  }

 private:
  std::mutex watch_mutex_;
  Watch watch_;
  TickLoop loop_;  // last: its thread ends before the watch goes
};

// Milliseconds since the epoch, as the client stamps its samples.
inline int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One site: its link end and its client. Stops the client when it goes.
struct WanSite {
  std::shared_ptr<DataStreamOverWAN> stream;
  std::unique_ptr<TransparentWANClient> client;

  WanSite(const std::pair<std::string, std::string>& pair, qev::Role role, bool server,
          uint16_t port, unsigned int id = 0) {
    const qev::NetworkCfg cfg = LoopbackSite(server, port);
    stream = std::make_shared<DataStreamOverWAN>(id, cfg);
    client = std::make_unique<TransparentWANClient>(pair, id, stream, role, cfg);
  }
  ~WanSite() { Close(); }
  // Like the site's process ending: the client stops its robot, then the
  // link closes.
  void Close() {
    if (client) {
      try {
        client->Stop();
      } catch (const std::exception&) {
      }
    }
    client.reset();
    stream.reset();
  }
};

// Two simulated Tolva4s robots (force-torque sensor fitted) on one box, and
// the leader site (TCP server) and the follower site (TCP client) of their pair.
struct WanPair {
  SimRobots sims;
  std::string leader_sn, follower_sn;
  sim::SimRobot* leader = nullptr;
  sim::SimRobot* follower = nullptr;
  uint16_t port = FreeTcpPorts(1);
  std::unique_ptr<WanSite> leader_site, follower_site;

  WanPair() {
    leader = &sims.Add("Tolva4s", &leader_sn);
    follower = &sims.Add("Tolva4s", &follower_sn);
    leader_site = std::make_unique<WanSite>(std::make_pair(leader_sn, follower_sn),
                                            qev::Role::WAN_TELEOP_LEADER, true, port);
    follower_site = std::make_unique<WanSite>(std::make_pair(leader_sn, follower_sn),
                                              qev::Role::WAN_TELEOP_FOLLOWER, false, port);
  }
  ~WanPair() {
    leader_stepper.reset();
    follower_stepper.reset();
  }
  TransparentWANClient& L() { return *leader_site->client; }
  TransparentWANClient& F() { return *follower_site->client; }

  // Both sites initialised (no sensor zeroing), started and stepped; the
  // leader engages, and the flag reaches the follower.
  void RunEngaged() {
    L().Init(true, qev::ZeroFTSensor::Disable);
    F().Init(true, qev::ZeroFTSensor::Disable);
    L().Start();
    F().Start();
    leader_stepper = std::make_unique<WanStepper>(L());
    follower_stepper = std::make_unique<WanStepper>(F());
    L().Engage(true);
    ASSERT_TRUE(WaitFor([&] { return F().engaged(); }, 10.0)) << "the engage flag never arrived";
  }
  std::unique_ptr<WanStepper> leader_stepper, follower_stepper;
};

// One site (the follower's unless told otherwise) whose peer is a bare link
// end that the test writes to. The leader site is the TCP server.
struct FollowerWithTestPeer {
  SimRobots sims;
  std::string follower_sn;  // the site's robot, whatever its role
  sim::SimRobot* follower = nullptr;
  uint16_t port = FreeTcpPorts(1);
  std::shared_ptr<DataStreamOverWAN> peer;
  std::unique_ptr<WanSite> site;

  explicit FollowerWithTestPeer(qev::Role role = qev::Role::WAN_TELEOP_FOLLOWER) {
    const bool leader = role == qev::Role::WAN_TELEOP_LEADER;
    follower = &sims.Add("Tolva4s", &follower_sn);
    peer = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(!leader, port));
    const std::string none = "Tolva4s-none";
    site = std::make_unique<WanSite>(leader ? std::make_pair(follower_sn, none)
                                            : std::make_pair(none, follower_sn),
                                     role, leader, port);
  }
  ~FollowerWithTestPeer() { site.reset(); }
  TransparentWANClient& F() { return *site->client; }

  // Sends one leader sample.
  void Send(const std::array<float, 6>& wrench, bool engage, int64_t ms) {
    DataStreamOverWAN::Data d;
    d.effort_wrench() = wrench;
    d.engage(engage);
    d.milliseconds_since_epoch(ms);
    peer->WriteDataToTripleBufAndPub(d);
  }
  // Steps the client (about 1 ms apart) until pred holds; false after 10 s.
  template <typename P>
  bool StepUntil(P pred) {
    // A hang guard only (tests/common/wait.h): a loaded machine may be slow.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(static_cast<int>(oxbrin::testwait::kWaitBoundS));
    while (std::chrono::steady_clock::now() < end) {
      F().Step();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

}  // namespace test
}  // namespace oxbrin
