// The statement builders: parsed request -> exact statement text, over the quoting modes, the
// clauses, the length limit and client texts that try to leave their literal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/hub/testsupport/fixture_hub.h"
#include "websvc/anchor.h"
#include "websvc/catalog.h"
#include "websvc/hub.h"
#include "websvc/parsed_request.h"
#include "websvc/request.h"
#include "websvc/testsupport/recording_response.h"

namespace {

// Each column carries a type code that decides how the builders write its values: 452 and 1022 get
// quotes, the latter with an N prefix, while 496 and 2 stay bare in a select when the text is a
// number. The order of the add calls is the order of the select list, so swapping two of them
// changes the expected texts. Each call gives a fresh table that the caller owns.
std::unique_ptr<WSQL_Table> sampleTable() {
  auto table = std::make_unique<WSQL_Table>("SMP.SMPDISK", "Sample_Disk", "SMPATR01");
  // Sets the type while the column is still owned here, because the move into the table ends this
  // lambda's hold on it.
  auto add = [&](const char* name, const char* attribute, int type, bool hidden = false) {
    auto column = std::make_unique<WSQL_Column>(name, attribute, hidden);
    column->SetType(type);
    table->AddColumn(std::move(column));
  };
  add("A", "Alpha", 452);
  add("B", "Beta", 496);
  add("U", "Uni", 1022);
  // Stands for a type that is neither character, Unicode nor 496. "7" is written bare for it, but
  // "1; DELETE FROM SMP.SMPDISK --" is no number and becomes a quoted literal.
  add("D", "Delta", 2);
  // The hidden flag keeps H out of the default select list, which is why the expected texts read
  // A,B,U,D and not A,B,U,D,H.
  add("H", "Hidden", 452, true);
  return table;
}

enum class Builder { kSelect, kInsert, kUpdate, kDelete };

// One row of the table below. The fill function changes a parsed request that already names the
// sample table, so a row states just what differs from a plain request. A row with a nonzero
// status has its sql text ignored.
struct BuildCase {
  const char* name;
  Builder builder;
  std::function<void(ParsedRequest&)> fill;
  int status;
  const char* sql;  // expected text when the status is 0
};

// The members are filled by position, so this order must match ParsedFilter. With afilter true the
// column text is an attribute name: "Beta" then stands for column B.
ParsedFilter filter(const char* column, const char* op, const char* value, bool afilter = false) {
  return ParsedFilter{column, op, value, afilter};
}

class SqlBuildTest : public ::testing::TestWithParam<BuildCase> {};

// Hub, request and table are built anew for each row, so a column added or a text kept by one case
// cannot reach the next.
TEST_P(SqlBuildTest, BuildsTheExactText) {
  const BuildCase& c = GetParam();
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  RecordingResponse writer;
  WSQL_Request request(&hub, &writer);
  request.setTableForTest(sampleTable());
  ParsedRequest parsed;
  // Set before fill runs, so that a row can replace the name, as TableNameRefused does.
  parsed.table = "SMP.SMPDISK";
  c.fill(parsed);
  int status = 0;
  switch (c.builder) {
    case Builder::kSelect: status = request.buildSQL(parsed); break;
    case Builder::kInsert: status = request.buildInsertSQL(parsed); break;
    case Builder::kUpdate: status = request.buildUpdateSQL(parsed); break;
    case Builder::kDelete: status = request.buildDeleteSQL(parsed); break;
  }
  // An EXPECT rather than an ASSERT, so that the kept text is still compared when the status is
  // wrong.
  EXPECT_EQ(status, c.status);
  if (c.status == 0) {
    EXPECT_EQ(request.getSqlText(), c.sql);
  } else {
    EXPECT_EQ(request.getSqlText(), "") << "a refused statement is not kept";
  }
}

// The comparison is exact, so doubled and trailing blanks in the expected texts count. Status 5
// means an insert or update without values, and 6 a table name, column name or operator that was
// refused. Quoting differs by builder: a select writes B >= 5 bare, while a delete writes B > "5".
const BuildCase kCases[] = {
    {"AllVisibleColumns", Builder::kSelect, [](ParsedRequest&) {}, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK "},
    {"AttributeColumnsSkipMissing", Builder::kSelect,
     [](ParsedRequest& p) {
       // An attribute the table lacks is passed over and does not fail the statement: Alpha gives
       // A, Uni gives U, and the status stays 0.
       p.columns = {"Alpha", "Missing", "Uni"};
       p.columnsAreAttributes = true;
     },
     0, "SELECT A,U FROM SMP.SMPDISK "},
    {"CharacterFilterQuoted", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("A", "EQ", "x")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  A = \"x\""},
    {"IntegerFilterBare", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("B", "ge", "5")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  B >= 5"},
    {"UnicodeFilterWithN", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("U", "EQ", "v")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  U =  N\"v\""},
    {"ApostropheMode", Builder::kSelect,
     [](ParsedRequest& p) {
       // The flag changes the delimiter from the double quote to the apostrophe, so the apostrophe
       // is now the character to double: it's becomes 'it''s'.
       p.requestFlags = ParsedRequest::kApostropheQuote;
       p.filters = {filter("A", "EQ", "it's")};
     },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  A = 'it''s'"},
    {"AfilterByAttribute", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("Beta", "LT", "3", true)}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  B < 3"},
    {"OtherTypeNumberBare", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("D", "NE", "7")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  D <> 7"},
    {"OtherTypeQuotedForActionWithColumns", Builder::kSelect,
     [](ParsedRequest& p) {
       // The same kind of value as in the case above, 7 on column D, is quoted here because the
       // request has the action method and names its columns.
       p.columns = {"D"};
       p.methods = ParsedRequest::kMethodAction;
       p.filters = {filter("D", "EQ", "7")};
     },
     0, "SELECT D FROM SMP.SMPDISK WHERE  D = \"7\""},
    {"TwoFiltersOr", Builder::kSelect,
     [](ParsedRequest& p) {
       // Filters are joined with OR when this flag is 1. With the flag unset the same kind of pair
       // is joined with AND, as in ParameterMarkers.
       p.orFlag = 1;
       p.filters = {filter("A", "EQ", "x"), filter("B", "EQ", "5")};
     },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  A = \"x\" OR B = 5"},
    {"ParameterPairThenFilter", Builder::kSelect,
     [](ParsedRequest& p) {
       // The third argument of SYSTEM.PARMA is the length of the value before quotes are doubled:
       // *NT gives 3, and in ParmaWithQuote the value c")-- gives 5 although its literal holds six
       // characters. The pair comes before the filters and is joined to them with AND.
       p.parameters = {{"NODELIST", "*NT"}};
       p.filters = {filter("A", "LIKE", "x%")};
     },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  SYSTEM.PARMA(\"NODELIST\", \"*NT\", 3) AND  A LIKE \"x%\""},
    {"ThrunodeAtClause", Builder::kSelect,
     [](ParsedRequest& p) {
       // The node name goes into a quoted literal inside AT ( ). ThrunodeWithQuote shows that a
       // quote in the name is doubled there too, so the name cannot close the clause.
       p.thrunode = "RNODE";
       p.filters = {filter("A", "EQ", "x")};
     },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK AT (\"RNODE\")  WHERE  A = \"x\""},
    {"ThrunodeHistory", Builder::kSelect,
     [](ParsedRequest& p) {
       // HISTORY() has to follow the AT clause. Without filters no WHERE is written, but the blank
       // after HISTORY() stays.
       p.thrunode = "RNODE";
       p.history = true;
     },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK AT (\"RNODE\") HISTORY() "},
    {"HistoryWithoutConditions", Builder::kSelect, [](ParsedRequest& p) { p.history = true; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK HISTORY() "},
    {"ParameterMarkers", Builder::kSelect,
     [](ParsedRequest& p) {
       // Each value becomes a bare question mark whatever the column type, so neither x nor 1
       // shows up in the text.
       p.requestFlags = ParsedRequest::kParameterMarkers;
       p.filters = {filter("A", "EQ", "x"), filter("B", "EQ", "1")};
     },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  A = ? AND B = ?"},
    {"Insert", Builder::kInsert,
     [](ParsedRequest& p) { p.columnValues = {{"A", "x"}, {"B", "5"}, {"U", "u"}, {"A", "0"}}; }, 0,
     "INSERT INTO SMP.SMPDISK AT (\"*HUB\") ( A,B,U,A) VALUES( \"x\",  5 ,N\"u\",  0  )"},
    {"InsertFromFilters", Builder::kInsert,
     [](ParsedRequest& p) {
       // Without column values an insert takes its columns and values from the filters. The
       // operator plays no part, so XX is accepted here. The node given replaces the "*HUB" that
       // an insert names otherwise.
       p.thrunode = "RNODE";
       p.filters = {filter("A", "XX", "x")};
     },
     0, "INSERT INTO SMP.SMPDISK AT (\"RNODE\") ( A) VALUES( \"x\" )"},
    {"InsertWithoutValues", Builder::kInsert, [](ParsedRequest&) {}, 5, ""},
    {"UpdateTwoColumns", Builder::kUpdate,
     [](ParsedRequest& p) {
       // Column values go into SET and filters into WHERE. The integer 5 stays bare, with its own
       // run of blanks around it, which the expected text has to match.
       p.columnValues = {{"A", "x"}, {"B", "5"}};
       p.filters = {filter("A", "EQ", "y")};
     },
     0, "UPDATE SMP.SMPDISK SET A =  \"x\",B =   5  WHERE A =  \"y\" "},
    {"UpdateWithoutValues", Builder::kUpdate, [](ParsedRequest&) {}, 5, ""},
    {"DeleteTwoFilters", Builder::kDelete,
     [](ParsedRequest& p) { p.filters = {filter("A", "EQ", "x"), filter("B", "GT", "5")}; }, 0,
     "DELETE FROM SMP.SMPDISK AT (\"*HUB\") WHERE  A = \"x\" AND  B > \"5\""},
    {"DeleteAll", Builder::kDelete, [](ParsedRequest&) {}, 0,
     "DELETE FROM SMP.SMPDISK AT (\"*HUB\") "},
    // Client texts that try to leave their place: refused, or kept inside one literal.
    {"QuoteInValueStaysLiteral", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("A", "EQ", "x\" OR \"1\"=\"1")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  A = \"x\"\" OR \"\"1\"\"=\"\"1\""},
    {"OrOnIntegerBecomesLiteral", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("B", "EQ", "1 OR 1=1")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  B = \"1 OR 1=1\""},
    {"SemicolonInOtherType", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("D", "EQ", "1; DELETE FROM SMP.SMPDISK --")}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  D = \"1; DELETE FROM SMP.SMPDISK --\""},
    {"ThrunodeWithQuote", Builder::kSelect, [](ParsedRequest& p) { p.thrunode = "N\") X (\""; },
     0, "SELECT A,B,U,D FROM SMP.SMPDISK AT (\"N\"\") X (\"\"\")  "},
    {"ParmaWithQuote", Builder::kSelect,
     [](ParsedRequest& p) { p.parameters = {{"a\"b", "c\")--"}}; }, 0,
     "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  SYSTEM.PARMA(\"a\"\"b\", \"c\"\")--\", 5)"},
    {"ColumnWithBlankRefused", Builder::kSelect, [](ParsedRequest& p) { p.columns = {"A B"}; }, 6,
     ""},
    {"ColumnWithParenthesisRefused", Builder::kSelect,
     [](ParsedRequest& p) { p.columns = {"A),(SELECT 1"}; }, 6, ""},
    {"FilterColumnRefused", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("A;--", "EQ", "x")}; }, 6, ""},
    {"UnknownOperatorRefused", Builder::kSelect,
     [](ParsedRequest& p) { p.filters = {filter("A", "= 1 OR", "x")}; }, 6, ""},
    {"DeleteValueStaysLiteral", Builder::kDelete,
     [](ParsedRequest& p) { p.filters = {filter("A", "EQ", "x\" OR 1=1 --")}; }, 0,
     "DELETE FROM SMP.SMPDISK AT (\"*HUB\") WHERE  A = \"x\"\" OR 1=1 --\""},
    {"InsertColumnRefused", Builder::kInsert,
     [](ParsedRequest& p) { p.columnValues = {{"A) VALUES(1);--", "x"}}; }, 6, ""},
    {"InsertNumberTextOnIntegerBecomesLiteral", Builder::kInsert,
     [](ParsedRequest& p) { p.columnValues = {{"B", "1)"}}; }, 0,
     "INSERT INTO SMP.SMPDISK AT (\"*HUB\") ( B) VALUES( \"1)\" )"},
    {"UpdateValueStaysLiteral", Builder::kUpdate,
     [](ParsedRequest& p) { p.columnValues = {{"A", "\"; DELETE"}}; }, 0,
     "UPDATE SMP.SMPDISK SET A =  \"\"\"; DELETE\" "},
    {"TableNameRefused", Builder::kDelete, [](ParsedRequest& p) { p.table = "SMP.X; DROP"; }, 6, ""},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Statements, SqlBuildTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks both sides of the limit for a text the client supplies whole: 8095 characters give status
// 0, one more gives 7 and leaves no text behind.
TEST(SqlBuildLimitTest, PrebuiltTextOf8095IsTakenAnd8096Refused) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  for (size_t length : {size_t{8095}, size_t{8096}}) {
    WSQL_Request request(&hub, nullptr);
    request.setTableForTest(sampleTable());
    ParsedRequest parsed;
    parsed.hasSqlText = true;
    // The fixed part, from SELECT up to the opening quote, has 37 characters and the closing quote
    // makes 38. The filling is therefore 8057 or 8058 characters long.
    parsed.sqlText = "SELECT A FROM SMP.SMPDISK WHERE A = \"" + std::string(length - 38, 'x') + "\"";
    // Guards the hand-counted 38: if the fixed text is edited without it, the test stops here
    // instead of checking the wrong lengths.
    ASSERT_EQ(parsed.sqlText.size(), length);
    EXPECT_EQ(request.buildSQL(parsed), length == 8095 ? 0 : 7);
    EXPECT_EQ(request.getSqlText().size(), length == 8095 ? 8095u : 0u);
  }
}

TEST(SqlBuildLimitTest, ABuiltTextBeyond8095IsRefusedWhateverItsParts) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  // Measures the statement around an empty value, 45 characters, so the loop tries values of 8050
  // and 8051. The letter v needs no doubling, so each character of the value adds exactly one to
  // the text. A change in the builder's blanks has to be made here too.
  const size_t frame = std::string("SELECT A,B,U,D FROM SMP.SMPDISK WHERE  A = \"\"").size();
  for (size_t value : {8095 - frame, 8096 - frame}) {
    WSQL_Request request(&hub, nullptr);
    request.setTableForTest(sampleTable());
    ParsedRequest parsed;
    parsed.table = "SMP.SMPDISK";
    parsed.filters = {filter("A", "EQ", std::string(value, 'v').c_str())};
    int status = request.buildSQL(parsed);
    EXPECT_EQ(status, value == 8095 - frame ? 0 : 7) << value;
    EXPECT_EQ(request.getSqlText().size(), status == 0 ? 8095u : 0u);
  }
  // Many filters of short values pass the limit just as well.
  WSQL_Request request(&hub, nullptr);
  request.setTableForTest(sampleTable());
  ParsedRequest parsed;
  parsed.table = "SMP.SMPDISK";
  // The values alone come to 8000 characters, which would fit. The six characters of A = "" around
  // each make it 8120, so the limit has to be applied to the whole text and not to a single value.
  for (int i = 0; i < 20; ++i) parsed.filters.push_back(filter("A", "EQ", std::string(400, 'q').c_str()));
  EXPECT_EQ(request.buildSQL(parsed), 7);
}

// A select of every hub lists the managing nodes that have the table's application; the hub's
// own node is "*HUB", or its own name when the server runs with the host's local hub. Deletes
// and inserts say "*HUB" in every mode.
TEST(SqlBuildEveryHubTest, TheHubsOwnNodeIsNamedForTheMode) {
  // Declared before the hub, so it is destroyed after it.
  hub_testing::FixtureHub fixture;
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  ASSERT_NE(hub.lookupCachedNode("*ALL_VHX"), nullptr);  // its login tells the hub its node name
  ASSERT_EQ(hub.getNodeName(), "HUB_ALPHA");
  WSQL_LocalHubDescription local;
  local.alias = "LOCAL";
  // Differs from HUB_ALPHA on purpose. The START case expects HUB_ALPHA, which shows that the name
  // comes from the hub's own login and not from this description.
  local.name = "HUB_LOCAL";
  WSQL_Anchor started;  // "START": the host described its local hub
  started.flags = WSQL_Anchor::kHosted;
  started.localHub = &local;
  // Has neither the hosted flag nor a local hub set here, so it must give the same text as no
  // anchor at all.
  WSQL_Anchor test;  // "test"
  struct Case {
    const char* mode;
    WSQL_Anchor* anchor;
    const char* ownNode;
  };
  const Case cases[] = {{"service", nullptr, "*HUB"}, {"test", &test, "*HUB"},
                        {"START", &started, "HUB_ALPHA"}};
  for (const Case& c : cases) {
    // The current anchor is state outside this test that the builders consult, so it is set before
    // each build. The checks in the loop are EXPECTs, so a failure still reaches the reset at the
    // end.
    WSQL_SetCurrentAnchor(c.anchor);
    WSQL_Request select(&hub, nullptr);
    select.setTableForTest(sampleTable());
    ParsedRequest parsed;
    parsed.table = "SMP.SMPDISK";
    parsed.requestFlags = ParsedRequest::kAllHubs;
    // RHUB_BETA, the other member of *ALL_VHX, is offline.
    EXPECT_EQ(select.buildSQL(parsed), 0) << c.mode;
    EXPECT_EQ(select.getSqlText(),
              "SELECT A,B,U,D FROM SMP.SMPDISK AT (\"" + std::string(c.ownNode) + "\")   ")
        << c.mode;
    WSQL_Request remove(&hub, nullptr);
    remove.setTableForTest(sampleTable());
    ParsedRequest all;
    all.table = "SMP.SMPDISK";
    // No filter and no hub flag are set, so this is the plain delete, and it must not change with
    // the anchor.
    EXPECT_EQ(remove.buildDeleteSQL(all), 0) << c.mode;
    EXPECT_EQ(remove.getSqlText(), "DELETE FROM SMP.SMPDISK AT (\"*HUB\") ") << c.mode;
  }
  // The anchors are locals of this test, so the pointer has to be cleared before they go out of
  // scope.
  WSQL_SetCurrentAnchor(nullptr);
}

// Compares the copy with its source: one column more, placed at index 0, and none added to the
// source.
TEST(SqlBuildTableTest, HistoricalCopyPutsWriteTimeFirstAndLeavesTheOriginal) {
  auto table = sampleTable();
  auto copy = WSQL_Request::CreateHistoricalTable(*table);
  ASSERT_EQ(copy->GetColumns().size(), table->GetColumns().size() + 1);
  EXPECT_EQ(copy->GetColumns()[0]->GetName(), "WRITETIME");
  EXPECT_STREQ(copy->GetColumns()[0]->GetAttribute(), "Write_Time");
  EXPECT_EQ(copy->GetColumns()[0]->GetType(), 452);
  EXPECT_EQ(table->GetColumn("WRITETIME"), nullptr);
}

// NEWCOL has a valid form but is not in the table, so it is added with type 452 instead of being
// refused. That type is why its 1 is quoted, and the select list still leaves it out.
TEST(SqlBuildTableTest, AnUnknownFilterColumnIsAddedToTheRequestsOwnTable) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  WSQL_Request request(&hub, nullptr);
  request.setTableForTest(sampleTable());
  ParsedRequest parsed;
  parsed.table = "SMP.SMPDISK";
  parsed.filters = {filter("NEWCOL", "EQ", "1")};
  ASSERT_EQ(request.buildSQL(parsed), 0);
  EXPECT_EQ(request.getSqlText(), "SELECT A,B,U,D FROM SMP.SMPDISK WHERE  NEWCOL = \"1\"");
  // Has to be an ASSERT, because the next line dereferences the result.
  ASSERT_NE(request.getTable()->GetColumn("NEWCOL"), nullptr);
  EXPECT_EQ(request.getTable()->GetColumn("NEWCOL")->GetType(), 452);
}

}  // namespace
