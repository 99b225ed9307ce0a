// The row cache: control fields and sample types in, rows handed over and counts out.
#include "agent/tables/data_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/core/settings.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "platform/agentutil/testsupport/manual_clock.h"

namespace {

using tablestest::settleSettings;

// Row: origin node (32), key 1 (4), key 2 (4), a 32-bit integer (4).
constexpr int16_t kRowSize = 44;
constexpr uint16_t kKey1 = 32, kKey2 = 36, kNumber = 40;

RowLayout layout(char type) {
  RowLayout result;
  result.sampleType = type;
  result.columns = {{0, 32}, {kKey1, 4}, {kKey2, 4}, {kNumber, 4}};
  return result;
}

// "k1k2" keys and a number; a key text shorter than 4 is zero-padded.
std::vector<char> row(const std::string& key1, const std::string& key2, int32_t number) {
  std::vector<char> bytes(kRowSize, '\0');
  std::memcpy(bytes.data() + kKey1, key1.data(), std::min<size_t>(4, key1.size()));
  std::memcpy(bytes.data() + kKey2, key2.data(), std::min<size_t>(4, key2.size()));
  std::memcpy(bytes.data() + kNumber, &number, 4);
  return bytes;
}

std::string describe(const char* bytes) {
  std::string key1(bytes + kKey1, strnlen(bytes + kKey1, 4));
  std::string key2(bytes + kKey2, strnlen(bytes + kKey2, 4));
  int32_t number;
  std::memcpy(&number, bytes + kNumber, 4);
  return key1 + "/" + key2 + "=" + std::to_string(number);
}

// A request that records what it is handed; `answers` gives the result for the n-th row offered
// (0 when not listed).
class Recorder : public RowConsumer, public EventConsumer {
 public:
  int AddData(char* bytes, int size) override {
    EXPECT_EQ(size, kRowSize);
    origins.emplace_back(bytes, 32);
    int answer = answers.count(offered) ? answers[offered] : 0;
    ++offered;
    if (answer == 0) rows.push_back(describe(bytes));
    return answer;
  }
  int EventArrived(char* bytes, int size) override {
    EXPECT_EQ(size, kRowSize);
    events.push_back(std::string(bytes, 32) + describe(bytes));
    return 0;
  }
  std::map<int, int> answers;
  int offered = 0;
  std::vector<std::string> rows;
  std::vector<std::string> origins;
  std::vector<std::string> events;
};

class DataListTest : public ::testing::Test {
 protected:
  void SetUp() override { settleSettings({}); }
  std::unique_ptr<dataList> cache(char type, int32_t ttl = 600) {
    auto result = std::make_unique<dataList>("ABC", "ABC1234502", "src1", kRowSize, ttl, &clock_);
    result->setTableDefinition(layout(type));
    return result;
  }
  int add(dataList& list, uint16_t field, std::vector<char> bytes, uint16_t noValue = 0,
          const std::vector<int>& missing = {}) {
    return list.addEntry(field, &bytes, noValue, missing);
  }
  zox::ManualClock clock_{1'700'000'000};
};

struct Step {
  uint16_t field;
  const char* key1;  // nullptr: no row
  const char* key2;
  int32_t number;
  int result;
};

struct Case {
  const char* name;
  char type;
  bool keyed;
  std::vector<Step> steps;
  std::vector<std::string> emitted;
  uint32_t elements;
};

TEST_F(DataListTest, ControlFieldsAndSampleTypes) {
  const Case cases[] = {
      {"P: one complete set of three", 'P', false,
       {{0x01, "A", "", 1, 0}, {0x00, "B", "", 2, 0}, {0x10, "C", "", 3, 0}},
       {"A/=1", "B/=2", "C/=3"}, 1},
      {"P: a new set deletes the complete one; open set hands over nothing", 'P', false,
       {{0x01, "A", "", 1, 0}, {0x10, "C", "", 3, 0}, {0x01, "D", "", 4, 0}},
       {}, 1},
      {"row of a set before any 0x01 refused", 'S', false,
       {{0x00, "A", "", 1, 1}, {0x10, "B", "", 1, 1}}, {}, 0},
      {"set rows without a row buffer are skipped", 'S', false,
       {{0x01, nullptr, nullptr, 0, 0}, {0x00, "B", "", 2, 0}, {0x10, nullptr, nullptr, 0, 0}},
       {"B/=2"}, 1},
      {"0xFF and other control fields refused", 'S', false,
       {{0xFF, "A", "", 1, 1}, {0x02, "A", "", 1, 1}}, {}, 0},
      {"S: single rows in order", 'S', false,
       {{0x11, "A", "", 1, 0}, {0x11, "B", "", 2, 0}}, {"A/=1", "B/=2"}, 2},
      {"S: 0xDD and 0xDE refused on an unkeyed table", 'S', false,
       {{0x11, "A", "", 1, 0}, {0xDD, "A", "", 1, 1}, {0xDE, "A", "", 1, 1}}, {"A/=1"}, 1},
      {"K: same keys replace; another second key adds", 'K', true,
       {{0x11, "A", "x", 1, 0}, {0x11, "A", "x", 2, 0}, {0x11, "A", "y", 3, 0}},
       {"A/x=2", "A/y=3"}, 2},
      {"K: 0xDE deletes the first row whose first key matches", 'K', true,
       {{0x11, "A", "x", 1, 0}, {0x11, "A", "y", 2, 0}, {0xDE, "A", "z", 0, 0}},
       {"A/y=2"}, 1},
      {"K: 0xDD needs every key; no match is refused", 'K', true,
       {{0x11, "A", "x", 1, 0}, {0xDD, "A", "z", 0, 1}, {0xDD, "A", "x", 0, 0}}, {}, 0},
      {"K without key descriptors adds every row", 'K', false,
       {{0x11, "A", "x", 1, 0}, {0x11, "A", "x", 2, 0}}, {"A/x=1", "A/x=2"}, 2},
      {"P: a single row removes the rows before it", 'P', false,
       {{0x11, "A", "", 1, 0}, {0x11, "B", "", 2, 0}}, {"B/=2"}, 1},
      {"mixing modes keeps both rings; the current mode is handed over", 'S', false,
       {{0x11, "A", "", 1, 0}, {0x01, "B", "", 2, 0}, {0x10, "C", "", 3, 0}},
       {"B/=2", "C/=3"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = cache(c.type);
    if (c.keyed) {
      ASSERT_TRUE(list->addKey(1, 2, kKey1, 4));
      ASSERT_TRUE(list->addKey(2, 2, kKey2, 4));
    }
    for (const Step& step : c.steps) {
      if (step.key1 == nullptr) {
        EXPECT_EQ(list->addEntry(step.field, nullptr, 0), step.result);
      } else {
        EXPECT_EQ(add(*list, step.field, row(step.key1, step.key2, step.number)), step.result);
      }
    }
    Recorder request;
    EXPECT_EQ(list->emitToAGX(&request, "node1:XX", 0), static_cast<int>(c.emitted.size()));
    EXPECT_EQ(request.rows, c.emitted);
    EXPECT_EQ(list->getNoOfElements(), c.elements);
    for (const std::string& origin : request.origins) {
      EXPECT_EQ(origin, "node1:XX" + std::string(24, ' '));
    }
  }
}

TEST_F(DataListTest, RefusedRowStaysWithTheCaller) {
  auto list = cache('S');
  std::vector<char> bytes = row("A", "", 7);
  EXPECT_EQ(list->addEntry(0x00, &bytes, 0), 1);
  EXPECT_EQ(bytes.size(), static_cast<size_t>(kRowSize));
  EXPECT_EQ(describe(bytes.data()), "A/=7");
  EXPECT_EQ(list->addEntry(0x11, &bytes, 0), 0);
  EXPECT_TRUE(bytes.empty());  // taken
}

TEST_F(DataListTest, KeyedUpdateKeepsMissingAndCaretColumns) {
  auto list = cache('K');
  ASSERT_TRUE(list->addKey(1, 2, kKey1, 4));
  ASSERT_EQ(add(*list, 0x11, row("A", "x", 42)), 0);
  // The number was not sent (it arrives as zero bytes) and key 2 starts with "^": both keep the
  // cached values.
  ASSERT_EQ(add(*list, 0x11, row("A", "^", 0), 1, {3}), 0);
  Recorder request;
  list->emitToAGX(&request, "n", 0);
  EXPECT_EQ(request.rows, std::vector<std::string>{"A/x=42"});
  // With the number present it changes; without the no-value flag the row is replaced whole.
  ASSERT_EQ(add(*list, 0x11, row("A", "^", 43), 1), 0);
  ASSERT_EQ(add(*list, 0x11, row("A", "z", 44)), 0);
  Recorder second;
  list->emitToAGX(&second, "n", 0);
  EXPECT_EQ(second.rows, std::vector<std::string>{"A/z=44"});
  EXPECT_EQ(list->getNoOfElements(), 1u);
}

TEST_F(DataListTest, SixthKeyAndKeysOutsideTheRowRefused) {
  auto list = cache('K');
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(list->addKey(i + 1, 2, kKey1, 4));
  EXPECT_FALSE(list->addKey(6, 2, kKey2, 4));
  EXPECT_EQ(list->getKeyDataCount(), 5);
  auto other = cache('K');
  EXPECT_FALSE(other->addKey(1, 2, kRowSize - 2, 4));
  EXPECT_FALSE(other->addKey(1, 2, -1, 4));
  EXPECT_EQ(other->getKeyDataCount(), 0);
}

TEST_F(DataListTest, EventCapDropsTheOldestAndPushesTheNewest) {
  settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "100"}});
  auto list = cache('E');
  Recorder manager;
  for (int i = 1; i <= 101; ++i) {
    ASSERT_EQ(add(*list, 0x11, row("E", "", i)), 0);
    list->emitEvent(&manager, "sub1:ABC02");
  }
  EXPECT_EQ(list->getNoOfElements(), 100u);
  ASSERT_EQ(manager.events.size(), 101u);
  EXPECT_EQ(manager.events.back(), "sub1:ABC02" + std::string(22, ' ') + "E/=101");
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 100);
  EXPECT_EQ(request.rows.front(), "E/=2");
}

// An event table fed with sample sets pushes every row of a set as it arrives, itself and not
// the single row before it; with no single row at all, the set rows are still pushed.
TEST_F(DataListTest, EventTableSetRowsArePushedAsThemselves) {
  const std::string subnode = "sub1:ABC02" + std::string(22, ' ');
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each row the cache takes is pushed
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"sets only",
       {{0x01, "A", "", 1, 0}, {0x00, "B", "", 2, 0}, {0x10, "C", "", 3, 0}},
       {"A/=1", "B/=2", "C/=3"}},
      {"a single row, then a set",
       {{0x11, "ev1", "", 1, 0}, {0x01, "A", "", 2, 0}, {0x10, "B", "", 3, 0},
        {0x11, "ev2", "", 4, 0}},
       {"ev1/=1", "A/=2", "B/=3", "ev2/=4"}},
      {"closing a set without a row pushes nothing",
       {{0x01, "A", "", 1, 0}, {0x10, nullptr, nullptr, 0, 0}}, {"A/=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = cache('E');
    Recorder manager;
    for (const Step& step : c.steps) {
      int result = step.key1 == nullptr
                       ? list->addEntry(step.field, nullptr, 0)
                       : add(*list, step.field, row(step.key1, step.key2, step.number));
      ASSERT_EQ(result, step.result);
      if (step.key1 != nullptr) list->emitEvent(&manager, "sub1:ABC02");
    }
    std::vector<std::string> expected;
    for (const std::string& event : c.events) expected.push_back(subnode + event);
    EXPECT_EQ(manager.events, expected);
  }
}

// The event cap counts the rows of sample sets too (the oldest go first), and the clean-up
// drops an event table's sets once they outlive the time to live, but never the set still
// being filled.
TEST_F(DataListTest, EventTableSetsObeyTheCapAndTheCleanUp) {
  settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "100"}, {"ZOXA_CLEANUP_TRIGGER", "10"}});
  auto list = cache('E', 600);
  for (int i = 1; i <= 150; ++i) {
    ASSERT_EQ(add(*list, 0x01, row("S", "a", i)), 0);
    ASSERT_EQ(add(*list, 0x10, row("S", "b", i)), 0);
  }
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 100);
  ASSERT_EQ(request.rows.size(), 100u);
  EXPECT_EQ(request.rows.front(), "S/a=101");
  EXPECT_EQ(request.rows.back(), "S/b=150");
  EXPECT_EQ(list->getNoOfElements(), 50u);

  // Single rows and set rows share the cap; the oldest of either kind goes first.
  settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "3"}});
  auto mixed = cache('E');
  ASSERT_EQ(add(*mixed, 0x11, row("one", "", 1)), 0);
  ASSERT_EQ(add(*mixed, 0x01, row("two", "", 2)), 0);
  ASSERT_EQ(add(*mixed, 0x10, row("thr", "", 3)), 0);
  ASSERT_EQ(add(*mixed, 0x11, row("four", "", 4)), 0);  // "one" goes
  ASSERT_EQ(add(*mixed, 0x01, row("five", "", 5)), 0);  // "two" goes; its set keeps "thr"
  Recorder sets;
  EXPECT_EQ(mixed->emitToAGX(&sets, "n", 0), 1);  // the set of "five" is still open
  EXPECT_EQ(sets.rows, std::vector<std::string>{"thr/=3"});
  ASSERT_EQ(add(*mixed, 0x10, row("six", "", 6)), 0);  // "thr" goes, and its set with it
  Recorder complete;
  EXPECT_EQ(mixed->emitToAGX(&complete, "n", 0), 2);
  EXPECT_EQ(complete.rows, (std::vector<std::string>{"five/=5", "six/=6"}));
  EXPECT_EQ(mixed->getNoOfElements(), 2u);  // "four" and the set of "five"

  // Sets older than the time to live are purged before a sample; the open one stays.
  settleSettings({});
  auto aging = cache('E', 30);
  ASSERT_EQ(add(*aging, 0x01, row("old", "", 1)), 0);
  ASSERT_EQ(add(*aging, 0x10, row("old", "", 2)), 0);
  ASSERT_EQ(add(*aging, 0x01, row("open", "", 3)), 0);
  clock_.advance(std::chrono::seconds(31));
  Recorder purged;
  EXPECT_EQ(aging->emitToAGX(&purged, "n", 0), 0);
  EXPECT_EQ(aging->getNoOfElements(), 1u);
  ASSERT_EQ(add(*aging, 0x10, row("open", "", 4)), 0);  // the open set can still be finished
  EXPECT_EQ(aging->getNoOfElements(), 1u);
}

// Closes without a row (a provider's value-less close) never grow a set: closing a complete set
// again adds nothing, on every sample type, and an event table counts the empty entries against
// its cap, so that they push out the oldest rows as rows do.
TEST_F(DataListTest, ClosesWithoutARowAreBounded) {
  settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "100"}});
  for (char type : {'E', 'S', 'K', 'P'}) {
    SCOPED_TRACE(std::string(1, type));
    auto list = cache(type);
    ASSERT_EQ(add(*list, 0x01, row("A", "", 1)), 0);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(list->addEntry(0x10, nullptr, 0), 0);
    EXPECT_EQ(list->getSetEntryCount(), 2u);  // the row and one close
    EXPECT_EQ(list->getNoOfElements(), 1u);
    Recorder request;
    EXPECT_EQ(list->emitToAGX(&request, "n", 0), 1);
    EXPECT_EQ(request.rows, std::vector<std::string>{"A/=1"});
  }

  settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "3"}});
  auto events = cache('E');
  ASSERT_EQ(add(*events, 0x01, row("A", "", 1)), 0);
  ASSERT_EQ(events->addEntry(0x10, nullptr, 0), 0);
  ASSERT_EQ(add(*events, 0x01, row("B", "", 2)), 0);
  ASSERT_EQ(events->addEntry(0x10, nullptr, 0), 0);  // "A" goes; its set keeps its close
  EXPECT_EQ(events->getSetEntryCount(), 3u);
  ASSERT_EQ(add(*events, 0x01, row("C", "", 3)), 0);  // the close of "A" goes, and its set
  EXPECT_EQ(events->getSetEntryCount(), 3u);
  EXPECT_EQ(events->getNoOfElements(), 2u);
  ASSERT_EQ(events->addEntry(0x10, nullptr, 0), 0);  // "B" goes
  Recorder request;
  EXPECT_EQ(events->emitToAGX(&request, "n", 0), 1);
  EXPECT_EQ(request.rows, std::vector<std::string>{"C/=3"});
}

// An event table with no time to live keeps its sets as it keeps its single rows: they are
// bounded by the cap, never dropped or skipped for their age.
TEST_F(DataListTest, EventTableWithoutTimeToLiveKeepsItsSets) {
  settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "100"}, {"ZOXA_CLEANUP_TRIGGER", "2"}});
  auto list = cache('E', 0);
  ASSERT_EQ(add(*list, 0x01, row("a", "", 1)), 0);
  ASSERT_EQ(add(*list, 0x10, row("b", "", 2)), 0);
  for (int seconds : {3, 20}) {
    SCOPED_TRACE(seconds);
    clock_.advance(std::chrono::seconds(seconds));
    Recorder request;
    EXPECT_EQ(list->emitToAGX(&request, "n", 0), 2);
    EXPECT_EQ(request.rows, (std::vector<std::string>{"a/=1", "b/=2"}));
  }
  // A clean-up that new sets trigger drops none of them either.
  ASSERT_EQ(add(*list, 0x01, row("c", "", 3)), 0);
  ASSERT_EQ(add(*list, 0x10, row("d", "", 4)), 0);
  EXPECT_EQ(list->getNoOfElements(), 2u);
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 4);
}

// Sets of a keyed table are cleaned up as they come, as those of a sampled table are: without
// any sample, only the sets younger than the time to live stay.
TEST_F(DataListTest, KeyedTableSetsAreCleanedUpWithoutASample) {
  settleSettings({{"ZOXA_CLEANUP_TRIGGER", "10"}});
  auto list = cache('K', 10);
  ASSERT_TRUE(list->addKey(1, 0, kKey1, 4));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(add(*list, 0x01, row("k", std::to_string(i), i)), 0);
    ASSERT_EQ(add(*list, 0x10, row("k", "end", i)), 0);
    clock_.advance(std::chrono::seconds(1));
  }
  // The last clean-up ran with set 199: sets 190 to 199 are younger than 10 s.
  EXPECT_EQ(list->getNoOfElements(), 10u);
  EXPECT_EQ(list->getSetEntryCount(), 20u);
}

// Rows a provider keeps adding to one set, open or complete, count towards the clean-up as new
// sets do, and closing a complete set again does not renew it: the set leaves once older than
// the time to live, and rows for it after that are refused, so that no sample is needed to
// bound it. A sample before shows the set with its late rows.
TEST_F(DataListTest, RowsKeptAddedToOneSetAreBounded) {
  settleSettings({{"ZOXA_CLEANUP_TRIGGER", "10"}});
  for (char type : {'S', 'K', 'P'}) {
    for (uint16_t further : {uint16_t{0x10}, uint16_t{0x00}}) {
      const bool closed = further == 0x10;
      SCOPED_TRACE(std::string(1, type) + (closed ? ": closes with rows on a complete set"
                                                  : ": rows into a set never closed"));
      auto list = cache(type, 10);
      if (type == 'K') {
        ASSERT_TRUE(list->addKey(1, 0, kKey1, 4));
      }
      ASSERT_EQ(add(*list, 0x01, row("A", "", 1)), 0);
      if (closed) {
        ASSERT_EQ(add(*list, 0x10, row("B", "", 2)), 0);
      }
      clock_.advance(std::chrono::seconds(5));
      ASSERT_EQ(add(*list, further, row("C", "", 3)), 0);
      if (closed) {
        Recorder request;
        EXPECT_EQ(list->emitToAGX(&request, "n", 0), 3);
        EXPECT_EQ(request.rows, (std::vector<std::string>{"A/=1", "B/=2", "C/=3"}));
      }
      int taken = 0;
      for (int i = 0; i < 2000; ++i) {
        clock_.advance(std::chrono::seconds(1));
        if (add(*list, further, row("late", "", i)) == 0) ++taken;
      }
      // The clean-up of the tenth entry after the set turned 10 s old dropped it.
      EXPECT_LE(taken, 20);
      EXPECT_EQ(list->getSetEntryCount(), 0u);
      EXPECT_EQ(list->getNoOfElements(), 0u);
    }
  }
}

// A provider that mixes sets and single rows: the clean-up reaches both rings, whichever mode
// the row that brings it leaves the cache in.
TEST_F(DataListTest, CleanUpReachesTheRingOfTheOtherMode) {
  settleSettings({{"ZOXA_CLEANUP_TRIGGER", "10"}});
  auto list = cache('S', 10);
  for (int i = 0; i < 200; ++i) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_EQ(add(*list, 0x01, row("set", "", i)), 0);
    for (int j = 0; j < 7; ++j) ASSERT_EQ(add(*list, 0x00, row("set", "", i)), 0);
    ASSERT_EQ(add(*list, 0x10, row("set", "", i)), 0);
    ASSERT_EQ(add(*list, 0x11, row("row", "", i)), 0);  // the tenth entry: a clean-up, in row mode
  }
  // Sets and rows 190 to 199 are younger than 10 s.
  EXPECT_EQ(list->getNoOfElements(), 20u);
  EXPECT_EQ(list->getSetEntryCount(), 90u);
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 10);
  EXPECT_EQ(request.rows.front(), "row/=190");
}

// A row the cache refuses loses only itself: a stray row of a set neither switches the cache to
// its (empty) set ring nor costs an event table its oldest row.
TEST_F(DataListTest, StrayRowOfASetLosesOnlyItself) {
  struct Case {
    const char* name;
    char type;
    uint16_t field;
    bool withRow;
  };
  const Case cases[] = {
      {"0x10 on a sampled table", 'S', 0x10, true},
      {"0x00 on a sampled table", 'S', 0x00, true},
      {"a set closed without a row (0xFF)", 'S', 0x10, false},
      {"0x10 on an event table at its cap", 'E', 0x10, true},
      {"unknown control field on an event table at its cap", 'E', 0x02, true},
      {"key delete on an event table at its cap", 'E', 0xDD, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settleSettings({{"ZOXA_MAX_EVENT_ENTRIES", "5"}});
    auto list = cache(c.type);
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i) {
      ASSERT_EQ(add(*list, 0x11, row("R", "", i)), 0);
      expected.push_back("R/=" + std::to_string(i));
    }
    if (c.withRow) {
      EXPECT_EQ(add(*list, c.field, row("stray", "", 9)), 1);
    } else {
      EXPECT_EQ(list->addEntry(c.field, nullptr, 0), 1);
    }
    Recorder request;
    EXPECT_EQ(list->emitToAGX(&request, "n", 0), 5);
    EXPECT_EQ(request.rows, expected);
    EXPECT_EQ(list->getSampleSetType(), 0);
    EXPECT_EQ(list->getNoOfElements(), 5u);
  }
}

TEST_F(DataListTest, EmitEventWithoutARowOrManagerDoesNothing) {
  auto list = cache('E');
  Recorder manager;
  list->emitEvent(&manager, "s");
  list->emitEvent(nullptr, "s");
  EXPECT_TRUE(manager.events.empty());
}

TEST_F(DataListTest, TimeToLiveAtItsBoundary) {
  auto list = cache('S', 60);
  ASSERT_EQ(add(*list, 0x11, row("old", "", 1)), 0);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(add(*list, 0x11, row("new", "", 2)), 0);
  clock_.advance(std::chrono::seconds(60));  // ages 61 and 60
  Recorder request;
  const uint32_t since = 1'700'000'000;  // a since time: no purge before the hand-over
  EXPECT_EQ(list->emitToAGX(&request, "n", since), 1);
  EXPECT_EQ(request.rows, std::vector<std::string>{"new/=2"});
  EXPECT_EQ(list->getNoOfElements(), 2u);
  Recorder purged;  // no since time: the clean-up deletes both (age >= TTL)
  EXPECT_EQ(list->emitToAGX(&purged, "n", 0), 0);
  EXPECT_EQ(list->getNoOfElements(), 0u);
}

TEST_F(DataListTest, SinceTimeSkipsOlderRowsButNotSets) {
  auto list = cache('S');
  ASSERT_EQ(add(*list, 0x11, row("A", "", 1)), 0);
  clock_.advance(std::chrono::seconds(5));
  ASSERT_EQ(add(*list, 0x11, row("B", "", 2)), 0);
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 1'700'000'005), 1);
  EXPECT_EQ(request.rows, std::vector<std::string>{"B/=2"});
  ASSERT_EQ(add(*list, 0x01, row("C", "", 3)), 0);
  ASSERT_EQ(add(*list, 0x10, row("D", "", 4)), 0);
  Recorder sets;
  EXPECT_EQ(list->emitToAGX(&sets, "n", 1'800'000'000), 2);
}

TEST_F(DataListTest, CleanupTriggerRunsOnTheTenthRow) {
  settleSettings({{"ZOXA_CLEANUP_TRIGGER", "10"}});
  auto list = cache('S', 5);
  ASSERT_EQ(add(*list, 0x11, row("old", "", 1)), 0);
  clock_.advance(std::chrono::seconds(10));
  for (int i = 2; i <= 9; ++i) ASSERT_EQ(add(*list, 0x11, row("n", "", i)), 0);
  EXPECT_EQ(list->getNoOfElements(), 9u);  // nine rows: no clean-up yet
  ASSERT_EQ(add(*list, 0x11, row("n", "", 10)), 0);
  EXPECT_EQ(list->getNoOfElements(), 9u);  // the tenth triggered it: the old row left
}

TEST_F(DataListTest, RequestRefusingARowEndsTheWalk) {
  auto list = cache('S');
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(add(*list, 0x11, row("R", "", i)), 0);
  Recorder failing;
  failing.answers[1] = 1;
  EXPECT_EQ(list->emitToAGX(&failing, "n", 0), 1);
  EXPECT_EQ(failing.offered, 2);  // rows three to five not offered
  Recorder filtering;
  filtering.answers[1] = 2;  // did not pass the filter: not counted, the walk goes on
  EXPECT_EQ(list->emitToAGX(&filtering, "n", 0), 4);
  EXPECT_EQ(filtering.offered, 5);
  // In a set, too.
  auto sets = cache('S');
  ASSERT_EQ(add(*sets, 0x01, row("A", "", 1)), 0);
  ASSERT_EQ(add(*sets, 0x00, row("B", "", 2)), 0);
  ASSERT_EQ(add(*sets, 0x10, row("C", "", 3)), 0);
  Recorder setFailing;
  setFailing.answers[0] = 1;
  EXPECT_EQ(sets->emitToAGX(&setFailing, "n", 0), 0);
  EXPECT_EQ(setFailing.offered, 1);
}

TEST_F(DataListTest, EmptyListDropsRowsAndCompleteSets) {
  auto list = cache('S');
  ASSERT_EQ(add(*list, 0x11, row("A", "", 1)), 0);
  ASSERT_EQ(add(*list, 0x01, row("B", "", 2)), 0);
  ASSERT_EQ(add(*list, 0x10, row("C", "", 3)), 0);
  ASSERT_EQ(add(*list, 0x01, row("D", "", 4)), 0);  // open
  EXPECT_EQ(list->getNoOfElements(), 3u);
  EXPECT_EQ(list->emptyList(), 0);
  EXPECT_EQ(list->getNoOfElements(), 1u);
  // The open set can still be finished and is handed over then.
  ASSERT_EQ(add(*list, 0x10, row("E", "", 5)), 0);
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 2);
  EXPECT_EQ(request.rows, (std::vector<std::string>{"D/=4", "E/=5"}));
}

TEST_F(DataListTest, OldSetsSkippedAndPurged) {
  auto list = cache('S', 30);
  ASSERT_EQ(add(*list, 0x01, row("A", "", 1)), 0);
  ASSERT_EQ(add(*list, 0x10, row("B", "", 2)), 0);
  clock_.advance(std::chrono::seconds(31));
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 1), 0);  // older than the TTL: skipped
  EXPECT_EQ(list->getNoOfElements(), 1u);
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 0);
  EXPECT_EQ(list->getNoOfElements(), 0u);
}

TEST_F(DataListTest, ShortRowsArePaddedToTheRowSize) {
  auto list = cache('S');
  std::vector<char> tiny = {'x'};
  ASSERT_EQ(list->addEntry(0x11, &tiny, 0), 0);
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "origin", 0), 1);  // AddData checks the size
}

TEST_F(DataListTest, KeysAddedAfterRowsStillFindTheFirstMatch) {
  auto list = cache('K');
  ASSERT_EQ(add(*list, 0x11, row("A", "x", 1)), 0);
  ASSERT_EQ(add(*list, 0x11, row("A", "x", 2)), 0);  // no keys yet: a second row
  ASSERT_TRUE(list->addKey(1, 2, kKey1, 4));
  ASSERT_TRUE(list->addKey(2, 2, kKey2, 4));
  ASSERT_EQ(add(*list, 0x11, row("A", "x", 3)), 0);  // replaces the first of the two
  ASSERT_EQ(add(*list, 0xDD, row("A", "x", 0)), 0);  // deletes the first of the two
  Recorder request;
  list->emitToAGX(&request, "n", 0);
  EXPECT_EQ(request.rows, std::vector<std::string>{"A/x=2"});
}

TEST_F(DataListTest, RefreshedKeyedRowsAreJudgedByTheirNewStamp) {
  auto list = cache('K', 10);
  ASSERT_TRUE(list->addKey(1, 2, kKey1, 4));
  ASSERT_EQ(add(*list, 0x11, row("A", "", 1)), 0);
  clock_.advance(std::chrono::seconds(5));
  ASSERT_EQ(add(*list, 0x11, row("B", "", 2)), 0);
  clock_.advance(std::chrono::seconds(3));
  ASSERT_EQ(add(*list, 0x11, row("A", "", 3)), 0);  // the head is young again
  clock_.advance(std::chrono::seconds(7));          // B is 10 seconds old, A 7
  Recorder request;
  EXPECT_EQ(list->emitToAGX(&request, "n", 0), 1);
  EXPECT_EQ(request.rows, std::vector<std::string>{"A/=3"});
  EXPECT_EQ(list->getNoOfElements(), 1u);
}

}  // namespace
