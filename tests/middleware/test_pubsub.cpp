// Typed publisher, listener and subscriber: QoS profiles, argument checks,
// entity life cycle, and samples travelling on loopback within one process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"
#include "middleware/nodes.h"
#include "mw_test_util.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using oxbrin::middleware2::DefaultNode;
using oxbrin::middleware2::FastDDSPublisher;
using oxbrin::middleware2::FastDDSSubscriber;
using oxbrin::middleware2::RealtimeUdpNode;
using zul_msgs::msg::MotionCommands;
using MotionType = zul_msgs::msg::MotionCommandsPubSubType;
using Publisher = FastDDSPublisher<MotionType>;
using Subscriber = FastDDSSubscriber<MotionType>;

// Two participants of each UDP kind, shared by the whole suite: one side
// publishes, the other subscribes (one participant holds one topic once).
class PubSub : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, while each test gets its own fixture
  // object; the participants are therefore static.
  static void SetUpTestSuite() {
    rt_a_ = new RealtimeUdpNode("oxbrin_mwtest_rt_a", mwtest::kDomain, mwtest::Loopback());
    rt_b_ = new RealtimeUdpNode("oxbrin_mwtest_rt_b", mwtest::kDomain, mwtest::Loopback());
    def_a_ = new DefaultNode("oxbrin_mwtest_def_a", 0, mwtest::kDomain, mwtest::Loopback());
    def_b_ = new DefaultNode("oxbrin_mwtest_def_b", 0, mwtest::kDomain, mwtest::Loopback());
  }
  // Runs after the last test. Publishers and subscribers keep using their participant until they
  // are destroyed, so a test must not let one outlive its own body.
  static void TearDownTestSuite() {
    delete rt_a_;
    delete rt_b_;
    delete def_a_;
    delete def_b_;
  }

  // One profile's ends (realtime: best effort, keep last 1; else reliable,
  // keep last 10): a publisher on one participant of that profile, and the
  // other participant, whose subscribers InitializeProfile initialises.
  static std::shared_ptr<Publisher> ProfilePublisher(bool realtime, const std::string& topic) {
    // Publishers go on the "a" participants and ProfileReceiver hands out the "b" ones, so both
    // ends can use the same topic name without a clash.
    auto pub = std::make_shared<Publisher>(
        realtime ? rt_a_->participant() : def_a_->participant(), topic);
    if (realtime) {
      pub->InitializeRealtimeSocketProfile(true);
    } else {
      pub->InitializeDefaultProfile(10);
    }
    // Shared ownership lets a Feeder's thread hold its own reference to the publisher.
    return pub;
  }
  static eprosima::fastdds::dds::DomainParticipant* ProfileReceiver(bool realtime) {
    return realtime ? rt_b_->participant() : def_b_->participant();
  }
  // Pass the same flag as to ProfilePublisher: a reliable reader does not match a best-effort
  // writer, so a mixed pair could wait for samples for ever.
  static void InitializeProfile(Subscriber& sub, bool realtime) {
    if (realtime) {
      sub.InitializeRealtimeSocketProfile();
    } else {
      sub.InitializeDefaultProfile(10);
    }
  }

  static RealtimeUdpNode* rt_a_;
  static RealtimeUdpNode* rt_b_;
  static DefaultNode* def_a_;
  static DefaultNode* def_b_;
};
RealtimeUdpNode* PubSub::rt_a_ = nullptr;
RealtimeUdpNode* PubSub::rt_b_ = nullptr;
DefaultNode* PubSub::def_a_ = nullptr;
DefaultNode* PubSub::def_b_ = nullptr;

// Received samples, copied under a lock inside the callback as the owners do.
struct Inbox {
  // The subscriber gets this address and fills it before calling back. The mutex does not cover
  // it: the callback reads it on the thread that has just written it.
  MotionCommands buffer;
  std::mutex mutex;
  // Hold the mutex to touch this while a listener may be running.
  std::vector<MotionCommands> received;
  // The callback captures this, so the Inbox must stay in place and outlive the subscriber. The
  // tests declare it first, and reverse destruction then releases the subscriber before it.
  std::function<void()> Callback() {
    return [this]() {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(buffer);
    };
  }
  size_t Count() {
    // The mutex is not recursive, so calling Count() while already holding it would deadlock; code
    // that has the lock reads the vector directly.
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
};

// The content follows from the number alone, so a receiver can rebuild the expected message and
// compare it whole. Sample(3) has seven positions of 3.5; such halves are exact in float at the
// small numbers used here.
MotionCommands Sample(uint64_t seq) {
  MotionCommands msg;
  msg.sequence_num(seq);
  msg.joint_commands().position(std::vector<float>(7, 0.5f + seq));
  msg.cartesian_commands().pose()[6] = 1.0f;
  return msg;
}

// Writes numbered samples through `pub` every `period` while it lives.
class Feeder {
 public:
  // The thread starts inside the constructor and captures this, plus its own copy of pub, which
  // keeps the publisher alive until the loop has ended.
  Feeder(std::shared_ptr<Publisher> pub, std::chrono::microseconds period)
      : thread_([this, pub, period] {
          for (uint64_t seq = 1; !stop_.load(); ++seq) {
            MotionCommands msg = Sample(seq);
            // The result is ignored: a refused write is not repeated, so receivers may see gaps in
            // the numbers.
            pub->writer->write(&msg);
            // The period is a pause after each write, so the real interval is the period plus the
            // time the write took.
            std::this_thread::sleep_for(period);
          }
        }) {}
  // Waits for the write and sleep under way, after which the thread no longer touches the members.
  // No sample is written once this has returned.
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once stop_ exists
};

// Number of readers the writer has matched.
int ReadersMatched(Publisher& pub) {
  dds::PublicationMatchedStatus status;
  pub.writer->get_publication_matched_status(status);
  // Reading the status resets its change counters but not the current count, so this can be polled
  // repeatedly.
  return status.current_count;
}

// One row holds the arguments first, then the expected QoS. sync matters only to the realtime
// profile and depth only to the default one; the other profile's rows leave them at false or 0.
struct ProfileCase {
  const char* name;
  bool realtime;
  bool sync;
  int depth;
  // expected
  int history;
  bool reliable;
  bool sync_mode;
};

// Depths below 1 are raised to 1: "default0" and "default_neg" (-3) both expect history 1, hence
// 10 samples in total and 1 per instance.
TEST_F(PubSub, ProfilesSetTheSameQosOnWriterAndReader) {
  const ProfileCase cases[] = {
      {"rt_sync", true, true, 0, 1, false, true},
      {"rt_async", true, false, 0, 1, false, false},
      {"default10", false, false, 10, 10, true, false},
      {"default0", false, false, 0, 1, true, false},
      {"default_neg", false, false, -3, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = mwtest::UniqueTopic(std::string("qos_") + c.name);
    // The realtime participants serve the default profile too, because these settings belong to
    // the writer and reader, not to the participant.
    auto pub = std::make_shared<Publisher>(rt_a_->participant(), topic);
    MotionCommands buffer;
    auto sub = std::make_shared<Subscriber>(rt_b_->participant(), topic, nullptr, &buffer, 1);
    if (c.realtime) {
      pub->InitializeRealtimeSocketProfile(c.sync);
      sub->InitializeRealtimeSocketProfile();
    } else {
      pub->InitializeDefaultProfile(c.depth);
      sub->InitializeDefaultProfile(c.depth);
    }
    ASSERT_NE(pub->writer, nullptr);
    ASSERT_NE(sub->reader, nullptr);
    // Names follow the ROS 2 convention on the wire: "rt/" before the topic, "dds_::" and a
    // trailing underscore in the type. Nodes using another form would not match.
    EXPECT_EQ(pub->topic->get_name(), "rt/" + topic);
    EXPECT_EQ(sub->topic->get_name(), "rt/" + topic);
    EXPECT_EQ(pub->topic->get_type_name(), "zul_msgs::msg::dds_::MotionCommands_");
    EXPECT_EQ(sub->topic->get_type_name(), pub->topic->get_type_name());

    const dds::DataWriterQos w = pub->writer->get_qos();
    const dds::DataReaderQos r = sub->reader->get_qos();
    const auto kind = c.reliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
    EXPECT_EQ(w.reliability().kind, kind);
    EXPECT_EQ(r.reliability().kind, kind);
    if (!c.reliable) {
      // The arguments are seconds and nanoseconds, so the limit is 50 microseconds.
      EXPECT_EQ(w.reliability().max_blocking_time, eprosima::fastrtps::Duration_t(0, 50000));
      EXPECT_EQ(r.reliability().max_blocking_time, eprosima::fastrtps::Duration_t(0, 50000));
    } else {
      // The reliable profile leaves the library's own blocking time in place.
      EXPECT_EQ(w.reliability().max_blocking_time,
                dds::DataWriterQos().reliability().max_blocking_time);
    }
    EXPECT_EQ(w.publish_mode().kind,
              c.sync_mode ? dds::SYNCHRONOUS_PUBLISH_MODE : dds::ASYNCHRONOUS_PUBLISH_MODE);
    // Writer and reader settings are packed into tuples of the same type so that one body checks
    // both. Indices: 0 durability, 1 history, 2 resource limits, 3 memory policy, 4 data sharing.
    for (auto common : {std::make_tuple(w.durability(), w.history(), w.resource_limits(),
                                        w.endpoint().history_memory_policy, w.data_sharing()),
                        std::make_tuple(r.durability(), r.history(), r.resource_limits(),
                                        r.endpoint().history_memory_policy, r.data_sharing())}) {
      EXPECT_EQ(std::get<0>(common).kind, dds::VOLATILE_DURABILITY_QOS);
      EXPECT_EQ(std::get<1>(common).kind, dds::KEEP_LAST_HISTORY_QOS);
      EXPECT_EQ(std::get<1>(common).depth, c.history);
      // Room for ten instances at full depth: depth 10 gives 100 samples in total and 10 per
      // instance.
      EXPECT_EQ(std::get<2>(common).max_samples, 10 * c.history);
      EXPECT_EQ(std::get<2>(common).max_samples_per_instance, c.history);
      EXPECT_EQ(std::get<2>(common).allocated_samples, c.history);
      EXPECT_EQ(std::get<2>(common).extra_samples, 1);
      EXPECT_EQ(std::get<3>(common), eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE);
      EXPECT_EQ(std::get<4>(common).kind(), dds::OFF);
      EXPECT_TRUE(std::get<4>(common).shm_directory().empty());
      EXPECT_TRUE(std::get<4>(common).domain_ids().empty());
    }
  }
}

TEST_F(PubSub, SubscriberRefusesBadArgumentsBeforeRegisteringTheType) {
  using EventLogType = oxbrin_jex_msgs::msg::EventLogPubSubType;
  oxbrin_jex_msgs::msg::EventLog buffer;
  auto* participant = def_a_->participant();
  try {
    // Both the buffer and the factor are bad here, so the message also shows that the null buffer
    // is checked first.
    FastDDSSubscriber<EventLogType>(participant, "x", nullptr, nullptr, 0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input param <message> is nullptr");
  }
  try {
    FastDDSSubscriber<EventLogType>(participant, "x", nullptr, &buffer, 0);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Input param <filtering_factor> must be positive");
  }
  // Type registrations belong to the shared participant, so this holds only while no other test of
  // the suite registers EventLog on def_a_.
  EXPECT_EQ(participant->find_type("oxbrin_jex_msgs::msg::dds_::EventLog_").get(), nullptr);

  // An empty topic name is accepted and becomes just the prefix. Construction registers the type,
  // but the reader stays null until a profile is initialised.
  FastDDSSubscriber<EventLogType> ok(participant, "", nullptr, &buffer, 1);
  EXPECT_EQ(ok.topic_name, "rt/");
  EXPECT_NE(participant->find_type("oxbrin_jex_msgs::msg::dds_::EventLog_").get(), nullptr);
  EXPECT_EQ(ok.reader, nullptr);
}

TEST_F(PubSub, FailedProfilesReportExactTextsAndLeaveNothingBehind) {
  // A participant of its own keeps the entity and topic lookups below free of what other tests
  // create.
  DefaultNode node("oxbrin_mwtest_lifecycle", 0, mwtest::kDomain, mwtest::Loopback());
  auto* participant = node.participant();
  const std::string topic = mwtest::UniqueTopic("lifecycle");
  // Declared outside the inner block because the handles are checked again after their entities
  // are gone; a handle is a plain value and stays usable then.
  std::vector<dds::InstanceHandle_t> created;
  {
    Publisher first(participant, topic);
    first.InitializeDefaultProfile(10);
    created = {first.publisher->get_instance_handle(), first.writer->get_instance_handle()};
    // The topic name is taken on this participant: the second topic fails.
    auto second = std::make_shared<Publisher>(participant, topic);
    try {
      second->InitializeDefaultProfile(10);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to create DDS publisher topic");
    }
    // The publisher is created before the topic, so the failure leaves a half-built object:
    // publisher set, topic null. Its destructor has to delete just that part.
    ASSERT_NE(second->publisher, nullptr);
    EXPECT_EQ(second->topic, nullptr);
    created.push_back(second->publisher->get_instance_handle());
    MotionCommands buffer;
    auto sub = std::make_shared<Subscriber>(participant, topic, nullptr, &buffer, 1);
    try {
      // The clash is over the topic name within one participant, so a subscriber meets it as well,
      // whichever profile it asks for.
      sub->InitializeRealtimeSocketProfile();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to create DDS subscriber topic");
    }
    ASSERT_NE(sub->subscriber, nullptr);
    created.push_back(sub->subscriber->get_instance_handle());
    // A second initialisation would leak the first entities.
    EXPECT_THROW(first.InitializeRealtimeSocketProfile(true), std::logic_error);
    // Four handles: the first publisher and its writer, the second's publisher and the subscriber.
    // The refused second initialisation must have left them all in place.
    for (const auto& h : created) EXPECT_TRUE(participant->contains_entity(h));
  }
  // Leaving the block ran the destructors, including those of the two half-initialised objects.
  for (const auto& h : created) EXPECT_FALSE(participant->contains_entity(h));
  EXPECT_EQ(participant->lookup_topicdescription("rt/" + topic), nullptr);
  // Never initialised: nothing to delete, and the name is free again.
  { Publisher idle(participant, topic); }
  Publisher again(participant, topic);
  // Succeeds only if the topic was really deleted, as its name could not be created twice on this
  // participant.
  EXPECT_NO_THROW(again.InitializeRealtimeSocketProfile(false));
}

TEST_F(PubSub, RealtimeProfileDeliversLatestSample) {
  const std::string topic = mwtest::UniqueTopic("rt_loopback");
  Inbox inbox;
  auto sub = std::make_shared<Subscriber>(rt_b_->participant(), topic, inbox.Callback(),
                                          &inbox.buffer, 1);
  sub->InitializeRealtimeSocketProfile();
  auto pub = std::make_shared<Publisher>(rt_a_->participant(), topic);
  pub->InitializeRealtimeSocketProfile(true);
  ASSERT_TRUE(mwtest::WaitFor([&] { return sub->listener.matched.load(); }, 10.0));

  // Best effort: keep writing until samples come through.
  uint64_t seq = 0;
  // The condition itself writes one new sample per poll. The reader's match flag does not prove
  // that the writer knows the reader yet, and best effort repeats nothing, so early samples may be
  // lost.
  ASSERT_TRUE(mwtest::WaitFor(
      [&] {
        MotionCommands msg = Sample(++seq);
        EXPECT_TRUE(pub->writer->write(&msg));
        return inbox.Count() >= 5;
      },
      10.0));
  // Declared last, so it is released before pub and sub are destroyed; otherwise a listener call
  // waiting for this mutex could block the reader's deletion.
  std::lock_guard<std::mutex> lock(inbox.mutex);
  const MotionCommands& last = inbox.received.back();
  EXPECT_EQ(last, Sample(last.sequence_num()));
  EXPECT_GT(last.sequence_num(), inbox.received.front().sequence_num());
}

TEST_F(PubSub, DefaultProfileDeliversEverySampleInOrder) {
  const std::string topic = mwtest::UniqueTopic("default_loopback");
  Inbox inbox;
  auto sub = std::make_shared<Subscriber>(def_b_->participant(), topic, inbox.Callback(),
                                          &inbox.buffer, 1);
  sub->InitializeDefaultProfile(10);
  auto pub = std::make_shared<Publisher>(def_a_->participant(), topic);
  pub->InitializeDefaultProfile(10);
  ASSERT_TRUE(mwtest::WaitFor([&] { return sub->listener.matched.load(); }, 10.0));
  // The two sides discover each other separately. A volatile writer sends a new reader nothing
  // written earlier, so it must know the reader before sample 1.
  ASSERT_TRUE(mwtest::WaitFor([&] { return ReadersMatched(*pub) == 1; }, 10.0));

  // Ten samples just fill the history of 10, so keep-last need not drop one even if none is
  // acknowledged yet.
  for (uint64_t seq = 1; seq <= 10; ++seq) {
    MotionCommands msg = Sample(seq);
    ASSERT_TRUE(pub->writer->write(&msg));
  }
  ASSERT_TRUE(mwtest::WaitFor([&] { return inbox.Count() == 10; }, 10.0)) << inbox.Count();
  std::lock_guard<std::mutex> lock(inbox.mutex);
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(inbox.received[i], Sample(i + 1));
  EXPECT_EQ(sub->listener.sample_counter.load(), 10u);
}

TEST_F(PubSub, FilteringFactorAndEmptyCallback) {
  const std::string topic = mwtest::UniqueTopic("filtering");
  Inbox every_third;
  auto sub3 = std::make_shared<Subscriber>(def_b_->participant(), topic, every_third.Callback(),
                                           &every_third.buffer, 3);
  sub3->InitializeDefaultProfile(10);
  MotionCommands silent_buffer;
  // On the realtime participant because def_b_ already holds this topic; the default profile still
  // makes the reader reliable.
  auto silent = std::make_shared<Subscriber>(rt_b_->participant(), topic, nullptr,
                                             &silent_buffer, 1);
  silent->InitializeDefaultProfile(10);
  auto pub = std::make_shared<Publisher>(def_a_->participant(), topic);
  pub->InitializeDefaultProfile(10);
  ASSERT_TRUE(mwtest::WaitFor(
      [&] { return sub3->listener.matched.load() && silent->listener.matched.load(); }, 10.0));
  // Both readers must be known to the writer before a reliable burst.
  ASSERT_TRUE(mwtest::WaitFor([&] { return ReadersMatched(*pub) == 2; }, 10.0));

  for (uint64_t seq = 1; seq <= 9; ++seq) {
    MotionCommands msg = Sample(seq);
    ASSERT_TRUE(pub->writer->write(&msg));
  }
  // The third callback follows the ninth take (and the inbox lock orders
  // this thread after it).
  ASSERT_TRUE(mwtest::WaitFor([&] { return every_third.Count() == 3; }, 10.0));
  // The counter counts samples taken, not callbacks: nine takes, three calls with a factor of 3.
  EXPECT_EQ(sub3->listener.sample_counter.load(), 9u);
  {
    std::lock_guard<std::mutex> lock(every_third.mutex);
    EXPECT_EQ(every_third.received[0].sequence_num(), 3u);
    EXPECT_EQ(every_third.received[1].sequence_num(), 6u);
    EXPECT_EQ(every_third.received[2].sequence_num(), 9u);
  }
  // Without a callback the samples still land in the buffer, uncounted.
  // Deleting the reader stops its listener, so both can be read afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  silent->subscriber->delete_datareader(silent->reader);
  // The pointer now dangles; null tells the subscriber's destructor that there is no reader left
  // to delete.
  silent->reader = nullptr;
  EXPECT_EQ(silent_buffer.sequence_num(), 9u);
  EXPECT_EQ(silent->listener.sample_counter.load(), 0u);

  // A notification without a sample changes nothing.
  const uint64_t before = sub3->listener.sample_counter.load();
  // Called by hand on the test's thread. All nine samples are already taken, so the take finds the
  // reader empty.
  sub3->listener.on_data_available(sub3->reader);
  EXPECT_EQ(sub3->listener.sample_counter.load(), before);
  EXPECT_EQ(every_third.Count(), 3u);
}

TEST_F(PubSub, OneNotificationTakesEverySampleWaiting) {
  // Samples pile up in a reader without a listener; one notification to the
  // listener must hand over all of them, in order, through the buffer.
  const std::string topic = mwtest::UniqueTopic("pile_up");
  auto* participant = def_b_->participant();
  dds::TypeSupport type(new MotionType());
  type.register_type(participant);
  dds::Subscriber* subscriber = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
  dds::Topic* dds_topic = participant->create_topic("rt/" + topic, type.get_type_name(),
                                                    dds::TOPIC_QOS_DEFAULT);
  dds::DataReaderQos qos = subscriber->get_default_datareader_qos();
  // The same settings as the default profile, so the three samples fit the depth of 10 and none is
  // replaced while they wait.
  oxbrin::middleware2::qos_detail::ApplyDefault(qos, 10);
  dds::DataReader* reader = subscriber->create_datareader(dds_topic, qos, nullptr);
  ASSERT_NE(reader, nullptr);

  auto pub = std::make_shared<Publisher>(def_a_->participant(), topic);
  pub->InitializeDefaultProfile(10);
  ASSERT_TRUE(mwtest::WaitFor([&] { return ReadersMatched(*pub) == 1; }, 10.0));
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    MotionCommands msg = Sample(seq);
    ASSERT_TRUE(pub->writer->write(&msg));
  }
  // All three must have arrived before the single notification, or the listener would rightly take
  // fewer.
  ASSERT_TRUE(mwtest::WaitFor([&] { return reader->get_unread_count() == 3; }, 10.0));

  Inbox inbox;
  // Not attached to the reader, so it runs only when called here. Buffer, callback and factor,
  // normally filled in by the subscriber, must be set before the first call.
  oxbrin::middleware2::FastDDSListener<MotionType> listener;
  listener.message = &inbox.buffer;
  listener.callback = inbox.Callback();
  listener.filtering_factor = 1;
  listener.on_data_available(reader);
  EXPECT_EQ(listener.sample_counter.load(), 3u);
  ASSERT_EQ(inbox.Count(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(inbox.received[i], Sample(i + 1));
  // Nothing left: another notification changes nothing.
  listener.on_data_available(reader);
  EXPECT_EQ(listener.sample_counter.load(), 3u);

  pub.reset();
  // The order is required: DDS refuses to delete a subscriber that still has readers, or a topic
  // that a reader still uses.
  subscriber->delete_datareader(reader);
  participant->delete_subscriber(subscriber);
  participant->delete_topic(dds_topic);
}

// A subscriber released while samples pour in, in both profiles: its
// destructor deletes the reader first, and once it returns no listener call
// reaches the owner, whose storage goes right after. (The owner lives on the
// heap so that AddressSanitizer reports a call that comes later.)
TEST_F(PubSub, ReleasedWhileItsListenerDeliversNothingReachesTheOwnerAfterwards) {
  struct Owner {
    MotionCommands buffer;
    std::atomic<int> calls{0};
  };
  for (const bool realtime : {true, false}) {
    SCOPED_TRACE(realtime ? "realtime profile" : "default profile");
    const std::string topic = mwtest::UniqueTopic("released_while_delivering");
    auto* to = ProfileReceiver(realtime);
    auto pub = ProfilePublisher(realtime, topic);
    // Writes every millisecond until the end of this profile's rounds.
    Feeder feeder(pub, std::chrono::milliseconds(1));
    // The feeder keeps running across the rounds, so each subscriber joins and leaves a writer
    // that is already sending.
    for (int round = 0; round < 10; ++round) {
      auto owner = std::make_unique<Owner>();
      Owner* o = owner.get();
      auto sub = std::make_shared<Subscriber>(
          to, topic,
          [o] {
            o->calls.fetch_add(1);
            // Long enough that a release often meets a call under way.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          },
          &o->buffer, 1);
      InitializeProfile(*sub, realtime);
      // Twenty calls show that samples are flowing steadily before the release is tried.
      ASSERT_TRUE(mwtest::WaitFor([&] { return o->calls.load() >= 20; }, 20.0))
          << "round " << round;
      // This is the sole reference, so the destructor runs here, on the test's thread.
      sub.reset();
      // Read after the release, so the count should be final. The 5 ms pause spans several writes
      // of the feeder, enough for a stray call to show up.
      const int calls = o->calls.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(o->calls.load(), calls) << "a listener call after the release";
      owner.reset();
    }
  }
}

TEST(Listener, MatchedFollowsWriterCountChanges) {
  oxbrin::middleware2::FastDDSListener<MotionType> listener;
  struct Step { int change; bool expected; };
  // The steps share one listener, so each result depends on the one before: 1 sets the flag, -1
  // clears it, and 0 or 2 leave it as it was. That is why 2 is expected true once and false later.
  const Step steps[] = {{0, false}, {1, true}, {0, true}, {2, true}, {-1, false}, {2, false},
                        {-2, false}};
  for (const Step& s : steps) {
    dds::SubscriptionMatchedStatus status;
    status.current_count_change = s.change;
    // A null reader is fine because the handler works from the status alone.
    listener.on_subscription_matched(nullptr, status);
    EXPECT_EQ(listener.matched.load(), s.expected) << "change " << s.change;
  }
}

TEST_F(PubSub, ReleasedWhileSamplesComeFasterThanItsCallbackEndsPromptly) {
  // A writer that outpaces the owner's callback (a sample every 50 us, 300 us
  // per call): the reader's deletion waits for the listener's call under way,
  // which must end although samples keep arriving.
  for (const bool realtime : {true, false}) {
    SCOPED_TRACE(realtime ? "realtime profile" : "default profile");
    const std::string topic = mwtest::UniqueTopic("released_under_flood");
    auto* to = ProfileReceiver(realtime);
    auto pub = ProfilePublisher(realtime, topic);
    // Held by pointer so that the writing can be stopped in the middle of the body. About six
    // samples (300 / 50) are written during one callback, so a listener that took until the reader
    // was empty might never return.
    auto feeder = std::make_unique<Feeder>(pub, std::chrono::microseconds(50));
    MotionCommands buffer;
    std::atomic<int> calls{0};
    auto sub = std::make_shared<Subscriber>(
        to, topic,
        [&] {
          calls.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        },
        &buffer, 1);
    InitializeProfile(*sub, realtime);
    EXPECT_TRUE(mwtest::WaitFor([&] { return calls.load() >= 100; }, 20.0));
    std::atomic<bool> released{false};
    // The release runs on its own thread so that this one can time it; a blocked destructor would
    // otherwise hang the test.
    std::thread release([&] {
      sub.reset();
      released = true;
    });
    const bool prompt = mwtest::WaitFor([&] { return released.load(); }, 20.0);
    feeder.reset();  // lets a release that waits for the writer end
    // Joined before the result is checked and before the variables the thread refers to go out of
    // scope; destroying a joinable std::thread would end the program.
    release.join();
    EXPECT_TRUE(prompt) << "the release waited for the writer to stop";
  }
}

}  // namespace
