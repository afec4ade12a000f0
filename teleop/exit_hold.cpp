#include "teleop/exit_hold.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>

namespace oxbrin {
namespace qev {
namespace exit_hold {
namespace {

struct Registry {
  std::mutex mu;  // held while a hold runs: an entry is not unregistered under it
  std::map<unsigned long, std::function<void()>> holds;
  unsigned long next_id = 1;
  std::atomic<bool> exiting{false};
};

// Never destroyed: it must outlive every static that a loop might use.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Entry::Entry(std::function<void()> hold) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  id_ = r.next_id++;
  r.holds.emplace(id_, std::move(hold));
}

Entry::~Entry() { Reset(); }

void Entry::Reset() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.holds.erase(id_);
  id_ = 0;
}

void HoldAll() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.exiting.exchange(true)) return;
  for (auto& kv : r.holds) {
    try {
      kv.second();
    } catch (const std::exception& e) {
      try {
        spdlog::error("{}", e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

bool exiting() noexcept { return registry().exiting.load(); }

}  // namespace exit_hold
}  // namespace qev
}  // namespace oxbrin
