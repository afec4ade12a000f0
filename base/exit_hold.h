#pragma once
// What a process does with the threads of the kit that still run when it
// exits. A host whose own thread keeps an object alive at exit never
// destroys it: its threads would go on streaming, writing through middleware
// entities and logging while the process's static objects are destroyed,
// among them the middleware's factory, which deletes every participant left
// and so every writer such a thread still uses. Every owner of such threads
// registers here while they may run; the host's exit hook (HoldAll) stops
// them all before any static is destroyed, and nothing starts afterwards.

#include <functional>

namespace oxbrin {
namespace base {
namespace exit_hold {

// When a hold runs: every loop first (it holds its robots, which needs the
// links to the robots), then the threads that serve those links.
enum class Stage { kLoops, kServices };

// One registered hold; unregisters when reset or destroyed (waiting for a
// HoldAll that is running it).
class Entry {
 public:
  Entry() = default;
  // `hold` stops what its owner runs; it may throw (logged, never passed on).
  explicit Entry(std::function<void()> hold, Stage stage = Stage::kLoops);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  void Reset() noexcept;

 private:
  unsigned long id_ = 0;  // 0: not registered
};

// Runs every registered hold once, stage by stage, oldest first within a
// stage, and marks the process as exiting. Never throws; a second call runs
// nothing. A hold must not register or unregister an entry.
void HoldAll() noexcept;

// Whether HoldAll has run: nothing that registers a hold starts from then on.
bool exiting() noexcept;

}  // namespace exit_hold
}  // namespace base
}  // namespace oxbrin
