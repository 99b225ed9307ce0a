/*
 * Checks the default code page and language, the element pools and the failure reports, comparing
 * getters, pool sizes and captured trace text. The default code page is shared by the whole
 * process, so the locale test sets it again after each change of the environment. Environment,
 * clock, zone and trace are altered through scoped objects. A raised condition is observed by
 * running the call in a frame that returns its code.
 */
#include "framework/base/framework.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/base/condition_codes.h"
#include "framework/base/ffdc.h"
#include "framework/base/locks.h"
#include "framework/base/mem_pool.h"
#include "platform/base/testsupport/base_testing.h"
#include "platform/base/fault.h"
#include "platform/trace/trace_capture.h"

namespace {

// The language decides for 1252: 0x012C0019 gives 737 where language 1 gives 850. 1253 gives 851
// with either, and 932 comes back unchanged.
TEST(SystemCommandCodepageTest, Cases) {
  const struct {
    int codepage;
    int language;
    int expected;
  } cases[] = {
      {1252, 0x012C0019, 737}, {1252, 0x03180027, 737}, {1252, 1, 850}, {437, 1, 437},
      {1253, 1, 851},          {1250, 1, 852},          {1254, 1, 853}, {1255, 1, 856},
      {1256, 1, 864},          {1251, 1, 866},          {1257, 1, 865}, {850, 0x012C0019, 737},
      {1253, 0x012C0019, 851}, {932, 7, 932},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codepage) + "/" + std::to_string(c.language));
    EXPECT_EQ(AGX_CheckSystemCommandCodepage(c.codepage, c.language), c.expected);
  }
}

TEST(DefaultCodepageTest, FollowsTheThreadLocale) {
  AGX_INITIALIZE_FRAMEWORK();
  {
    ScopedEnvironment env;
    // LC_ALL and LC_CTYPE outrank LANG in a POSIX locale lookup, so both are given null to let
    // LANG decide.
    env.set("LC_ALL", nullptr).set("LC_CTYPE", nullptr).set("LANG", "ja_JP.SJIS");
    TraceCapture trace("flow");
    // The framework is already initialised here, so the new locale is picked up by this explicit
    // call.
    QVAGX_Set_DefaultCodepage();
    EXPECT_EQ(AGX_GetDefaultCodePage(), 932);
    EXPECT_EQ(AGX_GetDefaultLanguage(), 7);
    EXPECT_TRUE(trace.contains("*INFO: Codepage NLS2_CP943 detected, switching to NLS2_CP932"));
    EXPECT_TRUE(trace.contains("Default code page 932"));
  }
  {
    ScopedEnvironment env;
    env.set("LC_ALL", "el_GR.UTF-8");
    TraceCapture trace("flow");
    QVAGX_Set_DefaultCodepage();
    EXPECT_EQ(AGX_GetDefaultCodePage(), 1208);
    EXPECT_EQ(AGX_GetDefaultLanguage(), 0x012C0019);
    EXPECT_FALSE(trace.contains("NLS2_CP943"));
    EXPECT_TRUE(trace.contains("Greek (Greece)"));
  }
}

TEST(FrameworkPoolsTest, InitialisationCreatesThePools) {
  AGX_INITIALIZE_FRAMEWORK();
  // Asserted rather than expected, because the checks below dereference these pointers.
  ASSERT_NE(QVAGX_Lock::_pool, nullptr);
  ASSERT_NE(AGX_TimerElementPool(), nullptr);
  ASSERT_NE(AGX_ListElementPool(), nullptr);
  EXPECT_EQ(QVAGX_Lock::_pool->elementsPerBlock(), 20u);
  EXPECT_EQ(AGX_TimerElementPool()->elementsPerBlock(), 20u);
  EXPECT_EQ(AGX_ListElementPool()->elementsPerBlock(), 400u);
  EXPECT_GE(QVAGX_Lock::_pool->elementSize(), sizeof(QVAGX_Lock));
  EXPECT_GE(AGX_TimerElementPool()->elementSize(), kTimerElementSize);
  EXPECT_GE(AGX_ListElementPool()->elementSize(), kListElementSize);
}

// Pins zone and time so that the date line can be compared as text. 1205455165 is 00:39:25 UTC,
// and March 14 lies before the last Sunday of March, so just the one hour of CET is added.
class FailureReportTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  ScopedClock clock_{1205455165};  // Fri Mar 14 01:39:25 2008 in that zone
};

TEST_F(FailureReportTest, ReportsWriteTwoErrorLines) {
  for (auto report : {qvagx_ras_no_throw_sa, qvagx_base_ras_report_sa}) {
    // One capture per pass, so that the count of two lines belongs to a single report.
    TraceCapture trace("error");
    report(static_cast<int>(agx::kNotAvailable), "zilbufwk", 42);
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "QVAGX FFDC Report: Fri Mar 14 01:39:25 2008");
    EXPECT_EQ(lines[1].text,
              "The QVAGX method in file zilbufwk at line 42 detected the error condition: 553779202");
    EXPECT_EQ(lines[0].level, loq1::kError);
  }
}

TEST_F(FailureReportTest, ThrowingReportsRaiseTheirCondition) {
  TraceCapture trace("error");
  EXPECT_EQ(HOP1_RunInFrame([] { qvagx_ras_throw_sa(0x210100d6, "zilbureg", 7); }), 0x210100d6u);
  EXPECT_TRUE(trace.contains("The QVAGX method in file zilbureg at line 7 detected the error "
                             "condition: 553713878"));
  // Drops the first report's lines, or the count below would include them.
  trace.clear();
  EXPECT_EQ(HOP1_RunInFrame([] { qvagx_throw_invariant("count >= 0", "zilbulst", 99); }),
            agx::kInvariantViolated);
  auto lines = trace.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "QVAGX Invariant Violated: Fri Mar 14 01:39:25 2008");
  EXPECT_EQ(lines[1].text, "Invariant (count >= 0) in file zilbulst at line 99.");
}

TEST_F(FailureReportTest, WithoutTheErrorTraceNothingIsWrittenButTheRaiseHappens) {
  TraceCapture trace("flow");
  // Runs after the capture is built, so that this setting is the one in force during the reports.
  LOQ1_Configure("0x10");
  qvagx_ras_no_throw_sa(1, "u", 1);
  EXPECT_EQ(HOP1_RunInFrame([] { qvagx_ras_throw_sa(5, "u", 2); }), 5u);
  EXPECT_TRUE(trace.lines().empty());
}

}  // namespace
