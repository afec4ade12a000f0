#pragma once
// DDS participants: one per kind of traffic. A node opens its participant in
// the constructor and deletes it in the destructor; the typed endpoints
// (FastDDSPublisher, FastDDSSubscriber, FastDDSRpcClient) are created on
// participant() and must be released before the node.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include "middleware/wan_tunnel_failure.h"

namespace oxbrin {
namespace middleware2 {

class PrivateNetwork;
class WanTlsTunnel;
class WanListeners;

// Longest wait of a node's destructor for its participant's deletion. Past it
// (a Fast DDS transport thread that never ends, as a malformed TCP frame can
// leave one) the participant is left behind with an error in the log, the
// process can still exit, and creating a node throws while it is left.
constexpr std::chrono::seconds kParticipantDeletionBound{5};

// Best-effort real-time traffic (states, stream data, motion commands,
// heartbeat) over UDPv4 with non-blocking send.
class RealtimeUdpNode {
 public:
  // Throws std::runtime_error "Failed to create DDS participant".
  RealtimeUdpNode(const std::string& name, uint32_t domain_id,
                  const std::vector<std::string>& interface_whitelist);
  virtual ~RealtimeUdpNode();
  RealtimeUdpNode(const RealtimeUdpNode&) = delete;
  RealtimeUdpNode& operator=(const RealtimeUdpNode&) = delete;

  // The participant; never null on a constructed node. Not owned by callers.
  eprosima::fastdds::dds::DomainParticipant* participant() const { return participant_; }

 private:
  eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
};

// Reliable traffic (request/reply, event log) over UDPv4 with blocking send,
// preceded by a shared-memory transport when shm_segment_size is not 0.
// Over shared memory the first write towards a newly matched reader opens and
// health-checks that reader's port inside the sending call (measured here at
// 0.4-4 ms, against 0.1-0.2 ms over UDP; the library bounds the check by a
// fraction of healthy_check_timeout_ms). Keep synchronous writers of a 1 ms
// loop off shared memory, or write a warm-up sample before the loop starts.
class DefaultNode {
 public:
  // Throws std::runtime_error "Failed to create DDS participant".
  DefaultNode(const std::string& name, uint32_t shm_segment_size, uint32_t domain_id,
              const std::vector<std::string>& interface_whitelist);
  virtual ~DefaultNode();
  DefaultNode(const DefaultNode&) = delete;
  DefaultNode& operator=(const DefaultNode&) = delete;

  eprosima::fastdds::dds::DomainParticipant* participant() const { return participant_; }

 private:
  eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
};

// The link between two sites over TCPv4 (TCP_NODELAY on): a server listening
// on `port` and announcing `ipv4_address` as its WAN address, or a client with
// the server at `ipv4_address`:`port` (and that WAN address) as its one
// initial peer. Each sample crosses the connection once. The server's
// discovery port does not depend on how many participants its process made
// before (middleware/wan_ports.h).
// Secured when the environment variable OXBRIN_QEV_KEYSTORE names a keystore
// directory (see middleware/wan_security.h): authentication, encryption and
// access control; a peer without a certificate of the same CA never matches.
// A secured node's Fast DDS transport stays on loopback and the sites'
// bytes cross the network through a TLS tunnel with the keystore's
// certificates (middleware/wan_tls_tunnel.h): the server's tunnel listens on
// `port` (on each whitelisted interface, or on all when the whitelist is
// empty) and its participant on a free port of 127.0.0.1 in a network
// namespace of its own, which only the tunnel's connections to it share
// (middleware/private_network.h); where the process may not make one (it
// takes root or CAP_SYS_ADMIN), in the process's own namespace, guarded from
// the moment after it opens so that only the tunnel's own connections reach
// it (a warning says so once); a participant that took bytes of another
// connection in that moment (one the guard cut, or a frame Fast DDS found
// oversized) cannot be deleted, so the node's destructor leaves it behind,
// without its tunnel, to the process's end (an error says so) and returns at
// once, and a node made anew for the link listens on another port; the
// client's tunnel takes its
// participant's connection on kWanTunnelLoopback:`port`, and no connection
// of another process. Bytes from a peer without a certificate of the
// keystore's CA, or from another local process, never reach Fast DDS.
// Without the variable the link is open to any peer that reaches it, and the
// constructor logs one warning saying so.
// A server whose port is taken (another socket listens on it) is refused in
// both modes: "cannot listen on <address>:<port>: <reason>".
class RealtimeTcpNode {
 public:
  // Throws std::invalid_argument when port is above 65535,
  // std::runtime_error "Failed to create DDS participant", and, with a
  // keystore, std::runtime_error naming a missing or bad keystore file or
  // explaining a secured participant that could not be created.
  RealtimeTcpNode(const std::string& name, bool is_server, const std::string& ipv4_address,
                  uint32_t port, uint32_t domain_id,
                  const std::vector<std::string>& interface_whitelist);
  // The same with the keystore directory given (empty: open) instead of read
  // from OXBRIN_QEV_KEYSTORE, e.g. to make a link anew as it was first made;
  // a secured node made anew for the same link takes the listening sockets
  // of the one before (its listeners()), so that the port is never given up.
  RealtimeTcpNode(const std::string& name, bool is_server, const std::string& ipv4_address,
                  uint32_t port, uint32_t domain_id,
                  const std::vector<std::string>& interface_whitelist,
                  const std::string& keystore,
                  std::shared_ptr<WanListeners> listeners = nullptr);
  virtual ~RealtimeTcpNode();
  RealtimeTcpNode(const RealtimeTcpNode&) = delete;
  RealtimeTcpNode& operator=(const RealtimeTcpNode&) = delete;

  eprosima::fastdds::dds::DomainParticipant* participant() const { return participant_; }

  // A secured link: why its tunnel's last connection to the peer did not
  // come up (e.g. the server site refused or dropped it before the
  // handshake ended, or a certificate was not accepted), with the detail;
  // kNone for an open link, or once a connection came up.
  WanTunnelFailure tunnel_failure(std::string* detail = nullptr) const;
  // A secured link: its TLS end's listening sockets (nullptr for an open one).
  std::shared_ptr<WanListeners> listeners() const { return listeners_; }
  // A secured link: the authenticated tunnels that carry its bytes now, each
  // by an id of its own (WanTlsTunnel::carrying_tunnels); none for an open one.
  std::vector<uint64_t> carrying_tunnels() const;

 private:
  std::shared_ptr<PrivateNetwork> network_;  // the server's participant's, or none
  std::shared_ptr<WanListeners> listeners_;  // outlive the tunnel
  std::unique_ptr<WanTlsTunnel> tunnel_;     // outlives the participant
  eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
  // A secured server's participant in the process's own network namespace,
  // guarded from the moment after it opened (see the destructor).
  bool guarded_after_opening_ = false;
  uint64_t oversized_before_ = 0;  // OversizedTcpFrames() before it was made
};

// Tests only: where a secured server node takes the loopback port of its
// participant (nullptr, the default: FreeLoopbackTcpPort), e.g. a port
// another socket holds, as one may take it between the choice and Fast
// DDS's bind. While it is set, the participant listens in the process's own
// network namespace, as where no namespace of its own can be made. Set
// while no node is being made.
void SetTunnelPortSourceForTests(uint16_t (*source)());

}  // namespace middleware2
}  // namespace oxbrin
