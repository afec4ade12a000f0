#pragma once
// The interpreter-version check run before anything is registered: a module
// built for one minor version of CPython must not load into another.

#include <cstring>
#include <string>

namespace oxbrin {
namespace python {

// Text of the ImportError for an interpreter whose version text `runtime`
// (as Py_GetVersion() returns it) does not belong to `compiled` ("3.13");
// empty when it does. "3.13.1" and "3.13" match; "3.12.1", "3.14.0" and
// "3.130" do not (the character after "3.13" must not be a digit).
inline std::string InterpreterVersionMismatch(const char* compiled, const char* runtime) {
  const std::size_t len = std::strlen(compiled);
  const bool same = std::strncmp(runtime, compiled, len) == 0 &&
                    !(runtime[len] >= '0' && runtime[len] <= '9');
  if (same) return {};
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace python
}  // namespace oxbrin
