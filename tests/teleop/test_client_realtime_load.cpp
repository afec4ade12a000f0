// What a box or a peer site must hear of this process on time (the robot
// client's heartbeat, a WAN link's samples) keeps coming while another
// process's low-priority real-time thread spins on the CPU of the threads
// that carry it. The client is made from an ordinary thread pinned to its
// own CPU (as a Python program makes it), the box or the peer on another;
// the spinning thread (tests/common/realtime_load.h) then holds the client's
// CPU. Ordinary threads there get only the kernel's leftover slice at the
// end of each second, and a thread at the lowest priorities nothing: a
// heartbeat carried by either reaches the box in bursts a second apart, a
// sample not at all.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../middleware/wan_test_util.h"
#include "robot/robot.h"
#include "robot_test_util.h"
#include "sim/sim_box.h"
#include "teleop/client/data_stream_over_wan.h"
#include "tests/common/realtime_load.h"
#include "wan_test_util.h"

namespace oxbrin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qev_client::DataStreamOverWAN;
using test::LowPriorityHog;
using test::PinTo;
using test::SetScheduling;

// How long the client's CPU is held, and how often the far side is asked
// what it heard.
constexpr auto kHeld = 2000ms;
constexpr auto kCheckEvery = 20ms;

// Two CPUs of this process (the client's, the far side's), or a skip.
struct Cpus {
  int client = -1, far = -1;
};
bool PickCpus(Cpus& cpus, std::string& why) {
  const std::vector<int> allowed = test::AllowedCpus();
  if (allowed.size() < 2) {
    why = "needs two CPUs, this process may use " + std::to_string(allowed.size());
    return false;
  }
  if (!test::FifoAllowed()) {
    why = "SCHED_FIFO is refused to this process";
    return false;
  }
  cpus.client = allowed[0];
  cpus.far = allowed[1];
  return true;
}

// Runs make on a new ordinary thread pinned to cpu, and waits for it.
template <typename Make>
void OnOrdinaryThread(int cpu, Make&& make) {
  std::thread([&] {
    ASSERT_TRUE(PinTo(cpu));
    ASSERT_TRUE(SetScheduling(SCHED_OTHER, 0));
    make();
  }).join();
}

// Holds `cpu` with the spinning thread for kHeld and calls heard() every
// kCheckEvery from a thread on `check_cpu` once the hold has begun; the
// checks at which heard() was false, and the checks made.
template <typename Heard>
std::pair<int, int> ChecksWhileHeld(int cpu, int check_cpu, Heard&& heard) {
  int failed = 0, made = 0;
  std::thread([&] {
    // Real-time above the hog, so that the checks come on time on a busy machine.
    ASSERT_TRUE(PinTo(check_cpu));
    SetScheduling(SCHED_FIFO, sched_get_priority_min(SCHED_FIFO) + 2);
    LowPriorityHog hog(cpu, kHeld);
    ASSERT_TRUE(hog.held());
    const auto until = hog.until();
    std::this_thread::sleep_for(100ms);  // the spinning thread has the CPU
    while (Clock::now() + kCheckEvery < until) {
      std::this_thread::sleep_for(kCheckEvery);
      ++made;
      if (!heard()) ++failed;
    }
  }).join();
  return {failed, made};
}

// The box hears the robot client's heartbeat (every 50 ms) within 200 ms at
// every check: the monitor that writes it and the sending thread of its
// asynchronous writer both run above the lowest real-time priority.
TEST(ClientRealtimeLoad, TheBoxHearsTheRobotsHeartbeatWhileTheClientsCpuIsHeld) {
  Cpus cpus;
  std::string why;
  if (!PickCpus(cpus, why)) GTEST_SKIP() << why;
  const std::string serial = test::UniqueSerial("Tolva4");
  std::unique_ptr<sim::SimBox> box;
  OnOrdinaryThread(cpus.far, [&] {
    box = std::make_unique<sim::SimBox>();
    box->AddRobot(serial);
  });
  ASSERT_TRUE(box);
  const sim::SimRobot& arm = *box->robot(serial);
  std::unique_ptr<zul::Robot> robot;
  OnOrdinaryThread(cpus.client,
                   [&] { robot = std::make_unique<zul::Robot>(serial, test::kLoopback); });
  ASSERT_TRUE(robot);
  ASSERT_TRUE(arm.WaitForHeartbeat(10.0));

  const auto [missed, made] =
      ChecksWhileHeld(cpus.client, cpus.far, [&] { return arm.WaitForHeartbeat(0.0); });
  EXPECT_GT(made, 25);
  EXPECT_EQ(missed, 0) << "of " << made << " checks, " << missed
                       << " found no heartbeat heard in 200 ms";
  robot.reset();
  box.reset();
}

// The samples of a WAN link flow both ways, open or secured, while the CPU
// of one site's link is held: that site sends (its publisher thread and the
// sending thread) and receives (the DDS threads, and a secured link's TLS
// tunnel) at every check, within the 100 ms after which a peer gives up on
// the link. The steps that write the samples run on the far CPU, real-time,
// as a site's control loop does.
TEST(ClientRealtimeLoad, AWanLinksSamplesFlowBothWaysWhileOneSitesCpuIsHeld) {
  Cpus cpus;
  std::string why;
  if (!PickCpus(cpus, why)) GTEST_SKIP() << why;
  wantest::TempDir dir;
  wantest::MakeKeystore(dir.path() + "/ks", {"site_a", "site_b"});
  for (const bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "secured" : "open");
    // The check below judges the streams' pace.
    if (secured && *test::WhySecuredStreamsArePaceless() != '\0') {
      std::printf("secured: skipped, %s\n", test::WhySecuredStreamsArePaceless());
      continue;
    }
    const uint16_t port = test::FreeTcpPorts(1);
    std::unique_ptr<DataStreamOverWAN> held, far;
    OnOrdinaryThread(cpus.client, [&] {
      wantest::KeystoreVariable variable(secured ? dir.path() + "/ks/site_a" : "");
      held = std::make_unique<DataStreamOverWAN>(0, test::LoopbackSite(true, port));
    });
    OnOrdinaryThread(cpus.far, [&] {
      wantest::KeystoreVariable variable(secured ? dir.path() + "/ks/site_b" : "");
      far = std::make_unique<DataStreamOverWAN>(0, test::LoopbackSite(false, port));
    });
    ASSERT_TRUE(held && far);
    std::atomic<bool> stop{false};
    std::thread steps([&] {
      PinTo(cpus.far);
      SetScheduling(SCHED_FIFO, sched_get_priority_max(SCHED_FIFO) - 1);
      DataStreamOverWAN::Data d;
      while (!stop.load()) {
        held->WriteDataToTripleBufAndPub(d);
        far->WriteDataToTripleBufAndPub(d);
        std::this_thread::sleep_for(1ms);
      }
    });
    const bool flowing = mwtest::WaitFor(
        [&] { return held->received_count() > 100 && far->received_count() > 100; }, 60.0);
    std::pair<int, int> checks{0, 0};
    // What each side had received at the last five checks (100 ms).
    std::vector<std::pair<uint64_t, uint64_t>> window;
    if (flowing) {
      checks = ChecksWhileHeld(cpus.client, cpus.far, [&] {
        window.emplace_back(held->received_count(), far->received_count());
        if (window.size() <= 5) return true;
        window.erase(window.begin());
        return window.back().first > window.front().first &&
               window.back().second > window.front().second;
      });
    }
    stop = true;
    steps.join();
    EXPECT_TRUE(flowing) << "the link never carried samples both ways";
    EXPECT_GT(checks.second, 25);
    EXPECT_EQ(checks.first, 0) << "of " << checks.second << " checks, " << checks.first
                               << " found a side that had received nothing for 100 ms";
    held.reset();
    far.reset();
  }
}

}  // namespace
}  // namespace oxbrin
