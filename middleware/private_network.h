#pragma once
// A network namespace of this process's own, with only its loopback
// interface, brought up: a secured server site's participant listens there,
// where no other process (another user's among them) can reach its port at
// any moment, and the site's TLS tunnel, which alone connects to it, makes
// its sockets to that port there too.
//
// A thread that enters the namespace makes its sockets in it, and the threads
// it starts are in it as well: Fast DDS's TCP transport opens its listening
// socket on the thread that creates the participant, and its accepting and
// receiving threads are started from there; so a participant created by
// Run() has all of them inside. Sockets stay in the namespace they were made
// in, whichever thread later uses them. Making a namespace takes
// CAP_SYS_ADMIN (root has it).

#include <functional>
#include <memory>
#include <string>

namespace oxbrin {
namespace middleware2 {

// Brings the loopback interface of the calling thread's network namespace
// up; false (errno set) when it cannot.
bool BringLoopbackUp();

class PrivateNetwork {
 public:
  // A new namespace; nullptr, with `why`, where the process may not make one
  // or its loopback interface cannot be brought up.
  static std::unique_ptr<PrivateNetwork> Create(std::string* why);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Runs `f` on a new thread inside the namespace, waits for it and rethrows
  // what it threw. The thread inherits the caller's scheduling. Throws
  // std::runtime_error when the thread cannot enter the namespace.
  void Run(const std::function<void()>& f) const;

  // socket(2) inside the namespace, from the calling thread (which enters it
  // for the call and goes back); -1 with errno set when it fails.
  int Socket(int domain, int type, int protocol) const;

 private:
  explicit PrivateNetwork(int fd) : fd_(fd) {}
  int fd_;  // the namespace, kept alive by this descriptor
};

}  // namespace middleware2
}  // namespace oxbrin
