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
// max_priority() minus the pair index) and its timer, above ordinary load
// and well above the lowest real-time priority, at which another process's
// real-time thread may run without ever sleeping. The threads that carry
// what a box or a peer must hear on time run at it too: the robot client's
// heartbeat monitor and a WAN link's publisher thread, besides the DDS
// threads that receive the box's states and the peer's samples.
int DdsThreadPriority();

// SCHED_FIFO priority of a participant's sending thread when its
// asynchronous writers are written only by threads at DdsThreadPriority (the
// robot client's heartbeat, a WAN link's samples): one below theirs. The
// sending thread spins while a writer waits to replace the sample it holds;
// a writer of a higher priority takes the CPU from it at once, one of the
// same or a lower priority would wait for it for good on a shared CPU. Still
// above the lowest priority, so that another process's lowest-priority
// real-time thread cannot hold back a heartbeat or a sample.
int RealtimeSenderPriority();

// Gives the calling thread SCHED_FIFO at priority; false (and the thread
// keeps its scheduling) where the system refuses it.
bool TakeSchedFifo(int priority);

// Runs create on a new thread that first takes SCHED_FIFO at priority, waits
// for it and rethrows what it threw. Where the policy is refused, create runs
// with the caller's scheduling (which the new thread inherited), after one
// info line, tagged with tag, saying so. The caller's thread is never
// changed. True when create ran at SCHED_FIFO.
bool RunOnRealtimeCreator(const std::function<void()>& create, int priority,
                          const char* tag);

// Runs create with the scheduling the creator inherited from its caller when
// called on a creator that runs SCHED_FIFO, then takes SCHED_FIFO back (also
// when create throws); anywhere else it just runs create. For the first
// asynchronous writer of a participant whose writers ordinary threads write
// (requests, replies, the event log): Fast DDS starts the participant's
// sending thread with it, and that thread spins while a writer waits for its
// lock; at SCHED_FIFO it would keep such a writer off a shared CPU.
void RunWithCallerScheduling(const std::function<void()>& create);

// The same at SCHED_FIFO RealtimeSenderPriority instead of the caller's
// scheduling: for the first asynchronous writer of a participant whose
// writers only threads at DdsThreadPriority write, so that its sending
// thread is not starved by real-time load the way an ordinary one is.
void RunWithRealtimeSenderScheduling(const std::function<void()>& create);

}  // namespace middleware2
}  // namespace oxbrin
