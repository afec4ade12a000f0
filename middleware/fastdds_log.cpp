/*
 * Each log entry goes through Consume, which under one mutex starts a new window when the old one
 * has run out, counts the entry by category and text, and either hands it to the sink or adds it
 * to a tally of lines left out. Roll turns that tally into one summary line and clears the
 * counters, so it must run before the new window's first entry is counted. The oversized-frame
 * count is kept outside the consumer and no window resets it.
 */
#include "middleware/fastdds_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace oxbrin {
namespace middleware2 {

namespace dds = eprosima::fastdds::dds;

namespace {

std::atomic<uint64_t> g_oversized_tcp_frames{0};
constexpr const char* kOversizedTcpFrame =
    "Size of incoming TCP message is bigger than buffer capacity";

spdlog::level::level_enum LevelOf(dds::Log::Kind kind) {
  switch (kind) {
    case dds::Log::Kind::Error:
      return spdlog::level::err;
    case dds::Log::Kind::Warning:
      return spdlog::level::warn;
    default:
      return spdlog::level::info;
  }
}

// The marker comes on top of max_length: with a limit of 4, "abcdefgh" becomes "abcd... (8
// bytes)".
std::string Cut(const std::string& text, std::size_t max_length) {
  if (text.size() <= max_length) return text;
  return text.substr(0, max_length) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

BoundedFastDdsLogConsumer::BoundedFastDdsLogConsumer(Sink sink, FastDdsLogLimits limits,
                                                     Clock clock)
    : sink_(std::move(sink)), limits_(limits), clock_(std::move(clock)) {}

BoundedFastDdsLogConsumer::~BoundedFastDdsLogConsumer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) Roll(clock_());
}

// The caller holds mutex_, also while sink_ runs, so a sink must not log back into this consumer.
void BoundedFastDdsLogConsumer::Roll(std::chrono::steady_clock::time_point now) {
  if (suppressed_ > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count();
    std::string line = "[Fast DDS] " + std::to_string(suppressed_) +
                       " log lines left out in the last " + std::to_string(ms) + " ms";
    if (most_suppressed_count_ > 0) {
      line += ", most often " + most_suppressed_ + " (" + std::to_string(most_suppressed_count_) +
              " times in all)";
    }
    sink_(spdlog::level::warn, line);
  }
  window_start_ = now;
  seen_.clear();
  forwarded_ = 0;
  suppressed_ = 0;
  most_suppressed_.clear();
  most_suppressed_key_.clear();
  most_suppressed_count_ = 0;
}

void BoundedFastDdsLogConsumer::Consume(const dds::Log::Entry& entry) {
  const char* category = entry.context.category != nullptr ? entry.context.category : "";
  if (entry.message.compare(0, std::strlen(kOversizedTcpFrame), kOversizedTcpFrame) == 0) {
    ++g_oversized_tcp_frames;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  // A window starts with an entry, not on a fixed grid: after a quiet spell the summary's span can
  // far exceed limits_.window.
  if (!started_ || now - window_start_ >= limits_.window) {
    Roll(now);
    started_ = true;
  }
  // The NUL keeps "a" + "bc" and "ab" + "c" apart.
  std::string key = std::string(category) + '\0' + entry.message;
  auto it = seen_.find(key);
  // Once the table is full, a new text stays untracked and is left out even if forwarded_ is below
  // the total; this bounds memory under a flood of differing messages.
  if (it == seen_.end() && seen_.size() < limits_.distinct) {
    it = seen_.emplace(std::move(key), 0).first;
  }
  const bool tracked = it != seen_.end();
  const uint32_t occurrences = tracked ? ++it->second : 0;
  if (tracked && occurrences <= limits_.per_message && forwarded_ < limits_.total) {
    ++forwarded_;
    sink_(LevelOf(entry.kind),
          "[Fast DDS] [" + std::string(category) + "] " + Cut(entry.message, limits_.max_length));
    return;
  }
  // Left out: too often, too many lines in all, or too many distinct ones.
  ++suppressed_;
  // The count includes forwarded lines: with per_message 5, seven equal entries give 2 left out,
  // "7 times in all".
  if (tracked && occurrences > most_suppressed_count_) {
    most_suppressed_count_ = occurrences;
    if (most_suppressed_key_ != it->first) {
      most_suppressed_key_ = it->first;
      most_suppressed_ =
          "[" + std::string(category) + "] " + Cut(entry.message, limits_.max_length);
    }
  }
}

uint64_t OversizedTcpFrames() { return g_oversized_tcp_frames; }

void InstallBoundedFastDdsLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The registry exists before the exit hook below is registered, so the
    // hook runs before the registry is destroyed; Fast DDS's log thread can
    // outlive both (its resources are destroyed late) and must not reach
    // spdlog after that.
    spdlog::default_logger();
    dds::Log::ClearConsumers();
    dds::Log::RegisterConsumer(std::make_unique<BoundedFastDdsLogConsumer>(
        [](spdlog::level::level_enum level, const std::string& line) {
          // The line is passed as an argument, so braces in it are not read as format fields.
          spdlog::default_logger_raw()->log(level, "{}", line);
        }));
    std::atexit([] { dds::Log::ClearConsumers(); });
  });
}

}  // namespace middleware2
}  // namespace oxbrin
