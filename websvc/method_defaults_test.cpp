// Parsed SOAP bodies through the method defaults and the Get completion: the table, columns and
// values, filters, settings and the source select they give; the thresholds document read back
// with expat; hostile situation names whose source select runs on the fixture hub as one literal.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cli/xml_dom.h"
#include "platform/hub/sql1.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "platform/trace/trace_capture.h"
#include "websvc/hub.h"
#include "websvc/parsed_request.h"
#include "websvc/soap_request.h"
#include "websvc/sql_request.h"
#include "websvc/testsupport/engine_fixture.h"
#include "websvc/testsupport/recording_response.h"
#include "websvc/testsupport/soap_server.h"
#include "websvc/testsupport/xml_reply.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using soap_testing::credentials;

// A parsed request and what the completion made of it.
struct Completed {
  ParsedRequest parsed;
  std::string action;
  // Both codes start at -1, which no row expects. The completion runs only after a parse status of
  // 0, so a failed parse leaves status at -1 and a later check of it fails too.
  int parseStatus = -1;
  int status = -1;
  // Empty when the writer holds no fault; complete() turns its null into "", so rows for
  // successful requests can compare with a plain empty string.
  std::string fault;
  std::string detail;

  // Gives the pairs in the order the request holds them, so a comparison with an expected list
  // checks the order of the columns as well as their values.
  Pairs columns() const {
    Pairs out;
    for (const auto& pair : parsed.columnValues) {
      // Works on a copy so that parsed keeps the real time. The pattern must match the whole
      // value: 0 or 1, twelve digits and three zeros, 16 characters in all. 1240131120000000
      // becomes <time>, while a client's own T1 stays and can be compared exactly.
      std::string value = pair.value;
      // Times of now read as <time>.
      if (std::regex_match(value, std::regex("[01][0-9]{12}000"))) value = "<time>";
      out.emplace_back(pair.column, value);
    }
    return out;
  }
  std::string value(const std::string& column) const {
    for (const auto& pair : parsed.columnValues) {
      if (pair.column == column) return pair.value;
    }
    return "<none>";
  }
};

// Runs one SOAP body through parse and completion without a server or a socket. googletest builds
// a new object for each test, so hub_ and trace_ start fresh per test, but several complete()
// calls inside one test share them.
class MethodDefaults : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite. Tests declared with another suite name do not
  // get it, which is why MethodDefaultsInjection makes the same call itself.
  static void SetUpTestSuite() { engine_testing::fixtureCatalog(); }
  MethodDefaults() { hub_.setServerPath("sock", "HUB_ALPHA"); }

  // Parses the body, then picks the completion by the method bits the parse set. The writer is
  // local, so its fault texts are copied into the result before it goes away.
  Completed complete(const std::string& body) {
    Completed done;
    RecordingResponse writer("POST");
    ZAF_XML tree;
    done.parsed.clientAddress = soapClientAddress(&writer);
    done.parseStatus = WSQL_ParseSoapRequest(&writer, &hub_, body.data(), body.size(), &done.parsed,
                                             &done.action, &tree);
    uint32_t key = done.parsed.methods & soap_method::kKeyMask;
    if (done.parseStatus == 0) {
      // A new budget for each request, so that one row of a table cannot use up what a later row
      // needs. Only the method defaults take it, the Get completion does not.
      SoapWorkBudget budget;
      // The action bits are masked out first, so a QV_Get takes the Get path whether or not an
      // action is set. Comparing the whole key would send a Get with an action to the method
      // defaults.
      done.status = (key & ~soap_method::kAction) == soap_method::kGet
                        ? WSQL_SetupGetMethod(&writer, &done.parsed)
                        : WSQL_SetupMethodDefaults(&writer, &hub_, &done.parsed, &budget, key);
    }
    // Constructing a std::string from a null pointer is undefined, hence the test before each
    // copy.
    done.fault = writer.faultString() ? writer.faultString() : "";
    done.detail = writer.faultDetail() ? writer.faultDetail() : "";
    return done;
  }

  WSQL_Hub hub_{"HUB_ALPHA", "soap", "alpha"};
  TraceCapture trace_{"detail"};
};

// Builds the request body: the method element with the user part first and inner after it. Passing
// "" for user gives a request without credentials; the default is the fixture's user.
std::string status(const char* method, const std::string& inner,
                   const std::string& user = credentials()) {
  return std::string("<") + method + ">" + user + inner + "</" + method + ">";
}

// Each row gives one body and the complete column list expected from it. The rows also pin the
// code mappings: for QV_Alert type meta gives 2 while x or no type gives 0, and for activations a
// situation gives 5140 and a policy 5130. The user id is cut to ten characters, ABCDEFGHIJKLMNOP
// to ABCDEFGHIJ.
TEST_F(MethodDefaults, StatusMethodColumnsValuesAndSourceSelect) {
  struct Case {
    const char* what;
    std::string body;
    // The order matters. QV_Alert and the two activation methods keep the order of the elements in
    // the body and append what is missing, so name, source, type gives SITNAME, ORIGINNODE, TYPE
    // and only then ATOMIZE. Acknowledge, resurface and reset put SITNAME, ORIGINNODE, ATOMIZE and
    // TYPE first, matching the first four columns of their source select.
    Pairs columns;
    // Empty for a method that reads no earlier row. Otherwise DELTASTAT in the condition is the
    // state to be left, not the new one: acknowledge looks for Y and writes A, resurface looks for
    // A and writes E, reset looks for Y and writes N. ORIGINNODE and ATOMIZE are conditions only
    // if the request gave them.
    std::string sourceSelect;
  } cases[] = {
      {"QV_Alert with name and source but without item and type",
       status("QV_Alert", "<name>Disk_Low</name><source>N1</source>"),
       {{"SITNAME", "Disk_Low"}, {"ORIGINNODE", "N1"}, {"ATOMIZE", ""}, {"TYPE", "0"},
        {"DELTASTAT", "Y"}, {"RESULTS", "USR=SYSADMIN;DATA=No data was provided~"},
        {"LCLTMSTMP", "<time>"}, {"GBLTMSTMP", "<time>"}, {"LOCFLAG", "  "},
        {"NODE", "HUB_ALPHA"}},
       ""},
      {"QV_Alert type meta", status("QV_Alert", "<name>S</name><source>N</source><type>meta</type>"),
       {{"SITNAME", "S"}, {"ORIGINNODE", "N"}, {"TYPE", "2"}, {"ATOMIZE", ""}, {"DELTASTAT", "Y"},
        {"RESULTS", "USR=SYSADMIN;DATA=No data was provided~"}, {"LCLTMSTMP", "<time>"},
        {"GBLTMSTMP", "<time>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ALPHA"}},
       ""},
      {"QV_Acknowledge without item moves the four columns first",
       status("QV_Acknowledge", "<timestamp>T1</timestamp><name>Disk_Low</name>"
                                "<source>N1</source>"),
       {{"SITNAME", "Disk_Low"}, {"ORIGINNODE", "N1"}, {"ATOMIZE", ""}, {"TYPE", ""},
        {"LCLTMSTMP", "T1"}, {"DELTASTAT", "A"}, {"RESULTS", "USR=SYSADMIN~"},
        {"GBLTMSTMP", "<time>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ALPHA"}},
       "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH AT (\"*HUB\") "
       "WHERE SITNAME = \"Disk_Low\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"N1\""},
      {"QV_Resurface with an item selects on ATOMIZE as a Unicode literal",
       status("QV_Resurface", "<name>Disk_Low</name><item>C:</item><type>sampled</type>"),
       {{"SITNAME", "Disk_Low"}, {"ORIGINNODE", ""}, {"ATOMIZE", "C:"}, {"TYPE", ""},
        {"DELTASTAT", "E"}, {"RESULTS", "USR=SYSADMIN~"}, {"LCLTMSTMP", "<time>"},
        {"GBLTMSTMP", "<time>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ALPHA"}},
       "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH AT (\"*HUB\") "
       "WHERE SITNAME = \"Disk_Low\" AND DELTASTAT = \"A\" AND ATOMIZE = N\"C:\""},
      {"QV_Reset without results and data, and without a user, uses the client address",
       status("QV_Reset", "<name>S</name><source>N</source><item>I</item>", ""),
       {{"SITNAME", "S"}, {"ORIGINNODE", "N"}, {"ATOMIZE", "I"}, {"TYPE", ""}, {"DELTASTAT", "N"},
        {"RESULTS", "USR=127.0.0.1~"}, {"LCLTMSTMP", "<time>"}, {"GBLTMSTMP", "<time>"},
        {"LOCFLAG", "  "}, {"NODE", "HUB_ALPHA"}},
       "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH AT (\"*HUB\") "
       "WHERE SITNAME = \"S\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"N\" AND ATOMIZE = N\"I\""},
      {"QV_Alert with a data text",
       status("QV_Alert", "<name>S</name><source>N</source><data>disk full</data><item>I</item>"
                          "<type>x</type>"),
       {{"SITNAME", "S"}, {"ORIGINNODE", "N"}, {"RESULTS", "USR=SYSADMIN;DATA=disk full~"},
        {"ATOMIZE", "I"}, {"TYPE", "0"}, {"DELTASTAT", "Y"}, {"LCLTMSTMP", "<time>"},
        {"GBLTMSTMP", "<time>"}, {"LOCFLAG", "  "}, {"NODE", "HUB_ALPHA"}},
       ""},
      {"QV_Reset with data pairs",
       status("QV_Reset", "<name>Disk_Low</name><source>N</source><item>I</item><data>"
                          "<Sample_Disk.Diskname>C:</Sample_Disk.Diskname><Sample_Disk.Status/>"
                          "</data>"),
       {{"SITNAME", "Disk_Low"}, {"ORIGINNODE", "N"}, {"ATOMIZE", "I"}, {"TYPE", ""},
        {"DELTASTAT", "N"},
        {"RESULTS", "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"Disk_Low\", 8);SMPDISK.DISKNAME=C:;"
                    "SMPDISK.STATUS=~"},
        {"LCLTMSTMP", "<time>"}, {"GBLTMSTMP", "<time>"}, {"LOCFLAG", "  "},
        {"NODE", "HUB_ALPHA"}},
       "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH AT (\"*HUB\") "
       "WHERE SITNAME = \"Disk_Low\" AND DELTASTAT = \"Y\" AND ORIGINNODE = \"N\" AND ATOMIZE = "
       "N\"I\""},
      {"QV_Deactivate without source",
       status("QV_Deactivate", "<name>Disk_Low</name><type>situation</type>"),
       {{"OBJNAME", "Disk_Low"}, {"OBJCLASS", "5140"}, {"NODEL", "HUB_ALPHA"},
        {"LSTUSRPRF", "SYSADMIN"}, {"OPERATION", "T"}, {"QIBCLASSID", "5625"}, {"LSTDATE", " "}},
       ""},
      {"QV_Activate of a policy with a source and a long user id",
       status("QV_Activate", "<name>P</name><source>N9</source><type>POLICY</type>",
              "<userid>ABCDEFGHIJKLMNOP</userid>"),
       {{"OBJNAME", "P"}, {"NODEL", "N9"}, {"OBJCLASS", "5130"}, {"LSTUSRPRF", "ABCDEFGHIJ"},
        {"OPERATION", "R"}, {"QIBCLASSID", "5625"}, {"LSTDATE", " "}},
       ""},
  };
  for (const auto& c : cases) {
    Completed done = complete(c.body);
    // Stops the whole test, since without a parse the remaining checks of the row mean nothing.
    // The checks below only record a failure and let the other rows run.
    ASSERT_EQ(done.parseStatus, 0) << c.what;
    EXPECT_EQ(done.status, 0) << c.what << ": " << done.fault;
    EXPECT_EQ(done.columns(), c.columns) << c.what;
    EXPECT_EQ(done.parsed.sourceSelect, c.sourceSelect) << c.what;
    // The flag and the text have to agree in both directions: a select without the flag, or the
    // flag without a select, fails the row.
    bool fromHistory = (done.parsed.requestFlags & ParsedRequest::kSourceSelect) != 0;
    EXPECT_EQ(fromHistory, !c.sourceSelect.empty()) << c.what;
    // The method bits alone decide the table: activation and deactivation write to TOBJACCL
    // without parameter markers, the other methods of this table write to TSITSTSH with them.
    bool activation = (done.parsed.methods & soap_method::kActivation) != 0;
    EXPECT_EQ(done.parsed.table, activation ? "Y6HUB.TOBJACCL" : "Y6HUB.TSITSTSH") << c.what;
    EXPECT_EQ((done.parsed.requestFlags & ParsedRequest::kParameterMarkers) != 0, !activation);
  }
}

// An expire changes two columns: GBLTMSTMP takes its text in place of the current time, and
// RESULTS gains the IUS, GTM, LTM, ATM and EXP parts.
TEST_F(MethodDefaults, AcknowledgeWithAnExpire) {
  Completed done = complete(status("QV_Acknowledge", "<name>S</name><expire>30</expire>"));
  ASSERT_EQ(done.status, 0) << done.fault;
  EXPECT_EQ(done.value("GBLTMSTMP"), "30");
  // The three times depend on the clock, so only their shape of 16 digits is checked; the order of
  // the parts and the closing tilde are exact.
  EXPECT_TRUE(std::regex_match(done.value("RESULTS"),
                               std::regex("USR=SYSADMIN;IUS=SYSADMIN;GTM=[0-9]{16};LTM=[0-9]{16};"
                                          "ATM=[0-9]{16};EXP=30~")))
      << done.value("RESULTS");
  // Its data text follows as ";TXT=".
  done = complete(status("QV_Acknowledge", "<name>S</name><data>seen</data>"));
  // Without an expire none of the time parts appear. The data text is followed by its own
  // semicolon before the tilde, unlike EXP=30, which the tilde follows directly.
  EXPECT_EQ(done.value("RESULTS"), "USR=SYSADMIN;TXT=seen;~");
}

// Every row parses and then fails in the completion. The rows pin the returned number together
// with the fault text, because the same number serves several faults: 1 covers three different
// alert attribute faults.
TEST_F(MethodDefaults, FailuresAndTheirFaults) {
  // Serves both as a situation name and as a data value; either is refused with 6 instead of being
  // shortened to fit.
  const std::string longName(120, 'n');
  // With the 200 characters of severity this makes 4200, past the 4096 of the work buffer even
  // before the fixed words of the command are added.
  const std::string longData(4000, 'd');
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string fault;
    // The part of the name that was not accepted: all of "Diskname" when there is no point, the
    // object "Nope" of Nope.Diskname, the attribute "Nope" of Sample_Disk.Nope. Empty for the
    // other faults.
    std::string detail;
  } cases[] = {
      {"a data pair without a point",
       status("QV_Reset", "<name>S</name><data><Diskname>C:</Diskname></data>"), 1,
       "Invalid alert attribute.  Must be of form object.attribute.", "Diskname"},
      {"a data pair of an unknown object",
       status("QV_Reset", "<name>S</name><data><Nope.Diskname>C:</Nope.Diskname></data>"), 1,
       "Invalid alert attribute.  Object name not found.", "Nope"},
      {"a data pair of an unknown attribute",
       status("QV_Reset", "<name>S</name><data><Sample_Disk.Nope>C:</Sample_Disk.Nope></data>"), 1,
       "Invalid alert attribute.  Attribute name not found.", "Nope"},
      {"a situation name too long for the predicate is refused, never cut",
       status("QV_Reset", "<name>" + longName + "</name><data><Sample_Disk.Diskname>C:"
                          "</Sample_Disk.Diskname></data>"),
       6, "Method default values processing error", ""},
      {"a data value too long for its piece",
       status("QV_Reset", "<name>S</name><data><Sample_Disk.Diskname>" + longName +
                          "</Sample_Disk.Diskname></data>"),
       6, "Method default values processing error", ""},
      {"an expire too long for the RESULTS text",
       status("QV_Acknowledge", "<name>S</name><expire>3" + std::string(250, '0') + "</expire>"), 6,
       "Method default values processing error", ""},
      {"texts beyond the 4096-byte work buffer",
       status("QV_WTO", "<data>" + longData + "</data><severity>" + longData.substr(0, 200) +
                        "</severity>"),
       7, "Unable to obtain memory.", ""},
      {"thresholds of an unknown object",
       status("QV_Thresholds", "<target>T</target><name>S</name><thresholdname>Nope.Pctfree"
                               "</thresholdname><thresholdvalue>5</thresholdvalue>"),
       400, "Missing or Invalid Object for key, threshold Name for QV_Thresholds method.", ""},
      {"thresholds of an unknown key",
       status("QV_Thresholds", "<target>T</target><name>S</name><keyname>Sample_Disk.Nope"
                               "</keyname><keyvalue>v</keyvalue><thresholdname>Sample_Disk."
                               "Pctfree</thresholdname><thresholdvalue>5</thresholdvalue>"),
       400, "Invalid keyname for QV_Thresholds method.", ""},
  };
  for (const auto& c : cases) {
    Completed done = complete(c.body);
    ASSERT_EQ(done.parseStatus, 0) << c.what;
    EXPECT_EQ(done.status, c.status) << c.what;
    EXPECT_EQ(done.fault, c.fault) << c.what;
    EXPECT_EQ(done.detail, c.detail) << c.what;
  }
}

TEST_F(MethodDefaults, WtoFilters) {
  struct Case {
    std::string inner;
    // The parts stand in a fixed order, severity, Category, message, whatever the order of the
    // elements; the second row sends category first. A missing part becomes one blank, and a
    // semicolon in the data passes unchanged, as a;b shows.
    std::string command;
  } cases[] = {
      {"<data>hello</data>", "message:severity= ;Category= ;message=hello"},
      {"<category>c1</category><data>a;b</data><severity>2</severity>",
       "message:severity=2;Category=c1;message=a;b"},
  };
  for (const auto& c : cases) {
    Completed done = complete(status("QV_WTO", c.inner));
    ASSERT_EQ(done.status, 0) << done.fault;
    EXPECT_EQ(done.parsed.table, "Y6HUB.CLACTLCL");
    // Must be an ASSERT: the lines below index both filters, which would be undefined on a shorter
    // vector.
    ASSERT_EQ(done.parsed.filters.size(), 2u);
    EXPECT_EQ(done.parsed.filters[0].column, "ACTSECURE");
    EXPECT_EQ(done.parsed.filters[0].op, "EQ");
    EXPECT_EQ(done.parsed.filters[0].value, "SYSADMIN");
    EXPECT_EQ(done.parsed.filters[1].column, "CLCMD");
    EXPECT_EQ(done.parsed.filters[1].value, c.command);
  }
}

// The CLCMD value of a thresholds request, read back with expat after its "thresh:" prefix.
XmlReply thresholdsDocument(const Completed& done) {
  // googletest allows ASSERT macros only in functions returning void. This one returns a reply, so
  // it records the failure and then leaves by hand before filters[1] is touched.
  EXPECT_EQ(done.parsed.filters.size(), 2u);
  if (done.parsed.filters.size() != 2u) return {};
  const std::string& value = done.parsed.filters[1].value;
  // rfind with position 0 can match only at the start, so this is a begins-with test.
  EXPECT_EQ(value.rfind("thresh:<?xml version=\"1.0\"?><overrides>", 0), 0u) << value;
  // "thresh:" has 7 characters. It must come off completely, since an XML declaration is allowed
  // only at the very start of a document.
  return parseXmlReply(value.substr(7));
}

// The first request is compared as literal text to fix the layout. The later ones are parsed
// again, because what counts there is that client text returns unchanged and adds no elements of
// its own.
TEST_F(MethodDefaults, ThresholdsDocuments) {
  // Longer than the 32 characters kept for a situation name in the document. Here the name is cut,
  // while the predicate of QV_Reset refuses one that is too long.
  const std::string forty(40, 's');
  const std::string head = "<target>T</target><thresholdname>Sample_Disk.Pctfree</thresholdname>";
  Completed done = complete(status(
      "QV_Thresholds", head + "<name>" + forty + "</name><keyname>Sample_Disk.Disk Name</keyname>"
                              "<keyvalue>C:</keyvalue><thresholdvalue>5</thresholdvalue>"
                              "<thresholddefault>9</thresholddefault>"));
  ASSERT_EQ(done.status, 0) << done.fault;
  EXPECT_EQ(done.parsed.table, "Y6HUB.CLACTRMT");
  // Attribute names are turned into column names: "Disk Name" loses its blank and becomes
  // DISKNAME, Pctfree becomes PCTFREE. The value 5 belongs to the key C:, and the default 9 gets
  // an element of its own after it.
  EXPECT_EQ(done.parsed.filters[1].value,
            "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"" + forty.substr(0, 32) +
                "\"><key column=\"DISKNAME\" value=\"C:\"><threshold column=\"PCTFREE\">5"
                "</threshold></key><default><threshold column=\"PCTFREE\">9</threshold></default>"
                "</situation></overrides>");

  // Client texts with markup characters stay text of the document.
  done = complete(status("QV_Thresholds", head + "<name>a&lt;b&amp;\"c</name>"
                                                 "<keyname>Sample_Disk.Diskname</keyname>"
                                                 "<keyvalue>\"&gt;&lt;x/&gt;</keyvalue>"
                                                 "<thresholdvalue>&lt;/threshold&gt;</thresholdvalue>"));
  ASSERT_EQ(done.status, 0) << done.fault;
  XmlReply document = thresholdsDocument(done);
  ASSERT_TRUE(document.wellFormed) << document.error << " " << done.parsed.filters[1].value;
  EXPECT_EQ(document.first("situation")->attributes.at("name"), "a<b&\"c");
  EXPECT_EQ(document.first("key")->attributes.at("value"), "\"><x/>");
  // Written without escaping, this value would close the threshold element early. Exactly one text
  // must come back, equal to what the client sent.
  EXPECT_EQ(document.texts("threshold"), std::vector<std::string>{"</threshold>"});
  EXPECT_EQ(document.count("default"), 0u);

  // Default without key; neither.
  done = complete(status("QV_Thresholds", head + "<name>S</name><thresholdvalue>5</thresholdvalue>"
                                                 "<thresholddefault>&amp;</thresholddefault>"));
  document = thresholdsDocument(done);
  ASSERT_TRUE(document.wellFormed) << document.error;
  // With no key the value 5 still gets a threshold, and the default follows with its & restored by
  // the parser.
  EXPECT_EQ(document.texts("threshold"), (std::vector<std::string>{"5", "&"}));
  EXPECT_EQ(document.count("key"), 0u);

  // Overrides, taken when the element has a text: the document's own serialisation of the first
  // child, escaped.
  done = complete(status("QV_Thresholds",
                         "<target>T</target><overrides>new<situation name=\"a&amp;b\">"
                         "<threshold column=\"X\">&lt;1</threshold></situation></overrides>"));
  ASSERT_EQ(done.status, 0) << done.fault;
  EXPECT_NE(done.parsed.requestFlags & ParsedRequest::kThresholdOverrides, 0u);
  document = thresholdsDocument(done);
  ASSERT_TRUE(document.wellFormed) << document.error << " " << done.parsed.filters[1].value;
  // The name must be escaped exactly once on its way out. Unescaped, the bare & would make the
  // document malformed; escaped twice, it would read back as a&amp;b.
  EXPECT_EQ(document.first("situation")->attributes.at("name"), "a&b");
  EXPECT_EQ(document.texts("threshold"), std::vector<std::string>{"<1"});

  // An overrides element without a text of its own is not taken, whatever children it has.
  done = complete(status("QV_Thresholds", "<target>T</target><overrides>\n  <situation name=\"s\">"
                                          "<threshold column=\"X\">1</threshold></situation>\n"
                                          "</overrides>"));
  // The line breaks and blanks around the child do not count as a text. Since the overrides are
  // not taken, the request is judged as an ordinary one, and the fault below comes from its absent
  // threshold name.
  EXPECT_EQ(done.parsed.options & ParsedRequest::kOptionOverrides, 0u);
  EXPECT_EQ(done.parsed.requestFlags & ParsedRequest::kThresholdOverrides, 0u);
  EXPECT_EQ(done.fault,
            "Missing or Invalid Object for key, threshold Name for QV_Thresholds method.");
}

TEST_F(MethodDefaults, GetCompletion) {
  struct Case {
    const char* what;
    std::string inner;
    int status;
    std::string fault;
    // Names as the completion leaves them: "Disk Name" loses its blank, 12Status its leading
    // digits, and write_time keeps the client's spelling.
    std::vector<std::string> columns;
    // The parameters set for the query. NODELIST is the target if there is one, otherwise *ALL;
    // the row with an action on an unknown table gets none.
    Pairs settings;
  } cases[] = {
      {"without target every hub", "<table>SMP.SMPDISK</table>", 0, "", {},
       {{"NODELIST", "*ALL"}}},
      {"with a target no other setting", "<table>SMP.SMPDISK</table><target>N</target>", 0, "", {},
       {{"NODELIST", "N"}}},
      {"an attribute with a blank", "<object>Sample_Disk</object><attribute>Disk Name</attribute>",
       0, "", {"DiskName"}, {{"NODELIST", "*ALL"}}},
      {"an attribute beginning with digits",
       "<object>Sample_Disk</object><attribute>12Status</attribute>", 0, "", {"Status"},
       {{"NODELIST", "*ALL"}}},
      {"history passes Write_Time",
       "<object>Sample_Disk</object><attribute>write_time</attribute><history>yes</history>", 0,
       "", {"write_time"}, {{"NODELIST", "*ALL"}}},
      {"Write_Time without history", "<object>Sample_Disk</object><attribute>Write_Time</attribute>",
       400, "QV_Get attribute \"Write_Time\" Not Found.", {}, {}},
      {"an unknown object", "<object>Nope</object><attribute>X</attribute>", 400,
       "QV_Get object \"Nope\" Not Found.", {}, {}},
      {"an unknown filter column", "<table>SMP.SMPDISK</table><filter>NOPE;EQ;1</filter>", 400,
       "QV_Get filter column \"NOPE\" Not Found.", {}, {}},
      {"an unknown table with an action is left to the engine",
       "<table>SMP.NOPE</table><column>X</column><action>start</action>", 0, "", {"X"}, {}},
  };
  for (const auto& c : cases) {
    Completed done = complete("<QV_Get>" + credentials() + c.inner + "</QV_Get>");
    ASSERT_EQ(done.parseStatus, 0) << c.what;
    EXPECT_EQ(done.status, c.status) << c.what;
    EXPECT_EQ(done.fault, c.fault) << c.what;
    // A refused request is checked only by status and fault, so the empty columns and settings in
    // those rows claim nothing.
    if (c.status != 0) continue;
    EXPECT_EQ(done.parsed.columns, c.columns) << c.what;
    Pairs settings;
    for (const auto& p : done.parsed.parameters) settings.emplace_back(p.name, p.value);
    EXPECT_EQ(settings, c.settings) << c.what;
    bool all = (done.parsed.requestFlags & ParsedRequest::kAllHubs) != 0;
    // The flag must be set exactly when NODELIST is *ALL. It stays clear with a target N, and also
    // for the row that has no settings at all.
    EXPECT_EQ(all, (c.settings == Pairs{{"NODELIST", "*ALL"}})) << c.what;
  }
}

TEST_F(MethodDefaults, ParseOfTheTwoClientShapesAndTheWalk) {
  // The login shape: object by name, action start.
  Completed login = complete("<QV_Get>" + credentials() +
                             "<object>Local_System_Command</object></QV_Get>");
  EXPECT_EQ(login.status, 0);
  // The body has no action element, so start is what the parse supplies; the method bits below
  // must carry it too.
  EXPECT_EQ(login.action, "start");
  EXPECT_EQ(login.parsed.table, "Local_System_Command");
  EXPECT_NE(login.parsed.options & ParsedRequest::kOptionByObject, 0u);
  EXPECT_EQ(login.parsed.methods, soap_method::kGet | soap_method::kStart);
  EXPECT_EQ(login.parsed.userId, hub_testing::kUser);
  // Compared with 3u and not just tested for nonzero, because both low bits have to be set.
  EXPECT_EQ(login.parsed.options & 3u, 3u);
  // The subcommand shape inside an envelope: "request" is passed on the first-child walk.
  Completed sub = complete(soap_testing::envelope(
      "<request><QV_Get>" + credentials() +
      "<table>Y6HUB.UTCTIME</table><sql>SELECT 1</sql></QV_Get></request>"));
  EXPECT_EQ(sub.status, 0);
  EXPECT_EQ(sub.parsed.table, "Y6HUB.UTCTIME");
  EXPECT_TRUE(sub.parsed.hasSqlText);
  EXPECT_EQ(sub.parsed.sqlText, "SELECT 1");
  // The method element was found although an envelope and a request element surround it.
  EXPECT_NE(sub.parsed.requestFlags & ParsedRequest::kSoapMethod, 0u);
}

// The port goes at the last colon, so ::1:4321 gives ::1, and the brackets around an address go
// too. The cut comes after that: fe80::1234:5678:9abc:def0:80 loses :80 and then keeps its first
// 16 characters, ending in a colon. A text without a colon stays whole.
TEST(SoapClientAddress, TheAddressPartOfThePeerCutTo16Characters) {
  class Peer : public RecordingResponse {
   public:
    explicit Peer(std::string client) : client_(std::move(client)) {}
    // Points into client_, so it is valid only as long as this Peer exists.
    const char* getRequestClient() override { return client_.c_str(); }

   private:
    std::string client_;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:1", "127.0.0.1"},
      {"192.168.100.200:65535", "192.168.100.200"},
      {"::1:4321", "::1"},
      {"[::1]:4321", "::1"},
      {"fe80::1234:5678:9abc:def0:80", "fe80::1234:5678:"},
      {"[2001:db8::ff00:42:8329]:443", "2001:db8::ff00:4"},
      {"host", "host"},
      {"", ""},
  };
  for (const auto& [client, address] : cases) {
    Peer peer(client);
    EXPECT_EQ(soapClientAddress(&peer), address) << client;
  }
}

// Hostile situation names: the source select runs on the fixture hub with the name as one
// literal, so it selects no history row and nothing is inserted.
TEST(MethodDefaultsInjection, TheSourceSelectTakesTheNameAsOneLiteral) {
  // The suite setup of MethodDefaults does not run for this suite name, so the catalog is prepared
  // here.
  engine_testing::fixtureCatalog();
  // Declared before hub and the queries, so it is destroyed after them.
  hub_testing::FixtureHub fixture;
  WSQL_Hub hub{"HUB_ALPHA", "soap", "alpha"};
  // The names try the double quote that delimits the literal, the single quote, a second statement
  // and a trailing comment; one consists of quotes only.
  const std::string names[] = {
      "x\" OR SITNAME <> \"", "x' OR SITNAME <> '", "Disk_Low\"; DELETE FROM Y6HUB.ISITSTSH; --",
      "Disk_Low\" --", "\"\"\"", "Disk_Low' --",
  };
  // Counts all history rows with a fixed statement. It returns -1 if the query cannot be run, so a
  // failure is not mistaken for an empty table.
  auto historyRows = [&] {
    DS_SQLSelect query(&hub, "SELECT SITNAME FROM Y6HUB.ISITSTSH");
    query.setGlobalPath(true);
    int rows = 0;
    if (query.login(0) != 0 || query.create(0, nullptr) != 0 || query.open() != 0) return -1;
    while (query.fetch() == 0) ++rows;
    query.close();
    return rows;
  };
  int before = historyRows();
  // The table must hold rows for the test to prove something: on an empty one a condition that
  // matched everything would select nothing as well, and a deletion would not show.
  ASSERT_EQ(before, 3);
  for (const std::string& name : names) {
    // Escaped only for the XML layer, since the names contain quotes and <>. The parser restores
    // the raw name, so the SQL quoting is what is tested.
    std::string escaped = escapeForXml(name);
    std::string body = "<QV_Reset>" + credentials() + "<name>" + escaped + "</name><source>" +
                       escaped + "</source><item>" + escaped + "</item></QV_Reset>";
    RecordingResponse writer("POST");
    ParsedRequest parsed;
    std::string action;
    ZAF_XML tree;
    ASSERT_EQ(WSQL_ParseSoapRequest(&writer, &hub, body.data(), body.size(), &parsed, &action, &tree),
              0);
    SoapWorkBudget budget;
    ASSERT_EQ(WSQL_SetupMethodDefaults(&writer, &hub, &parsed, &budget, soap_method::kReset), 0);
    std::string literal = "\"";
    // Builds the expected literal apart from the tested code: a double quote is doubled and any
    // other character, the single quote included, is copied. The name of three quotes becomes six,
    // eight with the delimiters.
    for (char c : name) literal += c == '"' ? std::string("\"\"") : std::string(1, c);
    literal += "\"";
    // The same literal has to appear in all three places a client text reaches, with the N prefix
    // only on ATOMIZE.
    EXPECT_EQ(parsed.sourceSelect,
              "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH AT "
              "(\"*HUB\") WHERE SITNAME = " + literal + " AND DELTASTAT = \"Y\" AND ORIGINNODE = " +
                  literal + " AND ATOMIZE = N" + literal);
    SQL1_ClearStatementLog("HUB_ALPHA");
    DS_SQLSelect select(&hub, parsed.sourceSelect.c_str());
    select.setGlobalPath(true);
    ASSERT_EQ(select.login(0), 0);
    ASSERT_EQ(select.create(0, nullptr), 0) << name;
    ASSERT_EQ(select.open(), 0) << name;
    // Asks for the end of rows itself, not just a nonzero code, so an error during the fetch does
    // not pass as "nothing selected".
    EXPECT_EQ(select.fetch(), SQL1_END_OF_ROWS) << name;
    select.close();
    // Counted anew after each name, so a statement that changed the table is reported with the
    // name that caused it.
    EXPECT_EQ(historyRows(), before) << name;
  }
}

}  // namespace
