// The secured link between two sites: a keystore named by OXBRIN_QEV_KEYSTORE
// admits the peers of its own CA and nobody else; a bad keystore fails the
// node with the file named; a server whose participant's loopback port is
// taken makes it anew; a secured link made anew keeps its TLS end's port, and
// a port taken at construction is a clear error in both modes; without a
// keystore the link runs and says once that it is open.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/wan_tls_tunnel.h"
#include "mw_test_util.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "tests/common/log_capture.h"
#include "wan_test_util.h"

namespace {

using namespace oxbrin::middleware2;
using teleop_msgs::msg::CartTeleopData;
using DataType = teleop_msgs::msg::CartTeleopDataPubSubType;

// One keystore for the whole binary: sites a and b of one CA, and a stranger
// with its own self-signed CA whose identity claims to be site a.
class WanSecurity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wantest::TempDir();
    wantest::MakeKeystore(dir_->path() + "/ks", {"site_a", "site_b"});
    wantest::MakeKeystore(dir_->path() + "/stranger", {"site_a"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Site(const std::string& site) { return dir_->path() + "/ks/" + site; }
  static std::string Stranger() { return dir_->path() + "/stranger/site_a"; }
  static std::string Scratch() { return dir_->path(); }

  static wantest::TempDir* dir_;
};
wantest::TempDir* WanSecurity::dir_ = nullptr;

// A client process of the link (mw_wan_peer), with its own keystore variable.
class PeerProcess {
 public:
  PeerProcess(const std::string& keystore, uint16_t port, uint32_t domain, const std::string& tx,
              const std::string& rx, float marker, double seconds, std::string result)
      : result_(std::move(result)) {
    pid_ = wantest::SpawnWithKeystore({MW_WAN_PEER_PATH, std::to_string(port),
                                       std::to_string(domain), tx, rx, std::to_string(marker),
                                       std::to_string(seconds), result_},
                                      keystore);
    started_ = pid_ > 0;
  }
  ~PeerProcess() {
    if (started_ && !reaped_) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
  }
  bool started() const { return started_; }
  // Asks the peer to write its result and end; its exit status (-1 when killed).
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  // Exit status (-1 when killed).
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Samples the peer received (-1 when it wrote no result).
  int Received() const {
    std::ifstream in(result_);
    std::string word;
    int n = -1;
    in >> word >> n;
    return word == "received" ? n : -1;
  }

 private:
  std::string result_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

TEST_F(WanSecurity, PeersOfTheKeystoreExchangeSamplesAndStrangersNeverGetThrough) {
  const uint16_t port = mwtest::FreeTcpPort();
  const uint32_t domain = 4;
  const std::string up = mwtest::UniqueTopic("wan_sec/up");
  const std::string down = mwtest::UniqueTopic("wan_sec/down");

  wantest::KeystoreVariable variable(Site("site_a"));
  RealtimeTcpNode server_node("oxbrin_mwtest_wan_server", true, "127.0.0.1", port, domain,
                              mwtest::Loopback());
  std::mutex mutex;
  std::vector<float> markers;  // effort_wrench[0] of every sample the server took
  CartTeleopData buffer;
  auto sub = std::make_shared<FastDDSSubscriber<DataType>>(
      server_node.participant(), up,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        markers.push_back(buffer.effort_wrench()[0]);
      },
      &buffer, 1);
  sub->InitializeRealtimeSocketProfile();
  auto pub = std::make_shared<FastDDSPublisher<DataType>>(server_node.participant(), down);
  pub->InitializeRealtimeSocketProfile(true);
  auto count = [&](float marker) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(markers.begin(), markers.end(), marker);
  };

  // Site b (same CA) and an unsecured client connect to the server at once
  // and publish; then a stranger (own CA, claims site a's name) does. Each of
  // the others gets as long as site b needed to get its samples through, and
  // 3 s more. (Site b and the stranger take turns: a client site's end of the
  // TLS tunnel listens on the link's port, one per machine.)
  const double seconds = 100.0;  // ended by Stop() long before
  CartTeleopData sample;
  sample.effort_wrench()[0] = 9.0f;
  auto publish_for = [&](double s, float marker) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < until) {
      pub->writer->write(&sample);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (marker != 0.0f && count(marker) >= 100) return true;
    }
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  PeerProcess site_b(Site("site_b"), port, domain, up, down, 1.0f, seconds, Scratch() + "/b.txt");
  PeerProcess open(std::string(), port, domain, up, down, 3.0f, seconds, Scratch() + "/o.txt");
  ASSERT_TRUE(site_b.started() && open.started());
  EXPECT_TRUE(publish_for(60.0, 1.0f)) << "the peer with a certificate of the keystore's CA got no "
                                         "samples through";
  const double needed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  publish_for(3.0, 0.0f);
  EXPECT_EQ(site_b.Stop(), 0);
  EXPECT_EQ(open.Stop(), 0);

  PeerProcess stranger(Stranger(), port, domain, up, down, 2.0f, seconds, Scratch() + "/s.txt");
  ASSERT_TRUE(stranger.started());
  publish_for(needed + 3.0, 0.0f);
  EXPECT_EQ(stranger.Stop(), 0);

  EXPECT_GT(site_b.Received(), 10);
  EXPECT_EQ(count(2.0f), 0) << "a self-signed identity got samples through";
  EXPECT_EQ(count(3.0f), 0) << "an unsecured participant got samples through";
  EXPECT_EQ(stranger.Received(), 0);
  EXPECT_EQ(open.Received(), 0);
  pub.reset();
  sub.reset();
}

// Keystores that are set but unusable: each fails the construction with the
// cause, before or at the participant's creation.
TEST_F(WanSecurity, BadKeystoreFailsTheNodeNamingTheCause) {
  const std::string a = Site("site_a");
  const std::string b = Site("site_b");
  // A CA without digitalSignature in its keyUsage, which signs the governance.
  const std::string weak = Scratch() + "/weak_ca";
  ASSERT_TRUE(wantest::Run(
      "mkdir -p " + weak + " && cd " + weak +
      " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key.pem"
      " && openssl req -x509 -new -key ca.key.pem -days 30 -subj /CN=weak"
      " -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign"
      " -out ca.cert.pem"
      " && openssl smime -sign -in " + Site("site_a") + "/../ca/governance.xml -text"
      " -out governance.p7s -signer ca.cert.pem -inkey ca.key.pem"));

  struct Case {
    const char* what;
    std::string shell;     // turns a copy of site a's directory (in $K) into the bad keystore
    std::string expected;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"missing private key", "rm $K/key.pem", "key.pem is missing"},
      {"empty certificate", ": > $K/cert.pem", "cert.pem is empty"},
      {"certificate not PEM", "echo nonsense > $K/cert.pem", "cert.pem is not a PEM certificate"},
      {"key of another site", "cp " + b + "/key.pem $K/key.pem", "key.pem is not the key of cert.pem"},
      {"identity of another CA", "cp " + Stranger() + "/cert.pem " + Stranger() + "/key.pem $K/",
       "cert.pem does not verify against identity_ca.cert.pem"},
      {"governance of another CA", "cp " + Stranger() + "/governance.p7s $K/",
       "governance.p7s does not verify against permissions_ca.cert.pem"},
      {"CA without digitalSignature",
       "cp " + weak + "/governance.p7s $K/ && cp " + weak + "/ca.cert.pem $K/permissions_ca.cert.pem",
       "permissions_ca.cert.pem has a keyUsage without digitalSignature"},
      // Signed by the right CA, but granting another subject: only the
      // participant's creation finds out.
      {"permissions of another site", "cp " + b + "/permissions.p7s $K/",
       "Failed to create DDS participant with the keystore"},
      {"not a directory", "rm -r $K && touch $K", "is not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string k = Scratch() + "/bad" + std::to_string(n++);
    ASSERT_TRUE(wantest::Run("cp -r " + a + " " + k + " && K=" + k + " && " + c.shell));
    wantest::KeystoreVariable variable(k);
    try {
      RealtimeTcpNode node("oxbrin_mwtest_wan_bad", true, "127.0.0.1", mwtest::FreeTcpPort(), 5,
                           mwtest::Loopback());
      ADD_FAILURE() << "the node was created";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("[oxbrin::middleware2::RealtimeTcpNode]", 0), 0u) << text;
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
      EXPECT_NE(text.find(kWanKeystoreVariable), std::string::npos) << text;
    }
  }
}

// Without the variable the link still runs, and the node says once that it is
// open; the LAN nodes never read the variable.
TEST_F(WanSecurity, WithoutKeystoreTheNodeWarnsOnceAndLanNodesIgnoreTheVariable) {
  oxbrin::test::LogCapture log;
  {
    wantest::KeystoreVariable variable("");
    RealtimeTcpNode node("oxbrin_mwtest_wan_open", true, "127.0.0.1", mwtest::FreeTcpPort(), 6,
                         mwtest::Loopback());
    EXPECT_NE(node.participant(), nullptr);
  }
  {
    wantest::KeystoreVariable variable(Scratch() + "/no_such_keystore");
    RealtimeUdpNode rt("oxbrin_mwtest_wan_lan_rt", mwtest::kDomain, mwtest::Loopback());
    DefaultNode def("oxbrin_mwtest_wan_lan_default", 0, mwtest::kDomain, mwtest::Loopback());
    EXPECT_NE(rt.participant(), nullptr);
    EXPECT_NE(def.participant(), nullptr);
  }
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = text.find(kWanKeystoreVariable); at != std::string::npos;
       at = text.find(kWanKeystoreVariable, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  const auto open = log.matching("unauthenticated and unencrypted");
  ASSERT_EQ(open.size(), 1u) << text;
  EXPECT_EQ(open[0].first, spdlog::level::warn);
}

// Ports the next secured server nodes take for their participant, in turn
// (then free ones).
std::vector<uint16_t> g_ports_to_take;
uint16_t NextPort() {
  if (g_ports_to_take.empty()) return FreeLoopbackTcpPort();
  const uint16_t p = g_ports_to_take.front();
  g_ports_to_take.erase(g_ports_to_take.begin());
  return p;
}

// A socket bound to a port of 127.0.0.1 (not listening, no address reuse):
// no other socket can bind the port while it is open.
class HeldPort {
 public:
  HeldPort()
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(mwtest::BindLoopback(fd_)) {
    if (port_ == 0) throw std::runtime_error("cannot hold a port");
  }
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The loopback port of a server's participant taken by another socket
// before Fast DDS binds it (Fast DDS only logs its failure): the node makes
// its participant anew on another port, and says so; when every port it
// tries is taken, it throws a clear error.
TEST_F(WanSecurity, ServerNodeWhoseLoopbackPortIsTakenMakesItsParticipantAnewOrThrows) {
  oxbrin::test::LogCapture log;
  SetTunnelPortSourceForTests(&NextPort);
  HeldPort a, b, c;
  {
    g_ports_to_take = {a.port()};
    RealtimeTcpNode node("oxbrin_mwtest_wan_port_taken", true, "127.0.0.1", mwtest::FreeTcpPort(),
                         7, mwtest::Loopback(), Site("site_a"));
    EXPECT_NE(node.participant(), nullptr);
    EXPECT_NE(log.Text().find("making it anew on another port"), std::string::npos) << log.Text();
  }
  g_ports_to_take = {a.port(), b.port(), c.port()};
  try {
    RealtimeTcpNode node("oxbrin_mwtest_wan_port_taken", true, "127.0.0.1", mwtest::FreeTcpPort(),
                         7, mwtest::Loopback(), Site("site_a"));
    ADD_FAILURE() << "a node whose participant listens nowhere was made";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("[oxbrin::middleware2::RealtimeTcpNode] Failed to create DDS participant", 0),
              0u) << text;
    EXPECT_NE(text.find("did not listen on the loopback port"), std::string::npos) << text;
  }
  SetTunnelPortSourceForTests(nullptr);
  g_ports_to_take.clear();
}

// A secured server made anew for the same link (as the link's watch
// rebuilds it) on the listening sockets of the one before: between the two
// another process (as user nobody where this one is root) cannot take the
// port, and the peer links through it afterwards.
TEST_F(WanSecurity, ASecuredServerMadeAnewKeepsTheLinksPort) {
  const uint16_t port = mwtest::FreeTcpPort();
  const uint32_t domain = 8;
  const std::string up = mwtest::UniqueTopic("wan_sec/kept_up");
  const std::string down = mwtest::UniqueTopic("wan_sec/kept_down");
  std::shared_ptr<WanListeners> kept;
  {
    RealtimeTcpNode first("oxbrin_mwtest_wan_kept", true, "127.0.0.1", port, domain,
                          mwtest::Loopback(), Site("site_a"));
    kept = first.listeners();
    ASSERT_NE(kept, nullptr);
  }
  // A squatter's bind, as one that tries in a loop would make it at the rebuild.
  const int squatter = wantest::InChild([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 ? 0 : errno;
  });
  EXPECT_EQ(squatter, EADDRINUSE) << "another process took the link's port between two nodes";
  RealtimeTcpNode second("oxbrin_mwtest_wan_kept", true, "127.0.0.1", port, domain,
                         mwtest::Loopback(), Site("site_a"), kept);
  EXPECT_EQ(second.listeners(), kept);
  std::atomic<int> heard{0};
  CartTeleopData buffer;
  auto sub = std::make_shared<FastDDSSubscriber<DataType>>(
      second.participant(), up, [&] { ++heard; }, &buffer, 1);
  sub->InitializeRealtimeSocketProfile();
  PeerProcess site_b(Site("site_b"), port, domain, up, down, 1.0f, 100.0, Scratch() + "/k.txt");
  ASSERT_TRUE(site_b.started());
  EXPECT_TRUE(mwtest::WaitFor([&] { return heard.load() >= 10; }, 60.0))
      << "the peer never linked through the port kept";
  EXPECT_EQ(site_b.Stop(), 0);
  sub.reset();
}

// A server whose port another socket holds at construction: a clear error
// naming the address and the port, open (Fast DDS itself only logs its
// failed bind) or secured.
TEST_F(WanSecurity, AServerWhosePortIsTakenFailsNamingIt) {
  for (const bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "secured" : "open");
    HeldPort taken;
    try {
      RealtimeTcpNode node("oxbrin_mwtest_wan_taken", true, "127.0.0.1", taken.port(), 9,
                           mwtest::Loopback(), secured ? Site("site_a") : std::string());
      ADD_FAILURE() << "a server was made on a port another socket holds";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("[oxbrin::middleware2::RealtimeTcpNode] ", 0), 0u) << text;
      EXPECT_NE(text.find("cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                          ": Address already in use"),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
