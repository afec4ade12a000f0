#pragma once
// What a process does with the teleoperation loops that are still running
// when it exits. An interpreter that exits while a thread of its own still
// uses a running object never destroys that object: its loop would go on
// streaming, and logging, while the process's static objects are destroyed.
// Every loop registers here while it exists; the exit hook holds them all
// (each object's own stop: robots switched to IDLE, tasks stopped and
// joined) before any static is destroyed, and no loop starts afterwards.

#include <functional>

namespace oxbrin {
namespace qev {
namespace exit_hold {

// One registered hold; unregisters when reset or destroyed (waiting for a
// HoldAll that is running it).
class Entry {
 public:
  Entry() = default;
  // `hold` stops what its owner runs; it may throw (logged, never passed on).
  explicit Entry(std::function<void()> hold);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  void Reset() noexcept;

 private:
  unsigned long id_ = 0;  // 0: not registered
};

// Runs every registered hold once, oldest first, and marks the process as
// exiting. Never throws; a second call runs nothing.
void HoldAll() noexcept;

// Whether HoldAll has run: a loop refuses to start from then on.
bool exiting() noexcept;

}  // namespace exit_hold
}  // namespace qev
}  // namespace oxbrin
