#pragma once
// The DDS link between the two sites of a WAN teleoperation, shared by both
// WAN classes: one TCP participant (server at one site, client at the
// other), a publisher that writes this site's topic ("<prefix>server_tx" or
// "<prefix>client_tx") and a subscriber of the peer's, and a publisher thread
// that sends the step's outgoing samples about every millisecond: each one
// once, in order (the transparent link), or the newest again each time while
// it is young (the joint link). A busy machine must not starve the link for
// the 100 ms after which a peer gives up on it, so every thread that carries
// its samples runs real-time where the system allows it (refused, they run
// with the caller's scheduling): the entities are made on a real-time
// creator (middleware/realtime_creator.h), so that the DDS threads that
// receive the peer's samples, the sending thread of the asynchronous writer
// and a secured link's TLS tunnel run SCHED_FIFO, and the publisher thread
// takes the DDS threads' priority itself. None runs
// at the lowest real-time priority: another process's thread there, spinning
// on the same CPU, would hold it back for good.
//
// The control step and the link's threads meet only in lock-free buffers and
// atomics: Write and ReadReceived neither wait, allocate nor touch the
// network, also while the link's watch rebuilds it (teleop/client/
// wan_link_watch.h). The peer's samples come in through the link's one
// receive side (teleop/client/wan_inbox.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>

#include "base/exit_hold.h"
#include "base/pi_mutex.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/realtime_creator.h"
#include "middleware/wan_ports.h"
#include "middleware/wan_security.h"
#include "teleop/client/wan_inbox.h"
#include "teleop/client/wan_link_watch.h"
#include "teleop/rt/clock.h"
#include "teleop/rt/sample_queue.h"
#include "teleop/rt/triple_buffer.h"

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
  // 0: each sample written is sent once, in order, none left out (the peer
  // may count them). Else the newest sample is sent every millisecond while
  // it is at most this old (ns, by the stamp it was written with): a site
  // whose step stops refreshing it goes silent.
  int64_t repeat_max_age_ns = 0;
};

// Sleeps the whole interval, resuming after a signal.
void SleepMs(long ms);

// Logs that a rebuild of the link failed, and that it is tried again.
void RebuildFailed(const std::string& tag, uint32_t id, const char* what) noexcept;

// What a link's node tells about the peers its participant meets; set on the
// participant just after it is made and removed before it is deleted.
class WanPeerListener : public eprosima::fastdds::dds::DomainParticipantListener {
 public:
  void on_participant_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
  void onParticipantAuthentication(
      eprosima::fastdds::dds::DomainParticipant* participant,
      eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) override;

  // Whether a peer failed authentication since the previous call.
  bool TakeAuthFailed() { return auth_failed_.exchange(false); }
  // Whether a peer that announced itself is secured.
  bool peer_secured() const { return peer_secured_.load(); }

 private:
  std::atomic<bool> auth_failed_{false};
  std::atomic<bool> peer_secured_{false};
};

// TCP connections in this network namespace with the peer of a link: a
// server's accepted connections on `port`, a client's connections to
// `ipv4_address`:`port`. Read from /proc/net/tcp; none when it cannot be read.
struct WanTcpSight {
  bool established = false;  // one is established now
  bool seen = false;         // established now, or closing
  std::vector<uint64_t> connections;  // the established ones' socket inodes, ascending
};
WanTcpSight LookAtWanTcp(bool is_server, const std::string& ipv4_address, uint32_t port);
// The connections of a link with its peer, as its watch counts them. Open:
// LookAtWanTcp. Secured: its authenticated TLS tunnels (`tunnels`, from
// RealtimeTcpNode::carrying_tunnels), by their ids; a connection of a host
// without a certificate of the keystore's CA is never one, however long it
// stays on the link's port, so it never makes the link rebuild.
WanTcpSight LookAtWanPeer(const WanLinkSettings& settings, bool secured,
                          std::vector<uint64_t> tunnels);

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
  // On the DDS listener thread: whether a received sample is valid, and what
  // to do with each valid one once the reader can read it (wan_inbox.h).
  using Accept = typename WanInbox<Data>::Accept;
  using OnSample = typename WanInbox<Data>::OnSample;

  // Creates the node, the publisher and the subscriber (each given 100 ms to
  // settle), then starts the publisher thread and the watch (wan_link_watch.h),
  // which rebuilds all three when the link comes up dead in a direction. The
  // middleware's errors pass unchanged; what was created is released.
  // Valid received samples (all, without `accept`) go to the reader
  // (ReadReceived) and then to `on_sample`.
  explicit WanLink(const WanLinkSettings& settings, OnSample on_sample = {}, Accept accept = {})
      : settings_(settings),
        keystore_(middleware2::WanKeystoreFromEnvironment()),
        repeat_max_age_ns_(settings.repeat_max_age_ns),
        inbox_(std::move(on_sample), std::move(accept)) {
    Entities built = Build();
    Install(std::move(built));
    watch_ = std::make_unique<WanLinkWatch>(settings.log_tag, settings.domain);
    watch_->Watch([this] { return Look(); }, [this] { Rebuild(); });
    StartThread([this] { Tick(); });
  }

  // Stops the watch (waiting for a rebuild under way) and joins the publisher
  // thread, then releases the subscriber (no callback runs after it), the
  // publisher and the node, in this order.
  ~WanLink() override {
    watch_.reset();
    StopThread();
    Release(Uninstall());
  }

  // Control step (one writer thread at a time): the next outgoing sample,
  // stamped with the time (qev::rt::MonotonicNs) at which it was filled. A
  // link that sends each sample once queues it, unless it equals the one
  // before it and that one still waits in the queue: a loop catching up
  // writes the same sample step after step, faster than the publisher
  // thread takes them, and the copies would crowd out the samples that
  // carry something new. When the publisher thread has not taken the last
  // kQueueDepth, the sample is refused (counted in refused_count).
  template <typename Fill>
  void WriteWith(int64_t stamp_ns, Fill&& fill) {
    if (repeat_max_age_ns_ != 0) {
      outgoing_.WriteWith([&](Stamped& s) {
        fill(s.data);
        s.stamp_ns = stamp_ns;
      });
      return;
    }
    fill(next_.data);
    next_.stamp_ns = stamp_ns;
    if (queued_.waiting() > 0 && next_.stamp_ns == last_queued_.stamp_ns &&
        next_.data == last_queued_.data) {
      return;
    }
    if (queued_.PushWith([&](Stamped& s) { s = next_; })) last_queued_ = next_;
  }
  void Write(const Data& data, int64_t stamp_ns = 0) {
    WriteWith(stamp_ns, [&](Data& d) { d = data; });
  }
  // Any thread: nothing stamped at or before `now_ns` is sent any more.
  void Withdraw(int64_t now_ns) { withdrawn_ns_.store(now_ns); }

  // Control step (and a caller's thread now and then): use(newest, fresh)
  // with the peer's newest valid sample; WanInbox::Read.
  template <typename Use>
  bool ReadReceived(Use&& use) {
    return inbox_.Read(std::forward<Use>(use));
  }

  // Whether the subscriber is matched with the peer's writer.
  bool peer_matched() const {
    std::lock_guard<base::PiMutex> lock(mu_);
    return subscriber_ != nullptr && subscriber_->listener.matched.load();
  }
  // Times the link was rebuilt (wan_link_watch.h).
  uint64_t rebuild_count() const { return rebuilt_.load(); }
  // Samples written but never sent: the queue stood full (WriteWith).
  uint64_t refused_count() const { return queued_.refused(); }

  // The samples a link that sends each one once keeps on the way to the
  // peer: the step's queue to the publisher thread, the writer's until its
  // sending thread has sent them, and the reader's until its listener has
  // taken them. A thread held up meanwhile (the kernel pauses every
  // real-time thread of a CPU whose real-time share is spent, for up to
  // 50 ms a second) then carries them all, in order, instead of only the
  // newest: a transparent follower integrates the leader's time over the
  // samples it receives, and would fall behind for good by every one lost.
  // 128 ms of them, more than the 100 ms a peer's sample is used for.
  static constexpr int kQueueDepth = 128;

 private:
  struct Stamped {
    Data data;
    int64_t stamp_ns = 0;
  };
  struct Entities {
    std::shared_ptr<middleware2::RealtimeTcpNode> node;
    std::shared_ptr<middleware2::FastDDSPublisher<PubSubType>> publisher;
    std::shared_ptr<middleware2::FastDDSSubscriber<PubSubType>> subscriber;
  };

  // Makes the link's entities on a real-time creator (the file's head says
  // why); what was made is released when one fails.
  Entities Build() {
    Entities e;
    middleware2::RunOnRealtimeCreator([&] { e = BuildHere(); }, middleware2::DdsThreadPriority(),
                                      settings_.log_tag.c_str());
    return e;
  }

  Entities BuildHere() {
    const std::string own = settings_.is_tcp_server ? "server_tx" : "client_tx";
    const std::string peer = settings_.is_tcp_server ? "client_tx" : "server_tx";
    Entities e;
    try {
      e.node = std::make_shared<middleware2::RealtimeTcpNode>(
          settings_.node_name, settings_.is_tcp_server, settings_.public_ipv4_address,
          settings_.port, settings_.domain, settings_.interface_whitelist, keystore_,
          listeners_);
      // A secured link's listening sockets are the first node's, for the
      // link's life: a rebuild never gives the port up.
      if (!listeners_) listeners_ = e.node->listeners();
      e.node->participant()->set_listener(&peers_, eprosima::fastdds::dds::StatusMask::none());
      e.publisher = std::make_shared<middleware2::FastDDSPublisher<PubSubType>>(
          e.node->participant(), settings_.topic_prefix + own);
      e.publisher->InitializeRealtimeSocketProfile(false, depth());
      SleepMs(100);
      e.subscriber = std::make_shared<middleware2::FastDDSSubscriber<PubSubType>>(
          e.node->participant(), settings_.topic_prefix + peer, [this] { Received(); },
          &receive_sample_, 1);
      e.subscriber->InitializeRealtimeSocketProfile(depth());
      SleepMs(100);
    } catch (...) {
      Release(std::move(e));
      throw;
    }
    return e;
  }

  // The writer's and the reader's history: the newest sample alone where it
  // is sent again and again.
  int depth() const { return repeat_max_age_ns_ == 0 ? kQueueDepth : 1; }

  void Install(Entities e) {
    std::lock_guard<base::PiMutex> lock(mu_);
    received_at_build_ = received_count_.load();
    node_ = std::move(e.node);
    publisher_ = std::move(e.publisher);
    subscriber_ = std::move(e.subscriber);
  }

  // Takes the entities out: the publisher thread writes through them no more.
  Entities Uninstall() {
    std::lock_guard<base::PiMutex> lock(mu_);
    return Entities{std::move(node_), std::move(publisher_), std::move(subscriber_)};
  }

  // The subscriber first (no callback runs after it), the publisher, then
  // the node, without its listener.
  static void Release(Entities e) noexcept {
    e.subscriber.reset();
    e.publisher.reset();
    if (e.node) e.node->participant()->set_listener(nullptr);
    e.node.reset();
  }

  // Watch thread: the link as the watch sees it.
  WanLinkState Look() {
    WanLinkState s;
    std::vector<uint64_t> tunnels;
    {
      std::lock_guard<base::PiMutex> lock(mu_);
      s.built = node_ != nullptr;
      if (s.built) {
        s.reader_matched = subscriber_->listener.matched.load();
        eprosima::fastdds::dds::PublicationMatchedStatus st;
        publisher_->writer->get_publication_matched_status(st);
        s.writer_matched = st.current_count > 0;
        s.received = received_count_.load() - received_at_build_;
        s.sent = sent_count_.load();
        // A server's last failure is about whoever connected to it: noise.
        if (!settings_.is_tcp_server) s.tunnel_failure = node_->tunnel_failure();
        if (!keystore_.empty()) tunnels = node_->carrying_tunnels();
      }
    }
    s.auth_failed = peers_.TakeAuthFailed();
    s.peer_secured = peers_.peer_secured();
    // The TCP connections are read unless samples of the peer came since the
    // last look; while they come, at two looks in a row each second, so that
    // the watch learns which connection carries them.
    const bool fresh_samples = s.received > looked_received_;
    looked_received_ = s.received;
    const bool carrier_look = looks_ % kCarrierLookEvery < 2;
    ++looks_;
    if (!(s.reader_matched && s.writer_matched && fresh_samples) || carrier_look) {
      WanTcpSight tcp = LookAtWanPeer(settings_, !keystore_.empty(), std::move(tunnels));
      s.tcp_established = tcp.established;
      s.tcp_seen = tcp.seen;
      s.tcp_looked = true;
      s.tcp_connections = std::move(tcp.connections);
    }
    return s;
  }

  // Watch thread: the link made anew. The step and the publisher thread never
  // wait for it (the step meets the link in the triple buffer; the publisher
  // thread finds no writer until the new one is in).
  void Rebuild() noexcept {
    Release(Uninstall());
    try {
      Install(Build());
      rebuilt_.fetch_add(1);
    } catch (const std::exception& e) {
      RebuildFailed(settings_.log_tag, settings_.domain, e.what());
    }
  }

  // Publisher thread. A failed write is not reported: a newer sample
  // follows. While the link is rebuilt there is no writer: what is due is
  // not sent.
  void Tick() {
    if (repeat_max_age_ns_ == 0) {
      std::lock_guard<base::PiMutex> lock(mu_);
      while (queued_.Pop([&](const Stamped& s) { Send(s); })) {
      }
      return;
    }
    const Stamped* fresh = outgoing_.Read();
    if (fresh != nullptr) newest_ = fresh;
    if (newest_ == nullptr) return;
    if (qev::rt::MonotonicNs() - newest_->stamp_ns > repeat_max_age_ns_) return;
    std::lock_guard<base::PiMutex> lock(mu_);
    Send(*newest_);
  }

  // Publisher thread, under mu_.
  void Send(const Stamped& s) {
    if (publisher_ == nullptr || s.stamp_ns <= withdrawn_ns_.load()) return;
    publisher_->writer->write(const_cast<Data*>(&s.data));
    sent_count_.fetch_add(1);
  }

  // DDS listener thread.
  void Received() {
    received_count_.fetch_add(1);
    inbox_.Receive(receive_sample_);
  }

  const WanLinkSettings settings_;
  // Read once: a rebuilt link is secured as the first was.
  const std::string keystore_;
  const int64_t repeat_max_age_ns_;
  WanInbox<Data> inbox_;  // the received side; outlives every subscriber
  WanPeerListener peers_;  // outlives every participant it is set on
  // Guards the entities: the publisher thread's write, the watch's look and
  // rebuild, peer_matched.
  mutable base::PiMutex mu_;
  // A secured link's listening sockets (its first node's), kept for the
  // link's life; set by the first Build only.
  std::shared_ptr<middleware2::WanListeners> listeners_;
  std::shared_ptr<middleware2::RealtimeTcpNode> node_;
  std::shared_ptr<middleware2::FastDDSPublisher<PubSubType>> publisher_;
  std::shared_ptr<middleware2::FastDDSSubscriber<PubSubType>> subscriber_;
  uint64_t received_at_build_ = 0;
  std::atomic<uint64_t> rebuilt_{0};
  std::unique_ptr<WanLinkWatch> watch_;  // ends before the entities
  uint64_t looked_received_ = 0;         // watch thread: `received` at its last look
  static constexpr uint64_t kCarrierLookEvery = 1000 / WanLinkWatch::kPollMs;
  uint64_t looks_ = 0;                   // watch thread: looks so far
  Data receive_sample_;                 // listener thread only
  qev::SampleQueue<Stamped, kQueueDepth> queued_;  // sent once each
  Stamped next_, last_queued_;                     // the writer's
  qev::TripleBuffer<Stamped> outgoing_;            // the newest, sent again
  const Stamped* newest_ = nullptr;     // publisher thread only
  std::atomic<int64_t> withdrawn_ns_{std::numeric_limits<int64_t>::min()};
};

}  // namespace qev_client
}  // namespace oxbrin
