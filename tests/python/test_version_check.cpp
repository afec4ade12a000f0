// The interpreter-version check of the oxbrinqev module over version texts.

#include <gtest/gtest.h>

#include "python/version_check.h"

namespace {

using oxbrin::python::InterpreterVersionMismatch;

TEST(PythonVersionCheck, AcceptsOnlyTheCompiledMinorVersion) {
  struct Case {
    const char* runtime;
    bool accepted;
  };
  // The match has to end where the minor number ends. 3.130 begins with the characters of 3.13,
  // and 3.1 is itself the beginning of 3.13, yet both are refused; a dot, a space or the end of
  // the text may follow.
  const Case cases[] = {
      {"3.13.1", true},
      {"3.13.0 (main, May  9 2026, 07:36:57) [GCC 12.2.0]", true},
      {"3.13", true},
      {"3.12.1", false},
      {"3.14.0", false},
      {"3.130", false},
      {"3.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // An empty result means accepted; otherwise the result is the message.
    EXPECT_EQ(InterpreterVersionMismatch("3.13", c.runtime).empty(), c.accepted) << c.runtime;
  }
}

TEST(PythonVersionCheck, MismatchText) {
  EXPECT_EQ(InterpreterVersionMismatch("3.13", "3.12.1"),
            "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
            "version is incompatible: 3.12.1.");
}

}  // namespace
