// oxbrin-test-netns COMMAND [ARGS...]
//
// Runs COMMAND in a network namespace of its own in which only the loopback
// interface exists, brought up. Every test's DDS participants use the robot
// domain on 127.0.0.1; without this, the participants of all the tests that
// ctest runs at once discover one another, and each new participant's
// discovery competes with the traffic of every other test on the machine.
// Children of COMMAND (a simulator process, a second site) share its
// namespace. Where the process may not create a namespace (it lacks
// CAP_SYS_ADMIN), COMMAND runs in the caller's namespace unchanged.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "middleware/private_network.h"

using oxbrin::middleware2::BringLoopbackUp;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  if (unshare(CLONE_NEWNET) == 0 && !BringLoopbackUp()) {
    // A namespace without a working loopback would leave every participant
    // deaf: refuse rather than run the test there.
    std::fprintf(stderr, "%s: cannot bring up the loopback interface: %s\n", argv[0],
                 std::strerror(errno));
    return 2;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
