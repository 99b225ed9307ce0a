// Atomic situations: the setting, the two-level lists, clean-up windows, bounds, and a rule stop
// racing take-actions.
#include "agent/tables/atomic_situations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace_capture.h"

namespace {

using Check = atomicEventList::Check;

// The limit passed is 64 attributes, so 63 is the last column accepted. The two long names have 35
// and 34 characters, one over the limit and exactly on it.
TEST(AtomicSetting, PairsAndTheirErrors) {
  struct Case {
    const char* value;
    int added;
    const char* message;  // nullptr: none expected
  } cases[] = {
      {"SIT1:3", 1, "Atomic column number <3>"},
      {"SIT1:0", 0, "Error: invalid column value <0> specified for atomic situation <SIT1>"},
      {"SIT1:abc", 0, "Error: invalid column value <abc> specified for atomic situation <SIT1>"},
      {"SIT1:64", 0, "Error: invalid column value <64>"},
      {"SIT1:63", 1, nullptr},
      {"SIT1", 0, "Error: column number not specified for atomic situation <SIT1>"},
      {"SIT1:", 0, "Error: column number not specified for atomic situation <SIT1>"},
      {":::", 0, "Error: invalid situation name:column number specification in <:::>"},
      {"  SIT1:2,,SIT2:4,", 2, nullptr},  // blanks before a name, empty tokens skipped
      {"SIT1:2,SIT1:2", 1, "Error: unable to add duplicate atomicSituationEntry"},
      {"SIT1:2,SIT1:3", 2, "Warning: an atomicSituationEntry object already exists"},
      {"A2345678901234567890123456789012345:1", 0, "is too long"},
      {"A234567890123456789012345678901234:1", 1, nullptr},
  };
  // A list and a trace capture per case keep one case's entries and messages out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TraceCapture trace;
    atomicSituationList list;
    EXPECT_EQ(parseAtomicSituations(list, c.value, 64), c.added);
    EXPECT_EQ(list.getNoOfElements(), c.added);
    if (c.message != nullptr) {
      EXPECT_TRUE(trace.contains(c.message));
    }
  }
}

// addEntry appends and findEntry searches from the front, so S keeps answering with column 2.
TEST(AtomicSetting, LookupsFindTheFirstOfTwoColumns) {
  atomicSituationList list;
  ASSERT_EQ(parseAtomicSituations(list, "S:2,S:5", 64), 2);
  EXPECT_EQ(list.findEntry("S")->getColumnNumber(), 2);
  EXPECT_EQ(list.findEntry("s"), nullptr);  // case matters
  EXPECT_EQ(parseAtomicSituations(list, nullptr, 64), 0);
}

TEST(AtomicSetting, LengthLimit) {
  // 409 tokens of 9 characters plus commas reach 4090; the 410th brings the total to 4100.
  std::string value;
  // Each token with its comma takes 10 characters, 4550 in all. Cutting to 4095 leaves five
  // characters of the 410th token, so the total goes from 4090 to 4096 and the loop stops before
  // adding it.
  for (int i = 0; i < 455; ++i) value += "S" + std::to_string(100000 + i) + ":1,";
  TraceCapture trace;
  atomicSituationList list;
  int added = parseAtomicSituations(list, value.c_str(), 64);
  EXPECT_EQ(added, 409);
  EXPECT_TRUE(trace.contains("Error: ZOXA_ATOMIC_SITUATIONS length exceeds maximum allowed length of 4096"));
}

// 35 characters is one above kAtomicSituationNameMax. Both refusals come before the entries are
// touched, so the count stays 0.
TEST(AtomicSituationList, EmptyNameAndLongName) {
  atomicSituationList list;
  EXPECT_EQ(list.addEntry("", 1), nullptr);
  EXPECT_EQ(list.addEntry(std::string(35, 'x'), 1), nullptr);
  EXPECT_EQ(list.getNoOfElements(), 0);
  EXPECT_NE(list.addEntry("a", 1), nullptr);
  EXPECT_EQ(list.emptyList(), 0);
  EXPECT_EQ(list.getNoOfElements(), 0);
}

// Runs the lists on a hand-driven clock, so ages are exact. clock_ is declared before list_ and is
// therefore destroyed after it, as the lists keep a pointer to it.
class AtomicValuesTest : public ::testing::Test {
 protected:
  void advance(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }
  zox::ManualClock clock_{1'700'000'000};
  atomicSituationList list_{&clock_};
};

// Both values pass the stamp rule, as cleanupEntries does not move the list's stamp from t0; the
// age rule alone separates them.
TEST_F(AtomicValuesTest, CleanupWindowAtItsBoundary) {
  auto entry = list_.addEntry("SIT", 1);
  auto values = entry->addAtomicEventList();
  ASSERT_TRUE(values->addEntry("old"));   // stamped t0 = the list's time stamp
  advance(1);
  ASSERT_TRUE(values->addEntry("kept"));  // t0 + 1
  advance(119);                           // ages 120 and 119
  values->cleanupEntries(60);             // E = 119
  EXPECT_FALSE(values->findEntry("old"));
  EXPECT_TRUE(values->findEntry("kept"));
}

TEST_F(AtomicValuesTest, DuplicatesSkippedAndValuesLeaveAfterTwoCleanups) {
  auto entry = list_.addEntry("SIT", 1);
  auto values = entry->addAtomicEventList();
  EXPECT_EQ(values->checkValue("v", 60), Check::kNew);
  EXPECT_EQ(values->checkValue("v", 60), Check::kDuplicate);
  advance(51);  // more than 60 - 10 seconds: a clean-up, the list's time stamp moves
  EXPECT_EQ(values->checkValue("v", 60), Check::kDuplicate);  // re-stamped at the stamp
  advance(51);
  EXPECT_EQ(values->checkValue("w", 60), Check::kNew);  // "v" stamped at the last clean-up stays
  EXPECT_TRUE(values->findEntry("v"));
  advance(51);
  // At t0 + 153 the clean-up compares with the stamp t0 + 102. "v", re-stamped at t0 + 51, is
  // older and goes although its age of 102 is below 119; "w", stamped t0 + 102, stays.
  EXPECT_EQ(values->checkValue("w", 60), Check::kDuplicate);
  EXPECT_FALSE(values->findEntry("v"));  // older than the previous clean-up: gone
}

TEST_F(AtomicValuesTest, ShortIntervalsCleanAtEveryAction) {
  auto values = list_.addEntry("SIT", 1)->addAtomicEventList();
  EXPECT_EQ(values->checkValue("a", 5), Check::kNew);  // E = 9
  advance(10);
  // The age rule removes "a": 10 seconds exceeds 2 x 5 - 1 = 9. Its stamp equals the list's, so
  // the stamp rule would have kept it.
  EXPECT_EQ(values->checkValue("b", 5), Check::kNew);
  EXPECT_FALSE(values->findEntry("a"));
  EXPECT_EQ(values->checkValue("b", 5), Check::kDuplicate);
  EXPECT_EQ(values->getNoOfElements(), 1u);
}

TEST_F(AtomicValuesTest, IntervalZeroKeepsValuesUntilTheRuleStops) {
  auto entry = list_.addEntry("SIT", 1);
  auto values = entry->addAtomicEventList();
  EXPECT_EQ(values->checkValue("a", 0), Check::kNew);
  advance(100000);
  EXPECT_EQ(values->checkValue("a", 0), Check::kDuplicate);
  EXPECT_TRUE(entry->removeAtomicEventList());   // the rule stops
  EXPECT_FALSE(entry->removeAtomicEventList());  // nothing left
  // The entry makes a new, empty list, in which "a" has not been seen.
  EXPECT_EQ(entry->addAtomicEventList()->checkValue("a", 0), Check::kNew);
}

TEST_F(AtomicValuesTest, BadValuesAndTheBound) {
  auto entry = list_.addEntry("SIT", 1);
  auto values = entry->addAtomicEventList();
  EXPECT_EQ(values->checkValue("", 60), Check::kRefused);
  EXPECT_FALSE(values->addEntry(""));
  EXPECT_FALSE(values->addEntry(std::string(65, 'x')));
  EXPECT_EQ(values->getNoOfElements(), 0u);
  // A longer column value is cut to 64 characters.
  EXPECT_EQ(values->checkValue(std::string(64, 'x') + "1", 60), Check::kNew);
  // The two values differ only in their 65th character, which the cut removes.
  EXPECT_EQ(values->checkValue(std::string(64, 'x') + "2", 60), Check::kDuplicate);

  // With an interval of 0 no value ages out, so the cap of 3 is the one reason for a loss: "d"
  // pushes out "a".
  atomicEventList bounded(entry.get(), &clock_, 3);
  for (const char* value : {"a", "b", "c", "d"}) EXPECT_EQ(bounded.checkValue(value, 0), Check::kNew);
  EXPECT_EQ(bounded.getNoOfElements(), 3u);
  EXPECT_EQ(bounded.getDroppedCount(), 1u);
  EXPECT_FALSE(bounded.findEntry("a"));
}

// Four threads check values while the main thread keeps dropping the list; a thread that already
// holds a reference must be able to finish on it.
TEST_F(AtomicValuesTest, RuleStopsRacingTakeActions) {
  auto entry = list_.addEntry("SIT", 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> actions;
  std::atomic<int> checks{0};
  for (int t = 0; t < 4; ++t) {
    actions.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        auto values = entry->getAtomicEventList();
        // The entry has no list right after a removal. addAtomicEventList then creates one or
        // returns the one another thread has just made.
        if (!values) values = entry->addAtomicEventList();
        Check result = values->checkValue("v" + std::to_string((i + t) % 50), 5);
        EXPECT_NE(result, Check::kRefused);
        checks.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    entry->removeAtomicEventList();
    // Moves the clock 20 seconds over the whole loop, so the threads' clean-ups see time pass.
    if (i % 100 == 0) clock_.advance(std::chrono::seconds(1));
  }
  while (checks.load() < 2000) std::this_thread::yield();
  // At least 2000 checks have run by now, so the test cannot end before the threads have done real
  // work.
  stop = true;
  for (auto& thread : actions) thread.join();
}

}  // namespace
