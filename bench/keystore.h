#pragma once
// A keystore for the benchmarks of the link between sites: one site made by
// scripts/make_keystore.sh in a temporary directory (OXBRIN_MAKE_KEYSTORE is
// the script's path, defined by the benchmark's CMake list).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

// The site's directory of a new keystore under $TMPDIR (or /tmp), the
// temporary directory in `temp_dir`; empty when it cannot be made.
inline std::string MakeKeystore(std::string& temp_dir) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/oxbrin_bench_XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return "";
  temp_dir = templ;
  const std::string command = std::string("bash ") + OXBRIN_MAKE_KEYSTORE + " '" + temp_dir +
                              "/ks' site >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  return temp_dir + "/ks/site";
}

// Removes what MakeKeystore made (nothing when `temp_dir` is empty).
inline void RemoveKeystore(const std::string& temp_dir) {
  if (temp_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(temp_dir, ec);
}

}  // namespace bench
