// Fast DDS's own log goes through a bounded consumer: a flood of one message
// (as a peer's bad frame can make a transport thread write) ends up as a few
// lines and one summary per window, whatever the rate.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/log/Log.hpp>
#include <spdlog/spdlog.h>

#include "middleware/fastdds_log.h"
#include "tests/common/log_capture.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using oxbrin::middleware2::BoundedFastDdsLogConsumer;
using oxbrin::middleware2::FastDdsLogLimits;
using Clock = std::chrono::steady_clock;

dds::Log::Entry MakeEntry(const char* category, const std::string& text,
                          dds::Log::Kind kind = dds::Log::Kind::Error) {
  dds::Log::Entry e;
  e.message = text;
  e.context = dds::Log::Context{"file.cpp", 1, "f", category};
  e.kind = kind;
  return e;
}

struct Captured {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  size_t Containing(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.second.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A consumer on a clock the test moves.
struct Fixture {
  Captured captured;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::unique_ptr<BoundedFastDdsLogConsumer> consumer;
  explicit Fixture(FastDdsLogLimits limits = FastDdsLogLimits()) {
    consumer = std::make_unique<BoundedFastDdsLogConsumer>(
        [this](spdlog::level::level_enum level, const std::string& line) {
          captured.lines.emplace_back(level, line);
        },
        limits, [this] { return now; });
  }
};

TEST(BoundedFastDdsLog, FloodOfOneMessageIsCutToAFewLinesAndOneSummaryPerWindow) {
  Fixture f;
  for (int window = 0; window < 3; ++window) {
    for (int i = 0; i < 100000; ++i) f.consumer->Consume(MakeEntry("RTCP", "Bad RTCP body size: 0"));
    f.now += std::chrono::milliseconds(1000);
  }
  f.consumer.reset();  // reports the last window
  // 5 lines and one summary per window.
  EXPECT_EQ(f.captured.lines.size(), 3u * (5u + 1u));
  EXPECT_EQ(f.captured.Containing("[Fast DDS] [RTCP] Bad RTCP body size: 0"), 3u * 5u);
  EXPECT_EQ(f.captured.Containing("99995 log lines left out in the last 1000 ms, most often "
                                  "[RTCP] Bad RTCP body size: 0 (100000 times in all)"),
            3u);
  EXPECT_EQ(f.captured.lines.front().first, spdlog::level::err);
}

TEST(BoundedFastDdsLog, DistinctMessagesAreBoundedInAllAndEachKeepsItsLevel) {
  FastDdsLogLimits limits;
  limits.total = 10;
  limits.distinct = 100;
  Fixture f(limits);
  f.consumer->Consume(MakeEntry("A", "warned", dds::Log::Kind::Warning));
  f.consumer->Consume(MakeEntry("A", "informed", dds::Log::Kind::Info));
  for (int i = 0; i < 50000; ++i) f.consumer->Consume(MakeEntry("B", "value " + std::to_string(i)));
  f.consumer->Consume(MakeEntry("C", std::string(5000, 'x')));
  f.now += std::chrono::milliseconds(1500);
  // A new window forwards again.
  f.consumer->Consume(MakeEntry("B", "value 7"));
  ASSERT_EQ(f.captured.lines.size(), 10u + 1u + 1u);
  EXPECT_EQ(f.captured.lines[0],
            std::make_pair(spdlog::level::warn, std::string("[Fast DDS] [A] warned")));
  EXPECT_EQ(f.captured.lines[1],
            std::make_pair(spdlog::level::info, std::string("[Fast DDS] [A] informed")));
  EXPECT_EQ(f.captured.lines[10].first, spdlog::level::warn);
  EXPECT_NE(f.captured.lines[10].second.find("49993 log lines left out in the last 1500 ms"),
            std::string::npos)
      << f.captured.lines[10].second;
  EXPECT_EQ(f.captured.lines[11].second, "[Fast DDS] [B] value 7");
  // Messages in one window are cut.
  FastDdsLogLimits short_lines;
  short_lines.max_length = 16;
  Fixture g(short_lines);
  g.consumer->Consume(MakeEntry("C", std::string(5000, 'x')));
  ASSERT_EQ(g.captured.lines.size(), 1u);
  EXPECT_EQ(g.captured.lines[0].second,
            "[Fast DDS] [C] " + std::string(16, 'x') + "... (5000 bytes)");
}

// Through Fast DDS's own log thread: the installed consumer forwards to
// spdlog's default logger, and a flood from several threads stays bounded.
TEST(BoundedFastDdsLog, InstalledConsumerBoundsAFloodThroughFastDdsLog) {
  oxbrin::test::LogCapture log;
  oxbrin::middleware2::InstallBoundedFastDdsLog();
  oxbrin::middleware2::InstallBoundedFastDdsLog();  // once per process
  const auto t0 = Clock::now();
  constexpr int kLines = 200000;
  for (int i = 0; i < kLines; ++i) {
    dds::Log::QueueLog("Bad RTCP body size: 0", dds::Log::Context{__FILE__, __LINE__, "f", "RTCP"},
                       dds::Log::Kind::Error);
  }
  dds::Log::Flush();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto written = log.lines();
  const size_t lines = written.size();
  size_t forwarded = 0;
  for (const auto& line : written) {
    if (line.first == spdlog::level::err &&
        line.second == "[Fast DDS] [RTCP] Bad RTCP body size: 0") {
      ++forwarded;
    }
  }
  const std::string text = log.Text();
  std::printf("%d queued lines in %.2f s: %zu written\n", kLines, seconds, lines);
  // At most 5 lines and one summary for each 1 s window the flood spanned.
  const size_t windows = static_cast<size_t>(seconds) + 2;
  EXPECT_GE(forwarded, 5u);
  EXPECT_LE(lines, windows * 6) << text.substr(0, 2000);
}

}  // namespace
