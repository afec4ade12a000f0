#pragma once
// Fast DDS's own log, bounded. The library logs from its transport threads,
// some of them driven by whatever a peer sends: a bad frame on a TCP port can
// make a receiving thread log the same error in a tight loop, millions of
// lines a minute. The kit replaces Fast DDS's console consumer with one that
// forwards to spdlog's default logger, at most a few lines per distinct
// message and a bounded number of lines in all per window, and says in one
// line per window how many it left out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fastdds/dds/log/Log.hpp>
#include <spdlog/common.h>

namespace oxbrin {
namespace middleware2 {

// Bounds of the forwarded log.
struct FastDdsLogLimits {
  std::chrono::steady_clock::duration window = std::chrono::seconds(1);
  // Lines forwarded per window for one category and text.
  uint32_t per_message = 5;
  // Lines forwarded per window in all (summary lines not counted).
  uint32_t total = 50;
  // Distinct messages counted per window; more are counted together.
  std::size_t distinct = 1024;
  // Longest text forwarded; a longer one is cut and marked.
  std::size_t max_length = 1024;
};

// A LogConsumer that forwards each entry to `sink` within `limits`; at the
// first entry after a window that left lines out, `sink` gets one summary
// line (at warning level) before it, and the destructor reports the last
// window's. Thread-safe.
class BoundedFastDdsLogConsumer : public eprosima::fastdds::dds::LogConsumer {
 public:
  using Sink = std::function<void(spdlog::level::level_enum, const std::string&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit BoundedFastDdsLogConsumer(Sink sink, FastDdsLogLimits limits = FastDdsLogLimits(),
                                     Clock clock = &std::chrono::steady_clock::now);
  ~BoundedFastDdsLogConsumer() override;

  void Consume(const eprosima::fastdds::dds::Log::Entry& entry) override;

 private:
  // Emits the summary of the window that ends and opens a new one at `now`.
  void Roll(std::chrono::steady_clock::time_point now);

  Sink sink_;
  FastDdsLogLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  std::unordered_map<std::string, uint32_t> seen_;  // category '\0' text -> lines this window
  uint32_t forwarded_ = 0;
  uint64_t suppressed_ = 0;
  // The most frequent message left out: its key, "[category] text", and its
  // lines this window.
  std::string most_suppressed_key_;
  std::string most_suppressed_;
  uint32_t most_suppressed_count_ = 0;
};

// Installs the bounded consumer in place of Fast DDS's own, forwarding to
// spdlog's default logger; once per process (later calls do nothing). Every
// node calls it before creating its participant. At exit the consumer is
// removed before spdlog's logger registry goes away.
void InstallBoundedFastDdsLog();

// How many times, since the process started, Fast DDS said that a TCP frame
// announced more bytes than its receive buffer holds ("Size of incoming TCP
// message is bigger than buffer capacity"), counted by the consumer above
// (forwarded or left out): a participant's receiving thread then loops on
// that connection and the participant can no longer be deleted.
uint64_t OversizedTcpFrames();

}  // namespace middleware2
}  // namespace oxbrin
