#pragma once
// The benchmarks' command line, as the examples have it (examples/usage.h):
// `--help` (or -h) as the only argument prints the usage on standard output
// and exits with 0; an argument a benchmark cannot read prints the usage on
// standard error and exits with 2. Both before anything is measured, and
// before TakeStdoutForFigures (figures.h) takes standard output.
//
//   if (bench::PrintedHelp(argc, argv, kUsage)) return 0;
//   if (!read_the_arguments) return bench::UsageError(kUsage);

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "examples/usage.h"

namespace bench {

using oxbrin_examples::PrintedHelp;

// Prints `usage` on standard error; the exit code of a refused command line.
inline int UsageError(const char* usage) {
  std::fputs(usage, stderr);
  return 2;
}

// A whole argument as a finite number within [lo, hi]: "3x", "", "nan" are
// refused.
inline bool ReadNumber(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A whole argument as a whole number within [lo, hi].
inline bool ReadCount(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace bench
