#pragma once
// Reader listener of a typed subscriber: takes each arriving sample into the
// owner's buffer and runs the owner's callback on every filtering_factor-th
// valid sample, on the DDS library's thread. Takes no lock.
//
// sample_counter is written by that thread only and may be read by any other
// (a test, a diagnostic): it is an atomic that the one writer advances with a
// plain load and a release store (no read-modify-write on the DDS thread), and
// a reader loads with acquire, so a count it sees comes with the samples
// taken before it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

namespace oxbrin {
namespace middleware2 {

template <typename T>
class FastDDSListener : public eprosima::fastdds::dds::DataReaderListener {
 public:
  using Message = typename T::type;

  FastDDSListener() = default;
  ~FastDDSListener() override = default;

  // Takes every waiting sample, one at a time, through the buffer: Fast DDS
  // 2.9 announces several samples that become available together (a gap
  // filled by a resend) with one notification, and a sample left in the
  // reader would wait for the next one or be replaced (keep last).
  void on_data_available(eprosima::fastdds::dds::DataReader* reader) override {
    while (reader->take_next_sample(message, &sample_info) == ReturnCode_t::RETCODE_OK) {
      if (!sample_info.valid_data) continue;  // no data: not counted
      if (!callback) continue;                // kept in the buffer, not counted
      const uint64_t count = sample_counter.load(std::memory_order_relaxed) + 1;
      sample_counter.store(count, std::memory_order_release);
      if (count % filtering_factor == 0) callback();
    }
  }

  void on_subscription_matched(
      eprosima::fastdds::dds::DataReader* /*reader*/,
      const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override {
    if (info.current_count_change == 1) {
      matched.store(true);
    } else if (info.current_count_change == -1) {
      matched.store(false);
    }
  }

  std::string topic_name;                 // "rt/" + topic; informational
  Message* message = nullptr;             // the owner's buffer; not owned
  eprosima::fastdds::dds::SampleInfo sample_info;
  std::function<void()> callback;         // may be empty
  uint32_t filtering_factor = 0;          // at least 1 once configured
  // Valid samples taken while a callback was set; read with
  // sample_counter.load(std::memory_order_acquire) from other threads.
  std::atomic<uint64_t> sample_counter{0};
  std::atomic<bool> matched{false};       // a matching writer is present
};

}  // namespace middleware2
}  // namespace oxbrin
