#include "teleop/client/data_stream_over_wan.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "teleop/client/network_config.h"

namespace oxbrin {
namespace qev_client {

const char kTransparentWanNodeName[] = "TransparentCartesianTeleopWAN/";
const char kTransparentWanTopicPrefix[] = "oxbrin_qev/transparent_cart_teleop_wan/";

namespace {

constexpr uint64_t kMaxTcpPort = 65535;

// Sleeps the whole interval, resuming after a signal.
void SleepMs(long ms) {
  timespec rest{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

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

  const std::string prefix = kTransparentWanTopicPrefix;
  const std::string tx = prefix + (network_cfg.is_tcp_server ? "server_tx" : "client_tx");
  const std::string rx = prefix + (network_cfg.is_tcp_server ? "client_tx" : "server_tx");
  try {
    node_ = std::make_shared<middleware2::RealtimeTcpNode>(
        kTransparentWanNodeName, network_cfg.is_tcp_server, network_cfg.public_ipv4_address,
        port_, index_, network_cfg.wan_interface_whitelist);
    publisher_ =
        std::make_shared<middleware2::FastDDSPublisher<DataType>>(node_->participant(), tx);
    publisher_->InitializeRealtimeSocketProfile(false);
    SleepMs(100);
    subscriber_ = std::make_shared<middleware2::FastDDSSubscriber<DataType>>(
        node_->participant(), rx, [this] { SubscriberCallback(); }, &receive_sample_, 1);
    subscriber_->InitializeRealtimeSocketProfile();
    SleepMs(100);
  } catch (...) {
    subscriber_.reset();
    publisher_.reset();
    node_.reset();
    throw;
  }

  std::promise<void> started;
  std::future<void> running = started.get_future();
  publisher_thread_ = std::thread(&DataStreamOverWAN::AsyncPub, this, std::move(started));
  running.wait();
}

DataStreamOverWAN::~DataStreamOverWAN() {
  stop_.store(true);
  if (publisher_thread_.joinable()) publisher_thread_.join();
  subscriber_.reset();  // no callback runs after this
  publisher_.reset();
  node_.reset();
}

void DataStreamOverWAN::WriteDataToTripleBufAndPub(const Data& data) { outgoing_.Write(data); }

const DataStreamOverWAN::Data* DataStreamOverWAN::SubDataFromTripleBuf() {
  return received_.Read();
}

bool DataStreamOverWAN::peer_matched() const {
  return subscriber_ != nullptr && subscriber_->listener.matched.load();
}

void DataStreamOverWAN::AsyncPub(std::promise<void>&& started) {
  started.set_value();
  while (publisher_ != nullptr && !stop_.load()) {
    if (outgoing_.HasNewData()) {
      const Data* sample = outgoing_.Read();
      if (sample != nullptr) {
        // A failed write is not reported: a newer sample follows.
        publisher_->writer->write(const_cast<Data*>(sample));
        sent_count_.fetch_add(1);
      }
    }
    SleepMs(1);
  }
  spdlog::debug("AsyncPub exit");
}

void DataStreamOverWAN::SubscriberCallback() {
  received_.Write(receive_sample_);
  received_count_.fetch_add(1);
}

}  // namespace qev_client
}  // namespace oxbrin
