#pragma once
// Helpers of the JointTeleopWAN tests, beside wan_test_util.h's loopback
// sites: a scripted peer site that speaks the link's topics directly, so a
// test decides every sample the object receives and sees every sample it
// sends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "mw_test_util.h"
#include "tests/common/sanitizer.h"
#include "wan_test_util.h"
#include "teleop_msgs/msg/JointTeleopDataPubSubTypes.h"

namespace oxbrin {
namespace test {

using WanData = teleop_msgs::msg::JointTeleopData;

// How long to wait for the object's link to match a peer: past the rebuild of
// a link that came up dead in a direction (12 s, teleop/client/wan_link_watch.h)
// and its new bring-up on a loaded machine.
inline double LinkUpWaitS() { return 60.0 * SanitizerTimeScale(); }

// A sample with the given positions (velocities zero) and flags.
inline WanData WanSample(const std::vector<double>& q, bool activated = false,
                         bool pending = false) {
  WanData d;
  for (std::size_t i = 0; i < q.size() && i < 7; ++i) d.positions()[i] = static_cast<float>(q[i]);
  d.activated(activated);
  d.pending_activation_sync(pending);
  return d;
}

// How many of the samples that arrived since it was made showed each
// combination of the activation flag and its mark.
class SampleTally {
 public:
  int Of(bool activated, bool marked) const { return n_[activated][marked].load(); }
  void Add(const WanData& d) { ++n_[d.activated()][d.pending_activation_sync()]; }

 private:
  std::atomic<int> n_[2][2] = {};
};

// The other site of a link, scripted: sends the sample set by Send about
// every millisecond until Pause, and records what arrives.
class FakePeer {
 public:
  using DataType = teleop_msgs::msg::JointTeleopDataPubSubType;

  FakePeer(bool is_tcp_server, uint16_t port) {
    const std::string prefix = "oxbrin_qev/joint_teleop_wan/";
    node_ = std::make_unique<middleware2::RealtimeTcpNode>(
        "FakePeer_" + std::to_string(port), is_tcp_server, "127.0.0.1", port, 0,
        std::vector<std::string>{"127.0.0.1"});
    pub_ = std::make_shared<middleware2::FastDDSPublisher<DataType>>(
        node_->participant(), prefix + (is_tcp_server ? "server_tx" : "client_tx"));
    pub_->InitializeRealtimeSocketProfile(false);
    sub_ = std::make_shared<middleware2::FastDDSSubscriber<DataType>>(
        node_->participant(), prefix + (is_tcp_server ? "client_tx" : "server_tx"),
        [this] { OnSample(); }, &rx_, 1);
    sub_->InitializeRealtimeSocketProfile();
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
    sub_.reset();
    pub_.reset();
    node_.reset();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Sends `d` from now on (replacing the previous sample).
  void Send(const WanData& d) {
    std::lock_guard<std::mutex> lock(mu_);
    tx_ = d;
    sending_ = true;
  }
  // Sends nothing until the next Send.
  void Pause() {
    std::lock_guard<std::mutex> lock(mu_);
    sending_ = false;
  }
  // Sends exactly `n` copies of `d` now (about 1 ms apart), then pauses.
  void Burst(const WanData& d, int n) {
    Pause();
    for (int i = 0; i < n; ++i) {
      pub_->writer->write(const_cast<WanData*>(&d));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Readers of the object that this peer's writer is matched with.
  int matched() const {
    eprosima::fastdds::dds::PublicationMatchedStatus st;
    pub_->writer->get_publication_matched_status(st);
    return st.current_count;
  }
  // Whether the object's reader matched this peer's writer within timeout_s.
  bool WaitMatched(double timeout_s) const {
    return mwtest::WaitFor([&] { return matched() > 0; }, timeout_s);
  }

  uint64_t received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  WanData last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // Calls `fn` with every sample that arrives from now on (empty: none).
  void OnEach(std::function<void(const WanData&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    each_ = std::move(fn);
  }
  // Counts the samples that arrive from now on (replaces OnEach). The
  // tally is shared: it outlives the peer's listener whatever the test's
  // own locals do.
  std::shared_ptr<const SampleTally> Tally() {
    auto tally = std::make_shared<SampleTally>();
    OnEach([tally](const WanData& d) { tally->Add(d); });
    return tally;
  }
  // Whether the samples stop arriving within timeout_s: none for quiet_s.
  bool WaitQuiet(double quiet_s, double timeout_s) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    uint64_t n = received();
    do {
      std::this_thread::sleep_for(std::chrono::duration<double>(quiet_s));
      const uint64_t now = received();
      if (now == n) return true;
      n = now;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Whether the latest arriving sample satisfies pred within timeout_s.
  bool WaitLast(const std::function<bool(const WanData&)>& pred, double timeout_s) const {
    return mwtest::WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return received_ > 0 && pred(last_);
        },
        timeout_s);
  }

 private:
  void Run() {
    while (!stop_) {
      WanData d;
      bool send;
      {
        std::lock_guard<std::mutex> lock(mu_);
        send = sending_;
        d = tx_;
      }
      if (send) pub_->writer->write(&d);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void OnSample() {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = rx_;
    ++received_;
    if (each_) each_(rx_);
  }

  std::unique_ptr<middleware2::RealtimeTcpNode> node_;
  std::shared_ptr<middleware2::FastDDSPublisher<DataType>> pub_;
  std::shared_ptr<middleware2::FastDDSSubscriber<DataType>> sub_;
  WanData rx_;
  mutable std::mutex mu_;
  WanData tx_, last_;
  bool sending_ = false;
  uint64_t received_ = 0;
  std::function<void(const WanData&)> each_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
}  // namespace oxbrin
