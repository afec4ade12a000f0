/*
 * Turns parameter values into the robot's text form and back, and joins named values into call and
 * assignment texts. On the way out, names and texts are checked for separator characters before
 * the values are written and joined. On the way in, a reply line is split at its "=", its value is
 * cut into tokens, and the number and form of the tokens decide the type. The way back need not
 * restore the type sent: a double 2.0 is written as "2" and read as an int. The functions share no
 * state.
 */
#include "robot/param_value.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace oxbrin {
namespace zul {
namespace {

// Tells unset reference joints from set ones; -0.0 also counts as zero.
template <typename Array>
bool AllZero(const Array& a) {
  for (double v : a) {
    if (!(v == 0.0)) return false;  // NaN counts as a value
  }
  return true;
}

// The classic locale keeps "." as the decimal point and adds no digit grouping, whatever global
// locale the process has set.
std::ostringstream ClassicStream() {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  return os;
}

// Leaves one blank after the last element too; the callers that finish a text cut it off with
// DropTail.
template <typename Array>
void WriteNumbers(std::ostringstream& os, const Array& a) {
  for (const auto& v : a) os << v << ' ';
}

void WriteJPos(std::ostringstream& os, const JPos& j) {
  WriteNumbers(os, j.q_m);
  WriteNumbers(os, j.q_e);
}

// The length depends on the reference joints: 8 elements with none, 15 with arm joints, 21 with
// external axes as well.
void WriteCoord(std::ostringstream& os, const Coord& c) {
  const bool has_m = !AllZero(c.ref_q_m);
  const bool has_e = !AllZero(c.ref_q_e);
  // Without ref_q_m the six axis values would directly follow the frame texts, in the place of the
  // arm joints.
  if (!has_m && has_e) {
    throw std::invalid_argument(
        "[oxbrin::zul::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
  }
  WriteNumbers(os, c.position);
  WriteNumbers(os, c.orientation);
  os << c.ref_frame[0] << ' ' << c.ref_frame[1] << ' ';
  if (has_m) WriteNumbers(os, c.ref_q_m);
  if (has_m && has_e) WriteNumbers(os, c.ref_q_e);
}

// Clamping n to the length turns a text shorter than n into an empty one instead of letting the
// subtraction wrap.
std::string DropTail(std::string s, std::size_t n) {
  if (!s.empty()) s.erase(s.size() - std::min(n, s.size()));
  return s;
}

// Items A and B become "A : B : ", and the last three characters are then cut to give "A : B". An
// empty list gives an empty text.
template <typename T, typename WriteOne>
std::string WriteList(const std::vector<T>& list, WriteOne write_one) {
  std::string out;
  for (const auto& item : list) {
    auto os = ClassicStream();
    write_one(os, item);
    out += DropTail(os.str(), 1) + " : ";
  }
  return DropTail(out, 3);
}

// Syntactic classes of a token.
bool IsInteger(const std::string& t) {
  // Reading t[0] relies on a non-empty token, which stream extraction guarantees. A leading "+" is
  // not accepted here, so "+5" is read as a double.
  std::size_t i = (t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Optional sign, digits with an optional decimal point (at least one digit),
// optional exponent with at least one digit: what a classic-locale stream
// reads as a double, judged by form so that out-of-range values reach the
// conversion and fail there.
bool IsFloating(const std::string& t) {
  // ".5", "5." and "1e5" pass; ".", "1e", "nan" and "inf" do not and end up as texts.
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace

std::string ParamValueToText(const ParamValue& value) {
  auto os = ClassicStream();
  // The case numbers follow the order of alternatives in ParamValue, so reordering the variant
  // means changing this switch and the one in CheckTexts. Cases 8 and 9 return directly because
  // WriteList has already removed its trailing separators.
  switch (value.index()) {
    case 0: os << std::get<0>(value) << ' '; break;
    case 1: os << std::get<1>(value) << ' '; break;
    case 2: os << std::get<2>(value) << ' '; break;
    case 3: WriteJPos(os, std::get<3>(value)); break;
    case 4: WriteCoord(os, std::get<4>(value)); break;
    case 5: WriteNumbers(os, std::get<5>(value)); break;
    case 6: WriteNumbers(os, std::get<6>(value)); break;
    case 7:
      for (const auto& s : std::get<7>(value)) os << s << ' ';
      break;
    case 8: return WriteList(std::get<8>(value), WriteJPos);
    case 9: return WriteList(std::get<9>(value), WriteCoord);
  }
  return DropTail(os.str(), 1);
}

// Tokens are sorted by form but keep their position as key, so the original order can be rebuilt.
// For "1 2.5 3" ints holds 0 and 2, floats holds 1, and the merged result is the double list 1,
// 2.5, 3.
ParamValue TextToParamValue(const std::string& text) {
  std::istringstream is(text);
  std::map<std::size_t, int> ints;
  std::map<std::size_t, double> floats;
  std::map<std::size_t, std::string> texts;
  std::size_t count = 0;
  for (std::string token; is >> token; ++count) {
    if (IsInteger(token)) {
      // A digit string beyond the range of int throws std::out_of_range; it does not fall back to
      // double.
      ints[count] = std::stoi(token);
    } else if (IsFloating(token)) {
      floats[count] = std::stod(token);
    } else {
      texts[count] = token;
    }
  }

  if (ints.empty() && floats.empty()) {
    // One text becomes a plain string. A blank input has no tokens and yields an empty list of
    // strings, so callers see alternative 7 rather than 2.
    if (texts.size() == 1) return texts.begin()->second;
    std::vector<std::string> list;
    for (auto& kv : texts) list.push_back(kv.second);
    return list;
  }
  if (texts.empty()) {
    if (floats.empty()) {
      if (ints.size() == 1) return ints.begin()->second;
      std::vector<int> list;
      for (auto& kv : ints) list.push_back(kv.second);
      return list;
    }
    if (ints.empty() && floats.size() == 1) return floats.begin()->second;
    std::map<std::size_t, double> all(floats);
    for (auto& kv : ints) all[kv.first] = kv.second;
    std::vector<double> list;
    for (auto& kv : all) list.push_back(kv.second);
    return list;
  }
  std::map<std::size_t, double> numbers(floats);
  for (auto& kv : ints) numbers[kv.first] = kv.second;
  return zul_impl::ValuesToCoord(numbers, texts, count);
}

}  // namespace zul

namespace zul_impl {

zul::ParamValue ValuesToCoord(const std::map<std::size_t, double>& numbers,
                              const std::map<std::size_t, std::string>& texts,
                              std::size_t count) {
  std::size_t covered = 0;
  for (std::size_t i = 0; i < count; ++i) covered += numbers.count(i) + texts.count(i);
  if (covered != count || numbers.size() + texts.size() != count) {
    throw std::logic_error("[oxbrin::zul::Robot::ValuesToCoord] Duplicate index keys exist");
  }
  // 21 tokens make one Coord and 42 make two; 20 are refused, as is a Coord written without its
  // reference joints.
  if (count % zul::kElementsPerCoord != 0) {
    throw std::logic_error(
        "[oxbrin::zul::Robot::ValuesToCoord] Number of elements is not a mutiple of "
        "kElementsPerCoord");
  }
  std::vector<zul::Coord> coords;
  for (std::size_t g = 0; g < count; g += zul::kElementsPerCoord) {
    zul::Coord c;
    // at() also checks the layout: a text where a number belongs, or a number at offset 6 or 7,
    // throws std::out_of_range.
    for (std::size_t k = 0; k < 3; ++k) c.position[k] = numbers.at(g + k);
    for (std::size_t k = 0; k < 3; ++k) c.orientation[k] = numbers.at(g + 3 + k);
    c.ref_frame[0] = texts.at(g + 6);
    c.ref_frame[1] = texts.at(g + 7);
    for (std::size_t k = 0; k < 7; ++k) c.ref_q_m[k] = numbers.at(g + 8 + k);
    for (std::size_t k = 0; k < 6; ++k) c.ref_q_e[k] = numbers.at(g + 15 + k);
    coords.push_back(std::move(c));
  }
  // A single group is returned as a plain Coord, so a list of one Coord does not come back as a
  // list.
  if (coords.size() == 1) return coords.front();
  return coords;
}

// "a = 1" gives the name "a" and the value " 1"; the tokenizer skips the leading blank. A line
// without "=" serves as both name and value. The test for eq == 0 keeps eq - 1 from wrapping and
// taking the whole line as the name.
std::pair<std::string, std::string> SplitReplyLine(const std::string& line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return {line, line};
  const std::string name = eq == 0 ? std::string() : line.substr(0, eq - 1);
  return {name, line.substr(eq + 1)};
}

// A value that cannot be parsed throws out of the loop, so one such line costs the caller the
// whole map.
std::map<std::string, zul::ParamValue> ReplyLinesToParams(const std::vector<std::string>& lines) {
  std::map<std::string, zul::ParamValue> out;
  for (const auto& line : lines) {
    auto [name, value] = SplitReplyLine(line);
    out.emplace(name, zul::TextToParamValue(value));  // the first value of a name stays
  }
  return out;
}

namespace {

// Characters that would change how the robot splits a call into parameters.
void CheckCallToken(const std::string& context, const char* what, const std::string& text) {
  for (char ch : text) {
    if (ch == ',' || ch == '=' || ch == '(' || ch == ')' || ch == '\n' || ch == '\r' ||
        ch == '\0') {
      // Going through c_str() ends the quoted text at its first NUL, which keeps that byte out of
      // the message.
      throw std::invalid_argument(context + " " + what + " [" + std::string(text.c_str()) +
                                  "] holds a character that is not allowed (',', '=', '(', "
                                  "')', a line break or NUL)");
    }
  }
}

// Visits the alternatives that carry text. A new alternative with strings needs its own case, or
// default lets it through unchecked.
void CheckTexts(const std::string& context, const zul::ParamValue& value) {
  auto check = [&](const std::string& s) { CheckCallToken(context, "Text value", s); };
  auto check_coord = [&](const zul::Coord& c) {
    check(c.ref_frame[0]);
    check(c.ref_frame[1]);
  };
  switch (value.index()) {
    case 2: check(std::get<2>(value)); break;
    case 4: check_coord(std::get<4>(value)); break;
    case 7:
      for (const auto& s : std::get<7>(value)) check(s);
      break;
    case 9:
      for (const auto& c : std::get<9>(value)) check_coord(c);
      break;
    default: break;
  }
}

std::string JoinEntries(const std::string& context,
                        const std::map<std::string, zul::ParamValue>& entries) {
  std::string list;
  for (const auto& [name, value] : entries) {
    CheckCallToken(context, "Name", name);
    CheckTexts(context, value);
    // Entries a = 1 and b = x build "a = 1, b = x, ", and the last two characters are cut
    // afterwards. The empty test there matters because size() - 2 would wrap for an empty list.
    list += name + " = " + zul::ParamValueToText(value) + ", ";
  }
  if (!list.empty()) list.erase(list.size() - 2);
  return list;
}

}  // namespace

// Without parameters the result is the name followed by "()". A refused character throws before a
// text is returned, so the caller has nothing to send.
std::string BuildPrimitiveCallText(const std::string& context, const std::string& name,
                                   const std::map<std::string, zul::ParamValue>& params) {
  CheckCallToken(context, "Primitive name", name);
  return name + "(" + JoinEntries(context, params) + ")";
}

std::string BuildAssignmentText(const std::string& context,
                                const std::map<std::string, zul::ParamValue>& vars) {
  return JoinEntries(context, vars);
}

}  // namespace zul_impl
}  // namespace oxbrin
