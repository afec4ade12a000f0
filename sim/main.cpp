// oxbrin-sim: hosts simulated robot control boxes, one per serial number, so
// that the kit can be tried without robots.

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "robot/types.h"
#include "robot/wire.h"
#include "sim/sim_box.h"
#include "sim/sim_command_line.h"
#include "sim/sim_hand_scripts.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// Name of a safety-board state as the box reports it ("?" outside the table).
const char* SafetyName(int16_t s) {
  const auto it = oxbrin::zul::SafetyBoardStateStr.find(static_cast<nyr::SafetyBoardState>(s));
  return it == oxbrin::zul::SafetyBoardStateStr.end() ? "?" : it->second.c_str();
}

// The real-time modes, in which a scripted hand takes the arm.
bool RealtimeMode(uint16_t ctrl_mode) {
  using M = nyr::ExtCtrlMode;
  for (M m : {M::RT_JOINT_TORQUE, M::RT_JOINT_IMPEDANCE, M::RT_JOINT_POSITION,
              M::RT_CARTESIAN_MOTION_FORCE}) {
    if (ctrl_mode == oxbrin::wire::Value(m)) return true;
  }
  return false;
}

double Norm(const std::array<double, 3>& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Hosts the robots until SIGINT or SIGTERM: 0, or 1 when the box fails.
int Run(oxbrin::sim::SimCommandLine& cl) {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  try {
    oxbrin::sim::SimBox box(cl.box);
    for (const auto& sn : cl.serials) {
      oxbrin::sim::SimRobot& robot = box.AddRobot(sn);
      robot.SetTimelinessTolerance(cl.timeliness_tolerance_ms * 1e-3);
      auto wall = cl.walls.find(robot.serial_number());
      if (wall != cl.walls.end()) robot.SetWall(wall->second);
    }
    spdlog::info("[oxbrin-sim] Hosting {} robot(s) on DDS domain {}; Ctrl-C to stop",
                 cl.serials.size(), cl.box.domain_id);
    auto next_status = std::chrono::steady_clock::now();
    while (!g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Each scripted hand takes its robot when it enters a real-time mode,
      // from where the arm is, and lets go when it leaves.
      for (auto& kv : cl.hands) {
        oxbrin::sim::SimRobot* robot = box.robot(kv.first);
        const auto s = robot->snapshot();
        const bool rt = RealtimeMode(s.ctrl_mode);
        if (rt && !robot->hand_active()) {
          kv.second.stiffness = cl.hand_stiffness;
          robot->StartHand(oxbrin::sim::MakeScriptedHand(kv.second, s.q, s.tcp_pose));
        } else if (!rt && robot->hand_active()) {
          robot->StopHand();
        }
      }
      if (cl.status_period_s > 0.0 && std::chrono::steady_clock::now() >= next_status) {
        next_status += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(cl.status_period_s));
        for (const auto& sn : box.serial_numbers()) {
          const auto s = box.robot(sn)->snapshot();
          spdlog::info(
              "[oxbrin-sim] [{}] mode {}, safety board {}, system state {}, heartbeats {}, "
              "motion commands {}, timeliness failures {}{}{}{}",
              sn, oxbrin::sim::ModeName(s.ctrl_mode), SafetyName(s.safety_state), s.system_state,
              s.heartbeats, s.motion_commands, s.timeliness_failures,
              s.program_running ? ", program running" : "", s.hand_active ? ", hand on" : "",
              s.wall_depth > 0.0 ? fmt::format(", wall contact {:.1f} N", Norm(s.wall_force))
                                 : std::string());
        }
      }
    }
    spdlog::info("[oxbrin-sim] Stopping");
  } catch (const std::exception& e) {
    spdlog::error("[oxbrin-sim] {}", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

// Reads the command line, then hosts the robots: 0 after --help or a stop by
// signal, 2 when the command line is refused, 1 when the box fails.
int main(int argc, char** argv) {
  oxbrin::sim::SimCommandLineParse parse =
      oxbrin::sim::ParseSimCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (parse.outcome) {
    case oxbrin::sim::SimCommandLineParse::Outcome::kHelp:
      std::cout << oxbrin::sim::kSimUsage;
      return 0;
    case oxbrin::sim::SimCommandLineParse::Outcome::kRefused:
      std::cerr << "oxbrin-sim: " << parse.error << "\n";
      if (parse.show_usage) std::cerr << oxbrin::sim::kSimUsage;
      return 2;
    case oxbrin::sim::SimCommandLineParse::Outcome::kRun:
      break;
  }
  oxbrin::sim::SimCommandLine& cl = parse.options;
  spdlog::set_level(spdlog::level::from_str(cl.log_level));
  const std::string refusal = oxbrin::sim::CheckHostedRobots(cl);
  if (!refusal.empty()) {
    std::cerr << "oxbrin-sim: " << refusal << "\n";
    return 2;
  }
  return Run(cl);
}
