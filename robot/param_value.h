#pragma once
// Values of primitive parameters, primitive states and global variables, and
// the text form in which they cross the link to the robot.

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace oxbrin {
namespace zul {

// Joint positions: 7 arm joints and 6 external axes, in the robot's units.
struct JPos {
  std::array<double, 7> q_m{};
  std::array<double, 6> q_e{};
};

// A Cartesian target: position, orientation angles, a reference frame named
// by two texts and optional reference joint values (all zero means unset).
struct Coord {
  std::array<double, 3> position{};
  std::array<double, 3> orientation{};
  std::array<std::string, 2> ref_frame{};
  std::array<double, 7> ref_q_m{};
  std::array<double, 6> ref_q_e{};
};

// One parameter, state or variable value. The alternatives' indices are part
// of the contract: callers test which one a value holds.
using ParamValue =
    std::variant<int, double, std::string, JPos, Coord, std::vector<int>, std::vector<double>,
                 std::vector<std::string>, std::vector<JPos>, std::vector<Coord>>;

// Elements of one Coord in a value text: 3 position, 3 orientation, 2 frame
// texts, 7 reference arm joints, 6 reference external axes.
constexpr std::size_t kElementsPerCoord = 21;

// Writes a value as the robot reads it: elements separated by one blank,
// lists of JPos and Coord separated by " : ". Throws std::invalid_argument for
// a Coord that has reference external-axis values but no reference arm joints.
std::string ParamValueToText(const ParamValue& value);

// Reads a value text sent by the robot: integers, floating numbers and texts
// separated by white space; texts mixed with numbers form 21-element Coords.
// Throws std::logic_error or std::out_of_range for texts that fit no value.
ParamValue TextToParamValue(const std::string& text);

}  // namespace zul

namespace zul_impl {

// Last step of TextToParamValue: groups numbers and texts (keyed by token
// number, `count` tokens in all) into one Coord or a list of Coords.
zul::ParamValue ValuesToCoord(const std::map<std::size_t, double>& numbers,
                              const std::map<std::size_t, std::string>& texts,
                              std::size_t count);

// Splits a reply line "name = value" at its first "=" into name and value text.
std::pair<std::string, std::string> SplitReplyLine(const std::string& line);

// Parses reply lines into a map; a name seen twice keeps its first value.
std::map<std::string, zul::ParamValue> ReplyLinesToParams(const std::vector<std::string>& lines);

// Builds "name(a = 1, b = x)" from the entries in map order. Names and text
// values may not hold ',', '=', '(', ')', line breaks or NUL, which would change
// the call the robot parses: std::invalid_argument with `context` in front.
std::string BuildPrimitiveCallText(const std::string& context, const std::string& name,
                                   const std::map<std::string, zul::ParamValue>& params);

// Builds "a = 1, b = x" from the entries in map order, with the same checks.
std::string BuildAssignmentText(const std::string& context,
                                const std::map<std::string, zul::ParamValue>& vars);

}  // namespace zul_impl
}  // namespace oxbrin
