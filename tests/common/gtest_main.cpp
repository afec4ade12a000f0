// main() of the GoogleTest executables (oxbrin_add_gtest): GoogleTest's own,
// except that a run in which every selected case skipped (a check that cannot
// be made here, e.g. a malloc count under a sanitizer, whose runtime owns
// malloc) exits with kAllSkippedExitCode. ctest shows such a test as skipped
// (SKIP_RETURN_CODE), not as passed: it saw nothing.

#include <gtest/gtest.h>

namespace {
// Also in cmake/Oxbrin.cmake (SKIP_RETURN_CODE).
constexpr int kAllSkippedExitCode = 77;
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
  if (rc == 0 && !GTEST_FLAG_GET(list_tests) && u.test_to_run_count() > 0 &&
      u.skipped_test_count() == u.test_to_run_count()) {
    return kAllSkippedExitCode;
  }
  return rc;
}
