#include "teleop/robot_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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

// A robot's lock, held against other processes: the open (locked) lock file
// and the directory it is in.
struct ProcessLock {
  int fd;
  int dir;
};

// A robot that a claim of this process holds, and the lock by which it
// holds it against other processes.
struct Holding {
  const RobotClaim* owner;
  ProcessLock lock;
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

// Why the directory `st` (`path`) cannot hold lock files, or "": its owner
// and whoever may write to it without the sticky bit can remove and replace
// the entries of others, so only a directory of root or of this user, and
// one that others may write to only with the sticky bit, keeps a lock file
// from being taken from under its holder.
std::string UnsafeDirectory(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "directory " + path + " is owned by another user (uid " + std::to_string(st.st_uid) +
           "), who could remove the lock files of running teleoperations; only a directory of "
           "root or of this user is used";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "directory " + path +
           " is writable by others without the sticky bit, so anyone could remove the lock files "
           "of running teleoperations";
  }
  return "";
}

// What a file of type `mode` that is not a regular file is.
std::string Kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown type";
}

std::string NotRegular(mode_t mode) {
  return "is " + Kind(mode) + ", not a regular file, and is refused as a lock file";
}

// A refusal to claim `sn`: "<tag> Robot [<sn>] cannot be claimed: <lock
// file>: <why>".
[[noreturn]] void ThrowCannotClaim(const std::string& tag, const std::string& sn,
                                   const std::string& why) {
  throw std::runtime_error(tag + " Robot [" + sn + "] cannot be claimed: " + RobotClaimDirectory() +
                           "/" + LockFileName(sn) + ": " + why);
}

std::string SystemError(int err) { return std::error_code(err, std::generic_category()).message(); }

// The claims' directory, opened and checked (UnsafeDirectory, and its parent
// alike); created (sticky, writable for everyone) when missing. The lock
// files are opened relative to the descriptor, so a later swap of either
// path changes nothing for this claim. Throws ThrowCannotClaim for `sn`.
int OpenDirectory(const std::string& tag, const std::string& sn) {
  const std::string dir = RobotClaimDirectory();
  const std::string::size_type slash = dir.rfind('/');
  const std::string parent = dir.substr(0, slash), leaf = dir.substr(slash + 1);
  const int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0) ThrowCannotClaim(tag, sn, parent + ": " + SystemError(errno));
  std::string why;
  struct stat st {};
  if (::fstat(up, &st) != 0) {
    why = parent + ": " + SystemError(errno);
  } else {
    why = UnsafeDirectory(parent, st);
  }
  int fd = -1;
  if (why.empty()) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd = ::openat(up, leaf.c_str(), kFlags);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
      made = ::mkdirat(up, leaf.c_str(), 01777) == 0;
      if (made || errno == EEXIST) fd = ::openat(up, leaf.c_str(), kFlags);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat entry {};
      const bool other = (err == ELOOP || err == ENOTDIR) &&
                         ::fstatat(up, leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                         !S_ISDIR(entry.st_mode);
      why = dir + (other ? " is " + Kind(entry.st_mode) + ", not a directory" : ": " + SystemError(err));
    } else {
      if (made) ::fchmod(fd, 01777);  // past the umask
      why = ::fstat(fd, &st) != 0 ? dir + ": " + SystemError(errno) : UnsafeDirectory(dir, st);
    }
  }
  ::close(up);
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    ThrowCannotClaim(tag, sn, why);
  }
  return fd;
}

// Opens entry `name` of `dir` without waiting on whatever it is (a FIFO
// without a writer, a file under another's lease) and without following a
// symbolic link; -1 with the reason in `why` when it cannot, and when what
// it opened is not a regular file of one link.
int OpenLockFile(int dir, const std::string& name, int flags, std::string* why) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          0666);
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    const bool other = err != ENOENT &&
                       ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       !S_ISREG(st.st_mode);
    if (other) {
      *why = NotRegular(st.st_mode);
    } else if (err == EWOULDBLOCK) {
      *why = "is leased by another process, and a claim does not wait for it to let go";
    } else {
      *why = SystemError(err);
    }
    errno = err;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    *why = SystemError(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = NotRegular(st.st_mode);
  } else if (st.st_nlink > 1) {
    *why = "has " + std::to_string(st.st_nlink) +
           " hard links, where a lock file has one, and is refused as a lock file";
  } else {
    return fd;
  }
  ::close(fd);
  errno = EINVAL;
  return -1;
}

// Whether lock file `fd` is owned by another user than root and this one,
// who could remove it while it is held. Such a file is only ever taken over
// when it is free and this user may remove it (MayReplace): it is then
// removed and made anew.
bool Foreign(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid != 0 && st.st_uid != ::geteuid();
}

// Whether this user may remove another user's file from directory `dir`
// (sticky): root, or the directory's owner.
bool MayReplace(int dir) {
  struct stat st {};
  return ::geteuid() == 0 || (::fstat(dir, &st) == 0 && st.st_uid == ::geteuid());
}

std::string ForeignFile(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return "is owned by another user (uid " + std::to_string(st.st_uid) +
         "), who could remove it while it is held, and is refused as a lock file; it is free now: "
         "that user or root may remove it";
}

// Whether process `pid` has the file `st` open: its descriptors, as far as
// this user may read them (its own processes', or everyone's for root).
bool HasOpen(const std::string& pid, const struct stat& st) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat f {};
    if (::stat((fds + "/" + e->d_name).c_str(), &f) == 0 && f.st_dev == st.st_dev &&
        f.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// "uid <uid> (<name>)", or "uid <uid>" when the name is not known.
std::string UserText(uid_t uid) {
  std::string out = "uid " + std::to_string(uid);
  passwd pw {};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    out += std::string(" (") + pw.pw_name + ")";
  }
  return out;
}

// The holder of open lock file `fd`: "another process (pid <pid>)" when the
// process of the pid the file names has the file open. The file is writable
// by every user (so that everyone's claims lock it), so a pid this user
// cannot confirm so is given as what the file says, with its owner;
// "another process" before the holder wrote its pid.
std::string HolderText(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
  const bool whole = !pid.empty() && static_cast<std::size_t>(n) > pid.size() && buf[pid.size()] == '\n';
  struct stat st {};
  if (!whole || ::fstat(fd, &st) != 0) return "another process";
  if (HasOpen(pid, st)) return "another process (pid " + pid + ")";
  return "another process (unconfirmed: its lock file, owned by " + UserText(st.st_uid) +
         ", says pid " + pid + ")";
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

// Throws ThrowInUse when another process holds `sn`, ThrowCannotClaim where
// LockForProcess would; takes nothing. A missing lock file is a free robot.
void CheckNoProcessHolds(const std::string& tag, const std::string& sn) {
  const int dir = OpenDirectory(tag, sn);
  std::string why;
  const int fd = OpenLockFile(dir, LockFileName(sn), O_RDONLY, &why);
  const int open_err = errno;
  const bool may_replace = fd >= 0 && Foreign(fd) && MayReplace(dir);
  ::close(dir);
  if (fd < 0) {
    if (open_err == ENOENT) return;
    ThrowCannotClaim(tag, sn, why);
  }
  struct flock l = WholeFile();
  const int rc = ::fcntl(fd, F_OFD_GETLK, &l);  // asks without locking
  const int err = errno;
  const bool held = rc == 0 && l.l_type != F_UNLCK;
  const std::string by = held ? HolderText(fd) : std::string();
  const std::string foreign = !held && Foreign(fd) && !may_replace ? ForeignFile(fd) : "";
  ::close(fd);
  if (rc != 0) ThrowCannotClaim(tag, sn, SystemError(err));
  if (held) ThrowInUse(tag, sn, by);
  if (!foreign.empty()) ThrowCannotClaim(tag, sn, foreign);
}

// Locks `sn`'s lock file (created when missing) and writes this process's id
// into it. Throws as CheckNoProcessHolds.
ProcessLock LockForProcess(const std::string& tag, const std::string& sn) {
  const std::string name = LockFileName(sn);
  const int dir = OpenDirectory(tag, sn);
  // Bounded: a claim never waits on others, not even on one that keeps
  // replacing the file.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) {
      ::close(dir);
      ThrowCannotClaim(tag, sn, "keeps being replaced by others");
    }
    std::string why;
    const int fd = OpenLockFile(dir, name, O_RDWR | O_CREAT, &why);
    if (fd < 0) {
      ::close(dir);
      ThrowCannotClaim(tag, sn, why);
    }
    const bool foreign = Foreign(fd);
    if (!foreign) ::fchmod(fd, 0666);  // past the umask; refused, harmlessly, on root's file
    struct flock l = WholeFile();
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
      const int err = errno;
      const std::string by = HolderText(fd);
      ::close(fd);
      ::close(dir);
      if (err == EAGAIN || err == EACCES) ThrowInUse(tag, sn, by);
      ThrowCannotClaim(tag, sn, SystemError(err));
    }
    // A holder that let go meanwhile removed the file we locked: anew.
    if (!SameFile(fd, dir, name)) {
      ::close(fd);
      continue;
    }
    if (foreign) {
      // Free: removed where this user may, and made anew as this user's.
      const bool removed = MayReplace(dir) && ::unlinkat(dir, name.c_str(), 0) == 0;
      const std::string refusal = removed ? "" : ForeignFile(fd);
      ::close(fd);
      if (removed) continue;
      ::close(dir);
      ThrowCannotClaim(tag, sn, refusal);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The refusals of others then only lack the process id.
    }
    return ProcessLock{fd, dir};
  }
}

// Removes the lock file of `sn` (still locked through `held.fd`) from the
// directory it was locked in and closes both: no file is left behind, and
// whoever opened the file before it went finds it gone once it has the lock
// (LockForProcess).
void UnlockForProcess(const std::string& sn, const ProcessLock& held) noexcept {
  if (SameFile(held.fd, held.dir, LockFileName(sn))) ::unlinkat(held.dir, LockFileName(sn).c_str(), 0);
  ::close(held.dir);
  ::close(held.fd);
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
  std::vector<std::pair<std::string, ProcessLock>> fresh;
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
      UnlockForProcess(sn, it->second.lock);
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
      UnlockForProcess(sn, it->second.lock);
      r.owners.erase(it);
    }
  }
  held_.clear();
}

bool RobotClaim::held() const { return !held_.empty(); }

}  // namespace qev
}  // namespace oxbrin
