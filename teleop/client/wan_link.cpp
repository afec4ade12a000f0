#include "teleop/client/wan_link.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <stdexcept>

#include <spdlog/spdlog.h>

namespace oxbrin {
namespace qev_client {

void SleepMs(long ms) {
  timespec rest{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

WanLinkThread::WanLinkThread()
    : exit_entry_([this] { EndThread(); }, base::exit_hold::Stage::kServices) {}

void WanLinkThread::StartThread(std::function<void()> tick) {
  if (base::exit_hold::exiting()) {
    throw std::logic_error("[oxbrin::qev_client::WanLink] The process is exiting");
  }
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread_ = std::thread([this, tick = std::move(tick), started = std::move(started)]() mutable {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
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
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qev_client
}  // namespace oxbrin
