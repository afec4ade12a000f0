// Robot descriptions of the simulated box: joint counts and limits per model,
// the URDF it serves, serial-number helpers and the file checksum.

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "robot/constants.h"
#include "robot/services/crc32.h"
#include "sim/sim_kinematics.h"
#include "sim/sim_robot.h"

// Where the robot descriptions are when no directory is given (set by the
// build, cmake/OxbrinInstall.cmake): a program or module inside the build tree
// reads the source tree's; an installed one reads those installed with it,
// found relative to its own file, so that neither the source tree nor the
// configured install prefix matters to an installed tree.
#ifndef OXBRIN_SIM_BUILD_DIR
#define OXBRIN_SIM_BUILD_DIR ""
#endif
#ifndef OXBRIN_SIM_SOURCE_ROBOTS_DIR
#define OXBRIN_SIM_SOURCE_ROBOTS_DIR ""
#endif
#ifndef OXBRIN_SIM_ROBOTS_FROM_PROGRAM
#define OXBRIN_SIM_ROBOTS_FROM_PROGRAM "../share/oxbrinqev/robots"
#endif
#ifndef OXBRIN_SIM_ROBOTS_FROM_MODULE
#define OXBRIN_SIM_ROBOTS_FROM_MODULE "../../../share/oxbrinqev/robots"
#endif

namespace oxbrin {
namespace sim {
namespace {

struct ModelNumbers {
  const char* name;
  int dof_m;
  bool ft_sensor;
  std::vector<double> q_upper, q_lower, dq_limit, tau_limit, q_home;
};

// Numbers per robot model. A description file in the robots directory
// (<model>.urdf) takes precedence for the URDF; the limits below are the ones
// the box reports, and the built-in URDF uses the same limits.
const std::vector<ModelNumbers>& Models() {
  static const std::vector<ModelNumbers> models = [] {
    const std::vector<double> up4{2.7925, 2.2689, 2.9671, 2.6878, 2.9671, 4.5379, 2.9671};
    const std::vector<double> lo4{-2.7925, -2.2689, -2.9671, -1.8675, -2.9671, -1.3963, -2.9671};
    const std::vector<double> dq4{2.0944, 2.0944, 2.4435, 2.4435, 4.8869, 4.8869, 5.5851};
    const std::vector<double> tau4{123, 123, 64, 64, 39, 39, 39};
    const std::vector<double> home7{0.0, -0.6981, 0.0, 1.5708, 0.0, 0.6981, 0.0};
    const std::vector<double> dq10{1.7453, 1.7453, 2.0944, 2.0944, 3.8397, 3.8397, 4.5379};
    const std::vector<double> tau10{300, 300, 200, 200, 100, 100, 100};
    std::vector<ModelNumbers> m;
    for (const char* n : {"Tolva4", "Tolva4s", "Tolva4R", "Tolva4sR", "Tolva4M", "CorvaniL",
                          "CorvaniH"}) {
      m.push_back({n, 7, true, up4, lo4, dq4, tau4, home7});
    }
    for (const char* n : {"Tolva10", "Tolva10s"}) {
      m.push_back({n, 7, true, up4, lo4, dq10, tau10, home7});
    }
    m.push_back({"Narvelith", 3, false, {2.9671, 1.5708, 2.9671}, {-2.9671, -1.5708, -2.9671},
                 {2.0944, 2.0944, 2.0944}, {100, 100, 60}, {0.0, 0.5, 0.0}});
    return m;
  }();
  return models;
}

// The file's bytes; nullopt, with the reason in `why`, when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path, std::string* why = nullptr) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why != nullptr) *why = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A serial arm in the usual seven-joint layout, ending in the link "flange".
std::string BuiltInUrdf(const ModelNumbers& m) {
  // Joint origins (xyz, rpy) and axes of a seven-axis arm; a three-axis arm
  // uses the first three.
  struct J {
    double x, y, z, r, p, yw;
  };
  static const std::array<J, 7> joints{{{0, 0, 0.155, 0, 0, 0},
                                        {0, 0.03, 0.21, 0, 0, 0},
                                        {0, -0.03, 0.2425, 0, 0, 0},
                                        {-0.02, -0.03, 0.2175, 0, 0, 3.14159265358979},
                                        {-0.02, 0.025, 0.1825, 0, 0, 0},
                                        {0, 0.03, 0.105, 0, 0, 0},
                                        {-0.055, 0.07, 0, 0, -1.5707963267949, 0}}};
  static const std::array<char, 7> axis{'z', 'y', 'z', 'y', 'z', 'y', 'z'};
  std::ostringstream u;
  u.precision(10);
  u << "<?xml version=\"1.0\"?>\n<robot name=\"" << m.name << "\">\n";
  auto link = [&u](const std::string& name, double mass) {
    u << "  <link name=\"" << name << "\">\n    <inertial>\n      <origin xyz=\"0 0 0.05\" "
      << "rpy=\"0 0 0\"/>\n      <mass value=\"" << mass << "\"/>\n      <inertia ixx=\"0.02\" "
      << "ixy=\"0\" ixz=\"0\" iyy=\"0.02\" iyz=\"0\" izz=\"0.01\"/>\n    </inertial>\n  </link>\n";
  };
  link("base_link", 4.0);
  for (int i = 0; i < m.dof_m; ++i) {
    link("link" + std::to_string(i + 1), 3.0 - 0.3 * i);
  }
  u << "  <link name=\"flange\"/>\n";
  for (int i = 0; i < m.dof_m; ++i) {
    const J& j = joints[static_cast<std::size_t>(i)];
    const std::string parent = i == 0 ? "base_link" : "link" + std::to_string(i);
    const char a = axis[static_cast<std::size_t>(i)];
    u << "  <joint name=\"joint" << i + 1 << "\" type=\"revolute\">\n"
      << "    <parent link=\"" << parent << "\"/>\n    <child link=\"link" << i + 1 << "\"/>\n"
      << "    <origin xyz=\"" << j.x << " " << j.y << " " << j.z << "\" rpy=\"" << j.r << " "
      << j.p << " " << j.yw << "\"/>\n"
      << "    <axis xyz=\"" << (a == 'x' ? 1 : 0) << " " << (a == 'y' ? 1 : 0) << " "
      << (a == 'z' ? 1 : 0) << "\"/>\n"
      << "    <limit lower=\"" << m.q_lower[static_cast<std::size_t>(i)] << "\" upper=\""
      << m.q_upper[static_cast<std::size_t>(i)] << "\" effort=\""
      << m.tau_limit[static_cast<std::size_t>(i)] << "\" velocity=\""
      << m.dq_limit[static_cast<std::size_t>(i)] << "\"/>\n  </joint>\n";
  }
  u << "  <joint name=\"link" << m.dof_m << "_to_flange\" type=\"fixed\">\n"
    << "    <parent link=\"link" << m.dof_m << "\"/>\n    <child link=\"flange\"/>\n"
    << "    <origin xyz=\"0 0 0.081\" rpy=\"0 0 0\"/>\n  </joint>\n</robot>\n";
  return u.str();
}

// The file this code runs from, an absolute path without symbolic links: the
// program, or the shared object (a Python module) the library is linked into.
// `program` tells which. Empty when the loader cannot say.
std::string LoadedFrom(bool& program) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&LoadedFrom), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return {};
  }
  program = map->l_name == nullptr || map->l_name[0] == '\0';
  char resolved[PATH_MAX];
  return ::realpath(program ? "/proc/self/exe" : map->l_name, resolved) != nullptr ? resolved
                                                                                 : std::string();
}

// The robots directory of this program or module (see the macros above).
const std::string& DefaultRobotsDir() {
  static const std::string dir = [] {
    bool program = false;
    const std::string self = LoadedFrom(program);
    if (self.empty()) return std::string();
    const std::string build = OXBRIN_SIM_BUILD_DIR;
    if (!build.empty() && self.rfind(build + "/", 0) == 0) {
      return std::string(OXBRIN_SIM_SOURCE_ROBOTS_DIR);
    }
    const std::filesystem::path rel =
        program ? OXBRIN_SIM_ROBOTS_FROM_PROGRAM : OXBRIN_SIM_ROBOTS_FROM_MODULE;
    return (std::filesystem::path(self).parent_path() / rel).lexically_normal().string();
  }();
  return dir;
}

// The directories a description is looked for in, in order: the one given,
// then this program's or module's own.
std::vector<std::string> RobotDirs(const std::string& robots_dir) {
  std::vector<std::string> dirs;
  if (!robots_dir.empty()) dirs.push_back(robots_dir);
  if (!DefaultRobotsDir().empty()) dirs.push_back(DefaultRobotsDir());
  return dirs;
}

std::runtime_error Unreadable(const std::string& sn, const std::string& path,
                              const std::string& why) {
  return std::runtime_error("The robot description of " + sn + " cannot be read: " + path +
                            ": " + why);
}

// The models.yaml entry for a serial number: the one of the longest
// serial_prefix it starts with, in the given directory's models.yaml if that
// has one, else in this program's own, which must be readable: without it the
// serial number's model is unknown. Null when no entry names the serial number.
struct ModelsEntry {
  std::string dir;
  YAML::Node node;
};
std::optional<ModelsEntry> FindModelsEntry(const std::string& sn, const std::string& robots_dir) {
  if (DefaultRobotsDir().empty()) {
    throw std::runtime_error("The robot description of " + sn +
                             " cannot be found: the simulator cannot tell where it is installed");
  }
  for (const auto& dir : RobotDirs(robots_dir)) {
    const std::string path = dir + "/models.yaml";
    // A directory given may hold URDF files only; the program's own may not.
    std::error_code ec;
    if (dir != DefaultRobotsDir() && !std::filesystem::exists(path, ec)) continue;
    std::string why;
    const auto text = ReadFile(path, &why);
    if (!text) throw Unreadable(sn, path, why);
    YAML::Node best;
    std::size_t best_len = 0;
    try {
      for (const auto& e : YAML::Load(*text)["descriptions"]) {
        const std::string prefix = e["serial_prefix"].as<std::string>("");
        if (!prefix.empty() && sn.rfind(prefix, 0) == 0 && prefix.size() > best_len) {
          best.reset(e);
          best_len = prefix.size();
        }
      }
    } catch (const std::exception& e) {
      throw Unreadable(sn, path, e.what());
    }
    if (best_len > 0) return ModelsEntry{dir, best};
  }
  return std::nullopt;
}

// The description of a models.yaml entry; throws when it is incomplete, its
// joint counts disagree or the URDF it names cannot be read.
RobotDescription FromModelsEntry(const std::string& sn, const ModelsEntry& entry) {
  const std::string path = entry.dir + "/models.yaml";
  const YAML::Node& e = entry.node;
  RobotDescription d;
  std::string urdf;
  try {
    d.model_name = e["model"].as<std::string>();
    d.dof_e = e["DoF_e"].as<int>();
    d.dof_m = e["DoF_m"].as<int>();
    d.ft_sensor_fitted = e["ft_sensor_fitted"].as<bool>();
    d.q_upper = e["q_upper"].as<std::vector<double>>();
    d.q_lower = e["q_lower"].as<std::vector<double>>();
    d.dq_limit = e["dq_limit"].as<std::vector<double>>();
    d.tau_limit = e["tau_limit"].as<std::vector<double>>();
    urdf = e["urdf"].as<std::string>("");
  } catch (const std::exception& ex) {
    throw Unreadable(sn, path, ex.what());
  }
  const auto n = static_cast<std::size_t>(d.dof());
  if (d.dof_e < 0 || d.dof_m <= 0 || d.q_upper.size() != n || d.q_lower.size() != n ||
      d.dq_limit.size() != n || d.tau_limit.size() != n) {
    throw Unreadable(sn, path,
                     "the joint limits do not list DoF_e + DoF_m = " + std::to_string(d.dof()) +
                         " joints each");
  }
  if (!urdf.empty()) {
    std::string why;
    const auto text = ReadFile(entry.dir + "/" + urdf, &why);
    if (!text || text->empty()) throw Unreadable(sn, entry.dir + "/" + urdf, text ? "empty" : why);
    d.urdf = *text;
  }
  return d;
}

}  // namespace

std::string NormalizeSerial(const std::string& serial_number) {
  std::size_t seps = 0;
  for (char c : serial_number) seps += (c == '-' || c == '_') ? 1 : 0;
  if (seps != 1) return serial_number;
  std::string out;
  for (char c : serial_number) {
    if (c == ' ') continue;
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

std::string TopicSuffix(const std::string& serial_number) {
  std::string s = NormalizeSerial(serial_number);
  for (char& c : s) {
    if (c == '-') c = '_';
  }
  return s;
}

RobotDescription DescriptionForSerial(const std::string& serial_number,
                                      const std::string& robots_dir) {
  const std::string sn = NormalizeSerial(serial_number);
  const std::string prefix = sn.substr(0, sn.find('-'));
  const ModelNumbers* numbers = nullptr;
  for (const auto& m : Models()) {
    if (prefix == m.name) numbers = &m;
  }
  const auto entry = FindModelsEntry(sn, robots_dir);
  if (!entry && numbers == nullptr) throw std::invalid_argument(UnknownModelText(serial_number));
  // A models.yaml entry of a prefix the built-in table lacks: the usual home
  // posture of a 7-joint arm.
  if (numbers == nullptr) numbers = &Models().front();
  if (entry) {
    RobotDescription d = FromModelsEntry(sn, *entry);
    d.info_text = "Simulated " + prefix + " " + sn;
    const auto n = static_cast<std::size_t>(d.dof());
    // Start posture: the arm's usual home posture, external axes at 0, within the limits.
    d.q_home.assign(n, 0.0);
    const auto& home = numbers->q_home;
    for (std::size_t i = 0; i < static_cast<std::size_t>(d.dof_m) && i < home.size(); ++i) {
      d.q_home[static_cast<std::size_t>(d.dof_e) + i] = home[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      d.q_home[i] = std::min(std::max(d.q_home[i], d.q_lower[i]), d.q_upper[i]);
    }
    spdlog::debug("[oxbrin-sim] Robot description of {} from {}/models.yaml", sn, entry->dir);
    return d;
  }
  // A built-in model that no models.yaml names: the built-in numbers.
  RobotDescription d;
  d.info_text = "Simulated " + prefix + " " + sn;
  d.model_name = prefix;
  d.dof_e = 0;
  d.dof_m = numbers->dof_m;
  d.ft_sensor_fitted = numbers->ft_sensor;
  d.q_upper = numbers->q_upper;
  d.q_lower = numbers->q_lower;
  d.dq_limit = numbers->dq_limit;
  d.tau_limit = numbers->tau_limit;
  d.q_home = numbers->q_home;
  for (const auto& dir : RobotDirs(robots_dir)) {
    const std::string path = dir + "/" + numbers->name + ".urdf";
    d.urdf = ReadFile(path).value_or("");
    if (!d.urdf.empty()) {
      spdlog::debug("[oxbrin-sim] Robot description of {} from {}", sn, path);
      break;
    }
  }
  if (d.urdf.empty()) d.urdf = BuiltInUrdf(*numbers);
  // The limits the box reports are those of the URDF it serves, so the
  // client's robot information and its model agree.
  ChainLimits lim;
  if (ReadChainLimits(d.urdf, d.flange_link, lim) && lim.lower.size() == d.q_lower.size()) {
    auto keep_nonzero = [](std::vector<double>& dst, const std::vector<double>& src) {
      for (std::size_t i = 0; i < dst.size(); ++i) {
        if (std::abs(src[i]) > 1e-12) dst[i] = src[i];
      }
    };
    keep_nonzero(d.q_lower, lim.lower);
    keep_nonzero(d.q_upper, lim.upper);
    keep_nonzero(d.dq_limit, lim.velocity);
    keep_nonzero(d.tau_limit, lim.effort);
  }
  return d;
}

namespace {
enum class Family { kTolva4, kTolva10, kNarvelith };
Family FamilyOf(const std::string& model) {
  if (model.rfind("Tolva10", 0) == 0) return Family::kTolva10;
  if (model.rfind("Narvelith", 0) == 0) return Family::kNarvelith;
  return Family::kTolva4;
}
}  // namespace

std::vector<double> NominalJointStiffness(const RobotDescription& d) {
  const Family f = FamilyOf(d.model_name);
  const std::vector<double>& arm = f == Family::kTolva10     ? zul::kNominalJointStiffnessTolva10
                                   : f == Family::kNarvelith ? zul::kNominalJointStiffnessNarvelith
                                                             : zul::kNominalJointStiffnessTolva4;
  std::vector<double> k(static_cast<std::size_t>(std::max(0, d.dof_e)), kExternalAxisStiffness);
  for (int i = 0; i < d.dof_m; ++i) {
    k.push_back(arm[std::min(static_cast<std::size_t>(i), arm.size() - 1)]);
  }
  return k;
}

std::array<double, 6> NominalCartesianStiffness(const RobotDescription& d) {
  switch (FamilyOf(d.model_name)) {
    case Family::kTolva10:
      return {20000, 20000, 20000, 3000, 3000, 3000};
    case Family::kNarvelith:
      return {15000, 15000, 15000, 0, 0, 0};
    default:
      return {10000, 10000, 10000, 1500, 1500, 1500};
  }
}

std::string KnownModelForSerial(const std::string& serial_number, const std::string& robots_dir) {
  const std::string sn = NormalizeSerial(serial_number);
  if (const auto entry = FindModelsEntry(sn, robots_dir)) {
    return FromModelsEntry(sn, *entry).model_name;
  }
  const std::string prefix = sn.substr(0, sn.find('-'));
  for (const auto& m : Models()) {
    if (prefix == m.name) return m.name;
  }
  return {};
}

std::vector<std::string> KnownModelNames() {
  std::vector<std::string> names;
  for (const auto& m : Models()) names.emplace_back(m.name);
  return names;
}

std::string UnknownModelText(const std::string& serial_number) {
  std::string models;
  for (const auto& m : KnownModelNames()) models += (models.empty() ? "" : ", ") + m;
  return "serial number " + serial_number + " names no known robot model; it must begin with " +
         "a model name and a dash, e.g. Tolva4-SIM0001 (models: " + models + ")";
}

uint32_t SimCrc32(const uint8_t* data, std::size_t size) {
  return zul_impl::Crc32(data, size);
}

}  // namespace sim
}  // namespace oxbrin
