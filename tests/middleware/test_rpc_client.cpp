// Request/reply client against an in-process server on its own participant.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_rpc_client.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "middleware/qos_profiles.h"
#include "mw_test_util.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using oxbrin::middleware2::DefaultNode;
using oxbrin::middleware2::FastDDSPublisher;
using oxbrin::middleware2::FastDDSSubscriber;
using zul_msgs::msg::RPCReply;
using zul_msgs::msg::RPCRequest;
using ReqType = zul_msgs::msg::RPCRequestPubSubType;
using RepType = zul_msgs::msg::RPCReplyPubSubType;
using Client = oxbrin::middleware2::FastDDSRpcClient<ReqType, RepType>;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reply a server gives to a request: identifiable and checkable as a whole.
RPCReply ReplyFor(const RPCRequest& req, int copy) {
  RPCReply rep;
  rep.procedure_id(req.procedure_id() + 10000u * copy);
  rep.success(copy == 0);
  rep.int_container(std::vector<int32_t>(req.int_args().rbegin(), req.int_args().rend()));
  rep.string_container({std::string(4096, copy == 0 ? 'a' : 'b')});
  rep.raw_bytes_container(std::vector<uint8_t>(8192, static_cast<uint8_t>(copy + 1)));
  return rep;
}

RPCRequest Request(uint16_t id) {
  RPCRequest req;
  req.procedure_id(id);
  req.int_args({1, 2, static_cast<int32_t>(id)});
  req.string_args({"arg"});
  return req;
}

// How the server's reply writer treats the samples its readers acknowledged.
//   kKeepsSamples: transient local, the default profile otherwise. Fast DDS
//     2.9.1 can deadlock the participant of a reliable volatile writer whose
//     reader goes away while the writer still has samples queued for its
//     asynchronous sending thread: StatefulWriter::matched_reader_remove holds
//     the writer's lock and its asynchronous locator selector while it drops
//     the samples that every remaining reader acknowledged (all of them, when
//     none remains), and dropping one still queued waits for the flow
//     controller's lock; the sending thread, having sent an earlier sample,
//     holds that lock while it flushes and waits for the same locator
//     selector. The participant's
//     receive thread (with the discovery lock) and its sending thread then
//     wait for each other for ever, and so does every later write, status
//     query or deletion of the writer. A server still replying when its
//     client goes (a reply flood, the second reply to a call) gets there. A
//     transient-local writer drops no sample when a reader goes, and to the
//     client's volatile reader it is the same writer: a reader that joins
//     receives none of the kept samples.
//   kVolatile: the default profile as it is, the robot's reply writer.
enum class ReplyWriter { kKeepsSamples, kVolatile };

// A server for the client's topics: answers each request with `copies`
// replies, either at once inside the listener or after `delay` from a worker.
class Server {
 public:
  Server(const std::string& name, int copies, std::chrono::milliseconds delay,
         ReplyWriter reply_writer = ReplyWriter::kKeepsSamples)
      : node_("oxbrin_mwtest_rpc_server", 0, mwtest::kDomain, mwtest::Loopback()),
        copies_(copies), delay_(delay) {
    reply_pub_ = std::make_shared<FastDDSPublisher<RepType>>(node_.participant(), name + "_reply");
    if (reply_writer == ReplyWriter::kVolatile) {
      reply_pub_->InitializeDefaultProfile(10);
    } else {
      // The publisher's own entities, which it deletes when it goes.
      FastDDSPublisher<RepType>& pub = *reply_pub_;
      pub.publisher = pub.participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
      pub.topic = pub.participant->create_topic(pub.topic_name, pub.type_support.get_type_name(),
                                                dds::TOPIC_QOS_DEFAULT);
      if (pub.publisher == nullptr || pub.topic == nullptr) {
        throw std::runtime_error("server: no reply publisher or topic");
      }
      dds::DataWriterQos qos = pub.publisher->get_default_datawriter_qos();
      oxbrin::middleware2::qos_detail::ApplyDefault(qos, 10);
      qos.publish_mode().kind = dds::ASYNCHRONOUS_PUBLISH_MODE;
      qos.durability().kind = dds::TRANSIENT_LOCAL_DURABILITY_QOS;
      pub.writer = pub.publisher->create_datawriter(pub.topic, qos);
      if (pub.writer == nullptr) throw std::runtime_error("server: no reply writer");
    }
    request_sub_ = std::make_shared<FastDDSSubscriber<ReqType>>(
        node_.participant(), name + "_request", [this] { OnRequest(); }, &request_, 1);
    request_sub_->InitializeDefaultProfile(10);
    if (delay_.count() > 0) worker_ = std::thread([this] { Work(); });
  }
  ~Server() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    request_sub_.reset();
    reply_pub_.reset();
  }

  // Waits until the client's request and reply endpoints both match ours.
  bool MatchedWith(Client& client) {
    return mwtest::WaitFor(
        [&] {
          // Counts, not the listeners' flags: a flag still set by the previous
          // client, whose end the server has not yet seen, says nothing of this one.
          dds::PublicationMatchedStatus reply_out, request_out;
          dds::SubscriptionMatchedStatus request_in, reply_in;
          reply_pub_->writer->get_publication_matched_status(reply_out);
          request_sub_->reader->get_subscription_matched_status(request_in);
          client.request_publisher->writer->get_publication_matched_status(request_out);
          client.reply_subscriber->reader->get_subscription_matched_status(reply_in);
          return reply_out.current_count == 1 && request_in.current_count == 1 &&
                 request_out.current_count == 1 && reply_in.current_count == 1;
        },
        10.0);
  }

  // Publishes a reply of the server's own making.
  void SendReply(RPCReply reply) { reply_pub_->writer->write(&reply); }

  // Called on each request with whether the client was waiting at that moment.
  std::function<void(bool)> on_request;
  std::atomic<int> requests{0};
  std::atomic<int> outstanding{0};
  std::atomic<int> max_outstanding{0};
  std::atomic<int> refused_replies{0};  // replies its writer did not accept

 private:
  void OnRequest() {
    ++requests;
    const int now = ++outstanding;
    int seen = max_outstanding.load();
    while (now > seen && !max_outstanding.compare_exchange_weak(seen, now)) {
    }
    if (on_request) on_request(true);
    if (delay_.count() == 0) {
      Answer(request_);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(request_);
      cv_.notify_all();
    }
  }
  void Answer(const RPCRequest& req) {
    --outstanding;
    for (int c = 0; c < copies_; ++c) {
      RPCReply rep = ReplyFor(req, c);
      if (!reply_pub_->writer->write(&rep)) ++refused_replies;
    }
  }
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      RPCRequest req = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(delay_);
      Answer(req);
      lock.lock();
    }
  }

  DefaultNode node_;
  int copies_;
  std::chrono::milliseconds delay_;
  RPCRequest request_;
  std::shared_ptr<FastDDSPublisher<RepType>> reply_pub_;
  std::shared_ptr<FastDDSSubscriber<ReqType>> request_sub_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RPCRequest> queue_;
  bool stop_ = false;
  std::thread worker_;
};

class RpcClient : public ::testing::Test {
 protected:
  RpcClient()
      : name_(mwtest::UniqueTopic(::testing::UnitTest::GetInstance()->current_test_info()->name())),
        node_("oxbrin_mwtest_rpc_client", 0, mwtest::kDomain, mwtest::Loopback()) {}
  std::string name_;
  DefaultNode node_;
};

TEST_F(RpcClient, RoundTripCopiesTheReplyAndLeavesTheRequest) {
  Server server(name_, 1, std::chrono::milliseconds(0));
  Client client(node_.participant(), name_);
  EXPECT_EQ(client.request_publisher->topic_name, "rt/" + name_ + "_request");
  EXPECT_EQ(client.reply_subscriber->topic_name, "rt/" + name_ + "_reply");
  ASSERT_TRUE(server.MatchedWith(client));

  const RPCRequest req = Request(42);
  const RPCRequest before = req;
  RPCReply out;
  ASSERT_TRUE(client.SendRequestAndGetReply(req, out, 2.0));
  EXPECT_EQ(out, ReplyFor(req, 0));
  EXPECT_EQ(req, before);
  EXPECT_FALSE(client.waiting.load());
}

TEST_F(RpcClient, ImmediateRepliesAreNeverLost) {
  // The server answers inside its listener, within microseconds of the
  // request: the caller must already be waiting by then.
  Server server(name_, 1, std::chrono::milliseconds(0));
  Client client(node_.participant(), name_);
  std::atomic<int> seen_idle{0};
  server.on_request = [&](bool) {
    if (!client.waiting.load()) ++seen_idle;
  };
  ASSERT_TRUE(server.MatchedWith(client));
  for (uint16_t id = 1; id <= 200; ++id) {
    RPCReply out;
    ASSERT_TRUE(client.SendRequestAndGetReply(Request(id), out, 2.0)) << "call " << id;
    ASSERT_EQ(out.procedure_id(), id);
  }
  EXPECT_EQ(seen_idle.load(), 0);
}

// A request type whose serialisation, which runs inside the writer's write()
// on the caller's thread, runs a hook: it lets a reply land while the request
// is still being written, the earliest moment a real reply could come.
struct HookedRequestType : ReqType {
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
    const bool ok = ReqType::serialize(data, payload);
    if (hook) hook();
    return ok;
  }
  static std::function<void()> hook;
};
std::function<void()> HookedRequestType::hook;

TEST_F(RpcClient, ReplyArrivingDuringTheWriteIsNotLost) {
  Server server(name_, 0, std::chrono::milliseconds(0));  // answers nothing itself
  oxbrin::middleware2::FastDDSRpcClient<HookedRequestType, RepType> client(node_.participant(),
                                                                           name_);
  ASSERT_TRUE(mwtest::WaitFor([&] { return client.reply_subscriber->listener.matched.load(); },
                              10.0));
  auto& listener = client.reply_subscriber->listener;
  HookedRequestType::hook = [&] {
    // Give the reply ample time to be taken by the client's listener while
    // the write has not returned yet.
    server.SendReply(ReplyFor(Request(5), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  RPCReply out;
  const bool replied = client.SendRequestAndGetReply(Request(5), out, 2.0);
  HookedRequestType::hook = nullptr;
  ASSERT_GT(listener.sample_counter.load(), 0u);
  ASSERT_TRUE(replied);
  EXPECT_EQ(out, ReplyFor(Request(5), 0));
}

TEST_F(RpcClient, RepeatedRepliesAreHandedOverWhole) {
  // Two replies per request: the caller gets one whole reply, never a mix
  // of a reply and the one that followed it. (The second reply to a call may
  // be what the next call receives: replies are not matched to requests.)
  Server server(name_, 2, std::chrono::milliseconds(0));
  Client client(node_.participant(), name_);
  ASSERT_TRUE(server.MatchedWith(client));
  for (uint16_t id = 1; id <= 100; ++id) {
    RPCReply out;
    ASSERT_TRUE(client.SendRequestAndGetReply(Request(id), out, 2.0));
    const bool first = out.procedure_id() < 10000;
    const uint16_t answered = static_cast<uint16_t>(out.procedure_id() % 10000);
    ASSERT_EQ(out, ReplyFor(Request(answered), first ? 0 : 1)) << "call " << id;
    ASSERT_LE(answered, id) << "call " << id;
  }
}

TEST_F(RpcClient, NoServerTimesOutAfterAboutTwoSecondsEachTime) {
  Client client(node_.participant(), name_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    RPCReply out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.SendRequestAndGetReply(Request(7), out, 2.0));
    const double elapsed = Since(start);
    EXPECT_GE(elapsed, 1.95) << "attempt " << attempt;
    EXPECT_LT(elapsed, 30.0) << "attempt " << attempt << ": it must end, not hang";
    EXPECT_FALSE(client.waiting.load());
  }
}

TEST_F(RpcClient, BadTimeoutsThrowWithoutWritingAndTinyOnesReturnAtOnce) {
  // The server takes 200 ms to answer, longer than the tiny time-out.
  Server server(name_, 1, std::chrono::milliseconds(200));
  Client client(node_.participant(), name_);
  ASSERT_TRUE(server.MatchedWith(client));
  for (double bad : {0.0, -1.0, 1e-20, std::numeric_limits<double>::quiet_NaN()}) {
    RPCReply out;
    try {
      client.SendRequestAndGetReply(Request(1), out, bad);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timeout_sec must be greater than 0");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.requests.load(), 0);

  // Returns before the server's reply (false), the request sent all the same.
  RPCReply out;
  EXPECT_FALSE(client.SendRequestAndGetReply(Request(2), out, 0.0005));
  EXPECT_TRUE(mwtest::WaitFor([&] { return server.requests.load() == 1; }, 5.0));
}

TEST_F(RpcClient, InfiniteTimeoutWaitsForALateReply) {
  Server server(name_, 1, std::chrono::milliseconds(2500));
  Client client(node_.participant(), name_);
  ASSERT_TRUE(server.MatchedWith(client));
  RPCReply out;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.SendRequestAndGetReply(Request(9), out,
                                            std::numeric_limits<double>::infinity()));
  EXPECT_GE(Since(start), 2.4);
  EXPECT_EQ(out.procedure_id(), 9u);
}

TEST_F(RpcClient, ConcurrentCallersAreServedOneAfterTheOther) {
  Server server(name_, 1, std::chrono::milliseconds(150));
  Client client(node_.participant(), name_);
  ASSERT_TRUE(server.MatchedWith(client));
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (uint16_t id : {101, 102, 103}) {
    callers.emplace_back([&, id] {
      RPCReply out;
      if (client.SendRequestAndGetReply(Request(id), out, 2.0) && out.procedure_id() == id) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(server.requests.load(), 3);
  // A second request never reached the server while one was being answered.
  EXPECT_EQ(server.max_outstanding.load(), 1);
}

TEST(RpcClientLifetimes, ManyClientsOneAfterTheOtherOnOneTopicAllGetReplies) {
  // Each client comes with its own participant, as each robot client does,
  // and all use the same topic names, as the clients of one robot do, against
  // one server in this process. The 150th client is served like the first,
  // although the server's reply writer has by then written three times as
  // many samples as a reply reader may hold (a reader that joins late must
  // not count all of the writer's earlier samples as missing and refuse the
  // next one for want of room).
  const std::string name = mwtest::UniqueTopic("many_clients");
  // The robot's own, volatile reply writer: the case above is that of a
  // reader joining such a writer late. (A client here goes only once its
  // replies came: it never leaves the two queued replies the deadlock above
  // takes.)
  Server server(name, 1, std::chrono::milliseconds(0), ReplyWriter::kVolatile);
  for (int round = 1; round <= 150; ++round) {
    DefaultNode node("oxbrin_mwtest_rpc_client", 0, mwtest::kDomain, mwtest::Loopback());
    Client client(node.participant(), name);
    ASSERT_TRUE(server.MatchedWith(client)) << "round " << round;
    for (uint16_t id = 1; id <= 2; ++id) {
      // Up to three attempts, as the robot client makes: a loaded machine may
      // delay one reply past its time-out, while a client that is never
      // served again fails them all.
      RPCReply out;
      bool replied = false;
      for (int attempt = 0; attempt < 3 && !replied; ++attempt) {
        replied = client.SendRequestAndGetReply(Request(id), out, 2.0) &&
                  out.procedure_id() == id;
      }
      ASSERT_TRUE(replied)
          << "round " << round << ", request " << id << " server saw " << server.requests.load()
          << " client replies " << client.reply_subscriber->listener.sample_counter.load()
          << " replies refused " << server.refused_replies.load();
    }
  }
}

TEST(RpcClientLifetimes, ReleasedDuringAReplyFloodEndsPromptlyAndIsNeverCalledAfterwards) {
  // A server that keeps replying faster than the client's reader takes
  // (every 0.2 ms, 12 kB each): releasing the client must neither wait for the
  // flood to stop nor leave a listener call that reaches the released client
  // (each client lives on the heap, so that AddressSanitizer reports a call
  // that comes later).
  const std::string name = mwtest::UniqueTopic("reply_flood");
  Server server(name, 1, std::chrono::milliseconds(0));
  std::atomic<bool> stop{false};
  std::thread flood;
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, flood};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto node = std::make_unique<DefaultNode>("oxbrin_mwtest_rpc_client", 0, mwtest::kDomain,
                                              mwtest::Loopback());
    auto client = std::make_unique<Client>(node->participant(), name);
    ASSERT_TRUE(server.MatchedWith(*client));
    if (!flood.joinable()) {
      flood = std::thread([&] {
        RPCRequest req = Request(7);
        while (!stop.load()) {
          server.SendReply(ReplyFor(req, 1));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    ASSERT_TRUE(mwtest::WaitFor(
        [&] { return client->reply_subscriber->listener.sample_counter.load() >= 50; }, 20.0));
    // A call in the middle of the flood still gets a reply (any: replies are
    // not matched to requests).
    RPCReply out;
    EXPECT_TRUE(client->SendRequestAndGetReply(Request(1), out, 5.0));

    std::atomic<bool> released{false};
    std::thread release([&] {
      client.reset();
      released = true;
    });
    const bool prompt = mwtest::WaitFor([&] { return released.load(); }, 20.0);
    if (!prompt) stop = true;  // lets a release that waits for the flood end
    release.join();
    EXPECT_TRUE(prompt) << "releasing the client waited for the reply flood to stop";
    node.reset();
  }
}

}  // namespace
