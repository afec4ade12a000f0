#pragma once
// The pieces every teleoperation class is built from: the start-up banner and
// the exit line, re-tagging of lower-layer errors, the index check, a scoped
// global log level, the 1 ms loop (one scheduler per object, one task per
// unit, each task guarded by the failing-step policy) and the destruction
// steps.
//
// The classes do not use them one by one: the joint, Cartesian and device
// classes are built on frame::RobotUnits (side.h) and the transparent ones on
// frame::TransparentPairs (transparent_frame.h), which put these pieces
// together in the order every class follows.

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "scheduler/scheduler.h"
#include "teleop/exit_hold.h"
#include "teleop/rt/rate_limit.h"
#include "teleop/rt/step_time.h"

namespace oxbrin {
namespace qev {
namespace frame {

// The failing-step texts after the class's tag (and a blank).
extern const char* const kNotOperational;  // "One or more robots is not operational, ..."
extern const char* const kModeMismatch;    // "Control mode mismatch, ..."

// Logs at info the start-up banner with the kit's version.
void LogBanner();
// Logs at info the exit line.
void LogExit();

// `tag` followed by the text of `what` after its first "]" (the blank after
// the old tag stays); a text without "]" follows `tag` whole, without a blank.
std::string RetagText(const std::string& tag, const char* what);

// The context tag of operation `op` of a class: "[oxbrin::qev::Foo]" and
// "Init" give "[oxbrin::qev::Foo::Init]".
std::string OpTag(const char* class_tag, const char* op);

// Which exception types a re-tagging operation catches; others pass unchanged.
enum RetagSet : unsigned {
  kRetagInvalidArgument = 1u,
  kRetagLogic = 2u,
  kRetagRuntime = 4u,
  kRetagAll = 7u,
};

// Inside a catch block: rethrows the exception being handled, re-tagged as
// Retagged below does.
[[noreturn]] void RethrowRetagged(const std::string& tag, unsigned set = kRetagAll);

// Runs `fn` and re-tags what it throws: std::invalid_argument, std::logic_error
// (any derived type not caught before) and std::runtime_error (any derived
// type) come out as that plain type with RetagText(tag, what()). A
// std::invalid_argument outside `set` is still caught as a std::logic_error
// when `set` holds kRetagLogic. Returns what `fn` returns.
template <typename Fn>
auto Retagged(const std::string& tag, Fn&& fn, unsigned set = kRetagAll)
    -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    RethrowRetagged(tag, set);
  }
}

// Throws std::invalid_argument "<tag> Input parameter [idx] is outside the
// valid range" unless idx < count.
void CheckIndex(const char* tag, unsigned int idx, std::size_t count);

// Throws std::invalid_argument "<tag> <text>" unless `value` is finite and
// within [lo, hi]. NaN and infinities are always refused.
void CheckRange(const char* tag, const char* text, double value, double lo, double hi);

// Throws std::invalid_argument "<tag> <text>" unless every value is finite.
// The null-space posture setters of every class check a posture with it
// before anything else is done with it (one clamped to the joint limits
// would take an infinity as a limit).
void CheckAllFinite(const std::string& tag, const char* text, const std::vector<double>& values);

// The text a class that passes the robot's own errors on refuses a posture
// that is not finite with: the robot's for a value outside the joint limits.
inline constexpr const char* kPostureOutOfRange =
    "Input parameter [ref_positions] contains value outside the valid range";

// What happens to the global log level when a ScopedLogLevel ends: the two
// rules the classes follow.
enum class LevelAtExit {
  kRestore,  // the level found when the scope began is set back
  kInfo,     // info is set, not the level found
};

// Sets the global log level for its lifetime and, when it ends (also when an
// exception leaves the scope), sets the level its rule names.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(spdlog::level::level_enum level,
                          LevelAtExit at_exit = LevelAtExit::kRestore);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

  // Sets another level; the end still follows the rule.
  void Set(spdlog::level::level_enum level);
  // The level set at the end.
  spdlog::level::level_enum saved() const { return saved_; }

 private:
  spdlog::level::level_enum saved_;
};

// Runs `log`, which writes lines of `level`, when the global level lets such
// lines through, with no ScopedLogLevel changing the level meanwhile; whether
// it ran. A line said once (another thread may lower the level for a while)
// counts as said only when this returns true.
bool LogIfLevelAllows(spdlog::level::level_enum level, const std::function<void()>& log);

// ---- failing steps ----------------------------------------------------------

// The kinds of exception a step may throw, told apart in this order.
enum class StepFault : unsigned char {
  kNonFinite,        // qev::rt::NonFiniteTargets: a run of non-finite targets ended
  kInvalidArgument,  // std::invalid_argument
  kLogic,            // another std::logic_error
  kRuntime,          // std::runtime_error (std::system_error included)
  kException,        // another std::exception
  kUnknown,          // anything else
};
constexpr std::size_t kStepFaultKinds = 6;

// What a class does with one kind of exception from its step.
struct StepFaultRule {
  // Whether the class handles the exception.
  enum class Catch : unsigned char {
    kPassOn,  // the exception passes on unchanged (nothing else happens)
    kCaught,  // the rule's effects below, and the step returns
  };
  // What becomes of the unit (pair) whose step failed.
  enum class Unit : unsigned char {
    kStepsOn,  // the next tick steps it as before
    kHalts,    // it steps no more until it is started again
  };
  enum class What : unsigned char {
    kNone,      // no line of its own
    kAsIs,      // what() as it is
    kRetagged,  // RetagText(class tag, what())
  };
  static constexpr unsigned char kNoLimit = 0xff;

  Catch catches;
  Unit unit;
  What what;         // the exception's own warning line
  const char* then;  // then the warning "<class tag> <then>"; nullptr: none
  // The rate limit (index into the policy's own, one line a second) both
  // lines pass; kNoLimit: none. Rules that share an index share the limit.
  unsigned char limit;
};

// A class's rules, one per StepFault kind (in the enum's order).
using StepFaultPolicy = std::array<StepFaultRule, kStepFaultKinds>;

// The failing-step rules of the classes, side by side.
// The joint, Cartesian and device classes' steps (TeleopLoop): the unit halts.
extern const StepFaultPolicy kLoopStepFaults;
// The transparent clients' cycles: the pair stops and must be initialised
// and started again.
extern const StepFaultPolicy kTransparentLanCycleFaults;
extern const StepFaultPolicy kTransparentWanCycleFaults;
// The transparent classes' guard around a pair's step: what got past the
// client's own rules is reported (once a second) and the next tick steps on.
extern const StepFaultPolicy kTransparentLanPairFaults;
extern const StepFaultPolicy kTransparentWanPairFaults;

// The kind of the exception being handled; `what` gets its what() (nullptr
// for kUnknown). Only inside a catch block.
StepFault ClassifyStepFault(const char** what) noexcept;

// One class's failing-step policy at work for one object (or one pair): it
// owns the policy's rate limits. Allocation-free unless a line is written.
class StepFaults {
 public:
  StepFaults(const char* class_tag, const StepFaultPolicy& policy)
      : class_tag_(class_tag), policy_(policy) {}

  // Inside a catch block around a step of time `now_ns`: applies the rule of
  // the exception being handled. An exception whose kind the policy does not
  // catch is rethrown; otherwise halt() runs first when the rule halts, then
  // the lines are written at warning level (a failing log is ignored).
  template <typename Halt>
  void Handle(std::int64_t now_ns, Halt&& halt) {
    const char* what = nullptr;
    const StepFaultRule& rule = policy_[static_cast<std::size_t>(ClassifyStepFault(&what))];
    if (rule.catches == StepFaultRule::Catch::kPassOn) throw;
    if (rule.unit == StepFaultRule::Unit::kHalts) halt();
    Report(rule, what, now_ns);
  }

 private:
  void Report(const StepFaultRule& rule, const char* what, std::int64_t now_ns) noexcept;

  const char* class_tag_;
  const StepFaultPolicy& policy_;
  std::array<rt::RateLimit, kStepFaultKinds> limits_;
};

// Names of the tasks: "StepTeleop[<index>]", or "StepTeleop" for a class
// with one local unit.
enum class TaskNames { kIndexed, kSingle };

// The 1 ms loop of one teleoperation object: one scheduler, made anew by each
// Start, with one task per unit that calls the class's step under the
// failing-step policy (kLoopStepFaults). A step that throws (its own
// failing-step text, or a robot error) is logged once at warning level with
// what() and its unit is halted: the task goes on ticking but calls the step
// no more until the next Start, so a real-time thread never floods the log. A
// step that ends a run of non-finite targets (qev::rt::NonFiniteTargets) adds
// the line "<class_tag> Please reinitialize and start again.".
//
// Each step is handed its time (rt::StepTime): the clock read once as it
// starts, and the time its tick was due, so that a step that catches up on
// ticks missed during a stall knows it.
class TeleopLoop {
 public:
  using Step = std::function<void(unsigned int, const rt::StepTime&)>;

  // `class_tag` prefixes the line of an exception that is no std::exception.
  TeleopLoop(const char* class_tag, std::size_t units, TaskNames names = TaskNames::kIndexed);
  ~TeleopLoop();
  TeleopLoop(const TeleopLoop&) = delete;
  TeleopLoop& operator=(const TeleopLoop&) = delete;

  // Makes a new scheduler, then destroys the previous one (stopping its
  // tasks), runs `before_tasks` (no task of this object runs then: the place
  // to prepare what the steps use), re-arms every unit, adds one task per
  // unit in index order (interval 1 ms, priority max_priority() - index, no
  // CPU affinity) and starts it. Errors pass unchanged; once the process's
  // exit hook has run (exit_hold.h) it starts nothing: std::logic_error.
  void Start(Step step, const std::function<void()>& before_tasks = {});
  // Stops the scheduler if one exists; a second Stop fails with the
  // scheduler's std::logic_error "... Tasks not started".
  void Stop();
  // Destroys the scheduler, which stops and joins any task still running.
  void Release();
  // What the process's exit hook does while the tasks run: `hold` (the
  // class's own stop, robots held; its error is logged), then the tasks are
  // stopped if they still run. Set once, in the class's constructor.
  void HoldAtExit(std::function<void()> hold);

  bool exists() const { return scheduler_ != nullptr; }
  // Whether the tasks run (started and not stopped).
  bool running() const { return running_.load(); }
  // Whether unit `idx` was halted by a failing step since the last Start.
  bool halted(unsigned int idx) const;
  // Halts a unit as a failing step would (without a log line).
  void Halt(unsigned int idx);
  std::size_t units() const { return units_; }

 private:
  friend void ShutDown(const char*, TeleopLoop&, const std::function<void()>&) noexcept;
  void RunStep(unsigned int idx) noexcept;
  void ExitHold() noexcept;

  const char* class_tag_;
  std::size_t units_;
  TaskNames names_;
  StepFaults faults_;  // kLoopStepFaults, with the class's tag
  Step step_;
  std::unique_ptr<std::atomic<bool>[]> halted_;
  std::atomic<bool> running_{false};
  std::unique_ptr<oxbrin::zul::Scheduler> scheduler_;
  std::function<void()> exit_hold_;
  exit_hold::Entry exit_entry_;  // last: unregistered before the rest goes
};

// Receives the duration of every step that any loop of this process runs,
// for benchmarks and tests. Called on the task threads: must not block.
using StepObserver = void (*)(const char* class_tag, unsigned int idx, std::int64_t step_ns);
// Installs an observer (nullptr: none, the default).
void SetStepObserver(StepObserver observer);

// The first destruction steps of a teleoperation object; never throws:
// 1. `stop_first` (what the class stops before its tasks; may be empty);
// 2. the loop's tasks, if a scheduler exists and they run;
// 3. a failure in 1 or 2 skips the rest of them and is logged at error
//    level: RetagText(class_tag, what()), or class_tag + " Unknown exception";
// 4. the exit line.
// The caller then releases the loop before its units (TeleopLoop::Release).
void ShutDown(const char* class_tag, TeleopLoop& loop,
              const std::function<void()>& stop_first = {}) noexcept;

}  // namespace frame
}  // namespace qev
}  // namespace oxbrin
