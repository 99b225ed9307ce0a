// The road of a row end to end: the real DCH server on 127.0.0.1, the provider program
// (tests/tools/dch_provider) as a process of its own, the application definition built from it
// with its data-arrival threads, and samples through the framework layer; rule starts and stops,
// demand requests and event pushes as the provider sees them; definitions destroyed while rows
// flow, while a thread retries and after the server went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/testsupport/provider_process.h"
#include "agent/core/user_data.h"
#include "agent/core/user_data_list.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/tables/agent_dch_services.h"
#include "agent/tables/testsupport/telmora_test_support.h"
#include "platform/agentutil/productspec.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace telmoratest;
namespace fs = std::filesystem;

const char* kDefinition =
    "application PRVA Provider application\n"
    "group G1 S 300 APIS N Hosts\n"
    "attributes NAME,D,16, , ,Host name;HITS,C,4, , ,Hits\n"
    "group GK K 300 APIS Y Keyed\n"
    "attributes @KEY,D,8, , ,Key;VAL,D,8, , ,Value;NUM,C,4, , ,Number\n"
    "group GE E 0 APIS N Events\n"
    "attributes TEXT,D,32, , ,Message text\n"
    "source prov1\n"
    "source prov2\n";

const std::vector<std::string> kGroups = {"G1", "GK", "GE"};
const std::vector<std::string> kSources = {"prov1", "prov2"};

std::string trimmed(const std::string& text) {
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

class TelmoraDchTest : public livetest::LiveServerTest, public AgentTablesFixture {
 protected:
  dch::DchAgentServices* agentServices() override { return &services_; }

  void SetUp() override { SetUpWith({}); }
  void SetUpWith(const std::map<std::string, std::string>& settings) {
    start(settings, true);
    LiveServerTest::SetUp();
    work_ = dir_ / "work";
    fs::create_directories(work_ / "prodspec");
    oldDir_ = fs::current_path();
    fs::current_path(work_);
    ZOX0_SetProductSpecDirectory((work_ / "prodspec").string());
    ASSERT_NE(0, ZOX0_InitializeProductSpec("", 0));
    ASSERT_NE(0, ZOX0_UpdateProductSpec(7, "%VRL.PRVA"));
  }
  void TearDown() override {
    provider_.reset();
    list_.reset();
    stop();
    LiveServerTest::TearDown();
    fs::current_path(oldDir_);
    ZOX0_SetProductSpecDirectory("");
  }

  // Starts the provider, activates its application and brings every source online in the
  // registry of sources, but those named in `later` ("GROUP/SOURCE").
  void activate(const std::vector<std::string>& arguments,
                const std::vector<std::string>& later = {}) {
    std::ofstream(work_ / "def.txt") << kDefinition;
    provider_ = std::make_unique<coretest::ProviderProcess>(
        DCH_PROVIDER, (work_ / "def.txt").string(), endpoint_.port, arguments);
    ASSERT_TRUE(provider_->started());
    ASSERT_TRUE(provider_->nextLine("online GE@prov2", 20s)) << "provider not online";
    list_ = std::make_unique<userDataList>("PRVA");
    ASSERT_EQ(0, list_->getError());
    for (const std::string& group : kGroups) {
      for (const std::string& source : kSources) {
        if (std::find(later.begin(), later.end(), group + "/" + source) != later.end()) continue;
        ASSERT_TRUE(online(group, source).has_value()) << group << "/" << source;
      }
    }
  }
  std::optional<std::string> online(const std::string& group, const std::string& source) {
    return sources_->onlineEntry("PRVA", table(group), group, "00", source, nullptr);
  }
  std::string table(const std::string& group) {
    return list_->getUserDataListEntry(group.c_str())->getUserDataInfo()->tableName();
  }
  std::string subnode(const std::string& source) { return source + ":PRVA00"; }
  std::shared_ptr<dataList> cache(const std::string& group, const std::string& source) {
    return sources_->getDataList("PRV", table(group), source);
  }
  void send(const std::string& line) {
    ASSERT_TRUE(provider_->send(line));
    ASSERT_TRUE(provider_->nextLine("sent ", 20s)) << line;
  }
  // Sends `line` until the cache of (group, source) holds at least `rows` rows: the data-arrival
  // threads park their waits on their own, so the first rows may come before they wait.
  void sendUntilCached(const std::string& line, const std::string& group,
                       const std::string& source, uint32_t rows) {
    ASSERT_TRUE(waitUntil([&] {
      send(line);
      return waitUntil(
          [&] {
            auto c = cache(group, source);
            return c && c->getNoOfElements() >= rows;
          },
          500ms);
    })) << line;
  }
  // Every thread waits and every cache exists; the caches are then emptied.
  void prime(const std::vector<std::string>& skip = {}) {
    for (const std::string& group : kGroups) {
      for (const std::string& source : kSources) {
        if (std::find(skip.begin(), skip.end(), group + "/" + source) != skip.end()) continue;
        std::string values = group == "G1" ? "|prime|0" : group == "GK" ? "|prime|x|0" : "|prime";
        sendUntilCached(group + "@" + source + values, group, source, 1);
        cache(group, source)->emptyList();
      }
    }
  }
  // Waits until the cache of (group, source) holds `rows` rows.
  bool cached(const std::string& group, const std::string& source, uint32_t rows) {
    return waitUntil([&] {
      auto c = cache(group, source);
      return c && c->getNoOfElements() >= rows;
    });
  }
  zil::OpenSpec spec(const std::string& group, std::vector<std::string> subnodes,
                     int type = IntfSampleType_demand, const std::string& situation = "",
                     bool history = false) {
    zil::OpenSpec open;
    open.application = "PRVA00";
    open.table = table(group);
    open.situation = situation;
    open.sampleType = type;
    open.history = history;
    open.subnodes = std::move(subnodes);
    return open;
  }
  // (origin node, first text column) of each row.
  static std::vector<std::pair<std::string, std::string>> rowsOf(
      const std::vector<std::string>& rows, size_t width) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& row : rows) {
      out.emplace_back(trimmed(row.substr(0, 32)), trimmed(row.substr(32, width)));
    }
    return out;
  }

  // The texts (first text column) that an event request of GE on prov1 is pushed: rows are
  // sent until its watch sees one, then `sendRows` runs, whose last row must be "last"; the
  // texts pushed after those first rows.
  template <typename SendRows>
  std::vector<std::string> pushedAfterReady(const std::string& situation, SendRows sendRows) {
    uint32_t handle = open(spec("GE", {subnode("prov1")}, IntfSampleType_event, situation));
    std::mutex mutex;
    std::vector<std::string> pushed;
    auto texts = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return pushed;
    };
    auto watcher = std::async(std::launch::async, [&] {
      size_t delivered = 0;
      return control().watch(handle, 100, 30s,
                             [&](const std::string& kind, const std::string& row) {
                               if (kind != "push") return true;
                               const std::string text = trimmed(row.substr(32, 32));
                               std::lock_guard<std::mutex> lock(mutex);
                               pushed.push_back(text);
                               return text != "last";
                             },
                             &delivered);
    });
    int n = 0;
    EXPECT_TRUE(waitUntil([&] {
      send("GE@prov1|ready" + std::to_string(++n));
      return waitUntil([&] { return !texts().empty(); }, 200ms);
    }));
    sendRows();
    EXPECT_TRUE(watcher.get().ok());
    // The ready rows in flight when the watch began, then the rows of sendRows.
    std::vector<std::string> rows = texts();
    auto tail = std::find_if(rows.begin(), rows.end(),
                             [](const std::string& text) { return text.rfind("ready", 0) != 0; });
    EXPECT_NE(rows.begin(), tail);
    return std::vector<std::string>(tail, rows.end());
  }

  AgentDchServices services_;
  fs::path work_, oldDir_;
  std::unique_ptr<coretest::ProviderProcess> provider_;
  std::unique_ptr<userDataList> list_;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST_F(TelmoraDchTest, SamplesReturnTheProvidersRowsWithTheirOriginNode) {
  TraceCapture trace("error");
  activate({});
  prime();
  send("G1@prov1|alpha|1");
  send("G1@prov2|beta|2");
  send("G1@prov2|gamma|3");
  ASSERT_TRUE(cached("G1", "prov1", 1));
  ASSERT_TRUE(cached("G1", "prov2", 2));
  const Rows expected = {{subnode("prov1"), "alpha"}, {subnode("prov2"), "beta"},
                         {subnode("prov2"), "gamma"}};
  const std::vector<std::string> both = {subnode("prov1"), subnode("prov2")};
  EXPECT_EQ(expected, rowsOf(sample(open(spec("G1", both))), 16));
  // Situations and history: the first sample takes only rows since the request began
  // (duplicates setting 1), every later one all live rows.
  for (uint32_t handle : {open(spec("G1", both, IntfSampleType_exception, "SIT1")),
                          open(spec("G1", both, IntfSampleType_interval, "", true))}) {
    EXPECT_LE(sample(handle).size(), 3u);
    EXPECT_EQ(expected, rowsOf(sample(handle), 16));
  }
  // No provider waits for the situation's rule start: the server skips it with a note.
  EXPECT_TRUE(waitUntil([&] {
    return trace.contains("Did not find a waitlist object to process RULESTART request");
  }));
  std::vector<std::string> rows = sample(open(spec("G1", {subnode("prov2")})));
  ASSERT_EQ(2u, rows.size());
  int32_t hits = 0;
  std::memcpy(&hits, rows[1].data() + 48, 4);
  EXPECT_EQ(3, hits);
}

TEST_F(TelmoraDchTest, KeyedRowsKeepCachedValuesOnPartialUpdates) {
  activate({});
  prime();
  send("GK@prov1|k1|first|1");
  send("GK@prov1|k2|other|2");
  ASSERT_TRUE(cached("GK", "prov1", 2));
  send("GK@prov1|k1|<none>|7");
  uint32_t handle = open(spec("GK", {subnode("prov1")}));
  ASSERT_TRUE(waitUntil([&] {
    std::vector<std::string> rows = sample(handle);
    for (const std::string& row : rows) {
      int32_t number = 0;
      std::memcpy(&number, row.data() + 48, 4);
      if (trimmed(row.substr(32, 8)) == "k1" && number == 7) {
        EXPECT_EQ("first", trimmed(row.substr(40, 8)));
        EXPECT_EQ(2u, rows.size());
        return true;
      }
    }
    return false;
  }));
}

TEST_F(TelmoraDchTest, OfflineSubnodeDefersAndIsRedrivenWhenItComesOnline) {
  const std::vector<std::string> prov2 = {"G1/prov2", "GK/prov2", "GE/prov2"};
  activate({}, prov2);
  prime(prov2);
  uint32_t handle = open(spec("G1", {subnode("prov2")}));
  EXPECT_TRUE(sample(handle).empty());
  withRequest(handle, [](zox_telmora_agent& request) {
    EXPECT_EQ(0, request.slot(0).subNodeStatus.load());
  });
  ASSERT_TRUE(online("G1", "prov2").has_value());
  withRequest(handle, [](zox_telmora_agent& request) {
    EXPECT_EQ(2, request.slot(0).subNodeStatus.load());
  });
  sendUntilCached("G1@prov2|late|5", "G1", "prov2", 1);
  EXPECT_EQ((Rows{{subnode("prov2"), "late"}}), rowsOf(sample(handle), 16));
}

TEST_F(TelmoraDchTest, EventsReachEveryOpenEventRequest) {
  activate({});
  prime();
  uint32_t first = open(spec("GE", {subnode("prov1")}, IntfSampleType_event, "EV1"));
  uint32_t second = open(spec("GE", {subnode("prov1"), subnode("prov2")}, IntfSampleType_event, "EV2"));
  std::vector<std::future<std::vector<std::string>>> watchers;
  for (uint32_t handle : {first, second}) {
    watchers.push_back(std::async(std::launch::async, [this, handle] {
      std::vector<std::string> rows;
      size_t delivered = 0;
      control().watch(handle, 1, 20s,
                      [&](const std::string& kind, const std::string& row) {
                        if (kind == "push") rows.push_back(row);
                        return true;
                      },
                      &delivered);
      return rows;
    }));
  }
  int n = 0;
  ASSERT_TRUE(waitUntil([&] {
    send("GE@prov1|event" + std::to_string(++n));
    return watchers[0].wait_for(200ms) == std::future_status::ready &&
           watchers[1].wait_for(0ms) == std::future_status::ready;
  }));
  for (auto& watcher : watchers) {
    std::vector<std::string> rows = watcher.get();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(subnode("prov1"), trimmed(rows[0].substr(0, 32)));
    EXPECT_EQ("event", trimmed(rows[0].substr(32, 32)).substr(0, 5));
  }
}

// Only a row the cache took is pushed: a message the cache refuses, or one that closes a set
// (0xFF), pushes nothing, where pushing the cache's last row would send the row before it again.
TEST_F(TelmoraDchTest, EventRowsTheCacheRefusesAreNotPushed) {
  activate({});
  prime();
  const std::vector<std::string> controlFields = {
      "99",  // unknown
      "DD",  // a key delete, in a table without keys
      "00",  // a row of a set never begun
      "FF",  // the end of a set
  };
  // A row the cache takes, then each control field followed by another row the cache takes.
  std::vector<std::string> pushed = pushedAfterReady("EVR", [&] {
    send("GE@prov1|begin");
    for (const std::string& field : controlFields) {
      send("@" + field + " GE@prov1|refused" + field);
      send("GE@prov1|after" + field);
    }
    send("GE@prov1|last");
  });
  std::vector<std::string> expected = {"begin"};
  for (const std::string& field : controlFields) expected.push_back("after" + field);
  expected.push_back("last");
  EXPECT_EQ(expected, pushed);
}

// An event table fed with sample sets pushes each set row as itself, whether or not a single
// row came before.
TEST_F(TelmoraDchTest, EventSetRowsArePushedAsThemselves) {
  activate({});
  prime();
  std::vector<std::string> pushed = pushedAfterReady("EVS", [&] {
    // A set on a cache that holds no single row (the ready rows emptied), then after one.
    cache("GE", "prov1")->emptyList();
    for (const char* line :
         {"@01 GE@prov1|first1", "@10 GE@prov1|first2", "GE@prov1|single", "@01 GE@prov1|set1",
          "@00 GE@prov1|set2", "@10 GE@prov1|set3", "GE@prov1|last"}) {
      send(line);
    }
  });
  const std::vector<std::string> expected = {"first1", "first2", "single", "set1",
                                             "set2",   "set3",   "last"};
  EXPECT_EQ(expected, pushed);
}

// A situation's rule start reaches the waiting provider with its filters; its rule stop when
// the request closes, also when the request failed meanwhile.
TEST_F(TelmoraDchTest, RuleStartAndRuleStopReachTheProvider) {
  activate({"--actions", "2"});
  ASSERT_TRUE(provider_->nextLine("waiting", 20s));
  prime();
  struct Case {
    std::vector<FLT1_FILTERINFO> filters;
    std::string attributes;
  } cases[] = {
      {{}, ""},
      {{triplet("XO1", 1, 460, "a", 8), triplet("XO1", 2, 452, "b", 8), triplet("XO2", 3, 496, bytesOf<int32_t>(3), 8),
        triplet("XO2", 4, 500, bytesOf<int16_t>(4), 8), triplet("XO2", 5, 2, bytesOf<uint16_t>(5), 7),
        triplet("XO2", 6, 0, "-6", 8),
        triplet("XO1", 7, 460, "g", 8), triplet("XO1", 8, 460, "h", 8), triplet("XO1", 9, 460, "i", 8),
        triplet("XO1", 10, 460, "j*")},
       "(NAME EQ a) (NAME NE b) (HITS GE 3) (HITS LE 4) (HITS LT 5) (HITS GT -6) (NAME OR g) "
       "(NAME AND h) (NAME NOT i) (NAME LIKE j*)"},
  };
  for (const Case& c : cases) {
    zil::OpenSpec open = spec("G1", {subnode("prov1")}, IntfSampleType_exception, "SITR");
    open.intervalSeconds = 0;
    open.filters = c.filters;
    uint32_t handle = this->open(open);
    std::optional<std::string> start = provider_->nextLine("action ", 20s);
    ASSERT_TRUE(start);
    EXPECT_NE(std::string::npos,
              start->find(" RULESTART INTERVAL=0 APPLNAME=PRVA ATTRGROUP=G1 ATTRIBUTES=" + c.attributes))
        << *start;
    EXPECT_EQ(std::string::npos, start->find("ATTRIBUTES=" + c.attributes + " "));
    ASSERT_TRUE(control().close(handle).ok());
    std::optional<std::string> stop = provider_->nextLine("action ", 20s);
    ASSERT_TRUE(stop);
    EXPECT_NE(std::string::npos, stop->find(" RULESTOP")) << *stop;
  }

  // A second subnode that cannot be served fails the request at its sample; the rule started
  // for the first is stopped all the same.
  uint32_t handle = open(spec("G1", {subnode("prov1"), "nocolon"}, IntfSampleType_exception, "SITF"));
  ASSERT_TRUE(provider_->nextLine("action ", 20s));
  sample(handle);
  withRequest(handle, [](zox_telmora_agent& request) { EXPECT_TRUE(request.failed()); });
  ASSERT_TRUE(control().close(handle).ok());
  std::optional<std::string> stop = provider_->nextLine("action ", 20s);
  ASSERT_TRUE(stop);
  EXPECT_NE(std::string::npos, stop->find(" RULESTOP")) << *stop;
}

// With demand reporting on, a report asks the provider with its WHERE clause and is held until
// the provider redrives it; the rows cached by then are the answer.
TEST_F(TelmoraDchTest, DemandReportIsHeldUntilTheProviderRedrivesIt) {
  activate({"--actions", "5", "--report-row", "G1|fresh|99"});
  ASSERT_TRUE(provider_->nextLine("waiting", 20s));
  prime();
  send("G1@prov1|cached|10");
  ASSERT_TRUE(cached("G1", "prov1", 1));
  ASSERT_TRUE(provider_->send("demand G1"));
  std::optional<std::string> demand = provider_->nextLine("demand G1 prov1", 20s);
  ASSERT_TRUE(demand);
  EXPECT_EQ("demand G1 prov1 0", *demand);
  ASSERT_TRUE(provider_->nextLine("demand G1 prov2", 20s));
  EXPECT_EQ('Y', getDemandReport());

  zil::OpenSpec open = spec("G1", {subnode("prov1")});
  open.filters = {triplet("XO2", 6, 496, std::string("\x05\x00\x00\x00", 4))};
  uint32_t handle = this->open(open);
  std::vector<std::string> rows = sample(handle, 30s);
  std::optional<std::string> action = provider_->nextLine("action ", 20s);
  ASSERT_TRUE(action);
  EXPECT_NE(std::string::npos, action->find(" REPORT_REQUEST ATTRGROUP=G1 WHERE(HITS GT 5)"))
      << *action;
  std::optional<std::string> redrive = provider_->nextLine("redrive ", 20s);
  ASSERT_TRUE(redrive);
  EXPECT_EQ(" 0", redrive->substr(redrive->size() - 2));
  // The held sample came back with the cached rows (and the fresh one when it came in time).
  Rows got = rowsOf(rows, 16);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ((std::pair<std::string, std::string>{subnode("prov1"), "cached"}), got[0]);
  // The fresh row reaches the cache; the next sample asks again and returns it.
  ASSERT_TRUE(cached("G1", "prov1", 2));
  rows = sample(handle, 30s);
  ASSERT_TRUE(provider_->nextLine("redrive ", 20s));
  got = rowsOf(rows, 16);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ("fresh", got[1].second);

  // A history request without a situation asks for the situation "HISTORY".
  uint32_t history = this->open(spec("G1", {subnode("prov1")}, IntfSampleType_interval, "", true));
  sample(history, 30s);
  action = provider_->nextLine("action ", 20s);
  ASSERT_TRUE(action);
  EXPECT_NE(std::string::npos, action->find(" SITUATION_REQUEST SITNAME=HISTORY ATTRGROUP=G1"))
      << *action;
  ASSERT_TRUE(provider_->nextLine("redrive ", 20s));
}

// Demand state is kept per subnode: one report over two demand-reported subnodes asks both
// providers in the same sample, and the providers' redrives complete it with the rows of both.
TEST_F(TelmoraDchTest, DemandReportOverTwoSubnodesAsksEachProvider) {
  activate({"--actions", "5", "--report-row", "G1|fresh|99"});
  ASSERT_TRUE(provider_->nextLine("waiting", 20s));
  prime();
  send("G1@prov1|cached1|10");
  send("G1@prov2|cached2|20");
  ASSERT_TRUE(cached("G1", "prov1", 1));
  ASSERT_TRUE(cached("G1", "prov2", 1));
  ASSERT_TRUE(provider_->send("demand G1"));
  ASSERT_TRUE(provider_->nextLine("demand G1 prov1 0", 20s));
  ASSERT_TRUE(provider_->nextLine("demand G1 prov2 0", 20s));

  // The nodes of the next two actions, sorted.
  auto askedNodes = [&] {
    std::vector<std::string> nodes;
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> asked = provider_->nextLine("action-for ", 20s);
      if (!asked) break;
      nodes.push_back(asked->substr(asked->rfind(' ') + 1));
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  };
  auto holds = [](const Rows& rows, const std::string& node, const std::string& text) {
    return std::find(rows.begin(), rows.end(), Rows::value_type{node, text}) != rows.end();
  };
  const std::vector<std::string> both = {subnode("prov1"), subnode("prov2")};

  // A state shared by the subnodes asks the first one again at each redrive and never the
  // second: the sample would stay deferred.
  uint32_t handle = open(spec("G1", both));
  Rows got = rowsOf(sample(handle, 20s), 16);
  EXPECT_EQ(both, askedNodes());
  EXPECT_TRUE(holds(got, subnode("prov1"), "cached1"));
  EXPECT_TRUE(holds(got, subnode("prov2"), "cached2"));

  // The next sample asks both again and returns each provider's fresh row.
  ASSERT_TRUE(cached("G1", "prov1", 2));
  ASSERT_TRUE(cached("G1", "prov2", 2));
  got = rowsOf(sample(handle, 20s), 16);
  EXPECT_EQ(both, askedNodes());
  EXPECT_TRUE(holds(got, subnode("prov1"), "fresh"));
  EXPECT_TRUE(holds(got, subnode("prov2"), "fresh"));
}

// A source goes offline (its registry entry removed, as offline processing does) while a row of
// it is still on its way: that row is dropped with a trace, and the rows of the group's other
// sources behind it are cached as before.
TEST_F(TelmoraDchTest, ARowOfADepartedSourceHoldsUpNoOtherSource) {
  activate({});
  prime();
  TraceCapture trace("error");
  sources_->removeEntry("PRV", table("G1"), "prov1");
  ASSERT_EQ(nullptr, cache("G1", "prov1"));
  send("G1@prov1|late|9");
  send("G1@prov2|after|1");
  ASSERT_TRUE(waitUntil([&] {
    auto c = cache("G1", "prov2");
    return c && c->getNoOfElements() >= 1;
  }, 10s));
  EXPECT_EQ((Rows{{subnode("prov2"), "after"}}), rowsOf(sample(open(spec("G1", {subnode("prov2")}))), 16));
  EXPECT_TRUE(trace.contains(
      "Note: rows of <PRV/G1/prov1> are kept for the source, which has no registry entry yet"));
  EXPECT_EQ(nullptr, cache("G1", "prov1"));
  // The source comes back: its rows are cached again.
  ASSERT_TRUE(online("G1", "prov1").has_value());
  sendUntilCached("G1@prov1|back|2", "G1", "prov1", 1);
}

// Stopping a definition never hangs: while rows flow, while its thread waits for a registry
// entry, and while its thread waits to place its wait again because the server went away.
TEST_F(TelmoraDchTest, DefinitionsStopWhileRowsFlowRetryOrAfterAnError) {
  activate({}, {"G1/prov2"});
  prime({"G1/prov2"});
  // Rows flow while the definitions go.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(provider_->send("GK@prov1|k" + std::to_string(i) + "|v|" + std::to_string(i)));
  }
  {
    // The thread of G1 meets a source without a registry entry and sets its row aside.
    TraceCapture trace("error");
    ASSERT_TRUE(provider_->send("G1@prov2|waiting|1"));
    ASSERT_TRUE(waitUntil([&] {
      return trace.contains(
          "Note: rows of <PRV/G1/prov2> are kept for the source, which has no registry entry yet");
    }));
    list_.reset();
  }
  EXPECT_EQ(0, provider_->finish());
  provider_.reset();

  // The server goes away under running threads, which keep trying to place their waits (never
  // ending silently); the stop cuts their pause short.
  activate({});
  prime();
  {
    TraceCapture trace("error");
    server_.reset();
    ASSERT_TRUE(waitUntil([&] { return trace.contains("could not be placed (try 1)"); }));
    EXPECT_FALSE(trace.contains("Exiting data collection thread"));
    // ... and says so in the message log that zilctl shows.
    bool logged = false;
    for (const zil::LogEntry& entry : control().log(200)) {
      logged = logged || (entry.category == "XODATAWAIT" &&
                          entry.text.find("could not be placed") != std::string::npos);
    }
    EXPECT_TRUE(logged);
    list_.reset();
  }
}

class TelmoraDchNoDuplicatesTest : public TelmoraDchTest {
 protected:
  void SetUp() override { SetUpWith({{"ZOXA_EMIT_DUP_REC", "0"}}); }
  // Rows are stamped in whole seconds: waits for the next one.
  static void nextSecond() {
    const int64_t now = zox::systemClock().wallSeconds();
    ASSERT_TRUE(waitUntil([&] { return zox::systemClock().wallSeconds() > now; }));
  }
};

// ZOXA_EMIT_DUP_REC 0: the first sample takes every live row, each later one the rows since the
// previous sample, of every subnode.
TEST_F(TelmoraDchNoDuplicatesTest, LaterSamplesTakeTheNewRowsOfEverySubnode) {
  activate({});
  prime();
  send("G1@prov1|old1|1");
  send("G1@prov2|old2|2");
  ASSERT_TRUE(cached("G1", "prov1", 1));
  ASSERT_TRUE(cached("G1", "prov2", 1));
  uint32_t handle = open(spec("G1", {subnode("prov1"), subnode("prov2")}, IntfSampleType_interval,
                              "", true));
  nextSecond();
  EXPECT_EQ((Rows{{subnode("prov1"), "old1"}, {subnode("prov2"), "old2"}}),
            rowsOf(sample(handle), 16));
  nextSecond();
  send("G1@prov1|new1|3");
  send("G1@prov2|new2|4");
  ASSERT_TRUE(cached("G1", "prov1", 2));
  ASSERT_TRUE(cached("G1", "prov2", 2));
  EXPECT_EQ((Rows{{subnode("prov1"), "new1"}, {subnode("prov2"), "new2"}}),
            rowsOf(sample(handle), 16));
}

// The agent's own action rows, as the DCH server's action log sends them, reach the framework's
// log as "XOACTION" lines.
TEST_F(TelmoraDchTest, AgentActionRowsAreLogged) {
  DchApplicationDefinition own;
  own.name = "DUDIVE";
  own.help = "Agent actions";
  DchAttrGroupDefinition group;
  group.name = "ACTION";
  group.help = "Actions";
  group.attributes =
      "Action_Type,D,16, , ,Type;Action_Owner,D,64, , ,Owner;Action_Node,D,32, , ,Node;"
      "Action_Name,D,256, , ,Name;Action_Parms,D,1024, , ,Parameters;"
      "Action_Status,D,64, , ,Status;Action_Result,D,256, , ,Result;Action_ID,C,4, , ,ID;"
      "Action_Time,T,16, , ,Time";
  own.groups.push_back(group);
  DchAttrGroupDefinition log;
  log.name = "DPLOG";
  log.help = "Log";
  log.attributes = "A,D,8, , ,a";
  own.groups.push_back(log);
  DchClient agent(endpoint_);
  int status = 0;
  ASSERT_EQ(0, agent.dp_register(&status, own));
  list_ = std::make_unique<userDataList>("DUDIVE");
  ASSERT_EQ(0, list_->getError());
  const std::string actionTable = table("ACTION");
  EXPECT_TRUE(isAgentActionTable(actionTable));
  ASSERT_TRUE(sources_->onlineEntry("DUDIVE", actionTable, "ACTION", "00", "box1ACT", nullptr));
  // The agent's log group coming online starts the server's action log.
  uint32_t handle = 0;
  ASSERT_EQ(0, agent.dp_online(&status, &handle, "DUDIVE", "DPLOG", "agent"));

  // A provider takes automation actions for node1; an action for it goes through the log.
  DchWait* actions = dp_waitForActionInitialize(1, "node1", &status);
  ASSERT_NE(nullptr, actions);
  const std::string command = "echo hello";
  bool sent = waitUntil([&] {
    int32_t id = getNextActionID();
    EXPECT_EQ(0, dc_provideAction(1, "SIT_ONE", "node1:XX", "node1:XX", command.c_str(), id, 0,
                                  "ARG=1"));
    DchAction action;
    if (dp_waitForAction(actions, &action, 2000) != 0) return false;
    DchClient results(endpoint_);
    results.dp_provideActionResults(&status, action.actionID, 0, "all done");
    return waitUntil(
        [&] {
          for (const zil::LogEntry& entry : control().log(50)) {
            if (entry.category == "XOACTION" && entry.text.find(command) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        2s);
  });
  EXPECT_TRUE(sent);
  // "ID OWNER NODE STATUS=... COMMAND PARAMETERS", and, once the results came, the result on a
  // line of its own.
  auto logged = [&](const std::string& fragment, const std::string& also) {
    for (const zil::LogEntry& entry : control().log(200)) {
      if (entry.category == "XOACTION" && entry.text.find(fragment) != std::string::npos &&
          entry.text.find(also) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(logged(" SIT_ONE node1:XX STATUS=", " echo hello ARG=1"));
  EXPECT_TRUE(waitUntil([&] { return logged(" all done", ""); }));
  dchWaitCancel(actions);
  dchWaitDestroy(actions);
}

}  // namespace
