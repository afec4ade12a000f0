// Participant configuration of the three node kinds, and opening them on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include "middleware/nodes.h"
#include "middleware/participant_qos.h"
#include "mw_test_util.h"

namespace {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;
using eprosima::fastrtps::rtps::IPLocator;
using oxbrin::middleware2::DefaultNode;
using oxbrin::middleware2::MakeDefaultQos;
using oxbrin::middleware2::MakeRealtimeTcpQos;
using oxbrin::middleware2::MakeRealtimeUdpQos;
using oxbrin::middleware2::RealtimeTcpNode;
using oxbrin::middleware2::RealtimeUdpNode;

// The cast yields null when the descriptor at position i is of another kind, so the ASSERT_TRUE on
// the result checks the transport's type as well as its presence. A position past the end makes
// at() throw std::out_of_range.
template <typename D>
std::shared_ptr<D> Transport(const dds::DomainParticipantQos& qos, size_t i) {
  return std::dynamic_pointer_cast<D>(qos.transport().user_transports.at(i));
}

// Returns a reference into the caller's qos, so pass a named object that outlives the use, not a
// temporary.
const auto& Discovery(const dds::DomainParticipantQos& qos) {
  return qos.wire_protocol().builtin.discovery_config;
}

TEST(ParticipantQos, RealtimeUdpSendsWithoutBlockingAndAnnouncesHundredTimes) {
  const auto qos = MakeRealtimeUdpQos("rt", {"127.0.0.1", "10.0.0.2"});
  EXPECT_EQ(std::string(qos.name().c_str()), "rt");
  EXPECT_FALSE(qos.transport().use_builtin_transports);
  ASSERT_EQ(qos.transport().user_transports.size(), 1u);
  auto udp = Transport<rtps::UDPv4TransportDescriptor>(qos, 0);
  ASSERT_TRUE(udp);
  EXPECT_TRUE(udp->non_blocking_send);
  // Vector equality also fixes the order of the interfaces, not just their presence.
  EXPECT_EQ(udp->interfaceWhiteList, (std::vector<std::string>{"127.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(Discovery(qos).discoveryProtocol,
            eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE);
  EXPECT_EQ(Discovery(qos).initial_announcements.count, 100u);
  // Compared with a freshly built QoS rather than a literal, so the check is that this profile
  // leaves the library's lease duration alone, whatever that value is.
  EXPECT_EQ(Discovery(qos).leaseDuration, dds::DomainParticipantQos().wire_protocol()
                                              .builtin.discovery_config.leaseDuration);
  EXPECT_TRUE(qos.wire_protocol().builtin.initialPeersList.empty());
}

TEST(ParticipantQos, DefaultNodePutsSharedMemoryFirstOnlyWhenSized) {
  const auto udp_only = MakeDefaultQos("d", 0, {"127.0.0.1"});
  ASSERT_EQ(udp_only.transport().user_transports.size(), 1u);
  auto udp = Transport<rtps::UDPv4TransportDescriptor>(udp_only, 0);
  ASSERT_TRUE(udp);
  // Unlike the realtime UDP participant, whose socket drops rather than waits, this one keeps
  // blocking sends.
  EXPECT_FALSE(udp->non_blocking_send);
  EXPECT_EQ(udp->interfaceWhiteList, mwtest::Loopback());

  // The size is in bytes: 2 * 1024 * 1024 = 2097152 must come back unchanged as the segment size.
  // Size 0 above gave one transport; here shared memory takes position 0 and UDP moves to position
  // 1.
  const auto with_shm = MakeDefaultQos("d", 2 * 1024 * 1024, {"127.0.0.1"});
  ASSERT_EQ(with_shm.transport().user_transports.size(), 2u);
  auto shm = Transport<rtps::SharedMemTransportDescriptor>(with_shm, 0);
  ASSERT_TRUE(shm);
  EXPECT_EQ(shm->segment_size(), 2u * 1024 * 1024);
  ASSERT_TRUE(Transport<rtps::UDPv4TransportDescriptor>(with_shm, 1));
  EXPECT_EQ(Discovery(with_shm).initial_announcements.count, 100u);
}

TEST(ParticipantQos, NameIsCutAt255CharactersAndAtNul) {
  EXPECT_EQ(std::string(MakeRealtimeUdpQos(std::string(300, 'n'), {}).name().c_str()),
            std::string(255, 'n'));
  // The explicit length 5 keeps the embedded NUL and the "cd" after it in the std::string; built
  // from the literal alone it would already end at "ab" and test nothing.
  EXPECT_EQ(std::string(MakeRealtimeUdpQos(std::string("ab\0cd", 5), {}).name().c_str()), "ab");
}

TEST(ParticipantQos, EmptyWhitelistStaysEmpty) {
  // Only inspected, never opened: an empty whitelist would use every interface.
  EXPECT_TRUE(Transport<rtps::UDPv4TransportDescriptor>(MakeRealtimeUdpQos("x", {}), 0)
                  ->interfaceWhiteList.empty());
  EXPECT_TRUE(Transport<rtps::TCPv4TransportDescriptor>(
                  MakeRealtimeTcpQos("x", true, "127.0.0.1", 7000, {}), 0)
                  ->interfaceWhiteList.empty());
}

TEST(ParticipantQos, TcpServerListensWithNoDelayAndNeverExpires) {
  const auto qos = MakeRealtimeTcpQos("srv", true, "127.0.0.1", 47001, {"127.0.0.1"});
  ASSERT_EQ(qos.transport().user_transports.size(), 1u);
  auto tcp = Transport<rtps::TCPv4TransportDescriptor>(qos, 0);
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->enable_tcp_nodelay);
  EXPECT_EQ(tcp->listening_ports, (std::vector<uint16_t>{47001}));
  // Zero leaves the choice to Fast DDS, which then takes the buffer sizes from the socket's system
  // defaults.
  EXPECT_EQ(tcp->sendBufferSize, 0u);
  EXPECT_EQ(tcp->receiveBufferSize, 0u);
  EXPECT_EQ(tcp->get_WAN_address(), "127.0.0.1");
  EXPECT_EQ(tcp->interfaceWhiteList, mwtest::Loopback());
  EXPECT_TRUE(qos.wire_protocol().builtin.initialPeersList.empty());
  // With an infinite lease, silence alone does not make remote participants drop this one. The
  // announcement period is still set, to 5 seconds and 0 nanoseconds, and the initial burst is 5
  // announcements against 100 over UDP.
  EXPECT_EQ(Discovery(qos).leaseDuration, eprosima::fastrtps::c_TimeInfinite);
  EXPECT_EQ(Discovery(qos).leaseDuration_announcementperiod, eprosima::fastrtps::Duration_t(5, 0));
  EXPECT_EQ(Discovery(qos).initial_announcements.count, 5u);
}

TEST(ParticipantQos, TcpClientHasOneInitialPeerWithLogicalPortZero) {
  const auto qos = MakeRealtimeTcpQos("cli", false, "127.0.0.1", 47002, {"127.0.0.1"});
  auto tcp = Transport<rtps::TCPv4TransportDescriptor>(qos, 0);
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->enable_tcp_nodelay);
  // A client opens no port of its own; it reaches the server through the initial peer checked
  // below.
  EXPECT_TRUE(tcp->listening_ports.empty());
  const auto& peers = qos.wire_protocol().builtin.initialPeersList;
  // The size must be asserted before begin() is dereferenced, as an empty list has no first
  // element.
  ASSERT_EQ(peers.size(), 1u);
  const auto& peer = *peers.begin();
  EXPECT_EQ(peer.kind, LOCATOR_KIND_TCPv4);
  EXPECT_EQ(IPLocator::toIPv4string(peer), "127.0.0.1");
  // A TCP locator carries two ports: the physical one is the TCP port to connect to, the logical
  // one separates RTPS channels inside that connection.
  EXPECT_EQ(IPLocator::getPhysicalPort(peer), 47002);
  EXPECT_EQ(IPLocator::getLogicalPort(peer), 0);
  // The WAN address the server announces: without it every message of the
  // client crossed the connection about 12 times.
  EXPECT_EQ(IPLocator::toWanstring(peer), "127.0.0.1");
}

TEST(ParticipantQos, PortAboveRangeIsRefusedNotWrapped) {
  // 65536 would otherwise become port 0 and 70000 port 4464.
  for (uint32_t port : {65536u, 70000u, 0xFFFFFFFFu}) {
    // Both roles are tried because the port ends up in different places: the server's listening
    // ports or the client's peer locator.
    for (bool server : {true, false}) {
      EXPECT_THROW(MakeRealtimeTcpQos("x", server, "127.0.0.1", port, {"127.0.0.1"}),
                   std::invalid_argument)
          << port << " server=" << server;
    }
  }
  // The node's constructor must let the same exception through instead of opening a participant.
  EXPECT_THROW(RealtimeTcpNode("x", true, "127.0.0.1", 65536, 3, {"127.0.0.1"}),
               std::invalid_argument);
  // 65535 is the largest 16-bit value, so it marks the accepted side of the limit that 65536
  // crosses.
  EXPECT_NO_THROW(MakeRealtimeTcpQos("x", true, "127.0.0.1", 65535, {"127.0.0.1"}));
}

TEST(Nodes, OpenOnLoopbackWithTheirNamesAndTransports) {
  RealtimeUdpNode rt("oxbrin_mwtest_rt", mwtest::kDomain, mwtest::Loopback());
  DefaultNode def("oxbrin_mwtest_default", 0, mwtest::kDomain, mwtest::Loopback());
  DefaultNode shm("oxbrin_mwtest_shm", 1024 * 1024, mwtest::kDomain, mwtest::Loopback());
  const uint16_t port = mwtest::FreeTcpPort();
  // Server and client share one port number, and the server is opened first so that there is
  // something to connect to. Destruction runs in reverse, so the client goes first.
  RealtimeTcpNode server("oxbrin_mwtest_tcp", true, "127.0.0.1", port, 5, mwtest::Loopback());
  RealtimeTcpNode client("oxbrin_mwtest_tcp", false, "127.0.0.1", port, 5, mwtest::Loopback());

  ASSERT_NE(rt.participant(), nullptr);
  EXPECT_EQ(std::string(rt.participant()->get_qos().name().c_str()), "oxbrin_mwtest_rt");
  EXPECT_EQ(def.participant()->get_qos().transport().user_transports.size(), 1u);
  EXPECT_EQ(shm.participant()->get_qos().transport().user_transports.size(), 2u);
  EXPECT_EQ(rt.participant()->get_domain_id(), static_cast<int>(mwtest::kDomain));
  EXPECT_NE(server.participant(), nullptr);
  EXPECT_NE(client.participant(), nullptr);
}

}  // namespace
