// What a link between sites says about its peer: a secured link that matches
// no peer within a few seconds says once that the peer may not be
// authenticated with this keystore; a secured link that matches says once
// that it is secured, with its identity; an open link says neither.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../middleware/wan_test_util.h"
#include "robot_test_util.h"
#include "teleop/client/data_stream_over_wan.h"
#include "teleop/client/wan_link_watch.h"
#include "wan_test_util.h"

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::WanLinkWatch;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::LoopbackSite;
using oxbrin::test::LogCapture;

const char kHint[] = "may not be authenticated with this keystore";
const char kSecured[] = "The link is secured";

class WanLinkWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wantest::TempDir();
    wantest::MakeKeystore(dir_->path() + "/ks", {"site_a", "site_b"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Site(const std::string& site) { return dir_->path() + "/ks/" + site; }
  static wantest::TempDir* dir_;
};
wantest::TempDir* WanLinkWatchTest::dir_ = nullptr;

TEST_F(WanLinkWatchTest, EachLineOnceAtItsTime) {
  // Observations at the times given (ms after the watch was made): the lines
  // said by the end, per case.
  struct Step {
    int64_t at_ms;
    bool matched;
  };
  struct Case {
    const char* name;
    bool secured;
    std::vector<Step> steps;
    size_t hints, secured_lines;
  } cases[] = {
      {"no peer for 9.999 s", true, {{0, false}, {9999, false}}, 0, 0},
      {"no peer for 10 s, then a minute", true, {{9999, false}, {10000, false}, {10001, false}, {70000, false}}, 1, 0},
      {"hinted, then matched", true, {{11000, false}, {12000, true}, {12001, true}, {13000, false}, {30000, false}}, 1, 1},
      {"matched in time, lost later", true, {{1000, true}, {2000, false}, {30000, false}, {31000, true}}, 0, 1},
      {"open link", false, {{0, false}, {60000, false}, {61000, true}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wantest::KeystoreVariable variable(c.secured ? Site("site_a") : "");
    int64_t now = 100000;
    LogCapture log;
    WanLinkWatch watch("[oxbrin::qev::Test]", 3, [&now] { return now; });
    EXPECT_EQ(watch.secured(), c.secured);
    for (const Step& s : c.steps) {
      now = 100000 + s.at_ms;
      watch.Observe(s.matched);
    }
    const auto hints = log.matching(kHint);
    const auto secured = log.matching(kSecured);
    ASSERT_EQ(hints.size(), c.hints);
    ASSERT_EQ(secured.size(), c.secured_lines);
    for (const auto& l : hints) {
      EXPECT_EQ(l.first, spdlog::level::warn);
      EXPECT_EQ(l.second.rfind("[oxbrin::qev::Test] ", 0), 0u) << l.second;
      EXPECT_NE(l.second.find(Site("site_a")), std::string::npos) << l.second;
      EXPECT_NE(l.second.find("ID:3"), std::string::npos) << l.second;
    }
    for (const auto& l : secured) {
      EXPECT_NE(l.second.find("CN=site_a"), std::string::npos) << l.second;
      EXPECT_NE(l.second.find("ID:3"), std::string::npos) << l.second;
    }
  }
}

// Over real links on loopback: a secured site facing an unsecured peer never
// matches and says so once; two sites of one keystore match and each says it
// is secured, as itself (whether they matched before the hint's time depends
// on the machine's load: the clock-driven case above judges that).
TEST_F(WanLinkWatchTest, SecuredSiteFacingAnUnsecuredPeerHintsOnce) {
  const uint16_t port = FreeTcpPorts(1);
  LogCapture log;
  std::shared_ptr<DataStreamOverWAN> secured, open;
  {
    wantest::KeystoreVariable variable(Site("site_a"));
    secured = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(true, port));
  }
  {
    wantest::KeystoreVariable variable("");
    open = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(false, port));
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(WanLinkWatch::kUnmatchedHintMs + 5000);
  while (log.matching(kHint).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second line would be here by now
  EXPECT_FALSE(secured->peer_matched());
  EXPECT_EQ(log.matching(kHint).size(), 1u);
  EXPECT_TRUE(log.matching(kSecured).empty());
  open.reset();
  secured.reset();
}

TEST_F(WanLinkWatchTest, SitesOfOneKeystoreSaySecuredWithTheirIdentity) {
  const uint16_t port = FreeTcpPorts(1);
  LogCapture log;
  std::shared_ptr<DataStreamOverWAN> a, b;
  {
    wantest::KeystoreVariable variable(Site("site_a"));
    a = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(true, port));
  }
  {
    wantest::KeystoreVariable variable(Site("site_b"));
    b = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(false, port));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.matching(kSecured).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto lines = log.matching(kSecured);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(log.matching("CN=site_a").size(), 1u);
  EXPECT_EQ(log.matching("CN=site_b").size(), 1u);
  b.reset();
  a.reset();
}

}  // namespace
