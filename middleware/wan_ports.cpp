#include "middleware/wan_ports.h"

#include <fastrtps/utils/IPLocator.h>

namespace oxbrin {
namespace middleware2 {

using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::rtps::LocatorList_t;

void PinWanDiscoveryPort(eprosima::fastdds::dds::DomainParticipantQos& qos, bool is_server,
                         uint16_t listening_port, uint32_t domain_id) {
  const uint32_t logical = qos.wire_protocol().port.getUnicastPort(domain_id, 0);
  if (logical == 0 || logical > 65535) return;
  if (is_server) {
    // Address left empty: the transport fills in the whitelisted interfaces
    // and the WAN address, as for the locators it makes itself.
    Locator_t meta;
    meta.kind = LOCATOR_KIND_TCPv4;
    IPLocator::setPhysicalPort(meta, listening_port);
    IPLocator::setLogicalPort(meta, static_cast<uint16_t>(logical));
    qos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(meta);
  } else {
    LocatorList_t peers;
    for (Locator_t peer : qos.wire_protocol().builtin.initialPeersList) {
      IPLocator::setLogicalPort(peer, static_cast<uint16_t>(logical));
      peers.push_back(peer);
    }
    qos.wire_protocol().builtin.initialPeersList = peers;
  }
}

}  // namespace middleware2
}  // namespace oxbrin
