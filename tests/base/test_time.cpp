/*
 * Checks running sample statistics, a loop timer that keeps to a schedule, clock readings in two
 * units, and the writing and parsing of date texts. Sleeps are held to lower bounds, because a
 * busy machine can only make them longer. Cases that look at console output hold a CoutCapture in
 * a narrow scope, so its text covers just the calls made while it lives.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "tests/common/console_capture.h"



using namespace oxbrin::base;

namespace {
// The maximum starts at DBL_MIN, the smallest positive normal double and not the most negative
// one, and the minimum at DBL_MAX. An index of 0 means that no sample has replaced the start value
// yet.
void ExpectInitial(const NyrTimeStatistics& s) {
  EXPECT_EQ(s.cur, 0.0);
  EXPECT_EQ(s.max, 2.2250738585072014e-308);
  EXPECT_EQ(s.min, 1.7976931348623157e+308);
  EXPECT_EQ(s.avg, 0.0);
  EXPECT_EQ(s.total, 0.0);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.maxAt, 0u);
  EXPECT_EQ(s.minAt, 0u);
}
}  // namespace

TEST(TimeStatistics, SamplesTable) {
  struct Case {
    std::vector<double> samples;
    // Indexes count from 1: for 3, 7, 7, 1 the maximum is at 2 and the minimum at 4, with total 18
    // and average 18 / 4 = 4.5.
    double max; std::uint64_t maxAt; double min; std::uint64_t minAt; double total; double avg;
  };
  const Case cases[] = {
      {{5.0}, 5, 1, 5, 1, 5, 5},
      {{3, 7, 7, 1}, 7, 2, 1, 4, 18, 4.5},                // strict comparisons keep the first index
      {{0, 0}, DBL_MIN, 0, 0, 1, 0, 0},                   // zero never becomes the maximum
      {{-2, -1}, DBL_MIN, 0, -2, 1, -3, -1.5},            // nor does a negative sample
  };
  for (const auto& c : cases) {
    NyrTimeStatistics s("lat");
    for (double v : c.samples) s.setCurAndCalc(v);
    EXPECT_EQ(s.count, c.samples.size());
    EXPECT_EQ(s.cur, c.samples.back());
    EXPECT_EQ(s.max, c.max);
    EXPECT_EQ(s.maxAt, c.maxAt);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.minAt, c.minAt);
    EXPECT_DOUBLE_EQ(s.total, c.total);
    EXPECT_DOUBLE_EQ(s.avg, c.avg);
  }
}

TEST(TimeStatistics, NaNSampleAndReset) {
  NyrTimeStatistics s("StepTeleop[0]][latency");
  EXPECT_EQ(s.name, "StepTeleop[0]][latency");
  ExpectInitial(s);
  s.setCurAndCalc(2.0);
  // Comparisons with NaN are false, so both extremes stay at 2.0, while the count still rises and
  // the sum, and with it the average, turns into NaN.
  s.setCurAndCalc(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s.count, 2u);
  EXPECT_TRUE(std::isnan(s.cur));
  EXPECT_EQ(s.max, 2.0);
  EXPECT_EQ(s.min, 2.0);
  EXPECT_TRUE(std::isnan(s.total));
  EXPECT_TRUE(std::isnan(s.avg));
  // A reset drops the name along with the numbers, and printing afterwards must write nothing.
  s.reset();
  ExpectInitial(s);
  EXPECT_EQ(s.name, "");
  CoutCapture cap;
  s.printStatistics("\t");
  EXPECT_EQ(cap.text(), "");
}

TEST(LoopTimer, OverrunIsCaughtUpWithoutSkippingIntervals) {
  using clock = std::chrono::steady_clock;
  LoopTimer lt;
  const auto t0 = lt.currentTime;
  // Spins for 2.5 ms so that the deadlines at 1 ms and 2 ms are already overdue when they are
  // scheduled.
  while (clock::now() < t0 + std::chrono::microseconds(2500)) {
  }
  lt.sleepInterval(1);  // schedule T+1 ms: already past
  // The schedule moves on from the previous deadline, not from the present moment; otherwise a
  // late loop would lose the intervals it missed.
  EXPECT_EQ(lt.currentTime, t0 + std::chrono::milliseconds(1));
  lt.sleepInterval(1);  // T+2 ms: still past
  EXPECT_EQ(lt.currentTime, t0 + std::chrono::milliseconds(2));
  lt.sleepInterval(1);  // T+3 ms: sleeps until then
  EXPECT_GE(clock::now(), t0 + std::chrono::milliseconds(3));
  EXPECT_EQ(lt.currentTime, t0 + std::chrono::milliseconds(3));
}

TEST(LoopTimer, StaticSleeps) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  LoopTimer::usleep(0);
  LoopTimer::msleep(0);
  LoopTimer::sleep(0);
  // No sleep at all: not even the unit of one of them (a loaded machine may
  // still hold the thread up for a while).
  EXPECT_LT(clock::now() - start, std::chrono::seconds(1));
  start = clock::now();
  LoopTimer::msleep(3);
  EXPECT_GE(clock::now() - start, std::chrono::milliseconds(3));
  start = clock::now();
  LoopTimer::usleep(1500);
  EXPECT_GE(clock::now() - start, std::chrono::microseconds(1500));
}

TEST(Clocks, MicrosecondResolutionAndUnits) {
  const double s = _Clock_CurrentTime();
  const double ms = _Clock_CurrentTime_ms();
  // A reading in whole microseconds becomes an integer when multiplied by 1e6; the tolerance
  // absorbs the rounding of the double.
  EXPECT_NEAR(s * 1e6, std::round(s * 1e6), 1e-3);
  // The same clock in other units (read one after the other: the bounds
  // allow for a thread held up between the readings, not for another unit
  // or another clock).
  EXPECT_GE(ms, s * 1000.0 - 1e-3);
  EXPECT_LT(ms - s * 1000.0, 10000.0);
  const auto steady = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(_Clock_CurrentTime(), steady, 10.0);
}

TEST(DateTexts, Shapes) {
  const std::string file = getDateTimeStr();
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})"))) << file;
  const std::string iso = _Clock_CurrentTime_ISO8061();
  EXPECT_TRUE(std::regex_match(iso, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << iso;
  _AdjustClockPeriod();
}

TEST(DateParser, ResultsAndConsoleLines) {
  const std::string err = std::string("^") + kStampPattern + "\\[error\\] ";
  std::tm out{};
  {
    CoutCapture cap;
    EXPECT_EQ(_Clock_Parse_ISO8061("", &out).value, 300000);
    // Both rejected calls run under one capture, so the pattern below expects exactly two error
    // lines; regex_match must cover the whole text, and an extra line would fail it.
    EXPECT_EQ(_Clock_Parse_ISO8061("2024-03-05 12:00:00", nullptr).value, 300000);
    EXPECT_TRUE(std::regex_match(
        cap.text(), std::regex(err + "invalid input param\n" + kStampPattern +
                               "\\[error\\] invalid input param\n$")))
        << cap.text();
  }
  {
    CoutCapture cap;
    EXPECT_EQ(_Clock_Parse_ISO8061("2024/03/05 12:00:00", &out).value, 300000);
    EXPECT_TRUE(std::regex_match(
        cap.text(), std::regex(err + "strptime failed to match the format of 2024/03/05 12:00:00\n$")))
        << cap.text();
  }
  {
    CoutCapture cap;
    std::tm parsed{};
    parsed.tm_isdst = 7;  // untouched by the pattern
    // Text after the seconds is accepted, and success logs nothing.
    EXPECT_EQ(_Clock_Parse_ISO8061("2024-03-05 12:34:56 and more", &parsed).value, 100000);
    EXPECT_EQ(cap.text(), "");
    // std::tm counts years from 1900 and months from 0, so 2024 is stored as 124 and March as 2.
    EXPECT_EQ(parsed.tm_year, 124);
    EXPECT_EQ(parsed.tm_mon, 2);
    EXPECT_EQ(parsed.tm_mday, 5);
    EXPECT_EQ(parsed.tm_hour, 12);
    EXPECT_EQ(parsed.tm_min, 34);
    EXPECT_EQ(parsed.tm_sec, 56);
    EXPECT_EQ(parsed.tm_isdst, 7);
  }
}
