// Joint-space teleoperation of two simulated arms: a leader and a follower,
// both hosted in this process by the simulated control box, coupled by
// JointTeleopLAN. A scripted hand guides the leader and the follower tracks
// it; once a second the program prints the leader-follower joint error and
// the commands each simulated box received, then a summary. Exit code 0: the
// leader swayed and the follower followed it (each joint within a quarter
// of the hand's sway of the leader's on average, and swaying with it); 1
// otherwise.
//
//   joint_teleop_lan [seconds, default 10]
//
// Steps, as with real robots: construct JointTeleopLAN with the two serial
// numbers (connects both), Init (enables them and zeroes their force-torque
// sensors), SyncPose (moves the follower to the leader's posture), Activate
// (couples the pair), Start (real-time joint impedance mode and the 1 ms
// loop), Stop. The loop needs SCHED_FIFO and locked memory (root, or
// CAP_SYS_NICE and CAP_IPC_LOCK).

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_box.h"
#include "usage.h"
#include "teleop/joint_teleop_lan.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.141592653589793;
constexpr double kSway = 0.2;  // rad, the hand's sway of each joint

// The hand: every joint sways around the start posture, 0.2 rad at 0.25 Hz.
std::vector<double> HandPath(const std::vector<double>& start, double t) {
  std::vector<double> q = start;
  const double ramp = std::min(1.0, t / 2.0);  // takes hold gently
  for (std::size_t j = 0; j < q.size(); ++j) {
    q[j] += ramp * kSway * std::sin(2.0 * kPi * 0.25 * t + 0.5 * static_cast<double>(j));
  }
  return q;
}

// The largest joint difference between two postures.
double JointError(const std::vector<double>& qa, const std::vector<double>& qb) {
  double e = 0.0;
  for (std::size_t j = 0; j < qa.size() && j < qb.size(); ++j) {
    e = std::max(e, std::fabs(qa[j] - qb[j]));
  }
  return e;
}

int Run(double seconds) {
  const std::string id = std::to_string(getpid());
  const std::string leader_sn = "Tolva4-L" + id, follower_sn = "Tolva4-F" + id;
  spdlog::set_level(spdlog::level::warn);  // the box's own progress lines
  std::printf("Starting the simulated control box with robots [%s] and [%s] ...\n",
              leader_sn.c_str(), follower_sn.c_str());
  oxbrin::sim::SimBox box;  // loopback only
  auto& leader = box.AddRobot(leader_sn);
  auto& follower = box.AddRobot(follower_sn);
  spdlog::set_level(spdlog::level::info);

  oxbrin::qev::JointTeleopLAN teleop({{leader_sn, follower_sn}}, {"127.0.0.1"});
  teleop.Init();
  teleop.SyncPose(0, {});  // the follower to the leader's posture
  teleop.Activate(0, true);
  teleop.Start();
  spdlog::set_level(spdlog::level::warn);

  const std::vector<double> start = teleop.robot_states(0).first.link_position;
  oxbrin::sim::SimHand hand;
  hand.joint_path = [start](double t) { return HandPath(start, t); };
  leader.StartHand(hand);
  std::printf("A hand guides the leader for %.0f s; the follower tracks it.\n\n", seconds);
  std::printf("  time   joint error (max over the second)   commands received: leader  follower\n");

  double worst = 0.0, sum = 0.0, leader_sway = 0.0, follower_sway = 0.0;
  uint64_t samples = 0;
  const auto t0 = Clock::now();
  auto leader_before = leader.command_stats().received;
  auto follower_before = follower.command_stats().received;
  for (int second = 1; second <= static_cast<int>(std::ceil(seconds)); ++second) {
    double worst_here = 0.0;
    const auto end = t0 + std::chrono::duration<double>(std::min<double>(second, seconds));
    while (Clock::now() < end) {
      const auto ql = leader.snapshot().q, qf = follower.snapshot().q;
      const double e = JointError(ql, qf);
      leader_sway = std::max(leader_sway, JointError(ql, start));
      follower_sway = std::max(follower_sway, JointError(qf, start));
      worst_here = std::max(worst_here, e);
      sum += e;
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worst = std::max(worst, worst_here);
    const auto l = leader.command_stats().received, f = follower.command_stats().received;
    std::printf("  %3d s  %.5f rad                          %6llu  %8llu\n", second, worst_here,
                static_cast<unsigned long long>(l - leader_before),
                static_cast<unsigned long long>(f - follower_before));
    std::fflush(stdout);
    leader_before = l;
    follower_before = f;
  }
  leader.StopHand();
  teleop.Stop();

  const auto ls = leader.command_stats(), fs = follower.command_stats();
  const double mean = samples ? sum / static_cast<double>(samples) : 0.0;
  // The follower followed when the leader swayed, the follower swayed with
  // it, and stayed well within the sway of it.
  const bool followed = samples > 0 && leader_sway >= 0.25 * kSway &&
                        follower_sway >= 0.5 * leader_sway && mean <= 0.25 * kSway;
  std::printf("\nSummary over %.1f s\n", seconds);
  std::printf("  sway from the start posture: leader %.5f rad, follower %.5f rad\n", leader_sway,
              follower_sway);
  std::printf("  leader-follower joint error: mean %.5f rad, max %.5f rad\n", mean, worst);
  std::printf("  commands received: leader %llu, follower %llu\n",
              static_cast<unsigned long long>(ls.received),
              static_cast<unsigned long long>(fs.received));
  std::printf("  late commands (timeliness failures): leader %llu, follower %llu\n",
              static_cast<unsigned long long>(ls.timeliness_failures),
              static_cast<unsigned long long>(fs.timeliness_failures));
  std::printf("  the follower followed the leader: %s\n", followed ? "yes" : "NO");
  return followed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] = "usage: joint_teleop_lan [seconds, 1..3600]\n";
  if (oxbrin_examples::PrintedHelp(argc, argv, kUsage)) return 0;
  double seconds = 10.0;
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(seconds >= 1.0 && seconds <= 3600.0)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  try {
    return Run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "joint_teleop_lan: %s\n", e.what());
    return 1;
  }
}
