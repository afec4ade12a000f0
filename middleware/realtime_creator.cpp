#include "middleware/realtime_creator.h"

#include <pthread.h>
#include <sched.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>
#include <thread>

namespace oxbrin {
namespace middleware2 {

namespace {

// The scheduling a creator thread inherited, while it runs SCHED_FIFO.
struct Inherited {
  bool realtime = false;
  int policy = SCHED_OTHER;
  sched_param param{};
};
thread_local Inherited inherited;

}  // namespace

int DdsThreadPriority() { return sched_get_priority_max(SCHED_FIFO) / 2; }

bool RunOnRealtimeCreator(const std::function<void()>& create, int priority, const char* tag) {
  bool realtime = false;
  std::exception_ptr error;
  // A thread of std::thread inherits the creator's policy and priority;
  // changing its own leaves the caller's as it was.
  std::thread creator([&]() {
    Inherited caller;
    pthread_getschedparam(pthread_self(), &caller.policy, &caller.param);
    sched_param param{};
    param.sched_priority = priority;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    realtime = rc == 0;
    caller.realtime = realtime;
    inherited = caller;
    if (!realtime) {
      spdlog::info(
          "{} Real-time scheduling is not allowed ({}): the DDS threads run with the caller's "
          "scheduling",
          tag, std::strerror(rc));
    }
    try {
      create();
    } catch (...) {
      error = std::current_exception();
    }
  });
  creator.join();
  if (error) std::rethrow_exception(error);
  return realtime;
}

void RunWithCallerScheduling(const std::function<void()>& create) {
  if (!inherited.realtime) {
    create();
    return;
  }
  int policy = SCHED_OTHER;
  sched_param realtime{};
  pthread_getschedparam(pthread_self(), &policy, &realtime);
  pthread_setschedparam(pthread_self(), inherited.policy, &inherited.param);
  struct Restore {
    int policy;
    sched_param param;
    ~Restore() { pthread_setschedparam(pthread_self(), policy, &param); }
  } restore{policy, realtime};
  create();
}

}  // namespace middleware2
}  // namespace oxbrin
