#pragma once
// The two QoS profiles of every typed endpoint. Writers and readers get the
// same reliability, durability, history, resource limits, memory policy and
// data sharing; only writers have a publish mode.
//   real-time: best effort (50 us blocking limit), volatile, keep last 1,
//              at most 10 samples, 1 per instance;
//   default(depth): reliable, volatile, keep last d (d = depth, at least 1),
//              at most 10 x d samples, d per instance.

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

namespace oxbrin {
namespace middleware2 {
namespace qos_detail {

// The history depth of the default profile: depth, or 1 when depth is not positive.
inline int DefaultProfileDepth(int depth) { return depth > 0 ? depth : 1; }

// Settings common to DataWriterQos and DataReaderQos.
template <typename EndpointQos>
void ApplyCommon(EndpointQos& qos, int d) {
  qos.durability().kind = eprosima::fastdds::dds::VOLATILE_DURABILITY_QOS;
  qos.history().kind = eprosima::fastdds::dds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = d;
  qos.resource_limits().max_samples = 10 * d;
  qos.resource_limits().max_samples_per_instance = d;
  qos.resource_limits().allocated_samples = d;
  qos.resource_limits().extra_samples = 1;
  qos.endpoint().history_memory_policy =
      eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
}

template <typename EndpointQos>
void ApplyRealtime(EndpointQos& qos, int depth = 1) {
  qos.reliability().kind = eprosima::fastdds::dds::BEST_EFFORT_RELIABILITY_QOS;
  qos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 50000);
  ApplyCommon(qos, depth);
}

template <typename EndpointQos>
void ApplyDefault(EndpointQos& qos, int depth) {
  qos.reliability().kind = eprosima::fastdds::dds::RELIABLE_RELIABILITY_QOS;
  ApplyCommon(qos, DefaultProfileDepth(depth));
}

}  // namespace qos_detail
}  // namespace middleware2
}  // namespace oxbrin
