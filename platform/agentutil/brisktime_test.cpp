/*
 * Compares exact time texts by fixing what they depend on: the clock, through setBriskTimeClock,
 * and the time zone, through TZ. Both belong to the whole process, so the fixture puts them back
 * after each test. Texts that are expected to exist are held in a BriskTimeText, which frees them,
 * and some are passed on to ZOX0_BriskTimeToString for the printable form.
 */
#include "platform/agentutil/brisktime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Local time is UTC for these tests, and the clock is the test's.
class BriskTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer from getenv. hadTz_ keeps an unset
    // TZ apart from an empty one.
    savedTz_ = tz != nullptr ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
    tzset();
  }
  void TearDown() override {
    setBriskTimeClock(nullptr);
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void setNow(long long epochMillis) {
    setBriskTimeClock([epochMillis] { return system_clock::time_point(milliseconds(epochMillis)); });
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(BriskTime, TextOfTheInjectedTime) {
  // For 1718459445123 tm_year is 124: 124 / 100 gives the century digit 1, 124 % 100 the year 24.
  // For -1 the seconds are rounded down to -1, which leaves 999 ms; rounding towards zero would
  // leave -1 ms. The printable form drops the century, so 2000 and 2100 look alike.
  struct Case {
    long long epochMillis;
    const char* text;
    const char* printable;
  } cases[] = {
      {0, "0700101000000000", "01/01/70 00:00:00"},
      {946684799999, "0991231235959999", "12/31/99 23:59:59"},  // last millisecond of 1999
      {946684800000, "1000101000000000", "01/01/00 00:00:00"},  // first of 2000
      {1718459445123, "1240615135045123", "06/15/24 13:50:45"},
      {1709210096007, "1240229123456007", "02/29/24 12:34:56"},  // leap day, 7 ms
      {4102444800000, "2000101000000000", "01/01/00 00:00:00"},  // 2100
      {-1000, "0691231235959000", "12/31/69 23:59:59"},          // before 1970
      {-1, "0691231235959999", "12/31/69 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    setNow(c.epochMillis);
    BriskTimeText text(ZOX0_GetBriskTime(0));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text.get()), kBriskTimeLength);
    EXPECT_STREQ(text.get(), c.text);
    char buffer[kBriskTimeStringSize];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_NE(ZOX0_BriskTimeToString(text.get(), buffer), 0);
    EXPECT_STREQ(buffer, c.printable);
  }
}

TEST_F(BriskTime, FollowsTheLocalTimeZone) {
  setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight saving
  tzset();
  // Five hours earlier it is 19:00 on the last day of 1999, so the century digit changes too.
  setNow(946684800000);  // 2000-01-01 00:00:00 UTC
  BriskTimeText text(ZOX0_GetBriskTime(0));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "0991231190000000");
}

TEST_F(BriskTime, YearsOutsideTheTextGiveNothing) {
  // One second before 1900 tm_year is -1, which has no century digit.
  setNow(-2208988800000LL - 1000);  // 1899-12-31 23:59:59 UTC
  EXPECT_EQ(ZOX0_GetBriskTime(0), nullptr);
  setNow(-2208988800000LL);  // 1900-01-01: the first representable second
  BriskTimeText first(ZOX0_GetBriskTime(0));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first.get(), "0000101000000000");
}

TEST_F(BriskTime, TextsSortInTimeOrder) {
  long long moments[] = {-1000, 0, 946684799999, 946684800000, 1718459445123, 4102444800000};
  std::string previous;
  for (long long moment : moments) {
    setNow(moment);
    BriskTimeText text(ZOX0_GetBriskTime(0));
    ASSERT_NE(text, nullptr);
    // The century digit comes first, so "0991231..." sorts before "1000101..."; two-digit years
    // alone would put 99 after 00.
    EXPECT_LT(previous, std::string(text.get()));
    previous = text.get();
  }
}

TEST_F(BriskTime, TheSystemClockIsUsedWithoutAHook) {
  setBriskTimeClock(nullptr);
  auto before = system_clock::now();
  BriskTimeText text(ZOX0_GetBriskTime(0));
  ASSERT_NE(text, nullptr);
  std::time_t seconds = system_clock::to_time_t(before);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string year = std::to_string(utc.tm_year % 100);
  if (year.size() < 2) year.insert(0, "0");
  EXPECT_EQ(std::string(text.get(), 1, 2), year);
}

TEST_F(BriskTime, ToStringRefusesWhatIsNotATimeText) {
  // The digit check stops at index 0, at the terminator at index 15, at the X at index 14 and at
  // the blank at index 7.
  const char* bad[] = {"", "124061513504512", "12406151350451X", "1240615 3504512"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    char buffer[kBriskTimeStringSize];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(ZOX0_BriskTimeToString(text, buffer), 0);
    EXPECT_STREQ(buffer, "");
  }
  char buffer[kBriskTimeStringSize];
  EXPECT_EQ(ZOX0_BriskTimeToString(nullptr, buffer), 0);
  EXPECT_EQ(ZOX0_BriskTimeToString("1240615135045123", nullptr), 0);
}

}  // namespace
