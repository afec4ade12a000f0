#pragma once
// The real-time privileges the 1 kHz loop needs, checked when a teleoperation
// object is constructed, before any robot is connected, enabled or moved: the
// scheduler's timer runs SCHED_FIFO at the highest priority and its threads
// lock the process's memory (mlockall). Without the check, a missing privilege
// would show only when the loop starts, after the robots were brought up.

namespace oxbrin {
namespace qev {
namespace rt {

// Throws std::runtime_error "<tag> The 1 kHz loop needs real-time privileges:
// ..." naming what was refused (SCHED_FIFO at the priority the loop uses,
// memory locking) and both ways to get it: root, or CAP_SYS_NICE and
// CAP_IPC_LOCK (or rtprio and memlock limits that allow the same). On success the
// process's memory is locked, as the loop's threads lock it (sanitizer builds
// lock nothing).
void CheckRealtimePrivileges(const char* tag);

}  // namespace rt
}  // namespace qev
}  // namespace oxbrin
