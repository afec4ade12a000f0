// A control box runs on its own hardware, so what it hears of its client must
// not wait for the ordinary threads of the machine it shares in a test: a box
// whose receiving threads were ordinary ones heard its client in bursts
// whenever real-time load held its CPU, and the arms of a transparent pair
// then moved many times faster than on a quiet machine.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_box.h"
#include "sim_probe.h"
#include "tests/common/realtime_load.h"

namespace oxbrin {
namespace sim_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test::AllowedCpus;
using test::FifoAllowed;
using test::LowPriorityHog;
using test::PinTo;
using test::SetScheduling;

// Why the tests here cannot run in this process ("" when they can): each
// needs two CPUs and SCHED_FIFO.
std::string WhyNot(const std::vector<int>& cpus) {
  if (cpus.size() < 2) return "needs two CPUs, this process may use " + std::to_string(cpus.size());
  if (!FifoAllowed()) return "SCHED_FIFO is refused to this process";
  return "";
}

// A box with the robot `serial`, made from an ordinary thread pinned to
// `cpu` (as a Python program makes it); null if the thread could not be set
// up so.
std::unique_ptr<sim::SimBox> OrdinaryBox(int cpu, const std::string& serial) {
  std::unique_ptr<sim::SimBox> box;
  std::thread([&] {
    if (!PinTo(cpu) || !SetScheduling(SCHED_OTHER, 0)) return;
    box = std::make_unique<sim::SimBox>();
    box->AddRobot(serial);
  }).join();
  return box;
}

// The box is made from an ordinary thread on one CPU (as a Python program
// makes it), its client probe on another. A real-time thread of a low
// priority then holds the box's CPU for 1.5 s, so that ordinary threads there
// get only the kernel's leftover share (a slice at the end of each second).
// The client sends a heartbeat every 20 ms from its own CPU throughout; the
// box hears each within 200 ms.
TEST(SimBoxOrdinaryLoad, TheBoxHearsItsClientWhileItsCpuIsHeldFromOrdinaryThreads) {
  const std::vector<int> cpus = AllowedCpus();
  const std::string why = WhyNot(cpus);
  if (!why.empty()) GTEST_SKIP() << why;
  const int box_cpu = cpus[0], client_cpu = cpus[1];
  const std::string serial = "Tolva4-SIMOL" + std::to_string(::getpid());
  std::unique_ptr<sim::SimBox> box = OrdinaryBox(box_cpu, serial);
  ASSERT_TRUE(box);
  sim::SimRobot& robot = *box->robot(serial);

  // The client side: its own CPU, real-time, so that only the box's side is
  // under load.
  int missed = 0, sent = 0;
  std::thread client([&] {
    ASSERT_TRUE(PinTo(client_cpu));
    Probe probe(serial);
    ASSERT_TRUE(probe.WaitMatched(10.0));
    ASSERT_TRUE(SetScheduling(SCHED_FIFO, 1));
    probe.SendHeartbeat();
    ASSERT_TRUE(robot.WaitForHeartbeat(5.0));

    LowPriorityHog hog(box_cpu, 1500ms);
    ASSERT_TRUE(hog.held());
    const auto until = hog.until();
    std::this_thread::sleep_for(100ms);  // the hog has the CPU
    while (Clock::now() + 20ms < until) {
      probe.SendHeartbeat();
      ++sent;
      std::this_thread::sleep_for(20ms);
      if (!robot.WaitForHeartbeat(0.0)) ++missed;
    }
    SetScheduling(SCHED_OTHER, 0);
  });
  client.join();
  EXPECT_GT(sent, 40);
  EXPECT_EQ(missed, 0) << "of " << sent
                       << " checks, 20 ms after a heartbeat each, found none heard in 200 ms";
  box.reset();
}

// Ordinary threads that read the box through its test API (a test's, a
// Python program's) share the arm's lock with the tick. Two of them read it
// without pause on the box's CPU while a low-priority real-time thread holds
// that CPU for 3 s: a reader the load preempts while it holds the lock would,
// without priority inheritance, keep the tick from the arm until the kernel
// lets ordinary threads run again (close to a second). From another CPU, the
// box's published states are seen to advance at least every 200 ms.
TEST(SimBoxOrdinaryLoad, TheTickPublishesWhileAPreemptedReaderOfItsStateHoldsTheLock) {
  const std::vector<int> cpus = AllowedCpus();
  const std::string why = WhyNot(cpus);
  if (!why.empty()) GTEST_SKIP() << why;
  const int box_cpu = cpus[0], watch_cpu = cpus[1];
  const std::string serial = "Tolva4-SIMPI" + std::to_string(::getpid());
  std::unique_ptr<sim::SimBox> box = OrdinaryBox(box_cpu, serial);
  ASSERT_TRUE(box);
  sim::SimRobot& robot = *box->robot(serial);

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      if (!PinTo(box_cpu) || !SetScheduling(SCHED_OTHER, 0)) return;
      while (!stop.load()) {
        robot.snapshot();
        reads.fetch_add(1);
      }
    });
  }

  double worst_s = 0.0;
  int checks = 0;
  std::thread watch([&] {
    ASSERT_TRUE(PinTo(watch_cpu));
    ASSERT_TRUE(SetScheduling(SCHED_FIFO, sched_get_priority_min(SCHED_FIFO) + 10));
    LowPriorityHog hog(box_cpu, 3000ms);
    ASSERT_TRUE(hog.held());
    const auto until = hog.until();
    uint64_t last = robot.snapshot().states_published;
    auto last_change = Clock::now();
    while (Clock::now() + 20ms < until) {
      std::this_thread::sleep_for(20ms);
      const uint64_t n = robot.snapshot().states_published;
      const auto now = Clock::now();
      ++checks;
      if (n != last) {
        worst_s = std::max(worst_s, std::chrono::duration<double>(now - last_change).count());
        last = n;
        last_change = now;
      }
    }
    worst_s = std::max(worst_s, std::chrono::duration<double>(Clock::now() - last_change).count());
    SetScheduling(SCHED_OTHER, 0);
  });
  watch.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0) << "the readers never read the box";
  EXPECT_GT(checks, 50);
  EXPECT_LT(worst_s, 0.2) << "the box published no states for "
                          << static_cast<int>(worst_s * 1e3)
                          << " ms while its CPU was held";
  box.reset();
}

}  // namespace
}  // namespace sim_test
}  // namespace oxbrin
