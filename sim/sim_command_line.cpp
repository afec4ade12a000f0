/*
 * Turns the simulator's argument list into a set of options, then checks the robots those options
 * name. ParseSimCommandLine walks the arguments once, converts each value with the small helpers
 * above it and writes it into the options; a bad value ends the walk through Refused.
 * CheckHostedRobots takes the filled options and compares serial numbers, hands and walls with
 * each other and with the robot descriptions. The two meet in the normalised serial number: the
 * parser keys hands and walls by it, and the check looks them up by it.
 */
#include "sim/sim_command_line.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "sim/sim_robot.h"

namespace oxbrin {
namespace sim {

// The limits and defaults in this text are plain words tied to nothing: a change to a range check
// in ParseSimCommandLine, such as the 233 for --domain, has to be repeated here by hand.
const char* const kSimUsage =
    "Usage: oxbrin-sim [options] SERIAL [SERIAL ...]\n"
    "\n"
    "Simulated robot control boxes on DDS, one per serial number (for example\n"
    "Tolva4-SIM0001 Tolva10-SIM0002). The model comes from the serial number's\n"
    "prefix. Robot clients reach them as they would reach real robots.\n"
    "\n"
    "Options:\n"
    "  --domain N          DDS domain id (default 10, must be below 233); robot\n"
    "                      clients look for robots on domain 10 only, so robots on\n"
    "                      another domain are reachable by no client of this kit\n"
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

namespace {

// Digits are checked before strtoul runs because strtoul itself skips leading blanks and takes a
// sign: "-1" would otherwise come back as a huge positive number.
bool ParseUnsigned(const std::string& s, unsigned long& v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  // strtoul reports overflow only by setting errno and never clears it, so a value left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  v = std::strtoul(s.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

// A finite decimal number and nothing else ("5000x", "", "nan" refused).
bool ParseNumber(const std::string& s, double& v) {
  // strtod skips leading blanks, so " 5" has to be refused here. An empty text would convert
  // nothing, leave end on the terminator and pass as 0.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  // The finite test also stops "inf" and numbers too large for a double, such as "1e999", which
  // strtod returns as infinity. v has been overwritten even when the answer is false.
  return end != nullptr && *end == '\0' && std::isfinite(v);
}

// Four dot-separated decimal numbers 0..255.
bool IsDottedQuad(const std::string& s) {
  // inet_pton insists on all four parts, so the short form "127.1" is refused. The parsed address
  // is thrown away; only the form matters here.
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link that leads to a directory counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "X,Y,Z" as three finite numbers.
bool ParseTriple(const std::string& s, std::array<double, 3>& v) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // The third piece runs to the end of the text instead of to a comma, so "1,2,3,4" leaves "3,4"
    // for ParseNumber, which refuses it. With "1,2" the second search finds no comma and the
    // triple is refused.
    const std::size_t end = i < 2 ? s.find(',', start) : s.size();
    if (end == std::string::npos) return false;
    if (!ParseNumber(s.substr(start, end - start), v[i])) return false;
    start = end + 1;
  }
  return true;
}

// The options followed by a value.
const std::set<std::string> kOptionsWithValue = {
    "--domain", "--whitelist", "--rate", "--robots-dir", "--status", "--log-level",
    "--hand", "--hand-stiffness", "--wall", "--timeliness-tolerance"};

// Builds a new result instead of reusing the one being filled, so a refusal carries default
// options and nothing read before the fault. The callers ask for the help text when the shape of
// the command line is wrong (missing value, unknown option, no serial number), not when a single
// value is.
SimCommandLineParse Refused(std::string error, bool show_usage = false) {
  SimCommandLineParse r;
  r.outcome = SimCommandLineParse::Outcome::kRefused;
  r.error = std::move(error);
  r.show_usage = show_usage;
  return r;
}

}  // namespace

SimCommandLineParse ParseSimCommandLine(const std::vector<std::string>& args) {
  SimCommandLineParse parse;
  SimCommandLine& o = parse.options;
  std::vector<std::string> whitelist;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The option's value is the next argument.
    std::string v;
    // The next argument is taken as the value whatever it looks like: in "--status -1" the "-1"
    // reaches the range check, and in "--robots-dir -h" the "-h" is a directory name, not a call
    // for help.
    if (kOptionsWithValue.count(a) != 0) {
      if (i + 1 >= args.size()) return Refused(a + " needs a value", true);
      v = args[++i];
    }
    if (a == "-h" || a == "--help") {
      parse.outcome = SimCommandLineParse::Outcome::kHelp;
      return parse;
    } else if (a == "--domain") {
      unsigned long d = 0;
      // The comparison runs only after the text has parsed, and a number below 233 fits the 32-bit
      // domain id without loss.
      if (!ParseUnsigned(v, d) || d >= 233) return Refused("--domain must be a number below 233");
      o.box.domain_id = static_cast<uint32_t>(d);
    } else if (a == "--whitelist") {
      if (!IsDottedQuad(v)) {
        return Refused("--whitelist needs an IPv4 address such as 127.0.0.1, not \"" + v + "\"");
      }
      whitelist.push_back(v);
    } else if (a == "--rate") {
      double r = 0.0;
      if (!ParseNumber(v, r) || r < 1.0 || r > 10000.0) {
        return Refused("--rate must be a number of hertz between 1 and 10000, not \"" + v + "\"");
      }
      o.box.publish_rate_hz = r;
    } else if (a == "--enabled") {
      o.box.start_enabled = true;
    } else if (a == "--robots-dir") {
      o.box.robots_dir = v;
      if (!IsDirectory(v)) return Refused("--robots-dir " + v + " is not a directory");
    } else if (a == "--status") {
      // The number is parsed straight into the options. A refused value may be left there, but it
      // goes no further because Refused returns a separate result.
      if (!ParseNumber(v, o.status_period_s) || o.status_period_s < 0.0) {
        return Refused("--status must be a number of seconds, 0 or more, not \"" + v + "\"");
      }
    } else if (a == "--log-level") {
      o.log_level = v;
      // from_str answers "off" for a name it does not know, so that answer means a fault unless
      // the user really typed "off".
      if (v != "off" && spdlog::level::from_str(v) == spdlog::level::off) {
        return Refused("--log-level must be one of trace, debug, info, warn, error, critical, "
                       "off, not \"" + v + "\"");
      }
    } else if (a == "--hand") {
      const auto colon = v.find(':');
      // This text is reported when the value has no colon at all. Otherwise ParseHandScript gets
      // everything after the first colon and replaces the text with its own when it refuses.
      std::string error = "expected SERIAL:joint:N:AMPLITUDE:PERIOD or SERIAL:circle:RADIUS:PERIOD";
      const auto script =
          colon == std::string::npos ? std::nullopt : ParseHandScript(v.substr(colon + 1), error);
      if (!script) return Refused("--hand " + v + ": " + error);
      // A second --hand for the same robot replaces the first, also when the two serial numbers
      // are spelled differently but normalise alike. --wall behaves the same way.
      o.hands[NormalizeSerial(v.substr(0, colon))] = *script;
    } else if (a == "--hand-stiffness") {
      // Zero is refused because in the options a stiffness of 0 stands for "not given".
      if (!ParseNumber(v, o.hand_stiffness) || o.hand_stiffness <= 0.0) {
        return Refused("--hand-stiffness must be a positive number, not \"" + v + "\"");
      }
    } else if (a == "--wall") {
      std::vector<std::string> f;
      std::size_t start = 0;
      // Splits at each colon and keeps empty fields. "S:0,0,1:0,0,1" gives three fields; with a
      // trailing colon it gives an empty fourth one, which ParseNumber then refuses as a
      // stiffness.
      for (std::size_t c = v.find(':'); c != std::string::npos; c = v.find(':', start)) {
        f.push_back(v.substr(start, c - start));
        start = c + 1;
      }
      f.push_back(v.substr(start));
      SimWall wall;
      // The number of fields has to be tested first, since the later terms index f[1] to f[3].
      // With three fields the stiffness stays at SimWall's own default.
      const bool ok = (f.size() == 3 || f.size() == 4) && ParseTriple(f[1], wall.point) &&
                      ParseTriple(f[2], wall.normal) &&
                      (f.size() == 3 || (ParseNumber(f[3], wall.stiffness) && wall.stiffness > 0.0)) &&
                      (wall.normal[0] != 0.0 || wall.normal[1] != 0.0 || wall.normal[2] != 0.0);
      if (!ok) {
        return Refused("--wall " + v + ": expected SERIAL:X,Y,Z:NX,NY,NZ[:STIFFNESS] with a "
                       "non-zero normal and a positive stiffness");
      }
      o.walls[NormalizeSerial(f[0])] = wall;
    } else if (a == "--timeliness-tolerance") {
      if (!ParseNumber(v, o.timeliness_tolerance_ms) || o.timeliness_tolerance_ms < 0.0) {
        return Refused("--timeliness-tolerance must be a number of milliseconds, 0 or more, "
                       "not \"" + v + "\"");
      }
    } else if (!a.empty() && a[0] == '-') {
      return Refused("unknown option " + a, true);
    } else {
      o.serials.push_back(a);
    }
  }
  // Tested after the loop so that serial numbers may stand before, between or after the options,
  // and so that "--help" alone is not refused for lack of one.
  if (o.serials.empty()) return Refused("give at least one serial number", true);
  // Given addresses replace the default list instead of adding to it; with none given, the default
  // in the box options is left alone.
  if (!whitelist.empty()) o.box.interface_whitelist = whitelist;
  return parse;
}

// Returns the first fault found: serial numbers in the order given, then hands, then walls, the
// last two in the order of their map keys.
std::string CheckHostedRobots(const SimCommandLine& options) {
  const std::string& dir = options.box.robots_dir;
  std::set<std::string> seen;
  try {
    for (const auto& sn : options.serials) {
      const std::string norm = NormalizeSerial(sn);
      // The normalised form is compared, so two spellings of one serial number count as a
      // duplicate.
      if (!seen.insert(norm).second) {
        return "serial number " + sn + " is given twice (each robot needs its own)";
      }
      // A serial of no known model, or a robot whose description cannot be
      // read, is refused (DescriptionForSerial's error): never started as
      // another model.
      DescriptionForSerial(sn, dir);
    }
    for (const auto& kv : options.hands) {
      // Tested before the description is read, so a hand for a robot that is not hosted gets this
      // message and not an error about its model.
      if (seen.count(kv.first) == 0) return "--hand names " + kv.first + ", which is not hosted";
      const int dof = DescriptionForSerial(kv.first, dir).dof();
      // The stored joint counts from 0 and the message from 1: joint 8 on a robot with 7 joints is
      // stored as 7, fails 7 >= 7 and is reported as 8.
      if (kv.second.kind == HandScript::Kind::kJoint &&
          kv.second.joint >= static_cast<std::size_t>(dof)) {
        return "--hand names joint " + std::to_string(kv.second.joint + 1) + " of " + kv.first +
               ", which has " + std::to_string(dof) + " joints";
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  for (const auto& kv : options.walls) {
    if (seen.count(kv.first) == 0) return "--wall names " + kv.first + ", which is not hosted";
  }
  return {};
}

}  // namespace sim
}  // namespace oxbrin
