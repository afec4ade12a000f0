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
#include <set>

#include <spdlog/spdlog.h>

#include "sim/sim_box.h"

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
    "  --robots-dir DIR    directory of the robot descriptions (<model>.urdf)\n"
    "  --status SECONDS    log each robot's state every SECONDS (default 0: never)\n"
    "  --log-level LEVEL   trace, debug, info, warn, error (default info)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Stop with Ctrl-C.\n";

const char* SafetyName(int s) {
  switch (s) {
    case 0: return "STARTUP";
    case 9: return "RECOVERY";
    case 10: return "REDUCED";
    case 12: return "NORMAL";
    case 24: return "RELEASE_BRAKE";
    case 40: return "CAT_0_STOP";
    case 72: return "CAT_1_STOP";
    case 136: return "CAT_2_STOP";
    default: return "?";
  }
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
  std::set<std::string> seen;
  for (const auto& sn : serials) {
    const std::string norm = oxbrin::sim::NormalizeSerial(sn);
    if (!seen.insert(norm).second) {
      return Refuse("serial number " + sn + " is given twice (each robot needs its own)");
    }
    if (oxbrin::sim::KnownModelForSerial(norm, options.robots_dir).empty()) {
      std::string models;
      for (const auto& m : oxbrin::sim::KnownModelNames()) models += (models.empty() ? "" : ", ") + m;
      return Refuse("serial number " + sn + " names no known robot model; it must begin with " +
                    "a model name and a dash, e.g. Tolva4-SIM0001 (models: " + models + ")");
    }
  }
  if (!whitelist.empty()) options.interface_whitelist = whitelist;
  spdlog::set_level(spdlog::level::from_str(level));

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  try {
    oxbrin::sim::SimBox box(options);
    for (const auto& sn : serials) box.AddRobot(sn);
    spdlog::info("[oxbrin-sim] Hosting {} robot(s) on DDS domain {}; Ctrl-C to stop",
                 serials.size(), options.domain_id);
    auto next_status = std::chrono::steady_clock::now();
    while (!g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (status_period > 0.0 && std::chrono::steady_clock::now() >= next_status) {
        next_status += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(status_period));
        for (const auto& sn : box.serial_numbers()) {
          const auto s = box.robot(sn)->snapshot();
          spdlog::info(
              "[oxbrin-sim] [{}] mode {}, safety board {}, system state {}, heartbeats {}, "
              "motion commands {}{}",
              sn, oxbrin::sim::ModeName(s.ctrl_mode), SafetyName(s.safety_state), s.system_state, s.heartbeats,
              s.motion_commands, s.program_running ? ", program running" : "");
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
