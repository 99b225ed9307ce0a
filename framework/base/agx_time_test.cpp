/*
 * Checks the time-zone offset, its daily re-check, the time stamp and the caller-buffer
 * conversions against fixed calendar moments. Moments are built in UTC and the zone, setting and
 * clock are replaced for a scope, so the expected values do not depend on the machine that runs
 * the tests. The offset tables use their own TimeZoneState objects. The process-wide offset is
 * tested separately, because there the cached value and the clock decide together whether anything
 * is recomputed.
 */
#include "framework/base/agx_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "framework/base/framework.h"
#include "platform/base/testsupport/base_testing.h"
#include "platform/trace/trace_capture.h"

namespace {

// Seconds since the epoch of a UTC calendar time.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  // The zeroed struct leaves tm_isdst at 0, and timegm ignores the TZ setting, so the result is
  // the same whichever zone a test has in force.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// POSIX zone rules count hours west of Greenwich as positive, the same sign as the offset under
// test: EST5 gives 5 * 3600 = 18000. M3.2.0 is the second Sunday in March, M10.5.0/3 the last
// Sunday in October at 03:00.
const char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Covers both signs, daylight-saving time and zones off the full hour. NPT-5:45 gives -(5 * 3600 +
// 45 * 60) = -20700; NST3:30 gives 12600, and one hour less, 9000, in summer.
TEST(TimeZoneOffsetTest, OffsetIsTheLocalTimesOwnDistanceFromUtc) {
  const time_t winter = utc(2008, 1, 15, 12, 0, 0);
  const time_t summer = utc(2008, 7, 15, 12, 0, 0);
  const struct {
    const char* zone;
    time_t moment;
    int offset;
    int daylight;
  } cases[] = {
      {"UTC0", winter, 0, 0},
      {kNewYork, winter, 18000, 0},
      {kNewYork, summer, 14400, 1},
      {kBerlin, winter, -3600, 0},
      {kBerlin, summer, -7200, 1},
      {"IST-5:30", winter, -19800, 0},
      {"NPT-5:45", summer, -20700, 0},
      {"NST3:30NDT,M3.2.0,M11.1.0", winter, 12600, 0},
      {"NST3:30NDT,M3.2.0,M11.1.0", summer, 9000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    TimeZoneState state(2);
    state.set(c.moment);
    EXPECT_EQ(state.offset(), c.offset);
    EXPECT_EQ(state.daylight(), c.daylight);
  }
}

// The re-check lies strictly after the moment given: at 01:59 it is 02:00 the same day, but at
// exactly 02:00 it is already the next day's.
TEST(TimeZoneOffsetTest, RecheckIsTheNextAdjustHour) {
  ScopedTimeZone zone(kBerlin);  // UTC + 1 in March
  const struct {
    int adjustHour;
    int hour, minute;  // local time on 14 March 2008
    time_t recheck;
  } cases[] = {
      {2, 1, 30, utc(2008, 3, 14, 1, 0, 0)},   // 02:00 local, same day
      {2, 1, 59, utc(2008, 3, 14, 1, 0, 0)},
      {2, 2, 0, utc(2008, 3, 15, 1, 0, 0)},    // 02:00 local, next day
      {2, 23, 59, utc(2008, 3, 15, 1, 0, 0)},
      {5, 1, 30, utc(2008, 3, 14, 4, 0, 0)},   // 05:00 local
      {5, 2, 0, utc(2008, 3, 14, 4, 0, 0)},
      {5, 5, 0, utc(2008, 3, 15, 4, 0, 0)},
      {0, 0, 0, utc(2008, 3, 14, 23, 0, 0)},   // midnight local, next day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.adjustHour) + " at " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute));
    TimeZoneState state(c.adjustHour);
    // The table holds local time, so one hour is taken off to get UTC. Local 00:00 on 14 March
    // becomes 23:00 UTC on 13 March.
    state.set(utc(2008, 3, 14, c.hour, c.minute, 0) - 3600);
    EXPECT_EQ(state.recheckTime(), c.recheck);
  }
}

// The whole text must be a number from 0 to 23: "7x" falls back to 2 although it starts with a
// digit. "08" gives 8, so a leading zero does not make it octal.
TEST(TimeZoneOffsetTest, AdjustHourSetting) {
  const struct {
    const char* value;
    int hour;
  } cases[] = {{nullptr, 2}, {"5", 5}, {"0", 0}, {"23", 23}, {"24", 2}, {"-1", 2},
               {"abc", 2},   {"7x", 2}, {"", 2}, {"08", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    ScopedEnvironment env("AGX_DAYLIGHT_ADJUST_HOUR", c.value);
    EXPECT_EQ(TimeZoneState::readDaylightAdjustHour(), c.hour);
    TimeZoneState state;  // reads the setting on its first set
    state.set(utc(2008, 3, 14, 12, 0, 0));
    EXPECT_EQ(state.adjustHour(), c.hour);
  }
}

TEST(TimeZoneOffsetTest, ProcessOffsetIsRecomputedOnlyFromTheRecheckTimeOn) {
  ScopedTimeZone zone(kNewYork);
  ScopedEnvironment env("AGX_DAYLIGHT_ADJUST_HOUR", nullptr);
  const time_t winter = utc(2008, 1, 15, 12, 0, 0);  // 07:00 local
  ScopedClock clock(winter);
  // Initialisation sets the offset itself, so it has to run before the explicit set below. That
  // set then gives a known start even when earlier tests have already used the process-wide state.
  AGX_INITIALIZE_FRAMEWORK();
  AGX_SetTimeZoneOffset(&winter);
  EXPECT_EQ(AGX_GetTimeZoneOffset(), 18000);

  // This recomputation happens at 08:00 local daylight time, so the next re-check is 02:00 on 16
  // July, which is 06:00 UTC.
  const time_t summer = utc(2008, 7, 15, 12, 0, 0);  // long past the re-check: recomputed
  clock.set(summer);
  EXPECT_EQ(AGX_GetTimeZoneOffset(), 14400);
  {
    // Changing the zone makes a recomputation visible: 14400 one second before the re-check proves
    // the kept value was returned, and 0 at the re-check proves a new one was worked out.
    ScopedTimeZone other("UTC0");
    clock.set(utc(2008, 7, 16, 5, 59, 59));  // 01:59:59 local of the next day: not yet
    EXPECT_EQ(AGX_GetTimeZoneOffset(), 14400);
    clock.set(utc(2008, 7, 16, 6, 0, 0));  // 02:00 local (EDT) of the next day
    EXPECT_EQ(AGX_GetTimeZoneOffset(), 0);
  }
}

// For Berlin, 00:39:25 UTC is 01:39:25 local, so the stamp is 108 03 14 01 39 25 000. An age of
// 1999 goes back one whole second only, and -1000 goes one second forward. New York is still on 13
// March at 20:39:25.
TEST(TimeStampTest, LocalTimeOfTheMomentAgeBack) {
  const time_t moment = utc(2008, 3, 14, 0, 39, 25);
  const struct {
    const char* zone;
    long age;
    const char* stamp;
  } cases[] = {
      {kBerlin, 0, "1080314013925000"},
      {kBerlin, 61000, "1080314013824000"},
      {kBerlin, 1999, "1080314013924000"},
      {kBerlin, -1000, "1080314013926000"},
      {"UTC0", 0, "1080314003925000"},
      {kNewYork, 0, "1080313203925000"},  // daylight-saving time from 9 March
      {"IST-5:30", 0, "1080314060925000"},
      {"NPT-5:45", 0, "1080314062425000"},
  };
  ScopedClock clock(moment);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.age));
    ScopedTimeZone zone(c.zone);
    char buffer[17];
    // Filling the buffer first means the string comparison succeeds only if the call writes the
    // terminating zero itself.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(AGX_GenerateTimeStamp(buffer, c.age), 16);
    EXPECT_STREQ(buffer, c.stamp);
  }
  ScopedTimeZone zone("UTC0");
  // 1999 minus 1900 is 99, so this checks that the century digit is still printed as a leading 0.
  clock.set(utc(1999, 12, 31, 23, 59, 59));
  char buffer[17];
  AGX_GenerateTimeStamp(buffer, 0);
  EXPECT_STREQ(buffer, "0991231235959000");
}

TEST(CallerBufferTimeTest, ConversionsAndTheirFailures) {
  ScopedTimeZone zone(kBerlin);
  TraceCapture trace("error");
  const time_t moment = utc(2008, 3, 14, 0, 39, 25);
  struct tm t;
  ASSERT_EQ(ZIL_localtime(&moment, &t), &t);
  EXPECT_EQ(t.tm_hour, 1);
  // From here t holds UTC. That is why asctime below prints 00:39:25 while ctime, which converts
  // the same moment to Berlin time, prints 01:39:25.
  ASSERT_EQ(ZIL_gmtime(&moment, &t), &t);
  EXPECT_EQ(t.tm_hour, 0);
  char buffer[26];
  ASSERT_EQ(ZIL_asctime(&t, buffer), buffer);
  EXPECT_STREQ(buffer, "Fri Mar 14 00:39:25 2008\n");
  ASSERT_EQ(ZIL_ctime(&moment, buffer), buffer);
  EXPECT_STREQ(buffer, "Fri Mar 14 01:39:25 2008\n");
  EXPECT_TRUE(trace.lines().empty());

  EXPECT_EQ(ZIL_localtime(&moment, nullptr), nullptr);
  EXPECT_EQ(ZIL_gmtime(&moment, nullptr), nullptr);
  EXPECT_EQ(trace.count("Error, input struct tm pointer is NULL"), 2u);
  EXPECT_EQ(ZIL_asctime(&t, nullptr), nullptr);
  EXPECT_EQ(ZIL_ctime(&moment, nullptr), nullptr);
  EXPECT_EQ(trace.count("Error, input buffer pointer is NULL"), 2u);

  // The year of this moment does not fit the int tm_year, so the C library conversions fail.
  const time_t tooLate = LLONG_MAX;
  // The non-zero fill shows that the zeros checked afterwards were written by the failing call.
  std::memset(&t, 0x5A, sizeof(t));
  EXPECT_EQ(ZIL_localtime(&tooLate, &t), nullptr);
  EXPECT_EQ(t.tm_year, 0);
  EXPECT_EQ(t.tm_mday, 0);
  EXPECT_TRUE(trace.contains("Error returned from C-lib localtime() routine"));
  std::memset(&t, 0x5A, sizeof(t));
  EXPECT_EQ(ZIL_gmtime(&tooLate, &t), nullptr);
  EXPECT_EQ(t.tm_hour, 0);
  EXPECT_TRUE(trace.contains("Error returned from C-lib gmtime() routine"));

  struct tm farFuture {};
  farFuture.tm_year = 20000;  // five-digit years do not fit 26 bytes
  std::strcpy(buffer, "old");
  EXPECT_EQ(ZIL_asctime(&farFuture, buffer), nullptr);
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(trace.contains("Error returned from C-lib asctime routine"));
  EXPECT_EQ(ZIL_ctime(&tooLate, buffer), nullptr);
  EXPECT_TRUE(trace.contains("Error returned from C-lib ctime routine"));
}

// The stamp is still written when the local time cannot be had. The zeroed struct prints as year
// 000, month 01, because tm_mon counts from 0, and day 00, followed by zeros.
TEST(TimeStampTest, AFailedConversionPrintsTheZeroedTime) {
  ScopedTimeZone zone("UTC0");
  ScopedClock clock(LLONG_MAX);
  char buffer[17];
  EXPECT_EQ(AGX_GenerateTimeStamp(buffer, 0), 16);
  EXPECT_STREQ(buffer, "0000100000000000");
}

}  // namespace
