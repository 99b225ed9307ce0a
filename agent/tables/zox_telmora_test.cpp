// The application-table adapters on the framework layer, with the registry of sources and row
// caches filled by the test (no DCH server): columns, request kinds, subnode slots and their name
// rules, hand-over of cached rows, deferral of offline subnodes, event pushes and the filter
// texts of rule starts and demand requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/user_data.h"
#include "agent/tables/testsupport/telmora_test_support.h"
#include "agent/tables/zox_telmora.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/dchshared/zoxa.h"

namespace {

using namespace telmoratest;

// The widths 32, 16 and 4 add up to 52. makeRow() builds rows to this size, online() lays its
// columns out over it and EventArrived() is given it as the row length, so a changed width has to
// be changed in each of those places.
constexpr int kRowSize = 52;  // origin node 32, NAME 16, COUNT 4

// The origin node is left without a name, so a name found there in an answered row was filled in
// after the row was added. COUNT is appended as its four bytes in the machine's own byte order,
// which is why tests read it back with memcpy.
std::vector<char> makeRow(const std::string& name, int32_t count) {
  std::string row = padded("", 32) + padded(name, 16);
  row.append(reinterpret_cast<const char*>(&count), 4);
  return std::vector<char>(row.begin(), row.end());
}

// For a name of blanks only, find_last_not_of() gives npos and npos + 1 wraps to 0, so the result
// is the empty string. The row must be at least 32 characters long, or substr() throws.
std::string nameOf(const std::string& row) {
  std::string name = row.substr(32, 16);
  return name.substr(0, name.find_last_not_of(' ') + 1);
}

std::string originOf(const std::string& row) {
  std::string node = row.substr(0, 32);
  return node.substr(0, node.find_last_not_of(' ') + 1);
}

// Each test runs between one begin() and one end(); a test that needs other settings calls end()
// and begin() itself. online() must come before add() for the same source, and both need the table
// name that begin() reads from the entry.
class TelmoraTest : public ::testing::Test, public AgentTablesFixture {
 protected:
  void SetUp() override { begin({}); }
  void TearDown() override { end(); }

  // The framework is started with the settings first, then the clock is put in, then the entry is
  // built. The ASSERT leaves only this method, so when it is called from a test body rather than
  // from SetUp(), the test runs on after a failure with table_ not set.
  void begin(const std::map<std::string, std::string>& settings) {
    start(settings, false);
    setTelmoraClock(&clock_);
    entry_ = std::make_unique<userDataListEntry>(nullptr, "APP00", "GRP,S,300,APIS", "06.00.00",
                                                 "06.00.00");
    // NAME becomes a 16-character text and COUNT a 4-byte integer. Requests see them as XO1 and
    // XO2, behind the ORIGINNODE column.
    ASSERT_EQ(0, entry_->addAttrInfo("NAME,D,16:COUNT,C,4:", nullptr));
    table_ = entry_->getUserDataInfo()->tableName();
  }
  // The framework stops before the entry is released, because requests reach their column
  // definition through the entry. caches_ is not cleared: after a new begin(), online() replaces
  // the cache kept under the same source name.
  void end() {
    stop();
    entry_.reset();
  }

  // Brings `source` online in the registry with a row cache of its own; its subnode name.
  std::string online(const std::string& source) {
    // A refused source is reported, but the method runs on and returns an empty subnode name, so
    // later expectations of the test may fail as well.
    std::optional<std::string> subnode =
        sources_->onlineEntry("APP", table_, "GRP", "00", source, nullptr);
    EXPECT_TRUE(subnode.has_value());
    // The cache takes the fixture's clock, so a test sets the distance in time between rows by
    // advancing clock_ instead of sleeping.
    auto cache = std::make_shared<dataList>("APP", table_, source, kRowSize, 300, &clock_);
    RowLayout layout;
    layout.sampleType = 'S';
    // Pairs of offset and length: 0 to 32, 32 to 48 and 48 to 52. They cover the row without gaps
    // and must match makeRow().
    layout.columns = {{0, 32}, {32, 16}, {48, 4}};
    cache->setTableDefinition(layout);
    // The layout is set before the cache is handed to the registry, so no request can meet a cache
    // without columns.
    EXPECT_EQ(0, sources_->updateDataList("APP", "GRP", source, cache));
    caches_[source] = cache;
    return subnode.value_or("");
  }
  // The source must have gone through online() first: caches_[source] creates an empty pointer for
  // an unknown name, and the call goes through it.
  void add(const std::string& source, const std::string& name, int32_t count) {
    std::vector<char> row = makeRow(name, count);
    ASSERT_EQ(0, caches_[source]->addEntry(0x11, &row, 0));
  }
  // The defaults describe a demand request without a situation, which the framework classes as a
  // report. Tests that need another application, table or filter change the returned value before
  // opening it.
  zil::OpenSpec spec(std::vector<std::string> subnodes, int type = IntfSampleType_demand,
                     const std::string& situation = "", bool history = false) {
    zil::OpenSpec open;
    open.application = "APP00";
    open.table = table_;
    open.situation = situation;
    open.sampleType = type;
    open.history = history;
    open.subnodes = std::move(subnodes);
    return open;
  }
  // The order of the rows is kept, so comparing the result also checks the order in which rows
  // were answered.
  std::vector<std::string> names(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const std::string& row : rows) out.push_back(nameOf(row));
    return out;
  }

  // Starts at the present wall time; from there the tests move it with advance().
  zox::ManualClock clock_{zox::systemClock().wallSeconds()};
  std::unique_ptr<userDataListEntry> entry_;
  std::string table_;
  // Row caches by source name. The registry is given the same objects, so a row that add() puts in
  // here is what a request samples.
  std::map<std::string, std::shared_ptr<dataList>> caches_;
};

TEST_F(TelmoraTest, ColumnsComeFromTheDefinition) {
  uint32_t handle = open(spec({}));
  withRequest(handle, [](zox_telmora_agent& request) {
    EXPECT_EQ(3, request.NumColumns());
    // The indexes step over both ends of the valid range 0 to 2. Each offset is the sum of the
    // lengths before it: 0 + 32 = 32 for XO1 and 32 + 16 = 48 for XO2.
    struct Case {
      int column;
      int result;
      const char* name;
      uint16_t offset, length, type;
    } cases[] = {
        {-1, zil::kColumnOutOfRange, "", 0, 0, 0},
        {0, 0, "ORIGINNODE", 0, 32, zil::kColumnText},
        {1, 0, "XO1", 32, 16, zil::kColumnText},
        {2, 0, "XO2", 48, 4, zil::kColumnInteger},
        {3, zil::kColumnOutOfRange, "", 0, 0, 0},  // the count itself holds no column
        {1000, zil::kColumnOutOfRange, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
      ColumnInfo info;
      EXPECT_EQ(c.result, request.GetColumnInfo(&info, c.column)) << c.column;
      // For a refused index only the result code counts; what info then holds is not checked.
      if (c.result != 0) continue;
      EXPECT_EQ(c.name, info.name);
      EXPECT_EQ(c.offset, info.offset);
      EXPECT_EQ(c.length, info.length);
      EXPECT_EQ(c.type, info.type);
    }
  });
  // Without a definition the manager answers no columns.
  auto* manager = dynamic_cast<zox_telmora_manager*>(entry_->getUserDataInfo()->tableManager());
  ASSERT_NE(nullptr, manager);
  entry_->getUserDataInfo()->stop();
  // This is the request that answered three columns above. It now answers none, so the columns are
  // looked up at each call and not fixed when the request is opened.
  withRequest(handle, [](zox_telmora_agent& request) {
    EXPECT_EQ(0, request.NumColumns());
    ColumnInfo info;
    EXPECT_EQ(zil::kColumnOutOfRange, request.GetColumnInfo(&info, 0));
  });
}

// The kind follows from situation name, sample type and history flag together. In these cases an
// interval request is accepted as a history request without a situation and fails with one, while
// an event request is the reverse: it needs the situation.
TEST_F(TelmoraTest, RequestKinds) {
  struct Case {
    const char* situation;
    int type;
    bool history;
    int16_t kind;
  } cases[] = {
      {"SIT1", IntfSampleType_exception, false, kRequestSituation},
      {"SIT1", IntfSampleType_demand, false, kRequestCurrentAttributes},
      {"SIT1", IntfSampleType_event, false, kRequestEventSituation},
      {"SIT1", IntfSampleType_interval, false, kRequestFailed},
      {"", IntfSampleType_interval, true, kRequestHistory},
      {"", IntfSampleType_exception, false, kRequestGlimoraReport},
      {"", IntfSampleType_demand, false, kRequestReport},
      {"", IntfSampleType_event, false, kRequestFailed},
      {"", IntfSampleType_undefined, false, kRequestFailed},
  };
  for (const Case& c : cases) {
    uint32_t handle = open(spec({}, c.type, c.situation, c.history));
    withRequest(handle, [&](zox_telmora_agent& request) {
      EXPECT_EQ(c.kind, request.requestType()) << c.situation << " " << c.type;
      // Checked in both directions: a request of a failed kind must say so, and one of a good kind
      // must not.
      EXPECT_EQ(c.kind == kRequestFailed, request.failed());
    });
    control().close(handle);
  }
}

TEST_F(TelmoraTest, AtMost128SubnodesAreServed) {
  std::vector<std::string> subnodes;
  // One name more than is served: host0 to host128 are asked for, slots 0 to 127 are filled, and
  // host128 is the one dropped. Opening still succeeds.
  for (int i = 0; i < 129; ++i) subnodes.push_back("host" + std::to_string(i) + ":APP00");
  uint32_t handle = open(spec(subnodes));
  withRequest(handle, [](zox_telmora_agent& request) {
    EXPECT_EQ(128, request.numOfSubNodes());
    EXPECT_EQ("host127:APP00", request.slot(127).subnodeName);
  });
}

// The agent's own action table: a subnode naming "dp:DUDIVE" is served by the action log's
// source; the rewrite never reaches before the name's start.
TEST_F(TelmoraTest, ActionNodeRewrite) {
  // The middle of the table name is a checksum of the group name, so it is computed here rather
  // than written out. The table is not the fixture's and has to be set up before a request can
  // open it.
  const std::string actionTable = "DUD" + ZOXA_ComputeChecksumOnAttrGroup("ACTION") + "00";
  ASSERT_NE(nullptr, zox_telmora_init("DUDIVE00", actionTable.c_str(), nullptr, nullptr, 0));
  // "ACT" replaces "dp" together with the four characters before it. In "myhost_01dp:DUDIVE01" the
  // "dp" stands at position 9, so the first five characters, "myhos", stay. In "hostdp:DUDIVE01"
  // it stands at 4 and nothing stays. With fewer than four characters in front, as in
  // "xxxdp:DUDIVE00", the name is left as it is.
  struct Case {
    std::string requested;
    std::string served;
  } cases[] = {
      {"dp:DUDIVE00", "dp:DUDIVE00"},
      {"xdp:DUDIVE00", "xdp:DUDIVE00"},
      {"xxdp:DUDIVE00", "xxdp:DUDIVE00"},
      {"xxxdp:DUDIVE00", "xxxdp:DUDIVE00"},
      {"hostdp:DUDIVE01", "ACT:DUDIVE01"},
      {"myhost_01dp:DUDIVE01", "myhosACT:DUDIVE01"},
      {"host:APP00", "host:APP00"},
  };
  std::vector<std::string> subnodes;
  for (const Case& c : cases) subnodes.push_back(c.requested);
  zil::OpenSpec open = spec(subnodes);
  open.application = "DUDIVE00";
  open.table = actionTable;
  // The local variable hides the fixture's open(), hence the this->.
  uint32_t handle = this->open(open);
  withRequest(handle, [&](zox_telmora_agent& request) {
    // Fatal on purpose of the loop below, which uses the slot number as an index into cases.
    ASSERT_EQ(static_cast<int>(std::size(cases)), request.numOfSubNodes());
    for (int i = 0; i < request.numOfSubNodes(); ++i) {
      EXPECT_EQ(cases[i].served, request.slot(i).subnodeName) << cases[i].requested;
      // The slot keeps the name as it was asked for beside the one it is served by.
      EXPECT_EQ(cases[i].requested, request.slot(i).requestedSubnodeName);
    }
  });
  // Another application's table keeps its subnode names.
  uint32_t other = this->open(spec({"hostdp:DUDIVE01"}));
  withRequest(other, [](zox_telmora_agent& request) {
    EXPECT_EQ("hostdp:DUDIVE01", request.slot(0).subnodeName);
  });
}

TEST_F(TelmoraTest, ReportReturnsTheRowsOfEveryOnlineSubnodeWithItsOriginNode) {
  const std::string one = online("src1");
  const std::string two = online("src2");
  add("src1", "a", 1);
  add("src2", "b", 2);
  add("src2", "c", 3);
  uint32_t handle = open(spec({one, two}));
  std::vector<std::string> rows = sample(handle);
  // Fatal, because rows[0] and rows[2] are read below.
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names(rows));
  // makeRow() put no name here, so the subnode name was added on the way from the cache to the
  // answer.
  EXPECT_EQ(one, originOf(rows[0]));
  EXPECT_EQ(two, originOf(rows[2]));
  int32_t count = 0;
  // Copied out because COUNT lies inside a character buffer, where an int32_t cannot simply be
  // read in place.
  std::memcpy(&count, rows[2].data() + 48, 4);
  EXPECT_EQ(3, count);
}

// ZOXA_EMIT_DUP_REC 1: the first sample only rows since the request began, then every live row;
// 0: every live row first, then only rows since the previous sample, for every subnode alike.
TEST_F(TelmoraTest, EmitDuplicatesWithTwoSubnodes) {
  for (const char* emit : {"1", "0"}) {
    SCOPED_TRACE(emit);
    // SetUp() has already started the framework with no settings. It is ended and started again so
    // that the setting is there from the start; TearDown() ends the last round.
    end();
    begin({{"ZOXA_EMIT_DUP_REC", emit}});
    const std::string one = online("src1");
    const std::string two = online("src2");
    add("src1", "old1", 1);
    add("src2", "old2", 2);
    // Seconds from here: old rows at 0, request opened at 10, new rows at 20, first sample at 21,
    // late rows and second sample at 31. The old rows thus lie before the request, the new ones
    // between opening and first sample, the late ones after the first sample.
    clock_.advance(10s);
    uint32_t handle = open(spec({one, two}, IntfSampleType_interval, "", true));
    clock_.advance(10s);
    add("src1", "new1", 3);
    add("src2", "new2", 4);
    // Puts the first sample clearly after the new rows, so the second result does not hang on
    // whether a row as old as the previous sample counts as new.
    clock_.advance(1s);
    std::vector<std::string> first = names(sample(handle));
    clock_.advance(10s);
    add("src1", "late1", 5);
    add("src2", "late2", 6);
    std::vector<std::string> second = names(sample(handle));
    if (std::string(emit) == "1") {
      EXPECT_EQ((std::vector<std::string>{"new1", "new2"}), first);
      // Rows come subnode by subnode, and within one subnode in the order they were added, not
      // sorted by time across both.
      EXPECT_EQ((std::vector<std::string>{"old1", "new1", "late1", "old2", "new2", "late2"}),
                second);
    } else {
      EXPECT_EQ((std::vector<std::string>{"old1", "new1", "old2", "new2"}), first);
      EXPECT_EQ((std::vector<std::string>{"late1", "late2"}), second);
    }
  }
}

// The subnode name is used before its source exists. The request must stay good with an empty
// sample, then pick up the source without being opened again.
TEST_F(TelmoraTest, OfflineSubnodeDefersAndIsRedrivenWhenItComesOnline) {
  uint32_t handle = open(spec({"late:APP00"}));
  EXPECT_TRUE(sample(handle).empty());
  withRequest(handle, [](zox_telmora_agent& request) {
    EXPECT_EQ(0, request.slot(0).subNodeStatus.load());
    EXPECT_FALSE(request.failed());
  });
  // The name the registry makes must equal the one the request was opened with, or nothing ties
  // the two together.
  ASSERT_EQ("late:APP00", online("late"));
  withRequest(handle, [](zox_telmora_agent& request) {
    // Read before another sample is taken, so the change from 0 to 2 came from the source going
    // online.
    EXPECT_EQ(2, request.slot(0).subNodeStatus.load());
  });
  add("late", "row", 7);
  EXPECT_EQ((std::vector<std::string>{"row"}), names(sample(handle)));
  // Subnodes of another application are never deferred here.
  uint32_t other = open(spec({"host:XYZ00"}));
  EXPECT_TRUE(sample(other).empty());
  withRequest(other, [](zox_telmora_agent& request) { EXPECT_FALSE(request.failed()); });
}

TEST_F(TelmoraTest, FilterOnColumnsSelectsRows) {
  const std::string one = online("src1");
  add("src1", "small", 2);
  add("src1", "large", 20);
  // Demand requests take every row; the others are filtered.
  zil::OpenSpec open = spec({one}, IntfSampleType_interval, "", true);
  // The value is text, yet XO2 is compared as a number: 20 is greater than 5 and 2 is not.
  // Compared as text, "20" would sort before "5" and no row would pass.
  FLT1_FILTERINFO filter;
  filter.columnName = "XO2";
  filter.compareOperator = zil::kCompareGT;
  filter.value = "5";
  filter.valueLength = 1;
  open.filters = {filter};
  // The filter is changed in place between the steps, and each step opens a new request with it.
  EXPECT_EQ((std::vector<std::string>{"large"}), names(sample(this->open(open))));
  open.filters[0].columnName = "XO1";
  open.filters[0].compareOperator = zil::kCompareEQ;
  open.filters[0].value = "small";
  open.filters[0].valueLength = 5;
  EXPECT_EQ((std::vector<std::string>{"small"}), names(sample(this->open(open))));
  // A column the table does not have lets no row pass.
  open.filters[0].columnName = "XO999";
  EXPECT_TRUE(sample(this->open(open)).empty());
  // The filter on the missing column is still set, yet both rows come back, which shows that a
  // demand request does not apply it.
  open.sampleType = IntfSampleType_demand;
  open.history = false;
  EXPECT_EQ(2u, sample(this->open(open)).size());
}

// ---- filter texts of rule starts and demand requests -----------------------------------------

TEST_F(TelmoraTest, RuleStartAttributeLists) {
  struct Case {
    const char* what;
    std::vector<FLT1_FILTERINFO> filters;
    bool ok;
    std::string list;
  };
  // Operator numbers 1 to 10 become the words in the first long list, and the lists carry the
  // attribute names NAME and COUNT instead of XO1 and XO2. A binary and a textual integer both end
  // up as decimal digits. Some triplets are skipped and leave the rest intact, while others refuse
  // the whole list.
  std::vector<Case> cases = {
      {"no filter", {}, true, ""},
      {"every operator",
       {triplet("XO1", 1, 460, "a", 8), triplet("XO1", 2, 460, "b", 8), triplet("XO1", 3, 460, "c", 8),
        triplet("XO1", 4, 460, "d", 8), triplet("XO1", 5, 460, "e", 8), triplet("XO1", 6, 460, "f", 8),
        triplet("XO1", 7, 460, "g", 8), triplet("XO1", 8, 460, "h", 8), triplet("XO1", 9, 460, "i", 8),
        triplet("XO1", 10, 460, "j*")},
       true,
       "(NAME EQ a) (NAME NE b) (NAME GE c) (NAME LE d) (NAME LT e) (NAME GT f) (NAME OR g) "
       "(NAME AND h) (NAME NOT i) (NAME LIKE j*)"},
      {"integer as binary", {triplet("XO2", 6, 496, bytesOf<int32_t>(-42))}, true, "(COUNT GT -42)"},
      {"integer as text", {triplet("XO2", 1, 0, "17")}, true, "(COUNT EQ 17)"},
      {"function type passed over", {triplet("XO1", 1, 460, "x", 8, 1), triplet("XO2", 1, 0, "3")},
       true, "(COUNT EQ 3)"},
      {"origin node is no XO column", {triplet("ORIGINNODE", 1, 460, "n")}, true, ""},
      {"operator 11", {triplet("XO1", 11, 460, "x")}, false, ""},
      {"column outside the table", {triplet("XO999", 1, 460, "x")}, false, ""},
      {"negative column", {triplet("XO-1", 1, 460, "x")}, false, ""},
      {"one byte for an integer", {triplet("XO2", 1, 496, "7")}, false, ""},
      {"40 kB value", {triplet("XO1", 1, 460, std::string(40000, 'v'))}, false, ""},
  };
  // The 40 kB value does not fit the 16-bit value length: the length says what is there.
  cases.back().filters[0].valueLength = 32767;
  for (const Case& c : cases) {
    zil::OpenSpec open = spec({});
    open.filters = c.filters;
    uint32_t handle = this->open(open);
    withRequest(handle, [&](zox_telmora_agent& request) {
      std::string list;
      // The list is compared only when it was accepted; after a refusal its content is left open.
      EXPECT_EQ(c.ok, buildRuleAttributeList(request, *entry_->getUserDataInfo(), 6701, &list))
          << c.what;
      if (c.ok) {
        EXPECT_EQ(c.list, list) << c.what;
      }
    });
    control().close(handle);
  }
}

TEST_F(TelmoraTest, WhereClauses) {
  struct Case {
    const char* what;
    std::vector<FLT1_FILTERINFO> filters;
    std::string clause;
    bool failed;
  };
  std::vector<Case> cases = {
      {"none", {}, "WHERE(", false},
      {"one text", {triplet("XO1", 1, 460, "abc")}, "WHERE(NAME EQ abc)", false},
      {"and, or",
       {triplet("XO1", 1, 452, "a", 8), triplet("XO2", 6, 496, bytesOf<int32_t>(5), 7),
        triplet("XO2", 5, 500, bytesOf<int16_t>(-3))},
       "WHERE(NAME EQ a AND COUNT GT 5 OR COUNT LT -3)", false},
      {"unsigned 16", {triplet("XO2", 1, 2, bytesOf<uint16_t>(65535))}, "WHERE(COUNT EQ 65535)", false},
      {"floats", {triplet("XO2", 3, 480, bytesOf<float>(1.5f), 8), triplet("XO2", 4, 1000, bytesOf<double>(2.25))},
       "WHERE(COUNT GE 1.500000 AND COUNT LE 2.250000)", false},
      {"operator 11 and link 9", {triplet("XO1", 11, 460, "x", 9)}, "WHERE(NAME ?? x ?? ", false},
      {"function type", {triplet("XO1", 1, 460, "x", 0, 1)}, "WHERE(NAMEx)", false},
      {"origin node and operator 0 passed over",
       {triplet("ORIGINNODE", 1, 460, "n"), triplet("XO1", 0, 460, "m")}, "WHERE(", false},
      {"unknown data type adds no value", {triplet("XO1", 1, 7, "v")}, "WHERE(NAME EQ )", false},
      {"column outside the table", {triplet("XO999", 1, 460, "v")}, "", true},
      {"one byte for data type 496", {triplet("XO2", 1, 496, "7")}, "", true},
      {"two bytes for a double", {triplet("XO2", 1, 1000, "77")}, "", true},
  };
  for (const Case& c : cases) {
    zil::OpenSpec open = spec({});
    open.filters = c.filters;
    uint32_t handle = this->open(open);
    withRequest(handle, [&](zox_telmora_agent& request) {
      std::string clause;
      int nonEmpty = request.buildWhereClause(&clause);
      EXPECT_EQ(c.failed, request.failed()) << c.what;
      if (!c.failed) {
        EXPECT_EQ(c.clause, clause) << c.what;
        // The return value is 1 exactly when something was added behind the opening "WHERE(".
        EXPECT_EQ(c.clause != "WHERE(", nonEmpty == 1) << c.what;
      }
    });
    control().close(handle);
  }
}

// Event rows go to every open request of the table at once, outside any sample.
TEST_F(TelmoraTest, EventRowsReachEveryOpenRequest) {
  auto* manager = dynamic_cast<zox_telmora_manager*>(entry_->getUserDataInfo()->tableManager());
  ASSERT_NE(nullptr, manager);
  uint32_t first = open(spec({}, IntfSampleType_event, "EVSIT1"));
  uint32_t second = open(spec({}, IntfSampleType_event, "EVSIT2"));
  std::vector<std::future<size_t>> watchers;
  for (uint32_t handle : {first, second}) {
    // launch::async is needed: a deferred task would never start by itself, and wait_for() would
    // keep answering "deferred" instead of "ready".
    watchers.push_back(std::async(std::launch::async, [this, handle] {
      size_t delivered = 0;
      control().watch(handle, 1, 20s, [](const std::string&, const std::string&) { return true; },
                      &delivered);
      return delivered;
    }));
  }
  std::vector<char> row = makeRow("event", 9);
  // Exactly the ten characters of the name, without a terminating zero; the rest of the
  // 32-character field stays as makeRow() left it.
  std::memcpy(row.data(), "src1:APP00", 10);
  // The watchers take rows pushed once they are watching: push until both have one.
  ASSERT_TRUE(waitUntil([&] {
    EXPECT_EQ(0, manager->EventArrived(row.data(), kRowSize));
    // The 5 ms wait on the first watcher also paces the pushes; the second watcher is only polled.
    return watchers[0].wait_for(5ms) == std::future_status::ready &&
           watchers[1].wait_for(0ms) == std::future_status::ready;
  }));
  // Several rows may have been pushed by now, but each watcher asked for one and reports one. Both
  // results are ready, so get() does not block.
  EXPECT_EQ(1u, watchers[0].get());
  EXPECT_EQ(1u, watchers[1].get());
}

// A filtered request on a table that receives event rows: the data-arrival thread reaches the
// request's definition through the filter (AddData, CheckForException, ColumnIsException) while
// the framework's threads sample it and read its columns. Run under ThreadSanitizer by
// `make tsan`, which fails on any unguarded write of what both sides read.
TEST_F(TelmoraTest, EventRowsWhileTheRequestIsSampledAndDescribed) {
  auto* manager = dynamic_cast<zox_telmora_manager*>(entry_->getUserDataInfo()->tableManager());
  ASSERT_NE(nullptr, manager);
  zil::OpenSpec open = spec({}, IntfSampleType_exception, "EVFILTER");
  // Equal to the name in the pushed rows, so the filter is evaluated on the arrival thread and
  // lets them pass.
  open.filters = {triplet("XO1", zil::kCompareEQ, 460, "event")};
  const uint32_t handle = this->open(open);
  std::atomic<bool> done{false};
  // Until the join below, only non-fatal checks may be used: an early return would destroy a
  // running std::thread, which ends the process.
  std::thread arrivals([&] {
    std::vector<char> row = makeRow("event", 9);
    std::memcpy(row.data(), "src1:APP00", 10);
    while (!done.load()) manager->EventArrived(row.data(), kRowSize);
  });
  for (int round = 0; round < 50; ++round) {
    // The rows are ignored, since how many arrive between two samples depends on timing.
    sample(handle);
    withRequest(handle, [](zox_telmora_agent& request) {
      ColumnInfo info;
      EXPECT_EQ(3, request.NumColumns());
      EXPECT_EQ(0, request.GetColumnInfo(&info, 1));
    });
  }
  // Set before the join, as the arrival loop ends only on this flag.
  done.store(true);
  arrivals.join();
}

}  // namespace
