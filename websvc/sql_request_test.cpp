// DS_SQLRequest against the fixture hub of the hub stand-in: the first login's lookup, global path
// and probe, own paths with credentials, communication failures, the state machine and the input
// conversions.
#include "websvc/sql_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hub/testsupport/fixture_hub.h"
#include "platform/trace/trace_capture.h"
#include "websvc/hub.h"
#include "websvc/testsupport/model_hub.h"

namespace {

using hub_testing::FixtureHub;

// Each test gets its own fixture hub and its own captured trace. Many checks count trace lines
// from the start of the test, so a login added in the middle of one can shift the numbers expected
// further down.
class SqlRequestTest : public ::testing::Test {
 protected:
  // The tests count statements by hub name and expect exact numbers, 3 for HUB_ALPHA and 16 for
  // HUB_MANY, so both logs must start empty. A new test that counts for another hub needs that log
  // cleared too.
  void SetUp() override {
    SQL1_ClearStatementLog("HUB_ALPHA");
    SQL1_ClearStatementLog("HUB_MANY");
  }
  // Counts lines, not occurrences: a line holding the fragment twice adds one.
  int countTrace(const std::string& fragment) const {
    int count = 0;
    for (const auto& line : trace_.lines()) {
      if (line.text.find(fragment) != std::string::npos) ++count;
    }
    return count;
  }
  // Searching backwards from position 0 can match only at the start of a line, so a line that
  // mentions the prefix further on is not counted.
  int countTraceStarting(const std::string& prefix) const {
    int count = 0;
    for (const auto& line : trace_.lines()) {
      if (line.text.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }
  bool traceHolds(const std::string& fragment) const { return countTrace(fragment) > 0; }

  // Runs a select through every state; answers the first failing status (or 0) and the rows seen.
  static int runSelect(WSQL_Hub& hub, const char* sql, int* rows, bool global = true) {
    DS_SQLSelect query(&hub, sql);
    query.setGlobalPath(global);
    // Login, create and open take the request through states 1, 2 and 3. Each step runs only while
    // the status is 0, so the first failure is what the caller gets.
    int status = query.login(0);
    if (status == 0) status = query.create(0, nullptr);
    if (status == 0) status = query.open();
    *rows = 0;
    while (status == 0 && (status = query.fetch()) == 0) ++*rows;
    // The fetch loop ends on a non-zero status. End of rows is the normal end and is replaced by
    // the answer of close, so a full run returns 0; another status skips close and drop and is
    // returned as it is.
    if (status == SQL1_END_OF_ROWS) status = query.close();
    if (status == 0) status = query.drop();
    return status;
  }

  // Call this before login. The fields have a fixed width and are filled with blanks, with no
  // terminating zero, so user and password may be at most as long as their fields.
  static void setCredentials(DS_SQLRequest& request, const char* user, const char* password) {
    SQL1_ClientInfo& login = request.loginRecord();
    std::memset(login.userId, ' ', sizeof login.userId);
    std::memset(login.password, ' ', sizeof login.password);
    std::memcpy(login.userId, user, std::strlen(user));
    std::memcpy(login.password, password, std::strlen(password));
  }

  // The members are destroyed only after TearDown, so the captured lines can still be read here.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : trace_.lines()) std::printf("trace: %s\n", line.text.c_str());
    }
  }

  // Declared before trace_, so it is built first and destroyed last.
  FixtureHub fixture_;
  TraceCapture trace_{"detail"};
};

TEST_F(SqlRequestTest, TheFirstRequestLooksUpAndProbesLaterOnesReuseThePath) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  for (int i = 0; i < 3; ++i) {
    int rows = 0;
    ASSERT_EQ(runSelect(hub, "SELECT NODE FROM Y6HUB.INODESTS", &rows), 0);
    EXPECT_EQ(rows, 4);
  }
  // Three runs but one lookup, one global path and one probe: the second and third login find the
  // path already held by the hub object.
  EXPECT_EQ(countTrace("Path to VHX HUB_ALPHA(HUB_ALPHA) set to NCS:{SOCKET="), 1);
  EXPECT_EQ(countTrace("Create global path handle, st=0"), 1);
  EXPECT_EQ(countTrace("Initialize hub validate attribute =1"), 1);
  EXPECT_EQ(model_testing::countStatements("HUB_ALPHA", "Y6HUB.INODESTS"), 3);
  EXPECT_TRUE(hub.isGlobalPathCreated());
  EXPECT_TRUE(hub.isVersionCompatible());
  EXPECT_EQ(hub.getVersion(), hub::defaultProbeAttributes().at(100));
  EXPECT_EQ(hub.getSecondVersion(), hub::defaultProbeAttributes().at(110));
}

TEST_F(SqlRequestTest, TheProbeDecidesValidationAndCompatibility) {
  struct Case {
    const char* hub;
    std::map<int32_t, int32_t> attributes;
    int validate;
    bool compatible;
    int loginStatus;
  };
  // Validation and compatibility are separate results: HUB_P_OLD sets attribute 103 to 399 and
  // gets validate 2, HUB_P_V350 sets 100 to 350 and gets validate 1, yet both are incompatible and
  // refuse the login with 107.
  const Case cases[] = {
      {"HUB_P_DEFAULT", {}, 1, true, 0},
      {"HUB_P_OLD", {{103, 399}}, 2, false, 107},
      {"HUB_P_VALIDATES", {{112, 1}}, 3, true, 0},
      {"HUB_P_ODD112", {{112, 7}}, 2, true, 0},
      {"HUB_P_NO11", {{11, 0}}, 1, false, 107},
      {"HUB_P_V350", {{100, 350}}, 1, false, 107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub);
    model_testing::addHub(fixture_, c.hub, c.attributes);
    WSQL_Hub hub(c.hub, "soap", c.hub);
    for (int attempt = 0; attempt < 2; ++attempt) {  // every login answers the same
      DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
      query.setGlobalPath(true);
      EXPECT_EQ(query.login(0), c.loginStatus);
      // A login refused with 107 leaves the request in state 0; a good one moves it to 1.
      EXPECT_EQ(query.getState(), c.loginStatus == 0 ? 1 : 0);
    }
    EXPECT_EQ(hub.getValidate(), c.validate);
    EXPECT_EQ(hub.isVersionCompatible(), c.compatible);
  }
  // Six hubs with two logins each make twelve logins but six probe lines, so a hub that was
  // refused is not probed again either.
  EXPECT_EQ(countTrace("Initialize hub validate attribute"), 6);  // once per hub
}

TEST_F(SqlRequestTest, AValidatingHubGivesOwnPathsToItsUsersOnly) {
  WSQL_Hub hub("HUB_GUARD", "soap", "guard");
  {
    DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
    setCredentials(query, hub_testing::kUser, hub_testing::kPassword);
    ASSERT_EQ(query.login(1), 0);
    ASSERT_EQ(query.create(0, nullptr), 0);
    ASSERT_EQ(query.open(), 0);
    EXPECT_EQ(query.fetch(), 0);
    EXPECT_EQ(query.close(), 0);
  }
  EXPECT_EQ(hub.getValidate(), 3);
  // The password is traced as one x for each character, without the blanks that fill the field,
  // while user and address appear padded to 16.
  EXPECT_TRUE(traceHolds("Create Path Logon 'SYSADMIN        ' 'xxxxxxxxx' '127.0.0.1       '"));
  {
    // A communication failure making the own path on a known hub is tried again at once, with
    // the hub looked up anew.
    DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
    setCredentials(query, hub_testing::kUser, hub_testing::kPassword);
    // The fault hits the first attempt inside login and is then used up, so the second attempt
    // succeeds and the caller sees only 0.
    SQL1_InjectFault("HUB_GUARD", 1, 151);
    EXPECT_EQ(query.login(1), 0);
    SQL1_InjectFault("HUB_GUARD", 0, 0);
    EXPECT_TRUE(traceHolds("Attempting re-connect to hub HUB_GUARD for status 151"));
    // The second attempt must again make a path of the request's own and not fall back to the
    // global one.
    EXPECT_FALSE(query.usesGlobalPath());
  }
  {
    DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
    // Ten characters, so the refused logon is traced with ten x's and cannot be confused with the
    // nine of the good password.
    setCredentials(query, hub_testing::kUser, "0123456789");
    EXPECT_EQ(query.login(1), SQL1_LOGON_REFUSED);
    // A refused logon leaves state 0, which is why the create that follows answers -1.
    EXPECT_EQ(query.getState(), 0);
    EXPECT_EQ(query.create(0, nullptr), -1);
  }
  EXPECT_TRUE(traceHolds("Create Path Error st=1006 for 'SYSADMIN        ' 'xxxxxxxxxx' '127.0.0.1       '"));
  {
    // Meant for the global path, but login mode 1 on a validating hub takes a path of its own.
    DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
    query.setGlobalPath(true);
    ASSERT_EQ(query.login(1), 0);
    EXPECT_FALSE(query.usesGlobalPath());
  }
  // Kept at the end so that it covers the lines of every login above, including the repeated and
  // the refused one.
  for (const auto& line : trace_.lines()) {
    EXPECT_EQ(line.text.find(hub_testing::kPassword), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("0123456789"), std::string::npos) << line.text;
  }
}

TEST_F(SqlRequestTest, ACommunicationFailureDropsThePathAndTheNextLoginReconnects) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  int rows = 0;
  // Makes the global path first, so that the logins below start from a known hub.
  ASSERT_EQ(runSelect(hub, "SELECT NODE FROM Y6HUB.INODESTS", &rows), 0);

  // Statuses outside 150 to 199 leave the path.
  for (int status : {149, 200}) {
    DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
    query.setGlobalPath(true);
    ASSERT_EQ(query.login(0), 0);
    ASSERT_EQ(query.create(0, nullptr), 0);
    SQL1_InjectFault("HUB_ALPHA", 1, status);
    EXPECT_EQ(query.open(), status);
    // A failed open falls back from state 2 to 1: the request is still logged in, but the
    // statement has to be created again.
    EXPECT_EQ(query.getState(), 1);
    EXPECT_TRUE(hub.getServerPath().has_value());
    EXPECT_TRUE(hub.isGlobalPathCreated());
  }

  {
    DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
    query.setGlobalPath(true);
    ASSERT_EQ(query.login(0), 0);
    ASSERT_EQ(query.create(0, nullptr), 0);
    SQL1_InjectFault("HUB_ALPHA", 1, 150);
    EXPECT_EQ(query.open(), 150);
    EXPECT_FALSE(hub.getServerPath().has_value());
    EXPECT_FALSE(hub.isGlobalPathCreated());
    // Validate goes back to 0 along with the path, so the next login has to probe the hub again.
    EXPECT_EQ(hub.getValidate(), 0);
  }
  ASSERT_EQ(runSelect(hub, "SELECT NODE FROM Y6HUB.INODESTS", &rows), 0);
  EXPECT_EQ(rows, 4);
  // One line comes from the first run and one from the reconnect just above. The logins around
  // statuses 149 and 200 added none, because those statuses kept the path.
  EXPECT_EQ(countTraceStarting("Path to VHX HUB_ALPHA"), 2);
  EXPECT_EQ(countTrace("Create global path handle, st=0"), 2);
  EXPECT_EQ(countTrace("Initialize hub validate attribute"), 2);

  // A failure during a login on a known path is retried at once with a new lookup.
  SQL1_InjectFault("HUB_ALPHA", 1, 199);
  // Status 199 is the upper end of the range. The failure of open above reached the caller, but
  // one during login is hidden by the second attempt, so the whole run answers 0.
  ASSERT_EQ(runSelect(hub, "SELECT NODE FROM Y6HUB.INODESTS", &rows), 0);
  EXPECT_TRUE(traceHolds("Attempting re-connect to hub HUB_ALPHA for status 199"));
  EXPECT_EQ(countTraceStarting("Path to VHX HUB_ALPHA"), 3);
  SQL1_InjectFault("HUB_ALPHA", 0, 0);
}

TEST_F(SqlRequestTest, AnUnknownHubAnswersFive) {
  WSQL_Hub hub("HUB_NOWHERE", "soap", "nowhere");
  DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS");
  query.setGlobalPath(true);
  EXPECT_EQ(query.login(0), 5);
  EXPECT_TRUE(traceHolds("Error : SQL1_LbLookup failed for hub HUB_NOWHERE"));
}

// A refused call must also leave the state as it was: after each group of -1 answers the next
// permitted call has to succeed.
TEST_F(SqlRequestTest, OperationsInTheWrongStateAnswerMinusOne) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  DS_SQLSelect query(&hub, "SELECT NODE FROM Y6HUB.INODESTS WHERE NODE = ?");
  char buffer[64];
  // State 0.
  EXPECT_EQ(query.create(0, nullptr), -1);
  EXPECT_EQ(query.open(), -1);
  EXPECT_EQ(query.fetch(), -1);
  EXPECT_EQ(query.fetch(0, buffer, sizeof buffer), -1);
  EXPECT_EQ(query.close(), -1);
  EXPECT_EQ(query.drop(), -1);
  EXPECT_EQ(query.setInputValue(0, "x", -1), -1);
  EXPECT_EQ(query.cleanInputValue(0), nullptr);
  query.setGlobalPath(true);
  ASSERT_EQ(query.login(0), 0);
  // State 1.
  EXPECT_EQ(query.login(0), -1);
  EXPECT_EQ(query.open(), -1);
  EXPECT_EQ(query.drop(), -1);
  EXPECT_EQ(query.setInputValue(0, "x", -1), -1);
  ASSERT_EQ(query.create(0, nullptr), 0);
  // State 2.
  EXPECT_EQ(query.create(0, nullptr), -1);
  EXPECT_EQ(query.fetch(), -1);
  EXPECT_EQ(query.close(), -1);
  // The statement has one parameter marker, so index 0 is the only valid one; 1 and -1 check both
  // sides of it.
  EXPECT_EQ(query.cleanInputValue(1), nullptr);
  EXPECT_EQ(query.cleanInputValue(-1), nullptr);
  EXPECT_EQ(query.setInputValue(1, "x", -1), -1);
  ASSERT_EQ(query.setInputValue(0, "HUB_ALPHA", -1), 0);
  ASSERT_EQ(query.open(), 0);
  // State 3.
  EXPECT_EQ(query.open(), -1);
  EXPECT_EQ(query.drop(), -1);
  EXPECT_EQ(query.setInputValue(0, "x", -1), -1);
  ASSERT_EQ(query.fetch(), 0);
  size_t length = 0;
  // The plain fetch moves to a row, and this form then copies one column of that row, so it can be
  // called repeatedly without moving on.
  EXPECT_EQ(query.fetch(0, buffer, sizeof buffer, &length), 0);
  // Only the first nine characters are compared, so blanks after the name do not matter.
  EXPECT_EQ(std::string(buffer, length).substr(0, 9), "HUB_ALPHA");
  EXPECT_EQ(query.fetch(1, buffer, sizeof buffer), -1);
  EXPECT_EQ(query.fetch(0, buffer, 4), -1);  // does not fit
  EXPECT_EQ(query.fetch(), SQL1_END_OF_ROWS);
  EXPECT_EQ(query.close(), 0);
  EXPECT_EQ(query.drop(), 0);
  // Close led back to state 2 and drop to state 1, so the request is still logged in and could
  // create a statement again.
  EXPECT_EQ(query.getState(), 1);
}

TEST_F(SqlRequestTest, InputValuesAreConvertedAndChecked) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  DS_SQLSelect query(&hub,
                     "SELECT DISKNAME FROM SMP.SMPDISK WHERE ORIGINNODE = ? AND DISKNAME = ? AND "
                     "STATUS = ? AND INODES = ? AND RATE = ? AND LABEL = ? AND NOTE = ?");
  query.setGlobalPath(true);
  ASSERT_EQ(query.login(0), 0);
  ASSERT_EQ(query.create(0, nullptr), 0);
  SQL1_Descriptors* input = query.getInput();
  ASSERT_NE(input, nullptr);
  ASSERT_EQ(input->count, 7);
  // The cases below show how these types differ: 452 and 1022 fill the value up with blanks, 448
  // and 1018 keep its own length, 496 and 500 take 32-bit and 16-bit integers, and 480 takes a
  // double.
  const int declared[] = {452, 448, 496, 500, 480, 1022, 1018};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(input->columns[i].type, declared[i]) << i;

  // The raw memory of a value, so numbers are compared in the byte order of the machine running
  // the test.
  auto bytes = [](auto value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  };
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  // Two bytes in UTF-8. After seven letters it would need bytes 8 and 9 of an 8-byte column, so it
  // is dropped; after six letters it just fits.
  const std::string eAcute = "\xC3\xA9";
  struct Case {
    int index;
    int type;       // 0: as declared
    int maxLength;  // 0: as declared
    std::string text;
    int length;
    int status;
    std::string data;  // the parameter's data after the call (its length bytes)
  };
  // Text that is too long is cut and answers 0, but a number out of range is refused: 70000 fits
  // the 32-bit column 2 and not the 16-bit column 3. Type 1008 reads 0x1F2E as a number when
  // maxLength is 2 and keeps it as text when it is 8.
  const Case cases[] = {
      {0, 0, 16, "abc", -1, 0, "abc             "},
      {0, 0, 16, forty, -1, 0, forty.substr(0, 16)},
      {1, 0, 16, forty, -1, 0, forty.substr(0, 16)},
      {1, 0, 0, "C:", 2, 0, "C:"},
      {5, 0, 8, "abcdefg" + eAcute, -1, 0, "abcdefg "},  // the character goes whole
      {6, 0, 8, "abcdefg" + eAcute, -1, 0, "abcdefg"},
      {6, 0, 8, "abcdef" + eAcute, -1, 0, "abcdef" + eAcute},
      {2, 0, 0, "70000", -1, 0, bytes(int32_t{70000})},
      {2, 0, 0, "0x10", -1, 0, bytes(int32_t{16})},
      {2, 0, 0, "2147483648", -1, -1, ""},
      {2, 0, 0, "12abc", -1, -1, ""},
      {2, 0, 0, "", -1, -1, ""},
      {2, 0, 0, "42", 2, -1, ""},  // numbers take only the text form
      {3, 0, 0, "70000", -1, -1, ""},
      {3, 0, 0, "-32768", -1, 0, bytes(int16_t{-32768})},
      {4, 0, 0, "2.5", -1, 0, bytes(2.5)},
      {4, 0, 0, "2.5x", -1, -1, ""},
      {0, 2, 2, "65535", -1, 0, bytes(uint16_t{65535})},
      {0, 2, 2, "65536", -1, -1, ""},
      {0, 2, 2, "-1", -1, -1, ""},
      {0, 1006, 4, "4294967295", -1, 0, bytes(uint32_t{4294967295u})},
      {0, 1006, 4, "4294967296", -1, -1, ""},
      {0, 1000, 8, "1e3", -1, 0, bytes(1000.0)},
      {0, 1008, 2, "0x1F2E", -1, 0, bytes(uint16_t{0x1F2E})},
      {0, 1008, 2, "0x12345", -1, -1, ""},
      {0, 1008, 8, "0x1F2E", -1, 0, "0x1F2E"},
      {0, 1008, 2, "AB", -1, 0, "AB"},
  };
  // Cases overwrite type and maxLength in the request's live descriptors. Columns 0, 5 and 6 are
  // put back from these copies before each case, or a type set for one case would carry over into
  // the next.
  const SQL1_Column original[] = {input->columns[0], input->columns[5], input->columns[6]};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " <" + c.text + ">");
    input->columns[0] = original[0];
    input->columns[5] = original[1];
    input->columns[6] = original[2];
    SQL1_Column& column = input->columns[c.index];
    if (c.type != 0) column.type = static_cast<int16_t>(c.type);
    if (c.maxLength != 0) column.maxLength = static_cast<uint16_t>(c.maxLength);
    ASSERT_EQ(query.setInputValue(c.index, c.text.c_str(), c.length), c.status);
    // A refused case has no expected data, so the parameter is looked at only after success.
    if (c.status == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(column.data), column.length), c.data);
    }
  }
  // The last case left column 0 with type 1008, while the int32_t call below expects the refusal
  // that belongs to its declared type 452.
  input->columns[0] = original[0];
  input->columns[5] = original[1];
  input->columns[6] = original[2];

  EXPECT_EQ(query.setInputValue(2, int32_t{42}), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(input->columns[2].data), 4),
            bytes(int32_t{42}));
  EXPECT_EQ(query.setInputValue(0, int32_t{42}), -1);
  std::string tooLong(65, 'x');
  // The text form cut forty characters to 16 and answered 0; the form taking raw bytes refuses a
  // value that is too long. The cast selects this form.
  EXPECT_EQ(query.setInputValue(1, static_cast<const void*>(tooLong.data()), tooLong.size()), -1);
  EXPECT_EQ(query.setInputValue(1, static_cast<const void*>("xyz"), size_t{3}), 0);
  EXPECT_EQ(input->columns[1].length, 3);
  EXPECT_EQ(query.cleanInputValue(7), nullptr);
  EXPECT_EQ(query.setInputValue(-1, "x", -1), -1);
}

TEST_F(SqlRequestTest, BoundValuesSelectTheRows) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  DS_SQLSelect query(&hub, "SELECT DISKNAME FROM SMP.SMPDISK WHERE ORIGINNODE = ? AND STATUS = ?");
  query.setGlobalPath(true);
  ASSERT_EQ(query.login(0), 0);
  ASSERT_EQ(query.create(0, nullptr), 0);
  ASSERT_EQ(query.setInputValue(0, "Primary:AGENT1:NT", -1), 0);
  // Given as text and converted to the integer type of the column, as "70000" is in the test
  // above.
  ASSERT_EQ(query.setInputValue(1, "2", -1), 0);
  ASSERT_EQ(query.open(), 0);
  ASSERT_EQ(query.fetch(), 0);
  char buffer[64];
  size_t length = 0;
  ASSERT_EQ(query.fetch(0, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "D:");
  // Exactly one disk matches both values, so a second row would mean that a parameter was ignored.
  EXPECT_EQ(query.fetch(), SQL1_END_OF_ROWS);
}

TEST_F(SqlRequestTest, ATransactionRunsAndReportsItsFailure) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
  // The SQL text holds "it""s", the literal for it"s with its inner quote doubled; the select
  // below finds the row by the same literal.
  DS_SQLTransaction insert(&hub, "INSERT INTO Y6HUB.CLACTRMT (ACTSECURE, CLCMD, RESULT) VALUES (\"A\", \"it\"\"s\", 0)");
  insert.setGlobalPath(true);
  ASSERT_EQ(insert.login(0), 0);
  ASSERT_EQ(insert.create(0, nullptr), 0);
  EXPECT_EQ(insert.executeTransaction(), 0);
  // State 2 means the statement is still created, so it can be executed again below without
  // another create.
  EXPECT_EQ(insert.getState(), 2);
  int rows = 0;
  ASSERT_EQ(runSelect(hub, "SELECT CLCMD FROM Y6HUB.CLACTRMT WHERE CLCMD = \"it\"\"s\"", &rows), 0);
  EXPECT_EQ(rows, 1);
  SQL1_InjectFault("HUB_ALPHA", 1, 160);
  EXPECT_EQ(insert.executeTransaction(), 160);
  // Status 160 lies within 150 to 199, so a failing transaction drops the hub's path just as a
  // failing open does.
  EXPECT_FALSE(hub.getServerPath().has_value());
}

TEST_F(SqlRequestTest, SixteenThreadsLoggingInMakeOneGlobalPathAndOneProbe) {
  model_testing::addHub(fixture_, "HUB_MANY");
  WSQL_Hub hub("HUB_MANY", "soap", "many");
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // Each thread reports itself and waits until all 16 are there, so that the first logins
      // really compete for the hub.
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      int rows = 0;
      if (runSelect(hub, "SELECT NODE FROM Y6HUB.INODESTS", &rows) != 0 || rows != 4) ++failures;
    });
  }
  // The threads use hub and the counters by reference, so all must have ended before the results
  // are read and the locals go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(countTraceStarting("Path to VHX HUB_MANY"), 1);
  EXPECT_EQ(countTrace("Create global path handle"), 1);
  EXPECT_EQ(countTrace("Initialize hub validate attribute"), 1);
  // All 16 selects reached the hub, so the single path and probe were shared by threads that did
  // their work.
  EXPECT_EQ(model_testing::countStatements("HUB_MANY", "Y6HUB.INODESTS"), 16);
}

}  // namespace
