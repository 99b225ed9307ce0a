// SOAP requests posted over HTTP to listeners of the fixture hub: each body gives a fault string,
// or a success envelope with the statement in the hub's log and rows in the reply.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/datahub/datahub.h"
#include "platform/trace/trace_capture.h"
#include "websvc/testsupport/soap_server.h"

namespace {

using namespace soap_testing;

// Drives the SOAP service from end to end: a test builds a body, posts it over HTTP to a listener
// of the shared server, and checks the parsed reply, the statements the hub logged, the trace, or
// the kept request itself. One server serves the whole suite, and only the statement logs are
// cleared between tests, so rows written and requests kept by one test can still be there for the
// next. Process-wide switches (the reply bound, an injected fault, held completions) are set
// around single posts and put back by the test that set them.
class SoapOverHttp : public ::testing::Test {
 protected:
  // 1,048,576 bytes. The body of 10,000 filters, 30 bytes each and about 300,000 in all, stays
  // below this and reaches the request parser; a body of kBodyLimit + 1 bytes is answered with
  // status 413 instead of a SOAP fault.
  static constexpr size_t kBodyLimit = 1u << 20;
  static void SetUpTestSuite() {
    // Starts from the current settings so that only maxBody differs. The changed settings are in
    // force just while the server is constructed and are cleared right after, so the order of set,
    // construct and clear matters: the 413 check relies on the server having taken the limit by
    // then.
    ZAQ1_Settings settings = ZAQ1_CurrentSettings();
    settings.maxBody = kBodyLimit;
    ZAQ1_SetSettings(settings);
    server_ = new SoapServer(clock_);
    ZAQ1_ClearSettings();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The server and its hubs outlive each test, and some tests count statements exactly (1u, 2u).
    // A statement left in the log by an earlier test would spoil those counts.
    for (const char* hub : {"HUB_ALPHA", "HUB_GUARD"}) SQL1_ClearStatementLog(hub);
  }
  void TearDown() override {
    // gtest runs TearDown before it destroys the fixture, so trace_ still holds the lines of the
    // failed test here.
    if (HasFailure()) {
      for (const auto& line : trace_.lines()) std::printf("trace: %s\n", line.text.c_str());
    }
  }
  // `hub` is the index of a listener, not a hub name. The fault checks use it to reach a hub that
  // validates users, one of an old version or one that cannot be contacted.
  SoapReply post(const std::string& body, size_t hub = kAlpha) { return server_->post(body, hub); }

  // Static because the server is built from it in SetUpTestSuite, before any fixture object
  // exists. It also outlives the delete in TearDownTestSuite.
  static inline engine_testing::ManualClock clock_;
  static inline SoapServer* server_ = nullptr;
  // A plain member: gtest builds a new fixture for each test, so each test has a capture of its
  // own.
  TraceCapture trace_{"detail"};
};

// The default credentials of the body builders below. A caller that passes another text replaces
// them, and one that passes "" posts a request without any.
const std::string kUserElements = credentials();

TEST_F(SoapOverHttp, TheClientsLoginShapeSucceeds) {
  SoapReply reply = post("<QV_Get>" + kUserElements +
                         "<object>Local_System_Command</object></QV_Get>");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.success()) << reply.body;
  auto statements = statementsWith("HUB_ALPHA", "FROM Y6HUB.LCLSYSCMD");
  ASSERT_EQ(statements.size(), 1u);
  // The request names an object and no target. The object has become the table LCLSYSCMD, and the
  // missing target has become the node list "*ALL", whose length 4 is the third argument. A target
  // of "Primary:AGENT1:NT" gives 17 there in the same way.
  EXPECT_NE(statements[0].find("SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)"), std::string::npos)
      << statements[0];
}

TEST_F(SoapOverHttp, TheClientsSubcommandShapeRunsItsStatementBareAndInAnEnvelope) {
  const std::string request = "<request><QV_Get>" + kUserElements +
                              "<table>Y6HUB.UTCTIME</table><sql>SELECT YEAR, MONTH FROM "
                              "Y6HUB.UTCTIME</sql></QV_Get></request>";
  // The same request is posted twice, first as the bare element and then inside an envelope. Both
  // have to reach the method below <request> and give the same row.
  for (const std::string& body : {request, envelope(request)}) {
    SoapReply reply = post(body);
    ASSERT_TRUE(reply.success()) << reply.body;
    // The statement asks for YEAR, but the reply names the element "Year". The lookups in this
    // suite use the reply's spelling of a column, not the hub's.
    EXPECT_EQ(reply.xml.texts("Year"), std::vector<std::string>{"2008"}) << reply.body;
  }
  // One logged statement for each of the two posts. The fragment is the client's whole SQL text,
  // so a statement built from the <table> element instead would not be counted.
  EXPECT_EQ(statementsWith("HUB_ALPHA", "SELECT YEAR, MONTH FROM Y6HUB.UTCTIME").size(), 2u);
}

// Joins the texts as they are, without escaping, so `inner` has to be well-formed XML unless a
// test wants a parse error. The result has no envelope, which the service accepts as well.
std::string get(const std::string& inner, const std::string& user = kUserElements) {
  return "<QV_Get>" + user + inner + "</QV_Get>";
}
// The general form of get() for the other methods. The name goes into both the opening and the
// closing tag, so the element is balanced whatever name is passed.
std::string method(const char* name, const std::string& inner,
                   const std::string& user = kUserElements) {
  return std::string("<") + name + ">" + user + inner + "</" + name + ">";
}

// One posted body: the fault string it answers ("" for success) and, for a success, a statement
// fragment of the hub's log and a text of the reply.
struct Case {
  const char* what;
  std::string body;
  // Compared with the reply's whole fault string, so a row that expects success fails on any
  // fault, and a row that expects a fault fails on any other one.
  std::string fault;
  // From here on the fields have defaults, so a row may end after its fault. A row that needs a
  // later field has to spell out those before it, as in `"", kAlpha, "", "C:"`.
  size_t hub = kAlpha;
  // Searched in the log of HUB_ALPHA alone. A row whose request runs on another hub leaves it
  // empty and checks the reply instead, as the row with the alias GUARD does.
  std::string statement = {};
  std::string replyText = {};
};

TEST_F(SoapOverHttp, BodiesAndTheirAnswers) {
  // Exactly at the limit for a user id or password: 16 characters pass, and the rows that append
  // "Q" to make 17 are refused.
  const std::string sixteen = "ABCDEFGHIJKLMNOP";
  const std::string target = "<target>Primary:AGENT1:NT</target>";
  // Several rows probe a limit or a rule from both sides: a user id of 16 and 17 characters, an
  // expire of 5 and 0, QV_Action with and without an action. The QV_WTO text of 4090 bytes is
  // sized against the 4096 bytes of the work budget: with a terminating zero it would leave 5
  // bytes for all other texts. The row of QV_Export without credentials runs on kAlpha, so a meta
  // method needs them there too.
  const Case cases[] = {
      {"not XML", "hello there", "XML parse error"},
      {"empty body", "", "XML parse error"},
      {"envelope without a body", "<SOAP-ENV:Envelope><SOAP-ENV:Header/></SOAP-ENV:Envelope>",
       "Invalid SOAP message"},
      {"no known method", envelope("<QV_Nothing><x/></QV_Nothing>"),
       "Invalid or missing QV method in string."},
      {"QV_Login alone", "<QV_Login>" + kUserElements + "</QV_Login>",
       "Invalid or missing QV method in string."},
      {"a method that is not the first child",
       envelope("<other/>" + get("<table>SMP.SMPDISK</table>")),
       "Invalid or missing QV method in string."},
      {"no method but an action and a table run as a plain request",
       envelope("<request><action>start</action><table>SMP.SMPDISK</table>" + kUserElements +
                "</request>"),
       "", kAlpha, "FROM SMP.SMPDISK", "Primary:AGENT2:NT"},
      {"QV_Get without an action runs as start", get("<table>SMP.SMPDISK</table>"), "", kAlpha,
       "SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4)", "C:"},
      {"QV_Get with a target asks no other hub",
       get("<table>SMP.SMPDISK</table><target>Primary:AGENT1:NT</target>"), "", kAlpha,
       "SYSTEM.PARMA(\"NODELIST\", \"Primary:AGENT1:NT\", 17)", "C:"},
      {"an action element overrides the default",
       get("<table>SMP.SMPDISK</table><action>events</action>"), "", kAlpha, "FROM SMP.SMPDISK"},
      {"QV_Get with the action update", get("<table>SMP.SMPDISK</table><action>update</action>"),
       "Invalid or missing action in query string."},
      {"QV_Action without an action", method("QV_Action", "<table>SMP.SMPDISK</table>"),
       "Invalid or missing action in query string."},
      {"QV_Action with start", method("QV_Action", "<table>SMP.SMPDISK</table><action>start</action>"),
       "", kAlpha, "FROM SMP.SMPDISK", "E:"},
      {"QV_Get of an unknown column",
       get("<table>SMP.SMPDISK</table><column>DISKNAME</column><column>NOPE</column>"),
       "QV_Get column \"NOPE\" Not Found."},
      {"QV_Get of an unknown filter attribute",
       get("<object>Sample_Disk</object><afilter>No_Such;EQ;x</afilter>"),
       "QV_Get filter attribute \"No_Such\" Not Found."},
      {"QV_Get of an unknown table with columns", get("<table>SMP.NOPE</table><column>A</column>"),
       "QV_Get table \"SMP.NOPE\" Not Found."},
      {"QV_Get of attributes by object",
       get("<attribute>Sample_Disk.Disk Name</attribute><afilter>Status;EQ;3</afilter>"), "",
       kAlpha, "SELECT DISKNAME FROM SMP.SMPDISK", "E:"},
      {"no table", get(""), "Invalid or missing object or table in request string."},
      {"an afilter with a malformed date variable",
       get("<object>Sample_Disk</object><afilter>Diskname;EQ;x$mm$</afilter>"),
       "Invalid afilter date/time stamp variable."},
      {"a filter without ;", get("<table>SMP.SMPDISK</table><filter>DISKNAME</filter>"),
       "Unable to start request (1)"},
      {"a parma without ;", get("<table>SMP.SMPDISK</table><parma>NODELIST</parma>"),
       "Unable to start request (1)"},
      {"a 16-character user id",
       get("<table>SMP.SMPDISK</table>", "<userid>" + sixteen + "</userid><password>p</password>"),
       "", kAlpha, "FROM SMP.SMPDISK", "C:"},
      {"a 17-character user id",
       get("<table>SMP.SMPDISK</table>",
           "<userid>" + sixteen + "Q</userid><password>p</password>"),
       "Unable to start request (1)"},
      {"a 17-character password",
       get("<table>SMP.SMPDISK</table>", "<userid>U</userid><password>" + sixteen + "Q</password>"),
       "Unable to start request (1)"},
      {"an unknown hub alias", get("<table>SMP.SMPDISK</table><hub>nowhere</hub>"),
       "Invalid Hub Alias."},
      {"a hub alias moves the request", get("<table>SMP.SMPDISK</table><hub>GUARD</hub>"), "",
       kAlpha, "", "C:"},
      {"a hub of an old version", get("<table>SMP.SMPDISK</table>"),
       "HUB Version is incompatible.", kOld},
      {"a hub that cannot be reached", get("<table>SMP.SMPDISK</table>"),
       "Unable to contact VHX server.", kNone},
      {"a validating hub without credentials", get("<table>SMP.SMPDISK</table>", ""),
       "Missing Userid or Password for VHX validation.", kGuard},
      {"a validating hub with a wrong password",
       get("<table>SMP.SMPDISK</table>", "<userid>SYSADMIN</userid><password>no</password>"),
       "VHX logon validation failed.", kGuard},
      {"QV_Alert without source", method("QV_Alert", "<name>Disk_Low</name>"),
       "Invalid or missing source name for QV_Alert."},
      {"QV_Alert with results but no timestamp",
       method("QV_Alert", "<name>Disk_Low</name><source>N</source><results>r</results>"),
       "Missing timestamp for results in QV status method."},
      {"QV_Reset with results and data",
       method("QV_Reset",
              "<name>Disk_Low</name><results>r</results><timestamp>1</timestamp><data>d</data>"),
       "Results and data cannot both be specified in QV status method."},
      {"QV_Acknowledge with an expire of 0",
       method("QV_Acknowledge", "<name>Disk_Low</name><expire>0</expire>"),
       "Invalid QV_Alert expire value."},
      {"QV_Acknowledge with an expire of 5",
       method("QV_Acknowledge", "<name>Disk_Low</name><expire>5</expire>"), "", kAlpha,
       "INSERT INTO Y6HUB.TSITSTSH"},
      {"defaults beyond the work buffer",
       method("QV_WTO", "<data>" + std::string(4090, 'd') + "</data>"), "Unable to obtain memory."},
      {"a situation name too long for the RESULTS predicate",
       method("QV_Reset", "<name>" + std::string(120, 'n') + "</name><data><Sample_Disk.Status>1"
                          "</Sample_Disk.Status></data>"),
       "Method default values processing error"},
      {"QV_Reset without a name", method("QV_Reset", "<source>N</source>"),
       "Invalid or missing object name."},
      {"QV_Activate without a type", method("QV_Activate", "<name>Disk_Low</name>"),
       "Invalid or missing object name."},
      {"a data pair without a point",
       method("QV_Reset", "<name>Disk_Low</name><data><Diskname>C:</Diskname></data>"),
       "Invalid alert attribute.  Must be of form object.attribute."},
      {"a data pair of an unknown object",
       method("QV_Reset", "<name>Disk_Low</name><data><Nope.Diskname>C:</Nope.Diskname></data>"),
       "Invalid alert attribute.  Object name not found."},
      {"QV_Thresholds without a target",
       method("QV_Thresholds", "<name>S</name><thresholdname>Sample_Disk.Pctfree</thresholdname>"
                               "<thresholdvalue>5</thresholdvalue>"),
       "Must specify a target with QV Thresholds method"},
      {"QV_Thresholds without a name",
       method("QV_Thresholds", target + "<thresholdname>Sample_Disk.Pctfree</thresholdname>"
                                        "<thresholdvalue>5</thresholdvalue>"),
       "Must specify a situation name with QV Thresholds method"},
      {"QV_Thresholds without a threshold value",
       method("QV_Thresholds",
              target + "<name>S</name><thresholdname>Sample_Disk.Pctfree</thresholdname>"),
       "Must specify Threshold Name/Value with QV Thresholds method."},
      {"QV_Thresholds with a key name alone",
       method("QV_Thresholds", target + "<name>S</name><thresholdname>Sample_Disk.Pctfree"
                                        "</thresholdname><thresholdvalue>5</thresholdvalue>"
                                        "<keyname>Sample_Disk.Diskname</keyname>"),
       "Must specify a key value with key name for QV Thresholds method"},
      {"QV_Thresholds with a key value alone",
       method("QV_Thresholds", target + "<name>S</name><thresholdname>Sample_Disk.Pctfree"
                                        "</thresholdname><thresholdvalue>5</thresholdvalue>"
                                        "<keyvalue>C:</keyvalue>"),
       "Must specify a key name with key value for QV Thresholds method"},
      {"QV_Thresholds of an unknown object",
       method("QV_Thresholds", target + "<name>S</name><thresholdname>Nope.Pctfree"
                                        "</thresholdname><thresholdvalue>5</thresholdvalue>"),
       "Missing or Invalid Object for key, threshold Name for QV_Thresholds method."},
      {"QV_Thresholds of an unknown threshold attribute",
       method("QV_Thresholds", target + "<name>S</name><thresholdname>Sample_Disk.Nope"
                                        "</thresholdname><thresholdvalue>5</thresholdvalue>"),
       "Invalid thresholdname for QV_Thresholds method."},
      {"QV_WTO without data", method("QV_WTO", "<severity>1</severity>"),
       "Must specify data for QV WTO method"},
      {"QV_Alert inserts a status row",
       method("QV_Alert", "<name>Disk_Low</name><source>Primary:AGENT1:NT</source>"
                          "<type>meta</type>"),
       "", kAlpha, "INSERT INTO Y6HUB.TSITSTSH", "0"},
      {"QV_Acknowledge takes its row from the history",
       method("QV_Acknowledge", "<name>Disk_Low</name><expire>30</expire>"), "", kAlpha,
       "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH AT (\"*HUB\") "
       "WHERE SITNAME = \"Disk_Low\" AND DELTASTAT = \"Y\""},
      {"QV_Activate of a policy",
       method("QV_Activate", "<name>Disk_Low</name><type>POLICY</type>"), "", kAlpha,
       "\"5130\""},
      {"QV_Deactivate of a situation",
       method("QV_Deactivate", "<name>Disk_Low</name><type>situation</type><source>N1</source>"),
       "", kAlpha, "\"T\""},
      {"QV_WTO selects the command", method("QV_WTO", "<data>hello</data>"), "", kAlpha,
       "FROM Y6HUB.CLACTLCL"},
      {"QV_Thresholds selects the command",
       method("QV_Thresholds", target + "<name>Disk_Low</name><thresholdname>Sample_Disk.Pctfree"
                                        "</thresholdname><thresholdvalue>5</thresholdvalue>"),
       "", kAlpha, "FROM Y6HUB.CLACTRMT"},
      {"QV_SQL runs its text", method("QV_SQL", "<sql>SELECT DAY FROM Y6HUB.UTCTIME</sql>"), "",
       kAlpha, "SELECT DAY FROM Y6HUB.UTCTIME", "18"},
      {"a status method with an action element skips its checks",
       method("QV_Alert", "<action>start</action><table>Y6HUB.UTCTIME</table>"), "", kAlpha,
       "FROM Y6HUB.UTCTIME", "2008"},
      {"a meta method without credentials", method("QV_Export", "<x>1</x>", ""),
       "Missing Userid or Password for VHX validation."},
      {"a meta method with a wrong password",
       method("QV_Execute", "<x>1</x>", "<userid>SYSADMIN</userid><password>no</password>"),
       "Hub User Access List Validation Failed.", kGuard},
      {"a meta method of an unknown user",
       method("QV_EMail", "<x>1</x>", "<userid>NOBODY</userid><password>x</password>"),
       "Hub User Access List Validation Failed.", kGuard},
      {"a meta method of an accepted user", method("QV_Redirect", "<x>1</x>"), "", kGuard},
  };
  for (const Case& c : cases) {
    // Cleared again for each row, because many rows look for the same fragment, such as "FROM
    // SMP.SMPDISK". Without this, the statement of an earlier row would satisfy a later one whose
    // request never reached the hub.
    for (const char* hub : {"HUB_ALPHA", "HUB_GUARD"}) SQL1_ClearStatementLog(hub);
    SoapReply reply = post(c.body, c.hub);
    // A reply that is not XML ends the whole table, since its fault and elements could not be
    // read. The checks after it only record a failure, so the remaining rows still run.
    ASSERT_TRUE(reply.xml.wellFormed) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.fault(), c.fault) << c.what << ": " << reply.body;
    // A SOAP fault also travels with status 200, so the status cannot tell a fault from a success;
    // only the fault string does.
    EXPECT_EQ(reply.status, 200) << c.what;
    if (!c.statement.empty()) {
      EXPECT_FALSE(statementsWith("HUB_ALPHA", c.statement).empty()) << c.what << ": " << c.statement;
    }
    if (!c.replyText.empty()) {
      bool found = false;
      // Matches the whole text of an element, not a part of it: "0" is found only where an element
      // holds exactly 0, not inside a longer number.
      for (const auto& element : reply.xml.elements) found = found || element.text == c.replyText;
      EXPECT_TRUE(found) << c.what << ": " << reply.body;
    }
  }
}

// The status rows of a situation as the hub holds them: ORIGINNODE, ATOMIZE, TYPE and DELTASTAT.
std::vector<std::string> statusRows(SoapServer* server, const std::string& situation) {
  // Reads the table back with an ordinary QV_Get through the same service, so a status method is
  // checked by what the hub holds and not by its own reply.
  SoapReply reply = server->post(
      get("<table>Y6HUB.TSITSTSH</table><column>ORIGINNODE</column><column>ATOMIZE</column>"
          "<column>TYPE</column><column>DELTASTAT</column><filter>SITNAME;EQ;" + situation +
          "</filter>"));
  std::vector<std::string> rows;
  auto origins = reply.xml.texts("Originnode");
  auto atoms = reply.xml.texts("Atomize");
  auto types = reply.xml.texts("Type");
  auto deltas = reply.xml.texts("Deltastat");
  // Each column comes as a list of its own, and row i is put together from the i-th text of each.
  // This needs an empty cell to count as a text: the expected "Primary:AGENT2:NT||0|A" has an
  // empty ATOMIZE. Stopping at the shortest list keeps every index in range, and a reply without
  // these elements gives no rows.
  for (size_t i = 0; i < origins.size() && i < atoms.size() && i < types.size() && i < deltas.size(); ++i) {
    rows.push_back(origins[i] + "|" + atoms[i] + "|" + types[i] + "|" + deltas[i]);
  }
  return rows;
}

TEST_F(SoapOverHttp, StatusMethodsWriteTheirRowsToTheHub) {
  // Fresh_Sit, Cpu_High and No_History are used by no other test here. Disk_Low would not do: the
  // table of bodies writes status rows for it on the same server, and the exact lists expected
  // below would then depend on the order of the tests.
  SoapReply alert = post(method("QV_Alert", "<name>Fresh_Sit</name><source>Primary:AGENT9:NT"
                                            "</source><type>pure</type><item>Z:</item>"));
  ASSERT_TRUE(alert.success()) << alert.body;
  EXPECT_EQ(alert.xml.texts("RC"), std::vector<std::string>{"0"});
  // The source became ORIGINNODE, the item ATOMIZE, the type "pure" was stored as 1, and an alert
  // sets DELTASTAT to Y.
  EXPECT_EQ(statusRows(server_, "Fresh_Sit"),
            std::vector<std::string>{"Primary:AGENT9:NT|Z:|1|Y"});

  // Cpu_High has one open history row: the acknowledgement takes its origin and item from it.
  SoapReply acknowledge = post(method("QV_Acknowledge", "<name>Cpu_High</name>"));
  ASSERT_TRUE(acknowledge.success()) << acknowledge.body;
  // The request gave only a name, so AGENT2, the empty item and type 0 come from the history row.
  // Only the A in DELTASTAT is the acknowledgement's own.
  EXPECT_EQ(statusRows(server_, "Cpu_High"),
            std::vector<std::string>{"Primary:AGENT2:NT||0|A"});
  // A situation without history rows writes nothing.
  ASSERT_TRUE(post(method("QV_Reset", "<name>No_History</name>")).success());
  // The reset itself was answered with success, so the reply cannot show that nothing was written;
  // only the table can.
  EXPECT_TRUE(statusRows(server_, "No_History").empty());
}

// `attributes` follows the tag name directly, so it has to be empty or begin with a space, as in `
// persist="yes"`. The filter value `disk` is what a resume binds anew, so the disk in the reply
// tells which values a request ran with.
std::string diskQuery(const std::string& attributes, const std::string& disk) {
  return "<QV_Get" + attributes + ">" + kUserElements +
         "<table>SMP.SMPDISK</table><column>DISKNAME</column><filter>DISKNAME;EQ;" + disk +
         "</filter></QV_Get>";
}

// A reply is bounded whatever the client asked for: past the bound it ends with a fault, and
// the rows gathered are not sent.
TEST_F(SoapOverHttp, AReplyPastItsBoundEndsWithAFault) {
  const std::string query = "<QV_Get>" + kUserElements + "<table>SMP.SMPDISK</table></QV_Get>";
  SoapReply whole = post(query);
  ASSERT_TRUE(whole.success()) << whole.body;
  // Makes sure that the bound of 400 set next really cuts this reply. With less fixture data the
  // test would otherwise stop testing the bound without notice.
  ASSERT_GT(whole.body.size(), 600u);
  WSQL_SetMaxReplySize(400);
  SoapReply bounded = post(query);
  // Put back before any check, because the bound applies to later replies too. The last post of
  // the test shows that the same query succeeds again.
  WSQL_SetMaxReplySize(0);
  EXPECT_FALSE(bounded.success()) << bounded.body;
  EXPECT_EQ(bounded.fault(), "Reply larger than 400 bytes.") << bounded.body;
  // The reply is replaced by the fault and not cut short: not even the rows that would have fitted
  // are sent.
  EXPECT_EQ(bounded.body.find("<Diskname>"), std::string::npos) << bounded.body;
  EXPECT_TRUE(post(query).success());
}

TEST_F(SoapOverHttp, APersistedRequestResumesWithNewValuesOnlyForItsOwner) {
  SoapReply first = post(diskQuery(" persist=\"yes\"", "C:"));
  ASSERT_TRUE(first.success()) << first.body;
  std::string handle = handleOf(first);
  ASSERT_FALSE(handle.empty()) << first.body;
  // This filter matches one disk, so the list of names shows both that the request ran and which
  // value it used.
  EXPECT_EQ(first.xml.texts("Diskname"), std::vector<std::string>{"C:"});

  SoapReply resumed = post(diskQuery(" handle=\"" + handle + "\"", "D:"));
  ASSERT_TRUE(resumed.success()) << resumed.body;
  // The resumed reply carries the same handle without asking for persist again: the request stays
  // kept after a successful resume.
  EXPECT_EQ(handleOf(resumed), handle);
  EXPECT_EQ(resumed.xml.texts("Diskname"), std::vector<std::string>{"D:"});

  // The handle as an element works the same.
  std::string byElement = diskQuery("", "E:");
  // diskQuery closes its only QV_Get at the end, so this places the handle as the last child of
  // the method element.
  byElement.insert(byElement.find("</QV_Get>"), "<handle>" + handle + "</handle>");
  SoapReply again = post(byElement);
  EXPECT_EQ(handleOf(again), handle);
  EXPECT_EQ(again.xml.texts("Diskname"), std::vector<std::string>{"E:"});

  // Another user's request of that handle starts a new request of its own.
  std::string stranger = "<QV_Get handle=\"" + handle + "\"><userid>OTHER</userid><password>x"
                         "</password><table>SMP.SMPDISK</table><filter>DISKNAME;EQ;C:</filter>"
                         "</QV_Get>";
  SoapReply other = post(stranger);
  ASSERT_TRUE(other.success()) << other.body;
  // The stranger did not ask for persist, so a new request of its own has no handle to return; the
  // owner's handle here would mean that the kept request had been taken.
  EXPECT_EQ(handleOf(other), "");

  // Without new values the kept request is only released.
  std::string empty = "<QV_Get handle=\"" + handle + "\">" + kUserElements +
                      "<table>SMP.SMPDISK</table></QV_Get>";
  EXPECT_EQ(post(empty).fault(), "Invalid or missing updates to resume request.");
  // Resuming once more proves two things: the refused request without new values did not end the
  // kept one, and the stranger's request did not take it over.
  EXPECT_EQ(handleOf(post(diskQuery(" handle=\"" + handle + "\"", "C:"))), handle);

  // A resume that fails is the request's end: its handle names no request afterwards. Its first
  // step, the login a resume makes as a new request does, meets the hub's failure.
  SQL1_InjectFault("HUB_ALPHA", 1, 1101);
  SoapReply failed = post(diskQuery(" handle=\"" + handle + "\"", "D:"));
  // The fault is lifted before the checks, so it meets only the one resume between the two calls.
  SQL1_InjectFault("HUB_ALPHA", 0, 0);
  EXPECT_EQ(failed.fault(), "Unable to connect to VHX.") << failed.body;
  // The server runs in the test's own process, so the request table can be asked directly. The
  // reply gives the handle as decimal text, hence stoul.
  EXPECT_EQ(WSQL_Request::findByHandle(static_cast<uint32_t>(std::stoul(handle))), nullptr);
  SoapReply after = post(diskQuery(" handle=\"" + handle + "\"", "C:"));
  ASSERT_TRUE(after.success()) << after.body;
  // The old handle is now unknown, so the query runs as a new request: it succeeds, and has no
  // handle because persist was not asked for.
  EXPECT_EQ(handleOf(after), "");
}

// The walk's last element gives the persist and handle attributes also when it is no method: a
// plain request (an "action" element) is kept and resumed that way.
TEST_F(SoapOverHttp, AttributesOfTheWalksLastElementCountWithoutAMethod) {
  auto plain = [](const std::string& attributes, const std::string& disk) {
    // <x> is no method; it only carries the attributes. The action element is what lets the body
    // run at all: without it a body that names no method is answered with "Invalid or missing QV
    // method in string."
    return envelope("<request><x" + attributes + "/><action>start</action><table>SMP.SMPDISK"
                    "</table><column>DISKNAME</column><filter>DISKNAME;EQ;" + disk + "</filter>" +
                    kUserElements + "</request>");
  };
  SoapReply first = post(plain(" persist=\"yes\"", "C:"));
  ASSERT_TRUE(first.success()) << first.body;
  std::string handle = handleOf(first);
  ASSERT_FALSE(handle.empty()) << first.body;
  SoapReply resumed = post(plain(" handle=\"" + handle + "\"", "D:"));
  ASSERT_TRUE(resumed.success()) << resumed.body;
  EXPECT_EQ(handleOf(resumed), handle);
}

// Every login with a client's credentials fills the login record alike: user id, password and
// the client's address, here the query-string login and a SOAP request on the validating hub.
TEST_F(SoapOverHttp, CredentialLoginsCarryTheClientsAddress) {
  const std::string logon = std::string("Create Path Logon 'SYSADMIN        ' 'xxxxxxxxx' ") +
                            "'127.0.0.1       '";
  httplib::Client client("127.0.0.1", server_->hubs().port(kGuard));
  auto page = client.Get(std::string("/soapguard/x.htm?action=login&userid=") + hub_testing::kUser +
                         "&password=" + hub_testing::kPassword);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("Error 401"), std::string::npos) << page->body;
  EXPECT_TRUE(trace_.contains(logon)) << "query-string login";
  // Both logins have to trace the same line. Without the clear, the line of the query-string login
  // would satisfy the check of the SOAP request.
  trace_.clear();
  SoapReply reply = post(get("<table>SMP.SMPDISK</table><column>DISKNAME</column>"), kGuard);
  ASSERT_TRUE(reply.success()) << reply.body;
  EXPECT_TRUE(trace_.contains(logon)) << "SOAP request";
}

TEST_F(SoapOverHttp, AnUnknownHandleStartsANewRequest) {
  // A handle that names no kept request is no error: the query runs as a new request, and without
  // persist its reply has no handle.
  SoapReply reply = post(diskQuery(" handle=\"123456789\"", "E:"));
  ASSERT_TRUE(reply.success()) << reply.body;
  EXPECT_EQ(handleOf(reply), "");
  EXPECT_EQ(reply.xml.texts("Diskname"), std::vector<std::string>{"E:"});
}

TEST_F(SoapOverHttp, TwoResumesOfOneHandleAtOnceNeverShareTheRequest) {
  SoapReply first = post(diskQuery(" persist=\"yes\"", "C:"));
  std::string handle = handleOf(first);
  ASSERT_FALSE(handle.empty()) << first.body;
  // Looked up while the request is idle, so that this thread can watch it while the server runs it
  // on another.
  WSQL_Request* kept = WSQL_Request::findByHandle(static_cast<uint32_t>(std::stoul(handle)));
  ASSERT_NE(kept, nullptr);

  SQL1_HoldCompletions(true);  // the kept request's next open waits for the hub
  // post() blocks until its reply arrives, so the held resume needs a thread of its own. With the
  // default launch policy it might be deferred until get(), and the wait below would see nothing
  // happen.
  auto slow = std::async(std::launch::async,
                         [&] { return post(diskQuery(" handle=\"" + handle + "\"", "D:")); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The second resume may only be sent once the first is known to hold the request; posted
  // earlier, it could be the one that takes it. The deadline turns a hang into a failure after 30
  // seconds.
  while (!kept->isWaiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(kept->isWaiting());
  // The kept request is in use: the second resume runs as a request of its own.
  SoapReply second = post(diskQuery(" handle=\"" + handle + "\"", "E:"));
  // Has to come before slow.get(): the slow reply cannot arrive while completions are held.
  SQL1_HoldCompletions(false);
  SoapReply resumed = slow.get();
  ASSERT_TRUE(second.success()) << second.body;
  EXPECT_EQ(handleOf(second), "");
  EXPECT_EQ(second.xml.texts("Diskname"), std::vector<std::string>{"E:"});
  ASSERT_TRUE(resumed.success()) << resumed.body;
  // D: and not E: shows that the second resume did not change the values of the request in use.
  EXPECT_EQ(resumed.xml.texts("Diskname"), std::vector<std::string>{"D:"});
  // The kept request lives on for its owner.
  EXPECT_EQ(handleOf(post(diskQuery(" handle=\"" + handle + "\"", "C:"))), handle);
}

TEST_F(SoapOverHttp, BadInputGetsAFaultAndTheServerAnswersTheNextRequest) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<a>";
  for (int i = 0; i < 400; ++i) deep += "</a>";
  // Each level repeats the one before ten times: `a` is 10 characters, e1 is 100, and e9 would be
  // 10,000,000,000, from a body of less than a kilobyte. The parser has to refuse it instead of
  // expanding it.
  std::string laughs = "<!DOCTYPE QV_Get [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i) {
    std::string e = "e" + std::to_string(i), prev = i == 1 ? "a" : "e" + std::to_string(i - 1);
    laughs += "<!ENTITY " + e + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
    laughs += "\">";
  }
  laughs += "]><QV_Get><table>&e9;</table></QV_Get>";
  // The expected fault is that of a request without a table: the reference contributes no text at
  // all, so nothing of the file could show up as a table name.
  std::string external = "<!DOCTYPE QV_Get [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                         get("<table>&x;</table>");
  std::string manyFilters;
  for (int i = 0; i < 10000; ++i) manyFilters += "<filter>DISKNAME;EQ;x</filter>";
  struct BadCase {
    const char* what;
    // A std::string and not a C string, because the binary row begins with a zero byte. Its length
    // is given as 11, three control bytes and the eight of <QV_Get>; taken as a C string it would
    // be empty.
    std::string body;
    std::string fault;
  } cases[] = {
      {"nested too deep", deep, "XML parse error"},
      {"entities that expand", laughs, "XML parse error"},
      {"an external entity is never read", external,
       "Invalid or missing object or table in request string."},
      {"10,000 filters", get("<table>SMP.SMPDISK</table>" + manyFilters),
       "Unable to start request (1)"},
      {"a filter without ;", get("<table>SMP.SMPDISK</table><filter>x</filter>"),
       "Unable to start request (1)"},
      {"a 17-character user id",
       get("<table>SMP.SMPDISK</table>", "<userid>ABCDEFGHIJKLMNOPQ</userid>"),
       "Unable to start request (1)"},
      {"binary bytes", std::string("\0\1\2<QV_Get>", 11), "XML parse error"},
  };
  for (const BadCase& c : cases) {
    SoapReply reply = post(c.body);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.fault(), c.fault) << c.what << ": " << reply.body.substr(0, 600);
    // A good request after each bad one shows that the bad body left nothing behind that stops the
    // service.
    SoapReply next = post(get("<table>SMP.SMPDISK</table>"));
    EXPECT_TRUE(next.success()) << c.what;
  }

  // The parser's position and reason come as the detail.
  SoapReply notXml = post("<QV_Get>\n<table>");
  EXPECT_EQ(notXml.fault(), "XML parse error");
  // An ASSERT, because the next line indexes the first detail text.
  ASSERT_EQ(notXml.xml.count("detail"), 1u) << notXml.body;
  EXPECT_NE(notXml.xml.texts("detail")[0].find("no ending tag for tag name"), std::string::npos)
      << notXml.body;
  notXml = post("<QV_Get>\n<a></b></QV_Get>");
  EXPECT_EQ(notXml.xml.texts("detail").at(0).rfind("2:", 0), 0u) << notXml.body;

  // One byte above the limit. The answer is the HTTP status 413, where the malformed bodies above
  // got status 200 with a fault.
  SoapReply tooLarge = post(std::string(kBodyLimit + 1, 'x'));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_TRUE(post(get("<table>SMP.SMPDISK</table>")).success());
}

TEST_F(SoapOverHttp, OddCaseAttributesAndRepeatedElements) {
  // Attribute names are exact: these ask for nothing.
  SoapReply odd = post("<QV_Get PERSIST=\"yes\" Handle=\"1\">" + kUserElements +
                       "<table>SMP.SMPDISK</table></QV_Get>");
  ASSERT_TRUE(odd.success()) << odd.body;
  // No handle in the reply means that the request was not kept, so PERSIST was passed over; had
  // Handle been read, it would have named no request and changed nothing.
  EXPECT_EQ(handleOf(odd), "");
  // The value of persist is read ignoring case.
  SoapReply upper = post(diskQuery(" persist=\"YES\"", "C:"));
  EXPECT_NE(handleOf(upper), "");
  // The first of repeated elements counts.
  SoapReply repeated = post(get("<table>Y6HUB.UTCTIME</table><table>SMP.SMPDISK</table>"));
  ASSERT_TRUE(repeated.success()) << repeated.body;
  // The name attribute of the reply's first TABLE element tells which of the two tables was
  // queried.
  EXPECT_EQ(repeated.xml.first("TABLE")->attributes.at("name"), "Y6HUB.UTCTIME");
}

}  // namespace
