#include "teleop/robot_claims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace oxbrin {
namespace qev {
namespace {

// A robot that a claim of this process holds, and the open (locked) lock
// file by which it holds it against other processes.
struct Holding {
  const RobotClaim* owner;
  int fd;
};

struct Registry {
  mutable std::mutex mu;
  std::map<std::string, Holding> owners;  // serial number -> claim
};

// Never destroyed: objects kept alive until the process ends still release.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

[[noreturn]] void ThrowInUse(const std::string& tag, const std::string& sn, const std::string& by) {
  throw std::logic_error(tag + " Robot [" + sn + "] is in use by " + by + ", stop that one first");
}

// ---- lock files -------------------------------------------------------------

// The lock file's name of serial number `sn`: a name, never a path, and
// distinct for distinct serial numbers.
std::string LockFileName(const std::string& sn) {
  std::string out = "robot-";
  for (const unsigned char c : sn) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + ".lock";
}

// The claims' directory, opened; created (sticky, writable for everyone)
// when missing. -1 with errno when it cannot be.
int OpenDirectory() {
  const std::string dir = RobotClaimDirectory();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(dir.c_str(), kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const bool made = ::mkdir(dir.c_str(), 01777) == 0;
  if (!made && errno != EEXIST) return -1;
  fd = ::open(dir.c_str(), kFlags);
  if (fd >= 0 && made) ::fchmod(fd, 01777);  // past the umask
  return fd;
}

[[noreturn]] void ThrowCannotClaim(const std::string& tag, const std::string& sn, int err) {
  throw std::runtime_error(tag + " Robot [" + sn + "] cannot be claimed: " + RobotClaimDirectory() +
                           "/" + LockFileName(sn) + ": " +
                           std::error_code(err, std::generic_category()).message());
}

// "another process (pid <pid>)" as the holder of open lock file `fd` wrote
// it, "another process" before it has.
std::string HolderText(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
  const bool whole = !pid.empty() && static_cast<std::size_t>(n) > pid.size() && buf[pid.size()] == '\n';
  return whole ? "another process (pid " + pid + ")" : "another process";
}

// An exclusive lock on the whole file, by open file description: released
// when the last descriptor of it closes, at the latest when its process dies.
struct flock WholeFile() {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return l;
}

// Whether `fd` and the directory entry `name` of `dir` are the same file.
bool SameFile(int fd, int dir, const std::string& name) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Throws ThrowInUse when another process holds `sn`; takes nothing. A
// missing lock file is a free robot.
void CheckNoProcessHolds(const std::string& tag, const std::string& sn) {
  const int dir = OpenDirectory();
  if (dir < 0) ThrowCannotClaim(tag, sn, errno);
  const int fd = ::openat(dir, LockFileName(sn).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) {
    if (open_err == ENOENT) return;
    ThrowCannotClaim(tag, sn, open_err);
  }
  struct flock l = WholeFile();
  const int rc = ::fcntl(fd, F_OFD_GETLK, &l);  // asks without locking
  const int err = errno;
  const bool held = rc == 0 && l.l_type != F_UNLCK;
  const std::string by = held ? HolderText(fd) : std::string();
  ::close(fd);
  if (rc != 0) ThrowCannotClaim(tag, sn, err);
  if (held) ThrowInUse(tag, sn, by);
}

// Locks `sn`'s lock file (created when missing) and writes this process's id
// into it; its open descriptor. Throws as CheckNoProcessHolds.
int LockForProcess(const std::string& tag, const std::string& sn) {
  const std::string name = LockFileName(sn);
  const int dir = OpenDirectory();
  if (dir < 0) ThrowCannotClaim(tag, sn, errno);
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      ::close(dir);
      ThrowCannotClaim(tag, sn, err);
    }
    ::fchmod(fd, 0666);  // past the umask; refused, harmlessly, on another user's file
    struct flock l = WholeFile();
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
      const int err = errno;
      const std::string by = HolderText(fd);
      ::close(fd);
      ::close(dir);
      if (err == EAGAIN || err == EACCES) ThrowInUse(tag, sn, by);
      ThrowCannotClaim(tag, sn, err);
    }
    // A holder that let go meanwhile removed the file we locked: anew.
    if (!SameFile(fd, dir, name)) {
      ::close(fd);
      continue;
    }
    ::close(dir);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The refusals of others then only lack the process id.
    }
    return fd;
  }
}

// Removes the lock file of `sn` (still locked through `fd`) and closes `fd`:
// no file is left behind, and whoever opened the file before it went finds
// it gone once it has the lock (LockForProcess).
void UnlockForProcess(const std::string& sn, int fd) noexcept {
  const int dir = OpenDirectory();
  if (dir >= 0) {
    if (SameFile(fd, dir, LockFileName(sn))) ::unlinkat(dir, LockFileName(sn).c_str(), 0);
    ::close(dir);
  }
  ::close(fd);
}

// Under the registry's lock: refuses the first of `serials` that another
// claim of this process or another process holds.
void ThrowIfTaken(const Registry& r, const RobotClaim* self, const std::string& tag,
                  const std::vector<std::string>& serials) {
  for (const std::string& sn : serials) {
    const auto it = r.owners.find(sn);
    if (it == r.owners.end()) {
      CheckNoProcessHolds(tag, sn);
    } else if (it->second.owner != self) {
      ThrowInUse(tag, sn, "another running teleoperation");
    }
  }
}

}  // namespace

std::string RobotClaimDirectory() {
  static const std::string dir = [] {
    struct stat st {};
    const bool run_lock = ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) &&
                          (st.st_mode & 01777) == 01777;
    return std::string(run_lock ? "/run/lock" : "/tmp") + "/oxbrin-qev-robots";
  }();
  return dir;
}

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
  // Every robot it does not hold yet, locked against other processes in
  // order; on a refusal, those locked so far are let go.
  std::vector<std::pair<std::string, int>> fresh;
  fresh.reserve(serials.size());
  const auto is_fresh = [&fresh](const std::string& sn) {
    for (const auto& f : fresh) {
      if (f.first == sn) return true;
    }
    return false;
  };
  try {
    for (const std::string& sn : serials) {
      const auto it = r.owners.find(sn);
      if (it != r.owners.end()) {
        if (it->second.owner != this) ThrowInUse(tag, sn, "another running teleoperation");
        continue;
      }
      if (!is_fresh(sn)) fresh.emplace_back(sn, LockForProcess(tag, sn));
    }
  } catch (...) {
    for (const auto& f : fresh) UnlockForProcess(f.first, f.second);
    throw;
  }
  const std::set<std::string> named(serials.begin(), serials.end());
  for (const std::string& sn : held_) {
    const auto it = r.owners.find(sn);
    if (named.count(sn) == 0 && it != r.owners.end() && it->second.owner == this) {
      UnlockForProcess(sn, it->second.fd);
      r.owners.erase(it);
    }
  }
  for (const auto& f : fresh) r.owners[f.first] = Holding{this, f.second};
  held_ = serials;
}

void RobotClaim::Release() noexcept {
  if (held_.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const std::string& sn : held_) {
    const auto it = r.owners.find(sn);
    if (it != r.owners.end() && it->second.owner == this) {
      UnlockForProcess(sn, it->second.fd);
      r.owners.erase(it);
    }
  }
  held_.clear();
}

bool RobotClaim::held() const { return !held_.empty(); }

}  // namespace qev
}  // namespace oxbrin
