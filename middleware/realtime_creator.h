#pragma once
// The thread DDS entities are created from. Fast DDS's threads (among them
// those that receive the samples and run the listeners) take the scheduling
// of the thread that creates the participant and its endpoints, and the
// library has no setting for it. A robot opened from an ordinary thread (a
// Python program's, say) would have its samples served by ordinary threads,
// late and in bursts on a busy machine; so the robot client creates its
// entities, and starts its own threads, from a short-lived thread that runs
// SCHED_FIFO where the process may.

#include <functional>

namespace oxbrin {
namespace middleware2 {

// SCHED_FIFO priority of the DDS threads: half the system's
// range (49 on Linux), below the teleoperation tasks (the scheduler's
// max_priority() minus the pair index) and its timer, above ordinary load.
int DdsThreadPriority();

// Runs create on a new thread that first takes SCHED_FIFO at priority, waits
// for it and rethrows what it threw. Where the policy is refused, create runs
// with the caller's scheduling (which the new thread inherited), after one
// info line, tagged with tag, saying so. The caller's thread is never
// changed. True when create ran at SCHED_FIFO.
bool RunOnRealtimeCreator(const std::function<void()>& create, int priority,
                          const char* tag);

// Runs create with the scheduling the creator inherited from its caller when
// called on a creator that runs SCHED_FIFO, then takes SCHED_FIFO back (also
// when create throws); anywhere else it just runs create. For entities whose
// library thread must not run real-time: the sending thread of asynchronous
// writers, which Fast DDS starts with a participant's first such writer,
// retries a writer's lock in a loop while another thread holds it; at
// SCHED_FIFO it keeps that thread (an ordinary one, often) off the CPU.
void RunWithCallerScheduling(const std::function<void()>& create);

}  // namespace middleware2
}  // namespace oxbrin
