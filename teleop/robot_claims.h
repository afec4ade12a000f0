#pragma once
// One robot, one teleoperation. A robot named twice in one object's pairs
// would be streamed two commands each period, and a robot that a running
// teleoperation streams to must not be switched or streamed to by another
// object, of the same process or of another process of the machine: the
// first would find its robot in a foreign mode and halt, with the second
// driving the arm meanwhile. Objects claim their robots, by serial number,
// from the moment they start streaming until they stop or are destroyed;
// another object's Init, SyncPose or Start on a claimed robot is refused
// before it touches any robot.
//
// Between processes a claim is an advisory lock (an open file description
// lock) on a file per serial number in a directory of the machine (see
// RobotClaimDirectory), so the kernel lets go of it when its holder dies: a
// crash leaves nothing to clean up. The file holds the holder's process id,
// for the refusal's text. A robot that a running object holds is also held
// by a child this process forks (not one it executes) until the child ends.
//
// Others' files and directories are not trusted: a claim never waits (a
// FIFO or a leased file in place of a lock file does not hold it up), only
// a regular file of one link, not a symbolic link, counts as a lock file,
// and only one that nobody but root and this user could remove while it is
// held: the directory and its parent must belong to root or to this user
// and be writable by others only with the sticky bit, and a lock file of
// another user is refused unless it is free and this user may remove it
// (root, or the directory's owner), which then makes it anew.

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

// The directory of the claims' lock files, one "robot-<serial number>.lock"
// each (every byte of the serial number but letters, digits, '-', '_' and
// '.' written as %XX): "oxbrin-qev-robots" in /run/lock where that is the
// machine's shared sticky directory (as on Debian and Ubuntu: a tmpfs,
// emptied at boot), else in /tmp. The choice depends on the machine, not on
// the user, so that processes of root and of other users meet; the
// directory (when this process makes it) and its files are made writable for
// everyone. A directory that another user made first is refused (see above):
// root may make it at boot, owned by root with mode 1777.
std::string RobotClaimDirectory();

// The robots one object (or one of its pairs) streams to. Not copyable;
// releases what it holds when destroyed.
class RobotClaim {
 public:
  RobotClaim() = default;
  ~RobotClaim();
  RobotClaim(const RobotClaim&) = delete;
  RobotClaim& operator=(const RobotClaim&) = delete;

  // Throws std::logic_error "<tag> Robot [<sn>] is in use by another running
  // teleoperation, stop that one first" when another claim of this process
  // holds one of `serials`, and "<tag> Robot [<sn>] is in use by another
  // process (pid <pid>), stop that one first" when another process holds it
  // (without " (pid <pid>)" when the holder has not written it yet, and with
  // " (unconfirmed: its lock file, owned by uid <uid> (<name>), says pid
  // <pid>)" when this user cannot see that process hold the file: the file
  // is writable by every user);
  // std::runtime_error "<tag> Robot [<sn>] cannot be claimed: <path>: <why>"
  // naming its lock file when that cannot be opened or locked (a system
  // error) or is refused (what it is, or what is wrong with its directory:
  // see above). Takes nothing.
  void CheckFree(const std::string& tag, const std::vector<std::string>& serials) const;
  // As CheckFree, then holds `serials` (in place of what it held) until
  // Release, in the same step: no other object or process can take one of
  // them in between. Nothing changes when it throws.
  void Take(const std::string& tag, const std::vector<std::string>& serials);
  // Take, then start() (what touches the robots); when start() throws, lets
  // go again unless it held robots before (a running object's new start
  // keeps its claim), and passes the exception on.
  template <typename Start>
  void TakeAndStart(const std::string& tag, const std::vector<std::string>& serials,
                    Start&& start) {
    const bool held_before = held();
    Take(tag, serials);
    try {
      start();
    } catch (...) {
      if (!held_before) Release();
      throw;
    }
  }
  // Lets go of every robot it holds; nothing when it holds none.
  void Release() noexcept;
  bool held() const;

 private:
  std::vector<std::string> held_;
};

}  // namespace qev
}  // namespace oxbrin
