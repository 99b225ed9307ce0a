/*
 * Feeds setting texts through each of the four rules and compares both the resulting count and
 * what was written to the trace.
 */
#include "framework/proxy/thread_count.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/trace/trace_capture.h"

namespace {

// The rows cover null, empty and non-numeric text, zero, a negative number, the limit itself and
// one above it. The row with 99999999999, too large for a 32-bit int, expects the limit of 100 and
// the warning, not the default.
TEST(ThreadCount, OneRuleForEveryCountOfTheLayer) {
  struct Case {
    const ThreadCountRule* rule;
    const char* text;
    int expected;
    const char* traced;  // a fragment of the warning, or null for none
  } cases[] = {
      {&kRequestThreadRule, "0", 10, nullptr},
      {&kRequestThreadRule, nullptr, 10, nullptr},
      {&kRequestThreadRule, "abc", 10, nullptr},
      {&kRequestThreadRule, "-3", 10, nullptr},
      {&kRequestThreadRule, "2", 2, nullptr},
      {&kRequestThreadRule, " 100 ", 100, nullptr},
      {&kRequestThreadRule, "101", 100,
       "Double check ZUNNUMTHREADS in your zivcnfg file, it is asking for 101 threads"},
      {&kRequestThreadRule, "99999999999", 100, "Double check ZUNNUMTHREADS"},
      {&kPersistScanThreadRule, "0", 4, nullptr},
      {&kPersistScanThreadRule, "21", 20, "Double check ZUN_PSCANTHREADS in your ziv env file, it is asking for 21"},
      {&kListenThreadRule, "0", 5, nullptr},
      {&kListenThreadRule, "3", 3, nullptr},
      {&kListenThreadRule, "300", 256, "QVAGX_LISTEN_THREADS asks for 300 threads"},
      {&kDiscoveryThreadRule, "", 5, nullptr},
      {&kDiscoveryThreadRule, "65", 64, "ZUN_DISCOVER_THREADS asks for 65 threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule->setting) + "=" + (c.text ? c.text : "(none)"));
    // A new capture for each row, so that a warning from one row cannot satisfy the check of the
    // next.
    TraceCapture trace("error");
    EXPECT_EQ(readThreadCount(c.text, *c.rule), c.expected);
    if (c.traced != nullptr) {
      EXPECT_TRUE(trace.contains(c.traced));
      if (c.rule->warning != nullptr) {
        EXPECT_TRUE(trace.contains("Using the max default number of threads instead."));
      }
    } else {
      // Falling back to the default must be silent, as must a count within the limit.
      EXPECT_TRUE(trace.lines().empty());
    }
  }
}

}  // namespace
