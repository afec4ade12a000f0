/*
 * Keeps one process-wide check function and sleeps in short slices, so a check that throws can end
 * a long wait early.
 */
#include "base/cancel.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace oxbrin {
namespace base {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(50);
std::atomic<CancelCheck> g_check{nullptr};

}  // namespace

void SetCancelCheck(CancelCheck check) noexcept { g_check.store(check); }

void CheckCancel() {
  const CancelCheck check = g_check.load();
  if (check != nullptr) check();
}

void SleepCancellable(std::chrono::steady_clock::duration duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    CheckCancel();
    const auto now = std::chrono::steady_clock::now();
    // The check has already run by now, so a zero or negative duration still runs it once.
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
  }
}

}  // namespace base
}  // namespace oxbrin
