#pragma once
// Checks of network settings, run before any robot connection, DDS node or
// socket is made: interface addresses must be dotted-quad IPv4 addresses and
// a listening port must lie in 1..65535. A failure is logged at error level,
// then thrown as std::invalid_argument; nothing is repaired.

#include <string>
#include <vector>

#include "teleop/client/types.h"

namespace oxbrin {
namespace qev_client {

// Checks the WAN interfaces, the LAN interfaces, the public address and the
// listening port, in this order; throws at the first invalid item.
void validateNetworkConfig(const oxbrin::qev::NetworkCfg& network_cfg);

// Checks every entry of a LAN interface whitelist; an empty list passes.
void validateNetworkConfig(const std::vector<std::string>& network_interface_whitelist);

}  // namespace qev_client
}  // namespace oxbrin
