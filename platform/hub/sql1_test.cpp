/*
 * Drives the SQL1 call interface against the hubs that FixtureHub sets up. A statement takes the
 * same route in each test: sql1cpth opens a path, then come prepare, create request, describe,
 * open and fetch until SQL1_END_OF_ROWS, and the handles are released in reverse. Query wraps that
 * route for one statement, and run() wraps Query for tests that only want the rows. Injected
 * faults and statement logs are kept by hub name rather than in the test object, so HubTest resets
 * them before each test; a stop set by SQL1_StopStatements must be lifted by the test that set it.
 */
#include "platform/hub/sql1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/hub/hub_load.h"
#include "platform/hub/testsupport/fixture_hub.h"

namespace {

using hub_testing::FixtureHub;

// Starts from the default client info and replaces only user and password. Both fields are
// blank-padded to their full size and carry no terminator, so the blanks must be written before
// the text. The text is copied at its own length without a check, so it must fit the field.
SQL1_ClientInfo client(const char* user, const char* password) {
  SQL1_ClientInfo info = *sql1cpli();
  std::memset(info.userId, ' ', sizeof info.userId);
  std::memset(info.password, ' ', sizeof info.password);
  std::memcpy(info.userId, user, std::strlen(user));
  std::memcpy(info.password, password, std::strlen(password));
  return info;
}

// EXPECT is used because ASSERT works only in functions that return void. A failed open therefore
// marks the test as failed, but the caller still goes on with whatever handle the call left.
SQL1_Handle openPath(const char* socket = hub_testing::kAlphaSocket) {
  SQL1_Handle path;
  EXPECT_EQ(sql1cpth(FixtureHub::serverPath(socket).c_str(), sql1cpli(), &path), 0);
  return path;
}

// One column value as text: numbers printed, texts as their bytes.
std::string columnText(const SQL1_Column& c) {
  // The type code decides how the bytes are read: 496 is a 4-byte integer, 500 a 2-byte integer
  // and 480 an 8-byte double. The values are copied out with memcpy because data is a plain byte
  // buffer that need not be aligned for them. Any other code is taken as text of exactly length
  // bytes, with padding blanks included.
  switch (c.type) {
    case 496: {
      int32_t v;
      std::memcpy(&v, c.data, 4);
      return std::to_string(v);
    }
    case 500: {
      int16_t v;
      std::memcpy(&v, c.data, 2);
      return std::to_string(v);
    }
    case 480: {
      double v;
      std::memcpy(&v, c.data, 8);
      char b[32];
      // %g drops trailing zeros, so 2.5 prints as "2.5" and 0.25 as "0.25", which is the form the
      // expected rows use. It keeps six significant digits, so longer fractions would be rounded.
      std::snprintf(b, sizeof b, "%g", v);
      return b;
    }
    default:
      return std::string(reinterpret_cast<const char*>(c.data), c.length);
  }
}

std::string rtrim(std::string s) {
  // A text of blanks only has no last non-blank, so npos must be caught: npos + 1 would wrap to 0.
  // "C:  " gives end = 1 and the first two characters are kept.
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// A statement and its request on a path; closes what it opened.
struct Query {
  SQL1_Handle statement, input, request;
  // Both pointers are handed out by SQL1_Describe and are not freed here. Open and Fetch must be
  // given these same descriptors, since the request refuses others.
  SQL1_Descriptors* in = nullptr;
  SQL1_Descriptors* out = nullptr;
  int32_t status = 0;

  // Each step runs only if the one before answered 0, so status keeps the first failure and the
  // later calls are skipped. Without a completion record SQL1_Open runs the statement before it
  // returns; with one, the result arrives through the callback.
  Query(SQL1_Handle path, const std::string& sql, SQL1_Completion* completion = nullptr) {
    status = SQL1_Prepare(path, sql.c_str(), &statement);
    if (status == 0) status = SQL1_CreateRequest(statement, 0, completion, &input, &request);
    if (status == 0) status = SQL1_Describe(request, &in, &out);
  }
  // The request goes before the statement it was created from. The answers are ignored because a
  // test may already have closed the path under this object. For an asynchronous request the drop
  // also waits until the callback has come.
  ~Query() {
    SQL1_DropRequest(request);
    SQL1_CloseStatement(statement);
  }
  // Fills one text parameter before the open. Types 452 and 1022 are fixed width: the rest is
  // blank and length is the full width, so "Neu" in a 32-byte 1022 column becomes 3 letters, 29
  // blanks and length 32. Other types get zero fill and the length of the text itself. Longer text
  // is cut at maxLength. Numeric parameters are not set this way; their bytes are copied into data
  // directly.
  void setText(int index, const std::string& text) {
    SQL1_Column& c = in->columns[index];
    std::memset(c.data, c.type == 452 || c.type == 1022 ? ' ' : 0, c.maxLength);
    size_t n = std::min<size_t>(text.size(), c.maxLength);
    std::memcpy(c.data, text.data(), n);
    c.length = static_cast<uint16_t>(c.type == 452 || c.type == 1022 ? c.maxLength : n);
  }
  // Opens, reads every row (trailing blanks removed), closes.
  std::vector<std::vector<std::string>> rows() {
    // An empty result alone does not tell success from failure, so callers look at status as well:
    // it holds the open's error if the open failed, otherwise the answer of the close. Because the
    // request is closed at the end, rows() can be called again and runs the statement again.
    std::vector<std::vector<std::string>> result;
    status = SQL1_Open(request, in);
    if (status != 0) return result;
    while ((status = SQL1_Fetch(request, out)) == 0) {
      std::vector<std::string> row;
      for (int i = 0; i < out->count; ++i) row.push_back(rtrim(columnText(out->columns[i])));
      result.push_back(row);
    }
    EXPECT_EQ(status, SQL1_END_OF_ROWS);
    status = SQL1_CloseRequest(request);
    return result;
  }
};

using Rows = std::vector<std::vector<std::string>>;

// Also serves insert, update and delete, which yield no rows and so compare equal to Rows{}. The
// Query ends with this function, so request and statement are released before the caller uses the
// path again.
Rows run(SQL1_Handle path, const std::string& sql) {
  Query q(path, sql);
  EXPECT_EQ(q.status, 0) << sql;
  // EXPECT does not leave the function, so this return keeps a statement that failed to prepare
  // from being opened.
  if (q.status != 0) return {};
  Rows r = q.rows();
  EXPECT_EQ(q.status, 0) << sql;
  return r;
}

// GoogleTest builds a new HubTest for each test, so each one starts with a FixtureHub of its own
// and rows inserted by one test are not seen by the next.
class HubTest : public ::testing::Test {
 protected:
  FixtureHub fixture;
  void SetUp() override {
    for (const char* hub : {"HUB_ALPHA", "HUB_GUARD", "HUB_OLD"}) {
      // A count of 0 cancels statuses that an earlier test injected but did not use up. The log is
      // cleared so that log[0] is the first statement of the current test.
      SQL1_InjectFault(hub, 0, 0);
      SQL1_ClearStatementLog(hub);
    }
  }
};

TEST_F(HubTest, LookupFindsTheRegistryEntries) {
  const char* node = nullptr;
  const char* socket = nullptr;
  // count goes in as 1 and comes back as the number of entries found, so it has to be set again
  // before the next lookup.
  int32_t count = 1;
  SQL1_LbLookupResult* lookup = nullptr;
  ASSERT_EQ(SQL1_LbLookup(0x40000000, "HUB_GUARD", 0, 0, 0, 0, &node, &socket, &count, &lookup), 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(node, "HUB_GUARD");
  EXPECT_STREQ(socket, hub_testing::kGuardSocket);
  EXPECT_EQ(SQL1_DestroyLbLookup(lookup, count), 0);

  count = 1;
  // A lookup without a match must overwrite its outputs: count drops from 1 to 0, and lookup, last
  // set by the first call, becomes null, which leaves nothing to destroy.
  EXPECT_EQ(SQL1_LbLookup(0x40000000, "NO_SUCH_HUB", 0, 0, 0, 0, &node, &socket, &count, &lookup),
            SQL1_NOT_FOUND);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lookup, nullptr);
}

TEST_F(HubTest, ServerPathTexts) {
  // Separates two kinds of failure. A well-formed text whose socket has no hub answers
  // SQL1_NO_HUB_AT_PATH, while a text of the wrong shape is SQL1_REFUSED: a bare NCS group, a
  // brace that is never closed, a plain word or no text.
  struct Case {
    std::string text;
    int32_t status;
  } cases[] = {
      {FixtureHub::serverPath(hub_testing::kAlphaSocket), 0},
      {"QV/DS:{SERVER=SRVR01 USER=ZAF}", 0},  // the local hub
      {FixtureHub::serverPath("ip.pipe:#127.0.0.1[9]"), SQL1_NO_HUB_AT_PATH},
      {"NCS:{SOCKET=" + std::string(hub_testing::kAlphaSocket) + "}", SQL1_REFUSED},
      {"NCS:{SOCKET=x QV/DS:{SERVER=SRVR01}", SQL1_REFUSED},
      {"hello", SQL1_REFUSED},
      {"", SQL1_REFUSED},
  };
  for (const Case& c : cases) {
    SQL1_Handle path;
    EXPECT_EQ(sql1cpth(c.text.c_str(), sql1cpli(), &path), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(SQL1_ClosePath(path), 0);
    }
  }
}

TEST_F(HubTest, LoginIsCheckedOnAValidatingHub) {
  // A password counts only together with its own user: OPERATOR with the other user's password is
  // refused just like an unknown user. The last row shows that the check belongs to the hub, since
  // the same unknown user is let in elsewhere.
  struct Case {
    const char* socket;
    const char* user;
    const char* password;
    int32_t status;
  } cases[] = {
      {hub_testing::kGuardSocket, hub_testing::kUser, hub_testing::kPassword, 0},
      {hub_testing::kGuardSocket, "OPERATOR", "op-secret", 0},
      {hub_testing::kGuardSocket, hub_testing::kUser, "wrong", SQL1_LOGON_REFUSED},
      {hub_testing::kGuardSocket, hub_testing::kUser, "", SQL1_LOGON_REFUSED},
      {hub_testing::kGuardSocket, "OPERATOR", hub_testing::kPassword, SQL1_LOGON_REFUSED},
      {hub_testing::kGuardSocket, "NOBODY", "x", SQL1_LOGON_REFUSED},
      {hub_testing::kGuardSocket, "", "", 0},  // the server's own path carries no user
      {hub_testing::kAlphaSocket, "NOBODY", "x", 0},  // a hub that does not validate
  };
  for (const Case& c : cases) {
    SQL1_ClientInfo info = client(c.user, c.password);
    SQL1_Handle path;
    EXPECT_EQ(sql1cpth(FixtureHub::serverPath(c.socket).c_str(), &info, &path), c.status)
        << c.user << "/" << c.password;
    if (c.status == 0) SQL1_ClosePath(path);
  }
}

TEST_F(HubTest, ProbeAttributesAndSettings) {
  SQL1_Handle alpha = openPath();
  SQL1_Handle old = openPath(hub_testing::kOldSocket);
  // Each entry pairs an attribute number with a value that the call fills in place, so the checks
  // below go by position: probe[0] is 100, probe[2] is 103, probe[4] is 112 and probe[6] is 11.
  SQL1_Attribute probe[] = {{100, 0}, {110, 0}, {103, 0}, {111, 0}, {112, 0}, {108, 0}, {11, 0}, {12, 0}};
  ASSERT_EQ(SQL1_GetAttributes(alpha, probe, 8), 0);
  EXPECT_GT(probe[0].value, 350);
  EXPECT_GE(probe[2].value, 400);
  EXPECT_EQ(probe[4].value, 0);
  EXPECT_GE(probe[6].value, 1);
  // The same array is used again, so the values of the first hub are overwritten. Attribute 103
  // tells the two apart: at least 400 on the first, exactly 300 here.
  ASSERT_EQ(SQL1_GetAttributes(old, probe, 8), 0);
  EXPECT_EQ(probe[2].value, 300);

  // One unknown number makes the whole call fail, even though 100 is valid by itself.
  SQL1_Attribute unknown[] = {{100, 0}, {42, 0}};
  EXPECT_EQ(SQL1_GetAttributes(alpha, unknown, 2), SQL1_REFUSED);

  const SQL1_Attribute accepted[] = {{9, 1208}, {10, 0x3480001}};
  EXPECT_EQ(SQL1_SetAttributes(alpha, accepted, 2), 0);
  // Attributes 9 and 10 can be set, but not to these values; 11 can be read, as the probe above
  // shows, yet not set. Each row is an array of one so that it can be passed where the call takes
  // a pointer and a count.
  const SQL1_Attribute refused[][1] = {{{9, 1252}}, {{10, 0}}, {{11, 1}}};
  for (const auto& r : refused) EXPECT_EQ(SQL1_SetAttributes(alpha, r, 1), SQL1_REFUSED);
  SQL1_ClosePath(alpha);
  SQL1_ClosePath(old);
}

TEST_F(HubTest, EveryDialectConstructRunsOnTheFixtureHub) {
  // The order of the first two statements is fixed: the log checks at the end of this test read
  // them back as log[0] and log[1].
  SQL1_Handle path = openPath();
  // AT and HISTORY() on a table with a history table, SYSTEM.PARMA, a double-quoted literal.
  EXPECT_EQ(run(path,
                "SELECT DISKNAME, PCTFREE FROM SMP.SMPDISK AT (\"*HUB\",\"RHUB_BETA\") HISTORY() "
                "WHERE SYSTEM.PARMA(\"SITNAME\", \"Disk_Low\", 8) AND DISKNAME = \"C:\""),
            (Rows{{"C:", "4300"}}));
  // The same without HISTORY() reads the current table.
  EXPECT_EQ(run(path, "SELECT DISKNAME, PCTFREE FROM SMP.SMPDISK AT (\"*HUB\") WHERE DISKNAME = \"C:\""),
            (Rows{{"C:", "4250"}}));
  // HISTORY() on a table without a history table, and with a hub table's form.
  EXPECT_EQ(run(path, "SELECT NAME FROM Y6HUB.TTMPLSIT HISTORY() WHERE TEMPLATE = \"Windows_Disks\""),
            (Rows{{"Disk_Low"}}));
  // N"..." and single-quote mode.
  EXPECT_EQ(run(path, "SELECT DISKNAME FROM SMP.SMPDISK WHERE LABEL = N\"Donn\xc3\xa9" "es\""),
            (Rows{{"D:"}}));
  EXPECT_EQ(run(path, "SELECT DISKNAME FROM SMP.SMPDISK WHERE DISKNAME = 'E:'"), (Rows{{"E:"}}));
  // The statements of the hub model.
  EXPECT_EQ(run(path, "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"HUB_ALPHA\")"),
            (Rows{{"Y6HUB", "06.10.00", "00", "1081218000000000"},
                  {"SMP", "01.00.00", "00", "1081218000000000"}}));
  // HUB_ALPHA is expected twice, once with type M and once with V, because it matches through both
  // lists and the rows are not merged.
  EXPECT_EQ(run(path, "SELECT NODE,NODETYPE FROM Y6HUB.TNODELST WHERE NODELIST = \"*ALL_VHX\" OR "
                      "NODELIST = \"*HUB\""),
            (Rows{{"HUB_ALPHA", "M"}, {"RHUB_BETA", "M"}, {"HUB_ALPHA", "V"}}));
  {
    // Each question mark becomes one input column, numbered from 0 in the order of the text. The
    // semicolon at the very end is accepted; only a further statement after it would be refused.
    Query q(path, "SELECT Y6ONLINE,ORIGINNODE,PRODUCT FROM Y6HUB.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;");
    ASSERT_EQ(q.status, 0);
    ASSERT_EQ(q.in->count, 2);
    q.setText(0, "HV");
    q.setText(1, "RV");
    EXPECT_EQ(q.rows(), (Rows{{"Y", "HUB_ALPHA", "HV"}, {"N", "RHUB_BETA", "RV"}}));
  }
  // Insert, update and delete routed with AT.
  EXPECT_EQ(run(path, "INSERT INTO Y6HUB.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL) "
                      "VALUES( \"Cpu_High\" , \"5140\" , N\"HUB_ALPHA\" )"),
            Rows{});
  // Insert, update, select, delete and select form a chain in which each step relies on the one
  // before: the update needs the inserted row, the select proves the update, and the last select
  // proves the delete.
  EXPECT_EQ(run(path, "UPDATE Y6HUB.TOBJACCL AT (\"HUB_ALPHA\") SET OPERATION = \"T\" WHERE "
                      "OBJNAME = \"Cpu_High\" "),
            Rows{});
  EXPECT_EQ(run(path, "SELECT OPERATION FROM Y6HUB.TOBJACCL WHERE OBJNAME = \"Cpu_High\""),
            (Rows{{"T"}}));
  EXPECT_EQ(run(path, "DELETE FROM Y6HUB.TOBJACCL AT (\"*HUB\") WHERE  OBJNAME = \"Cpu_High\""), Rows{});
  EXPECT_EQ(run(path, "SELECT OPERATION FROM Y6HUB.TOBJACCL WHERE OBJNAME = \"Cpu_High\""), Rows{});

  std::vector<SQL1_LogEntry> log = SQL1_StatementLog("HUB_ALPHA");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].atTargets, (std::vector<std::string>{"*HUB", "RHUB_BETA"}));
  EXPECT_EQ(log[0].parma, (std::vector<std::vector<std::string>>{{"SITNAME", "Disk_Low", "8"}}));
  // HISTORY() shows up in the translated text as the table SMP.SMPDISK_HIST, which is why the
  // first statement read 4300 and the second, without it, 4250.
  EXPECT_NE(log[0].translated.find("SMP.SMPDISK_HIST"), std::string::npos);
  EXPECT_EQ(log[1].atTargets, (std::vector<std::string>{"*HUB"}));
  EXPECT_TRUE(log[1].parma.empty());
  SQL1_ClosePath(path);
}

TEST_F(HubTest, LiteralsReadBackUnchanged) {
  SQL1_Handle path = openPath();
  const char* values[] = {"quote\"inside", "it's", "a -- b", "x; DELETE FROM Y6HUB.TOBJACCL",
                          "close) paren", "all \"'--;) at once", "''", "\"\""};
  int n = 0;
  for (const char* value : values) {
    // A quote inside a literal is written twice, but only the kind that encloses it. For it's,
    // doubled stays it's and single becomes it''s; for quote"inside, doubled becomes quote""inside
    // and single is unchanged.
    std::string doubled, single;
    for (const char* p = value; *p; ++p) {
      doubled += *p;
      if (*p == '"') doubled += '"';
      single += *p;
      if (*p == '\'') single += '\'';
    }
    // A name of its own for each value, LIT0 to LIT7, lets the marker query below prove that it
    // found exactly the row inserted in this round.
    const std::string name = "LIT" + std::to_string(n++);
    // Written as a "..." literal, read back through a '...' literal and through a marker.
    EXPECT_EQ(run(path, "INSERT INTO Y6HUB.CLACTRMT AT (\"*HUB\") ( ACTSECURE, CLCMD) VALUES( \"" +
                            name + "\", \"" + doubled + "\" )"),
              Rows{});
    EXPECT_EQ(run(path, "SELECT CLCMD FROM Y6HUB.CLACTRMT WHERE CLCMD = '" + single + "'"),
              (Rows{{value}}))
        << value;
    // The marker takes the value as it is, without doubled quotes, because it never becomes part
    // of the statement text. It has the varying type 448 of CLCMD, so setText sends the real
    // length without padding.
    Query q(path, "SELECT ACTSECURE FROM Y6HUB.CLACTRMT WHERE CLCMD = ?");
    ASSERT_EQ(q.status, 0);
    EXPECT_EQ(q.in->columns[0].type, 448);
    q.setText(0, value);
    EXPECT_EQ(q.rows(), (Rows{{name}})) << value;
  }
  // One of the values holds the text of a DELETE on this table. Its row is still there, so that
  // text was stored as data and not run.
  EXPECT_EQ(run(path, "SELECT LSTUSRPRF FROM Y6HUB.TOBJACCL"), (Rows{{"SYSADMIN"}}));
  SQL1_ClosePath(path);
}

TEST_F(HubTest, DescriptorsGiveTheCodesAndDataOfEachType) {
  SQL1_Handle path = openPath();
  Query q(path, "SELECT ORIGINNODE, DISKNAME, STATUS, INODES, RATE, LABEL, NOTE, COUNT(*) "
                "FROM SMP.SMPDISK WHERE DISKNAME = \"D:\"");
  ASSERT_EQ(q.status, 0);
  ASSERT_EQ(q.out->count, 8);
  // Shows how column types map to codes and widths. COUNT(*) is described as text of type 448 with
  // room for 256 bytes, not as a number, so its value is read as the character 1.
  struct Expected {
    const char* name;
    int16_t type;
    uint16_t maxLength;
  } expected[] = {{"ORIGINNODE", 452, 32}, {"DISKNAME", 448, 64}, {"STATUS", 496, 4},
                  {"INODES", 500, 2},      {"RATE", 480, 8},      {"LABEL", 1022, 32},
                  {"NOTE", 1018, 64},      {"COUNT(*)", 448, 256}};
  for (int i = 0; i < 8; ++i) {
    const SQL1_Column& c = q.out->columns[i];
    // The name is built from nameLength instead of relying on a terminator.
    EXPECT_EQ(std::string(c.name, c.nameLength), expected[i].name);
    EXPECT_EQ(c.type, expected[i].type) << expected[i].name;
    EXPECT_EQ(c.maxLength, expected[i].maxLength) << expected[i].name;
  }
  ASSERT_EQ(SQL1_Open(q.request, q.in), 0);
  ASSERT_EQ(SQL1_Fetch(q.request, q.out), 0);
  const SQL1_Column* c = q.out->columns;
  // Type 452 delivers its full width: 17 characters and 15 blanks make 32. DISKNAME, of type 448,
  // delivers only the 2 bytes of its value although it has room for 64.
  EXPECT_EQ(c[0].length, 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c[0].data), 32),
            "Primary:AGENT1:NT" + std::string(15, ' '));
  EXPECT_EQ(c[1].length, 2);
  EXPECT_EQ(columnText(c[1]), "D:");
  EXPECT_EQ(c[2].length, 4);
  EXPECT_EQ(columnText(c[2]), "2");
  EXPECT_EQ(c[3].length, 2);
  EXPECT_EQ(columnText(c[3]), "-3");
  EXPECT_EQ(c[4].length, 8);
  EXPECT_EQ(columnText(c[4]), "0.25");
  // Lengths count bytes, not characters: the word takes 8 bytes in UTF-8, since its accented
  // letter needs two, and 24 blanks fill it up to 32. The literal is split after \xa9 because the
  // following e is a hex digit and would be read as part of the escape.
  EXPECT_EQ(c[5].length, 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c[5].data), 32),
            "Donn\xc3\xa9" "es" + std::string(24, ' '));
  EXPECT_EQ(columnText(c[6]), "\xc3\x84u\xc3\x9f" "ere Platte");
  EXPECT_EQ(columnText(c[7]), "1");
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_END_OF_ROWS);

  // A NULL reads as an empty value.
  Query nulls(path, "SELECT NOTE FROM SMP.SMPDISK WHERE DISKNAME = \"E:\"");
  EXPECT_EQ(nulls.rows(), (Rows{{""}}));

  // Parameters take the type of the column they are compared with or inserted into.
  Query insert(path, "INSERT INTO SMP.SMPDISK AT (\"*HUB\") ( ORIGINNODE, STATUS, INODES, RATE, LABEL) "
                     "VALUES( ?, ?, ?, ?, ? )");
  ASSERT_EQ(insert.status, 0);
  ASSERT_EQ(insert.in->count, 5);
  const int16_t types[] = {452, 496, 500, 480, 1022};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(insert.in->columns[i].type, types[i]) << i;
  insert.setText(0, "Primary:AGENT9:NT");
  int32_t status = 7;
  int16_t inodes = -12;
  double rate = 2.5;
  // Numbers go in as raw bytes at the width of their type: 4 for 496, 2 for 500 and 8 for 480.
  // Their variables must have exactly these sizes.
  std::memcpy(insert.in->columns[1].data, &status, 4);
  std::memcpy(insert.in->columns[2].data, &inodes, 2);
  std::memcpy(insert.in->columns[3].data, &rate, 8);
  insert.setText(4, "Neu");
  EXPECT_EQ(insert.rows(), Rows{});
  EXPECT_EQ(run(path, "SELECT STATUS, INODES, RATE, LABEL FROM SMP.SMPDISK WHERE ORIGINNODE = "
                      "\"Primary:AGENT9:NT\""),
            (Rows{{"7", "-12", "2.5", "Neu"}}));
  SQL1_ClosePath(path);
}

TEST_F(HubTest, FetchAnswers514AfterTheLastRowAndKeepsItsOrder) {
  SQL1_Handle path = openPath();
  Query q(path, "SELECT NAME FROM Y6HUB.TTMPLSIT");
  ASSERT_EQ(q.status, 0);
  // Open needs a closed request; fetch and close need an open one; otherwise the answer is
  // SQL1_SEQUENCE. Reaching the end does not close the request: fetch keeps answering
  // SQL1_END_OF_ROWS until SQL1_CloseRequest, and only then SQL1_SEQUENCE.
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_SEQUENCE);  // not open
  EXPECT_EQ(SQL1_CloseRequest(q.request), SQL1_SEQUENCE);
  ASSERT_EQ(SQL1_Open(q.request, q.in), 0);
  EXPECT_EQ(SQL1_Open(q.request, q.in), SQL1_SEQUENCE);  // already open
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), 0);
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), 0);
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_END_OF_ROWS);
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_END_OF_ROWS);
  EXPECT_EQ(SQL1_CloseRequest(q.request), 0);
  EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_SEQUENCE);
  // Opened again, it runs again.
  EXPECT_EQ(q.rows().size(), 2u);
  // Descriptors that are not the request's own are refused.
  SQL1_Descriptors other{0, nullptr};
  // rows() has left the request closed, so an open would be in order here and the refusal can come
  // only from the foreign descriptors.
  EXPECT_EQ(SQL1_Open(q.request, &other), SQL1_REFUSED);
  SQL1_ClosePath(path);
}

// A closed path's connection serves the next path, but never after a refresh replaced the files
// it attached, and never with what an earlier path left behind.
TEST_F(HubTest, ConnectionsOfClosedPathsSeeARefreshedHub) {
  // Several rounds are needed because a connection can be reused only after an earlier path was
  // closed. Each round also leaves a half-read statement behind for the next one to meet.
  for (int round = 0; round < 3; ++round) {
    SQL1_Handle path = openPath();
    EXPECT_EQ(run(path, "SELECT NAME FROM Y6HUB.TTMPLSIT ORDER BY NAME"),
              (Rows{{"Cpu_High"}, {"Disk_Low"}}));
    // A statement left unfinished when its path closes.
    Query open(path, "SELECT NAME FROM Y6HUB.TTMPLSIT");
    ASSERT_EQ(SQL1_Open(open.request, open.in), 0);
    // The path closes while the Query on it is still alive; its destructor runs afterwards, at the
    // end of the round, and ignores what the calls answer.
    SQL1_ClosePath(path);
  }
  std::filesystem::path fixtureFile = fixture.directory() / "refresh.fixture";
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // written out and closed before loadFixture reads it.
  std::ofstream(fixtureFile) << "application Y6HUB\n"
                                "CREATE TABLE TTMPLSIT (NAME CHAR(32), TEMPLATE CHAR(32), STATE CHAR(34));\n"
                                "INSERT INTO TTMPLSIT VALUES ('Refreshed', 'T', 'S');\n";
  std::string error;
  ASSERT_TRUE(hub::loadFixture(fixtureFile, fixture.directory() / "data", &error)) << error;
  SQL1_Handle path = openPath();
  // The new table holds one row where the old one held Cpu_High and Disk_Low, so a connection
  // still attached to the replaced files would show up here.
  EXPECT_EQ(run(path, "SELECT NAME FROM Y6HUB.TTMPLSIT"), (Rows{{"Refreshed"}}));
  // Another hub on the same databases reads them through its own entry.
  SQL1_Handle guard;
  SQL1_ClientInfo admin = client(hub_testing::kUser, hub_testing::kPassword);
  ASSERT_EQ(sql1cpth(FixtureHub::serverPath(hub_testing::kGuardSocket).c_str(), &admin, &guard), 0);
  // Attribute 112 is 1 on this hub and 0 on the first one, which proves that the path reached the
  // right entry although both read the same databases.
  SQL1_Attribute validates{112, 0};
  ASSERT_EQ(SQL1_GetAttributes(guard, &validates, 1), 0);
  EXPECT_EQ(validates.value, 1);
  EXPECT_EQ(run(guard, "SELECT NAME FROM Y6HUB.TTMPLSIT"), (Rows{{"Refreshed"}}));
  SQL1_ClosePath(guard);
  SQL1_ClosePath(path);
}

// Carries the result of an asynchronous open from the worker thread to the test. The request holds
// only a pointer to it as context, so it must outlive the request; the tests therefore declare it
// before the Query.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool called = false;
  int32_t status = -1;
  std::thread::id thread;

  static void callback(int32_t status, void* context) {
    auto* self = static_cast<Completion*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->called = true;
    self->status = status;
    self->thread = std::this_thread::get_id();
    // Notified while the lock is held, so a waiter cannot return and destroy this object before
    // notify_all is done with cv.
    self->cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a callback that came before the wait began, as well as spurious
    // wakeups. After 30 seconds the result is false, so a lost callback fails the test instead of
    // hanging it.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return called; });
  }
};

TEST_F(HubTest, AsynchronousOpenCallsBackFromAWorkerThread) {
  SQL1_Handle path = openPath();
  Completion done;
  SQL1_Completion record{SQL1_COMPLETION_CALLBACK, &Completion::callback, &done};
  {
    Query q(path, "SELECT DISKNAME FROM SMP.SMPDISK WHERE STATUS > 1", &record);
    ASSERT_EQ(q.status, 0);
    // Answer 0 means only that the statement was started. Its outcome is in done.status, so
    // fetching has to wait until the callback has come.
    ASSERT_EQ(SQL1_Open(q.request, q.in), 0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, 0);
    EXPECT_NE(done.thread, std::this_thread::get_id());
    EXPECT_EQ(SQL1_Fetch(q.request, q.out), 0);
    EXPECT_EQ(columnText(q.out->columns[0]), "D:");
    EXPECT_EQ(SQL1_Fetch(q.request, q.out), 0);
    EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_END_OF_ROWS);
    EXPECT_EQ(SQL1_CloseRequest(q.request), 0);
  }
  // A statement that fails while it runs reports its status through the callback.
  Completion failed;
  SQL1_Completion failing{SQL1_COMPLETION_CALLBACK, &Completion::callback, &failed};
  {
    // The argument is the smallest 64-bit integer, -9223372036854775808, whose absolute value does
    // not fit in 64 bits. The text is valid, so prepare and open succeed and the error appears
    // only while the statement runs.
    Query q(path, "SELECT abs(-9223372036854775807 - 1) FROM Y6HUB.UTCTIME", &failing);
    ASSERT_EQ(q.status, 0);
    ASSERT_EQ(SQL1_Open(q.request, q.in), 0);
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(failed.status, SQL1_SQL_ERROR);
    // A run that failed leaves the request not open, so fetch answers as it does before any open.
    EXPECT_EQ(SQL1_Fetch(q.request, q.out), SQL1_SEQUENCE);
  }
  // Dropped while it may still run: the drop waits, and the callback has come.
  Completion dropped;
  SQL1_Completion dropping{SQL1_COMPLETION_CALLBACK, &Completion::callback, &dropped};
  {
    Query q(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &dropping);
    // There is no wait here on purpose: the block ends at once, and the Query destructor drops the
    // request in whatever state it is.
    ASSERT_EQ(SQL1_Open(q.request, q.in), 0);
  }
  EXPECT_TRUE(dropped.called);
  // A callback may drop its own request.
  struct SelfDrop {
    SQL1_Handle request;
    Completion done;
    static void callback(int32_t status, void* context) {
      auto* self = static_cast<SelfDrop*>(context);
      // The drop comes before the signal, because the test fetches with this handle as soon as its
      // wait returns and expects it to be stale. Called from within the callback, the drop must
      // not wait for that callback to end.
      EXPECT_EQ(SQL1_DropRequest(self->request), 0);
      Completion::callback(status, &self->done);
    }
  } selfDrop;
  SQL1_Completion dropsItself{SQL1_COMPLETION_CALLBACK, &SelfDrop::callback, &selfDrop};
  {
    // Query is not used here, since its destructor would drop the request a second time. The
    // handle is written straight into selfDrop before the open, because the callback reads it
    // there.
    SQL1_Handle statement, input;
    SQL1_Descriptors *in, *out;
    ASSERT_EQ(SQL1_Prepare(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &statement), 0);
    ASSERT_EQ(SQL1_CreateRequest(statement, 0, &dropsItself, &input, &selfDrop.request), 0);
    ASSERT_EQ(SQL1_Describe(selfDrop.request, &in, &out), 0);
    ASSERT_EQ(SQL1_Open(selfDrop.request, in), 0);
    ASSERT_TRUE(selfDrop.done.wait());
    EXPECT_EQ(SQL1_Fetch(selfDrop.request, out), SQL1_STALE_HANDLE);
    SQL1_CloseStatement(statement);
  }
  // A completion record of another kind is refused.
  SQL1_Completion wrong{1, &Completion::callback, &dropped};
  Query q(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &wrong);
  EXPECT_EQ(q.status, SQL1_REFUSED);
  SQL1_ClosePath(path);
}

TEST_F(HubTest, StaleHandlesAnswer2) {
  SQL1_Handle path = openPath();
  SQL1_Handle statement, input, request;
  ASSERT_EQ(SQL1_Prepare(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &statement), 0);
  ASSERT_EQ(SQL1_CreateRequest(statement, 0, nullptr, &input, &request), 0);
  SQL1_Descriptors *in, *out;
  ASSERT_EQ(SQL1_Describe(request, &in, &out), 0);
  ASSERT_EQ(SQL1_DropRequest(request), 0);
  EXPECT_EQ(SQL1_Open(request, in), SQL1_STALE_HANDLE);
  EXPECT_EQ(SQL1_Fetch(request, out), SQL1_STALE_HANDLE);
  EXPECT_EQ(SQL1_DropRequest(request), SQL1_STALE_HANDLE);
  ASSERT_EQ(SQL1_CloseStatement(statement), 0);
  EXPECT_EQ(SQL1_CloseStatement(statement), SQL1_STALE_HANDLE);
  EXPECT_EQ(SQL1_CreateRequest(statement, 0, nullptr, &input, &request), SQL1_STALE_HANDLE);
  // A new object in the same record does not revive the old handle.
  SQL1_Handle again;
  // The old handle must stay stale even if the new statement takes over its record, and closing
  // through the old one must leave the new one intact, as the close of again shows.
  ASSERT_EQ(SQL1_Prepare(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &again), 0);
  EXPECT_EQ(SQL1_CloseStatement(statement), SQL1_STALE_HANDLE);
  EXPECT_EQ(SQL1_CloseStatement(again), 0);
  // A handle of another kind is refused; an empty handle is stale.
  EXPECT_EQ(SQL1_Fetch(path, out), SQL1_REFUSED);
  EXPECT_EQ(SQL1_ClosePath(SQL1_Handle{}), SQL1_STALE_HANDLE);
  ASSERT_EQ(SQL1_ClosePath(path), 0);
  EXPECT_EQ(SQL1_Prepare(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &statement), SQL1_STALE_HANDLE);
  SQL1_Attribute a{100, 0};
  EXPECT_EQ(SQL1_GetAttributes(path, &a, 1), SQL1_STALE_HANDLE);
}

TEST_F(HubTest, InjectedStatusesAnswerTheNextCalls) {
  SQL1_Handle path = openPath();
  // The arguments are the hub, how many calls are affected and the status they answer. The prepare
  // and the first attribute call use up the two, so the third call answers normally.
  SQL1_InjectFault("HUB_ALPHA", 2, 155);
  SQL1_Handle statement;
  EXPECT_EQ(SQL1_Prepare(path, "SELECT NAME FROM Y6HUB.TTMPLSIT", &statement), 155);
  SQL1_Attribute a{100, 0};
  EXPECT_EQ(SQL1_GetAttributes(path, &a, 1), 155);
  EXPECT_EQ(SQL1_GetAttributes(path, &a, 1), 0);
  {
    Query q(path, "SELECT NAME FROM Y6HUB.TTMPLSIT");
    ASSERT_EQ(q.status, 0);
    SQL1_InjectFault("HUB_ALPHA", 1, 1009);
    // An injected status replaces the open, so the request stays closed and rows() can open it
    // right afterwards.
    EXPECT_EQ(SQL1_Open(q.request, q.in), 1009);
    EXPECT_EQ(q.rows().size(), 2u);
  }
  SQL1_InjectFault("HUB_ALPHA", 1, 5);
  const char* node;
  const char* socket;
  int32_t count = 1;
  SQL1_LbLookupResult* lookup;
  EXPECT_EQ(SQL1_LbLookup(0x40000000, "HUB_ALPHA", 0, 0, 0, 0, &node, &socket, &count, &lookup), 5);
  // Another hub is not touched, and a stale handle still answers 2 first.
  SQL1_InjectFault("HUB_ALPHA", 3, 160);
  SQL1_Handle guard;
  EXPECT_EQ(sql1cpth(FixtureHub::serverPath(hub_testing::kGuardSocket).c_str(), sql1cpli(), &guard), 0);
  EXPECT_EQ(SQL1_ClosePath(guard), 0);
  EXPECT_EQ(SQL1_ClosePath(guard), SQL1_STALE_HANDLE);
  // The first of the three injected statuses is used only here, since the calls on the other hub
  // did not count. The path stays open after it; the two that are left must be cancelled before
  // the path can really be closed.
  EXPECT_EQ(SQL1_ClosePath(path), 160);
  SQL1_InjectFault("HUB_ALPHA", 0, 0);
  EXPECT_EQ(SQL1_ClosePath(path), 0);
}

TEST_F(HubTest, UntranslatableTextIsRefusedAndNeverRuns) {
  SQL1_Handle path = openPath();
  const char* refused[] = {
      "SELECT NAME FROM Y6HUB.TTMPLSIT; DELETE FROM Y6HUB.TTMPLSIT",
      "SELECT NAME FROM Y6HUB.TTMPLSIT WHERE NAME = \"x\" -- \"",
      "SELECT NAME FROM Y6HUB.TTMPLSIT WHERE NAME = \"unterminated",
      "DELETE FROM Y6HUB.TTMPLSIT AT (*HUB)",
      "ATTACH DATABASE '/tmp/x.db' AS X",
      "PRAGMA Y6HUB.writable_schema = 1",
      "SELECT NAME FROM Y6HUB.NO_SUCH_TABLE",  // translated, refused by the hub
      "INSERT INTO Y6HUB.TTMPLSIT SELECT * FROM pragma_database_list",
      "SELECT * FROM pragma_table_info('TTMPLSIT')",
      "SELECT name FROM main.sqlite_master",
  };
  for (const char* text : refused) {
    SQL1_Handle statement;
    // The refusal comes from prepare, and the handle is set to 0, so there is no statement to open
    // or close.
    EXPECT_EQ(SQL1_Prepare(path, text, &statement), SQL1_SQL_ERROR) << text;
    EXPECT_EQ(statement.value, 0u);
  }
  // Both rows are still there, so neither of the DELETE texts above has run.
  EXPECT_EQ(run(path, "SELECT NAME FROM Y6HUB.TTMPLSIT").size(), 2u);
  std::vector<SQL1_LogEntry> log = SQL1_StatementLog("HUB_ALPHA");
  ASSERT_GE(log.size(), 2u);
  // Refused statements are logged too. log[0] is the text with two statements; it was turned down
  // before translation gave a result, so its translated text is empty.
  EXPECT_EQ(log[0].status, SQL1_SQL_ERROR);
  EXPECT_TRUE(log[0].translated.empty());
  // A double-quoted text is a literal, never a column.
  EXPECT_EQ(run(path, "SELECT \"DISKNAME\" FROM SMP.SMPDISK WHERE DISKNAME = \"C:\""),
            (Rows{{"DISKNAME"}}));
  SQL1_ClosePath(path);
}

TEST_F(HubTest, SixteenThreadsOnOneHub) {
  SQL1_Handle shared = openPath();
  constexpr int kThreads = 16, kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the other
    // variables are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Half the threads share one path (as the hub's global path), half open their own.
      SQL1_Handle path = shared;
      if (t % 2 == 1 && sql1cpth(FixtureHub::serverPath(hub_testing::kAlphaSocket).c_str(),
                                 sql1cpli(), &path) != 0) {
        ++failures;
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        // Thread and round make the key unique, for example T3_7, so each select finds exactly the
        // row its own thread has just inserted.
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(r);
        Query insert(path, "INSERT INTO Y6HUB.CLACTRMT AT (\"*HUB\") ( ACTSECURE, RESULT) VALUES( \"" +
                               name + "\", " + std::to_string(t) + " )");
        // status is tested twice on purpose: first for the prepare and then, after rows() has set
        // it anew, for the run. The terms are evaluated from left to right, so a statement that
        // was not prepared is not opened.
        if (insert.status != 0 || !insert.rows().empty() || insert.status != 0) ++failures;
        Query select(path, "SELECT RESULT FROM Y6HUB.CLACTRMT WHERE ACTSECURE = \"" + name + "\"");
        if (select.status != 0 || select.rows() != Rows{{std::to_string(t)}}) ++failures;
      }
      // Only the odd-numbered threads opened a path of their own. The shared one has to stay open
      // until all threads are joined.
      if (path.value != shared.value) SQL1_ClosePath(path);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads with 20 rounds each give 320 rows; a lost or doubled insert would change the count.
  EXPECT_EQ(run(shared, "SELECT COUNT(*) FROM Y6HUB.CLACTRMT"),
            (Rows{{std::to_string(kThreads * kRounds)}}));
  SQL1_ClosePath(shared);
}

}  // namespace

namespace {

// A stop interrupts statements that would run for hours, synchronous and asynchronous alike, and
// refuses new ones until it is lifted; a drop waiting for an asynchronous open returns with it.
TEST_F(HubTest, AStopInterruptsRunningStatementsAndRefusesNewOnesUntilLifted) {
  // Each on a path of its own: a path runs one statement at a time.
  SQL1_Handle path = openPath();
  SQL1_Handle asyncPath = openPath();
  // Twenty copies of one table are joined without a condition, so the rows to count are the
  // table's size to the power of 20. With just the three disks C:, D: and E: that is 3,486,784,401
  // combinations.
  std::string join = "SELECT COUNT(*) FROM SMP.SMPDISK T0";
  for (int i = 1; i < 20; ++i) join += ", SMP.SMPDISK T" + std::to_string(i);

  std::promise<int32_t> asyncDone;
  SQL1_Completion completion;
  completion.kind = SQL1_COMPLETION_CALLBACK;
  completion.callback = [](int32_t status, void* context) {
    static_cast<std::promise<int32_t>*>(context)->set_value(status);
  };
  completion.context = &asyncDone;
  // Held by pointer so that the test can drop the request at a chosen moment, after the stop and
  // before the path is closed.
  auto async = std::make_unique<Query>(asyncPath, join, &completion);
  ASSERT_EQ(async->status, 0);
  Query syncQuery(path, join);
  ASSERT_EQ(syncQuery.status, 0);

  std::promise<int32_t> syncDone;
  // A synchronous open blocks until the statement ends, so it needs a thread of its own, and the
  // promise carries its status back.
  std::thread sync([&] { syncDone.set_value(SQL1_Open(syncQuery.request, syncQuery.in)); });
  ASSERT_EQ(SQL1_Open(async->request, async->in), 0);

  auto syncResult = syncDone.get_future();
  auto asyncResult = asyncDone.get_future();
  // Neither ends by itself.
  EXPECT_EQ(syncResult.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(asyncResult.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  SQL1_StopStatements(true);
  ASSERT_EQ(syncResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(asyncResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(syncResult.get(), SQL1_STOPPED);
  EXPECT_EQ(asyncResult.get(), SQL1_STOPPED);
  sync.join();
  async.reset();  // the drop returns: the worker has ended
  {
    // Prepare still works during a stop; it is the open that is refused.
    Query refused(path, "SELECT DISKNAME FROM SMP.SMPDISK");
    ASSERT_EQ(refused.status, 0);
    EXPECT_EQ(SQL1_Open(refused.request, refused.in), SQL1_STOPPED);
  }
  // The stop names no hub or path, so without this call the opens that follow would be refused as
  // well.
  SQL1_StopStatements(false);
  // Run on the path whose statement was interrupted, to show that it can still be used.
  EXPECT_EQ(run(path, "SELECT DISKNAME FROM SMP.SMPDISK WHERE DISKNAME = 'C:'"),
            (Rows{{"C:"}}));
  EXPECT_EQ(SQL1_ClosePath(path), 0);
  EXPECT_EQ(SQL1_ClosePath(asyncPath), 0);
}

}  // namespace
