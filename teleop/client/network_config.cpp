/*
 * Rejects bad network settings by matching addresses against one IPv4 pattern and the port against
 * its range. Both overloads compile the pattern and share CheckList, which logs the offending
 * value and throws, so a caller learns of one bad item per call.
 */
#include "teleop/client/network_config.h"

#include <spdlog/spdlog.h>

#include <regex>
#include <stdexcept>

#include "teleop/client/tags.h"

namespace oxbrin {
namespace qev_client {
namespace {

// Four parts of 0..255 without leading zeros; the whole text must match.
const char* const kIpv4Pattern =
    "(25[0-5]|2[0-4][0-9]|1[0-9]{1,2}|[1-9][0-9]?|0)"
    "(\\.(25[0-5]|2[0-4][0-9]|1[0-9]{1,2}|[1-9][0-9]?|0)){3}";

// Logs and throws for the first entry of `list` that is not an IPv4 address.
void CheckList(const std::regex& ipv4, const std::vector<std::string>& list,
               const char* what) {
  for (const std::string& entry : list) {
    // regex_match needs the whole entry to fit, so a part such as 256 or 010, a missing part or a
    // trailing space fails.
    if (!std::regex_match(entry, ipv4)) {
      spdlog::error("Invalid IPv4 address:[{}]", entry);
      throw std::invalid_argument(std::string(qev::tag::kNetworkConfig) + " " + what);
    }
  }
}

}  // namespace

void validateNetworkConfig(const oxbrin::qev::NetworkCfg& network_cfg) {
  const std::regex ipv4(kIpv4Pattern, std::regex::ECMAScript);
  CheckList(ipv4, network_cfg.wan_interface_whitelist,
            "Invalid IPv4 address in wan_interface_whitelist.");
  CheckList(ipv4, network_cfg.lan_interface_whitelist,
            "Invalid IPv4 address in lan_interface_whitelist.");
  // Unlike the whitelists, which may be empty, this address is required: an empty text does not
  // match.
  if (!std::regex_match(network_cfg.public_ipv4_address, ipv4)) {
    spdlog::error("Invalid IPv4 address:[{}]", network_cfg.public_ipv4_address);
    throw std::invalid_argument(std::string(qev::tag::kNetworkConfig) +
                                " Invalid public IPv4 address.");
  }
  // One unsigned comparison covers both ends: port 0 wraps round to a huge value and fails, 1
  // gives 0 and 65535 gives 65534, which pass, and 65536 gives 65535, which fails.
  if (network_cfg.listening_port - 1u > 65534u) {
    spdlog::error("Invalid listening_port:[{}], expected port range: [1,65535]",
                  network_cfg.listening_port);
    throw std::invalid_argument(std::string(qev::tag::kNetworkConfig) + " Invalid listening_port.");
  }
}

void validateNetworkConfig(const std::vector<std::string>& network_interface_whitelist) {
  const std::regex ipv4(kIpv4Pattern, std::regex::ECMAScript);
  CheckList(ipv4, network_interface_whitelist,
            "Invalid IPv4 address in network_interface_whitelist.");
}

}  // namespace qev_client
}  // namespace oxbrin
