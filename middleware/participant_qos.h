#pragma once
// Participant QoS of the three node kinds (built-in transports off, one user
// transport per kind of traffic, discovery settings). Separate from the nodes
// so that a configuration can be inspected without opening a participant.

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace oxbrin {
namespace middleware2 {

// Status mask of every DDS status kind (bits 0-2 and 5-14). Fast DDS 2.9's
// StatusMask::all() also sets bits the wire peers of this system never used.
constexpr uint32_t kAllDdsStatusBits = 0x7fe7;

// Highest TCP/UDP port number; anything above is refused rather than wrapped.
constexpr uint32_t kMaxPortNumber = 65535;

// QoS of the best-effort real-time participant: UDPv4 with non-blocking send.
eprosima::fastdds::dds::DomainParticipantQos MakeRealtimeUdpQos(
    const std::string& name, const std::vector<std::string>& interface_whitelist);

// QoS of the reliable participant: shared memory (when shm_segment_size is not
// 0) followed by UDPv4 with blocking send.
eprosima::fastdds::dds::DomainParticipantQos MakeDefaultQos(
    const std::string& name, uint32_t shm_segment_size,
    const std::vector<std::string>& interface_whitelist);

// QoS of the TCPv4 participant, as a listening server or as a client with one
// initial peer. Throws std::invalid_argument when port is above 65535.
eprosima::fastdds::dds::DomainParticipantQos MakeRealtimeTcpQos(
    const std::string& name, bool is_server, const std::string& ipv4_address,
    uint32_t port, const std::vector<std::string>& interface_whitelist);

}  // namespace middleware2
}  // namespace oxbrin
