#pragma once
// Ending a forked child for good.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace oxbrin {
namespace test {

// Kills the child `pid` (SIGKILL, the crash case) and reaps it; `pid` is
// then -1. Nothing to do when it is not above 0.
inline void KillAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace test
}  // namespace oxbrin
