// The kit's common types and name tables, and the network-settings checks
// with their exact log lines and texts.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "teleop/client/network_config.h"
#include "teleop/client/types.h"
#include "teleop_test_util.h"

namespace oxbrin {
namespace {

using qev::CoordType;
using qev::NetworkCfg;
using qev::Role;
using test::ExpectThrowText;
using test::LogCapture;

TEST(TeleopTypes, EnumerationsAreScopedWithTheirValuesAndNames) {
  // Checked while compiling: a changed underlying type stops the build before any test runs.
  static_assert(std::is_same_v<std::underlying_type_t<Role>, unsigned int>);
  static_assert(std::is_same_v<std::underlying_type_t<CoordType>, unsigned int>);
  static_assert(std::is_same_v<std::underlying_type_t<qev::ZeroFTSensor>, int>);
  // A scoped enumeration does not convert to a number by itself, which is why the table lookups
  // below need a static_cast.
  static_assert(!std::is_convertible_v<Role, unsigned int>, "Role must be scoped");
  EXPECT_EQ(static_cast<unsigned>(Role::WAN_TELEOP_FOLLOWER), 3u);
  EXPECT_EQ(static_cast<int>(qev::ZeroFTSensor::Disable), 1);
  // The name tables are indexed by the enumerator's value, so inserting or reordering an
  // enumerator without the same change in its table shifts the names. Index 0 is the unknown role.
  EXPECT_EQ(qev::RoleTypeStr[static_cast<unsigned>(Role::WAN_TELEOP_LEADER)],
            "WAN_TELEOP_LEADER");
  EXPECT_EQ(qev::RoleTypeStr[0], "UNKNOWN");
  EXPECT_EQ(qev::CoordTypeStr[static_cast<unsigned>(CoordType::WORLD)], "WORLD");
  EXPECT_EQ(qev::kVersion, "v1.6");
  EXPECT_EQ(qev::kDefaultKqRatio, std::vector<double>(7, 0.02));
  EXPECT_EQ(qev::kDefaultZq, std::vector<double>(7, 0.7));
}

TEST(TeleopTypes, NameLookupsAreExactAndCaseSensitive) {
  // Lookup compares the whole string: no trimming, no change of case. Anything else, the empty
  // string included, gives UNKNOWN and not an error.
  const std::pair<const char*, CoordType> coord_cases[] = {
      {"TCP", CoordType::TCP},         {"WORLD", CoordType::WORLD},
      {"UNKNOWN", CoordType::UNKNOWN}, {"tcp", CoordType::UNKNOWN},
      {" TCP", CoordType::UNKNOWN},    {"TCP ", CoordType::UNKNOWN},
      {"", CoordType::UNKNOWN},
  };
  for (const auto& c : coord_cases) EXPECT_EQ(qev::GetCoordType(c.first), c.second) << c.first;

  // 0 is the answer for a name that is not found. "Tolva4" and "Tolva4M" give 1 and 5, so a match
  // on the beginning of a name would not do, and "Tolva10S" fails where "Tolva10s" gives 7.
  const std::pair<const char*, unsigned> model_cases[] = {
      {"Tolva10s", 7}, {"Tolva4", 1}, {"Tolva4M", 5}, {"Tolva10S", 0},
      {"", 0},         {"Unknown", 0}, {"CorvaniL", 0},
  };
  for (const auto& c : model_cases)
    EXPECT_EQ(qev_client::getRobotModel(c.first), c.second) << c.first;
}

// Default-initialises a T (no braces: members without an initialiser keep
// what the storage held) in storage filled with a byte pattern, and hands it
// to `check`.
template <typename T, typename Check>
void DefaultInitOnDirtyStorage(Check check) {
  // Placement new needs storage aligned for T, which a plain char array does not promise.
  alignas(T) unsigned char raw[sizeof(T)];
  // Written through a volatile pointer so that the compiler keeps these stores; it could otherwise
  // drop them as dead, since the object's lifetime starts afterwards.
  volatile unsigned char* fill = raw;
  for (std::size_t i = 0; i < sizeof(T); ++i) fill[i] = 0xA5;
  T* t = new (raw) T;
  check(static_cast<const T&>(*t));
  // An object made by placement new is not destroyed on its own. Without this call the strings and
  // vectors of a NetworkCfg would not be released.
  t->~T();
}

TEST(TeleopTypes, DefaultValuesAndZero) {
  // A bool or enumeration without an initialiser would still hold 0xA5 bytes here, while ordinary
  // fresh memory is often zero and would hide the omission.
  DefaultInitOnDirtyStorage<qev::AxisLock>([](const qev::AxisLock& lock) {
    EXPECT_EQ(lock.coord, CoordType::UNKNOWN);
    EXPECT_EQ(lock.lock_trans_axis, (std::array<bool, 3>{false, false, false}));
    EXPECT_EQ(lock.lock_ori_axis, (std::array<bool, 3>{false, false, false}));
  });
  DefaultInitOnDirtyStorage<NetworkCfg>([](const NetworkCfg& cfg) {
    EXPECT_FALSE(cfg.is_tcp_server);
    EXPECT_EQ(cfg.public_ipv4_address, "");
    EXPECT_EQ(cfg.listening_port, 0u);
    EXPECT_TRUE(cfg.lan_interface_whitelist.empty());
    EXPECT_TRUE(cfg.wan_interface_whitelist.empty());
  });

  qev::MotionControlCmds cmds;
  for (double v : cmds.pose) EXPECT_EQ(v, 0.0);  // the quaternion too: never streamable
  // Values other than zero are put in first, so that zero() has something to clear.
  cmds.velocity[2] = 4.0;
  cmds.acceleration[5] = -1.0;
  cmds.zero();
  // zero() differs from a fresh object: it puts 1 at index 3, which makes the last four values a
  // quaternion of length 1. The fresh one has length 0 and describes no rotation.
  EXPECT_EQ(cmds.pose, (std::array<double, 7>{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(cmds.velocity, (std::array<double, 6>{}));
  EXPECT_EQ(cmds.acceleration, (std::array<double, 6>{}));

  // zero(), write() and read() take the buffer's lock: each waits for a
  // holder, and acts on what the holder left.
  using Values = qev::MotionControlCmds::Values;
  const std::array<double, 7> written{1, 2, 3, 1, 0, 0, 0};
  const struct {
    const char* name;
    std::function<void(Values&)> op;
    double pose0_after;  // pose[0] once the holder (which sets it to 9) let go
    // Stays 0.0 for the operations that read nothing, because `got` starts out zeroed.
    double got_pose0;    // pose[0] that the operation read
  } ops[] = {
      {"zero", [&](Values&) { cmds.zero(); }, 0.0, 0.0},
      {"write", [&](Values&) { cmds.write(written, {}, {}); }, 1.0, 0.0},
      {"read", [&](Values& got) { got = cmds.read(); }, 9.0, 9.0},
  };
  // All rows use the same `cmds`, so their order matters: zero leaves pose[0] at 0, write turns
  // the holder's 9 into 1, and read returns the 9 and leaves it there.
  for (const auto& o : ops) {
    Values got{};
    std::unique_lock<qev::MotionControlCmds::Mutex> held(cmds.mtx);
    std::atomic<bool> done{false};
    std::thread t([&] {
      o.op(got);
      done = true;
    });
    // Gives the thread time to reach the lock. `done` still being false afterwards shows that it
    // is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << o.name;
    // The field is set directly because this thread already holds the mutex; cmds.write() would
    // wait for that same mutex.
    cmds.pose[0] = 9.0;
    // Must come before the join: the thread cannot finish while the lock is held, so the other
    // order would deadlock.
    held.unlock();
    t.join();
    EXPECT_EQ(cmds.pose[0], o.pose0_after) << o.name;
    EXPECT_EQ(got.pose[0], o.got_pose0) << o.name;
  }
  // What the rows leave behind: 2, 3 and 1 come from the write row, and the 9 from the holder in
  // the read row.
  EXPECT_EQ(cmds.read().pose, (std::array<double, 7>{9, 2, 3, 1, 0, 0, 0}));
}

// A configuration every check passes; each case spoils one item.
NetworkCfg GoodCfg() {
  NetworkCfg cfg{};
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "10.0.0.1";
  // The highest port accepted. The whitelists likewise hold the lowest and highest dotted quads,
  // so the good case also tests the limits.
  cfg.listening_port = 65535;
  cfg.lan_interface_whitelist = {"127.0.0.1", "192.168.2.100"};
  cfg.wan_interface_whitelist = {"0.0.0.0", "255.255.255.255"};
  return cfg;
}

TEST(NetworkConfig, WhitelistEntriesMustBeDottedQuads) {
  struct Case {
    const char* entry;
    bool valid;
  };
  const Case cases[] = {
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.0.0.1", true},
      {"199.99.9.100", true}, {"256.1.1.1", false},      {"01.2.3.4", false},
      {"10.00.0.1", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},    {" 1.2.3.4", false},       {"", false},
      {"1.2.3.-4", false},    {"1,2.3.4", false},        {"a.b.c.d", false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The entry under test comes second, after a good one, so a check that looked only at the
    // first entry would be caught.
    const std::vector<std::string> list{"127.0.0.1", c.entry};
    if (c.valid) {
      EXPECT_NO_THROW(qev_client::validateNetworkConfig(list)) << c.entry;
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ExpectThrowText<std::invalid_argument>(
        [&] { qev_client::validateNetworkConfig(list); },
        "[oxbrin::qev::NetworkConfig] Invalid IPv4 address in network_interface_whitelist.");
    // The two messages divide the work: the log line names the offending entry, the exception only
    // the list it came from.
    ASSERT_EQ(log.lines().size(), 1u) << c.entry;
    EXPECT_EQ(log.lines()[0].first, spdlog::level::err);
    EXPECT_EQ(log.lines()[0].second, std::string("Invalid IPv4 address:[") + c.entry + "]");
  }
  // An empty list is valid. The type is spelled out because a bare {} could also mean a
  // NetworkCfg, which has its own overload.
  EXPECT_NO_THROW(qev_client::validateNetworkConfig(std::vector<std::string>{}));
}

TEST(NetworkConfig, ConfigurationChecksInOrderAndStopsAtTheFirstFailure) {
  EXPECT_NO_THROW(qev_client::validateNetworkConfig(GoodCfg()));
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing. Each one changes a
    // new copy of GoodCfg(), so cases do not affect each other.
    void (*spoil)(NetworkCfg&);
    const char* log;
    const char* text;
  };
  // The port rows sit just outside 1 to 65535. 65536 would turn into 0 if cut to 16 bits, and the
  // largest value would print as -1 if taken as signed, so the log texts also show that the number
  // is kept whole.
  const Case cases[] = {
      {"bad wan and lan: wan reported",
       [](NetworkCfg& c) {
         c.wan_interface_whitelist.push_back("1.2.3.256");
         c.lan_interface_whitelist.push_back("x");
       },
       "Invalid IPv4 address:[1.2.3.256]",
       "[oxbrin::qev::NetworkConfig] Invalid IPv4 address in wan_interface_whitelist."},
      {"bad lan",
       [](NetworkCfg& c) { c.lan_interface_whitelist = {"127.0.0.01"}; },
       "Invalid IPv4 address:[127.0.0.01]",
       "[oxbrin::qev::NetworkConfig] Invalid IPv4 address in lan_interface_whitelist."},
      {"empty public address, also for a server, before a bad port",
       [](NetworkCfg& c) {
         // GoodCfg() is a server, so this shows that servers need the address too. Port 0 is wrong
         // as well but goes unreported, which fixes the order of the two checks.
         c.public_ipv4_address.clear();
         c.listening_port = 0;
       },
       "Invalid IPv4 address:[]", "[oxbrin::qev::NetworkConfig] Invalid public IPv4 address."},
      {"port 0", [](NetworkCfg& c) { c.listening_port = 0; },
       "Invalid listening_port:[0], expected port range: [1,65535]",
       "[oxbrin::qev::NetworkConfig] Invalid listening_port."},
      {"port 65536", [](NetworkCfg& c) { c.listening_port = 65536; },
       "Invalid listening_port:[65536], expected port range: [1,65535]",
       "[oxbrin::qev::NetworkConfig] Invalid listening_port."},
      {"port max", [](NetworkCfg& c) { c.listening_port = 0xFFFFFFFFu; },
       "Invalid listening_port:[4294967295], expected port range: [1,65535]",
       "[oxbrin::qev::NetworkConfig] Invalid listening_port."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkCfg cfg = GoodCfg();
    c.spoil(cfg);
    const NetworkCfg before = cfg;
    LogCapture log;
    ExpectThrowText<std::invalid_argument>([&] { qev_client::validateNetworkConfig(cfg); },
                                           c.text);
    // Exactly one line, even where two items are bad: going on after the first failure would log a
    // second.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, spdlog::level::err);
    EXPECT_EQ(log.lines()[0].second, c.log);
    EXPECT_EQ(cfg.lan_interface_whitelist, before.lan_interface_whitelist);
  }
  // A value-initialised configuration fails on its empty public address.
  ExpectThrowText<std::invalid_argument>(
      [] { qev_client::validateNetworkConfig(NetworkCfg{}); },
      "[oxbrin::qev::NetworkConfig] Invalid public IPv4 address.");
}

}  // namespace
}  // namespace oxbrin
