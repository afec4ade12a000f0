#pragma once
// The context tags of the teleoperation classes: one constant per class,
// "[oxbrin::qev::<Class>]", and the tags of their operations,
// "[oxbrin::qev::<Class>::<Op>]", made from it. Every message and log line of
// a class (and of the clients that work for it) starts with one of them.
//
// An operation tag of a class constant and a literal operation name is made
// at compile time (tag::Op), so a real-time step that writes one allocates
// nothing; frame::OpTag makes the same text at run time from any two texts.

#include <array>
#include <cstddef>
#include <string>

namespace oxbrin {
namespace qev {
namespace tag {

inline constexpr char kJointTeleopLAN[] = "[oxbrin::qev::JointTeleopLAN]";
inline constexpr char kJointTeleopWAN[] = "[oxbrin::qev::JointTeleopWAN]";
inline constexpr char kCartesianTeleopLAN[] = "[oxbrin::qev::CartesianTeleopLAN]";
inline constexpr char kDeviceTeleopLan[] = "[oxbrin::qev::DeviceTeleopLan]";
inline constexpr char kTransparentLAN[] = "[oxbrin::qev::TransparentCartesianTeleopLAN]";
inline constexpr char kTransparentWAN[] = "[oxbrin::qev::TransparentCartesianTeleopWAN]";
// The network-configuration check, and the WAN control client where its own
// operations speak for it.
inline constexpr char kNetworkConfig[] = "[oxbrin::qev::NetworkConfig]";
inline constexpr char kTransparentWANClient[] = "[oxbrin::qev_client::TransparentWANClient]";

// The length of the operation tag of a class tag of `class_len` characters
// and an operation name of `op_len` (without the terminating zeros).
constexpr std::size_t OpLength(const char* class_tag, std::size_t class_len, std::size_t op_len) {
  const bool closed = class_len > 0 && class_tag[class_len - 1] == ']';
  return (closed ? class_len - 1 : class_len) + 2 + op_len + 1;  // "::", op, "]"
}

// Writes the operation tag of `class_tag` (its closing "]" dropped, if any)
// and `op`, OpLength characters, to `out` and a terminating zero after them.
constexpr void WriteOp(char* out, const char* class_tag, std::size_t class_len, const char* op,
                       std::size_t op_len) {
  std::size_t n = 0;
  const std::size_t keep = OpLength(class_tag, class_len, 0) - 3;
  for (std::size_t i = 0; i < keep; ++i) out[n++] = class_tag[i];
  out[n++] = ':';
  out[n++] = ':';
  for (std::size_t i = 0; i < op_len; ++i) out[n++] = op[i];
  out[n++] = ']';
  out[n] = '\0';
}

// A tag made at compile time; N counts the terminating zero.
template <std::size_t N>
struct Text {
  std::array<char, N> chars{};
  constexpr const char* c_str() const { return chars.data(); }
  constexpr operator const char*() const { return chars.data(); }  // NOLINT: a C string
};

// A tag followed by a text, e.g. Op(kJointTeleopLAN, "Start") + " Not started".
template <std::size_t N>
std::string operator+(const Text<N>& tag, const char* text) {
  return std::string(tag.c_str()) + text;
}
template <std::size_t N>
std::string operator+(const Text<N>& tag, const std::string& text) {
  return tag.c_str() + text;
}

// The tag of operation `op` of the class tagged `class_tag`:
// Op(kJointTeleopLAN, "Start") is "[oxbrin::qev::JointTeleopLAN::Start]".
// (Room for the longest such tag; the zeros fill what is left.)
template <std::size_t C, std::size_t O>
constexpr Text<C + O + 2> Op(const char (&class_tag)[C], const char (&op)[O]) {
  Text<C + O + 2> t;
  WriteOp(t.chars.data(), class_tag, C - 1, op, O - 1);
  return t;
}

}  // namespace tag
}  // namespace qev
}  // namespace oxbrin
