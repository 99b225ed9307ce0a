// The request engine against the fixture hub: query-string data actions end to end in the
// process (credentials, rights, statements seen by the hub, result XML read back with expat),
// persisted requests with their owner, handles and expiry on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/hub/sql1.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "platform/trace/trace_capture.h"
#include "websvc/catalog.h"
#include "websvc/dispatch.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/parsed_request.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/testsupport/engine_fixture.h"
#include "websvc/testsupport/recording_response.h"
#include "websvc/testsupport/xml_reply.h"

namespace {

using engine_testing::basic;
using hub_testing::kPassword;
using hub_testing::kUser;

// Base of the engine tests. Each test starts with an empty statement log and an engine initialised
// on a manual clock. ask() runs one query string through the dispatch, leaving the status in
// lastStatus_ and the reply in the returned writer; statements() then shows what reached the hub.
class RequestEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_testing::fixtureCatalog(); }
  void SetUp() override {
    // The log is kept by hub name outside the test object, so without this a test that expects no
    // statements could see those of the test before it.
    SQL1_ClearStatementLog("HUB_ALPHA");
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(WSQL_Request::initialize(clock_), 0);
  }
  void TearDown() override {
    // For the tests that call terminate themselves this is the second call in a row.
    WSQL_Request::terminate();
    if (HasFailure()) {
      for (const auto& line : trace_.lines()) std::printf("trace: %s\n", line.text.c_str());
    }
  }

  // A query-string request through the dispatch, with credentials unless `authorization` is
  // empty.
  std::unique_ptr<RecordingResponse> ask(const std::string& query,
                                         const std::string& authorization = basic(kUser, kPassword),
                                         WSQL_Hub* hub = nullptr) {
    auto writer = std::make_unique<RecordingResponse>("GET", query, "/");
    // An empty string sends no header at all, which is a different case from a header with an
    // empty value.
    if (!authorization.empty()) writer->requestHeaders[HttpResponse::kAuthorization] = authorization;
    // The status is kept in a member because the writer is the return value; the next ask()
    // overwrites it, so check it before asking again.
    lastStatus_ = WSQL_ParseRequest(writer.get(), hub ? hub : &hub_);
    return writer;
  }

  std::vector<std::string> statements() const {
    std::vector<std::string> texts;
    for (const auto& entry : SQL1_StatementLog("HUB_ALPHA")) texts.push_back(entry.text);
    return texts;
  }

  // Members are destroyed in reverse order, so the fixture hub outlives hub_ and the trace. The
  // engine uses clock_ from SetUp until the terminate in TearDown, which runs before any member
  // goes.
  hub_testing::FixtureHub fixture_;
  engine_testing::ManualClock clock_;
  WSQL_Hub hub_{"HUB_ALPHA", "soap", "alpha"};
  TraceCapture trace_{"detail"};
  // Starts at a value other than 0, so that a check made before any ask() does not pass as
  // success.
  int lastStatus_ = -1;
};

// A select without columns or filters: the rows pass through writeRow and are read back by an XML
// parser, so both the values and the well-formedness are tested.
TEST_F(RequestEngineTest, ASelectWithCredentialsAnswersTheRowsAsXml) {
  auto writer = ask("action=start&table=SMP.SMPDISK");
  ASSERT_EQ(lastStatus_, 0);
  XmlReply reply = parseXmlReply(writer->sent);
  ASSERT_TRUE(reply.wellFormed) << reply.error << "\n" << writer->sent;
  EXPECT_EQ(reply.count("ROW"), 3u);
  EXPECT_EQ(reply.texts("Diskname"), (std::vector<std::string>{"C:", "D:", "E:"}));
  // The enumeration and the scale of the catalogue.
  EXPECT_EQ(reply.texts("Status"), (std::vector<std::string>{"Up", "Down", "Unknown"}));
  // With a scale of 2, writeRow prints the integer 4250 as 4250 / 10^2 with two decimals, so the
  // trailing zero stays.
  EXPECT_EQ(reply.texts("Pctfree").at(0), "42.50");
  EXPECT_EQ(reply.texts("Label").at(1), "Données");
  ASSERT_NE(reply.first("REQUEST"), nullptr);
  EXPECT_EQ(reply.first("TABLE")->attributes.at("name"), "SMP.SMPDISK");
}

// writeRow joins APPL_NAME and TABL_NAME with a point and looks the result up in the catalogue.
// Title carries the object name of the table found; a row whose table the catalogue does not know
// gets no Title.
TEST_F(RequestEngineTest, SystemTablesRowsCarryTheObjectNameAsTitle) {
  auto writer = ask("action=start&table=SYSTEM.SYSTABLES");
  ASSERT_EQ(lastStatus_, 0);
  XmlReply reply = parseXmlReply(writer->sent);
  ASSERT_TRUE(reply.wellFormed) << reply.error;
  EXPECT_EQ(reply.texts("Title"), (std::vector<std::string>{"Node_Status", "Sample_Disk"}));
}

// Five ways to have no usable credentials: no header, text that is not base64, another scheme, an
// empty user and a user of 24 characters. They get the same 401, so the reply does not tell which
// rule failed.
TEST_F(RequestEngineTest, ADataActionWithoutCredentialsGetsTheChallenge) {
  for (std::string authorization : {std::string(), std::string("Basic !!!"),
                                    std::string("Bearer abc"), basic("", "x"),
                                    basic("A_USER_WITH_MORE_THAN_16", "x")}) {
    auto writer = ask("action=start&table=SMP.SMPDISK", authorization);
    ASSERT_EQ(writer->heads.size(), 1u) << authorization;
    EXPECT_EQ(writer->heads[0].status, kHttpStatusUnauthorized);
    // Exactly one header is expected, which also makes the index 0 below valid.
    ASSERT_EQ(writer->heads[0].headers.size(), 1u);
    EXPECT_EQ(writer->heads[0].headers[0].first, kHeaderAuthenticate);
    EXPECT_EQ(writer->heads[0].headers[0].second, "Basic realm=\"HUB_ALPHA\"");
    EXPECT_NE(writer->sent.find("Error 401"), std::string::npos);
  }
  // Checked once after the loop, as the log collects the statements of all five requests.
  EXPECT_TRUE(statements().empty()) << "nothing reaches the hub";
}

// The same percent-encoded value is inserted and then used as a filter, so the quoting is tested
// for both kinds of statement. In the insert the EQ filters supply the column values.
TEST_F(RequestEngineTest, AnInsertedRowShowsInTheNextSelectAndHostileTextStaysOneValue) {
  const std::string hostile = "Z:\" OR \"1\"=\"1";
  auto insert = ask("action=insert&table=SMP.SMPDISK&filter=ORIGINNODE;EQ;Primary:N&"
                    "filter=DISKNAME;EQ;Z%3A%22%20OR%20%221%22%3D%221&filter=STATUS;EQ;1");
  ASSERT_EQ(lastStatus_, 0) << insert->sent;
  auto select = ask("action=start&table=SMP.SMPDISK&filter=DISKNAME;EQ;Z%3A%22%20OR%20%221%22%3D%221");
  ASSERT_EQ(lastStatus_, 0);
  XmlReply reply = parseXmlReply(select->sent);
  ASSERT_TRUE(reply.wellFormed) << reply.error;
  // Exactly one row must come back. If the quotes in the value ended the literal, the OR part
  // would be true for each row and the other disks would show as well.
  EXPECT_EQ(reply.texts("Diskname"), std::vector<std::string>{hostile});
  EXPECT_EQ(reply.texts("Originnode"), std::vector<std::string>{"Primary:N"});
  auto texts = statements();
  ASSERT_GE(texts.size(), 2u);
  // Each quote inside the value is doubled, so Z:" OR "1"="1 stays one literal. Without a column
  // parameter the select names the columns of the table one by one.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "SELECT ORIGINNODE,DISKNAME,STATUS,PCTFREE,INODES,RATE,LABEL,NOTE FROM "
                      "SMP.SMPDISK WHERE  DISKNAME = \"Z:\"\" OR \"\"1\"\"=\"\"1\""),
            texts.end());
}

// The attempts go in through the column name, the filter's column, its operator and the table
// name. The last query is an update that has a filter but no column to set.
TEST_F(RequestEngineTest, InjectionAttemptsAreRefusedBeforeTheHub) {
  const char* const kQueries[] = {
      "action=start&table=SMP.SMPDISK&column=DISKNAME%20FROM%20SMP.SMPDISK--",
      "action=start&table=SMP.SMPDISK&filter=DISKNAME%3B--;EQ;x",
      "action=start&table=SMP.SMPDISK&filter=DISKNAME;EQ%201%20OR;x",
      "action=delete&table=SMP.SMPDISK%20WHERE%201=1--&filter=DISKNAME;EQ;x",
      "action=update&table=SMP.SMPDISK&filter=DISKNAME;EQ;x",
  };
  for (const char* query : kQueries) {
    auto writer = ask(query);
    // Only a failure is required here, not a particular status, since the queries break different
    // rules.
    EXPECT_NE(lastStatus_, 0) << query;
    EXPECT_NE(writer->sent.find("Unable to start request."), std::string::npos) << query;
  }
  EXPECT_TRUE(statements().empty());
  // "1 OR 1=1" on a number column runs as one literal and finds nothing.
  auto writer = ask("action=start&table=SMP.SMPDISK&filter=STATUS;EQ;1%20OR%201=1");
  ASSERT_EQ(lastStatus_, 0);
  EXPECT_EQ(parseXmlReply(writer->sent).count("ROW"), 0u);
  // The log was empty before this request, so the last entry is its select. The second equals sign
  // of the query parameter stayed part of the value.
  EXPECT_NE(statements().back().find("STATUS = \"1 OR 1=1\""), std::string::npos);
}

// Action names are case sensitive, so Start is as unknown as nothing and gets the 400 page. A
// known action with a missing table, an incomplete filter, a parma without a semicolon or an
// unknown table gets the engine's own page.
TEST_F(RequestEngineTest, TheQueryStringRulesAnswerTheirPages) {
  struct Case {
    const char* query;
    const char* page;
  } const kCases[] = {
      {"action=Start&table=SMP.SMPDISK", "Error 400"},
      {"action=nothing", "Error 400"},
      {"action=start", "Unable to start request."},
      {"action=start&table=SMP.SMPDISK&filter=DISKNAME;EQ", "Unable to start request."},
      {"action=start&table=SMP.SMPDISK&parma=NOSEMICOLON", "Unable to start request."},
      {"action=start&table=SMP.NOSUCH", "Unable to start request."},
  };
  for (const Case& c : kCases) {
    auto writer = ask(c.query);
    EXPECT_NE(writer->sent.find(c.page), std::string::npos) << c.query << "\n" << writer->sent;
  }
  std::string ten = "action=start&table=SMP.SMPDISK";
  for (int i = 0; i < 10; ++i) ten += "&parma=P" + std::to_string(i) + ";v";
  // Ten parmas are accepted and eleven are not; with action and table this request has 12
  // parameters.
  ask(ten);
  EXPECT_EQ(lastStatus_, 0);
  ask(ten + "&parma=P10;v");
  // Twenty parameters at most: the eleventh parma is the 13th, so it is parsed and refused.
  EXPECT_EQ(lastStatus_, 1);
}

// Runs buildEventsXML. A row gives a Situation element only if a cached template of its situation
// has a managed object on the row's origin node; the state in MO comes from that template.
TEST_F(RequestEngineTest, EventsWriteSituationsOfTheRowsWithEscapedValues) {
  auto writer = ask("action=events&table=Y6HUB.ISITSTSH");
  ASSERT_EQ(lastStatus_, 0);
  XmlReply reply = parseXmlReply(writer->sent);
  ASSERT_TRUE(reply.wellFormed) << reply.error << "\n" << writer->sent;
  // Guards the pointer taken below, which would be null without a Situation element.
  ASSERT_GE(reply.count("Situation"), 1u);
  const XmlElement* situation = reply.first("Situation");
  EXPECT_EQ(situation->attributes.at("name"), "Disk_Low");
  EXPECT_EQ(situation->attributes.at("origin"), "Primary:AGENT1:NT");
  EXPECT_EQ(reply.first("MO")->attributes.at("state"), "Critical");
}

// One pair of user lists and the statuses expected for a select, an insert and a statement given
// as SQL text: 0 when allowed, 6 when refused. An unset optional means no list was given, which
// differs from a list that lacks the user.
struct RightsCase {
  const char* name;
  std::optional<std::vector<std::string>> query, update;
  int select, insert, sql;
};

// Without lists the three kinds pass. A user on the query list alone may select but not insert,
// while a user on the update list may do both. SQL text is judged like an insert, even though the
// text here is a SELECT.
TEST_F(RequestEngineTest, RightsFollowTheListsAndTheKindOfStatement) {
  const RightsCase kCases[] = {
      {"NoLists", std::nullopt, std::nullopt, 0, 0, 0},
      {"QueryList", std::vector<std::string>{kUser}, std::nullopt, 0, 6, 6},
      {"UpdateList", std::nullopt, std::vector<std::string>{kUser}, 0, 0, 0},
      {"OtherUsersOnly", std::vector<std::string>{"OTHER"}, std::vector<std::string>{"OTHER"}, 6, 6,
       6},
  };
  for (const RightsCase& c : kCases) {
    // A hub of its own for each case, so that the lists of one case do not carry over to the next
    // or to hub_.
    WSQL_Hub hub("HUB_ALPHA", "soap", "alpha");
    hub.setQueryUsers(c.query);
    hub.setUpdateUsers(c.update);
    auto run = [&](const char* action, bool sql) {
      RecordingResponse writer;
      ParsedRequest parsed;
      parsed.table = "SMP.SMPDISK";
      parsed.userId = kUser;
      parsed.password = kPassword;
      if (std::string(action) == "insert") parsed.columnValues = {{"DISKNAME", "R:"}};
      if (sql) {
        parsed.hasSqlText = true;
        parsed.sqlText = "SELECT DISKNAME FROM SMP.SMPDISK";
      }
      WSQL_Request request(&hub, &writer);
      int status = request.InitReq(&parsed, action);
      // Start runs only after a successful InitReq, but Done is called with the status in both
      // cases.
      if (status == 0) status = request.Start();
      request.Done(status);
      if (status == 6) {
        EXPECT_STREQ(writer.faultString(), "Hub User Access List Validation Failed.");
      }
      return status;
    };
    EXPECT_EQ(run("start", false), c.select) << c.name;
    EXPECT_EQ(run("insert", false), c.insert) << c.name;
    EXPECT_EQ(run("start", true), c.sql) << c.name;
  }
}

// The blocks stop after InitReq, which finds the table and builds the statement, so getSqlText can
// be checked without running anything.
TEST_F(RequestEngineTest, TableLookupRules) {
  RecordingResponse writer;
  {
    ParsedRequest parsed;
    parsed.table = "SMP.NOSUCH";
    WSQL_Request request(&hub_, &writer);
    EXPECT_EQ(request.InitReq(&parsed, "start"), 5);
    EXPECT_STREQ(writer.faultString(), "Invalid object name");
  }
  {
    // Named columns make a dynamic table of the request's own; the catalogue is not changed.
    ParsedRequest parsed;
    parsed.table = "SMP.NOSUCH";
    parsed.columns = {"A"};
    WSQL_Request request(&hub_, nullptr);
    EXPECT_EQ(request.InitReq(&parsed, "start"), 0);
    EXPECT_TRUE(request.getTable()->IsDynamic());
    EXPECT_EQ(request.getTable()->GetFileName(), kDynamicObjectSource);
    // The table made for this request must not be found by later ones, which would otherwise take
    // the made-up columns as the real layout.
    EXPECT_EQ(WSQL_GetCatalog().GetTable("SMP.NOSUCH"), nullptr);
  }
  {
    // APPL.Vtable is found under APPL.table and the statement names what was asked for.
    ParsedRequest parsed;
    parsed.table = "SMP.VSMPDISK";
    WSQL_Request request(&hub_, nullptr);
    EXPECT_EQ(request.InitReq(&parsed, "start"), 0);
    // InitReq changes the parsed request it is given: the flag records that the name was found
    // only without its V.
    EXPECT_TRUE(parsed.shortName);
    // A find result of 0 means that the text starts with this string, not merely that it contains
    // it.
    EXPECT_EQ(request.getSqlText().find("SELECT ORIGINNODE,"), 0u);
    EXPECT_NE(request.getSqlText().find(" FROM SMP.VSMPDISK "), std::string::npos);
  }
  {
    // History: the request's own copy gets WRITETIME in front.
    ParsedRequest parsed;
    parsed.table = "SMP.SMPDISK";
    parsed.history = true;
    WSQL_Request request(&hub_, nullptr);
    EXPECT_EQ(request.InitReq(&parsed, "start"), 0);
    EXPECT_EQ(request.getSqlText().find("SELECT WRITETIME,ORIGINNODE"), 0u);
    // The extra column belongs to one history request; in the shared catalogue table it would
    // appear in the selects of ordinary requests too.
    EXPECT_EQ(WSQL_GetCatalog().GetTable("SMP.SMPDISK")->GetColumn("WRITETIME"), nullptr);
  }
}

// A persisted SOAP request of the fixture's user, fetched once and left for resuming.
uint32_t persistRequest(WSQL_Hub& hub, RecordingResponse& writer) {
  ParsedRequest parsed;
  parsed.table = "SMP.SMPDISK";
  parsed.userId = kUser;
  parsed.password = kPassword;
  parsed.requestFlags = ParsedRequest::kSoapMethod;
  parsed.options = ParsedRequest::kOptionPersist;
  // Allocated with new and not deleted here: once persisted, the request is removed by the expiry
  // pass, by terminate or, in CancelTest, by the thread that fetches from it.
  auto* request = new WSQL_Request(&hub, &writer);
  // The checks are EXPECT because ASSERT returns without a value, which a function returning a
  // handle cannot do.
  EXPECT_EQ(request->InitReq(&parsed, "start"), 0);
  EXPECT_EQ(request->Start(), 0);
  EXPECT_EQ(request->Fetch("start", 1), 0);
  EXPECT_TRUE(request->isPersisted());
  // Without this the request would still count as in use, and locateRequest would return null for
  // it.
  request->clearActive();
  return request->getHandle();
}

// A wrong password, another user and an unknown handle get the same null as a request in use, so
// the caller cannot tell the cases apart.
TEST_F(RequestEngineTest, APersistedRequestResumesForItsOwnerOnlyAndNotWhileInUse) {
  RecordingResponse first;
  uint32_t handle = persistRequest(hub_, first);
  EXPECT_NE(first.getBuffer()->data() + 0, nullptr);
  std::string body = first.getBuffer()->data();
  EXPECT_NE(body.find("handle=\"" + std::to_string(handle) + "\""), std::string::npos);
  EXPECT_EQ(body.find("<ROW>") != std::string::npos, true) << body;

  RecordingResponse second;
  EXPECT_EQ(WSQL_Request::locateRequest(handle, &second, kUser, "wrong"), nullptr);
  EXPECT_EQ(WSQL_Request::locateRequest(handle, &second, "OPERATOR", kPassword), nullptr);
  EXPECT_EQ(WSQL_Request::locateRequest(handle + 1, &second, kUser, kPassword), nullptr);
  // A successful call marks the request as in use and directs its output to the new writer, which
  // is why the second page is read from second.
  WSQL_Request* request = WSQL_Request::locateRequest(handle, &second, kUser, kPassword);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(WSQL_Request::locateRequest(handle, &second, kUser, kPassword), nullptr)
      << "a request in use names no request";
  EXPECT_EQ(request->Fetch("start", 1), 0);
  EXPECT_NE(std::string(second.getBuffer()->data()).find("<ROW>"), std::string::npos);
  // Makes the request idle again, the state in which terminate deletes it.
  request->clearActive();
}

TEST_F(RequestEngineTest, ExpiryRemovesIdleRequestsAtTheWakeUpAfterTheirTime) {
  RecordingResponse writer;
  uint32_t handle = persistRequest(hub_, writer);
  // One short of the interval. With an interval of 3600 the clock moves by 3599 here and by 2 more
  // below, to 3601.
  clock_.advance(WSQL_Request::expiryInterval() - 1);
  WSQL_Request::wakeExpiryThread();
  ASSERT_NE(WSQL_Request::findByHandle(handle), nullptr) << "not expired yet";
  // In use when its time comes: left for the next wake-up.
  RecordingResponse second;
  WSQL_Request* request = WSQL_Request::locateRequest(handle, &second, kUser, kPassword);
  ASSERT_NE(request, nullptr);
  clock_.advance(2);
  WSQL_Request::wakeExpiryThread();
  EXPECT_EQ(WSQL_Request::findByHandle(handle), request);
  request->clearActive();
  // The clock has not moved since the last pass, so the removal shows that neither locating nor
  // releasing the request restarts its time.
  WSQL_Request::wakeExpiryThread();
  EXPECT_EQ(WSQL_Request::findByHandle(handle), nullptr);
}

// A persisted request whose thread waits for a hub that does not answer: cancelled with 1009 by
// the expiry thread, by terminate and by the wait's own bound; the thread reports the cancel and
// deletes the request.
class CancelTest : public RequestEngineTest {
 protected:
  // The request is persisted before completions are held, because its own Start and Fetch need the
  // hub's answers. It is then located again, which marks it as in use and binds it to
  // resumeWriter_.
  void SetUp() override {
    RequestEngineTest::SetUp();
    RecordingResponse writer;
    handle_ = persistRequest(hub_, writer);
    SQL1_HoldCompletions(true);
    request_ = WSQL_Request::locateRequest(handle_, &resumeWriter_, kUser, kPassword);
    ASSERT_NE(request_, nullptr);
    // The next open of the kept statement waits for the held completion.
    request_->getHubRequest()->close();
  }
  // The order matters. Completions are released first, since the thread may be waiting for one,
  // and the thread is joined before the engine is terminated; destroying a thread that is still
  // joinable would end the process.
  void TearDown() override {
    SQL1_HoldCompletions(false);
    if (thread_.joinable()) thread_.join();
    // The bound is static and would otherwise stay at 20 ms for the tests that follow.
    WSQL_Request::setAsyncWaitBound(std::chrono::seconds(300));
    RequestEngineTest::TearDown();
  }
  void fetchInThread() {
    thread_ = std::thread([this] {
      int status = request_->Fetch("start", 1);
      // The status is published before the request is deleted, so a test must join the thread
      // before it expects the handle to be gone.
      fetched_.set_value(status);
      // After a cancel the request is no longer persisted and this thread is the one to delete it.
      // A request that is still persisted stays with the engine.
      if (!request_->isPersisted()) {
        SQL1_HoldCompletions(false);  // the hub answers late; drop waits for it
        request_->Done(status);
        delete request_;
      }
    });
  }
  // Makes sure that the cancel meets a thread that is really waiting, not one that has yet to
  // start. The limit of 30 seconds keeps a broken test from polling for ever.
  void waitUntilWaiting() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!request_->isWaiting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(request_->isWaiting());
  }
  int fetchStatus() {
    // A promise gives out its future only once, so this helper can be called once per test.
    auto future = fetched_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  uint32_t handle_ = 0;
  RecordingResponse resumeWriter_;
  // Points to freed memory once the thread has deleted the request; after the join the tests go by
  // handle_ instead.
  WSQL_Request* request_ = nullptr;
  std::thread thread_;
  std::promise<int> fetched_;
};

// A request in use is normally left alone by the expiry pass, as the expiry test above shows. One
// whose thread is waiting for the hub is cancelled instead.
TEST_F(CancelTest, ByTheExpiryThread) {
  fetchInThread();
  waitUntilWaiting();
  clock_.advance(WSQL_Request::expiryInterval() + 1);
  WSQL_Request::wakeExpiryThread();
  EXPECT_EQ(fetchStatus(), WSQL_Request::kCancelled);
  EXPECT_STREQ(resumeWriter_.faultString(), "Request has been cancelled");
  thread_.join();
  EXPECT_EQ(WSQL_Request::findByHandle(handle_), nullptr);
}

TEST_F(CancelTest, ByTerminate) {
  fetchInThread();
  waitUntilWaiting();
  // Called while the thread is still waiting, so terminate itself has to end the wait; nothing has
  // released the held completion yet.
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  EXPECT_EQ(fetchStatus(), WSQL_Request::kCancelled);
  thread_.join();
  EXPECT_EQ(WSQL_Request::findByHandle(handle_), nullptr);
}

// A hub answer that comes after the expiry pass or a terminate cancelled the wait, but before the
// waiting thread woke, must not turn the cancel into a success.
TEST(SignalEventTest, TheFirstSignalStandsUntilTheWaiterTakesIt) {
  SignalEvent event;
  event.signal(WSQL_Request::kCancelled);
  // Stands for the late success of the hub, which must not replace the cancel code.
  event.signal(0);
  EXPECT_TRUE(event.signalled);
  EXPECT_EQ(event.code, WSQL_Request::kCancelled);
  event.signalled = false;  // what the waiter does when it takes the code
  // Once the flag is cleared the event takes a new code, so it can serve the next wait.
  event.signal(7);
  EXPECT_EQ(event.code, 7);
}

// The manual clock does not move here, so only the bound can end the wait. The test does not call
// waitUntilWaiting, because a wait of 20 ms may be over before the poll sees it.
TEST_F(CancelTest, ByTheBoundOfTheWait) {
  WSQL_Request::setAsyncWaitBound(std::chrono::milliseconds(20));
  fetchInThread();
  EXPECT_EQ(fetchStatus(), WSQL_Request::kCancelled);
  thread_.join();
  EXPECT_EQ(WSQL_Request::findByHandle(handle_), nullptr);
}

TEST_F(RequestEngineTest, TerminateDeletesIdlePersistedRequests) {
  RecordingResponse writer;
  uint32_t handle = persistRequest(hub_, writer);
  ASSERT_NE(WSQL_Request::findByHandle(handle), nullptr);
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  EXPECT_EQ(WSQL_Request::findByHandle(handle), nullptr);
}

// The requests stay alive in the vector, so the handles are compared among 500 existing at the
// same time. Staying below 0x80000000 leaves the top bit clear, with 2147483647 as the largest
// value.
TEST_F(RequestEngineTest, HandlesAreUniqueNonZero31BitNumbers) {
  std::vector<std::unique_ptr<WSQL_Request>> requests;
  std::set<uint32_t> handles;
  for (int i = 0; i < 500; ++i) {
    requests.push_back(std::make_unique<WSQL_Request>(&hub_, nullptr));
    uint32_t handle = requests.back()->getHandle();
    EXPECT_NE(handle, 0u);
    EXPECT_LT(handle, 0x80000000u);
    handles.insert(handle);
  }
  // The set drops duplicates, so equal sizes mean that no handle was given out twice.
  EXPECT_EQ(handles.size(), requests.size());
}

// Does not use the fixture, whose SetUp would already have called initialize. The variable is read
// by initialize, so each setting needs its own initialize and terminate.
TEST(RequestEngineSettingsTest, ExpiryZeroAndUnset) {
  engine_testing::ManualClock clock;
  unsetenv("ZAF_REQUEST_EXPIRY");
  ASSERT_EQ(WSQL_Request::initialize(clock), 0);
  EXPECT_EQ(WSQL_Request::expiryInterval(), 3600);
  WSQL_Request::terminate();
  setenv("ZAF_REQUEST_EXPIRY", "0", 1);
  ASSERT_EQ(WSQL_Request::initialize(clock), 0);
  // Zero is a setting of its own and is not replaced by the default of 3600.
  EXPECT_EQ(WSQL_Request::expiryInterval(), 0);
  WSQL_Request::terminate();
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("ZAF_REQUEST_EXPIRY");
}

}  // namespace
