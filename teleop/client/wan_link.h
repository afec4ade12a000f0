#pragma once
// The DDS link between the two sites of a WAN teleoperation, shared by both
// WAN classes: one TCP participant (server at one site, client at the
// other), a publisher that writes this site's topic ("<prefix>server_tx" or
// "<prefix>client_tx") and a subscriber of the peer's, and a publisher thread
// that sends the newest outgoing sample about every millisecond, at real-time
// priority where the system allows it (the lowest SCHED_FIFO priority, below
// the control loops: a busy machine must not starve the link for the 100 ms
// after which a peer gives up on it; refused, it runs as an ordinary thread).
//
// The control step and the link's threads meet only in a triple buffer and
// atomics: Write neither waits, allocates nor touches the network.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exit_hold.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "teleop/client/triple_buffer.h"
#include "teleop/client/wan_link_watch.h"
#include "teleop/rt/clock.h"

namespace oxbrin {
namespace qev_client {

// Where and how a link connects.
struct WanLinkSettings {
  std::string node_name;
  std::string topic_prefix;  // the middleware prepends "rt/"
  bool is_tcp_server = false;
  std::string public_ipv4_address;
  uint32_t port = 0;
  uint32_t domain = 0;
  std::vector<std::string> interface_whitelist;
  // Opens the link's lines about its peer (wan_link_watch.h): the owning
  // class's tag, e.g. "[oxbrin::qev::JointTeleopWAN]".
  std::string log_tag;
  // 0: each sample written is sent once. Else the newest sample is sent
  // every millisecond while it is at most this old (ns, by the stamp it was
  // written with): a site whose step stops refreshing it goes silent.
  int64_t repeat_max_age_ns = 0;
};

// Sleeps the whole interval, resuming after a signal.
void SleepMs(long ms);

// What does not depend on the sample type: the publisher thread.
class WanLinkThread {
 public:
  WanLinkThread();
  virtual ~WanLinkThread() { StopThread(); }
  WanLinkThread(const WanLinkThread&) = delete;
  WanLinkThread& operator=(const WanLinkThread&) = delete;

  // Samples handed to the writer so far.
  uint64_t sent_count() const { return sent_count_.load(); }
  // Valid or not, samples received from the peer so far.
  uint64_t received_count() const { return received_count_.load(); }

 protected:
  // Runs `tick` about every millisecond on a thread of real-time priority
  // where allowed; returns once the thread runs. Once the process's exit
  // hook has run (base/exit_hold.h): std::logic_error.
  void StartThread(std::function<void()> tick);
  // Stops and joins the thread; idempotent. At process exit the hook stops it
  // before the middleware's statics go, with the writer it writes through.
  void StopThread();

  std::atomic<uint64_t> sent_count_{0};
  std::atomic<uint64_t> received_count_{0};

 private:
  void EndThread() noexcept;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  base::exit_hold::Entry exit_entry_;
};

// The link for samples of one DDS type.
template <typename PubSubType>
class WanLink : public WanLinkThread {
 public:
  using Data = typename PubSubType::type;
  // Called on the DDS listener thread with each received sample.
  using OnSample = std::function<void(const Data&)>;

  // Creates the node, the publisher and the subscriber (each given 100 ms to
  // settle), then starts the publisher thread. The middleware's errors pass
  // unchanged; what was created is released.
  WanLink(const WanLinkSettings& settings, OnSample on_sample)
      : repeat_max_age_ns_(settings.repeat_max_age_ns), on_sample_(std::move(on_sample)) {
    const std::string own = settings.is_tcp_server ? "server_tx" : "client_tx";
    const std::string peer = settings.is_tcp_server ? "client_tx" : "server_tx";
    try {
      node_ = std::make_shared<middleware2::RealtimeTcpNode>(
          settings.node_name, settings.is_tcp_server, settings.public_ipv4_address,
          settings.port, settings.domain, settings.interface_whitelist);
      publisher_ = std::make_shared<middleware2::FastDDSPublisher<PubSubType>>(
          node_->participant(), settings.topic_prefix + own);
      publisher_->InitializeRealtimeSocketProfile(false);
      SleepMs(100);
      subscriber_ = std::make_shared<middleware2::FastDDSSubscriber<PubSubType>>(
          node_->participant(), settings.topic_prefix + peer, [this] { Received(); },
          &receive_sample_, 1);
      subscriber_->InitializeRealtimeSocketProfile();
      SleepMs(100);
    } catch (...) {
      Close();
      throw;
    }
    watch_ = std::make_unique<WanLinkWatch>(settings.log_tag, settings.domain);
    watch_->Watch([this] { return peer_matched(); });
    StartThread([this] { Tick(); });
  }

  // Stops and joins the publisher thread, then releases the subscriber (no
  // callback runs after it), the publisher and the node, in this order.
  ~WanLink() override {
    watch_.reset();
    StopThread();
    Close();
  }

  // Control step (one writer thread at a time): the newest outgoing sample,
  // stamped with the time (qev::rt::MonotonicNs) at which it was filled.
  template <typename Fill>
  void WriteWith(int64_t stamp_ns, Fill&& fill) {
    outgoing_.WriteWith([&](Stamped& s) {
      fill(s.data);
      s.stamp_ns = stamp_ns;
    });
  }
  void Write(const Data& data, int64_t stamp_ns = 0) {
    WriteWith(stamp_ns, [&](Data& d) { d = data; });
  }
  // Any thread: nothing stamped at or before `now_ns` is sent any more.
  void Withdraw(int64_t now_ns) { withdrawn_ns_.store(now_ns); }

  // Whether the subscriber is matched with the peer's writer.
  bool peer_matched() const {
    return subscriber_ != nullptr && subscriber_->listener.matched.load();
  }

 private:
  struct Stamped {
    Data data;
    int64_t stamp_ns = 0;
  };

  void Close() noexcept {
    subscriber_.reset();
    publisher_.reset();
    node_.reset();
  }

  // Publisher thread.
  void Tick() {
    const Stamped* fresh = outgoing_.Read();
    if (fresh != nullptr) newest_ = fresh;
    if (newest_ == nullptr || newest_->stamp_ns <= withdrawn_ns_.load()) return;
    if (repeat_max_age_ns_ == 0) {
      if (fresh == nullptr) return;
    } else if (qev::rt::MonotonicNs() - newest_->stamp_ns > repeat_max_age_ns_) {
      return;
    }
    // A failed write is not reported: a newer sample follows.
    publisher_->writer->write(const_cast<Data*>(&newest_->data));
    sent_count_.fetch_add(1);
  }

  // DDS listener thread.
  void Received() {
    received_count_.fetch_add(1);
    on_sample_(receive_sample_);
  }

  const int64_t repeat_max_age_ns_;
  OnSample on_sample_;
  std::shared_ptr<middleware2::RealtimeTcpNode> node_;
  std::shared_ptr<middleware2::FastDDSPublisher<PubSubType>> publisher_;
  std::shared_ptr<middleware2::FastDDSSubscriber<PubSubType>> subscriber_;
  std::unique_ptr<WanLinkWatch> watch_;  // ends before the subscriber
  Data receive_sample_;                 // listener thread only
  qev::TripleBuffer<Stamped> outgoing_;
  const Stamped* newest_ = nullptr;     // publisher thread only
  std::atomic<int64_t> withdrawn_ns_{std::numeric_limits<int64_t>::min()};
};

}  // namespace qev_client
}  // namespace oxbrin
