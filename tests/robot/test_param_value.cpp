/*
 * Checks how robot parameter values turn into text and back, and how reply lines and call texts
 * are built on that conversion. Writing depends on the alternative held by the variant, while
 * parsing sees only tokens and picks an alternative from their kinds and number, so a value may
 * come back as another type. The index numbers in the tests are positions in the ParamValue
 * variant: 0 int, 1 double, 2 text, 4 Coord, 5 to 7 lists of int, double and text, 9 a list of
 * Coord. Reordering the variant breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "robot/param_value.h"

using oxbrin::zul::Coord;
using oxbrin::zul::JPos;
using oxbrin::zul::ParamValue;
using oxbrin::zul::ParamValueToText;
using oxbrin::zul::TextToParamValue;
namespace zi = oxbrin::zul_impl;

namespace {

// Both joint references stay at zero, which counts as not given, so this target is written as 3 +
// 3 + 2 = 8 tokens.
Coord PtpTarget() {
  Coord c;
  c.position = {0.5, 0, 0.3};
  c.orientation = {180, 0, 90};
  c.ref_frame = {"WORLD", "WORLD_ORIGIN"};
  return c;
}

// The fallback text makes a missing exception fail the comparison with a readable message.
// Anything not derived from std::exception passes through.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(ParamValueText, WritesEachAlternative) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Coord with_ref = PtpTarget();
  with_ref.ref_q_m = {1, 2, 3, 4, 5, 6, 7};
  Coord with_all = with_ref;
  // One nonzero external value brings all six into the text, zeros included, because the format is
  // positional.
  with_all.ref_q_e[5] = 0.5;
  Coord nan_ref = PtpTarget();
  // A NaN is not equal to zero, so it makes the whole arm reference count as given.
  nan_ref.ref_q_m[0] = nan;
  JPos jp;
  jp.q_m[0] = 0.25;
  struct Case { ParamValue v; std::string text; };
  // Doubles keep six significant digits, so 1/3 becomes 0.333333 and 3.0 loses its decimal point.
  // The text is not an exact copy of the number.
  const Case cases[] = {
      {-3, "-3"},
      {0.1, "0.1"},
      {3.0, "3"},
      {1.0 / 3.0, "0.333333"},
      {0.00001, "1e-05"},
      {1e7, "1e+07"},
      {-0.0, "-0"},
      {nan, "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::string("a b"), "a b"},
      {jp, "0.25 0 0 0 0 0 0 0 0 0 0 0 0"},
      {PtpTarget(), "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN"},
      {with_ref, "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN 1 2 3 4 5 6 7"},
      {with_all, "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN 1 2 3 4 5 6 7 0 0 0 0 0 0.5"},
      {nan_ref, "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN nan 0 0 0 0 0 0"},
      {std::vector<int>{1, -2}, "1 -2"},
      {std::vector<int>{}, ""},
      {std::vector<double>{1.5, 2}, "1.5 2"},
      {std::vector<std::string>{"x", "y"}, "x y"},
      {std::vector<JPos>{JPos{}, JPos{}},
       "0 0 0 0 0 0 0 0 0 0 0 0 0 : 0 0 0 0 0 0 0 0 0 0 0 0 0"},
      {std::vector<Coord>{PtpTarget(), PtpTarget()},
       "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN : 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN"},
      {std::vector<Coord>{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParamValueToText(c.v), c.text) << c.text;
}

// The seven arm values come before the six external ones and nothing in the text labels them.
// External values alone would stand where the arm values belong, so writing refuses them.
TEST(ParamValueText, RefusesExternalReferenceWithoutArmReference) {
  Coord c = PtpTarget();
  c.ref_q_m.fill(-0.0);  // -0.0 counts as empty
  c.ref_q_e[0] = 1;
  const std::string msg =
      "[oxbrin::zul::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values";
  EXPECT_EQ(What([&] { ParamValueToText(c); }), msg);
  // One bad element makes the whole list fail, with a message that does not say which element it
  // was.
  EXPECT_EQ(What([&] { ParamValueToText(std::vector<Coord>{PtpTarget(), c}); }), msg);
  EXPECT_THROW(ParamValueToText(c), std::invalid_argument);
}

TEST(ParamValueText, ParsesByTokenKinds) {
  struct Case { std::string text; std::size_t index; };
  // A single token gives index 0, 1 or 2. Several tokens give 5 if all are integers, 6 if at least
  // one is a decimal, and 7 if all are texts; blank input also gives 7. A leading plus sign makes
  // a decimal, and hex, nan and inf count as text, so a NaN that was written out returns as a
  // string.
  const Case cases[] = {
      {"42", 0},  {"007", 0},       {"-0", 0},     {"42.0", 1},    {"+7", 1},  {"5.", 1},
      {".5", 1},  {"1e3", 1},       {"-2.5E-3", 1}, {"abc", 2},    {"-", 2},   {"1e", 2},
      {"0x10", 2}, {"1,5", 2},      {"nan", 2},    {"inf", 2},     {"1 2", 5}, {"1 2.5", 6},
      {"1.5 2.5", 6}, {"a b", 7},   {"", 7},       {"  \t\n ", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToParamValue(c.text).index(), c.index) << c.text;
  EXPECT_EQ(std::get<0>(TextToParamValue(" 007 ")), 7);
  EXPECT_EQ(std::get<6>(TextToParamValue("1 2.5")), (std::vector<double>{1, 2.5}));
  EXPECT_EQ(std::get<7>(TextToParamValue("a  b")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::get<7>(TextToParamValue("")).empty());
}

TEST(ParamValueText, RoundTripsAreNotSymmetric) {
  EXPECT_EQ(std::get<0>(TextToParamValue(ParamValueToText(3.0))), 3);
  // Thirteen zeros, 7 arm and 6 external, look like plain integers, so the joint position returns
  // as a list of int. Below, a single 0.5 among them turns the list into doubles.
  EXPECT_EQ(std::get<5>(TextToParamValue(ParamValueToText(JPos{}))).size(), 13u);
  JPos frac;
  frac.q_e[2] = 0.5;
  EXPECT_EQ(std::get<6>(TextToParamValue(ParamValueToText(frac))).size(), 13u);
  // An 8-element Coord text and a " : "-separated list do not parse back.
  EXPECT_THROW(TextToParamValue(ParamValueToText(PtpTarget())), std::logic_error);
  EXPECT_THROW(TextToParamValue(ParamValueToText(std::vector<Coord>{PtpTarget()})),
               std::logic_error);
}

// A full coordinate has 3 + 3 + 2 + 7 + 6 = 21 tokens. Numbers mixed with texts are read as
// coordinates in groups of 21, so 42 tokens give a list of two, with only a blank between them.
TEST(ParamValueText, ParsesFullCoords) {
  const std::string one =
      "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN 1 2 3 4 5 6 7 0 0 0 0 0 0.5";
  ParamValue v = TextToParamValue(one);
  ASSERT_EQ(v.index(), 4u);
  const Coord& c = std::get<4>(v);
  EXPECT_EQ(c.position[2], 0.3);
  EXPECT_EQ(c.orientation[0], 180);
  EXPECT_EQ(c.ref_frame[1], "WORLD_ORIGIN");
  EXPECT_EQ(c.ref_q_m[6], 7);
  EXPECT_EQ(c.ref_q_e[5], 0.5);
  ParamValue two = TextToParamValue(one + " " + one);
  ASSERT_EQ(two.index(), 9u);
  EXPECT_EQ(std::get<9>(two).size(), 2u);
}

TEST(ParamValueText, ParseFailures) {
  // Three tokens of mixed kinds cannot be split into groups of 21.
  EXPECT_EQ(What([] { TextToParamValue("1 2 WORLD"); }),
            "[oxbrin::zul::Robot::ValuesToCoord] Number of elements is not a mutiple of "
            "kElementsPerCoord");
  // A text where a number belongs, and a number where a frame text belongs.
  EXPECT_EQ(What([] { TextToParamValue("x 0 0.3 180 0 90 W O 1 2 3 4 5 6 7 0 0 0 0 0 0"); }),
            "map::at");
  EXPECT_THROW(TextToParamValue("0.5 0 0.3 180 0 90 W 1 1 2 3 4 5 6 7 0 0 0 0 0 0"),
               std::out_of_range);
  // The kind is decided from the token's shape before conversion. This one looks like an integer
  // but exceeds the int range, and there is no second attempt as a double. The texts stoi, stod
  // and map::at come from the standard library, so another implementation may word them
  // differently.
  EXPECT_EQ(What([] { TextToParamValue("99999999999"); }), "stoi");
  EXPECT_EQ(What([] { TextToParamValue("1e-400"); }), "stod");
  EXPECT_THROW(TextToParamValue("1e-400"), std::out_of_range);
}

TEST(ParamValueText, ReplyLines) {
  // The blank before the equals sign is dropped from the name, while the one after it stays in the
  // value; parsing ignores it later.
  EXPECT_EQ(zi::SplitReplyLine("speed = 0.5"), std::make_pair(std::string("speed"),
                                                              std::string(" 0.5")));
  auto m = zi::ReplyLinesToParams({"speed = 0.5", "reachedTarget = 1", "speed = 2", "name = a b"});
  ASSERT_EQ(m.size(), 3u);
  // The first of two lines with the same name wins. The later 2 would have been stored as an int,
  // and std::get<1> would then throw.
  EXPECT_EQ(std::get<1>(m.at("speed")), 0.5);
  EXPECT_EQ(std::get<0>(m.at("reachedTarget")), 1);
  EXPECT_EQ(std::get<7>(m.at("name")).size(), 2u);
  // Lines the robot is not expected to send are kept, not dropped or fatal.
  auto odd = zi::ReplyLinesToParams({"flag", "= 3"});
  EXPECT_EQ(odd.size(), 2u);
}

TEST(ParamValueText, CallTexts) {
  const std::string ctx = "[oxbrin::zul::Robot::ExecutePrimitive]";
  EXPECT_EQ(zi::BuildPrimitiveCallText(ctx, "ZeroFTSensor", {}), "ZeroFTSensor()");
  EXPECT_EQ(zi::BuildPrimitiveCallText(ctx, "MovePTP", {{"target", PtpTarget()}}),
            "MovePTP(target = 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN)");
  // Parameters come out in name order, not in the order given, so equal sets of parameters produce
  // equal texts.
  EXPECT_EQ(zi::BuildPrimitiveCallText(ctx, "P", {{"b", 1}, {"a", std::string("x")}}),
            "P(a = x, b = 1)");
  EXPECT_EQ(zi::BuildAssignmentText(ctx, {{"v2", 2.5}, {"v1", 1}}), "v1 = 1, v2 = 2.5");
}

// Names and texts enter the call without quotes or escapes. A value such as "x, speed = 9" would
// read as a second assignment, so every place that takes free text is tried: names, texts, list
// elements, the primitive's name and coordinate frames.
TEST(ParamValueText, CallTextsRefuseSeparatorsInNamesAndTexts) {
  const std::string ctx = "[oxbrin::zul::Robot::SetGlobalVariables]";
  Coord bad_frame = PtpTarget();
  bad_frame.ref_frame[1] = "WORLD)";
  // The zero character needs the count constructor, because a literal holding only \0 would give
  // an empty string.
  const std::string bad[] = {",", "=", "(", ")", "\n", "\r", std::string(1, '\0')};
  for (const auto& b : bad) {
    const std::string s = "x" + b + "y";
    EXPECT_THROW(zi::BuildAssignmentText(ctx, {{s, 1}}), std::invalid_argument);
    EXPECT_THROW(zi::BuildAssignmentText(ctx, {{"v", s}}), std::invalid_argument);
    EXPECT_THROW(zi::BuildAssignmentText(ctx, {{"v", std::vector<std::string>{"ok", s}}}),
                 std::invalid_argument);
    EXPECT_THROW(zi::BuildPrimitiveCallText(ctx, "Move" + s, {}), std::invalid_argument);
  }
  EXPECT_THROW(zi::BuildPrimitiveCallText(ctx, "MovePTP", {{"target", bad_frame}}),
               std::invalid_argument);
  const std::string msg = What([&] { zi::BuildAssignmentText(ctx, {{"v", std::string("x, speed = 9")}}); });
  // rfind with position 0 can match only at the very start, so this checks that the message begins
  // with the calling operation.
  EXPECT_EQ(msg.rfind(ctx, 0), 0u) << msg;
}
