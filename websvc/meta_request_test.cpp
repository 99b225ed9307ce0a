// The meta requests over HTTP against the fixture hub: export to files and to the history
// snapshot, e-mail, redirect and execute, with their sub-requests and the files they may name.
#include "websvc/meta_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/histexport/histexport.h"
#include "platform/soapclient/testsupport/stub_http_server.h"
#include "websvc/anchor.h"
#include "websvc/meta_files.h"
#include "websvc/served_directory.h"
#include "websvc/server.h"
#include "websvc/testsupport/soap_server.h"
#include "websvc/testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace soap_testing;
using websvc_testing::TempDir;

namespace {

// Posts SOAP envelopes to a test server and judges the outcome by the reply or fault, by the files
// left in the served and spool directories, and by the statements logged for the fixture hubs. One
// server lives for a whole suite, while each test builds a fresh directory tree and points the
// process-wide settings at it: served directory, spool, snapshot directory, clock and anchor.
// TearDown has to undo those settings because they refer to the fixture's own paths and objects.
// The warehouse tests extend the same fixture with a local hub description, without which such an
// export is refused.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Files of the spool directory whose names end with `suffix`, in name order.
std::vector<fs::path> spoolFiles(const std::string& suffix) {
  std::vector<fs::path> found;
  std::error_code error;
  // With the error code form, a spool directory that was not created yields an empty list instead
  // of an exception, so a test can compare "nothing was spooled" directly.
  for (const auto& entry : fs::directory_iterator(ZAB_SpoolDirectory(), error)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first because the subtraction below is unsigned and would wrap for a
    // name shorter than the suffix.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Wall time fixed at 3 March 2008 10:11:12 UTC.
class March2008 : public zox::Clock {
 public:
  // The monotonic time stands still and sleepFor returns at once, so a deadline computed from this
  // clock does not arrive during a test.
  TimePoint now() override { return TimePoint(std::chrono::seconds(1)); }
  int64_t wallSeconds() override { return 1204539072; }
  void sleepFor(std::chrono::milliseconds) override {}
};

const std::string kUser = credentials();
// Carries no userid or password of its own: as a sub-request it runs under the credentials that
// meta() puts into the outer method. The tests look for the text 2008 between tags as proof that
// the hub's row arrived.
const std::string kYearQuery =
    "<QV_Get><table>Y6HUB.UTCTIME</table><sql>SELECT YEAR, MONTH FROM Y6HUB.UTCTIME</sql></QV_Get>";

class MetaRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // File names and snapshot times are compared as exact text. Fixing the zone to UTC makes the
    // clock's instant read as 080303 and 10:11:12 on each machine; tzset makes the C library take
    // up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    server_ = new SoapServer(clock_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The served directory lies one level below the temporary directory, so a name starting with
    // "../" would reach secret.txt, a file that exists. An escape would therefore show as leaked
    // text and not merely as a missing file.
    served_ = outside_.path() / "html";
    fs::create_directories(served_ / "sub");
    outside_.write("secret.txt", "TOPSECRET");
    // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before a request can read it.
    std::ofstream(served_ / "head.xml") << "<head/>";
    std::ofstream(served_ / "tail.xml") << "<tail/>";
    std::ofstream(served_ / "sub" / "part.xml") << "<part>inside</part>";
    // Both links stay inside the directory by name and lead out of it by target, one as a file and
    // one as a directory. A check of the name's text alone would let them pass.
    fs::create_symlink(outside_.path() / "secret.txt", served_ / "out.txt");
    fs::create_symlink(outside_.path(), served_ / "outdir");
    WSQL_Set_Directory(served_.c_str());
    fs::create_directories(outside_.path() / "snap");
    setenv("ZAF_SNAPSHOT_DIR", (outside_.path() / "snap").c_str(), 1);
    // A fatal failure here makes googletest skip the test body, yet TearDown still runs and resets
    // what was set so far.
    ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
    ZAB_SetSpoolDirectory((outside_.path() / "spool").c_str());
    WSQL_SetServerClock(&clock_);
    WSQL_SetCurrentAnchor(nullptr);
    // The hubs belong to the shared server, so their logs would otherwise still hold the
    // statements of earlier tests and spoil the exact counts below.
    for (const char* hub : {"HUB_ALPHA", "HUB_GUARD"}) SQL1_ClearStatementLog(hub);
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed. WarehouseExport installs a pointer to its
    // own anchor_ member, which must not stay current after the test object is gone.
    WSQL_SetCurrentAnchor(nullptr);
    WSQL_SetServerClock(nullptr);
    ZAB_SetSpoolDirectory(nullptr);
    unsetenv("ZAF_SNAPSHOT_DIR");
    unsetenv("ZAF_REDIRECT_ENDPOINTS");
    WSQL_Set_Directory("HTML");
  }

  // A meta method with the fixture user's credentials around `inner`, in an envelope.
  SoapReply meta(const std::string& method, const std::string& inner, size_t hub = kAlpha) {
    return server_->post(envelope("<" + method + ">" + kUser + inner + "</" + method + ">"), hub);
  }
  // The same spelling serves as the endpoint attribute and as the entry in ZAF_REDIRECT_ENDPOINTS,
  // so a listed endpoint matches the requested one exactly.
  std::string endpoint(size_t hub) const {
    return "http://127.0.0.1:" + std::to_string(server_->hubs().port(hub)) + "/soap";
  }

  static inline March2008 clock_;
  // WarehouseExport inherits this pointer and the suite functions. Suites run one after another,
  // so each creates its own server here and deletes it, and the null left behind marks the gap
  // between them.
  static inline SoapServer* server_ = nullptr;
  TempDir outside_;
  fs::path served_;
};

// The variable between dollar signs is replaced from the server clock: rep$yymmdd$.xml becomes
// rep080303.xml. The reply must contain the same bytes that went into the file.
TEST_F(MetaRequests, ExportWritesTheDatedFileInTheServedDirectory) {
  SoapReply reply = meta("QV_Export", "<filename>rep$yymmdd$.xml</filename><request>" +
                                          kYearQuery + "</request>");
  ASSERT_TRUE(reply.success()) << reply.body;
  std::string written = slurp(served_ / "rep080303.xml");
  EXPECT_NE(written.find(">2008<"), std::string::npos) << written;
  EXPECT_NE(reply.body.find(written), std::string::npos);

  // A path longer than the old fixed room of 260 characters.
  const std::string longName = std::string(240, 'n') + ".xml";
  // The name has 240 + 4 = 244 characters, which is under the usual limit of 255 for one name, so
  // only the whole path is long. The request has no sub-request, and the export still succeeds and
  // creates its file.
  ASSERT_GT((served_ / longName).string().size(), 260u);
  EXPECT_TRUE(meta("QV_Export", "<filename>" + longName + "</filename>").success());
  EXPECT_TRUE(fs::exists(served_ / longName));
}

TEST_F(MetaRequests, ExportRefusesNamesThatLeaveTheServedDirectory) {
  // The names climb directly, start at the root, use a drive letter or a backslash, pass through
  // the linked directory, or climb after first going down into sub.
  for (const char* name : {"../x.xml", "/etc/x.xml", "C:\\x.xml", "dir\\x.xml", "outdir/x.xml",
                           "sub/../../x.xml"}) {
    SoapReply reply = meta("QV_Export", std::string("<filename>") + name + "</filename>");
    EXPECT_EQ(reply.fault(), "Unable to open file.") << name << reply.body;
  }
  // A fifo in the directory would hold the request thread until a reader came.
  ASSERT_EQ(::mkfifo((served_ / "pipe.xml").c_str(), 0600), 0);
  EXPECT_EQ(meta("QV_Export", "<filename>pipe.xml</filename>").fault(), "Unable to open file.");
  // Three of the names, the plain climb, the one through outdir and the one through sub, would all
  // end at this one path.
  EXPECT_FALSE(fs::exists(outside_.path() / "x.xml"));
  EXPECT_FALSE(fs::exists("/etc/x.xml"));
  // On a POSIX system the backslash is an ordinary character, so an accepted name would have
  // created a file literally called C:\x.xml in the served directory.
  EXPECT_FALSE(fs::exists(served_ / "C:\\x.xml"));
}

// An export is not a way to change the server: the hub list file (which changes only through
// addhub and delhub), its backup and temporary files, and the kinds of file the server serves as
// pages of its own are refused, whether they exist or not.
TEST_F(MetaRequests, ExportNeverWritesTheServersOwnFiles) {
  const std::string hubs =
      "<ENTERPRISE><HUB><VHX_Name>ip:a</VHX_Name><Alias>A</Alias></HUB></ENTERPRISE>";
  std::ofstream(served_ / "zafxhubs.xml") << hubs;
  std::ofstream(served_ / "_zafxhubs.xml~") << hubs;
  std::ofstream(served_ / "zafhsoap.htm") << "<html>own page</html>";
  // This link has a harmless name and stays within the served directory, so it can only be refused
  // by looking at the file it resolves to.
  fs::create_symlink(served_ / "zafxhubs.xml", served_ / "hubs-link.xml");
  // Maps each path to its content. The recursive walk does not descend into linked directories, so
  // outdir is left out, but a link to a regular file counts as one and is read through its target.
  const auto before = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(served_)) {
      if (entry.is_regular_file()) files[entry.path().string()] = slurp(entry.path());
    }
    return files;
  }();
  // Only four of these names exist beforehand; the others would be new files. The upper-case
  // ending and the file under sub show that neither letter case nor a subdirectory gets round the
  // refusal.
  for (const char* name :
       {"zafxhubs.xml", "_zafxhubs.xml~", "_zafxhubs.xml.Ab12Cd", "hubs-link.xml", "zafhsoap.htm",
        "planted.htm", "sub/planted.HTML", "look.css", "view.xsl", "ui.xul", "service.wsdl"}) {
    SoapReply reply = meta("QV_Export", std::string("<filename>") + name +
                                            "</filename><request><insert><ENTERPRISE><script>x"
                                            "</script></ENTERPRISE></insert></request>");
    EXPECT_EQ(reply.fault(), "Unable to open file.") << name << reply.body;
  }
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(served_)) {
    if (entry.is_regular_file()) after[entry.path().string()] = slurp(entry.path());
  }
  // Comparing the whole tree catches an overwritten file and a newly created one alike, including
  // a temporary file left under an unexpected name.
  EXPECT_EQ(after, before);
}

// The export's file is written whole once every sub-request succeeded: a failed export leaves the
// previous file as it was (never empty or half written) and no temporary file behind.
TEST_F(MetaRequests, AFailedExportLeavesThePreviousFile) {
  std::ofstream(served_ / "keep.xml") << "<previous/>";
  // The first sub-request succeeds and the second names an unknown hub, so output already exists
  // when the export fails. Writing the file piece by piece would have damaged keep.xml by then.
  SoapReply failed = meta("QV_Export", "<filename>keep.xml</filename><request>" + kYearQuery +
                                           "</request><request><QV_Get><hub>nosuch</hub><table>"
                                           "Y6HUB.UTCTIME</table></QV_Get></request>");
  EXPECT_EQ(failed.fault(), "Invalid Hub Alias.") << failed.body;
  EXPECT_EQ(slurp(served_ / "keep.xml"), "<previous/>");
  SoapReply unreadable = meta("QV_Export", "<filename>fresh.xml</filename><request><execute>"
                                               "missing.xml</execute></request>");
  EXPECT_EQ(unreadable.fault(), "Unable to open or read execute file.") << unreadable.body;
  EXPECT_FALSE(fs::exists(served_ / "fresh.xml"));

  SoapReply good = meta("QV_Export", "<filename>keep.xml</filename><request>" + kYearQuery +
                                         "</request>");
  ASSERT_TRUE(good.success()) << good.body;
  EXPECT_NE(slurp(served_ / "keep.xml").find(">2008<"), std::string::npos);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(served_)) names.insert(entry.path().filename());
  // The full list of names must match: fresh.xml from the failed export and any temporary file
  // would appear here as extra entries.
  EXPECT_EQ(names, (std::set<std::string>{"head.xml", "tail.xml", "sub", "out.txt", "outdir",
                                          "keep.xml"}));
}

// A QV_Get sub-request naming a handle resumes as a SOAP request does: a kept request takes the
// new values; a handle of no request starts a new request with the parsed values.
TEST_F(MetaRequests, AQueryByHandleResumesAsASoapRequestDoes) {
  auto disks = [](const std::string& attributes, const std::string& disk) {
    return "<QV_Get" + attributes + ">" + kUser + "<table>SMP.SMPDISK</table><column>DISKNAME"
           "</column><filter>DISKNAME;EQ;" + disk + "</filter></QV_Get>";
  };
  // Asking for persistence makes the server keep the request and return its handle as an attribute
  // of the TABLE element. The at() call below throws, and so fails the test, if the handle is
  // absent.
  SoapReply kept = server_->post(envelope(disks(" persist=\"yes\"", "C:")));
  ASSERT_TRUE(kept.success()) << kept.body;
  const XmlElement* table = kept.xml.first("TABLE");
  ASSERT_NE(table, nullptr);
  const std::string handle = table->attributes.at("handle");

  SoapReply resumed = meta("QV_Export", "<filename>resumed.xml</filename><request>" +
                                            disks(" handle=\"" + handle + "\"", "D:") +
                                            "</request>");
  ASSERT_TRUE(resumed.success()) << resumed.body;
  // The kept request filtered on C:, so a single row for D: shows that the handle was resumed with
  // the new filter value and not with the stored one.
  EXPECT_EQ(resumed.xml.texts("Diskname"), std::vector<std::string>{"D:"}) << resumed.body;

  SoapReply unknown = meta("QV_Export", "<filename>unknown.xml</filename><request>" +
                                            disks(" handle=\"123456789\"", "E:") + "</request>");
  ASSERT_TRUE(unknown.success()) << unknown.body;
  EXPECT_EQ(unknown.xml.texts("Diskname"), std::vector<std::string>{"E:"}) << unknown.body;
}

TEST_F(MetaRequests, ExportWithoutTargetFailsAfterItsSubRequestsRan) {
  SoapReply reply = meta("QV_Export", "<request>" + kYearQuery + "</request>");
  EXPECT_EQ(reply.fault(), "Unable to start request (6)") << reply.body;
  // The statement was logged once although the export failed, which pins the order: sub-requests
  // run first and the missing target is reported afterwards. E-mail behaves the other way round,
  // as its test shows.
  EXPECT_EQ(statementsWith("HUB_ALPHA", "FROM Y6HUB.UTCTIME").size(), 1u);
}

TEST_F(MetaRequests, ExportWithABadDateVariableIsRefused) {
  SoapReply reply = meta("QV_Export", "<filename>rep$ddmm$.xml</filename>");
  EXPECT_EQ(reply.fault(), "Invalid export filename date/time stamp variable.") << reply.body;
}

TEST_F(MetaRequests, WarehouseNeedsTheLocalHubDescription) {
  // The service has no start record; "test" has one without a description.
  WSQL_Anchor testMode;
  testMode.hasParameters = true;
  testMode.parm0 = "test";
  // Runs once with no anchor at all and once with an anchor that has a start parameter but no
  // localHub. Both must fail alike and leave neither an argument file nor a snapshot record.
  for (WSQL_Anchor* anchor : {static_cast<WSQL_Anchor*>(nullptr), &testMode}) {
    WSQL_SetCurrentAnchor(anchor);
    SoapReply reply = meta("QV_Export", "<warehouse/><request>" + kYearQuery + "</request>");
    EXPECT_EQ(reply.fault(), "Error attempting to export to Data Warehouse.") << reply.body;
  }
  WSQL_SetCurrentAnchor(nullptr);
  EXPECT_TRUE(spoolFiles(".args").empty());
  EXPECT_FALSE(fs::exists(snapshotRecordPath()));
}

// Supplies what the warehouse target needs: an anchor whose localHub points to a description. Both
// are members, so they outlive the request and are detached by the inherited TearDown. The base
// SetUp has to run first because it resets the current anchor to null.
class WarehouseExport : public MetaRequests {
 protected:
  void SetUp() override {
    MetaRequests::SetUp();
    // An alias of no hub of the fixture: the hubs keep their own server paths.
    description_.alias = "LOCALHUB";
    description_.nodeNames = {"Primary:NODE1:NT", "NODE2"};
    anchor_.localHub = &description_;
    anchor_.flags = WSQL_Anchor::kHosted;
    anchor_.parm0 = "START";
    WSQL_SetCurrentAnchor(&anchor_);
  }
  WSQL_LocalHubDescription description_;
  WSQL_Anchor anchor_;
};

TEST_F(WarehouseExport, HandsAWholeSnapshotToTheHistoryExport) {
  SoapReply reply = meta("QV_Export", "<warehouse/><request>" + kYearQuery + "</request>");
  ASSERT_TRUE(reply.success()) << reply.body;
  auto args = spoolFiles(".args");
  ASSERT_EQ(args.size(), 1u);
  std::string recorded = slurp(args[0]);
  EXPECT_NE(recorded.find("LOCALHUB"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("Primary:NODE1:NT"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("NODE2"), std::string::npos) << recorded;

  auto headers = spoolFiles("zafsnap.hdr");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(slurp(headers[0]), kSnapshotMetaLine);
  // The suffix does not match the header file found above, since that name ends in .hdr, so only
  // data records are counted here.
  auto records = spoolFiles(".zafsnap");
  ASSERT_EQ(records.size(), 1u);
  std::string record = slurp(records[0]);
  // A record is 16 bytes of user id, 16 bytes of time and 32000 bytes of data, which makes 32032
  // whatever the length of the XML.
  ASSERT_EQ(record.size(), 32032u);
  // The explicit length keeps the eight zero bytes that pad the user id; without it the literal
  // would end after SYSADMIN.
  EXPECT_EQ(record.substr(0, 16), std::string("SYSADMIN\0\0\0\0\0\0\0\0", 16));
  // The clock's instant as digits: 108 for the year 2008 counted from 1900, then 0303 for month
  // and day, 101112 for the time and three zeros.
  EXPECT_EQ(record.substr(16, 16), "1080303101112000");
  std::string data = record.substr(32);
  // The data field is filled up with blanks, so the text ends at the last character that is not
  // one. The trimmed text must rebuild the identical record and also appear in the reply.
  size_t end = data.find_last_not_of(' ');
  ASSERT_NE(end, std::string::npos);
  data.resize(end + 1);
  EXPECT_NE(data.find(">2008<"), std::string::npos) << data;
  EXPECT_EQ(record, buildSnapshotRecord(snapshotUserIdField("SYSADMIN"), clock_.wallSeconds(),
                                        data));
  EXPECT_NE(reply.body.find(data), std::string::npos);
}

TEST_F(WarehouseExport, TwoExportsAtOnceLeaveTwoWholeSnapshots) {
  // Each export carries its own request id, which ends up in the wrapping XML element and tells
  // later whose data a record holds. The captured fixture stays valid because both threads are
  // joined within the test.
  auto exportWithId = [&](const std::string& id) {
    meta("QV_Export", "<warehouse/><request id=\"" + id + "\">" + kYearQuery + "</request>");
  };
  std::thread first(exportWithId, "first");
  std::thread second(exportWithId, "second");
  first.join();
  second.join();
  auto records = spoolFiles(".zafsnap");
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> ids;
  for (const auto& path : records) {
    std::string record = slurp(path);
    // Two records of full size, each with a closing tag, and both ids found among them show that
    // neither export overwrote or mixed into the other's file.
    ASSERT_EQ(record.size(), 32032u);
    for (const char* id : {"first", "second"}) {
      if (record.find(std::string("<XML ID=\"") + id + "\">") != std::string::npos) ids.insert(id);
    }
    EXPECT_NE(record.find("</XML>"), std::string::npos);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"first", "second"}));
}

TEST_F(MetaRequests, PrefixSuffixAndAttachedFilesComeOnlyFromTheServedDirectory) {
  SoapReply inside =
      meta("QV_Export", "<filename>out.xml</filename><prefix>head.xml</prefix>"
                        "<suffix>tail.xml</suffix><request><attach>sub/part.xml</attach></request>");
  ASSERT_TRUE(inside.success()) << inside.body;
  // The file is prefix, sub-request output and suffix in that order, with nothing between them. No
  // XML wrapper appears because the request has no id.
  EXPECT_EQ(slurp(served_ / "out.xml"), "<head/><part>inside</part><tail/>");

  const std::string secret = (outside_.path() / "secret.txt").string();
  // Four routes to the same secret: climbing, the absolute path, the linked file and the linked
  // directory.
  for (const std::string& name : {std::string("../secret.txt"), secret, std::string("out.txt"),
                                  std::string("outdir/secret.txt")}) {
    SoapReply outside = meta("QV_Export", "<filename>leak.xml</filename><prefix>" + name +
                                              "</prefix><suffix>" + name +
                                              "</suffix><request><attach>" + name +
                                              "</attach></request>");
    ASSERT_TRUE(outside.success()) << name << outside.body;
    EXPECT_EQ(outside.body.find("TOPSECRET"), std::string::npos) << name;
    // The export still succeeds. A refused prefix or suffix adds nothing, while a refused
    // attachment leaves an error element in its place, so this text is the entire file.
    EXPECT_EQ(slurp(served_ / "leak.xml"), "\n<error>Unable to attach file</error>\n") << name;
  }
}

TEST_F(MetaRequests, InsertedXmlComesBackWellFormed) {
  SoapReply reply =
      meta("QV_Export", "<filename>ins.xml</filename><request id=\"a1\"><insert><note kind=\"&lt;&quot;\">"
                        "a &lt;&amp; b</note></insert></request><request><insert><plain/></insert>"
                        "</request>");
  ASSERT_TRUE(reply.success()) << reply.body;
  EXPECT_TRUE(reply.xml.wellFormed) << reply.body;
  EXPECT_EQ(reply.xml.texts("note"), std::vector<std::string>{"a <& b"});
  const XmlElement* wrapper = reply.xml.first("XML");
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->attributes.at("ID"), "a1");
  // Only the first request has an id, so only its output is wrapped; the second element follows
  // directly after the closing tag.
  EXPECT_EQ(reply.xml.count("XML"), 1u);
  std::string written = slurp(served_ / "ins.xml");
  EXPECT_EQ(written.rfind("<XML ID=\"a1\"><note", 0), 0u) << written;
  EXPECT_NE(written.find("</note></XML><plain"), std::string::npos) << written;
}

TEST_F(MetaRequests, AnUnknownHubAliasFailsOnlyItsOwnSubRequest) {
  // Three sub-requests: one with an unknown hub, one with an unknown element and one that is
  // valid. The two SQL texts differ so that the log tells which query ran.
  SoapReply reply = meta(
      "QV_Export",
      "<filename>two.xml</filename><request><QV_Get><hub>nosuch</hub><table>Y6HUB.UTCTIME</table>"
      "<sql>SELECT YEAR FROM Y6HUB.UTCTIME</sql></QV_Get></request><request><bogus/></request>"
      "<request id=\"next\">" + kYearQuery + "</request>");
  EXPECT_EQ(reply.fault(), "Invalid Hub Alias.") << reply.body;
  // The last sub-request ran in spite of the earlier failures, although the reply as a whole
  // reports the first one as its fault.
  EXPECT_EQ(statementsWith("HUB_ALPHA", "SELECT YEAR, MONTH FROM Y6HUB.UTCTIME").size(), 1u);
  EXPECT_TRUE(statementsWith("HUB_ALPHA", "SELECT YEAR FROM Y6HUB.UTCTIME").empty());
}

TEST_F(MetaRequests, AStylesheetAddsTheFailureNoteAndLeavesTheBody) {
  SoapReply reply = meta("QV_Export", "<filename>styled.xml</filename><stylesheet>s.xsl</stylesheet>"
                                      "<request><insert><body>b</body></insert></request>");
  ASSERT_TRUE(reply.success()) << reply.body;
  EXPECT_NE(reply.body.find("<body>b</body><transform>FAILED</transform>"), std::string::npos)
      << reply.body;
  // The failure note belongs to the reply only; the file keeps the output as the sub-request made
  // it.
  EXPECT_EQ(slurp(served_ / "styled.xml"), "<body>b</body>");

  SoapReply plain = meta("QV_Export", "<filename>plain.xml</filename>"
                                      "<request><insert><body>b</body></insert></request>");
  ASSERT_TRUE(plain.success()) << plain.body;
  EXPECT_EQ(plain.body.find("transform"), std::string::npos);
}

TEST_F(MetaRequests, RedirectGoesOnlyToListedEndpoints) {
  const std::string inner = envelope("<QV_Get>" + kUser +
                                     "<table>Y6HUB.UTCTIME</table><sql>SELECT YEAR, MONTH FROM "
                                     "Y6HUB.UTCTIME</sql></QV_Get>");
  const std::string request = "<request endpoint=\"" + endpoint(kGuard) + "\">" + inner + "</request>";

  // No endpoints are listed at this point, so the redirect is refused, and the empty log of the
  // target hub shows that nothing was sent.
  SoapReply refused = meta("QV_Redirect", request);
  EXPECT_EQ(refused.fault(), "Unable to redirect SOAP request.") << refused.body;
  EXPECT_TRUE(statementsWith("HUB_GUARD", "FROM Y6HUB.UTCTIME").empty());

  // The list is separated by blanks. It is set while the server is already running, so the
  // redirect has to read it at request time.
  setenv("ZAF_REDIRECT_ENDPOINTS", (endpoint(kAlpha) + " " + endpoint(kGuard)).c_str(), 1);
  SoapReply routed = meta("QV_Redirect", request);
  ASSERT_TRUE(routed.success()) << routed.body;
  EXPECT_EQ(routed.xml.texts("Year"), std::vector<std::string>{"2008"}) << routed.body;
  // One envelope means that the body of the remote reply was lifted out of its own envelope and
  // placed into this one, not nested whole.
  EXPECT_EQ(routed.xml.count("SOAP-ENV:Envelope"), 1u) << routed.body;
  EXPECT_EQ(statementsWith("HUB_GUARD", "FROM Y6HUB.UTCTIME").size(), 1u);

  SoapReply noEndpoint = meta("QV_Redirect", "<request>" + inner + "</request>");
  EXPECT_EQ(noEndpoint.fault(), "No endpoint attribute specified for QV_Redirect request.");
  SoapReply noEnvelope =
      meta("QV_Redirect", "<request endpoint=\"" + endpoint(kGuard) + "\"><x/></request>");
  EXPECT_EQ(noEnvelope.fault(),
            "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.");
}

TEST_F(MetaRequests, ARedirectReplyWithoutBodyIsPassedOnWhole) {
  // This stub answers without a SOAP body, so there is nothing to lift out and the whole text goes
  // into the export, wrapped because the request has an id.
  StubHttpServer other([](const StubRequest&) { return StubReply{200, "<plain>reply</plain>"}; });
  const std::string url = "http://127.0.0.1:" + std::to_string(other.port()) + "/soap";
  setenv("ZAF_REDIRECT_ENDPOINTS", url.c_str(), 1);
  SoapReply reply = meta("QV_Export", "<filename>r.xml</filename><request id=\"r\"><QV_Redirect "
                                      "endpoint=\"" + url + "\">" + envelope("<ping/>") +
                                          "</QV_Redirect></request>");
  ASSERT_TRUE(reply.success()) << reply.body;
  EXPECT_EQ(slurp(served_ / "r.xml"), "<XML ID=\"r\"><plain>reply</plain></XML>");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_NE(other.requests()[0].body.find("<ping"), std::string::npos);
}

TEST_F(MetaRequests, EMailSpoolsOneMessageWithTheEscapedMessageText) {
  SoapReply reply = meta("QV_EMail", "<server>mail.example</server><sender>me@example</sender>"
                                     "<receiver>you@example</receiver><subject>Report</subject>"
                                     "<message>a&lt;b&amp;c</message><request>" + kYearQuery +
                                         "</request>");
  ASSERT_TRUE(reply.success()) << reply.body;
  auto mails = spoolFiles(".mail");
  ASSERT_EQ(mails.size(), 1u);
  std::string mail = slurp(mails[0]);
  EXPECT_NE(mail.find("To: you@example"), std::string::npos) << mail;
  // The message is decoded when the request is parsed and escaped again for the spooled mail, so
  // the markup characters in it cannot open an element there.
  EXPECT_NE(mail.find("<MESSAGE>a&lt;b&amp;c</MESSAGE>\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find(">2008<"), std::string::npos) << mail;
}

TEST_F(MetaRequests, EMailWithoutAddressesReportsTheServerFirst) {
  // The method name is spelled with a small m here and is still recognised. The missing server is
  // reported before any sub-request runs, hence the empty statement log.
  SoapReply reply = meta("QV_Email", "<request>" + kYearQuery + "</request>");
  EXPECT_EQ(reply.fault(), "Email server name/address missing.") << reply.body;
  EXPECT_TRUE(statementsWith("HUB_ALPHA", "FROM Y6HUB.UTCTIME").empty());
  EXPECT_TRUE(spoolFiles(".mail").empty());
}

TEST_F(MetaRequests, ExecuteRunsAStoredRequestAndStopsAtTheDepthLimit) {
  std::ofstream(served_ / "stored.xml") << envelope("<QV_Get>" + kUser +
                                                    "<table>Y6HUB.UTCTIME</table><sql>SELECT "
                                                    "YEAR, MONTH FROM Y6HUB.UTCTIME</sql></QV_Get>");
  SoapReply reply = meta("QV_Execute", "<filename>stored.xml</filename>");
  ASSERT_TRUE(reply.success()) << reply.body;
  EXPECT_EQ(reply.xml.texts("Year"), std::vector<std::string>{"2008"}) << reply.body;

  // The stored file executes itself, so without a depth limit this request would not end.
  std::ofstream(served_ / "loop.xml")
      << envelope("<QV_Execute>" + kUser + "<filename>loop.xml</filename></QV_Execute>");
  SoapReply loop = meta("QV_Execute", "<filename>loop.xml</filename>");
  EXPECT_EQ(loop.fault(), "Execute requests nested too deeply.") << loop.body;

  std::ofstream(served_ / "text.txt") << "not xml at all";
  EXPECT_EQ(meta("QV_Execute", "<filename>text.txt</filename>").fault(), "XML parse error");
  EXPECT_EQ(meta("QV_Execute", "<filename>../secret.txt</filename>").fault(),
            "Unable to open or read execute file.");
  EXPECT_EQ(meta("QV_Execute", "").fault(), "Execute filename tag missing.");

  // As a sub-request, the element's own text names the file.
  SoapReply sub = meta("QV_Export", "<filename>ex.xml</filename><request><execute>stored.xml"
                                    "</execute></request>");
  ASSERT_TRUE(sub.success()) << sub.body;
  EXPECT_NE(slurp(served_ / "ex.xml").find(">2008<"), std::string::npos);
}

// Executed files that each execute others multiply: one POST must not run an unbounded number
// of sub-requests.
TEST_F(MetaRequests, SubRequestsOfOneRequestAreBoundedAcrossExecutedFiles) {
  // Builds an envelope whose export executes one file `width` times, so each level multiplies the
  // one below it.
  auto fanOut = [](const std::string& name, int width) {
    std::string requests;
    for (int i = 0; i < width; ++i) requests += "<request><execute>" + name + "</execute></request>";
    return envelope("<QV_Export>" + kUser + "<filename>fan.xml</filename>" + requests +
                    "</QV_Export>");
  };
  std::ofstream(served_ / "leaf.xml") << envelope("<QV_Get>" + kUser +
                                                  "<table>Y6HUB.UTCTIME</table><sql>SELECT "
                                                  "YEAR, MONTH FROM Y6HUB.UTCTIME</sql></QV_Get>");
  std::ofstream(served_ / "middle.xml") << fanOut("leaf.xml", 20);
  std::ofstream(served_ / "top.xml") << fanOut("middle.xml", 20);
  // Unbounded, this would be 1 request for top.xml, 20 for middle.xml and 20 * 20 = 400 for
  // leaf.xml, 421 in all from a single POST.
  SoapReply reply = meta("QV_Export", "<filename>all.xml</filename>"
                                      "<request><execute>top.xml</execute></request>");
  EXPECT_EQ(reply.fault(), "Too many sub-requests.") << reply.body.substr(0, 400);
  size_t ran = statementsWith("HUB_ALPHA", "SELECT YEAR, MONTH FROM Y6HUB.UTCTIME").size();
  // Some queries ran and fewer than the limit did, so the count is kept while executing and is
  // shared by the nested files instead of starting afresh in each.
  EXPECT_GT(ran, 0u);
  EXPECT_LT(ran, static_cast<size_t>(kMaxMetaSubRequests));
}

// Attached files of at most kMaxMetaFileSize each must not grow one reply without end.
TEST_F(MetaRequests, TheOutputOfOneRequestIsBounded) {
  std::ofstream(served_ / "big.xml") << std::string(kMaxMetaFileSize, 'x');
  std::string requests;
  // The division rounds down, so one more copy already passes the limit and the second adds a
  // margin. With a limit of 10 and files of 3, it would be 3 + 2 = 5 copies, or 15.
  for (size_t i = 0; i < WSQL_MaxReplySize() / kMaxMetaFileSize + 2; ++i) {
    requests += "<request><attach>big.xml</attach></request>";
  }
  SoapReply reply = meta("QV_Export", "<filename>big-out.xml</filename>" + requests);
  EXPECT_EQ(reply.fault(), "Reply larger than " + std::to_string(WSQL_MaxReplySize()) + " bytes.")
      << reply.body.substr(0, 400);
  EXPECT_FALSE(fs::exists(served_ / "big-out.xml")) << "a failed export writes nothing";

  SoapReply fits = meta("QV_Export", "<filename>one.xml</filename>"
                                     "<request><attach>big.xml</attach></request>");
  ASSERT_TRUE(fits.success()) << fits.body.substr(0, 400);
  // The size limit for one file is inclusive: a file of exactly kMaxMetaFileSize is attached in
  // full.
  EXPECT_EQ(fs::file_size(served_ / "one.xml"), kMaxMetaFileSize);
}

TEST_F(MetaRequests, NeedCredentialsWithUpdateRights) {
  SoapReply bare = server_->post(envelope("<QV_Export><filename>n.xml</filename></QV_Export>"));
  EXPECT_EQ(bare.fault(), "Missing Userid or Password for VHX validation.") << bare.body;
  EXPECT_FALSE(fs::exists(served_ / "n.xml"));

  WSQL_Hub& guard = server_->hubs().hub(kGuard);
  // The fixture user may update and OPERATOR may only query, which separates a valid login from
  // the right to run a meta request. A wrong password gets the same fault text as missing rights.
  guard.setUpdateUsers(std::vector<std::string>{hub_testing::kUser});
  guard.setQueryUsers(std::vector<std::string>{"OPERATOR"});
  SoapReply reader = server_->post(
      envelope("<QV_Export><userid>OPERATOR</userid><password>op-secret</password>"
               "<filename>n.xml</filename></QV_Export>"),
      kGuard);
  EXPECT_EQ(reader.fault(), "Hub User Access List Validation Failed.") << reader.body;
  SoapReply wrong = server_->post(
      envelope("<QV_Export><userid>SYSADMIN</userid><password>wrong</password>"
               "<filename>n.xml</filename></QV_Export>"),
      kGuard);
  EXPECT_EQ(wrong.fault(), "Hub User Access List Validation Failed.") << wrong.body;
  EXPECT_TRUE(meta("QV_Export", "<filename>n.xml</filename>", kGuard).success());
  // The hub is shared by the suite, so the lists must be lifted again. The checks above are
  // non-fatal, which means this line is reached even when one of them fails.
  guard.setUpdateUsers(std::nullopt);
  guard.setQueryUsers(std::nullopt);
  EXPECT_TRUE(fs::exists(served_ / "n.xml"));
}

}  // namespace
