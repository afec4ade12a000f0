// What a link between sites says and does about its peer: a secured link
// whose peer fails authentication, or that matches no peer for long, says
// once that the peer may not be authenticated with this keystore; a secured
// link that matches says once that it is secured, with its identity; an open
// link whose peer connects without coming up says once that the peer may be
// secured. A stalled link is rebuilt at a bounded rate, never without a peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../middleware/wan_test_util.h"
#include "robot_test_util.h"
#include "middleware/wan_ports.h"
#include "middleware/wan_tls_tunnel.h"
#include "teleop/client/data_stream_over_wan.h"
#include "teleop/client/wan_link.h"
#include "teleop/frame.h"
#include "teleop/client/wan_link_watch.h"
#include "wan_test_util.h"

namespace {

using oxbrin::qev_client::DataStreamOverWAN;
using oxbrin::qev_client::WanLinkState;
using oxbrin::qev_client::WanLinkWatch;
using oxbrin::test::FreeTcpPorts;
using oxbrin::test::LoopbackSite;
using oxbrin::test::LogCapture;

const char kHint[] = "may not be authenticated with this keystore";
const char kAuthHint[] = "A peer failed authentication";
const char kOpenHint[] = "A peer connects but the link does not come up";
const char kSecured[] = "The link is secured";
const char kRebuilding[] = "rebuilding it";

class WanLinkWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wantest::TempDir();
    wantest::MakeKeystore(dir_->path() + "/ks", {"site_a", "site_b"});
    wantest::MakeKeystore(dir_->path() + "/stranger", {"site_b"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Site(const std::string& site) { return dir_->path() + "/ks/" + site; }
  static std::string Stranger() { return dir_->path() + "/stranger/site_b"; }
  static wantest::TempDir* dir_;
};
wantest::TempDir* WanLinkWatchTest::dir_ = nullptr;

// A scripted look at the link: matched both ways or not, samples or not, a
// TCP connection with the peer or not (connection 1; 2 is one made anew).
// kFlowing: a new sample at every look. kFlowingUnread: the same, the
// connections not read at this look (as the link reads them at only two
// looks in ten while samples come). kQuiet: samples came, none since, on the
// connection that carried them (the peer stopped sending). kStuck: samples
// came, none since, on a connection made anew. kGone: no connection (the
// peer went away). kRebuiltFlowing, kRebuiltQuiet: kFlowing and kQuiet on a
// link rebuilt since (its count started again). kHearsOnly: kFlowing with
// this site's writer not matched (the peer hears nothing of it). This site
// sends at every look but at kMatchedIdle's and kTcpOnlyIdle's, which are
// kMatchedSilent and kTcpOnly while neither site sends (neither has started).
enum Look {
  kAlone, kTcpOnly, kTcpOnlyIdle, kWriterOnly, kMatchedSilent, kMatchedIdle, kFlowing,
  kFlowingUnread,
  kHearsOnly, kQuiet, kStuck,
  kGone, kAuthFailed, kSecuredPeer, kUnbuilt, kRebuiltFlowing, kRebuiltQuiet,
  kDroppedByPeer, kCertificateRefused, kHandshakeTimedOut
};

uint64_t g_samples = 7;  // the peer's samples so far, as kFlowing counts them
uint64_t g_rebuilt_samples = 0;  // the same since the link was rebuilt
uint64_t g_sent = 0;             // this site's samples so far

WanLinkState StateOf(Look look) {
  WanLinkState s;
  s.tcp_looked = look != kFlowingUnread;
  s.sent = look == kMatchedIdle || look == kTcpOnlyIdle ? g_sent : ++g_sent;
  switch (look) {
    case kAlone:
      break;
    case kTcpOnly:
    case kTcpOnlyIdle:
      s.tcp_established = s.tcp_seen = true;
      break;
    case kWriterOnly:
      s.writer_matched = s.tcp_established = s.tcp_seen = true;
      break;
    case kMatchedSilent:
    case kMatchedIdle:
      s.reader_matched = s.writer_matched = s.tcp_established = s.tcp_seen = true;
      break;
    case kFlowing:
      s.reader_matched = s.writer_matched = s.tcp_established = s.tcp_seen = true;
      s.received = ++g_samples;
      break;
    case kHearsOnly:
      s.reader_matched = s.tcp_established = s.tcp_seen = true;
      s.received = ++g_samples;
      break;
    case kFlowingUnread:
      s.reader_matched = s.writer_matched = true;
      s.received = ++g_samples;
      break;
    case kRebuiltFlowing:
      s.reader_matched = s.writer_matched = s.tcp_established = s.tcp_seen = true;
      s.received = ++g_rebuilt_samples;
      s.tcp_connections = {3};
      break;
    case kRebuiltQuiet:
      s.reader_matched = s.writer_matched = s.tcp_established = s.tcp_seen = true;
      s.received = g_rebuilt_samples;
      s.tcp_connections = {3};
      break;
    case kQuiet:
    case kStuck:
      s.reader_matched = s.writer_matched = s.tcp_established = s.tcp_seen = true;
      s.received = g_samples;
      s.tcp_connections = {look == kQuiet ? 1u : 2u};
      break;
    case kGone:
      s.reader_matched = s.writer_matched = true;
      s.received = g_samples;
      break;
    case kAuthFailed:
      s.tcp_established = s.tcp_seen = s.auth_failed = true;
      break;
    case kSecuredPeer:
      s.tcp_seen = s.peer_secured = true;
      break;
    case kUnbuilt:
      s.built = false;
      break;
    case kDroppedByPeer:
      s.tunnel_failure = oxbrin::middleware2::WanTunnelFailure::kClosedByPeer;
      break;
    case kCertificateRefused:
      s.tunnel_failure = oxbrin::middleware2::WanTunnelFailure::kCertificateRejected;
      break;
    case kHandshakeTimedOut:
      s.tunnel_failure = oxbrin::middleware2::WanTunnelFailure::kTimedOut;
      break;
  }
  if (s.tcp_established && s.tcp_connections.empty()) s.tcp_connections = {1};
  return s;
}

struct Step {
  int64_t at_ms;
  Look look;
};

// Runs the steps (ms after the watch was made) through a watch with a
// scripted clock; the times (ms) at which it asked for a rebuild.
std::vector<int64_t> RunSteps(WanLinkWatch& watch, int64_t& now, const std::vector<Step>& steps) {
  std::vector<int64_t> rebuilds;
  const int64_t origin = now;
  for (const Step& s : steps) {
    now = origin + s.at_ms;
    if (watch.Observe(StateOf(s.look))) rebuilds.push_back(s.at_ms);
  }
  return rebuilds;
}

// Every 100 ms from `from` to `to` (ms), the same look.
std::vector<Step> Span(int64_t from, int64_t to, Look look) {
  std::vector<Step> steps;
  for (int64_t t = from; t <= to; t += 100) steps.push_back({t, look});
  return steps;
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Samples at every look from `from` to `to` (ms), the connections read as the
// link reads them while samples come: at two looks in a row each second.
std::vector<Step> Flowing(int64_t from, int64_t to) {
  std::vector<Step> steps;
  for (int64_t t = from; t <= to; t += 100) {
    steps.push_back({t, (t - from) / 100 % 10 < 2 ? kFlowing : kFlowingUnread});
  }
  return steps;
}

// A watch of link `id` on a scripted clock (`now`, ms), the keystore
// variable set to `keystore` (unset when empty) while it lives, and the log
// captured from before it was made.
struct ScriptedWatch {
  ScriptedWatch(const std::string& keystore, int id)
      : variable(keystore), watch("[oxbrin::qev::Test]", id, [this] { return now; }) {}
  ScriptedWatch(const ScriptedWatch&) = delete;
  ScriptedWatch& operator=(const ScriptedWatch&) = delete;

  // RunSteps on this watch and clock.
  std::vector<int64_t> Run(const std::vector<Step>& steps) { return RunSteps(watch, now, steps); }

  wantest::KeystoreVariable variable;
  int64_t now = 100000;
  LogCapture log;
  WanLinkWatch watch;
};

TEST_F(WanLinkWatchTest, SecurityLinesOnceAtTheirTime) {
  struct Case {
    const char* name;
    bool secured;
    std::vector<Step> steps;
    size_t hints, auth_hints, open_hints, secured_lines;
  } cases[] = {
      {"no peer for 29.999 s", true, {{0, kAlone}, {29999, kAlone}}, 0, 0, 0, 0},
      {"no peer for 30 s, then a minute", true,
       {{29999, kAlone}, {30000, kAlone}, {30001, kAlone}, {90000, kAlone}}, 1, 0, 0, 0},
      {"hinted, then matched", true,
       {{31000, kAlone}, {32000, kFlowing}, {32001, kFlowing}, {33000, kAlone}, {60000, kAlone}},
       1, 0, 0, 1},
      {"matched in time, lost later", true,
       {{1000, kFlowing}, {2000, kAlone}, {50000, kAlone}, {51000, kFlowing}}, 0, 0, 0, 1},
      {"connected, not matched yet", true, {{1000, kTcpOnly}, {2000, kAlone}}, 0, 0, 0, 0},
      {"only this site's writer matched: authenticated", true, {{1000, kWriterOnly}}, 0, 0, 0, 1},
      {"a peer failed authentication: said at once, once", true,
       {{500, kAuthFailed}, {600, kAuthFailed}, {40000, kTcpOnly}}, 0, 1, 0, 0},
      {"rebuilt after matching: said once", true,
       Then(Span(0, 9000, kMatchedSilent), Span(9100, 12000, kFlowing)), 0, 0, 0, 1},
      {"open link, no peer", false, {{0, kAlone}, {60000, kAlone}, {61000, kFlowing}}, 0, 0, 0, 0},
      {"open link, a peer connects and never matches", false, Span(0, 20000, kTcpOnly), 0, 0, 1,
       0},
      {"open link, a peer connects and matches late", false,
       Then(Span(0, 14000, kTcpOnly), Span(14100, 30000, kFlowing)), 0, 0, 0, 0},
      {"open link, a secured peer announces itself", false, {{300, kSecuredPeer}, {400, kSecuredPeer}},
       0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWatch w(c.secured ? Site("site_a") : "", 3);
    EXPECT_EQ(w.watch.secured(), c.secured);
    w.Run(c.steps);
    const auto hints = w.log.matching(kHint);
    const auto auth = w.log.matching(kAuthHint);
    const auto open = w.log.matching(kOpenHint);
    const auto secured = w.log.matching(kSecured);
    ASSERT_EQ(hints.size(), c.hints);
    ASSERT_EQ(auth.size(), c.auth_hints);
    ASSERT_EQ(open.size(), c.open_hints);
    ASSERT_EQ(secured.size(), c.secured_lines);
    for (const auto* lines : {&hints, &auth, &open}) {
      for (const auto& l : *lines) {
        EXPECT_EQ(l.first, spdlog::level::warn);
        EXPECT_EQ(l.second.rfind("[oxbrin::qev::Test] ", 0), 0u) << l.second;
        EXPECT_NE(l.second.find("ID:3"), std::string::npos) << l.second;
        EXPECT_NE(l.second.find("still waiting"), std::string::npos) << l.second;
      }
    }
    for (const auto* lines : {&hints, &auth}) {
      for (const auto& l : *lines) {
        EXPECT_NE(l.second.find(Site("site_a")), std::string::npos) << l.second;
      }
    }
    for (const auto& l : secured) {
      EXPECT_NE(l.second.find("CN=site_a"), std::string::npos) << l.second;
      EXPECT_NE(l.second.find("ID:3"), std::string::npos) << l.second;
    }
  }
}

// A secured connecting site whose connections the peer site drops (over its
// limits, say) is told so, not that its keystore may be wrong; a certificate
// the peer refused, or a handshake a peer never answers (an open peer speaks
// no TLS), is the keystore's case.
TEST_F(WanLinkWatchTest, TheUnmatchedHintNamesWhatThePeerSiteDidWithTheConnection) {
  const char kDropped[] = "the peer site refused or dropped this site's connection";
  struct Case {
    Look look;
    size_t dropped, keystore;
  } cases[] = {{kDroppedByPeer, 1, 0}, {kCertificateRefused, 0, 1}, {kHandshakeTimedOut, 0, 1},
               {kAlone, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.look));
    ScriptedWatch w(Site("site_a"), 5);
    w.Run(Span(0, 40000, c.look));
    EXPECT_EQ(w.log.matching(kDropped).size(), c.dropped);
    EXPECT_EQ(w.log.matching(kHint).size(), c.keystore);
    for (const auto& l : w.log.matching(kDropped)) {
      EXPECT_EQ(l.first, spdlog::level::warn);
      EXPECT_NE(l.second.find("closed the connection before the TLS handshake ended"),
                std::string::npos) << l.second;
      EXPECT_NE(l.second.find("still waiting"), std::string::npos) << l.second;
    }
  }
}

// A line due while the process's log level holds it back (a site lowers it
// while it connects to its robot) comes once the level lets it through, once.
TEST_F(WanLinkWatchTest, LinesHeldBackByTheLevelComeOnceItAllowsThem) {
  struct Case {
    const char* name;
    bool secured;
    std::vector<Step> quiet, then;  // under the lowered level, then at info
    const char* line;
  } cases[] = {
      {"secured", true, Span(0, 2000, kFlowing), Span(2100, 5000, kFlowing), kSecured},
      {"secured, the peer quiet when the level comes back", true, Span(0, 2000, kFlowing),
       Span(2100, 5000, kQuiet), kSecured},
      {"a peer failed authentication", true, {{500, kAuthFailed}}, Span(600, 3000, kTcpOnly),
       kAuthHint},
      {"no peer matched", true, Span(0, 31000, kAlone), Span(31100, 33000, kAlone), kHint},
      {"open link, a secured peer", false, {{300, kSecuredPeer}}, Span(400, 3000, kSecuredPeer),
       kOpenHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWatch w(c.secured ? Site("site_a") : "", 4);
    {
      oxbrin::qev::frame::ScopedLogLevel quiet(spdlog::level::err);
      w.Run(c.quiet);
    }
    EXPECT_TRUE(w.log.matching(c.line).empty());
    w.now = 100000;
    w.Run(c.then);
    EXPECT_EQ(w.log.matching(c.line).size(), 1u);
  }
}

// When the watch asks for a rebuild: only with a peer there (a TCP connection
// with it, or a matched reader), after 12 s connected without matching (25 s
// secured) or matched without a sample, then at least 10 s apart, doubling
// up to a minute; a link that carries samples starts over.
TEST_F(WanLinkWatchTest, RebuildsAStalledLinkAtABoundedRate) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> rebuilds;
    size_t warnings;
    bool secured = false;
  } cases[] = {
      {"peer absent for ten minutes", Span(0, 600000, kAlone), {}, 0},
      {"flowing for ten minutes", Span(0, 600000, kFlowing), {}, 0},
      {"connected, never matched", Span(0, 200000, kTcpOnly),
       {12000, 24100, 44100, 84100, 144100}, 1},
      {"matched, nothing received", Span(0, 40000, kMatchedSilent), {12000, 24100}, 1},
      // Neither site has started: a quiet pair, not a dead link.
      {"matched, neither site sending for ten minutes", Span(0, 600000, kMatchedIdle), {}, 0},
      {"matched, this site sends from 20 s, nothing received",
       Then(Span(0, 19900, kMatchedIdle), Span(20000, 40000, kMatchedSilent)), {32000}, 1},
      {"connected, matched after 8 s, this site sends from then, nothing received",
       Then(Span(0, 7900, kTcpOnlyIdle), Span(8000, 30000, kMatchedSilent)), {20000}, 1},
      // The peer hears nothing of this site, however many times it rebuilds.
      {"hears the peer, its writer never matched", Span(0, 40000, kHearsOnly), {12000, 24100},
       1},
      {"hears the peer, its writer matched after 11.9 s",
       Then(Span(0, 11900, kHearsOnly), Span(12000, 60000, kFlowing)), {}, 0},
      // A dropped connection made anew that carries nothing of the peer.
      {"flowing, then nothing more on a connection made anew",
       Then(Then(Span(0, 10000, kFlowing), Span(10100, 22000, kStuck)),
            Span(22100, 40000, kFlowing)),
       {22000}, 1},
      {"flowing, then nothing more for 11.9 s",
       Then(Then(Span(0, 10000, kFlowing), Span(10100, 21900, kStuck)),
            Span(22000, 40000, kFlowing)),
       {}, 0},
      {"flowing, then the peer gone", Then(Span(0, 10000, kFlowing), Span(10100, 120000, kGone)),
       {}, 0},
      // A stopped peer sends nothing; its connection and matching stand.
      {"flowing, then the peer quiet for ten minutes",
       Then(Span(0, 10000, kFlowing), Span(10100, 600000, kQuiet)), {}, 0},
      {"flowing as the link looks, then quiet for ten minutes, then flowing",
       Then(Then(Flowing(0, 10000), Span(10100, 600000, kQuiet)), Flowing(600100, 610000)), {},
       0},
      {"quiet, then its connection made anew and nothing on it",
       Then(Then(Span(0, 10000, kFlowing), Span(10100, 60000, kQuiet)),
            Span(60100, 80000, kStuck)),
       {60100, 70100}, 1},
      {"quiet, gone, back on a connection made anew and nothing on it",
       Then(Then(Then(Span(0, 10000, kFlowing), Span(10100, 20000, kQuiet)),
                 Span(20100, 30000, kGone)),
            Span(30100, 40000, kStuck)),
       {30100}, 1},
      {"flowing, a rebuilt link flowing, then quiet",
       Then(Then(Span(0, 10000, kFlowing), Span(10100, 20000, kRebuiltFlowing)),
            Span(20100, 300000, kRebuiltQuiet)),
       {}, 0},
      // Which connection carried it is not known.
      {"one sample seen at one look, then nothing more",
       Then({{0, kFlowing}}, Span(100, 20000, kQuiet)), {12000}, 1},
      {"matched, nothing received for 11.9 s, then flowing",
       Then(Span(0, 11900, kMatchedSilent), Span(12000, 60000, kFlowing)), {}, 0},
      // Discovery on a loaded machine takes an announcement period: not cut short.
      {"connected for 11.9 s, then matched and flowing",
       Then(Span(0, 11900, kTcpOnly), Span(12000, 60000, kFlowing)), {}, 0},
      {"stalled spell broken by an absent peer",
       Then(Then(Span(0, 11000, kTcpOnly), Span(11100, 13000, kAlone)), Span(13100, 26000, kTcpOnly)),
       {25100}, 1},
      {"healed by the rebuild, dead again later",
       Then(Then(Span(0, 13000, kTcpOnly), Span(13100, 30000, kFlowing)), Span(30100, 60000, kTcpOnly)),
       {12000, 42100, 54200}, 2},
      {"healed soon after a rebuild, dead again",
       Then(Then(Span(0, 12500, kTcpOnly), Span(12600, 13000, kFlowing)),
            Span(13100, 30000, kMatchedSilent)),
       {12000, 25100}, 2},
      {"a failed rebuild is tried again", Span(0, 30000, kUnbuilt), {12000, 24100}, 1},
      // A handshake takes long on a loaded machine: not cut short.
      {"secured, connected, not matched for 24.9 s", Span(0, 24900, kTcpOnly), {}, 0, true},
      {"secured, connected, never matched", Span(0, 60000, kTcpOnly), {25000, 50100}, 1, true},
      {"secured, matched, nothing received", Span(0, 30000, kMatchedSilent), {12000, 24100}, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWatch w(c.secured ? Site("site_a") : "", 2);
    EXPECT_EQ(w.Run(c.steps), c.rebuilds);
    EXPECT_EQ(w.watch.rebuilds(), c.rebuilds.size());
    const auto warnings = w.log.matching(kRebuilding);
    ASSERT_EQ(warnings.size(), c.warnings);
    for (const auto& l : warnings) {
      EXPECT_EQ(l.first, spdlog::level::warn);
      EXPECT_EQ(l.second.rfind("[oxbrin::qev::Test] The link to the peer ", 0), 0u) << l.second;
      EXPECT_NE(l.second.find("ID:2"), std::string::npos) << l.second;
    }
  }
}

// A secured server's TLS end and its peer's, on loopback, looked at as the
// link looks at them (LookAtWanPeer) by a watch on the scripted clock. Once
// the peer's samples came through its tunnel and the peer went, a silent
// connection and a client of another CA stay on the TLS port, each made anew
// when dropped; the link stays matched (a lease never ends) and hears
// nothing: seventy seconds of looks rebuild nothing.
TEST_F(WanLinkWatchTest, HostsWithoutACertificateNeverMakeASecuredLinkRebuild) {
  namespace mw = oxbrin::middleware2;
  ScriptedWatch w(Site("site_a"), 3);
  mw::WanListeners participant({"127.0.0.1"}, 0);  // stands for the site's DDS port
  mw::WanTlsTunnel::Settings server_settings;
  server_settings.role = mw::WanTlsTunnel::Role::kServer;
  server_settings.keystore = Site("site_a");
  server_settings.listen_addresses = {"127.0.0.1"};
  server_settings.target_address = "127.0.0.1";
  server_settings.target_port = participant.port();
  server_settings.log_context = "[watch test server]";
  mw::WanTlsTunnel server(server_settings);
  const uint16_t port = server.listen_port();
  oxbrin::qev_client::WanLinkSettings link;
  link.is_tcp_server = true;
  link.public_ipv4_address = "127.0.0.1";
  link.port = port;
  auto client_of = [&](const std::string& keystore) {
    mw::WanTlsTunnel::Settings c;
    c.role = mw::WanTlsTunnel::Role::kClient;
    c.keystore = keystore;
    c.listen_addresses = {mw::kWanTunnelLoopback};
    c.target_address = "127.0.0.1";
    c.target_port = port;
    c.log_context = "[watch test client]";
    return std::make_unique<mw::WanTlsTunnel>(c);
  };
  // A connection to a client end's local entry, as its participant makes it.
  auto connect_to = [](const mw::WanTlsTunnel& client) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(client.listen_port());
    ::inet_pton(AF_INET, mw::kWanTunnelLoopback, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return fd;
    ::close(fd);
    return -1;
  };
  uint64_t received = 0;
  int rebuilds = 0;
  auto look = [&](bool sample) {
    WanLinkState s;
    s.reader_matched = s.writer_matched = true;
    if (sample) ++received;
    s.received = received;
    const auto sight = oxbrin::qev_client::LookAtWanPeer(link, true, server.carrying_tunnels());
    s.tcp_looked = true;
    s.tcp_established = sight.established;
    s.tcp_seen = sight.seen;
    s.tcp_connections = sight.connections;
    w.now += WanLinkWatch::kPollMs;
    if (w.watch.Observe(s)) ++rebuilds;
  };
  {
    auto peer = client_of(Site("site_b"));
    const int local = connect_to(*peer);
    ASSERT_GE(local, 0);
    ASSERT_TRUE(mwtest::WaitFor([&] { return server.carrying_tunnels().size() == 1u; }, 10.0));
    for (int i = 0; i < 100; ++i) look(true);
    ::close(local);
    ASSERT_TRUE(mwtest::WaitFor([&] { return server.carrying_tunnels().empty(); }, 10.0));
  }
  wantest::IdleFlood silent("127.0.0.9", port, 1);
  auto stranger = client_of(Stranger());
  std::atomic<bool> stop{false};
  std::thread stranger_loop([&] {
    while (!stop) {
      const int fd = connect_to(*stranger);
      pollfd p{fd, POLLIN, 0};
      while (fd >= 0 && !stop && ::poll(&p, 1, 20) == 0) {
      }
      if (fd >= 0) ::close(fd);
    }
  });
  // What an open link counts: a connection on the port is established.
  EXPECT_TRUE(mwtest::WaitFor(
      [&] { return oxbrin::qev_client::LookAtWanPeer(link, false, {}).established; }, 10.0));
  for (int i = 0; i < 700; ++i) {
    look(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  stranger_loop.join();
  EXPECT_EQ(rebuilds, 0);
  EXPECT_TRUE(w.log.matching(kRebuilding).empty());
  EXPECT_GE(server.refused_connections(), 2u) << "the strangers never reached the TLS end";
}

// Over real links on loopback: a secured site facing an unsecured peer never
// matches; it says once that the peer failed authentication or may not be
// authenticated, and the open site says once that the peer may be secured,
// whichever of them serves. Two sites of one keystore match and each says it
// is secured, as itself (whether they matched before the hint's time depends
// on the machine's load: the clock-driven case above judges that).
TEST_F(WanLinkWatchTest, SecuredAndOpenSitesFacingEachOtherHintOnceEach) {
  for (const bool secured_serves : {true, false}) {
    SCOPED_TRACE(secured_serves ? "the secured site serves" : "the open site serves");
    const uint16_t port = FreeTcpPorts(1);
    LogCapture log;
    std::shared_ptr<DataStreamOverWAN> secured, open;
    {
      wantest::KeystoreVariable variable(Site("site_a"));
      secured = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(secured_serves, port));
    }
    {
      wantest::KeystoreVariable variable("");
      open = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(!secured_serves, port));
    }
    auto secured_hints = [&] { return log.matching(kHint).size() + log.matching(kAuthHint).size(); };
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(WanLinkWatch::kUnmatchedHintMs + 15000);
    while ((secured_hints() == 0 || log.matching(kOpenHint).empty()) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second line would be here by now
    EXPECT_FALSE(secured->peer_matched());
    EXPECT_EQ(secured_hints(), 1u);
    EXPECT_EQ(log.matching(kOpenHint).size(), 1u);
    EXPECT_TRUE(log.matching(kSecured).empty());
    open.reset();
    secured.reset();
  }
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

// Sites that authenticate each other while the process's log level is
// lowered (as a site does while it connects to its robot) say that they are
// secured once the level lets the line through, once each.
TEST_F(WanLinkWatchTest, SitesThatMatchWhileTheLevelIsLoweredSaySecuredAfterwards) {
  const uint16_t port = FreeTcpPorts(1);
  LogCapture log;
  std::shared_ptr<DataStreamOverWAN> a, b;
  {
    oxbrin::qev::frame::ScopedLogLevel quiet(spdlog::level::err);
    {
      wantest::KeystoreVariable variable(Site("site_a"));
      a = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(true, port));
    }
    {
      wantest::KeystoreVariable variable(Site("site_b"));
      b = std::make_shared<DataStreamOverWAN>(0, LoopbackSite(false, port));
    }
    ASSERT_TRUE(mwtest::WaitFor([&] { return a->peer_matched() && b->peer_matched(); }, 60.0));
    // The watches look every 100 ms: both have seen the match by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * WanLinkWatch::kPollMs));
    EXPECT_TRUE(log.matching(kSecured).empty());
  }
  ASSERT_TRUE(mwtest::WaitFor([&] { return log.matching(kSecured).size() >= 2; }, 10.0))
      << log.matching(kSecured).size() << " of the two sites said it";
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * WanLinkWatch::kPollMs));
  EXPECT_EQ(log.matching(kSecured).size(), 2u);
  EXPECT_EQ(log.matching("CN=site_a").size(), 1u);
  EXPECT_EQ(log.matching("CN=site_b").size(), 1u);
  b.reset();
  a.reset();
}

}  // namespace
