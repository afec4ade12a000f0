/*
 * Runs a teleoperation step as periodic scheduler tasks, one per unit, and turns what a step
 * throws into log lines and a halted unit. Start installs the step and the tasks; each tick enters
 * RunStep, which hands an exception to a policy table indexed by its kind, and the rule found
 * there sets the halt, the text and the rate limit. The atomic flags running_ and halted_ carry
 * state between the tasks and the threads that start, stop or query the loop. Stopping can come
 * from the owner, from destruction or from the process exit hook. The argument checks and
 * re-tagging helpers give errors the caller's own tag.
 */
#include "teleop/frame.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "scheduler/scheduler_task.h"
#include "teleop/client/tags.h"
#include "teleop/client/types.h"
#include "teleop/rt/command_limiter.h"
#include "teleop/side.h"

namespace oxbrin {
namespace qev {
namespace frame {

const char* const kNotOperational =
    "One or more robots is not operational, please reinitialize and start again.";
const char* const kModeMismatch = "Control mode mismatch, please reinitialize and start again.";

const rt::VelocityGuard kPairVelocityGuard(kVelocityGuardPercent / 100.0);

void WarnNoLongerAnswers(const char* class_tag, const std::string& serial_number) {
  spdlog::warn("{} Robot [{}] no longer answers: its box has sent no states for a second",
               class_tag, serial_number);
}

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

// Replaces everything up to and including the first ']' with the new tag: "[A] Bad value" under
// "[B]" becomes "[B] Bad value". Text without a ']' is appended whole and with no space between,
// so such a text has to bring its own leading blank.
std::string RetagText(const std::string& tag, const char* what) {
  const char* close = std::strchr(what, ']');
  return tag + (close != nullptr ? close + 1 : what);
}

std::string OpTag(const char* class_tag, const char* op) {
  const std::size_t class_len = std::strlen(class_tag);
  const std::size_t op_len = std::strlen(op);
  // One character more than the text, because WriteOp also writes a terminating zero.
  std::string out(tag::OpLength(class_tag, class_len, op_len) + 1, '\0');
  tag::WriteOp(&out[0], class_tag, class_len, op, op_len);
  out.pop_back();  // the writer's terminating zero
  return out;
}

// Call only from inside a catch handler: the bare throw needs a current exception, and without one
// the process terminates. Types not caught below, and kinds whose bit is missing from set, leave
// unchanged.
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
  // Both bounds are allowed values. The finite test also turns away an infinity that an infinite
  // bound would let through.
  if (!std::isfinite(value) || !(value >= lo && value <= hi)) {
    throw std::invalid_argument(std::string(tag) + " " + text);
  }
}

void CheckAllFinite(const std::string& tag, const char* text, const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) throw std::invalid_argument(tag + " " + text);
  }
}

namespace {

// Held while a ScopedLogLevel changes the global level, and while a line
// that must not be lost is checked against the level and written.
std::mutex& LevelMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

ScopedLogLevel::ScopedLogLevel(spdlog::level::level_enum level, LevelAtExit at_exit) {
  std::lock_guard<std::mutex> lock(LevelMutex());
  // Fixes what the destructor will write back. With kInfo the level in force is not looked at, and
  // the scope ends at info whatever was set before.
  saved_ = at_exit == LevelAtExit::kInfo ? spdlog::level::info : spdlog::get_level();
  spdlog::set_level(level);
}

ScopedLogLevel::~ScopedLogLevel() {
  std::lock_guard<std::mutex> lock(LevelMutex());
  spdlog::set_level(saved_);
}

// Leaves saved_ alone, so the destructor still goes back to the level chosen at construction.
void ScopedLogLevel::Set(spdlog::level::level_enum level) {
  std::lock_guard<std::mutex> lock(LevelMutex());
  spdlog::set_level(level);
}

// The mutex stays held while log runs, so no ScopedLogLevel can change the level between the test
// and the write. For the same reason log must not create a ScopedLogLevel or call this function:
// the mutex is not recursive. Returns false, without calling log, when the level filters the line
// out.
bool LogIfLevelAllows(spdlog::level::level_enum level, const std::function<void()>& log) {
  std::lock_guard<std::mutex> lock(LevelMutex());
  if (!spdlog::default_logger_raw()->should_log(level)) return false;
  log();
  return true;
}

// ---- failing steps ----------------------------------------------------------

namespace {

using Catch = StepFaultRule::Catch;
using Unit = StepFaultRule::Unit;
using What = StepFaultRule::What;
constexpr unsigned char kNoLimit = StepFaultRule::kNoLimit;

// Caught, the pair stopped, what() re-tagged, then `then`; no rate limit.
constexpr StepFaultRule StopPair(const char* then) {
  return {Catch::kCaught, Unit::kHalts, What::kRetagged, then, kNoLimit};
}
// Passed on to the caller.
constexpr StepFaultRule kPassOn{Catch::kPassOn, Unit::kStepsOn, What::kNone, nullptr, kNoLimit};
// Caught, the next tick steps on: the line "<tag> <text>", once a second.
constexpr StepFaultRule StepOn(const char* text) {
  return {Catch::kCaught, Unit::kStepsOn, What::kNone, text, 0};
}
// Caught and the unit halts: what() as `what` says, then `then`, through
// rate limit `limit`.
constexpr StepFaultRule Halt(What what, const char* then, unsigned char limit) {
  return {Catch::kCaught, Unit::kHalts, what, then, limit};
}
// All six kinds use rate limit 0, so an exception of another kind soon after the first adds no
// second line.
constexpr StepFaultPolicy PairGuard(const char* text) {
  return {StepOn(text), StepOn(text), StepOn(text), StepOn(text), StepOn(text), StepOn(text)};
}

constexpr const char* kLanPoorConnection = "Poor connection with robot control box.";
constexpr const char* kWanUnstableConnection =
    "Unstable connection detected with the robot control box.";
constexpr const char* kWanOtherFault = "Exception occurred. Try reinitialize and start again";

// The WAN cycle's rate limits: one per kind it tells apart.
enum : unsigned char { kWanLimitInvalid, kWanLimitLogic, kWanLimitRuntime, kWanLimitOther };

}  // namespace

// Each kind has to be caught here: RunStep is noexcept, so an exception passed on from it would
// terminate the process.
const StepFaultPolicy kLoopStepFaults = {
    Halt(What::kAsIs, qev::rt::kReinitialize, kNoLimit),  // kNonFinite
    Halt(What::kAsIs, nullptr, kNoLimit),                 // kInvalidArgument
    Halt(What::kAsIs, nullptr, kNoLimit),                 // kLogic
    Halt(What::kAsIs, nullptr, kNoLimit),                 // kRuntime
    Halt(What::kAsIs, nullptr, kNoLimit),                 // kException
    Halt(What::kNone, "Unknown exception", kNoLimit),     // kUnknown
};

const StepFaultPolicy kTransparentLanCycleFaults = {
    StopPair(qev::rt::kReinitialize),  // kNonFinite
    StopPair(qev::rt::kReinitialize),  // kInvalidArgument
    StopPair(qev::rt::kReinitialize),  // kLogic
    StopPair(kLanPoorConnection),      // kRuntime
    kPassOn,                           // kException: to the pair's guard
    kPassOn,                           // kUnknown: to the pair's guard
};

// Kinds that name the same limit also silence each other: a logic error just after a non-finite
// one is not logged. The last two kinds print only the fixed text, even where what() is available.
const StepFaultPolicy kTransparentWanCycleFaults = {
    Halt(What::kRetagged, qev::rt::kReinitialize, kWanLimitLogic),     // kNonFinite
    Halt(What::kRetagged, nullptr, kWanLimitInvalid),                  // kInvalidArgument
    Halt(What::kRetagged, qev::rt::kReinitialize, kWanLimitLogic),     // kLogic
    Halt(What::kRetagged, kWanUnstableConnection, kWanLimitRuntime),   // kRuntime
    Halt(What::kNone, kWanOtherFault, kWanLimitOther),                 // kException
    Halt(What::kNone, kWanOtherFault, kWanLimitOther),                 // kUnknown
};

const StepFaultPolicy kTransparentLanPairFaults =
    PairGuard("Exception occurred. Try reinitialize and start again");
const StepFaultPolicy kTransparentWanPairFaults = PairGuard("Exception occurred.");

// Call only from inside a catch handler. The text handed back belongs to the exception being
// handled, so it is valid only until that handler ends; it is null for something that is not a
// std::exception.
StepFault ClassifyStepFault(const char** what) noexcept {
  try {
    // The handlers run from special to general. NonFiniteTargets comes first so that it keeps its
    // own kind whatever it derives from.
    throw;
  } catch (const qev::rt::NonFiniteTargets& e) {
    *what = e.what();
    return StepFault::kNonFinite;
  } catch (const std::invalid_argument& e) {
    *what = e.what();
    return StepFault::kInvalidArgument;
  } catch (const std::logic_error& e) {
    *what = e.what();
    return StepFault::kLogic;
  } catch (const std::runtime_error& e) {
    *what = e.what();
    return StepFault::kRuntime;
  } catch (const std::exception& e) {
    *what = e.what();
    return StepFault::kException;
  } catch (...) {
    *what = nullptr;
    return StepFault::kUnknown;
  }
}

void StepFaults::Report(const StepFaultRule& rule, const char* what, std::int64_t now_ns) noexcept {
  // A report held back by its limit loses both of its lines, not just one.
  if (rule.limit != kNoLimit && !limits_[rule.limit].Allow(now_ns)) return;
  try {
    if (what != nullptr && rule.what == What::kAsIs) spdlog::warn("{}", what);
    if (what != nullptr && rule.what == What::kRetagged) {
      spdlog::warn("{}", RetagText(class_tag_, what));
    }
    // Second line of a report, under the class tag. A rule with kRetagged and a `then` text turns
    // "[X] timeout" into "<tag> timeout" followed by "<tag> <then>".
    if (rule.then != nullptr) spdlog::warn("{} {}", class_tag_, rule.then);
  } catch (...) {
  }
}

TeleopLoop::TeleopLoop(const char* class_tag, std::size_t units, TaskNames names)
    : class_tag_(class_tag),
      units_(units),
      names_(names),
      faults_(class_tag, kLoopStepFaults),
      halted_(new std::atomic<bool>[units == 0 ? 1 : units]),
      exit_entry_([this] { ExitHold(); }) {
  // Before C++20 a default-constructed std::atomic has no defined value, so the flags are written
  // before a task or a query can read them.
  for (std::size_t i = 0; i < units_; ++i) halted_[i].store(false);
}

TeleopLoop::~TeleopLoop() { Release(); }

void TeleopLoop::Start(Step step, const std::function<void()>& before_tasks) {
  if (exit_hold::exiting()) {
    throw std::logic_error(std::string(class_tag_) + " The process is exiting");
  }
  // Created before anything is changed: if this throws, the loop already running goes on
  // untouched.
  auto fresh = std::make_unique<oxbrin::zul::Scheduler>();
  // The previous scheduler's tasks are stopped and joined here, before the
  // step and the unit flags are touched for the new ones.
  running_.store(false);
  scheduler_ = std::move(fresh);
  step_ = std::move(step);
  // Runs while no task exists, so it may touch what the step uses without locking. If it throws,
  // running_ stays false and no task has been added.
  if (before_tasks) before_tasks();
  // A unit halted in the previous run steps again from here.
  for (std::size_t i = 0; i < units_; ++i) halted_[i].store(false);
  for (std::size_t i = 0; i < units_; ++i) {
    const unsigned int idx = static_cast<unsigned int>(i);
    const std::string name =
        names_ == TaskNames::kSingle ? "StepTeleop" : "StepTeleop[" + std::to_string(i) + "]";
    // Unit 0 gets the highest priority and each later unit one less, so unit 2 runs at the maximum
    // minus 2. idx is captured by value because the loop variable is gone when the task runs.
    scheduler_->AddTask([this, idx] { RunStep(idx); }, name, 1,
                        scheduler_->max_priority() - static_cast<int>(i), -1);
  }
  scheduler_->Start();
  // Set last, so a failed start does not leave the loop marked as running.
  running_.store(true);
}

void TeleopLoop::Stop() {
  if (!scheduler_) return;
  running_.store(false);
  // The scheduler object is kept after this; the next Start or Release destroys it.
  scheduler_->Stop();
}

void TeleopLoop::Release() {
  // Has to come first. It waits for a hold that is under way, and afterwards the exit hook can no
  // longer reach this object while its scheduler is destroyed. Since the registry's mutex is held
  // during holds, a hold must not call Release itself.
  exit_entry_.Reset();
  running_.store(false);
  scheduler_.reset();
}

void TeleopLoop::HoldAtExit(std::function<void()> hold) { exit_hold_ = std::move(hold); }

// Works in two stages: the owner's hold, then a plain Stop if the loop still runs. Each has its
// own try block, so tasks are stopped even when the owner's hold throws.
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
    // The leading blank matters: RetagText joins this text directly to the tag.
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

// An index out of range reads as not halted instead of reaching past the array.
bool TeleopLoop::halted(unsigned int idx) const { return idx < units_ && halted_[idx].load(); }

void TeleopLoop::Halt(unsigned int idx) {
  if (idx < units_) halted_[idx].store(true);
}

namespace {
// One observer for all loops in the process; it is told the class tag and unit index to tell them
// apart. Null means none.
std::atomic<StepObserver> g_step_observer{nullptr};
}  // namespace

void SetStepObserver(StepObserver observer) { g_step_observer.store(observer); }

void TeleopLoop::RunStep(unsigned int idx) noexcept {
  // A halted unit's task is still called on each tick but returns here, while the other units go
  // on. Only Start clears the flag.
  if (halted_[idx].load(std::memory_order_acquire)) return;
  const rt::StepTime time = rt::StepTime::ForTick(scheduler::CurrentRunTickNs());
  try {
    // Loaded before the step, so a change made during the step counts from the next tick.
    const StepObserver observer = g_step_observer.load(std::memory_order_acquire);
    step_(idx, time);
    // The time reported runs from the step's now_ns to its return. A step that throws is not
    // reported, and an exception from the observer is handled like one from the step.
    if (observer != nullptr) observer(class_tag_, idx, rt::MonotonicNs() - time.now_ns);
  } catch (...) {
    // Every kind is caught (kLoopStepFaults): nothing leaves the task.
    faults_.Handle(time.now_ns, [&] { halted_[idx].store(true, std::memory_order_release); });
  }
}

// stop_first runs while the loop may still be stepping. If it stops the loop itself, running_ is
// already false and Stop is not called a second time. Errors are logged instead of thrown, which
// lets destructors use this.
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
  // Kept apart from the stop, so the exit line is also written after a stop that failed.
  try {
    LogExit();
  } catch (...) {
  }
}

}  // namespace frame
}  // namespace qev
}  // namespace oxbrin
