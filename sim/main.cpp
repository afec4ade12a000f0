// oxbrin-sim: hosts simulated robot control boxes, one per serial number, so
// that the kit can be tried without robots.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cmath>
#include <array>
#include <map>
#include <optional>
#include <set>

#include <spdlog/spdlog.h>

#include "robot/types.h"
#include "robot/wire.h"
#include "sim/sim_box.h"
#include "sim/sim_hand_scripts.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

const char* kUsage =
    "Usage: oxbrin-sim [options] SERIAL [SERIAL ...]\n"
    "\n"
    "Simulated robot control boxes on DDS, one per serial number (for example\n"
    "Tolva4-SIM0001 Tolva10-SIM0002). The model comes from the serial number's\n"
    "prefix. Robot clients reach them as they would reach real robots.\n"
    "\n"
    "Options:\n"
    "  --domain N          DDS domain id (default 10, must be below 233)\n"
    "  --whitelist IP      network interface to use, an IPv4 address; repeat for\n"
    "                      more (default 127.0.0.1)\n"
    "  --rate HZ           rate of the state streams (default 1000)\n"
    "  --enabled           start with the drives enabled (default: \"Not enabled\"\n"
    "                      until a client sends Enable)\n"
    "  --robots-dir DIR    directory of robot descriptions (models.yaml, <model>.urdf)\n"
    "                      looked in first (default: those installed with oxbrin-sim)\n"
    "  --status SECONDS    log each robot's state every SECONDS (default 0: never)\n"
    "  --log-level LEVEL   trace, debug, info, warn, error, critical, off\n"
    "                      (default info)\n"
    "  --hand SERIAL:joint:N:AMPLITUDE:PERIOD\n"
    "  --hand SERIAL:circle:RADIUS:PERIOD\n"
    "                      a hand guides the robot whenever it is in a real-time\n"
    "                      mode: joint N (from 1) swings AMPLITUDE rad about where\n"
    "                      it was, or the TCP goes round a horizontal circle of\n"
    "                      RADIUS m from where it was; one swing or round in PERIOD s\n"
    "  --hand-stiffness K  the hand's spring, Nm/rad or N/m (default 20000)\n"
    "  --wall SERIAL:X,Y,Z:NX,NY,NZ[:STIFFNESS]\n"
    "                      a wall through point X,Y,Z (m, world) facing NX,NY,NZ;\n"
    "                      stiffness in N/m (default 20000)\n"
    "  --timeliness-tolerance MS\n"
    "                      a timeliness failure is counted for each 1 ms command\n"
    "                      period missed by more than MS (default 0.5)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Stop with Ctrl-C.\n";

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

bool ParseUnsigned(const std::string& s, unsigned long& v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoul(s.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

// A finite decimal number and nothing else ("5000x", "", "nan" refused).
bool ParseNumber(const std::string& s, double& v) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(v);
}

// Four dot-separated decimal numbers 0..255.
bool IsDottedQuad(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "X,Y,Z" as three finite numbers.
bool ParseTriple(const std::string& s, std::array<double, 3>& v) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? s.find(',', start) : s.size();
    if (end == std::string::npos) return false;
    if (!ParseNumber(s.substr(start, end - start), v[i])) return false;
    start = end + 1;
  }
  return true;
}

double Norm(const std::array<double, 3>& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

int Refuse(const std::string& text) {
  std::cerr << "oxbrin-sim: " << text << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  oxbrin::sim::SimOptions options;
  std::vector<std::string> serials;
  std::vector<std::string> whitelist;
  double status_period = 0.0;
  std::map<std::string, oxbrin::sim::HandScript> hands;  // by normalised serial
  std::map<std::string, oxbrin::sim::SimWall> walls;
  double hand_stiffness = 0.0;
  double timeliness_tolerance_ms = 0.5;
  std::string level = "info";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "oxbrin-sim: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--domain") {
      unsigned long d = 0;
      if (!ParseUnsigned(value("--domain"), d) || d >= 233) {
        std::cerr << "oxbrin-sim: --domain must be a number below 233\n";
        return 2;
      }
      options.domain_id = static_cast<uint32_t>(d);
    } else if (a == "--whitelist") {
      const std::string ip = value("--whitelist");
      if (!IsDottedQuad(ip)) {
        return Refuse("--whitelist needs an IPv4 address such as 127.0.0.1, not \"" + ip + "\"");
      }
      whitelist.push_back(ip);
    } else if (a == "--rate") {
      const std::string v = value("--rate");
      double r = 0.0;
      if (!ParseNumber(v, r) || r < 1.0 || r > 10000.0) {
        return Refuse("--rate must be a number of hertz between 1 and 10000, not \"" + v + "\"");
      }
      options.publish_rate_hz = r;
    } else if (a == "--enabled") {
      options.start_enabled = true;
    } else if (a == "--robots-dir") {
      options.robots_dir = value("--robots-dir");
      if (!IsDirectory(options.robots_dir)) {
        return Refuse("--robots-dir " + options.robots_dir + " is not a directory");
      }
    } else if (a == "--status") {
      const std::string v = value("--status");
      if (!ParseNumber(v, status_period) || status_period < 0.0) {
        return Refuse("--status must be a number of seconds, 0 or more, not \"" + v + "\"");
      }
    } else if (a == "--log-level") {
      level = value("--log-level");
      if (level != "off" && spdlog::level::from_str(level) == spdlog::level::off) {
        return Refuse("--log-level must be one of trace, debug, info, warn, error, critical, "
                      "off, not \"" + level + "\"");
      }
    } else if (a == "--hand") {
      const std::string v = value("--hand");
      const auto colon = v.find(':');
      std::string error = "expected SERIAL:joint:N:AMPLITUDE:PERIOD or SERIAL:circle:RADIUS:PERIOD";
      const auto script = colon == std::string::npos
                              ? std::nullopt
                              : oxbrin::sim::ParseHandScript(v.substr(colon + 1), error);
      if (!script) return Refuse("--hand " + v + ": " + error);
      hands[oxbrin::sim::NormalizeSerial(v.substr(0, colon))] = *script;
    } else if (a == "--hand-stiffness") {
      const std::string v = value("--hand-stiffness");
      if (!ParseNumber(v, hand_stiffness) || hand_stiffness <= 0.0) {
        return Refuse("--hand-stiffness must be a positive number, not \"" + v + "\"");
      }
    } else if (a == "--wall") {
      const std::string v = value("--wall");
      std::vector<std::string> f;
      std::size_t start = 0;
      for (std::size_t c = v.find(':'); c != std::string::npos; c = v.find(':', start)) {
        f.push_back(v.substr(start, c - start));
        start = c + 1;
      }
      f.push_back(v.substr(start));
      oxbrin::sim::SimWall wall;
      const bool ok = (f.size() == 3 || f.size() == 4) && ParseTriple(f[1], wall.point) &&
                      ParseTriple(f[2], wall.normal) &&
                      (f.size() == 3 || (ParseNumber(f[3], wall.stiffness) && wall.stiffness > 0.0)) &&
                      (wall.normal[0] != 0.0 || wall.normal[1] != 0.0 || wall.normal[2] != 0.0);
      if (!ok) {
        return Refuse("--wall " + v + ": expected SERIAL:X,Y,Z:NX,NY,NZ[:STIFFNESS] with a "
                      "non-zero normal and a positive stiffness");
      }
      walls[oxbrin::sim::NormalizeSerial(f[0])] = wall;
    } else if (a == "--timeliness-tolerance") {
      const std::string v = value("--timeliness-tolerance");
      if (!ParseNumber(v, timeliness_tolerance_ms) || timeliness_tolerance_ms < 0.0) {
        return Refuse("--timeliness-tolerance must be a number of milliseconds, 0 or more, "
                      "not \"" + v + "\"");
      }
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "oxbrin-sim: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      serials.push_back(a);
    }
  }
  if (serials.empty()) {
    std::cerr << "oxbrin-sim: give at least one serial number\n" << kUsage;
    return 2;
  }
  spdlog::set_level(spdlog::level::from_str(level));
  std::set<std::string> seen;
  for (const auto& sn : serials) {
    const std::string norm = oxbrin::sim::NormalizeSerial(sn);
    if (!seen.insert(norm).second) {
      return Refuse("serial number " + sn + " is given twice (each robot needs its own)");
    }
    try {
      if (oxbrin::sim::KnownModelForSerial(norm, options.robots_dir).empty()) {
        std::string models;
        for (const auto& m : oxbrin::sim::KnownModelNames()) models += (models.empty() ? "" : ", ") + m;
        return Refuse("serial number " + sn + " names no known robot model; it must begin with " +
                      "a model name and a dash, e.g. Tolva4-SIM0001 (models: " + models + ")");
      }
      // A robot whose description cannot be read is not started as another model.
      oxbrin::sim::DescriptionForSerial(norm, options.robots_dir);
    } catch (const std::exception& e) {
      return Refuse(e.what());
    }
  }
  for (const auto& kv : hands) {
    if (seen.count(kv.first) == 0) return Refuse("--hand names " + kv.first + ", which is not hosted");
    const int dof = oxbrin::sim::DescriptionForSerial(kv.first, options.robots_dir).dof();
    if (kv.second.kind == oxbrin::sim::HandScript::Kind::kJoint &&
        kv.second.joint >= static_cast<std::size_t>(dof)) {
      return Refuse("--hand names joint " + std::to_string(kv.second.joint + 1) + " of " +
                    kv.first + ", which has " + std::to_string(dof) + " joints");
    }
  }
  for (const auto& kv : walls) {
    if (seen.count(kv.first) == 0) return Refuse("--wall names " + kv.first + ", which is not hosted");
  }
  if (!whitelist.empty()) options.interface_whitelist = whitelist;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  try {
    oxbrin::sim::SimBox box(options);
    for (const auto& sn : serials) {
      oxbrin::sim::SimRobot& robot = box.AddRobot(sn);
      robot.SetTimelinessTolerance(timeliness_tolerance_ms * 1e-3);
      auto wall = walls.find(robot.serial_number());
      if (wall != walls.end()) robot.SetWall(wall->second);
    }
    spdlog::info("[oxbrin-sim] Hosting {} robot(s) on DDS domain {}; Ctrl-C to stop",
                 serials.size(), options.domain_id);
    auto next_status = std::chrono::steady_clock::now();
    while (!g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Each scripted hand takes its robot when it enters a real-time mode,
      // from where the arm is, and lets go when it leaves.
      for (auto& kv : hands) {
        oxbrin::sim::SimRobot* robot = box.robot(kv.first);
        const auto s = robot->snapshot();
        const bool rt = RealtimeMode(s.ctrl_mode);
        if (rt && !robot->hand_active()) {
          kv.second.stiffness = hand_stiffness;
          robot->StartHand(oxbrin::sim::MakeScriptedHand(kv.second, s.q, s.tcp_pose));
        } else if (!rt && robot->hand_active()) {
          robot->StopHand();
        }
      }
      if (status_period > 0.0 && std::chrono::steady_clock::now() >= next_status) {
        next_status += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(status_period));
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
