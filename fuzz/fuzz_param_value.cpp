// Fuzz harness of the value texts the robot sends: primitive states, global
// variables and plan parameters arrive as "name = value" lines whose values
// are read by TextToParamValue.
//
// A text that fits no value may only raise the documented std::logic_error
// family (std::out_of_range for numbers past the type's range); anything else
// escapes to libFuzzer as a crash. A value that was read must also be
// writable again.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "robot/param_value.h"

using namespace oxbrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    const zul::ParamValue value = zul::TextToParamValue(text);
    try {
      (void)zul::ParamValueToText(value);
    } catch (const std::invalid_argument&) {
      // A Coord with reference external axes but no reference joints: refused
      // on the way out, as documented.
    }
  } catch (const std::logic_error&) {
  }

  // The same bytes as reply lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  try {
    (void)zul_impl::ReplyLinesToParams(lines);
  } catch (const std::logic_error&) {
  }
  return 0;
}
