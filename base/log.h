#pragma once
// Console log of the foundation (scheduler, threads, time utilities): one
// time-stamped line with a coloured level word on standard output (coloured
// only when standard output is a terminal: a file or pipe gets plain text).

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>

#include <unistd.h>

#include "base/fmt.h"

namespace oxbrin {
namespace base {
namespace log {

// ANSI select-graphic-rendition sequences.
const std::string kColorGreen = "\033[1;32m";
const std::string kColorYellow = "\033[1;33m";
const std::string kColorRed = "\033[1;31m";
const std::string kColorCyan = "\033[1;36m";
const std::string kColorWhite = "\033[1;37m";
const std::string kColorRedBackground = "\033[41m";
const std::string kColorReset = "\033[0m";

namespace helper {

// Time stamp of a wall-clock reading in nanoseconds since the epoch:
// "[YYYY-mm-dd HH:MM:SS.<ms without leading zeros>] ".
inline std::string _TimeStampOf(std::int64_t ns_since_epoch) {
  const std::time_t seconds = static_cast<std::time_t>(ns_since_epoch / 1000000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[80];
  char time[80];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
  std::strftime(time, sizeof(time), "%H:%M:%S", &local);
  const std::int64_t ms = (ns_since_epoch / 1000000) % 1000;
  return std::string("[") + date + " " + time + "." + std::to_string(ms) + "] ";
}

// Time stamp that opens a console line, from the current wall-clock time.
inline std::string _CurrentTimeStamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return _TimeStampOf(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// "[<level>] ", the level word in `color` when `coloured`.
inline std::string _LevelTag(const std::string& color, const char* level, bool coloured) {
  return coloured ? "[" + color + level + kColorReset + "] " : std::string("[") + level + "] ";
}

// Whether standard output is a terminal (decided once).
inline bool _StdoutIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

template <typename... Args>
void _Write(const std::string& color, const char* level, const std::string& fmt,
            const Args&... args) {
  std::cout << _CurrentTimeStamp();
  std::cout << _LevelTag(color, level, _StdoutIsTerminal());
  std::cout << oxbrin::base::fmt::_Format(fmt, args...);
  std::cout << std::endl;
}

}  // namespace helper

// Writes one warning line.
template <typename... Args>
void warn(const std::string& fmt, const Args&... args) {
  helper::_Write(kColorYellow, "warning", fmt, args...);
}

// Writes one error line.
template <typename... Args>
void error(const std::string& fmt, const Args&... args) {
  helper::_Write(kColorRed, "error", fmt, args...);
}

// Informational level: writes nothing, formats nothing, reads no clock.
template <typename... Args>
void info(const std::string& /*fmt*/, const Args&... /*args*/) {}

}  // namespace log
}  // namespace base
}  // namespace oxbrin
