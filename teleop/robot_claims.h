#pragma once
// One robot, one teleoperation. A robot named twice in one object's pairs
// would be streamed two commands each period, and a robot that a running
// teleoperation streams to must not be switched or streamed to by another
// object of the same process: the first would find its robot in a foreign
// mode and halt, with the second driving the arm meanwhile. Objects claim
// their robots, by serial number, from the moment they start streaming until
// they stop or are destroyed; another object's Init or Start on a claimed
// robot is refused before it touches any robot.

#include <string>
#include <utility>
#include <vector>

namespace oxbrin {
namespace qev {

// Throws std::invalid_argument "<tag> Robot [<sn>] appears more than once in
// <argument>" at the first serial number that repeats one before it.
void CheckDistinctRobots(const std::string& tag, const std::vector<std::string>& serials,
                         const char* argument);
void CheckDistinctRobots(const std::string& tag,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         const char* argument);

// The robots one object (or one of its pairs) streams to. Not copyable;
// releases what it holds when destroyed.
class RobotClaim {
 public:
  RobotClaim() = default;
  ~RobotClaim();
  RobotClaim(const RobotClaim&) = delete;
  RobotClaim& operator=(const RobotClaim&) = delete;

  // Throws std::logic_error "<tag> Robot [<sn>] is in use by another running
  // teleoperation, stop that one first" when another claim holds one of
  // `serials`.
  void CheckFree(const std::string& tag, const std::vector<std::string>& serials) const;
  // CheckFree, then holds `serials` (in place of what it held) until Release.
  // Nothing changes when it throws.
  void Take(const std::string& tag, const std::vector<std::string>& serials);
  // Lets go of every robot it holds; nothing when it holds none.
  void Release() noexcept;
  bool held() const;

 private:
  std::vector<std::string> held_;
};

}  // namespace qev
}  // namespace oxbrin
