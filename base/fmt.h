#pragma once
// "{}" placeholder formatting for the base library's console log.

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace oxbrin {
namespace base {
namespace fmt {
namespace detail {

// Text of one argument: strings unchanged, numbers as std::to_string writes them.
inline std::string _ToText(const std::string& v) { return v; }
inline std::string _ToText(const char* v) { return v ? std::string(v) : std::string(); }
inline std::string _ToText(char* v) { return _ToText(static_cast<const char*>(v)); }
inline std::string _ToText(bool v) { return v ? "true" : "false"; }

template <typename T>
std::string _ToText(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

}  // namespace detail

// Fills the "{}" placeholders of `fmt` with the arguments, in order. Placeholders
// beyond the last argument vanish; arguments beyond the last placeholder are
// dropped. There is no escape for braces.
template <typename... Args>
std::string _Format(const std::string& fmt, const Args&... args) {
  const std::vector<std::string> texts{detail::_ToText(args)...};
  std::ostringstream out;
  std::size_t next = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = fmt.find("{}", from);
    if (at == std::string::npos) break;
    out << fmt.substr(from, at - from);
    if (next < texts.size()) out << texts[next++];
    from = at + 2;
  }
  out << fmt.substr(from);
  return out.str();
}

}  // namespace fmt
}  // namespace base
}  // namespace oxbrin
