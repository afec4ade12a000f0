#pragma once
// Cancellation of blocking waits. The kit's waits that a person or a peer
// ends (an e-stop to be released, a fault to clear, a peer to come) call
// CheckCancel between their polls, and before the robot action that follows
// the wait. A host installs the check: the Python module's raises the
// interpreter's pending KeyboardInterrupt, so Ctrl-C ends the wait before
// anything further happens to the robots. Without a check nothing is
// cancelled.

#include <chrono>

namespace oxbrin {
namespace base {

// Throws to cancel the wait that calls it; returns when nothing is pending.
using CancelCheck = void (*)();

// Installs the process's check (nullptr: none).
void SetCancelCheck(CancelCheck check) noexcept;

// Runs the installed check on the calling thread; throws what it throws.
void CheckCancel();

// Sleeps for `duration` (resuming after signals), running CheckCancel at the
// start and at least every 50 ms.
void SleepCancellable(std::chrono::steady_clock::duration duration);

}  // namespace base
}  // namespace oxbrin
