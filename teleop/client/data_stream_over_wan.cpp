#include "teleop/client/data_stream_over_wan.h"

#include <stdexcept>
#include <string>

#include "teleop/client/network_config.h"
#include "teleop/client/tags.h"

namespace oxbrin {
namespace qev_client {

const char kTransparentWanNodeName[] = "TransparentCartesianTeleopWAN/";
const char kTransparentWanTopicPrefix[] = "oxbrin_qev/transparent_cart_teleop_wan/";

namespace {

constexpr uint64_t kMaxTcpPort = 65535;

}  // namespace

DataStreamOverWAN::DataStreamOverWAN(uint32_t index, const qev::NetworkCfg& network_cfg)
    : index_(index) {
  validateNetworkConfig(network_cfg);
  // The pair's port is the configured one plus the index; one that leaves
  // the TCP range would be cut to 16 bits by the transport and land on some
  // other port.
  const uint64_t port = static_cast<uint64_t>(network_cfg.listening_port) + index;
  if (port < 1 || port > kMaxTcpPort) {
    throw std::invalid_argument(
        "[oxbrin::qev_client::DataStreamOverWAN] listening_port + pair index (" +
        std::to_string(port) + ") is outside the TCP port range 1-65535");
  }
  port_ = static_cast<uint32_t>(port);

  WanLinkSettings settings;
  settings.node_name = kTransparentWanNodeName;
  settings.topic_prefix = kTransparentWanTopicPrefix;
  settings.is_tcp_server = network_cfg.is_tcp_server;
  settings.public_ipv4_address = network_cfg.public_ipv4_address;
  settings.port = port_;
  settings.domain = index_;
  settings.interface_whitelist = network_cfg.wan_interface_whitelist;
  settings.log_tag = qev::tag::kTransparentWAN;
  // Every sample is handed on: the client judges it in its step.
  link_ = std::make_unique<WanLink<DataType>>(settings, [this](const Data& d) {
    if (d.milliseconds_since_epoch() == last_stamp_ms_) return;
    last_stamp_ms_ = d.milliseconds_since_epoch();
    stamped_.PushWith([&](Data& slot) { slot = d; });
  });
}

DataStreamOverWAN::~DataStreamOverWAN() = default;

void DataStreamOverWAN::WriteDataToTripleBufAndPub(const Data& data) { link_->Write(data); }

const DataStreamOverWAN::Data* DataStreamOverWAN::SubDataFromTripleBuf() {
  // The inbox's slot is the reader's only while the read lasts: the sample
  // is copied (a fixed-size record: nothing is allocated) before it ends.
  bool fresh = false;
  link_->ReadReceived([this, &fresh](const Data& newest, bool is_fresh) {
    if (!is_fresh) return;
    received_ = newest;
    fresh = true;
  });
  return fresh ? &received_ : nullptr;
}

}  // namespace qev_client
}  // namespace oxbrin
