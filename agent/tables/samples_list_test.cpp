// The registry of sources: placeholders, online processing, deferred samples, move to front,
// report requests and their expiry, removal.
#include "agent/tables/samples_list.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/core/settings.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace_capture.h"

namespace {

using tablestest::settleSettings;

// Records redrives; handles in `live` name live requests.
class RecordingRedriver : public RequestRedriver {
 public:
  // A handle missing from `live` returns false and records nothing, so the tests see an ended
  // request only by its absence. The handle stays in `live` after a redrive and can be redriven
  // again.
  bool redriveSample(uint32_t handle) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (!live.count(handle)) return false;
    samples.push_back(handle);
    return true;
  }
  // Joins all four arguments into one string, so a test compares values and call order at once:
  // handle 11 with event request 0 becomes "11 host1:MYAPPL02 MYA1234502 0".
  bool redriveRequest(uint32_t handle, const std::string& subnodeName,
                      const std::string& tableName, int16_t eventRequest) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (!live.count(handle)) return false;
    requests.push_back(std::to_string(handle) + " " + subnodeName + " " + tableName + " " +
                       std::to_string(eventRequest));
    return true;
  }
  bool isLive(uint32_t handle) override {
    std::lock_guard<std::mutex> guard(mutex);
    return live.count(handle) != 0;
  }
  // Held by the overrides only. The tests change `live` and read the two records without it, which
  // relies on no redrive running on another thread at that moment.
  std::mutex mutex;
  std::set<uint32_t> live;
  std::vector<uint32_t> samples;
  std::vector<std::string> requests;
};

// Gives each test an empty list with its own clock and redriver. Entries are made for application
// MYAPPL but looked up under the key MYA.
class SamplesListTest : public ::testing::Test {
 protected:
  // Starts from no overrides. A test that needs a setting calls settleSettings again before the
  // list call that depends on it.
  void SetUp() override { settleSettings({}); }
  // Brings a source online with release "02" and no suffix, and returns the subnode name, such as
  // "host1:MYAPPL02" for "host1".
  std::optional<std::string> online(const std::string& source, const std::string& group = "GRP",
                                    const std::string& table = "MYA1234502") {
    return list_.onlineEntry("MYAPPL", table, group, "02", source, nullptr);
  }
  // Time stands still until a test advances it, so ages come out as exact seconds.
  zox::ManualClock clock_{1'700'000'000};
  RecordingRedriver redriver_;
  // Declared last because it is given the addresses of the two members above: they are built
  // before it and destroyed after it.
  samplesList list_{&redriver_, &clock_};
};

// Requests for a source that is not online wait in a placeholder entry. Bringing the source online
// redrives the live ones in the order they were deferred and empties the queue.
TEST_F(SamplesListTest, PlaceholderThenOnlineRedrivesInSlotOrder) {
  redriver_.live = {11, 13};
  // A look-up that finds nothing makes no entry; the single entry counted below comes from
  // requestDefer.
  EXPECT_EQ(list_.getDataList("MYA", "MYA1234502", "host1"), nullptr);
  EXPECT_EQ(list_.requestDefer("MYA", "host1:MYAPPL02", 11, 0), 0);
  // Accepted although 12 is not in `live`: with slots free, an ended request is noticed only when
  // it is redriven.
  EXPECT_EQ(list_.requestDefer("MYA", "host1:MYAPPL02", 12, 1), 0);  // ends before online
  EXPECT_EQ(list_.requestDefer("MYA", "host1:MYAPPL02", 13, 1), 0);
  // A repeated handle reports success but takes no second slot, so the count below is 3 (11, 12,
  // 13) and not 4.
  EXPECT_EQ(list_.requestDefer("MYA", "host1:MYAPPL02", 11, 0), 0);  // already there
  // A snapshot that shares the entry objects. The checks on entries[0] after the source is online
  // therefore show that the placeholder itself was changed, not replaced by a new entry.
  auto entries = list_.entries();
  ASSERT_EQ(entries.size(), 1u);
  // Status 0 is a placeholder, 1 an online source, and 3 one that is also marked registered.
  EXPECT_EQ(entries[0]->getSubnodeStatus(), 0);
  EXPECT_EQ(entries[0]->getSourceName(), "host1");
  EXPECT_EQ(entries[0]->getDeferredCount(), 3);
  EXPECT_EQ(list_.getSourceNameFromSubnodeName("host1:MYAPPL02"), "host1");

  TraceCapture trace;
  EXPECT_EQ(online("host1"), "host1:MYAPPL02");
  // The redrives have happened by the time onlineEntry returns. The last number is the event
  // request given to requestDefer, and the table name is the one the online call brought.
  EXPECT_EQ(redriver_.requests,
            (std::vector<std::string>{"11 host1:MYAPPL02 MYA1234502 0",
                                      "13 host1:MYAPPL02 MYA1234502 1"}));
  EXPECT_TRUE(trace.contains("Warning: request<12>"));
  EXPECT_TRUE(trace.contains("no longer valid"));
  // Taken over with its real names: found by source from now on; every slot free again.
  ASSERT_EQ(list_.getNoOfElements(), 1u);
  EXPECT_EQ(entries[0]->getSubnodeStatus(), 1);
  EXPECT_EQ(entries[0]->getDeferredCount(), 0);
  EXPECT_EQ(entries[0]->getAttrGroup(), "GRP");
  EXPECT_EQ(entries[0]->getTableName(), "MYA1234502");
  auto cache = std::make_shared<dataList>("MYA", "MYA1234502", "host1", 44, 60, &clock_);
  // 0 means that key, group and source matched an entry, which now holds the cache. 1 means no
  // entry matched, as for group OTHER below, and nothing was stored.
  EXPECT_EQ(list_.updateDataList("MYA", "GRP", "host1", cache), 0);
  EXPECT_EQ(list_.getDataList("MYA", "MYA1234502", "host1"), cache);
  EXPECT_EQ(list_.updateDataList("MYA", "OTHER", "host1", cache), 1);
}

// Rows of a source that has no entry yet are kept in a cache set aside, which the entry its
// online processing makes takes over; set-aside caches are bounded in number and time.
TEST_F(SamplesListTest, CachesOfSourcesWithoutAnEntryAreKeptForTheirEntry) {
  // Makes a new object on each call, so comparing pointers tells which cache the list kept.
  auto cacheFor = [&](const std::string& source) {
    return std::make_shared<dataList>("MYA", "MYA1234502", source, 44, 60, &clock_);
  };
  auto early = cacheFor("host1");
  ASSERT_EQ(list_.updateDataList("MYA", "GRP", "host1", early), 1);
  // Returns the cache that is kept for these names: the one passed in if it is the first,
  // otherwise the earlier one. Callers must go on with the returned cache, not their own.
  EXPECT_EQ(list_.pendingDataList("MYA", "GRP", "host1", early), early);
  // The next row of the source finds the same cache; another group or source has its own.
  EXPECT_EQ(list_.pendingDataList("MYA", "GRP", "host1", cacheFor("host1")), early);
  auto other = cacheFor("host1");
  EXPECT_EQ(list_.pendingDataList("MYA", "OTHER", "host1", other), other);
  // A cache set aside stays invisible to getDataList until its source has an entry.
  EXPECT_EQ(list_.getDataList("MYA", "MYA1234502", "host1"), nullptr);
  ASSERT_TRUE(online("host1").has_value());
  EXPECT_EQ(list_.getDataList("MYA", "MYA1234502", "host1"), early);
  // Taken over once: a later source of the same names starts afresh.
  auto fresh = cacheFor("host1");
  // Getting `fresh` back, and not `early`, shows that the entry took the old cache out of the
  // set-aside ones.
  EXPECT_EQ(list_.pendingDataList("MYA", "GRP", "host1", fresh), fresh);

  // Bounded in number: past the bound nothing more is kept ...
  for (size_t i = 2; i < samplesList::kMaxPendingCaches; ++i) {
    // `other` and `fresh` are still set aside, so starting at 2 adds kMaxPendingCaches - 2 more
    // and reaches the bound exactly.
    const std::string source = "src" + std::to_string(i);
    auto cache = cacheFor(source);
    ASSERT_EQ(list_.pendingDataList("MYA", "GRP", source, cache), cache) << source;
  }
  // Null is a normal result here, so callers must be ready to have no cache for the row.
  EXPECT_EQ(list_.pendingDataList("MYA", "GRP", "one-too-many", cacheFor("x")), nullptr);
  // ... and in time: once they are old, they are forgotten and there is room again.
  clock_.advance(std::chrono::seconds(samplesList::kPendingCacheSeconds));
  // The clock moved by exactly kPendingCacheSeconds, so a cache of just that age already counts as
  // old.
  auto late = cacheFor("one-too-many");
  EXPECT_EQ(list_.pendingDataList("MYA", "GRP", "one-too-many", late), late);
  // The cache of group OTHER was never taken over by an entry, so only its age can have removed
  // it.
  EXPECT_NE(list_.pendingDataList("MYA", "OTHER", "host1", cacheFor("host1")), other);
}

// The look-ups by (application key, group, source) and by subnode among many entries: each
// finds its own, a removed entry is gone from them, and one online again is found anew.
TEST_F(SamplesListTest, LookupsAmongManyEntries) {
  // Spreads the sources over groups G0 to G2 by i % 3, so host7 is in G1.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(online("host" + std::to_string(i), "G" + std::to_string(i % 3)));
  }
  // Steps through 0, 37, 74 up to 296. That samples all three groups and leaves host7 untouched
  // for the removal below.
  for (int i = 0; i < 300; i += 37) {
    const std::string source = "host" + std::to_string(i), group = "G" + std::to_string(i % 3);
    auto entry = list_.getSamplesListEntry("MYA", group, source);
    ASSERT_TRUE(entry) << source;
    EXPECT_EQ(entry->getSourceName(), source);
    const std::string subnode = source + ":MYAPPL02";
    std::string name;
    EXPECT_EQ(list_.getSubnodeName("MYA", source, group, "02", &name), 0);
    EXPECT_EQ(name, subnode);
    // The right source under the next group must not be found, because the group is part of the
    // look-up key.
    EXPECT_FALSE(list_.getSamplesListEntry("MYA", "G" + std::to_string((i + 1) % 3), source));
    EXPECT_TRUE(list_.isSubnodeOnline(subnode, "MYA1234502"));
    EXPECT_FALSE(list_.isSubnodeOnline(subnode, "MYA9999902"));
    EXPECT_EQ(list_.getSourceNameFromSubnodeName(subnode), source);
    EXPECT_EQ(list_.getSubnodeStatus(subnode), 1);
    // Moves the status from 1 to 3, as the next read shows.
    EXPECT_EQ(list_.markSubnodeRegistered(subnode), 1);
    EXPECT_EQ(list_.getSubnodeStatus(subnode), 3);
  }
  // 1 because other entries of key MYA remain. The checks that follow go through each look-up,
  // since one that still knew host7 would return a removed entry.
  EXPECT_EQ(list_.removeEntry("MYA", "MYA1234502", "host7"), 1);
  EXPECT_FALSE(list_.getSamplesListEntry("MYA", "G1", "host7"));
  EXPECT_FALSE(list_.setDemandReportingOption("MYA", "G1", "host7", 1));
  EXPECT_FALSE(list_.isSubnodeOnline("host7:MYAPPL02", "MYA1234502"));
  EXPECT_EQ(list_.getSourceNameFromSubnodeName("host7:MYAPPL02"), std::nullopt);
  // A sample that waits for it leaves a placeholder, which the source online again takes over.
  redriver_.live = {21};
  ASSERT_EQ(list_.requestDefer("MYA", "host7:MYAPPL02", 21, 0), 0);
  // The placeholder is an entry but does not count as online, so this differs from "no entry" only
  // inside the list.
  EXPECT_FALSE(list_.isSubnodeOnline("host7:MYAPPL02", "MYA1234502"));
  ASSERT_TRUE(online("host7", "G1"));
  EXPECT_EQ(redriver_.requests.back(), "21 host7:MYAPPL02 MYA1234502 0");
  EXPECT_TRUE(list_.isSubnodeOnline("host7:MYAPPL02", "MYA1234502"));
  EXPECT_TRUE(list_.setDemandReportingOption("MYA", "G1", "host7", 1));
  EXPECT_EQ(list_.getSamplesListEntry("MYA", "G1", "host7")->getDemandReportingOption(), 1);
  // Still 300: one entry was removed, one placeholder was added, and online processing reused that
  // placeholder instead of adding another.
  EXPECT_EQ(list_.getNoOfElements(), 300u);
}

TEST_F(SamplesListTest, PlaceholderWithAShortenedSourceTakesTheRealName) {
  // The subnode name of a long source loses the source's first characters; online processing
  // brings the real name.
  const std::string source = "averyverylonghostname.example.co";
  // The source has 32 characters and ":MYAPPL02" adds 9. The resulting 41 are cut to 32, which
  // leaves the last 23 characters of the source.
  auto name = online(source);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 32u);
  // Removed first, so that the deferral below has to make a placeholder from the shortened name
  // alone.
  list_.removeEntry("MYA", "MYA1234502", source);
  EXPECT_EQ(list_.requestDefer("MYA", *name, 5, 0), 0);
  // The placeholder does not know the full source, so it has to be recognised by its subnode name.
  // A match by source would leave two entries, and the count below would be 2.
  EXPECT_EQ(online(source), name);
  EXPECT_TRUE(list_.getSamplesListEntry("MYA", "GRP", source));
  EXPECT_EQ(list_.getNoOfElements(), 1u);
}

TEST_F(SamplesListTest, SourceWithColonsAndSecondGroup) {
  EXPECT_EQ(online("inst:host"), "inst:host:MYAPPL02");
  // The source is already online, so the request joins its entry and no placeholder appears.
  EXPECT_EQ(list_.requestDefer("MYA", "inst:host:MYAPPL02", 7, 0), 0);
  EXPECT_EQ(list_.getNoOfElements(), 1u);
  // Both entries now share one subnode name. Only group or table tells them apart, which is why
  // isSubnodeOnline takes the table as well.
  EXPECT_EQ(online("inst:host", "GRP2", "MYA5432102"), "inst:host:MYAPPL02");
  EXPECT_EQ(list_.getNoOfElements(), 2u);  // another group: a second entry
  EXPECT_EQ(list_.countOfAttrGroups("MYA", "inst:host"), 2);
  // The first call for a known subnode gives 1 and a repeated one 3; 0 stands for a subnode
  // without an entry.
  EXPECT_EQ(list_.subnodeOnline("inst:host:MYAPPL02"), 1);
  EXPECT_EQ(list_.subnodeOnline("inst:host:MYAPPL02"), 3);
  EXPECT_EQ(list_.subnodeOnline("nobody:MYAPPL02"), 0);
  std::string subnode;
  EXPECT_EQ(list_.getSubnodeName("MYA", "inst:host", "GRP2", "02", &subnode), 0);
  EXPECT_EQ(subnode, "inst:host:MYAPPL02");
  // A failed look-up clears the output, so the name from the call before does not linger in it.
  EXPECT_EQ(list_.getSubnodeName("MYA", "inst:host", "NONE", "02", &subnode), 1);
  EXPECT_EQ(subnode, "");
  EXPECT_TRUE(list_.isSubnodeOnline("inst:host:MYAPPL02", "MYA5432102"));
  EXPECT_FALSE(list_.isSubnodeOnline("inst:host:MYAPPL02", "OTHER"));
  EXPECT_EQ(list_.getSubnodeNameUntouched("inst:host:MYAPPL02", "MYA1234502"),
            "inst:host:MYAPPL02");
}

TEST_F(SamplesListTest, BadSubnodeNamesAndHandles) {
  // Three refusals: 33 characters is one more than a subnode name may have, then an empty name,
  // then handle 0. None may leave a placeholder behind, as the count below checks.
  EXPECT_EQ(list_.requestDefer("MYA", std::string(33, 'a'), 1, 0), 1);
  EXPECT_EQ(list_.requestDefer("MYA", "", 1, 0), 1);
  EXPECT_EQ(list_.requestDefer("MYA", "h:MYAPPL02", 0, 0), 1);
  EXPECT_EQ(list_.getNoOfElements(), 0u);
  // An untouched name over 70 characters cannot be built, so no entry ever has one.
  const std::string longSource(32, 's');
  // Source, application and suffix have 32, 20 and 24 characters, 76 before anything is put
  // between them, so the size of 70 below is the limit at work.
  auto name = list_.onlineEntry("MYAPPLICATIONNAME123", "T", "G", "02", longSource,
                                "SUFFIXSUFFIXSUFFIXSUFFIX");
  ASSERT_TRUE(name);
  auto untouched = list_.getSubnodeNameUntouched(*name, "T");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->size(), 70u);
  // The release must have two characters; "2" gives no name at all.
  EXPECT_FALSE(list_.onlineEntry("MYAPPL", "T", "G", "2", "h", nullptr));  // bad release
}

TEST_F(SamplesListTest, DeferredQueueCapacityAndEndedRequests) {
  // Has to come before the first deferral, so that the placeholder's queue is limited to two
  // slots.
  settleSettings({{"ZOXA_MAX_DEFERRED_REQUEST", "2"}});
  redriver_.live = {1, 2, 3};
  EXPECT_EQ(list_.requestDefer("MYA", "off:MYAPPL02", 1, 0), 0);
  EXPECT_EQ(list_.requestDefer("MYA", "off:MYAPPL02", 2, 0), 0);
  // Requests 1 and 2 are both live, so no slot can be reclaimed and the third is refused.
  EXPECT_EQ(list_.requestDefer("MYA", "off:MYAPPL02", 3, 0), 1);  // full
  list_.removeDeferRequest("off:MYAPPL02", 1);                   // withdrawn
  EXPECT_EQ(list_.requestDefer("MYA", "off:MYAPPL02", 3, 0), 0);
  redriver_.live = {3, 4};  // request 2 ended without withdrawing
  // The queue holds 2 and 3 and is full again, but 2 has ended. Its slot goes to 4, and the count
  // stays at 2.
  EXPECT_EQ(list_.requestDefer("MYA", "off:MYAPPL02", 4, 0), 0);
  EXPECT_EQ(list_.entries()[0]->getDeferredCount(), 2);

  settleSettings({{"ZOXA_MAX_DEFERRED_REQUEST", "0"}});
  // With a capacity of 0 even the first request for a new subnode is refused.
  EXPECT_EQ(list_.requestDefer("MYA", "none:MYAPPL02", 9, 0), 1);
}

TEST_F(SamplesListTest, MoveToFrontAndThreshold) {
  // New entries go to the end, so h1 is at position 1 and h25 at position 25.
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(online("h" + std::to_string(i)));
  // Positions count from 1, to match the threshold, and each call takes a new snapshot of the
  // order.
  auto sourceAt = [&](size_t position) { return list_.entries()[position - 1]->getSourceName(); };
  // Only an entry deeper than the threshold moves. At the starting threshold of 20, position 20
  // stays and position 21 goes to the front.
  list_.getDataList("MYA", "MYA1234502", "h20");
  EXPECT_EQ(sourceAt(1), "h1");  // position 20: stays
  list_.subnodeOnline("h25:MYAPPL02");
  EXPECT_EQ(sourceAt(1), "h1");  // never reorders
  list_.getDataList("MYA", "MYA1234502", "h21");
  EXPECT_EQ(sourceAt(1), "h21");
  EXPECT_EQ(sourceAt(2), "h1");
  EXPECT_EQ(sourceAt(21), "h20");
  list_.getDataList("MYA", "MYA1234502", "h25");  // the last: the head moves to it
  EXPECT_EQ(sourceAt(1), "h25");
  EXPECT_EQ(sourceAt(2), "h21");

  // 101 moves raise the threshold to 40, 202 to 60.
  samplesList big(&redriver_, &clock_);
  for (int i = 1; i <= 70; ++i) {
    ASSERT_TRUE(big.onlineEntry("MYAPPL", "T", "G", "02", "s" + std::to_string(i), nullptr));
  }
  // The last entry (position 70, deeper than any threshold reached here) moves each time.
  auto moveLast = [&] {
    // Takes the order anew on each call, because the previous move put a different source at the
    // end.
    auto entries = big.entries();
    big.getDataList("MYA", "T", entries.back()->getSourceName());
  };
  // 100 moves leave the threshold at 20 and the 101st raises it to 40. The next step again takes
  // 101 moves, so it comes at move 202.
  for (int i = 0; i < 100; ++i) moveLast();
  EXPECT_EQ(big.getHeadOfListThreshold(), 20);
  moveLast();
  EXPECT_EQ(big.getHeadOfListThreshold(), 40);
  for (int i = 0; i < 100; ++i) moveLast();
  EXPECT_EQ(big.getHeadOfListThreshold(), 40);
  moveLast();
  EXPECT_EQ(big.getHeadOfListThreshold(), 60);
}

// The result tells whether entries of the key remain (1) or not (0). It does not tell whether
// anything was removed: "none" below gives 1 and removes nothing.
TEST_F(SamplesListTest, RemoveEntryResults) {
  ASSERT_TRUE(online("a"));
  EXPECT_EQ(list_.removeEntry("MYA", "MYA1234502", "a"), 0);  // the only one of its key
  EXPECT_EQ(list_.getNoOfElements(), 0u);
  ASSERT_TRUE(online("a"));
  ASSERT_TRUE(online("b"));
  ASSERT_TRUE(online("c"));
  EXPECT_EQ(list_.removeEntry("MYA", "MYA1234502", "none"), 1);  // others of the key
  EXPECT_EQ(list_.getNoOfElements(), 3u);
  // Removing the head turns the order a, b, c into c, b, not b, c.
  EXPECT_EQ(list_.removeEntry("MYA", "MYA1234502", "a"), 1);
  // The head went: its predecessor in the ring, the last entry, is the head now.
  auto entries = list_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->getSourceName(), "c");
  EXPECT_EQ(entries[1]->getSourceName(), "b");
  // No entry has the key XYZ, so the result is 0 although entries of MYA remain.
  EXPECT_EQ(list_.removeEntry("XYZ", "MYA1234502", "b"), 0);
}

TEST_F(SamplesListTest, CountOfAttrGroupsSkipsPlaceholders) {
  ASSERT_TRUE(online("h"));
  // Subnode h:MYBPPL02 differs from h:MYAPPL02, so a second entry with the same key and source
  // arises. requestDefer is given no group, so there is none to count.
  ASSERT_EQ(list_.requestDefer("MYA", "h:MYBPPL02", 1, 0), 0);  // placeholder, source "h"
  EXPECT_EQ(list_.countOfAttrGroups("MYA", "h"), 1);
}

// Starts each test with source "h" online, demand reporting switched on for it and a report queue
// of two slots.
class ReportQueueTest : public SamplesListTest {
 protected:
  void SetUp() override {
    // Replaces the base SetUp and must come before online("h"): an entry made while demand
    // reporting is off gets no queue.
    settleSettings({{"ZOXA_DEMAND_REPORT", "Y"}, {"ZOXA_MAX_DEFERRED_REPORT_REQUEST", "2"}});
    redriver_.live = {1, 2, 3, 4, 5};
    ASSERT_TRUE(online("h"));
    ASSERT_TRUE(list_.setDemandReportingOption("MYA", "GRP", "h", 1));
    entry_ = list_.getSamplesListEntry("MYA", "GRP", "h");
    ASSERT_TRUE(entry_);
  }
  // Stamps requests from the same clock the list uses, so that stamp and expiry check agree.
  uint32_t now() { return static_cast<uint32_t>(clock_.wallSeconds()); }
  std::shared_ptr<samplesListEntry> entry_;
};

TEST_F(ReportQueueTest, QueueDuplicateFullAndRedrive) {
  // The arguments after the source are the action (100), the request handle (1) and the time
  // stamp. 0 comes back whether the request is queued or redriven at once, so the tests look at
  // `samples` to tell which.
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 1, now()), 0);
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 2, now()), 0);
  EXPECT_EQ(redriver_.samples, std::vector<uint32_t>{2});  // the duplicate at once
  // Takes the second and last slot. Action 102 after it finds the queue full, so handle 4 is
  // redriven instead of waiting.
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 101, 3, now()), 0);
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 102, 4, now()), 0);
  EXPECT_EQ(redriver_.samples, (std::vector<uint32_t>{2, 4}));  // full
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 2);
  list_.redriveDeferredReportRequest("MYA", "GRP", "h", 999);  // no such action
  list_.redriveDeferredReportRequest("MYA", "GRP", "h", 0);
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 2);
  // Action 101 was queued with handle 3, so 3 is redriven and action 100 goes on waiting.
  list_.redriveDeferredReportRequest("MYA", "GRP", "h", 101);
  EXPECT_EQ(redriver_.samples, (std::vector<uint32_t>{2, 4, 3}));
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 1);
}

TEST_F(ReportQueueTest, BadReportRequests) {
  // A source without an entry, action 0, and no request object.
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "other", 100, 1, now()), 0);
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 0, 2, now()), 0);
  // Handle 0 is not in `live`, so `samples` stays without it even if the redriver is called.
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 0, now()), 0);
  EXPECT_EQ(redriver_.samples, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 0);
}

TEST_F(ReportQueueTest, DemandReportingOffRedrivesAtOnce) {
  // Undoes the option set in SetUp; the entry still has its queue, but requests no longer wait in
  // it.
  ASSERT_TRUE(list_.setDemandReportingOption("MYA", "GRP", "h", 0));
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 1, now()), 0);
  EXPECT_EQ(redriver_.samples, std::vector<uint32_t>{1});
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 0);
}

TEST_F(ReportQueueTest, ExpiryAtFifteenAndSixteenSeconds) {
  const uint32_t stamped = now();
  ASSERT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 1, stamped), 0);
  // An age of 15 seconds is still within the limit and 16 is past it. Nothing expires by itself:
  // cancelExpiredReportRequests has to be called.
  clock_.advance(std::chrono::seconds(15));
  list_.cancelExpiredReportRequests();
  EXPECT_TRUE(redriver_.samples.empty());
  clock_.advance(std::chrono::seconds(1));
  list_.cancelExpiredReportRequests();
  // Expiry redrives the request rather than dropping it, and counts it.
  EXPECT_EQ(redriver_.samples, std::vector<uint32_t>{1});
  EXPECT_EQ(entry_->getExpiredCount(), 1);
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 0);
}

TEST_F(ReportQueueTest, EndedRequestsAreNeverCalled) {
  ASSERT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 1, now()), 0);
  redriver_.live.erase(1);
  TraceCapture trace;
  // The request ended while queued. Its slot is freed all the same, and the trace says why no
  // redrive took place.
  list_.redriveDeferredReportRequest("MYA", "GRP", "h", 100);
  EXPECT_TRUE(redriver_.samples.empty());
  EXPECT_EQ(entry_->getDeferredReportRequestCount(), 0);
  EXPECT_TRUE(trace.contains("no longer valid"));
}

TEST_F(ReportQueueTest, WithdrawnWhenTheSourceGoesOffline) {
  ASSERT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 100, 1, now()), 0);
  ASSERT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "h", 101, 2, now()), 0);
  // Redrives all that wait, in queue order, and adds them to the expired count although no time
  // has passed.
  list_.removeDeferredReportRequests("MYA", "GRP", "h");
  EXPECT_EQ(redriver_.samples, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(entry_->getExpiredCount(), 2);
}

TEST_F(ReportQueueTest, EntryMadeBeforeDemandReportingHasNoQueueUntilSetUp) {
  settleSettings({{"ZOXA_DEMAND_REPORT", "N"}, {"ZOXA_MAX_DEFERRED_REPORT_REQUEST", "2"}});
  ASSERT_TRUE(online("late"));
  ASSERT_TRUE(list_.setDemandReportingOption("MYA", "GRP", "late", 1));
  // No queue: redriven at once.
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "late", 100, 1, now()), 0);
  EXPECT_EQ(redriver_.samples, std::vector<uint32_t>{1});
  // Switching the setting on does not give existing entries a queue; initializeDemandReporting
  // does that for one entry.
  setDemandReport('Y');
  list_.initializeDemandReporting("MYA", "GRP", "late");
  EXPECT_EQ(list_.addDeferredReportRequest("MYA", "MYA1234502", "late", 100, 2, now()), 0);
  EXPECT_EQ(list_.getSamplesListEntry("MYA", "GRP", "late")->getDeferredReportRequestCount(), 1);
  // Removing entries with and without a queue.
  EXPECT_EQ(list_.removeEntry("MYA", "MYA1234502", "late"), 1);
  EXPECT_EQ(list_.removeEntry("MYA", "MYA1234502", "h"), 0);
}

}  // namespace
