#pragma once
// Helpers of the tests of the link between sites: temporary keystores made by
// scripts/make_keystore.sh, the keystore variable set for a scope, the
// bytes a process has sent on its TCP connections to a port, and idle
// connections kept open against a port.

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "middleware/wan_security.h"

namespace wantest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/oxbrin_wan_XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command quietly; true when it exits 0.
inline bool Run(const std::string& command) {
  return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0;
}

// Makes a keystore with its own CA and one directory per site (see the script).
inline void MakeKeystore(const std::string& keystore, const std::vector<std::string>& sites) {
  std::string command = std::string("bash ") + OXBRIN_MAKE_KEYSTORE + " '" + keystore + "'";
  for (const auto& s : sites) command += " " + s;
  if (!Run(command)) throw std::runtime_error("make_keystore.sh failed: " + command);
}

// Sets OXBRIN_QEV_KEYSTORE (or unsets it for an empty dir) for a scope.
// Change it only while no participant of the process is alive.
class KeystoreVariable {
 public:
  explicit KeystoreVariable(const std::string& dir) {
    if (dir.empty()) {
      ::unsetenv(oxbrin::middleware2::kWanKeystoreVariable);
    } else {
      ::setenv(oxbrin::middleware2::kWanKeystoreVariable, dir.c_str(), 1);
    }
  }
  ~KeystoreVariable() { ::unsetenv(oxbrin::middleware2::kWanKeystoreVariable); }
  KeystoreVariable(const KeystoreVariable&) = delete;
  KeystoreVariable& operator=(const KeystoreVariable&) = delete;
};

// Starts `args` (args[0] the program's path) with this process's environment,
// OXBRIN_QEV_KEYSTORE set to `keystore` (unset when empty); its pid, or -1.
inline pid_t SpawnWithKeystore(std::vector<std::string> args, const std::string& keystore) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  const std::string prefix = std::string(oxbrin::middleware2::kWanKeystoreVariable) + "=";
  for (char** e = ::environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind(prefix, 0) != 0) env.emplace_back(*e);
  }
  if (!keystore.empty()) env.push_back(prefix + keystore);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// Bytes this process has sent on its TCP connections towards 127.0.0.1:`port`
// (to_port: connections whose peer is the port, i.e. the client's) and from it
// (from_port: connections accepted on the port, i.e. the server's): the
// link's network leg in these tests. A secured client's participant reaches
// its own end of the TLS tunnel on the same port at another loopback address;
// that leg never leaves the machine and is not counted.
struct TcpBytes {
  uint64_t to_port = 0;
  uint64_t from_port = 0;
  int connections_to_port = 0;
};

inline TcpBytes TcpBytesSent(uint16_t port) {
  TcpBytes bytes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return bytes;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in self{}, peer{};
    socklen_t self_len = sizeof(self), peer_len = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        self.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    tcp_info info{};
    socklen_t info_len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) continue;
    const in_addr_t link = htonl(INADDR_LOOPBACK);
    if (ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == link) {
      bytes.to_port += info.tcpi_bytes_sent;
      ++bytes.connections_to_port;
    }
    if (ntohs(self.sin_port) == port && self.sin_addr.s_addr == link) {
      bytes.from_port += info.tcpi_bytes_sent;
    }
  }
  ::closedir(dir);
  return bytes;
}

// A connection from `source` (a loopback address) to 127.0.0.1:port; -1
// when it cannot be made.
inline int ConnectFrom(const std::string& source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `body` in a child process (as user nobody when this one is root):
// its exit status, or -1.
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// `count` idle connections from `source` kept open against a port, each
// made anew as soon as the far end closes it: connections that never start
// a handshake.
class IdleFlood {
 public:
  IdleFlood(const std::string& source, uint16_t port, int count)
      : thread_([this, source, port, count] {
          std::vector<int> fds(static_cast<size_t>(count), -1);
          while (!stop_) {
            for (int& fd : fds) {
              if (fd < 0) {
                fd = ConnectFrom(source, port);
                if (fd >= 0) ++connects_;
              }
            }
            std::vector<pollfd> p;
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
              char b;
              if (p[i].revents != 0 && ::recv(fds[i], &b, 1, MSG_DONTWAIT) <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
              }
            }
          }
          for (int fd : fds) {
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  // Connections made so far.
  uint64_t connects() const { return connects_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connects_{0};
  std::thread thread_;
};

}  // namespace wantest
