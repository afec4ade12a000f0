#pragma once
// Typed subscriber: one incoming topic "rt/" + topic on one participant. Every
// arriving sample is taken into the owner's buffer and announced through the
// owner's callback on the DDS library's thread (see FastDDSListener).
// Usage: std::make_shared (never copied: the reader holds the listener's
// address), exactly one profile initialisation, a 100 ms pause. Release it
// before the buffer, before whatever the callback uses, and before the node.

#include <functional>
#include <stdexcept>
#include <string>

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "middleware/fastdds_listener.h"
#include "middleware/participant_qos.h"
#include "middleware/qos_profiles.h"

namespace oxbrin {
namespace middleware2 {

// T is a generated topic data type (e.g. zul_msgs::msg::RealtimeStatesPubSubType).
template <typename T>
class FastDDSSubscriber {
 public:
  using Message = typename T::type;

  // Throws std::invalid_argument "Input param <message> is nullptr" and
  // std::out_of_range "Input param <filtering_factor> must be positive",
  // both before the type is registered.
  FastDDSSubscriber(eprosima::fastdds::dds::DomainParticipant* participant,
                    const std::string& topic, std::function<void()> callback, Message* message,
                    unsigned int filtering_factor)
      : participant(participant), type_support(new T()) {
    if (message == nullptr) {
      throw std::invalid_argument("Input param <message> is nullptr");
    }
    if (filtering_factor == 0) {
      throw std::out_of_range("Input param <filtering_factor> must be positive");
    }
    type_support.register_type(participant);
    topic_name = "rt/" + topic;
    listener.topic_name = topic_name;
    listener.callback = callback;
    listener.message = message;
    listener.filtering_factor = filtering_factor;
  }

  virtual ~FastDDSSubscriber() {
    // The reader goes first, so the listener is never called once we go on.
    if (reader != nullptr) subscriber->delete_datareader(reader);
    if (subscriber != nullptr) participant->delete_subscriber(subscriber);
    if (topic != nullptr) participant->delete_topic(topic);
  }

  FastDDSSubscriber(const FastDDSSubscriber&) = delete;
  FastDDSSubscriber& operator=(const FastDDSSubscriber&) = delete;

  // Best effort, keep last `depth` (1 unless a reader needs more).
  void InitializeRealtimeSocketProfile(int depth = 1) {
    eprosima::fastdds::dds::DataReaderQos qos = CreateSubscriberAndTopic();
    qos_detail::ApplyRealtime(qos, depth);
    CreateReader(qos);
  }

  // Reliable, keep last depth (at least 1).
  void InitializeDefaultProfile(int depth) {
    eprosima::fastdds::dds::DataReaderQos qos = CreateSubscriberAndTopic();
    qos_detail::ApplyDefault(qos, depth);
    CreateReader(qos);
  }

  std::string topic_name;                                      // "rt/" + topic
  eprosima::fastdds::dds::DomainParticipant* participant;      // not owned
  eprosima::fastdds::dds::Subscriber* subscriber = nullptr;    // owned
  eprosima::fastdds::dds::Topic* topic = nullptr;              // owned
  eprosima::fastdds::dds::DataReader* reader = nullptr;        // owned; listener attached
  eprosima::fastdds::dds::TypeSupport type_support;
  FastDDSListener<T> listener;

 private:
  static eprosima::fastdds::dds::StatusMask Mask() {
    return eprosima::fastdds::dds::StatusMask(kAllDdsStatusBits);
  }

  eprosima::fastdds::dds::DataReaderQos CreateSubscriberAndTopic() {
    // A second initialisation would leak the first entities: refuse it.
    if (subscriber != nullptr) {
      throw std::logic_error("DDS subscriber already initialized");
    }
    subscriber = participant->create_subscriber(eprosima::fastdds::dds::SUBSCRIBER_QOS_DEFAULT,
                                                nullptr, Mask());
    if (subscriber == nullptr) throw std::runtime_error("Failed to create DDS subscriber");
    topic = participant->create_topic(topic_name, type_support.get_type_name(),
                                      eprosima::fastdds::dds::TOPIC_QOS_DEFAULT, nullptr, Mask());
    if (topic == nullptr) throw std::runtime_error("Failed to create DDS subscriber topic");
    return subscriber->get_default_datareader_qos();
  }

  void CreateReader(const eprosima::fastdds::dds::DataReaderQos& qos) {
    reader = subscriber->create_datareader(topic, qos, &listener, Mask());
    if (reader == nullptr) throw std::runtime_error("Failed to create DDS reader");
  }
};

}  // namespace middleware2
}  // namespace oxbrin
