// Robot claims against other users of the machine: a file that another user
// puts in place of a lock file, a claims' directory that others could empty,
// and another user's attempts to take or free a running pair's robots.
//
// Each test runs its scenario in a forked process of a private mount
// namespace with a fresh tmpfs (root's, mode 1777, as /run/lock is) over the
// parent of the claims' directory: nothing outside it is touched and tests
// run in parallel never meet. "Another user" is uid 65534 (nobody), a third
// one uid 65533; both are switched to in forked processes. Needs root and
// mount namespaces, and skips saying so where the machine refuses either.
// The scenario answers within a bound (a claim that blocks is killed there
// and fails the test, it never hangs it).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "robot_claims_test_util.h"
#include "teleop/robot_claims.h"

namespace {

using oxbrin::qev::RobotClaim;
using oxbrin::qev::RobotClaimDirectory;
using Serials = std::vector<std::string>;
using Lines = std::vector<std::string>;

const char* const kTag = "[oxbrin::qev::CartesianTeleopLAN::Init]";
constexpr uid_t kNobody = 65534;
constexpr uid_t kThirdUser = 65533;
constexpr int kAnswerWithinSeconds = 30;  // a bound on hanging, not a speed target

std::string Dir() { return RobotClaimDirectory(); }
std::string Parent() { return Dir().substr(0, Dir().rfind('/')); }
std::string LockFile(const std::string& sn) { return Dir() + "/robot-" + sn + ".lock"; }

std::string CannotClaim(const std::string& sn, const std::string& why) {
  return std::string(kTag) + " Robot [" + sn + "] cannot be claimed: " + LockFile(sn) + ": " + why;
}
std::string InUseByProcess(const std::string& sn, pid_t pid) {
  return oxbrin::test::InUseByProcess(kTag, sn, pid);
}
std::string NotRegular(const std::string& kind) {
  return "is " + kind + ", not a regular file, and is refused as a lock file";
}
std::string OwnedByOther(const std::string& dir, uid_t uid) {
  return "directory " + dir + " is owned by another user (uid " + std::to_string(uid) +
         "), who could remove the lock files of running teleoperations; only a directory of "
         "root or of this user is used";
}
std::string WritableWithoutSticky(const std::string& dir) {
  return "directory " + dir +
         " is writable by others without the sticky bit, so anyone could remove the lock files "
         "of running teleoperations";
}
std::string ForeignLockFile(uid_t uid) {
  return "is owned by another user (uid " + std::to_string(uid) +
         "), who could remove it while it is held, and is refused as a lock file; it is free now: "
         "that user or root may remove it";
}

// Runs `fn` in a forked process and returns the text it returns; "" when
// it ended without one. `setup` runs in the child first and returns a
// reason to give up ("skip: ..."), or "".
std::string InChild(const std::function<std::string()>& setup,
                    const std::function<std::string()>& fn, int within_seconds) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    std::string text = setup();
    if (text.empty()) {
      try {
        text = fn();
      } catch (const std::exception& e) {
        text = std::string("scenario threw: ") + e.what();
      }
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(within_seconds);
  bool answered = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      answered = true;  // EOF: the child ended
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!answered) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return answered ? text : text + "(no answer within " + std::to_string(within_seconds) +
                               " s: blocked, killed)";
}

// Runs `scenario` in a private mount namespace over a fresh claims' parent
// directory; its text, or "skip: <why>" where the machine does not allow it.
std::string InPrivateLockDirectory(const std::function<std::string()>& scenario) {
  Dir();  // chosen here, before the tmpfs hides the machine's own
  const auto setup = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      return "skip: no private mount namespace (unshare(CLONE_NEWNS): " +
             std::string(std::strerror(errno)) + ")";
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", Parent().c_str(), "tmpfs", 0, "mode=1777") != 0) {
      return "skip: cannot mount a private tmpfs over " + Parent() + " (" +
             std::string(std::strerror(errno)) + ")";
    }
    return std::string();
  };
  return InChild(setup, scenario, kAnswerWithinSeconds);
}

// Makes this (forked) process user `uid`: group alike, no supplementary
// groups. False, errno telling why, where it cannot.
bool Become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// Runs `fn` as user `uid` in a forked process; its text.
std::string AsUser(uid_t uid, const std::function<std::string()>& fn) {
  const auto setup = [uid] {
    if (!Become(uid)) {
      return "cannot become uid " + std::to_string(uid) + ": " + std::strerror(errno);
    }
    return std::string();
  };
  return InChild(setup, fn, kAnswerWithinSeconds);
}

// "" when `ok`, else what failed and why.
std::string Did(bool ok, const std::string& what) {
  return ok ? "" : what + " failed: " + std::strerror(errno);
}

// What fn is refused with, or "accepted".
template <typename Fn>
std::string Outcome(Fn fn) {
  return oxbrin::test::ThrownOr<std::exception>("accepted", fn);
}

// CheckFree's and Take's outcomes for `sn` on a new claim, then whether it
// holds anything.
std::string Claims(const std::string& sn) {
  RobotClaim claim;
  std::string out = Outcome([&] { claim.CheckFree(kTag, {sn}); }) + "\n";
  out += Outcome([&] { claim.Take(kTag, {sn}); }) + "\n";
  return out + (claim.held() ? "held" : "holds nothing");
}

Lines Split(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The scenario's lines; skips the test where the machine does not allow it.
#define RUN_PRIVATELY(lines, ...)                                                   \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";         \
  const std::string text_ = InPrivateLockDirectory(__VA_ARGS__);                   \
  if (text_.rfind("skip: ", 0) == 0) GTEST_SKIP() << text_.substr(6);              \
  const Lines lines = Split(text_)

std::string FileText(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open)";
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A forked process of user `uid` that takes `serials` and holds them until
// it is killed (Kill: the crash case, which leaves its lock files) or, when
// this goes, told to end.
class Holder : public oxbrin::test::StayingChild {
 public:
  Holder(uid_t uid, const Serials& serials)
      : StayingChild([uid, &serials](const Stay& stay) {
          RobotClaim claim;
          stay(Become(uid) ? Outcome([&] { claim.Take(kTag, serials); })
                           : "cannot become uid " + std::to_string(uid));
        }) {}

  // "accepted", or what its Take was refused with.
  const std::string& verdict() const { return report(); }
};

// ---- files in place of a lock file -------------------------------------------

TEST(RobotClaimAgainstOtherUsers, AFileThatIsNoLockFileIsRefusedAtOnceAndLeftAlone) {
  // Made by another user in the (root's) claims' directory under a robot's
  // lock file name, except the hard link, which only root or a machine
  // without hard-link protection could make.
  struct Case {
    std::string sn;
    std::string why;
    std::function<bool(const std::string& path)> make;
  };
  const std::string target = Parent() + "/precious";  // root's
  const std::vector<Case> cases = {
      {"Tolva4-FIFO", NotRegular("a named pipe (FIFO)"),
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"Tolva4-LINK", NotRegular("a symbolic link"),
       [target](const std::string& p) { return ::symlink(target.c_str(), p.c_str()) == 0; }},
      {"Tolva4-DANGLING", NotRegular("a symbolic link"),
       [](const std::string& p) { return ::symlink((p + ".nowhere").c_str(), p.c_str()) == 0; }},
      {"Tolva4-SOCKET", NotRegular("a socket"),
       [](const std::string& p) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         return s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
       }},
      {"Tolva4-DIR", NotRegular("a directory"),
       [](const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0; }},
  };
  const std::string hard_link_sn = "Tolva4-HARDLINK";

  RUN_PRIVATELY(lines, [&] {
    std::string out;
    const auto line = [&out](const std::string& s) { out += s + "\n"; };
    line(Did(WriteFile(target, "keep", 0666), "writing " + target));
    // The claims' directory as a claim makes it: root's, sticky.
    {
      RobotClaim maker;
      line(Outcome([&] { maker.Take(kTag, {"Tolva4-MAKER"}); }));
    }
    for (const Case& c : cases) {
      line(AsUser(kNobody, [&] { return Did(c.make(LockFile(c.sn)), "making " + c.sn); }));
      line(Claims(c.sn));
    }
    line(Did(::link(target.c_str(), LockFile(hard_link_sn).c_str()) == 0, "linking"));
    line(Claims(hard_link_sn));
    line(FileText(target));
    return out;
  });

  Lines expected = {"", "accepted"};
  for (const Case& c : cases) {
    expected.insert(expected.end(), {"", CannotClaim(c.sn, c.why), CannotClaim(c.sn, c.why),
                                     "holds nothing"});
  }
  const std::string hard = CannotClaim(
      hard_link_sn, "has 2 hard links, where a lock file has one, and is refused as a lock file");
  expected.insert(expected.end(), {"", hard, hard, "holds nothing", "keep"});
  EXPECT_EQ(lines, expected);
}

TEST(RobotClaimAgainstOtherUsers, AnotherUsersLeaseOnALockFileDoesNotHoldAClaimUp) {
  // Another user makes a lock file of its own (free, so root may replace it)
  // and keeps a lease on it: an open for writing would wait until the
  // kernel breaks the lease (lease-break-time, 45 s by default). The check, which only reads,
  // finds the robot free; the take is refused at once.
  const std::string sn = "Tolva4-LEASED";
  RUN_PRIVATELY(lines, [&] {
    std::string out;
    {
      RobotClaim maker;
      out += Outcome([&] { maker.Take(kTag, {"Tolva4-MAKER"}); }) + "\n";
    }
    {
      oxbrin::test::StayingChild lessee([&](const oxbrin::test::StayingChild::Stay& stay) {
        ::signal(SIGIO, SIG_IGN);  // told of a lease break, it does not let go
        std::string made = "cannot become uid 65534";
        if (Become(kNobody)) {
          made = Did(WriteFile(LockFile(sn), "", 0666), "creating");
          const int fd = ::open(LockFile(sn).c_str(), O_RDONLY | O_CLOEXEC);
          if (made.empty()) made = Did(fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0, "lease");
        }
        stay(made);
      });
      out += lessee.report() + "\n";
      out += Claims(sn);
    }
    return out;
  });
  EXPECT_EQ(lines, (Lines{"accepted", "", "accepted",
                          CannotClaim(sn, "is leased by another process, and a claim does not "
                                          "wait for it to let go"),
                          "holds nothing"}));
}

// ---- the claims' directory -----------------------------------------------------

TEST(RobotClaimAgainstOtherUsers, ADirectoryThatOthersCouldEmptyIsRefused) {
  // How the claims' directory (or its parent) is left before a claim by
  // root, and what the claim says.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // "" when done
    std::string why;                    // "" when the claim is accepted
  };
  const std::string dir = Dir(), parent = Parent();
  const auto make_dir = [dir](mode_t mode) {
    return Did(::mkdir(dir.c_str(), 0) == 0 && ::chmod(dir.c_str(), mode) == 0, "mkdir");
  };
  const std::vector<Case> cases = {
      {"made by another user first",
       [dir] {
         return AsUser(kNobody, [dir] {
           return Did(::mkdir(dir.c_str(), 0) == 0 && ::chmod(dir.c_str(), 01777) == 0, "mkdir");
         });
       },
       OwnedByOther(dir, kNobody)},
      {"root's, writable by all, not sticky", [make_dir] { return make_dir(0777); },
       WritableWithoutSticky(dir)},
      {"root's, writable by its group, not sticky", [make_dir] { return make_dir(0775); },
       WritableWithoutSticky(dir)},
      {"another user's symbolic link to a directory of root",
       [dir, parent] {
         const std::string real = parent + "/real";
         const std::string made = Did(::mkdir(real.c_str(), 0) == 0 && ::chmod(real.c_str(), 01777) == 0,
                                      "mkdir");
         return made + AsUser(kNobody, [real, dir] {
                  return Did(::symlink(real.c_str(), dir.c_str()) == 0, "symlink");
                });
       },
       dir + " is a symbolic link, not a directory"},
      {"another user's regular file",
       [dir] {
         return AsUser(kNobody, [dir] { return Did(WriteFile(dir, "", 0666), "writing"); });
       },
       dir + " is a regular file, not a directory"},
      {"parent writable by all, not sticky",
       [parent] { return Did(::chmod(parent.c_str(), 0777) == 0, "chmod"); },
       WritableWithoutSticky(parent)},
      {"missing: made by the claim", [] { return std::string(); }, ""},
      {"root's, sticky", [make_dir] { return make_dir(01777); }, ""},
      {"root's, writable by root only", [make_dir] { return make_dir(0755); }, ""},
  };

  RUN_PRIVATELY(lines, [&] {
    std::string out;
    int i = 0;
    for (const Case& c : cases) {
      const std::string sn = "Tolva10-DIR" + std::to_string(i++);
      out += std::string(c.name) + ": " + c.make() + "\n";
      out += Claims(sn) + "\n";
      // Back to a fresh parent for the next case.
      struct stat st {};
      const bool gone = ::lstat(dir.c_str(), &st) != 0 ||
                        (S_ISDIR(st.st_mode) ? ::rmdir(dir.c_str()) : ::unlink(dir.c_str())) == 0;
      if (::chmod(parent.c_str(), 01777) != 0 || !gone) {
        out += "cleaning up failed: " + std::string(std::strerror(errno)) + "\n";
      }
    }
    return out;
  });

  Lines expected;
  int i = 0;
  for (const Case& c : cases) {
    const std::string sn = "Tolva10-DIR" + std::to_string(i++);
    expected.push_back(std::string(c.name) + ": ");
    if (c.why.empty()) {
      expected.insert(expected.end(), {"accepted", "accepted", "held"});
    } else {
      expected.insert(expected.end(), {CannotClaim(sn, c.why), CannotClaim(sn, c.why),
                                       "holds nothing"});
    }
  }
  EXPECT_EQ(lines, expected);
}

// ---- another user against a running pair ---------------------------------------

TEST(RobotClaimAgainstOtherUsers, WithTheDirectoryMadeByAnotherUserNoProcessIsAccepted) {
  // Another user makes the directory before any teleoperation ran: a first
  // pair is refused, and so is a second process, so that user can never
  // empty the directory under a running pair. That user's own claims work.
  const std::string a = "Tolva4s-PAIR1", b = "Tolva4s-PAIR2";
  RUN_PRIVATELY(lines, [&] {
    std::string out = AsUser(kNobody, [] {
      return Did(::mkdir(Dir().c_str(), 0) == 0 && ::chmod(Dir().c_str(), 01777) == 0, "mkdir");
    }) + "\n";
    Holder first(0, {a, b});
    out += first.verdict() + "\n";
    Holder second(0, {a, b});
    out += second.verdict() + "\n";
    out += AsUser(kNobody, [&] { return Claims(a); }) + "\n";
    struct stat st {};
    out += ::lstat(LockFile(a).c_str(), &st) == 0 ? "a lock file" : "no lock file";
    return out;
  });
  const std::string refused = CannotClaim(a, OwnedByOther(Dir(), kNobody));
  EXPECT_EQ(lines, (Lines{"", refused, refused, "accepted", "accepted", "held", "no lock file"}));
}

TEST(RobotClaimAgainstOtherUsers, AnotherUserCanNeitherFreeNorTakeARunningPairsRobots) {
  const std::string a = "Tolva4s-RUN1", b = "Tolva4s-RUN2";
  RUN_PRIVATELY(lines, [&] {
    Holder first(0, {a, b});  // makes the directory: root's, sticky
    std::string out = std::to_string(first.pid()) + "\n" + first.verdict() + "\n";
    out += AsUser(kNobody, [&] {
             std::string tries = Did(::unlink(LockFile(a).c_str()) == 0, "unlink");
             tries += "|" + Did(::rename(LockFile(b).c_str(), (Dir() + "/moved").c_str()) == 0,
                                "rename");
             tries += "|" + Did(::rename(Dir().c_str(), (Parent() + "/moved").c_str()) == 0,
                                "rename of the directory");
             return tries + "\n" + Claims(a);
           }) +
           "\n";
    Holder second(0, {a, b});
    return out + second.verdict();
  });
  ASSERT_FALSE(lines.empty());
  const std::string in_use = InUseByProcess(a, std::stoi(lines[0]));
  // Another user cannot see root's process hold the file: the pid as the
  // file says, with its owner.
  const std::string unconfirmed = std::string(kTag) + " Robot [" + a +
                                  "] is in use by another process (unconfirmed: its lock file, "
                                  "owned by uid 0 (root), says pid " +
                                  lines[0] + "), stop that one first";
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{"accepted",
                   "unlink failed: Operation not permitted|rename failed: Operation not "
                   "permitted|rename of the directory failed: Operation not permitted",
                   unconfirmed, unconfirmed, "holds nothing", in_use}));
}

TEST(RobotClaimAgainstOtherUsers, APidAnotherUserWroteIntoAHeldLockFileIsNotTakenForTheHolders) {
  // The lock file is writable by every user (everyone's claims lock it):
  // another user rewrites root's held file to name pid 1. The refusal names
  // the file's owner and does not pass that pid off as the holder's.
  const std::string sn = "Tolva4f-FORGED";
  RUN_PRIVATELY(lines, [&] {
    Holder held(0, {sn});
    std::string out = held.verdict() + "\n";
    out += AsUser(kNobody, [&] {
             const int fd = ::open(LockFile(sn).c_str(), O_WRONLY | O_CLOEXEC);
             const bool ok = fd >= 0 && ::pwrite(fd, "1\n", 2, 0) == 2;
             if (fd >= 0) ::close(fd);
             return Did(ok, "rewriting");
           }) +
           "\n";
    return out + Claims(sn);
  });
  const std::string forged = std::string(kTag) + " Robot [" + sn +
                             "] is in use by another process (unconfirmed: its lock file, owned "
                             "by uid 0 (root), says pid 1), stop that one first";
  EXPECT_EQ(lines, (Lines{"accepted", "", forged, forged, "holds nothing"}));
}

TEST(RobotClaimAgainstOtherUsers, ALockFileAnotherUserLeftIsTakenOverOnlyWhereItIsSafe) {
  // Another user's process holds a robot and dies: its lock file stays,
  // owned by that user, who could remove it under whoever takes it next. A
  // third user is refused; root, who may remove it, makes it anew as its
  // own. While that user's process lives, everyone is told who holds it.
  const std::string sn = "CorvaniL-LEFT";
  RUN_PRIVATELY(lines, [&] {
    std::string out;
    {
      RobotClaim maker;  // the directory: root's, sticky
      out += Outcome([&] { maker.Take(kTag, {"CorvaniL-MAKER"}); }) + "\n";
    }
    Holder held(kNobody, {sn});
    out = std::to_string(held.pid()) + "\n" + out + held.verdict() + "\n";
    out += AsUser(kThirdUser, [&] { return Claims(sn); }) + "\n";
    out += Claims(sn) + "\n";
    held.Kill();
    struct stat st {};
    const auto owner = [&] {
      return ::lstat(LockFile(sn).c_str(), &st) == 0 ? std::to_string(st.st_uid) : "none";
    };
    out += owner() + "\n";
    out += AsUser(kThirdUser, [&] { return Claims(sn); }) + "\n";
    RobotClaim root;
    out += Outcome([&] { root.Take(kTag, {sn}); }) + "\n";
    return out + owner();
  });
  ASSERT_FALSE(lines.empty());
  const std::string in_use = InUseByProcess(sn, std::stoi(lines[0]));
  // A third user cannot see nobody's process hold the file: the pid is
  // given as the file says, with the file's owner.
  const std::string unconfirmed = std::string(kTag) + " Robot [" + sn +
                                  "] is in use by another process (unconfirmed: its lock file, "
                                  "owned by uid 65534 (nobody), says pid " +
                                  lines[0] + "), stop that one first";
  const std::string foreign = CannotClaim(sn, ForeignLockFile(kNobody));
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{"accepted", "accepted",
                   // a third user, then root, while nobody's process holds it
                   unconfirmed, unconfirmed, "holds nothing", in_use, in_use, "holds nothing",
                   // the holder died: its file stays, nobody's; a third user is refused
                   std::to_string(kNobody), foreign, foreign, "holds nothing",
                   // root makes it anew
                   "accepted", "0"}));
}

}  // namespace
