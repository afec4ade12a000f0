// The exit hook runs every registered hold once: the loops' holds (which
// still need the robot links) before the holds of the services under those
// links, oldest first within each; a hold that throws does not stop the
// others, a reset entry is not run, and a second call runs nothing. The
// process is marked as exiting, so this file is one test in one process.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/exit_hold.h"

namespace {

namespace exit_hold = oxbrin::base::exit_hold;
using exit_hold::Stage;

TEST(ExitHold, LoopsBeforeServicesOnceEach) {
  std::vector<std::string> ran;
  exit_hold::Entry service([&] { ran.push_back("service"); }, Stage::kServices);
  exit_hold::Entry failing([&] {
    ran.push_back("failing loop");
    throw std::runtime_error("[test] hold failed");
  });
  exit_hold::Entry loop([&] { ran.push_back("loop"); }, Stage::kLoops);
  exit_hold::Entry gone([&] { ran.push_back("gone"); });
  gone.Reset();
  EXPECT_FALSE(exit_hold::exiting());

  exit_hold::HoldAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"failing loop", "loop", "service"}));
  EXPECT_TRUE(exit_hold::exiting());

  exit_hold::HoldAll();
  EXPECT_EQ(ran.size(), 3u);
  // Entries go after the hook without waiting for anything.
  loop.Reset();
}

}  // namespace
