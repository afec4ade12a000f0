#pragma once
// Helpers of the WAN link tests: free loopback ports and the network
// settings of the two sites of one link on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "mw_test_util.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace test {

// Why a test that judges a secured link's 1 kHz streams by their pace ends
// as skipped here, or empty where it runs. Under ASan a secured link takes
// every allocation's stack with the full unwinder (KEYSTORE in
// cmake/Oxbrin.cmake), inside Fast DDS's security and the tunnel on each
// sample: on a loaded machine it carries the two 1 kHz streams slower than
// they are sent, and samples queue in its sockets for seconds.
inline const char* WhySecuredStreamsArePaceless() {
#if defined(__SANITIZE_ADDRESS__)
  return "speed-dependent (a secured link's 1 kHz streams): under ASan with full allocation "
         "stacks the secured link falls seconds behind them on a loaded machine; checked in "
         "the optimised build and under TSan";
#else
  return "";
#endif
}

// Calls `op` (::bind or ::connect) with 127.0.0.1:`port` on a fresh TCP
// socket, then closes it; whether the call succeeded.
inline bool OnLoopbackSocket(uint16_t port, int (*op)(int, const sockaddr*, socklen_t)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = op(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Whether a TCP listener could bind `port` on 127.0.0.1 a moment ago.
inline bool TcpPortFree(uint16_t port) { return OnLoopbackSocket(port, ::bind); }

// Opens a TCP connection to 127.0.0.1:`port` and closes it at once; whether
// something accepted it.
inline bool ConnectAndClose(uint16_t port) { return OnLoopbackSocket(port, ::connect); }

// A port p with p .. p + count - 1 free on 127.0.0.1 (for pair indexes).
inline uint16_t FreeTcpPorts(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t p = mwtest::FreeTcpPort();
    if (p + count > 65536) continue;
    bool all = true;
    for (int i = 1; i < count && all; ++i) all = TcpPortFree(static_cast<uint16_t>(p + i));
    if (all) return p;
  }
  throw std::runtime_error("no free loopback TCP ports");
}

// The settings of one site of a link on 127.0.0.1 (both whitelists loopback).
inline qev::NetworkCfg LoopbackSite(bool is_server, uint32_t port) {
  qev::NetworkCfg cfg{};
  cfg.is_tcp_server = is_server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

}  // namespace test
}  // namespace oxbrin
