/*
 * Supplies the parts of a WAN link that do not depend on the sample type: the flags raised about
 * its peers, the count of TCP connections with the peer, and the publisher thread. The discovery
 * callbacks only set atomics, which the link's watch reads from its own thread. The publisher
 * thread repeats tick and a 1 ms sleep until StopThread or the exit hook sets stop_ and joins it.
 */
#include "teleop/client/wan_link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <stdexcept>

#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>
#include <spdlog/spdlog.h>

namespace oxbrin {
namespace qev_client {

void SleepMs(long ms) {
  timespec rest{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time still left in rest, so a retry after a signal does not start the
  // interval anew.
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

void RebuildFailed(const std::string& tag, uint32_t id, const char* what) noexcept {
  try {
    spdlog::error("{} Rebuilding the link failed, ID:{}: {}; trying again later", tag, id, what);
  } catch (...) {
  }
}

void WanPeerListener::on_participant_discovery(
    eprosima::fastdds::dds::DomainParticipant* /*participant*/,
    eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) {
  using Info = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
  if (info.status != Info::DISCOVERED_PARTICIPANT) return;
  // A secured participant announces its identity token (PKI-DH).
  if (!info.info.identity_token_.class_id().empty()) peer_secured_.store(true);
}

void WanPeerListener::onParticipantAuthentication(
    eprosima::fastdds::dds::DomainParticipant* /*participant*/,
    eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) {
  if (info.status == eprosima::fastrtps::rtps::ParticipantAuthenticationInfo::
                         UNAUTHORIZED_PARTICIPANT) {
    auth_failed_.store(true);
  }
}

WanTcpSight LookAtWanTcp(bool is_server, const std::string& ipv4_address, uint32_t port) {
  WanTcpSight sight;
  in_addr peer{};
  // An address that does not parse leaves have_peer false, and a client then counts connections to
  // its port at any address.
  const bool have_peer = !is_server && inet_pton(AF_INET, ipv4_address.c_str(), &peer) == 1;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // "  0: 0100007F:1F90 0100007F:A2C4 01 ..." (addresses as the kernel
    // holds them, ports in hex, then the state).
    // After the state: tx:rx queues, timer, retransmits, uid, timeout, inode.
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long inode = 0;
    // Six is the number of fields kept, as those read with %* do not count. The address is the
    // kernel's raw 32-bit word, so it compares with s_addr without a byte swap.
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                    &local_ip, &local_port, &remote_ip, &remote_port, &state, &inode) != 6) {
      continue;
    }
    constexpr unsigned kEstablished = 0x01, kSynSent = 0x02, kSynRecv = 0x03, kListen = 0x0A;
    // Listening and half-open sockets are not yet a connection; closing ones go on and set only
    // seen.
    if (state == kListen || state == kSynSent || state == kSynRecv) continue;
    const bool ours = is_server ? local_port == port
                                : remote_port == port &&
                                      (!have_peer || remote_ip == peer.s_addr);
    if (!ours) continue;
    sight.seen = true;
    if (state == kEstablished) {
      sight.established = true;
      sight.connections.push_back(inode);
    }
  }
  std::sort(sight.connections.begin(), sight.connections.end());
  return sight;
}

WanTcpSight LookAtWanPeer(const WanLinkSettings& settings, bool secured,
                          std::vector<uint64_t> tunnels) {
  if (!secured) {
    return LookAtWanTcp(settings.is_tcp_server, settings.public_ipv4_address, settings.port);
  }
  WanTcpSight sight;
  std::sort(tunnels.begin(), tunnels.end());
  // Tunnels come without a closing state, so seen equals established here.
  sight.established = !tunnels.empty();
  sight.seen = sight.established;
  sight.connections = std::move(tunnels);
  return sight;
}

WanLinkThread::WanLinkThread()
    : exit_entry_([this] { EndThread(); }, base::exit_hold::Stage::kServices) {}

void WanLinkThread::StartThread(std::function<void()> tick) {
  // A thread started after the exit hook has run would not be stopped by it.
  if (base::exit_hold::exiting()) {
    throw std::logic_error("[oxbrin::qev_client::WanLink] The process is exiting");
  }
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread_ = std::thread([this, tick = std::move(tick), started = std::move(started)]() mutable {
    // The priority of the DDS threads that carry the samples on (wan_link.h
    // says why not the lowest); above the participant's sending thread,
    // which spins while this thread replaces the sample it holds. Refused,
    // the thread keeps its creator's scheduling.
    middleware2::TakeSchedFifo(middleware2::DdsThreadPriority());
    // Signalled after the priority request, so StartThread returns with the scheduling settled.
    started.set_value();
    while (!stop_.load()) {
      tick();
      SleepMs(1);
    }
    spdlog::debug("AsyncPub exit");
  });
  running.wait();
}

void WanLinkThread::StopThread() {
  exit_entry_.Reset();
  EndThread();
}

void WanLinkThread::EndThread() noexcept {
  // stop_ is never set back, so one object runs its thread once. The join waits out the current
  // tick, so tick must not call this itself; a second call finds nothing to join.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qev_client
}  // namespace oxbrin
