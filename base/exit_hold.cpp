#include "base/exit_hold.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace oxbrin {
namespace base {
namespace exit_hold {
namespace {

struct Registry {
  std::mutex mu;  // held while a hold runs: an entry is not unregistered under it
  std::map<unsigned long, std::pair<Stage, std::function<void()>>> holds;
  unsigned long next_id = 1;
  std::atomic<bool> exiting{false};
};

// Never destroyed: it must outlive every static that a registered thread
// might use.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void Run(const std::function<void()>& hold) noexcept {
  try {
    hold();
  } catch (const std::exception& e) {
    try {
      spdlog::error("{}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

Entry::Entry(std::function<void()> hold, Stage stage) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  id_ = r.next_id++;
  r.holds.emplace(id_, std::make_pair(stage, std::move(hold)));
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
  for (Stage stage : {Stage::kLoops, Stage::kServices}) {
    for (auto& kv : r.holds) {
      if (kv.second.first == stage) Run(kv.second.second);
    }
  }
}

bool exiting() noexcept { return registry().exiting.load(); }

}  // namespace exit_hold
}  // namespace base
}  // namespace oxbrin
