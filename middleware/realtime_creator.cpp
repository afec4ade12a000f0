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

int RealtimeSenderPriority() { return DdsThreadPriority() - 1; }

bool TakeSchedFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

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

namespace {

// On a creator that runs SCHED_FIFO: create under policy and param, then
// SCHED_FIFO back (also when create throws).
void RunSwitched(const std::function<void()>& create, int policy, const sched_param& param) {
  int own_policy = SCHED_OTHER;
  sched_param own{};
  pthread_getschedparam(pthread_self(), &own_policy, &own);
  pthread_setschedparam(pthread_self(), policy, &param);
  struct Restore {
    int policy;
    sched_param param;
    ~Restore() { pthread_setschedparam(pthread_self(), policy, &param); }
  } restore{own_policy, own};
  create();
}

}  // namespace

void RunWithCallerScheduling(const std::function<void()>& create) {
  if (!inherited.realtime) {
    create();
    return;
  }
  RunSwitched(create, inherited.policy, inherited.param);
}

void RunWithRealtimeSenderScheduling(const std::function<void()>& create) {
  if (!inherited.realtime) {
    create();
    return;
  }
  sched_param param{};
  param.sched_priority = RealtimeSenderPriority();
  RunSwitched(create, SCHED_FIFO, param);
}

}  // namespace middleware2
}  // namespace oxbrin
