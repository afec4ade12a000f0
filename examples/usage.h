#pragma once
// The examples' --help: the usage on stdout and exit code 0 (bad arguments
// print it on stderr and exit with 2).

#include <cstdio>
#include <cstring>

namespace oxbrin_examples {

// True (after printing `usage` on stdout) when the only argument is --help or -h.
inline bool PrintedHelp(int argc, char** argv, const char* usage) {
  if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0)) {
    return false;
  }
  std::fputs(usage, stdout);
  return true;
}

}  // namespace oxbrin_examples
