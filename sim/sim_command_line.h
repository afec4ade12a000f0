#pragma once
// The command line of oxbrin-sim: its options as a struct, the parser that
// fills it or says what is wrong, and the check of the serial numbers (and the
// options that name them) against the robot descriptions.

#include <map>
#include <string>
#include <vector>

#include "sim/sim_hand_scripts.h"
#include "sim/sim_types.h"

namespace oxbrin {
namespace sim {

// The help text of oxbrin-sim.
extern const char* const kSimUsage;

// What oxbrin-sim runs with.
struct SimCommandLine {
  SimOptions box;                           // --domain, --whitelist, --rate, --enabled, --robots-dir
  std::vector<std::string> serials;         // as given, in order
  double status_period_s = 0.0;             // --status; 0: never
  std::map<std::string, HandScript> hands;  // --hand, by normalised serial number
  std::map<std::string, SimWall> walls;     // --wall, by normalised serial number
  double hand_stiffness = 0.0;              // --hand-stiffness; 0: the hand's default
  double timeliness_tolerance_ms = 0.5;     // --timeliness-tolerance
  std::string log_level = "info";           // --log-level
};

// A command line read: options to run with, the help asked for, or a refusal.
struct SimCommandLineParse {
  enum class Outcome { kRun, kHelp, kRefused };
  Outcome outcome = Outcome::kRun;
  SimCommandLine options;   // kRun: complete
  std::string error;        // kRefused: what is wrong, in plain words
  bool show_usage = false;  // kRefused: the help text belongs after it
};

// Reads the arguments after the program's name, left to right: the first
// "-h"/"--help" or the first fault ends the reading. Checks each value's
// form (and that --robots-dir is a directory), not the robots it names.
SimCommandLineParse ParseSimCommandLine(const std::vector<std::string>& args);

// Checks the serial numbers against the robot descriptions (each once, each
// of a known model whose description can be read) and that every --hand and
// --wall names a hosted robot, and a joint it has. Returns what is wrong, or
// an empty text.
std::string CheckHostedRobots(const SimCommandLine& options);

}  // namespace sim
}  // namespace oxbrin
