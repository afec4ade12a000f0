#pragma once
// Typed publisher: one outgoing topic "rt/" + topic on one participant.
// Usage: std::make_shared, exactly one profile initialisation, a 100 ms pause,
// then writes through `writer->write(&sample)`; release before the node.

#include <functional>
#include <stdexcept>
#include <string>

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "middleware/participant_qos.h"
#include "middleware/qos_profiles.h"
#include "middleware/realtime_creator.h"

namespace oxbrin {
namespace middleware2 {

// T is a generated topic data type (e.g. zul_msgs::msg::MotionCommandsPubSubType).
template <typename T>
class FastDDSPublisher {
 public:
  // Registers T with the participant and fixes the topic name; creates no entity.
  FastDDSPublisher(eprosima::fastdds::dds::DomainParticipant* participant,
                   const std::string& topic)
      : participant(participant), type_support(new T()) {
    type_support.register_type(participant);
    topic_name = "rt/" + topic;
  }

  virtual ~FastDDSPublisher() {
    if (writer != nullptr) publisher->delete_datawriter(writer);
    if (publisher != nullptr) participant->delete_publisher(publisher);
    if (topic != nullptr) participant->delete_topic(topic);
  }

  FastDDSPublisher(const FastDDSPublisher&) = delete;
  FastDDSPublisher& operator=(const FastDDSPublisher&) = delete;

  // Best effort, keep last `depth` (1 unless a writer needs more);
  // synchronous publishing when sync is true (the sample is handed to the
  // transport inside write), asynchronous otherwise. Asynchronous, the writer
  // is one that real-time threads write (the heartbeat, a WAN link's
  // samples): on a real-time creator, a sending thread it starts runs
  // real-time (middleware/realtime_creator.h).
  void InitializeRealtimeSocketProfile(bool sync, int depth = 1) {
    eprosima::fastdds::dds::DataWriterQos qos = CreatePublisherAndTopic();
    qos_detail::ApplyRealtime(qos, depth);
    qos.publish_mode().kind = sync ? eprosima::fastdds::dds::SYNCHRONOUS_PUBLISH_MODE
                                   : eprosima::fastdds::dds::ASYNCHRONOUS_PUBLISH_MODE;
    CreateWriter(qos, RunWithRealtimeSenderScheduling);
  }

  // Reliable, keep last depth (at least 1), asynchronous publishing. Ordinary
  // threads write such writers (requests, replies, the event log): a sending
  // thread it starts keeps the caller's scheduling.
  void InitializeDefaultProfile(int depth) {
    eprosima::fastdds::dds::DataWriterQos qos = CreatePublisherAndTopic();
    qos_detail::ApplyDefault(qos, depth);
    qos.publish_mode().kind = eprosima::fastdds::dds::ASYNCHRONOUS_PUBLISH_MODE;
    CreateWriter(qos, RunWithCallerScheduling);
  }

  std::string topic_name;                                        // "rt/" + topic
  eprosima::fastdds::dds::DomainParticipant* participant;        // not owned
  eprosima::fastdds::dds::Publisher* publisher = nullptr;        // owned
  eprosima::fastdds::dds::Topic* topic = nullptr;                // owned
  eprosima::fastdds::dds::DataWriter* writer = nullptr;          // owned; write through it
  eprosima::fastdds::dds::TypeSupport type_support;

 private:
  static eprosima::fastdds::dds::StatusMask Mask() {
    return eprosima::fastdds::dds::StatusMask(kAllDdsStatusBits);
  }

  eprosima::fastdds::dds::DataWriterQos CreatePublisherAndTopic() {
    // A second initialisation would leak the first entities: refuse it.
    if (publisher != nullptr) {
      throw std::logic_error("DDS publisher already initialized");
    }
    publisher = participant->create_publisher(eprosima::fastdds::dds::PUBLISHER_QOS_DEFAULT,
                                              nullptr, Mask());
    if (publisher == nullptr) throw std::runtime_error("Failed to create DDS publisher");
    topic = participant->create_topic(topic_name, type_support.get_type_name(),
                                      eprosima::fastdds::dds::TOPIC_QOS_DEFAULT, nullptr, Mask());
    if (topic == nullptr) throw std::runtime_error("Failed to create DDS publisher topic");
    return publisher->get_default_datawriter_qos();
  }

  // An asynchronous writer may start its participant's sending thread: it
  // is made under `scheduling` (middleware/realtime_creator.h says why).
  void CreateWriter(const eprosima::fastdds::dds::DataWriterQos& qos,
                    void (*scheduling)(const std::function<void()>&)) {
    if (qos.publish_mode().kind == eprosima::fastdds::dds::ASYNCHRONOUS_PUBLISH_MODE) {
      scheduling([&] { writer = publisher->create_datawriter(topic, qos, nullptr, Mask()); });
    } else {
      writer = publisher->create_datawriter(topic, qos, nullptr, Mask());
    }
    if (writer == nullptr) throw std::runtime_error("Failed to create DDS data writer");
  }
};

}  // namespace middleware2
}  // namespace oxbrin
