#pragma once
// Where the client of the link between sites finds the server's discovery.
// Fast DDS derives a TCP participant's logical ports from its participant ID,
// a process-wide counter that never goes back; a client whose initial peer
// leaves the logical port open only tries the IDs 0-3. A server created after
// four other participants of its process (robots, an earlier link) would never
// be found. So the server's discovery port is pinned to that of ID 0 in its
// domain, and the client aims its initial peer at it.

#include <cstdint>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace oxbrin {
namespace middleware2 {

// Pins the server's metatraffic (discovery) logical port (is_server), or sets
// the logical port of the client's initial peers to it; the port is the one
// of participant ID 0 in `domain_id`. `listening_port` is the server's
// physical port. No change when the domain has no valid 16-bit port.
void PinWanDiscoveryPort(eprosima::fastdds::dds::DomainParticipantQos& qos, bool is_server,
                         uint16_t listening_port, uint32_t domain_id);

}  // namespace middleware2
}  // namespace oxbrin
