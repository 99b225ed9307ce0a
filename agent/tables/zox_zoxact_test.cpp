// ZOX.ZOXACT through the framework: the answer row, the 500 ms rule on an injected clock with
// both routes recorded, the fall-back, and the events that must answer -1 without a trap.
#include "agent/tables/zox_zoxact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "agent/tables/testsupport/framework_fixture.h"
#include "platform/agentutil/time_of_day.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace zoxact;
using tablestest::columnText;
using tablestest::equals;

// Drives the table as a monitoring server would: the fixture runs the framework with a manager
// whose two exits only record their calls and return a result the test has chosen, under a clock
// the test moves by hand. send() turns a column map into equality filters, opens a request,
// samples it once and closes it, so one call is one event. takeCalls() then empties the record,
// and the tests compare it with the answer row. The clock must be moved before send(), because the
// gap since the previous trap picks the route.
const char kValues[] = "*IF *VALUE Disk.Free *LT 5;Disk;Free;_SITNODE=host1:NT;_ATTRPREF=Disk.Free=2~";

// One record serves both routes. A rapid call fills only route, destination and text and leaves
// the rest at these defaults. The DCH recorder fills the struct by position, so the order of the
// members matters.
struct Call {
  std::string route;  // "rapid" or "dch"
  std::string destination;
  uint16_t type = 0;
  std::string owner, node, subnode, name;
  int32_t id = 0;
  uint16_t utf8 = 0;
  std::string text;
};

// Copies the bytes out because the column is a binary integer in host byte order inside a
// character buffer. The row must hold at least 68 bytes, so callers check that a row came back
// first.
int32_t reqrc(const std::string& row) {
  int32_t value;
  std::memcpy(&value, row.data() + kReqrcOffset, sizeof(value));
  return value;
}

class Zoxact : public tablestest::FrameworkFixture {
 protected:
  void SetUp() override {
    // The last-trap time is the whole process's: start each test well clear of the last.
    static int64_t nextStart = 1'800'000'000'000LL;
    // 10,000 seconds per test is far more than any test here advances its own clock (the 17
    // refused events add 170 seconds), so the first trap of a test is never within 500 ms of one
    // from the test before.
    nextStart += 10'000'000;
    nowMs_ = nextStart;
    setTimeOfDayClock([this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load()));
    });
    ZoxactRoutes routes;
    // The strings are copied into the record, since the pointers need not outlive the call. The
    // lambda holds `this`, so the framework has to be stopped before the fixture goes away.
    routes.rapidTrapEmit = [this](const char* destination, const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      Call call;
      call.route = "rapid";
      call.destination = destination;
      call.text = text;
      calls_.push_back(call);
      return rapidResult_.load();
    };
    routes.provideAction = [this](uint16_t type, const char* owner, const char* node,
                                  const char* subnode, const char* name, int32_t id, uint16_t utf8,
                                  const char* parameters) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The destination stays empty because this route has no argument for it; there it travels
      // only inside the text, as DEST(...).
      calls_.push_back({"dch", "", type, owner, node, subnode, name, id, utf8, parameters});
      return dchResult_.load();
    };
    // The routes are captured by value, as the local variable ends with SetUp. A failing ASSERT_EQ
    // leaves only this lambda, not SetUp itself.
    startFramework([routes] {
      ASSERT_EQ(0, TableManager::RegisterWithManager(new zox_zoxact_manager(routes)));
    });
  }
  void TearDown() override {
    // Stopped first, so that no sample is still running when the clock, which reads this fixture's
    // nowMs_, is taken away.
    stopFramework();
    setTimeOfDayClock({});
  }

  // A sound event that tests change column by column. Its value list has five fields parted by
  // ';': the predicate, two more, the one with _SITNODE and the one with _ATTRPREF. ATTRVALS_U is
  // left out, so ATTRVALS is the list that gets parsed unless a test adds the other.
  static std::map<std::string, std::string> event() {
    return {{"ORIGINNODE", "host1:NT"},       {"SITNAME", "Disk_Full"},
            {"SITTIME", "1251218013000000"},  {"SEVERITY", "Critical"},
            {"CATEGORY", "Disk"},             {"TRAPDEST", "127.0.0.1:1162"},
            {"ATTRVALS", kValues}};
  }
  // Opens a request for the event and samples it once: the answer rows.
  std::vector<std::string> send(const std::map<std::string, std::string>& columns,
                                std::vector<FLT1_FILTERINFO> extra = {}) {
    std::vector<FLT1_FILTERINFO> filters;
    for (const auto& [column, value] : columns) filters.push_back(equals(column, value));
    for (auto& triplet : extra) filters.push_back(triplet);
    uint32_t handle = open("ZOX", "ZOXACT", filters);
    // A refused open gives no rows, which the callers' check for exactly one row reports as a
    // failure.
    if (handle == 0) return {};
    auto rows = sample(handle);
    control().close(handle);
    return rows;
  }
  std::vector<Call> takeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking and clearing under one lock means the next call sees only what was sent since this
    // one.
    return std::exchange(calls_, {});
  }
  std::vector<std::string> routesTaken() {
    std::vector<std::string> routes;
    for (const auto& call : takeCalls()) routes.push_back(call.route);
    return routes;
  }

  // Atomic because the clock may be read on a framework thread while the test owns the value; the
  // two results below are atomic for the same reason.
  std::atomic<int64_t> nowMs_{0};
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int> rapidResult_{0};
  std::atomic<int> dchResult_{0};
};

// What event() must produce: LIST holds the text after "_ATTRPREF=" up to, but without, the
// closing '~'.
const std::string kTrapText =
    "DEST(127.0.0.1:1162) SIT(Disk_Full) TIME(1251218013000000) NODE(host1:NT) SEV(Critical) "
    "CAT(Disk) LIST(Disk.Free=2)";

TEST_F(Zoxact, AnswerRowRepeatsTheEventAndTheTrapGoesThroughTheDch) {
  auto columns = event();
  // Without a ';' this text is not taken as the value list, so the trap is still built from
  // ATTRVALS, yet the row must repeat it unchanged.
  columns["ATTRVALS_U"] = "Grüße ohne Strichpunkt";
  auto rows = send(columns);
  ASSERT_EQ(1u, rows.size());
  const std::string& row = rows[0];
  ASSERT_EQ(static_cast<size_t>(kRowSize), row.size());
  EXPECT_EQ("host1:NT", columnText(row, kOriginNodeOffset, kOriginNodeLength));
  EXPECT_EQ(0, reqrc(row));
  EXPECT_EQ("Disk_Full", columnText(row, kSitNameOffset, kSitNameLength));
  EXPECT_EQ("host1:NT", columnText(row, kSitOrgOffset, kSitOrgLength));
  EXPECT_EQ("1251218013000000", columnText(row, kSitTimeOffset, kSitTimeLength));
  EXPECT_EQ("Critical", columnText(row, kSeverityOffset, kSeverityLength));
  EXPECT_EQ("Disk", columnText(row, kCategoryOffset, kCategoryLength));
  EXPECT_EQ("127.0.0.1:1162", columnText(row, kTrapDestOffset, kTrapDestLength));
  EXPECT_EQ(kValues, columnText(row, kAttrValsOffset, kAttrValsLength));
  EXPECT_EQ("Grüße ohne Strichpunkt", columnText(row, kAttrValsUOffset, kAttrValsULength));
  // Text columns are blank-padded.
  EXPECT_EQ(std::string(64 - 8, ' '), row.substr(kOriginNodeOffset + 8, 64 - 8));

  auto calls = takeCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("dch", calls[0].route);
  EXPECT_EQ(1, calls[0].type);
  EXPECT_EQ("Disk_Full", calls[0].owner);
  EXPECT_EQ("host1:NT", calls[0].node);
  EXPECT_EQ("host1:NT", calls[0].subnode);
  EXPECT_EQ("TRAPEMIT", calls[0].name);
  EXPECT_GT(calls[0].id, 0);
  EXPECT_EQ(0, calls[0].utf8);
  EXPECT_EQ(kTrapText, calls[0].text);

  // Each sample draws a new action identifier.
  send(event());
  auto next = takeCalls();
  ASSERT_EQ(1u, next.size());
  EXPECT_NE(calls[0].id, next[0].id);
}

// The steps build on each other, since each gap is counted from the step before. The clock stands
// at 0, 200, 800, 1299, 1799, 1899, 1999 and 2999 ms: the step at 1299 comes 499 ms after its
// predecessor and goes direct, the one at 1799 comes exactly 500 ms after and takes the DCH.
// Inserting or reordering steps changes the routes of those that follow.
TEST_F(Zoxact, TrapsWithin500msGoDirectAndFallBackToTheDch) {
  struct Step {
    int64_t afterMs;
    int rapidResult;
    // Any non-zero result counts as failure: the 1 used below is answered as -1, not passed on.
    int dchResult;
    std::vector<std::string> routes;
    int32_t reqrc;
  } steps[] = {
      {0, 0, 0, {"dch"}, 0},             // the first trap in a long while
      {200, 0, 0, {"rapid"}, 0},         // 200 ms later: direct
      {600, 0, 0, {"dch"}, 0},           // 600 ms after that: the DCH again
      {499, 0, 0, {"rapid"}, 0},         // the bound itself
      {500, 0, 0, {"dch"}, 0},
      {100, -1, 0, {"rapid", "dch"}, 0},   // a failed direct send falls back to the DCH
      {100, -1, 1, {"rapid", "dch"}, -1},  // both fail
      {1000, 0, 1, {"dch"}, -1},           // the DCH's failure is the answer
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.afterMs);
    nowMs_ += step.afterMs;
    rapidResult_ = step.rapidResult;
    dchResult_ = step.dchResult;
    auto rows = send(event());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(step.reqrc, reqrc(rows[0]));
    auto calls = takeCalls();
    std::vector<std::string> routes;
    for (const auto& call : calls) {
      routes.push_back(call.route);
      EXPECT_EQ(kTrapText, call.text);
      if (call.route == "rapid") {
        EXPECT_EQ("127.0.0.1:1162", call.destination);
      }
    }
    EXPECT_EQ(step.routes, routes);
  }
}

// Each case spoils one thing in the sound event and expects its own trace line. Where ATTRVALS is
// set to "x", the fault sits in ATTRVALS_U, which is parsed because it contains a ';'. A request
// with a faulty event still opens and answers a row; the refusal shows only in reqrc and the
// trace.
TEST_F(Zoxact, RefusedEventsAnswerMinusOneWithoutATrap) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> changes;  // an empty value removes the column
    const char* trace;
    bool extraColumn = false;
  } cases[] = {
      {"unknown filter column", {}, "Error: Unrecognized column <REQRC", true},
      {"no attribute values", {{"ATTRVALS", ""}}, "without attribute values"},
      {"only an empty value list", {{"ATTRVALS", ";;;;"}}, "without attribute values"},
      {"two tildes", {{"ATTRVALS", "p;a;b;_SITNODE=h;_ATTRPREF=x~y~"}},
       "Operation Mode of Take_action_once not supported."},
      {"two tildes in the UTF-8 values", {{"ATTRVALS", "x"}, {"ATTRVALS_U", "p;a;b;_SITNODE=h;_ATTRPREF=~~"}},
       "Change your Policy to use Take_action_on_each_item."},
      {"no _SITNODE", {{"ATTRVALS", "p;a;b;NODE=h;_ATTRPREF=x"}}, "_SITNODE not found"},
      {"no _ATTRPREF", {{"ATTRVALS", "p;a;b;_SITNODE=h;x=1"}}, "_ATTRPREF not found"},
      {"field shorter than its marker", {{"ATTRVALS", "p;a;b;_SITN;_ATTRPREF=x"}}, "_SITNODE not found"},
      {"fifth field shorter than its marker", {{"ATTRVALS", "p;a;b;_SITNODE=h;_ATTR"}},
       "_ATTRPREF not found"},
      {"too few fields", {{"ATTRVALS", "p;a;_SITNODE=h"}}, "lack their fields"},
      {"no fifth field", {{"ATTRVALS", "p;a;b;_SITNODE=h;"}}, "lack their fields"},
      {"no predicate", {{"ATTRVALS", "x"}, {"ATTRVALS_U", ";a;b;_SITNODE=h;_ATTRPREF=y"}},
       "predicate could not be determined"},
      {"4000 characters without fields", {{"ATTRVALS", "x"}, {"ATTRVALS_U", std::string(3999, 'u') + ";"}},
       "lack their fields"},
      {"unix destination", {{"TRAPDEST", "unix:/tmp/x"}}, "trap destination <unix:/tmp/x> refused"},
      {"tcp destination", {{"TRAPDEST", "tcp:127.0.0.1"}}, "trap destination <tcp:127.0.0.1> refused"},
      {"port 0", {{"TRAPDEST", "127.0.0.1:0"}}, "trap destination <127.0.0.1:0> refused"},
      {"port 99999", {{"TRAPDEST", "127.0.0.1:99999"}}, "trap destination <127.0.0.1:99999> refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Created anew for each case and before the request opens, because the event is read and
    // checked while the request is being built.
    TraceCapture trace("error");
    nowMs_ += 10'000;
    auto columns = event();
    for (const auto& [column, value] : c.changes) {
      if (value.empty()) {
        columns.erase(column);
      } else {
        columns[column] = value;
      }
    }
    std::vector<FLT1_FILTERINFO> extra;
    if (c.extraColumn) {
      // A triplet the row passes, so that the answer is seen.
      FLT1_FILTERINFO triplet = equals("REQRC", "-1");
      extra.push_back(triplet);
    }
    auto rows = send(columns, extra);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(-1, reqrc(rows[0]));
    // Both routes write to this record, so an empty one shows that neither was tried.
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
  }
}

// Markers are searched for inside their field, so "x_SITNODE=h2" gives h2. Once the fifth field
// has begun, a ';' no longer ends it: "_ATTRPREF=a=1;b=2~" gives "a=1;b=2". A marker with nothing
// after it yields an empty value and the trap is still sent.
TEST_F(Zoxact, ValueListAndMarkers) {
  struct Case {
    const char* label;
    std::string attrVals, attrValsU;
    std::string node, list;
  } cases[] = {
      {"plain", kValues, "", "host1:NT", "Disk.Free=2"},
      {"UTF-8 values without ';' are not used", kValues, "Grüße", "host1:NT", "Disk.Free=2"},
      {"UTF-8 values with ';' are used", kValues, "p;a;b;_SITNODE=knoten:NT;_ATTRPREF=Größe=3",
       "knoten:NT", "Größe=3"},
      {"list runs to the first tilde", "p;a;b;_SITNODE=h;_ATTRPREF=a=1;b=2~", "", "h", "a=1;b=2"},
      {"marker inside its field", "p;a;b;x_SITNODE=h2;y_ATTRPREF=z", "", "h2", "z"},
      {"nothing after the markers", "p;a;b;_SITNODE;_ATTRPREF", "", "", ""},
      {"origin node cut to 64", "p;a;b;_SITNODE=" + std::string(80, 'n') + ";_ATTRPREF=v", "",
       std::string(64, 'n'), "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    nowMs_ += 10'000;
    auto columns = event();
    columns["ATTRVALS"] = c.attrVals;
    // An empty string here means the column is absent from the request, not present and blank.
    if (!c.attrValsU.empty()) columns["ATTRVALS_U"] = c.attrValsU;
    auto rows = send(columns);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(0, reqrc(rows[0]));
    EXPECT_EQ(c.node, columnText(rows[0], kSitOrgOffset, kSitOrgLength));
    auto calls = takeCalls();
    ASSERT_EQ(1u, calls.size());
    // The blanks and brackets on both sides pin the whole value, so an origin node not cut to 64
    // characters would fail here as well as in the row.
    EXPECT_NE(std::string::npos, calls[0].text.find(" NODE(" + c.node + ") "));
    std::string tail = " LIST(" + c.list + ")";
    // Must stop the test when the text is too short: the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(calls[0].text.size(), tail.size());
    EXPECT_EQ(tail, calls[0].text.substr(calls[0].text.size() - tail.size()));
  }
}

TEST_F(Zoxact, LongValuesAreCutToTheirColumnsAndLongTrapsAreNotLostOnTheWayToTheDch) {
  std::string list(3900, 'v');
  std::string values = "p;a;b;_SITNODE=h;_ATTRPREF=" + list;
  // The prefix is 27 characters, so 27 + 3900 leaves 73 to add to reach 4000.
  values += std::string(4000 - values.size(), 'w');  // exactly the field's capacity
  auto columns = event();
  columns["ATTRVALS"] = "x";
  columns["ATTRVALS_U"] = values;
  // Through the DCH the text is too long for a take action's parameters: -1, not lost silently.
  auto rows = send(columns);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(-1, reqrc(rows[0]));
  EXPECT_EQ(values, columnText(rows[0], kAttrValsUOffset, kAttrValsULength));
  // The text is held back before provideAction is called, so the -1 does not come from the
  // recorder's result.
  EXPECT_TRUE(takeCalls().empty());
  // Directly, it goes whole.
  nowMs_ += 100;
  // This goes direct only because the attempt 100 ms earlier counts as the previous trap, although
  // it answered -1 and nothing left.
  rows = send(columns);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(0, reqrc(rows[0]));
  auto calls = takeCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("rapid", calls[0].route);
  // Skipping the 27-character prefix leaves the 3973 characters of the list, all of which must
  // arrive.
  EXPECT_NE(std::string::npos, calls[0].text.find("LIST(" + values.substr(27) + ")"));
}

// Looks at the request object without sampling it, so no trap is involved. One filter column is
// enough to open, as an incomplete event is reported only at the sample.
TEST_F(Zoxact, ColumnsAndFilterNames) {
  uint32_t handle = open("ZOX", "ZOXACT", {equals("ATTRVALS", kValues)});
  ASSERT_NE(0u, handle);
  // The columns follow one another without gaps: each offset is the previous offset plus its
  // length, and the last, 3704 + 4000, ends at the row size of 7704. A changed length therefore
  // moves every column after it.
  std::vector<ColumnLayout> expected = {
      {"originnode", 0, 64, 9},  {"reqrc", 64, 4, 3},        {"sitname", 68, 32, 9},
      {"sitorg", 100, 64, 9},    {"sittime", 164, 20, 9},    {"severity", 184, 32, 9},
      {"category", 216, 32, 9},  {"trapdest", 248, 256, 9},  {"attrvals", 504, 3200, 9},
      {"attrvalsUTF8", 3704, 4000, 12}};
  EXPECT_EQ(expected, columnLayout(handle));
  qvagx* request = qvagx::UseHandle(handle);
  ASSERT_NE(nullptr, request);
  // Blank-filled like a real row, so "sit1" is followed by padding that the comparison has to
  // ignore.
  std::string row(kRowSize, ' ');
  std::memcpy(row.data() + kSitNameOffset, "sit1", 4);
  int32_t minusOne = -1;
  std::memcpy(row.data() + kReqrcOffset, &minusOne, 4);
  // Non-zero means that the row satisfies the condition. Column names must match in upper case:
  // "sitname" gives 0 for the same value, just as an unknown column does.
  EXPECT_NE(0, request->ColumnIsException(row.data(), "SITNAME", zil::kCompareEQ, "sit1"));
  EXPECT_EQ(0, request->ColumnIsException(row.data(), "SITNAME", zil::kCompareEQ, "sit2"));
  EXPECT_NE(0, request->ColumnIsException(row.data(), "REQRC", zil::kCompareEQ, "-1"));
  EXPECT_EQ(0, request->ColumnIsException(row.data(), "sitname", zil::kCompareEQ, "sit1"));
  EXPECT_EQ(0, request->ColumnIsException(row.data(), "OTHER", zil::kCompareEQ, ""));
  // Gives back the request obtained from UseHandle before the handle is closed.
  request->Drop();
  control().close(handle);
}

}  // namespace
