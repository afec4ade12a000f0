#include "teleop/robot_claims.h"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace oxbrin {
namespace qev {
namespace {

struct Registry {
  mutable std::mutex mu;
  std::map<std::string, const RobotClaim*> owners;  // serial number -> claim
};

// Never destroyed: objects kept alive until the process ends still release.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Under the registry's lock.
void ThrowIfTaken(const Registry& r, const RobotClaim* self, const std::string& tag,
                  const std::vector<std::string>& serials) {
  for (const std::string& sn : serials) {
    const auto it = r.owners.find(sn);
    if (it != r.owners.end() && it->second != self) {
      throw std::logic_error(tag + " Robot [" + sn +
                             "] is in use by another running teleoperation, stop that one first");
    }
  }
}

}  // namespace

void CheckDistinctRobots(const std::string& tag, const std::vector<std::string>& serials,
                         const char* argument) {
  std::set<std::string> seen;
  for (const std::string& sn : serials) {
    if (!seen.insert(sn).second) {
      throw std::invalid_argument(tag + " Robot [" + sn + "] appears more than once in " +
                                  argument);
    }
  }
}

void CheckDistinctRobots(const std::string& tag,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         const char* argument) {
  std::vector<std::string> serials;
  serials.reserve(2 * pairs.size());
  for (const auto& p : pairs) {
    serials.push_back(p.first);
    serials.push_back(p.second);
  }
  CheckDistinctRobots(tag, serials, argument);
}

RobotClaim::~RobotClaim() { Release(); }

void RobotClaim::CheckFree(const std::string& tag, const std::vector<std::string>& serials) const {
  const Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  ThrowIfTaken(r, this, tag, serials);
}

void RobotClaim::Take(const std::string& tag, const std::vector<std::string>& serials) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  ThrowIfTaken(r, this, tag, serials);
  for (const std::string& sn : held_) r.owners.erase(sn);
  held_ = serials;
  for (const std::string& sn : held_) r.owners[sn] = this;
}

void RobotClaim::Release() noexcept {
  if (held_.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const std::string& sn : held_) {
    const auto it = r.owners.find(sn);
    if (it != r.owners.end() && it->second == this) r.owners.erase(it);
  }
  held_.clear();
}

bool RobotClaim::held() const { return !held_.empty(); }

}  // namespace qev
}  // namespace oxbrin
