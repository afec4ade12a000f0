// Samples travelling between two processes on loopback, with both profiles:
// a peer process echoes what this one publishes.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "mw_test_util.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"

// Spawns the echo peer, publishes numbered samples to it and compares each echo that counts as
// data with a sample rebuilt from its sequence number. The number also steers the exchange: 0
// marks a probe, UINT64_MAX tells the peer to stop, and values from 1 up are data. The
// subscriber's callback files echoes into a mutex-guarded record that the test thread polls. Both
// sides must have matched before data is sent, and the peer's exit code is the last check.
extern char** environ;

namespace {

namespace dds = eprosima::fastdds::dds;
using namespace oxbrin::middleware2;
using zul_msgs::msg::MotionCommands;
using MotionType = zul_msgs::msg::MotionCommandsPubSubType;

// The echo peer, ended by its pid if it outlives the test.
class Peer {
 public:
  // The pointers in argv point into the strings of args, so they are taken only after the insert,
  // which may move those strings.
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), MW_PEER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = posix_spawn(&pid_, MW_PEER_PATH, nullptr, nullptr, argv.data(), environ) == 0;
  }
  // Covers a failed ASSERT, which returns from RunEcho before its own Wait().
  ~Peer() {
    if (started_ && !reaped_) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
  }
  bool started() const { return started_; }
  // Returns the exit code, or -1 if a signal ended the peer. Once reaped, the pid may be reused by
  // the system, so reaped_ keeps the destructor from signalling it.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

struct Echoes {
  MotionCommands buffer;
  std::mutex mutex;
  std::vector<MotionCommands> received;
  int probes = 0;  // echoes of sequence number 0
  int Probes() {
    std::lock_guard<std::mutex> lock(mutex);
    return probes;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
};

// Depends on seq alone, so an echo can be checked without storing what was sent: seq 4 gives seven
// positions of 1.0.
MotionCommands Sample(uint64_t seq) {
  MotionCommands msg;
  msg.sequence_num(seq);
  msg.joint_commands().position(std::vector<float>(7, 0.25f * seq));
  msg.cartesian_commands().pose() = {0.1f, 0.2f, 0.3f, 1.0f, 0.0f, 0.0f, 0.0f};
  return msg;
}

template <typename Node>
void RunEcho(bool realtime) {
  const std::string out = mwtest::UniqueTopic(realtime ? "xproc_rt_out" : "xproc_def_out");
  const std::string back = mwtest::UniqueTopic(realtime ? "xproc_rt_back" : "xproc_def_back");
  // Our out topic is the peer's input and back is its output.
  Peer peer({realtime ? "rt" : "default", out, back, std::to_string(mwtest::kDomain), "60"});
  ASSERT_TRUE(peer.started());

  std::unique_ptr<Node> node;
  if constexpr (std::is_same<Node, RealtimeUdpNode>::value) {
    node = std::make_unique<Node>("oxbrin_mwtest_xproc", mwtest::kDomain, mwtest::Loopback());
  } else {
    node = std::make_unique<Node>("oxbrin_mwtest_xproc", 0, mwtest::kDomain, mwtest::Loopback());
  }
  // Declared before sub, so it outlives the callback that refers to it.
  Echoes echoes;
  auto sub = std::make_shared<FastDDSSubscriber<MotionType>>(
      node->participant(), back,
      [&] {
        std::lock_guard<std::mutex> lock(echoes.mutex);
        if (echoes.buffer.sequence_num() == 0) {
          ++echoes.probes;
        } else {
          echoes.received.push_back(echoes.buffer);
        }
      },
      &echoes.buffer, 1);
  auto pub = std::make_shared<FastDDSPublisher<MotionType>>(node->participant(), out);
  if (realtime) {
    sub->InitializeRealtimeSocketProfile();
    pub->InitializeRealtimeSocketProfile(true);
  } else {
    sub->InitializeDefaultProfile(10);
    pub->InitializeDefaultProfile(10);
  }
  auto peer_matched = [&] {
    dds::PublicationMatchedStatus s;
    pub->writer->get_publication_matched_status(s);
    return s.current_count == 1 && sub->listener.matched.load();
  };
  ASSERT_TRUE(mwtest::WaitFor(peer_matched, 20.0)) << "peer never matched";

  if (realtime) {
    // Best effort: write at 1 kHz until enough echoes came back.
    uint64_t seq = 0;
    // The predicate does the sending: each poll writes five samples, numbered from 1 so that none
    // counts as a probe.
    ASSERT_TRUE(mwtest::WaitFor(
        [&] {
          for (int i = 0; i < 5; ++i) {
            MotionCommands msg = Sample(++seq);
            pub->writer->write(&msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return echoes.Count() >= 20;
        },
        20.0))
        << echoes.Count() << " echoes";
    std::lock_guard<std::mutex> lock(echoes.mutex);
    // Compares by the echo's own number, so lost samples are tolerated here.
    for (const auto& e : echoes.received) EXPECT_EQ(e, Sample(e.sequence_num()));
  } else {
    // Matching is seen from each side on its own: a probe that comes back
    // shows that the peer's writer knows our reader too.
    ASSERT_TRUE(mwtest::WaitFor(
        [&] {
          // Each try sends one probe and waits 50 ms. Late probe echoes raise only probes, leaving
          // the data count exact.
          MotionCommands probe = Sample(0);
          pub->writer->write(&probe);
          return mwtest::WaitFor([&] { return echoes.Probes() > 0; }, 0.05);
        },
        20.0))
        << "no probe came back";
    // Keep last 10: a burst never exceeds the history depth unacknowledged.
    for (uint64_t burst = 0; burst < 3; ++burst) {
      for (uint64_t seq = burst * 10 + 1; seq <= burst * 10 + 10; ++seq) {
        MotionCommands msg = Sample(seq);
        ASSERT_TRUE(pub->writer->write(&msg));
      }
      // Burst 1 sends 11 to 20 and waits for exactly 20 echoes in total.
      ASSERT_TRUE(mwtest::WaitFor([&] { return echoes.Count() == burst * 10 + 10; }, 20.0))
          << "burst " << burst << ": " << echoes.Count() << " echoes";
    }
    std::lock_guard<std::mutex> lock(echoes.mutex);
    for (uint64_t i = 0; i < 30; ++i) EXPECT_EQ(echoes.received[i], Sample(i + 1));
  }

  // Ask the peer to finish; reliable stop for the default profile, repeated
  // for best effort.
  MotionCommands stop;
  stop.sequence_num(UINT64_MAX);
  for (int i = 0; i < (realtime ? 20 : 1); ++i) {
    pub->writer->write(&stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The peer exits 0 only after seeing the stop sample; running out its 60 seconds gives 1.
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(CrossProcess, RealtimeProfileEchoesBetweenProcesses) { RunEcho<RealtimeUdpNode>(true); }

TEST(CrossProcess, DefaultProfileEchoesEverySampleInOrder) { RunEcho<DefaultNode>(false); }

}  // namespace
