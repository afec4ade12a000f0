/*
 * Checks the text formatter and the console logger built on standard output. Formatting fills each
 * {} from left to right; warnings and errors then appear as one line of time stamp, level word and
 * text, while info lines write nothing. The helpers for the level word and the stamp are also
 * called directly, so colours and fixed times can be tested without a terminal or the current
 * clock.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <ctime>
#include <regex>
#include <string>

#include <unistd.h>

#include "base/fmt.h"
#include "base/log.h"
#include "tests/common/console_capture.h"



using oxbrin::base::fmt::_Format;
namespace log = oxbrin::base::log;

TEST(Format, PlaceholdersTakeArgumentsInOrder) {
  EXPECT_EQ(_Format("a{}b{}c", std::string("X")), "aXbc");             // placeholder without argument vanishes
  EXPECT_EQ(_Format("a{}b", std::string("X"), std::string("Y")), "aXb");  // extra argument dropped
  EXPECT_EQ(_Format("{}{}", 1u, 2u), "12");
  EXPECT_EQ(_Format("no placeholder", 5, 2.0), "no placeholder");
  EXPECT_EQ(_Format(""), "");
  EXPECT_EQ(_Format("x{}y{}z"), "xyz");
  EXPECT_EQ(_Format("{{}}", std::string("x")), "{x}");  // no escape: brace, placeholder, brace
  // Only the two adjacent characters {} form a placeholder, so the argument 1 finds no place and
  // is dropped.
  EXPECT_EQ(_Format("{ } {", 1), "{ } {");
  EXPECT_EQ(_Format("v={}", 0.25), "v=0.250000");
  EXPECT_EQ(_Format("v={}", -3), "v=-3");
  EXPECT_EQ(_Format("{}", 0.5), "0.500000");
  // Six decimals round this to zero, but the sign stays.
  EXPECT_EQ(_Format("{}", -0.0000004), "-0.000000");
  EXPECT_EQ(_Format("{}", 1e20), "100000000000000000000.000000");
  EXPECT_EQ(_Format("{} and {}", std::string("{}"), 7), "{} and 7");  // argument text is not searched
}

// Under ctest standard output is a file or pipe: the level word is plain.
TEST(ConsoleLog, WarningAndErrorLinesHaveStampLevelAndText) {
  ASSERT_FALSE(isatty(STDOUT_FILENO)) << "run with standard output redirected";
  std::string out;
  {
    CoutCapture cap;
    log::warn("Task [{}] rounded to {} ms", std::string("StepTeleop[0]"), 5u);
    out = cap.text();
  }
  // regex_match must cover the whole captured text, so a second line or a missing newline fails
  // too.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(std::string("^") + kStampPattern +
                      "\\[warning\\] Task \\[StepTeleop\\[0\\]\\] rounded to 5 ms\n$")))
      << out;
  {
    CoutCapture cap;
    log::error("");
    out = cap.text();
  }
  // An empty message still produces a full line, including the space after the level.
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + kStampPattern + "\\[error\\] \n$")))
      << out;
}

// On a terminal the level word is coloured: yellow warnings, red errors.
TEST(ConsoleLog, LevelWordColouredOnlyForATerminal) {
  namespace helper = log::helper;
  // The last argument stands for the terminal check. The reset code comes before the closing
  // bracket, so only the word is coloured.
  EXPECT_EQ(helper::_LevelTag(log::kColorYellow, "warning", true), "[\x1b[1;33mwarning\x1b[0m] ");
  EXPECT_EQ(helper::_LevelTag(log::kColorRed, "error", true), "[\x1b[1;31merror\x1b[0m] ");
  EXPECT_EQ(helper::_LevelTag(log::kColorRed, "error", false), "[error] ");
}

TEST(ConsoleLog, InfoWritesNothing) {
  CoutCapture cap;
  log::info("[Scheduler] Starting task [{}] ...", std::string("x"));
  log::info("nothing");
  EXPECT_EQ(cap.text(), "");
}

TEST(ConsoleLog, ColourTable) {
  EXPECT_EQ(log::kColorGreen, "\x1b[1;32m");
  EXPECT_EQ(log::kColorYellow, "\x1b[1;33m");
  EXPECT_EQ(log::kColorRed, "\x1b[1;31m");
  EXPECT_EQ(log::kColorCyan, "\x1b[1;36m");
  EXPECT_EQ(log::kColorWhite, "\x1b[1;37m");
  EXPECT_EQ(log::kColorRedBackground, "\x1b[41m");
  EXPECT_EQ(log::kColorReset, "\x1b[0m");
}

TEST(ConsoleLog, MillisecondsAreWrittenWithoutLeadingZeros) {
  std::tm noon{};
  // std::tm counts years from 1900 and months from 0, so 2 is March.
  noon.tm_year = 2024 - 1900;
  noon.tm_mon = 2;
  noon.tm_mday = 5;
  noon.tm_hour = 12;
  // -1 lets mktime decide on daylight saving; it reads the fields as local time, so the expected
  // 12:00:00 holds in the machine's own time zone.
  noon.tm_isdst = -1;
  const std::int64_t base = static_cast<std::int64_t>(std::mktime(&noon)) * 1000000000;
  struct Case { std::int64_t extra_ns; const char* tail; };
  // The number after the dot is a count of milliseconds, not a decimal fraction: 7000000 ns gives
  // .7, meaning 7 ms. Parts of a millisecond are cut off, so 45999999 ns gives 45, not 46.
  const Case cases[] = {
      {7000000, "12:00:00.7] "}, {45999999, "12:00:00.45] "}, {0, "12:00:00.0] "}, {999000000, "12:00:00.999] "}};
  for (const auto& c : cases) {
    const std::string stamp = log::helper::_TimeStampOf(base + c.extra_ns);
    EXPECT_EQ(stamp, std::string("[2024-03-05 ") + c.tail);
  }
  EXPECT_TRUE(std::regex_match(log::helper::_CurrentTimeStamp(), std::regex(kStampPattern)));
}
