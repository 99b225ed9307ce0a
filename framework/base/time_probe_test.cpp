/*
 * Checks the probe's row against literal bytes under a fixed clock and time zone, once as a whole
 * and then in slices for UTC and summer time.
 */
#include "framework/base/time_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/testsupport/base_testing.h"

namespace {

std::string bytes(const TimeProbeRow& row, size_t offset, size_t length) {
  return std::string(reinterpret_cast<const char*>(&row) + offset, length);
}

TEST(TimeProbeTest, LocalRowByteForByte) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ScopedClock clock(1205455165);  // Friday 14 March 2008, 01:39:25 in that zone
  TimeProbeRow row;
  // The filler makes any byte that the probe leaves unwritten fail the comparison.
  std::memset(&row, 0x7F, sizeof(row));
  EXPECT_EQ(ZIL_SetTimeProbeData(&row, 0), 0);

  // Reads as 25 s, 39 min, hour 01, day 14, month 03, year 08, weekday 06, year day 073, daylight
  // 0.
  std::string expected = "253901140308060730FriMarFri Mar 14 01:39:25 2008";
  expected += std::string(4, '\0');
  expected += "1080314013925000";
  expected += std::string(32, ' ');
  expected += "080314013925";
  ASSERT_EQ(expected.size(), sizeof(row));
  EXPECT_EQ(bytes(row, 0, sizeof(row)), expected);
}

TEST(TimeProbeTest, UtcRowAndDaylightFlag) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ScopedClock clock(1205455165);
  TimeProbeRow row;
  ZIL_SetTimeProbeData(&row, 1);
  EXPECT_EQ(bytes(row, 0, 18), "253900140308060730");
  EXPECT_EQ(bytes(row, 52, 16), "1080314003925000");

  clock.set(1215045000);  // Thursday 3 July 2008, 00:30 UTC, 02:30 local summer time
  ZIL_SetTimeProbeData(&row, 0);
  // 3 July is year day 184 in a leap year, counted from 0; the last 1 is the daylight flag.
  EXPECT_EQ(bytes(row, 0, 18), "003002030708051841");
  EXPECT_EQ(bytes(row, 18, 6), "ThuJul");
  EXPECT_EQ(bytes(row, 100, 12), "080703023000");
}

}  // namespace
