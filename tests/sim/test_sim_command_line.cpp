// The command line of oxbrin-sim: the options it reads, its defaults, each
// refusal with its text, and the check of the robots it names against the
// robot descriptions.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_command_line.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace sim {
namespace {

using Outcome = SimCommandLineParse::Outcome;
using Args = std::vector<std::string>;

// Only serial numbers are given, so each other field must keep the value it has when no option
// touches it. A changed default has to be changed here too.
TEST(SimCommandLine, DefaultsWithOnlySerialNumbers) {
  const SimCommandLineParse p = ParseSimCommandLine({"Tolva4-X1", "Tolva10-X2"});
  // ASSERT ends the test here and prints the parser's own error. Without it, a refused command
  // line would show up as a string of mismatched options below.
  ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
  const SimCommandLine& o = p.options;
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between the two serial numbers would split the macro's arguments. A list of one element
  // has no comma and does without them.
  EXPECT_EQ(o.serials, (Args{"Tolva4-X1", "Tolva10-X2"}));
  EXPECT_EQ(o.box.domain_id, 10u);
  EXPECT_EQ(o.box.interface_whitelist, Args{"127.0.0.1"});
  EXPECT_EQ(o.box.publish_rate_hz, 1000.0);
  EXPECT_FALSE(o.box.start_enabled);
  EXPECT_EQ(o.box.robots_dir, "");
  EXPECT_EQ(o.status_period_s, 0.0);
  EXPECT_TRUE(o.hands.empty());
  EXPECT_TRUE(o.walls.empty());
  EXPECT_EQ(o.hand_stiffness, 0.0);
  EXPECT_EQ(o.timeliness_tolerance_ms, 0.5);
  EXPECT_EQ(o.log_level, "info");
}

// Serial numbers stand before, between and after the options, and must still come out in the order
// given. Some values sit on the edge of their range: domain 232 is the highest accepted, as 233 is
// refused further down, and a timeliness tolerance of 0 is allowed.
TEST(SimCommandLine, EveryOptionTakesItsValue) {
  const SimCommandLineParse p = ParseSimCommandLine(
      {"--domain", "232", "--whitelist", "127.0.0.1", "Tolva4-X1", "--whitelist", "127.0.0.2",
       "--rate", "250.5", "--enabled", "--robots-dir", "/", "--status", "2.5", "--log-level",
       "off", "--hand", "Tolva4_X1:joint:3:0.2:1.5", "--hand", "Tolva10-X2:circle:0.05:4",
       "--hand-stiffness", "5000", "--wall", "Tolva4-X1:0.5,0,-1e-1:-1,0,0", "--wall",
       "Tolva10-X2:0,0,0:0,0,1:800", "--timeliness-tolerance", "0", "Tolva10-X2"});
  ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
  const SimCommandLine& o = p.options;
  EXPECT_EQ(o.serials, (Args{"Tolva4-X1", "Tolva10-X2"}));
  EXPECT_EQ(o.box.domain_id, 232u);
  // Repeated --whitelist options add up in order. Exactly two entries also means the default
  // address is not kept as an extra one in front.
  EXPECT_EQ(o.box.interface_whitelist, (Args{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(o.box.publish_rate_hz, 250.5);
  EXPECT_TRUE(o.box.start_enabled);
  // The parser refuses a path that is not a directory, so the test names the root, which exists on
  // any POSIX machine.
  EXPECT_EQ(o.box.robots_dir, "/");
  EXPECT_EQ(o.status_period_s, 2.5);
  EXPECT_EQ(o.log_level, "off");
  EXPECT_EQ(o.hand_stiffness, 5000.0);
  EXPECT_EQ(o.timeliness_tolerance_ms, 0.0);
  // Hands and walls by normalised serial number.
  ASSERT_EQ(o.hands.size(), 2u);
  // This hand was given as Tolva4_X1 but is found under the dash form. A lookup with the
  // underscore spelling would make at() throw.
  const HandScript& joint = o.hands.at("Tolva4-X1");
  EXPECT_EQ(joint.kind, HandScript::Kind::kJoint);
  // The command line counts joints from 1 and the script from 0, so joint 3 is stored as 2.
  EXPECT_EQ(joint.joint, 2u);
  EXPECT_EQ(joint.amplitude, 0.2);
  EXPECT_EQ(joint.period_s, 1.5);
  const HandScript& circle = o.hands.at("Tolva10-X2");
  EXPECT_EQ(circle.kind, HandScript::Kind::kCircle);
  EXPECT_EQ(circle.radius, 0.05);
  EXPECT_EQ(circle.period_s, 4.0);
  ASSERT_EQ(o.walls.size(), 2u);
  const SimWall& w1 = o.walls.at("Tolva4-X1");
  // The third coordinate was written -1e-1: wall coordinates may use an exponent, while --domain
  // refuses 1e1. Exact comparison works because the text and the literal both give the double
  // nearest to -0.1.
  EXPECT_EQ(w1.point, (std::array<double, 3>{0.5, 0.0, -0.1}));
  EXPECT_EQ(w1.normal, (std::array<double, 3>{-1.0, 0.0, 0.0}));
  // The first wall has no fourth field, so it takes the stiffness of a default SimWall. Comparing
  // with a fresh one keeps the test valid if that default changes.
  EXPECT_EQ(w1.stiffness, SimWall().stiffness);
  EXPECT_EQ(o.walls.at("Tolva10-X2").stiffness, 800.0);
}

// Arguments are read from left to right and help stops the reading, so the unknown --bogus and the
// out-of-range domain 999 behind it are never refused. An error ahead of the help still wins, as
// the -x case in the next test shows.
TEST(SimCommandLine, HelpEndsTheReading) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"Tolva4-X1", "-h", "--bogus"},
                           Args{"--rate", "5", "--help", "--domain", "999"}}) {
    const SimCommandLineParse p = ParseSimCommandLine(args);
    EXPECT_EQ(p.outcome, Outcome::kHelp) << args.back();
  }
}

TEST(SimCommandLine, EachRefusalSaysWhatIsWrong) {
  struct Case {
    Args args;
    std::string error;
    // True where the command line's form is wrong: no serial number, an unknown option or a
    // missing value. False where an option was understood but its value was refused, since the
    // error text then says what is expected.
    bool show_usage;
  };
  // Apart from the first two cases, each names a serial number, so that its absence cannot be the
  // reason for the refusal. In the first --hand case the first Tolva4-X1 is the option's value and
  // the second the robot. A value such as -1 after an option is read as its value, not as an
  // unknown option.
  const Case cases[] = {
      {{}, "give at least one serial number", true},
      {{"--enabled"}, "give at least one serial number", true},
      {{"--bogus", "Tolva4-X1"}, "unknown option --bogus", true},
      {{"Tolva4-X1", "-x", "--help"}, "unknown option -x", true},  // before the help
      {{"--domain", "233", "Tolva4-X1"}, "--domain must be a number below 233", false},
      {{"--domain", "-1", "Tolva4-X1"}, "--domain must be a number below 233", false},
      {{"--domain", "1e1", "Tolva4-X1"}, "--domain must be a number below 233", false},
      {{"--whitelist", "localhost", "Tolva4-X1"},
       "--whitelist needs an IPv4 address such as 127.0.0.1, not \"localhost\"", false},
      {{"--whitelist", "", "Tolva4-X1"},
       "--whitelist needs an IPv4 address such as 127.0.0.1, not \"\"", false},
      {{"--whitelist", "127.0.0", "Tolva4-X1"},
       "--whitelist needs an IPv4 address such as 127.0.0.1, not \"127.0.0\"", false},
      {{"--rate", "0", "Tolva4-X1"},
       "--rate must be a number of hertz between 1 and 10000, not \"0\"", false},
      {{"--rate", "10001", "Tolva4-X1"},
       "--rate must be a number of hertz between 1 and 10000, not \"10001\"", false},
      {{"--rate", "5000x", "Tolva4-X1"},
       "--rate must be a number of hertz between 1 and 10000, not \"5000x\"", false},
      {{"--robots-dir", "/nonexistent/robots", "Tolva4-X1"},
       "--robots-dir /nonexistent/robots is not a directory", false},
      {{"--status", "-5", "Tolva4-X1"},
       "--status must be a number of seconds, 0 or more, not \"-5\"", false},
      {{"--status", "nan", "Tolva4-X1"},
       "--status must be a number of seconds, 0 or more, not \"nan\"", false},
      {{"--log-level", "loud", "Tolva4-X1"},
       "--log-level must be one of trace, debug, info, warn, error, critical, off, not \"loud\"",
       false},
      {{"--hand", "Tolva4-X1", "Tolva4-X1"},
       "--hand Tolva4-X1: expected SERIAL:joint:N:AMPLITUDE:PERIOD or SERIAL:circle:RADIUS:PERIOD",
       false},
      {{"--hand", "Tolva4-X1:circle:0.05", "Tolva4-X1"},
       "--hand Tolva4-X1:circle:0.05: expected joint:N:AMPLITUDE:PERIOD or circle:RADIUS:PERIOD",
       false},
      {{"--hand", "Tolva4-X1:joint:0:0.1:2", "Tolva4-X1"},
       "--hand Tolva4-X1:joint:0:0.1:2: the joint number counts from 1", false},
      {{"--hand-stiffness", "0", "Tolva4-X1"},
       "--hand-stiffness must be a positive number, not \"0\"", false},
      {{"--wall", "Tolva4-X1:1,2:0,0,1", "Tolva4-X1"},
       "--wall Tolva4-X1:1,2:0,0,1: expected SERIAL:X,Y,Z:NX,NY,NZ[:STIFFNESS] with a non-zero "
       "normal and a positive stiffness",
       false},
      {{"--wall", "Tolva4-X1:0,0,0:0,0,0", "Tolva4-X1"},
       "--wall Tolva4-X1:0,0,0:0,0,0: expected SERIAL:X,Y,Z:NX,NY,NZ[:STIFFNESS] with a non-zero "
       "normal and a positive stiffness",
       false},
      {{"--wall", "Tolva4-X1:0,0,0:0,0,1:-5", "Tolva4-X1"},
       "--wall Tolva4-X1:0,0,0:0,0,1:-5: expected SERIAL:X,Y,Z:NX,NY,NZ[:STIFFNESS] with a "
       "non-zero normal and a positive stiffness",
       false},
      {{"--timeliness-tolerance", "-1", "Tolva4-X1"},
       "--timeliness-tolerance must be a number of milliseconds, 0 or more, not \"-1\"", false},
  };
  for (const Case& c : cases) {
    const SimCommandLineParse p = ParseSimCommandLine(c.args);
    EXPECT_EQ(p.outcome, Outcome::kRefused) << c.error;
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.show_usage, c.show_usage) << c.error;
  }
  // An option given last without its value.
  for (const char* option : {"--domain", "--whitelist", "--rate", "--robots-dir", "--status",
                             "--log-level", "--hand", "--hand-stiffness", "--wall",
                             "--timeliness-tolerance"}) {
    // The serial number comes first so that the option is really last; in the other order the
    // option would take the serial number as its value.
    const SimCommandLineParse p = ParseSimCommandLine({"Tolva4-X1", option});
    EXPECT_EQ(p.outcome, Outcome::kRefused) << option;
    EXPECT_EQ(p.error, std::string(option) + " needs a value");
    EXPECT_TRUE(p.show_usage) << option;
  }
}

// Checking has two stages. Parsing judges form alone, so joint 0 is refused there, while joint 8
// passes and is refused only by CheckHostedRobots, which knows that the model has 7 joints.
TEST(SimCommandLine, RobotsAreCheckedAgainstTheirDescriptions) {
  struct Case {
    Args args;
    std::string refusal;  // empty: accepted
  };
  // The accepted case uses the highest joint, 7, and spells the wall's robot with an underscore,
  // which must still match Tolva10-X2. Tolva4-X1 and Tolva4_X1 likewise count as one robot, and
  // the refusal quotes the second as it was typed.
  const Case cases[] = {
      {{"Tolva4-X1", "Tolva10-X2", "--hand", "Tolva4-X1:joint:7:0.1:2", "--wall",
        "Tolva10_X2:0,0,0:0,0,1"},
       ""},
      {{"Tolva4-X1", "Tolva4_X1"}, "serial number Tolva4_X1 is given twice (each robot needs its own)"},
      {{"Tolva4-X1", "--hand", "Tolva4-X1:joint:8:0.1:2"},
       "--hand names joint 8 of Tolva4-X1, which has 7 joints"},
      {{"Tolva4-X1", "--hand", "Tolva4-X2:circle:0.05:4"},
       "--hand names Tolva4-X2, which is not hosted"},
      {{"Tolva4-X1", "--wall", "Tolva4-X2:0,0,0:0,0,1"},
       "--wall names Tolva4-X2, which is not hosted"},
  };
  for (const Case& c : cases) {
    const SimCommandLineParse p = ParseSimCommandLine(c.args);
    ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
    EXPECT_EQ(CheckHostedRobots(p.options), c.refusal);
  }
  const SimCommandLineParse p = ParseSimCommandLine({"Tolva4-X1", "Nomodel-X1"});
  const std::string refusal = CheckHostedRobots(p.options);
  // rfind with position 0 can match only at the start, so this is a prefix test. The list of
  // models that follows is left open, and a new model does not break the test.
  EXPECT_EQ(refusal.rfind("serial number Nomodel-X1 names no known robot model; it must begin "
                          "with a model name and a dash, e.g. Tolva4-SIM0001 (models: ",
                          0),
            0u)
      << refusal;
  EXPECT_NE(refusal.find("Tolva4"), std::string::npos) << refusal;
  // A box asked to host it (the simulator's own API, and the Python
  // module's add_robot) refuses it by the same rule and text.
  std::string hosted = "accepted";
  // If nothing is thrown, hosted stays "accepted" and the comparison below fails with that word in
  // its output.
  try {
    DescriptionForSerial("Nomodel-X1");
  } catch (const std::invalid_argument& e) {
    hosted = e.what();
  }
  EXPECT_EQ(hosted, refusal);
}

}  // namespace
}  // namespace sim
}  // namespace oxbrin
