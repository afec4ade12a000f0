#pragma once
// Helpers shared by the middleware tests: loopback only, unique topic names,
// free TCP ports, polling with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mwtest {

// Every participant in the tests is limited to loopback.
inline const std::vector<std::string>& Loopback() {
  static const std::vector<std::string> kLoopback{"127.0.0.1"};
  return kLoopback;
}

// DDS domain of the middleware tests (topics are unique per test and process).
constexpr uint32_t kDomain = 77;

// A topic text no other test or process uses.
inline std::string UniqueTopic(const std::string& name) {
  return "oxbrin_mwtest/p" + std::to_string(::getpid()) + "/" + name;
}

// Binds the socket `fd` to 127.0.0.1 on a port the kernel picks; that port,
// or 0 when the bind fails.
inline uint16_t BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// A TCP port that was free on 127.0.0.1 a moment ago, and that this process
// was not given before (the kernel may hand one port out again once its
// socket is closed, and a test often asks for several in a row).
inline uint16_t FreeTcpPort() {
  static std::mutex mu;
  static std::set<uint16_t> given;
  std::lock_guard<std::mutex> lock(mu);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const uint16_t port = BindLoopback(fd);
    ::close(fd);
    if (port != 0 && given.insert(port).second) return port;
  }
  throw std::runtime_error("no free loopback TCP port");
}

// Polls pred every 5 ms until it holds or timeout_s passed; returns its last value.
inline bool WaitFor(const std::function<bool()>& pred, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace mwtest
