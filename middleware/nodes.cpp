#include "middleware/nodes.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <spdlog/spdlog.h>

#include "middleware/fastdds_log.h"
#include "middleware/participant_qos.h"
#include "middleware/private_network.h"
#include "middleware/wan_ports.h"
#include "middleware/wan_security.h"
#include "middleware/wan_tls_tunnel.h"

namespace oxbrin {
namespace middleware2 {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

namespace {

// Name, built-in transports off; the name field holds at most 255 characters
// and ends at the first NUL.
dds::DomainParticipantQos BaseQos(const std::string& name) {
  dds::DomainParticipantQos qos;
  const std::string up_to_nul(name.c_str(), std::strlen(name.c_str()));
  qos.name(up_to_nul.substr(0, 255));
  qos.transport().use_builtin_transports = false;
  return qos;
}

// Discovery settings shared by the two UDP participants.
void SetUdpDiscovery(dds::DomainParticipantQos& qos) {
  auto& discovery = qos.wire_protocol().builtin.discovery_config;
  discovery.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE;
  discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
  discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
  discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
  discovery.initial_announcements.count = 100;
}

// Samples between two participants of this process take their transport, as
// they do between processes. Fast DDS 2.9's intra-process delivery hands a
// sample straight to the reader and never repairs a loss: a reliable volatile
// reader that matches a writer which already wrote at least max_samples
// samples (the robot's reply writer of an in-process simulated box, after a
// few dozen robot clients of one robot came and went) learns nothing of the
// writer's earlier sequence numbers, counts them all as missing, rejects the
// next sample for want of room, and waits for it forever: that client never
// gets a reply. Over a transport, the writer's heartbeat and a resend repair
// it. Set once, before this process's first participant exists (the library
// reads the setting whenever two endpoints match).
void DeliverThroughTransports() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A default profile file is read at most once, on the first participant:
    // read it now, so that it cannot undo the setting afterwards.
    dds::DomainParticipantFactory::get_instance()->load_profiles();
    eprosima::fastrtps::LibrarySettingsAttributes settings =
        eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings();
    settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings(settings);
  });
}

// Participant deletions that did not end in time and still run: their
// threads hold the factory's lock, so a creation meanwhile would wait for it.
std::atomic<int> g_stuck_deletions{0};

// Participants that took a stranger's bytes and were left behind, not deleted.
std::atomic<int> g_left_behind{0};

// Keeps Fast DDS's factory, and with it every participant that was not
// deleted, to the process's end, through a static pointer (reachable: not a
// leak to a leak checker; volatile, so that the store that makes it
// reachable stays): its destructor, at exit, would delete them, and wait for
// ever for a transport thread that does not end.
void KeepFactoryToTheEnd() {
  static std::once_flag keep;
  static std::shared_ptr<dds::DomainParticipantFactory>* volatile kept_factory = nullptr;
  std::call_once(keep, [] {
    kept_factory = new std::shared_ptr<dds::DomainParticipantFactory>(
        dds::DomainParticipantFactory::get_shared_instance());  // never released
  });
  static_cast<void>(kept_factory);
}

// Deletes a participant on a helper thread and waits at most
// kParticipantDeletionBound for it. Fast DDS 2.9's TCP transport joins each
// connection's receiving thread when the participant goes; a malformed frame
// (a framing header announcing more bytes than the receive buffer, from a
// peer that then closes) leaves that thread in a loop that reads nothing and
// never ends, so the deletion would wait for ever inside the factory, holding
// its lock, and so would the factory's own destructor at exit. Past the bound
// the deletion is left to its thread, said in the log, and the factory is
// kept alive until the process ends, so that exit does not wait for it.
void DeleteParticipant(dds::DomainParticipant* participant) {
  if (participant == nullptr) return;
  struct Deletion {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    bool abandoned = false;
  };
  auto deletion = std::make_shared<Deletion>();
  std::thread deleter([participant, deletion] {
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    std::lock_guard<std::mutex> lock(deletion->mutex);
    deletion->finished = true;
    deletion->finished_cv.notify_all();
    if (deletion->abandoned) --g_stuck_deletions;  // late, but closed after all
  });
  {
    std::unique_lock<std::mutex> lock(deletion->mutex);
    if (!deletion->finished_cv.wait_for(lock, kParticipantDeletionBound,
                                        [&] { return deletion->finished; })) {
      deletion->abandoned = true;
      ++g_stuck_deletions;
    }
  }
  if (!deletion->abandoned) {
    deleter.join();
    return;
  }
  deleter.detach();
  KeepFactoryToTheEnd();
  spdlog::error("[oxbrin::middleware2] A DDS participant could not be closed within {} s: "
                "Fast DDS's transport did not close within that bound (possible causes: a TCP "
                "connection that received a malformed frame, or a transport thread stuck under "
                "load). It is left behind, and no participant can be created in this process "
                "while it is: restart the process",
                std::chrono::duration_cast<std::chrono::seconds>(kParticipantDeletionBound)
                    .count());
}

// What CreateParticipant throws while a participant is left behind: its own
// cause, which no caller's hint about the participant's settings replaces.
class StuckParticipantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

dds::DomainParticipant* CreateParticipant(uint32_t domain_id,
                                          const dds::DomainParticipantQos& qos) {
  if (g_stuck_deletions > 0) {
    throw StuckParticipantError(
        "Failed to create DDS participant: an earlier participant of this process could not be "
        "closed (a Fast DDS transport thread does not end) and holds the factory; restart the "
        "process");
  }
  InstallBoundedFastDdsLog();
  DeliverThroughTransports();
  dds::DomainParticipant* participant =
      dds::DomainParticipantFactory::get_instance()->create_participant(
          domain_id, qos, nullptr, dds::StatusMask(kAllDdsStatusBits));
  if (participant == nullptr) {
    throw std::runtime_error("Failed to create DDS participant");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return participant;
}

}  // namespace

dds::DomainParticipantQos MakeRealtimeUdpQos(const std::string& name,
                                             const std::vector<std::string>& interface_whitelist) {
  dds::DomainParticipantQos qos = BaseQos(name);
  SetUdpDiscovery(qos);
  auto udp = std::make_shared<rtps::UDPv4TransportDescriptor>();
  udp->non_blocking_send = true;
  udp->interfaceWhiteList = interface_whitelist;
  qos.transport().user_transports.push_back(udp);
  return qos;
}

dds::DomainParticipantQos MakeDefaultQos(const std::string& name, uint32_t shm_segment_size,
                                         const std::vector<std::string>& interface_whitelist) {
  dds::DomainParticipantQos qos = BaseQos(name);
  SetUdpDiscovery(qos);
  if (shm_segment_size != 0) {
    auto shm = std::make_shared<rtps::SharedMemTransportDescriptor>();
    shm->segment_size(shm_segment_size);
    qos.transport().user_transports.push_back(shm);
  }
  auto udp = std::make_shared<rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList = interface_whitelist;
  qos.transport().user_transports.push_back(udp);
  return qos;
}

dds::DomainParticipantQos MakeRealtimeTcpQos(const std::string& name, bool is_server,
                                             const std::string& ipv4_address, uint32_t port,
                                             const std::vector<std::string>& interface_whitelist) {
  // A port computed as base port plus pair index must not wrap to a low port.
  if (port > kMaxPortNumber) {
    throw std::invalid_argument("Input param <port> must not exceed 65535");
  }
  dds::DomainParticipantQos qos = BaseQos(name);
  auto& discovery = qos.wire_protocol().builtin.discovery_config;
  discovery.leaseDuration = eprosima::fastrtps::c_TimeInfinite;
  discovery.leaseDuration_announcementperiod = eprosima::fastrtps::Duration_t(5, 0);

  auto tcp = std::make_shared<rtps::TCPv4TransportDescriptor>();
  // Without TCP_NODELAY small samples wait for Nagle's algorithm (tens of ms).
  tcp->enable_tcp_nodelay = true;
  tcp->interfaceWhiteList = interface_whitelist;
  if (is_server) {
    tcp->sendBufferSize = 0;
    tcp->receiveBufferSize = 0;
    tcp->set_WAN_address(ipv4_address);
    tcp->add_listener_port(static_cast<uint16_t>(port));
  } else {
    Locator_t peer;
    peer.kind = LOCATOR_KIND_TCPv4;
    IPLocator::setIPv4(peer, ipv4_address);
    IPLocator::setPhysicalPort(peer, static_cast<uint16_t>(port));
    // The server announces its locators with `ipv4_address` as WAN address.
    // With an initial peer lacking it, Fast DDS 2.9's TCP client sends every
    // message about 12 times over the one connection (about 25 times with
    // security); with the same WAN address, once.
    IPLocator::setWan(peer, ipv4_address);
    // The logical port stays 0 here: Fast DDS then tries the server's first
    // participant numbers; the node aims it at the server's pinned discovery
    // port instead (wan_ports.h).
    qos.wire_protocol().builtin.initialPeersList.push_back(peer);
  }
  qos.transport().user_transports.push_back(tcp);
  return qos;
}

namespace {

uint16_t (*g_tunnel_port_source)() = nullptr;

// The locator of a secured server's participant, as its peer reaches it:
// the peer's end of the tunnel (kWanTunnelLoopback:`port`) with the given
// logical port.
Locator_t TunnelLocator(uint16_t port, uint32_t logical) {
  Locator_t at;
  at.kind = LOCATOR_KIND_TCPv4;
  IPLocator::setIPv4(at, "127.0.0.1");
  IPLocator::setWan(at, kWanTunnelLoopback);
  IPLocator::setPhysicalPort(at, port);
  IPLocator::setLogicalPort(at, static_cast<uint16_t>(logical));
  return at;
}

// The QoS of a secured node's participant and its end of the tunnel: the
// participant's TCP stays on loopback, the tunnel carries it to the peer.
// The server's participant listens on a free port of 127.0.0.1 and announces
// the client's end of the tunnel as its locators (the client's participant
// then sends everything through it, and nothing around it); the client's
// participant has that end as its initial peer.
dds::DomainParticipantQos MakeTunnelledTcpQos(const std::string& name, bool is_server,
                                              const std::string& ipv4_address, uint32_t port,
                                              uint32_t domain_id,
                                              const std::string& keystore,
                                              const std::string& context,
                                              const std::shared_ptr<PrivateNetwork>& network,
                                              const std::shared_ptr<WanListeners>& listeners,
                                              std::unique_ptr<WanTlsTunnel>* tunnel) {
  if (port > kMaxPortNumber) {
    throw std::invalid_argument("Input param <port> must not exceed 65535");
  }
  const std::vector<std::string> loopback{"127.0.0.1"};
  WanTlsTunnel::Settings tls;
  tls.keystore = keystore;
  tls.listen_port = static_cast<uint16_t>(port);
  tls.listeners = listeners;
  tls.log_context = context;
  if (!is_server) {
    dds::DomainParticipantQos qos =
        MakeRealtimeTcpQos(name, false, kWanTunnelLoopback, port, loopback);
    auto& peers = qos.wire_protocol().builtin.initialPeersList;
    peers.clear();
    peers.push_back(TunnelLocator(static_cast<uint16_t>(port), 0));
    PinWanDiscoveryPort(qos, false, static_cast<uint16_t>(port), domain_id);
    tls.role = WanTlsTunnel::Role::kClient;
    tls.target_address = ipv4_address;
    tls.target_port = static_cast<uint16_t>(port);
    *tunnel = std::make_unique<WanTlsTunnel>(tls);
    return qos;
  }
  const uint16_t internal_port =
      g_tunnel_port_source != nullptr ? g_tunnel_port_source() : FreeLoopbackTcpPort();
  dds::DomainParticipantQos qos =
      MakeRealtimeTcpQos(name, true, kWanTunnelLoopback, internal_port, loopback);
  const auto& ports = qos.wire_protocol().port;
  const uint32_t meta = ports.getUnicastPort(domain_id, 0);
  const uint32_t user = ports.portBase + ports.domainIDGain * domain_id + ports.offsetd3;
  if (meta == 0 || meta > 65535 || user > 65535) {
    throw std::invalid_argument("Domain " + std::to_string(domain_id) +
                                " has no TCP logical port for the link");
  }
  qos.wire_protocol().builtin.metatrafficUnicastLocatorList.clear();
  qos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(
      TunnelLocator(static_cast<uint16_t>(port), meta));
  qos.wire_protocol().default_unicast_locator_list.clear();
  qos.wire_protocol().default_unicast_locator_list.push_back(
      TunnelLocator(static_cast<uint16_t>(port), user));
  tls.role = WanTlsTunnel::Role::kServer;
  tls.target_address = "127.0.0.1";
  tls.target_port = internal_port;
  if (network) {
    tls.target_socket = [network](int domain, int type, int protocol) {
      return network->Socket(domain, type, protocol);
    };
  }
  *tunnel = std::make_unique<WanTlsTunnel>(tls);
  return qos;
}

// The network namespace a secured server's participant listens in; nullptr,
// said once in the process, where none can be made.
std::shared_ptr<PrivateNetwork> LinkNetwork(const char* context) {
  std::string why;
  std::shared_ptr<PrivateNetwork> network = PrivateNetwork::Create(&why);
  static std::once_flag said;
  if (!network) {
    std::call_once(said, [&] {
      spdlog::warn("{} The DDS port behind the link's tunnel is guarded only from the moment "
                   "after it opens ({}; it takes root or CAP_SYS_ADMIN): a local process that "
                   "connects to it at that moment can leave the participant unclosable (it "
                   "is then left behind when the link is closed or made anew)",
                   context, why);
    });
  }
  return network;
}

}  // namespace

RealtimeUdpNode::RealtimeUdpNode(const std::string& name, uint32_t domain_id,
                                 const std::vector<std::string>& interface_whitelist)
    : participant_(CreateParticipant(domain_id, MakeRealtimeUdpQos(name, interface_whitelist))) {}

RealtimeUdpNode::~RealtimeUdpNode() { DeleteParticipant(participant_); }

DefaultNode::DefaultNode(const std::string& name, uint32_t shm_segment_size, uint32_t domain_id,
                         const std::vector<std::string>& interface_whitelist)
    : participant_(CreateParticipant(
          domain_id, MakeDefaultQos(name, shm_segment_size, interface_whitelist))) {}

DefaultNode::~DefaultNode() { DeleteParticipant(participant_); }

RealtimeTcpNode::RealtimeTcpNode(const std::string& name, bool is_server,
                                 const std::string& ipv4_address, uint32_t port,
                                 uint32_t domain_id,
                                 const std::vector<std::string>& interface_whitelist)
    : RealtimeTcpNode(name, is_server, ipv4_address, port, domain_id, interface_whitelist,
                      WanKeystoreFromEnvironment()) {}

RealtimeTcpNode::RealtimeTcpNode(const std::string& name, bool is_server,
                                 const std::string& ipv4_address, uint32_t port,
                                 uint32_t domain_id,
                                 const std::vector<std::string>& interface_whitelist,
                                 const std::string& keystore,
                                 std::shared_ptr<WanListeners> listeners)
    : listeners_(std::move(listeners)) {
  static const char* const kContext = "[oxbrin::middleware2::RealtimeTcpNode]";
  if (keystore.empty()) {
    dds::DomainParticipantQos qos =
        MakeRealtimeTcpQos(name, is_server, ipv4_address, port, interface_whitelist);
    PinWanDiscoveryPort(qos, is_server, static_cast<uint16_t>(port), domain_id);
    spdlog::warn("{} The link is unauthenticated and unencrypted: any peer that reaches it is "
                 "accepted. Set {} to a keystore directory to secure it",
                 kContext, kWanKeystoreVariable);
    // Fast DDS only logs a bind that failed: a server whose port another
    // socket holds would never be reached.
    const uint16_t own_port = static_cast<uint16_t>(port);
    const std::vector<uint64_t> before =
        is_server ? OwnListeningSockets(own_port) : std::vector<uint64_t>{};
    participant_ = CreateParticipant(domain_id, qos);
    const std::string taken =
        is_server ? ListenFailure(interface_whitelist, own_port, 1000, before) : "";
    if (!taken.empty()) {
      DeleteParticipant(participant_);
      participant_ = nullptr;
      throw std::runtime_error(std::string(kContext) + " Failed to create DDS participant: " +
                               taken + " (another socket holds the link's port)");
    }
    return;
  }
  CheckWanKeystore(keystore, kContext);
  // The TLS end's listening sockets, made once for the link (kept by the
  // caller across rebuilds): the port is never given up while the link is.
  if (!listeners_ && port <= kMaxPortNumber) {  // (a port above: refused below)
    const std::vector<std::string> addresses =
        !is_server ? std::vector<std::string>{kWanTunnelLoopback}
        : interface_whitelist.empty() ? std::vector<std::string>{"0.0.0.0"}
                                      : interface_whitelist;
    try {
      listeners_ = std::make_shared<WanListeners>(addresses, static_cast<uint16_t>(port));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(kContext) + " TLS tunnel of the link: " + e.what());
    }
  }
  // The tunnel's threads log through spdlog's default logger: it (and the
  // bounded Fast DDS log) is made before they start, not by the participant
  // after them.
  InstallBoundedFastDdsLog();
  // A server's participant listens on a loopback port chosen free a moment
  // before: another socket may take it meanwhile, and Fast DDS then only logs
  // its failure to bind. The port is checked (the tunnel guards it), and the
  // participant made anew on another port when nothing of it listens there.
  // Where the process may, it listens in a network namespace of its own,
  // which no other process reaches, instead (middleware/private_network.h).
  if (is_server && g_tunnel_port_source == nullptr) network_ = LinkNetwork(kContext);
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    dds::DomainParticipantQos qos =
        MakeTunnelledTcpQos(name, is_server, ipv4_address, port, domain_id, keystore, kContext,
                            network_, listeners_, &tunnel_);
    EnableWanSecurity(qos, keystore);
    oversized_before_ = OversizedTcpFrames();
    try {
      if (network_) {
        network_->Run([&] { participant_ = CreateParticipant(domain_id, qos); });
      } else {
        participant_ = CreateParticipant(domain_id, qos);
      }
    } catch (const StuckParticipantError&) {
      tunnel_.reset();
      throw;
    } catch (const std::runtime_error&) {
      // Fast DDS tells no more than "initialization error"; the usual cause is
      // a CA whose keyUsage lacks digitalSignature, which breaks the
      // signatures of the governance and permissions documents.
      tunnel_.reset();
      throw std::runtime_error(
          std::string(kContext) + " Failed to create DDS participant with the keystore " +
          keystore + " (" + kWanKeystoreVariable +
          "): check that the CA certificates' keyUsage includes digitalSignature, that "
          "permissions.p7s grants this certificate's subject domain " +
          std::to_string(domain_id) + ", and `openssl smime -verify -in governance.p7s "
          "-CAfile permissions_ca.cert.pem` in that directory");
    }
    if (!is_server || network_) return;
    std::string why;
    bool guarded = false;
    for (int look = 0; look < 20 && !guarded; ++look) {
      guarded = tunnel_->GuardTarget(&why);
      if (!guarded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (guarded) {
      guarded_after_opening_ = true;
      return;
    }
    DeleteParticipant(participant_);
    participant_ = nullptr;
    tunnel_.reset();
    if (attempt == kAttempts) {
      throw std::runtime_error(std::string(kContext) +
                               " Failed to create DDS participant: its TCP transport did not "
                               "listen on the loopback port of the link's tunnel (" + why +
                               "), " + std::to_string(kAttempts) + " times on as many free ports");
    }
    spdlog::warn("{} The DDS participant did not listen on the loopback port of the link's "
                 "tunnel ({}); making it anew on another port",
                 kContext, why);
  }
}

void SetTunnelPortSourceForTests(uint16_t (*source)()) { g_tunnel_port_source = source; }

WanTunnelFailure RealtimeTcpNode::tunnel_failure(std::string* detail) const {
  if (!tunnel_) {
    if (detail != nullptr) detail->clear();
    return WanTunnelFailure::kNone;
  }
  return tunnel_->last_failure(detail);
}

std::vector<uint64_t> RealtimeTcpNode::carrying_tunnels() const {
  return tunnel_ ? tunnel_->carrying_tunnels() : std::vector<uint64_t>{};
}

RealtimeTcpNode::~RealtimeTcpNode() {
  // A participant guarded only after it opened may have taken a stranger's
  // bytes in that moment: a connection the guard cut, or a frame Fast DDS
  // found oversized since it was made (its receiving thread then never ends,
  // and deleting the participant would wait for it for ever while holding
  // the factory). Such a one is left behind instead, without its tunnel (so
  // without peers); the factory stays free, and the link is made anew on
  // another port.
  const uint64_t cut = guarded_after_opening_ ? tunnel_->cut_strangers() : 0;
  const bool oversized =
      guarded_after_opening_ && OversizedTcpFrames() > oversized_before_;
  if (participant_ == nullptr || (cut == 0 && !oversized)) {
    DeleteParticipant(participant_);
    return;
  }
  tunnel_.reset();
  KeepFactoryToTheEnd();
  ++g_left_behind;
  spdlog::error(
      "[oxbrin::middleware2::RealtimeTcpNode] The link's DDS participant took bytes of a local "
      "connection that was not the link's own, in the moment before its port was guarded "
      "({}): Fast DDS cannot close it, so it is left behind, without peers, until the process "
      "ends ({} so far in this process, each keeping its memory, a few MiB, and its threads); "
      "the link is made anew on another port. Give the site CAP_SYS_ADMIN (or run it "
      "as root) to keep its DDS port out of other processes' reach",
      cut > 0 ? std::to_string(cut) + " connection(s) cut by its guard"
              : std::string("Fast DDS: \"Size of incoming TCP message is bigger than buffer "
                            "capacity\""),
      g_left_behind.load());
}

}  // namespace middleware2
}  // namespace oxbrin
