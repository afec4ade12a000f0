#pragma once
// Benchmarks print their figures, and only their figures, on standard output
// as "name: value" lines; everything else (progress, warnings, the libraries'
// own console lines) goes to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace bench {

// Stream of the figures: the original standard output. File descriptor 1 is
// pointed at standard error from here on, so a line that anything else in the
// process writes to standard output ends up there. Call first in main.
inline FILE* TakeStdoutForFigures() {
  std::fflush(stdout);
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* figures = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (figures == nullptr) return stdout;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::setvbuf(figures, nullptr, _IOLBF, 0);
  return figures;
}

// One progress line on standard error, e.g. what a long phase measures.
inline void Progress(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// "pass" when `value` is at most `bar`.
inline const char* Verdict(double value, double bar) { return value <= bar ? "pass" : "fail"; }

}  // namespace bench
