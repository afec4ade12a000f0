#include "teleop/frame.h"
#include "teleop/side.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "scheduler/scheduler_task.h"
#include "teleop/client/types.h"
#include "teleop/rt/command_limiter.h"

namespace oxbrin {
namespace qev {
namespace frame {

const char* const kNotOperational =
    "One or more robots is not operational, please reinitialize and start again.";
const char* const kModeMismatch = "Control mode mismatch, please reinitialize and start again.";

const rt::VelocityGuard kPairVelocityGuard(kVelocityGuardPercent / 100.0);

void WarnVelocityGuard(const char* class_tag, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    spdlog::warn(
        "{} One or more joints exceeded {}% of joint velocity limit, a re-activation is required "
        "to resume the teleoperation",
        class_tag, kVelocityGuardPercent);
  }
}

void LogBanner() { spdlog::info("| | | | | | | | Oxbrin QEV {} | | | | | | | |", kVersion); }

void LogExit() { spdlog::info(">>>>> Oxbrin QEV exited <<<<<"); }

std::string RetagText(const std::string& tag, const char* what) {
  const char* close = std::strchr(what, ']');
  return tag + (close != nullptr ? close + 1 : what);
}

std::string OpTag(const char* class_tag, const char* op) {
  std::string tag(class_tag);
  if (!tag.empty() && tag.back() == ']') tag.pop_back();
  return tag + "::" + op + "]";
}

void RethrowRetagged(const std::string& tag, unsigned set) {
  try {
    throw;
  } catch (const std::invalid_argument& e) {
    if (set & kRetagInvalidArgument) throw std::invalid_argument(RetagText(tag, e.what()));
    if (set & kRetagLogic) throw std::logic_error(RetagText(tag, e.what()));
    throw;
  } catch (const std::logic_error& e) {
    if (set & kRetagLogic) throw std::logic_error(RetagText(tag, e.what()));
    throw;
  } catch (const std::runtime_error& e) {
    if (set & kRetagRuntime) throw std::runtime_error(RetagText(tag, e.what()));
    throw;
  }
}

void CheckIndex(const char* tag, unsigned int idx, std::size_t count) {
  if (idx >= count) {
    throw std::invalid_argument(std::string(tag) +
                                " Input parameter [idx] is outside the valid range");
  }
}

void CheckRange(const char* tag, const char* text, double value, double lo, double hi) {
  if (!std::isfinite(value) || !(value >= lo && value <= hi)) {
    throw std::invalid_argument(std::string(tag) + " " + text);
  }
}

void CheckAllFinite(const std::string& tag, const char* text, const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) throw std::invalid_argument(tag + " " + text);
  }
}

ScopedLogLevel::ScopedLogLevel(spdlog::level::level_enum level) : saved_(spdlog::get_level()) {
  spdlog::set_level(level);
}

ScopedLogLevel::ScopedLogLevel(spdlog::level::level_enum level,
                               spdlog::level::level_enum on_exit)
    : saved_(on_exit) {
  spdlog::set_level(level);
}

ScopedLogLevel::~ScopedLogLevel() { spdlog::set_level(saved_); }

void ScopedLogLevel::Set(spdlog::level::level_enum level) { spdlog::set_level(level); }

TeleopLoop::TeleopLoop(const char* class_tag, std::size_t units, TaskNames names)
    : class_tag_(class_tag),
      units_(units),
      names_(names),
      halted_(new std::atomic<bool>[units == 0 ? 1 : units]),
      exit_entry_([this] { ExitHold(); }) {
  for (std::size_t i = 0; i < units_; ++i) halted_[i].store(false);
}

TeleopLoop::~TeleopLoop() { Release(); }

void TeleopLoop::Start(Step step, const std::function<void()>& before_tasks) {
  if (exit_hold::exiting()) {
    throw std::logic_error(std::string(class_tag_) + " The process is exiting");
  }
  auto fresh = std::make_unique<oxbrin::zul::Scheduler>();
  // The previous scheduler's tasks are stopped and joined here, before the
  // step and the unit flags are touched for the new ones.
  running_.store(false);
  scheduler_ = std::move(fresh);
  step_ = std::move(step);
  if (before_tasks) before_tasks();
  for (std::size_t i = 0; i < units_; ++i) halted_[i].store(false);
  for (std::size_t i = 0; i < units_; ++i) {
    const unsigned int idx = static_cast<unsigned int>(i);
    const std::string name =
        names_ == TaskNames::kSingle ? "StepTeleop" : "StepTeleop[" + std::to_string(i) + "]";
    scheduler_->AddTask([this, idx] { RunStep(idx); }, name, 1,
                        scheduler_->max_priority() - static_cast<int>(i), -1);
  }
  scheduler_->Start();
  running_.store(true);
}

void TeleopLoop::Stop() {
  if (!scheduler_) return;
  running_.store(false);
  scheduler_->Stop();
}

void TeleopLoop::Release() {
  exit_entry_.Reset();
  running_.store(false);
  scheduler_.reset();
}

void TeleopLoop::HoldAtExit(std::function<void()> hold) { exit_hold_ = std::move(hold); }

void TeleopLoop::ExitHold() noexcept {
  if (!scheduler_ || !running_.load()) return;
  auto log = [this](const char* what) {
    try {
      spdlog::error("{}", RetagText(class_tag_, what));
    } catch (...) {
    }
  };
  try {
    if (exit_hold_) exit_hold_();
  } catch (const std::exception& e) {
    log(e.what());
  } catch (...) {
    log(" Unknown exception");
  }
  try {
    if (scheduler_ && running_.load()) Stop();
  } catch (const std::exception& e) {
    log(e.what());
  } catch (...) {
    log(" Unknown exception");
  }
}

bool TeleopLoop::halted(unsigned int idx) const { return idx < units_ && halted_[idx].load(); }

void TeleopLoop::Halt(unsigned int idx) {
  if (idx < units_) halted_[idx].store(true);
}

namespace {
std::atomic<StepObserver> g_step_observer{nullptr};
}  // namespace

void SetStepObserver(StepObserver observer) { g_step_observer.store(observer); }

void TeleopLoop::RunStep(unsigned int idx) noexcept {
  if (halted_[idx].load(std::memory_order_acquire)) return;
  try {
    const rt::StepTime time = rt::StepTime::ForTick(scheduler::CurrentRunTickNs());
    const StepObserver observer = g_step_observer.load(std::memory_order_acquire);
    if (observer == nullptr) {
      step_(idx, time);
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      step_(idx, time);
      const auto t1 = std::chrono::steady_clock::now();
      observer(class_tag_, idx,
               std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
  } catch (const qev::rt::NonFiniteTargets& e) {
    // A run of non-finite targets ends the unit as it ends a transparent pair.
    halted_[idx].store(true, std::memory_order_release);
    try {
      spdlog::warn("{}", e.what());
      spdlog::warn("{} {}", class_tag_, qev::rt::kReinitialize);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    halted_[idx].store(true, std::memory_order_release);
    try {
      spdlog::warn("{}", e.what());
    } catch (...) {
    }
  } catch (...) {
    halted_[idx].store(true, std::memory_order_release);
    try {
      spdlog::warn("{} Unknown exception", class_tag_);
    } catch (...) {
    }
  }
}

void ShutDown(const char* class_tag, TeleopLoop& loop,
              const std::function<void()>& stop_first) noexcept {
  try {
    if (stop_first) stop_first();
    if (loop.scheduler_ && loop.running_.load()) loop.Stop();
  } catch (const std::exception& e) {
    try {
      spdlog::error("{}", RetagText(class_tag, e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      spdlog::error("{} Unknown exception", class_tag);
    } catch (...) {
    }
  }
  try {
    LogExit();
  } catch (...) {
  }
}

}  // namespace frame
}  // namespace qev
}  // namespace oxbrin
