#include "teleop/rt/privileges.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <string>
#include <stdexcept>
#include <thread>

#include "scheduler/posix_thread.h"

namespace oxbrin {
namespace qev {
namespace rt {

namespace {

// SCHED_FIFO at the highest priority (the scheduler's timer), tried on a
// short-lived thread of its own so that the caller's thread is left as it
// was. Empty when allowed, else the system's text.
std::string TrySchedFifo(int priority) {
  int rc = 0;
  std::thread probe([&rc, priority] {
    sched_param param{};
    param.sched_priority = priority;
    rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  });
  probe.join();
  return rc == 0 ? std::string() : std::string(std::strerror(rc));
}

// The lock the loop's threads take, taken now (they repeat it).
std::string TryLockMemory() {
  const int rc = scheduler::LockProcessMemory();
  return rc == 0 ? std::string() : std::string(std::strerror(rc));
}

std::string RealtimePrivilegesMessage(const std::string& sched_error,
                                      const std::string& lock_error) {
  std::string refused;
  if (!sched_error.empty()) {
    refused = "SCHED_FIFO at priority " + std::to_string(sched_get_priority_max(SCHED_FIFO)) +
              " was refused (" + sched_error + ")";
  }
  if (!lock_error.empty()) {
    if (!refused.empty()) refused += ", ";
    refused += "locking memory (mlockall) was refused (" + lock_error + ")";
  }
  return "The 1 kHz loop needs real-time privileges: " + refused +
         ". Run it as root, or with CAP_SYS_NICE and CAP_IPC_LOCK (e.g. `setcap "
         "cap_sys_nice,cap_ipc_lock+ep` on the program or Python interpreter) or with rtprio and "
         "memlock limits that allow the same (`ulimit -r " +
         std::to_string(sched_get_priority_max(SCHED_FIFO)) +
         " -l unlimited`, or rtprio and memlock in /etc/security/limits.conf)";
}

}  // namespace

void CheckRealtimePrivileges(const char* tag) {
  const std::string sched_error = TrySchedFifo(sched_get_priority_max(SCHED_FIFO));
  const std::string lock_error = TryLockMemory();
  if (sched_error.empty() && lock_error.empty()) return;
  throw std::runtime_error(std::string(tag) + " " +
                           RealtimePrivilegesMessage(sched_error, lock_error));
}

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
