/*
 * Keeps a network namespace alive through an open descriptor and lets threads enter it. setns and
 * unshare change only the thread that calls them, so Create and Run do their work on a throwaway
 * thread and hand results back through captured locals, read after join. Socket instead moves the
 * calling thread in and out again around one socket call.
 */
#include "middleware/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace oxbrin {
namespace middleware2 {

namespace {

// Goes through thread-self because /proc/self would name the main thread's namespace, not that of
// the calling thread.
constexpr const char* kThreadNamespace = "/proc/thread-self/ns/net";

}  // namespace

bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // The flags were read first, so the interface's other flags are written back as they were.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // close may overwrite errno, which Create turns into its message.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

std::unique_ptr<PrivateNetwork> PrivateNetwork::Create(std::string* why) {
  // Made on a thread of its own, which ends afterwards: the caller's thread
  // stays where it was.
  int fd = -1;
  std::string error;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!BringLoopbackUp()) {
      error = std::string("cannot bring up the loopback interface of a new network "
                          "namespace: ") + std::strerror(errno);
      return;
    }
    // This descriptor keeps the namespace in existence once the maker thread, its only member, has
    // ended.
    fd = ::open(kThreadNamespace, O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = std::string("cannot open ") + kThreadNamespace + ": " + std::strerror(errno);
  });
  maker.join();
  if (fd < 0) {
    if (why != nullptr) *why = error;
    return nullptr;
  }
  return std::unique_ptr<PrivateNetwork>(new PrivateNetwork(fd));
}

PrivateNetwork::~PrivateNetwork() { ::close(fd_); }

void PrivateNetwork::Run(const std::function<void()>& f) const {
  // An exception leaving a thread's function would end the process, so it is carried over the join
  // and rethrown on the caller's thread.
  std::exception_ptr error;
  std::thread inside([&] {
    try {
      if (::setns(fd_, CLONE_NEWNET) != 0) {
        throw std::runtime_error(std::string("cannot enter the link's network namespace: ") +
                                 std::strerror(errno));
      }
      f();
    } catch (...) {
      error = std::current_exception();
    }
  });
  inside.join();
  if (error) std::rethrow_exception(error);
}

int PrivateNetwork::Socket(int domain, int type, int protocol) const {
  // The way back is opened before entering: if this fails, the thread has not moved yet.
  const int home = ::open(kThreadNamespace, O_RDONLY | O_CLOEXEC);
  if (home < 0) return -1;
  if (::setns(fd_, CLONE_NEWNET) != 0) {
    const int saved = errno;
    ::close(home);
    errno = saved;
    return -1;
  }
  const int fd = ::socket(domain, type, protocol);
  const int saved = errno;
  // Going back takes the privilege that entering just took; should it fail
  // all the same, the thread stays inside, where its later sockets (the
  // tunnel's to the participant) belong anyway.
  ::setns(home, CLONE_NEWNET);
  ::close(home);
  errno = saved;
  return fd;
}

}  // namespace middleware2
}  // namespace oxbrin
