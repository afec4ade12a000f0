// Robot claims between processes on one machine: a robot that another
// process holds is refused here, naming its serial number and the holder,
// until the holder lets go or dies; a serial number, outside input, never
// names a file outside the claims' own directory.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "robot_claims_test_util.h"
#include "teleop/robot_claims.h"

namespace {

using oxbrin::qev::RobotClaim;
using Serials = std::vector<std::string>;

const char* const kTag = "[oxbrin::qev::JointTeleopLAN::Init]";

// A serial number no other test process uses.
std::string Serial(const std::string& tag) {
  return "Tolva4-" + tag + std::to_string(::getpid());
}

// What fn is refused with (a std::logic_error), or "(accepted)".
template <typename Fn>
std::string Refusal(Fn fn) {
  return oxbrin::test::ThrownOr<std::logic_error>("(accepted)", fn);
}

std::string InUseByProcess(const std::string& sn, pid_t pid) {
  return oxbrin::test::InUseByProcess(kTag, sn, pid);
}

// A forked process that takes `serials` with a claim of its own and holds
// them until it is killed (Kill: SIGKILL, the crash case) or, at the latest
// when this goes, told to end (it lets go and exits).
class Holder : public oxbrin::test::StayingChild {
 public:
  explicit Holder(const Serials& serials)
      : StayingChild([&serials](const Stay& stay) {
          RobotClaim claim;
          stay(Refusal([&] { claim.Take("[holder]", serials); }));
        }) {}

  bool took() const { return report() == "(accepted)"; }
};

TEST(RobotClaimAcrossProcesses, RefusedWhileAnotherProcessHoldsAndFreeOnceItIsKilled) {
  const std::string a = Serial("xa"), b = Serial("xb"), free_sn = Serial("xfree");
  Holder holder({a, b});
  ASSERT_TRUE(holder.took());

  RobotClaim claim;
  EXPECT_EQ(Refusal([&] { claim.CheckFree(kTag, {free_sn, b}); }),
            InUseByProcess(b, holder.pid()));
  // Take is refused alike and takes nothing, not even the free robot named
  // before the held ones.
  EXPECT_EQ(Refusal([&] { claim.Take(kTag, {free_sn, a, b}); }), InUseByProcess(a, holder.pid()));
  EXPECT_FALSE(claim.held());
  RobotClaim other;
  EXPECT_EQ(Refusal([&] { other.Take(kTag, {free_sn}); }), "(accepted)");
  other.Release();

  // The kernel let go of the killed holder's robots: nothing stale is left.
  holder.Kill();
  EXPECT_EQ(Refusal([&] { claim.Take(kTag, {a, b}); }), "(accepted)");
  EXPECT_TRUE(claim.held());
  // Release lets go for other processes as well.
  claim.Release();
  Holder after_release({a, b});
  EXPECT_TRUE(after_release.took());
}

// Names of directory `dir` that contain `token`.
std::vector<std::string> EntriesWith(const std::string& dir, const std::string& token) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.find(token) != std::string::npos) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

TEST(RobotClaimAcrossProcesses, ASerialNumberIsANameNotAPath) {
  const std::string t = "escape" + std::to_string(::getpid());
  // Held by the other process: serial numbers that a path would resolve
  // elsewhere, or that a lossy file name would merge with the free ones.
  const Serials held = {"../../" + t, "../../../../../" + t, t + "/../..", "/" + t,
                        t + "/x",     t + "\n",              t + "%"};
  const Serials free = {t + "_x", t + "%2Fx", t + "%2fx", t + "-x", t + ".x", t + "%25", t};
  Holder holder(held);
  ASSERT_TRUE(holder.took());

  for (const std::string& sn : held) {
    RobotClaim claim;
    EXPECT_EQ(Refusal([&] { claim.CheckFree(kTag, {sn}); }), InUseByProcess(sn, holder.pid()));
  }
  for (const std::string& sn : free) {
    RobotClaim claim;
    EXPECT_EQ(Refusal([&] { claim.Take(kTag, {sn}); }), "(accepted)") << sn;
  }
  for (const char* dir : {"/", "/run", "/run/lock", "/tmp"}) {
    EXPECT_EQ(EntriesWith(dir, t), std::vector<std::string>{}) << dir;
  }
}

}  // namespace
