#pragma once
// The two DDS participants of a simulated control box: reliable traffic
// (request/reply, event log) and best-effort real-time traffic (states,
// stream data, heartbeats, motion commands). Shared by the robots of a box.

#include <memory>

#include "middleware/nodes.h"
#include "sim/sim_types.h"

namespace oxbrin {
namespace sim {

class SimNodes {
 public:
  explicit SimNodes(const SimOptions& options)
      : default_node("oxbrin_sim_default_node", 0, options.domain_id,
                     options.interface_whitelist),
        rt_udp_node("oxbrin_sim_rt_udp_node", options.domain_id, options.interface_whitelist) {}

  middleware2::DefaultNode default_node;
  middleware2::RealtimeUdpNode rt_udp_node;
};

}  // namespace sim
}  // namespace oxbrin
