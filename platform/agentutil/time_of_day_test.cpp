/*
 * Drives the reading through an injected clock that the test moves by hand, and compares readings
 * by unsigned difference; the last test uses the system clock.
 */
#include "platform/agentutil/time_of_day.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

class TimeOfDay : public ::testing::Test {
 protected:
  // The injected clocks refer to a local of the test, so none may stay set after it.
  void TearDown() override { setTimeOfDayClock({}); }
};

TEST_F(TimeOfDay, ReadsTheInjectedClockInMilliseconds) {
  system_clock::time_point now{milliseconds(1'700'000'000'123LL)};
  setTimeOfDayClock([&] { return now; });
  uint32_t first = ZOX0_GetTimeOfDay();
  EXPECT_EQ(static_cast<uint32_t>(1'700'000'000'123ULL), first);
  now += milliseconds(499);
  EXPECT_EQ(499u, ZOX0_GetTimeOfDay() - first);
}

TEST_F(TimeOfDay, DifferencesStayRightAcrossTheWrap) {
  // Two readings on either side of a 2^32 ms boundary.
  system_clock::time_point now{milliseconds((1LL << 33) - 200)};
  setTimeOfDayClock([&] { return now; });
  uint32_t before = ZOX0_GetTimeOfDay();
  now += milliseconds(300);
  uint32_t after = ZOX0_GetTimeOfDay();
  EXPECT_LT(after, before);
  // The readings are 4294967096 and 100; modulo 2^32 their difference is 300.
  EXPECT_EQ(300u, after - before);
}

TEST_F(TimeOfDay, SystemClockWithoutHook) {
  auto expected = static_cast<uint32_t>(
      std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  // `expected` is taken first, since a later value would make the unsigned difference wrap to a
  // huge number.
  EXPECT_LT(ZOX0_GetTimeOfDay() - expected, 10'000u);
}

}  // namespace
