/*
 * Runs the hub list file's code against a scratch served directory: reading the file into hubs,
 * building the list of a server start, and the two rewrites that add and remove hubs. The reading
 * tests write XML text, run the reader and turn the hubs into plain values, so that whole results
 * compare at once. The rewriting tests also need a current hub list and open additions, because an
 * added hub gets a real listener thread. The served directory, the environment variables, the
 * current anchor and the hub list live outside the fixtures, so SetUp puts them into a known state
 * before each test.
 */
#include "websvc/hub_file.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/xml_dom.h"
#include "framework/base/linked_list.h"
#include "platform/datahub/datahub.h"
#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/trace/trace_capture.h"
#include "websvc/anchor.h"
#include "websvc/hub.h"
#include "websvc/hub_list.h"
#include "websvc/listeners.h"
#include "websvc/served_directory.h"
#include "websvc/testsupport/temp_dir.h"

namespace {

using websvc_testing::TempDir;
using Users = std::optional<std::vector<std::string>>;

// What a test compares of a hub, copied out so that it outlives the hub. An access list that was
// not given is nullopt, which is not equal to a list that was given and is empty.
struct HubSeen {
  std::string name, serviceName, alias;
  Users query, update;
  bool operator==(const HubSeen&) const = default;
};

// Takes over the list and its hubs: the list has no deleter, so each hub is deleted here and then
// the list itself. A null list gives an empty vector, so callers can't tell "no list" from "no
// hubs" in the result.
std::vector<HubSeen> takeHubs(LinkedList* list) {
  std::vector<HubSeen> seen;
  if (list == nullptr) return seen;
  while (auto* hub = static_cast<WSQL_Hub*>(list->RemoveFirst())) {
    seen.push_back({hub->getName(), hub->getServiceName(), hub->getAlias(), hub->getQueryUsers(),
                    hub->getUpdateUsers()});
    delete hub;
  }
  delete list;
  return seen;
}

// A file that can't be opened reads as empty text, without a failure of its own; a comparison with
// the expected text has to reveal it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HubFileTest : public ::testing::Test {
 protected:
  // Some tests set these variables with setenv and leave them set, so they are cleared here before
  // the next test rather than in TearDown. Without that, a leftover ZAF_HUB_FILE would point the
  // code at another file name.
  void SetUp() override {
    WSQL_Set_Directory((dir_.path() / "HTML").c_str());
    std::filesystem::create_directories(dir_.path() / "HTML");
    ::unsetenv("ZAF_HUB_FILE");
    ::unsetenv("ZOB_GLBSITES");
    ::unsetenv("ZAF_TASK_NAME");
    WSQL_SetCurrentAnchor(nullptr);
  }
  void TearDown() override { WSQL_Set_Directory("HTML"); }

  // Writes `text` over the hub list file before parsing it, so a call replaces what the file held.
  // Calling it with hubFile() is harmless, as the text is read first and the same text written
  // back. WSQL_process_hub_file does not close the stream; that stays with the caller.
  std::vector<HubSeen> readHubs(const std::string& text, WSQL_Anchor* anchor = nullptr) {
    auto path = dir_.write("HTML/zafxhubs.xml", text);
    FILE* file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr);
    LinkedList* list = WSQL_process_hub_file(anchor, file);
    std::fclose(file);
    return takeHubs(list);
  }
  std::string hubFile() { return readFile(dir_.path() / "HTML/zafxhubs.xml"); }

  TempDir dir_;
};

TEST_F(HubFileTest, FilesGiveHubs) {
  struct Case {
    const char* what;
    const char* file;
    std::vector<HubSeen> hubs;
  };
  // In the expected hubs, {} for an access list means that none was set. "SvcA" is handed to
  // WSQL_Hub as written and expected back as "svca", so the lower case comes from the hub class,
  // not from the reading. In the second case the loop breaks at the hub without Alias: A, already
  // listed, is kept, and C is not read although it is complete.
  const std::vector<Case> cases = {
      {"two hubs, one without service name",
       "<ENTERPRISE><HUB><VHX_Name>ip:a</VHX_Name><Service_Name>SvcA</Service_Name>"
       "<Alias>A</Alias></HUB><HUB><Alias>B</Alias><VHX_Name>ip:b</VHX_Name></HUB></ENTERPRISE>",
       {{"ip:a", "svca", "A", {}, {}}, {"ip:b", "", "B", {}, {}}}},
      {"a missing Alias ends the reading",
       "<E><HUB><VHX_Name>a</VHX_Name><Alias>A</Alias></HUB><HUB><VHX_Name>b</VHX_Name></HUB>"
       "<HUB><VHX_Name>c</VHX_Name><Alias>C</Alias></HUB></E>",
       {{"a", "", "A", {}, {}}}},
      {"a missing VHX_Name on the first hub gives none", "<E><HUB><Alias>A</Alias></HUB></E>", {}},
      {"the soap alias takes the service name soap",
       "<E><HUB><VHX_Name>a</VHX_Name><Service_Name>x</Service_Name><Alias>SOAP</Alias></HUB></E>",
       {{"a", "soap", "SOAP", {}, {}}}},
      {"access lists; a User without value is skipped",
       "<E><HUB><VHX_Name>a</VHX_Name><Alias>A</Alias><Access><Query><User>q1</User><User/>"
       "<User>q2</User></Query><Update><User>u1</User></Update></Access></HUB></E>",
       {{"a", "", "A", std::vector<std::string>{"q1", "q2"}, std::vector<std::string>{"u1"}}}},
      {"Access without Query sets only the update list",
       "<E><HUB><VHX_Name>a</VHX_Name><Alias>A</Alias><Access><Update><User>u</User></Update>"
       "</Access></HUB></E>",
       {{"a", "", "A", {}, std::vector<std::string>{"u"}}}},
      {"escaped text reads back as text",
       "<E><HUB><VHX_Name>a&lt;b&amp;&quot;</VHX_Name><Alias>A</Alias></HUB></E>",
       {{"a<b&\"", "", "A", {}, {}}}},
      {"no HUB element", "<ENTERPRISE></ENTERPRISE>", {}},
      {"malformed file", "<ENTERPRISE><HUB><VHX_Name>a</VHX_Name><Alias>A</Alias></HUB>", {}},
      {"not XML at all", "hubs: a, b", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readHubs(c.file), c.hubs) << c.what;
  }
}

// The alias is compared whole and without regard to case, so "Soap" counts and "soapy" does not.
// The second half needs its own anchor, because reading only ever sets the flag and does not clear
// it.
TEST_F(HubFileTest, SoapAliasSetsTheAnchorFlag) {
  WSQL_Anchor anchor;
  readHubs("<E><HUB><VHX_Name>a</VHX_Name><Alias>Soap</Alias></HUB></E>", &anchor);
  EXPECT_NE(anchor.flags & WSQL_Anchor::kSoapHub, 0u);
  WSQL_Anchor other;
  readHubs("<E><HUB><VHX_Name>a</VHX_Name><Alias>soapy</Alias></HUB></E>", &other);
  EXPECT_EQ(other.flags & WSQL_Anchor::kSoapHub, 0u);
}

// The default hub's address is the first non-empty line of the sites file, which is looked up in
// the parent of the served directory; that is why glb_site.txt is written beside HTML and not in
// it.
TEST_F(HubFileTest, DefaultHubFromTheSitesFile) {
  WSQL_Anchor anchor;  // "test": not hosted
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)),
            (std::vector<HubSeen>{{"ip:brisk", "websql", "websql", {}, {}}}))
      << "no hub list file, no sites file";
  // With nothing to read, the loop over lines ends at once and the preset address "ip:brisk"
  // stays.
  dir_.write("glb_site.txt", "");
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)).at(0).name, "ip:brisk") << "empty sites file";
  // The two empty lines are skipped, "ip.pipe:site1" is taken without its line feed, and the loop
  // stops before "ip:second".
  dir_.write("glb_site.txt", "\n\nip.pipe:site1\nip:second\n");
  ::setenv("ZAF_TASK_NAME", "Task1", 1);
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)),
            (std::vector<HubSeen>{{"ip.pipe:site1", "task1", "Task1", {}, {}}}));
  ::setenv("ZOB_GLBSITES", "other.txt", 1);
  // ZOB_GLBSITES now names a file that does not exist. The address falls back to the preset one;
  // the glb_site.txt still lying there is not tried.
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)).at(0).name, "ip:brisk");
  // Without an anchor neither the local hub nor the default hub is added, so a missing hub list
  // file leaves a null list.
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(nullptr)).size(), 0u) << "service mode: file only";
}

TEST_F(HubFileTest, LocalHubInStartUnlessTheFileHasSoap) {
  WSQL_LocalHubDescription local;
  local.alias = "LOCAL";
  local.name = "HUB_LOCAL";
  WSQL_Anchor anchor;
  anchor.flags = WSQL_Anchor::kHosted;
  anchor.localHub = &local;
  // WSQL_build_hub_list gets the anchor as an argument, but WSQL_OpenFile asks for the current
  // one: for a hosted server a missing default file is traced as a detail and not as an error.
  WSQL_SetCurrentAnchor(&anchor);
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)),
            (std::vector<HubSeen>{{"HUB_LOCAL", "soap", "LOCAL", {}, {}}}));
  dir_.write("HTML/zafxhubs.xml", "<E><HUB><VHX_Name>a</VHX_Name><Alias>A</Alias></HUB></E>");
  auto hubs = takeHubs(WSQL_build_hub_list(&anchor));
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[0].alias, "A");
  EXPECT_EQ(hubs[1].alias, "LOCAL") << "the local hub after the file's";
  // This case has to come last for this anchor. Reading the "soap" alias sets kSoapHub in its
  // flags, and every later build with the same anchor would leave out the local hub.
  dir_.write("HTML/zafxhubs.xml", "<E><HUB><VHX_Name>a</VHX_Name><Alias>soap</Alias></HUB></E>");
  hubs = takeHubs(WSQL_build_hub_list(&anchor));
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].alias, "soap");
  // The anchor is a local variable, so the current anchor must not go on pointing to it after the
  // test.
  WSQL_SetCurrentAnchor(nullptr);
}

TEST_F(HubFileTest, OpenFileJoinsDirectoryAndName) {
  dir_.write("other/x.txt", "x");
  FILE* file = WSQL_OpenFile("x.txt", (dir_.path() / "other").c_str(), "read");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(WSQL_OpenFile("missing.xml", nullptr, "read"), nullptr);
  // Only the exact mode "read" opens for reading; other text, such as "write" here, opens for
  // writing and creates the file. The null directory stands for the served directory.
  file = WSQL_OpenFile("new.txt", nullptr, "write");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "HTML/new.txt"));
}

// What is no regular file of a sane size in the hub list file's place gives no hubs from the file,
// at once: a FIFO (which would hold the open for ever), a link to an endless device, a file above
// the bound. The start goes on with the default hub.
TEST_F(HubFileTest, AHubListFileThatIsNoBoundedRegularFileGivesNoHubsAtOnce) {
  const std::filesystem::path file = dir_.path() / "HTML/zafxhubs.xml";
  const std::vector<HubSeen> defaultHub = {{"ip:brisk", "websql", "websql", {}, {}}};
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait without end; the
  // call therefore runs under a helper that checks that it returns.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  WSQL_Anchor anchor;  // "test": not hosted
  auto fromFifo = fileaccess_testing::returnsWithoutWaitingOn(
      file.string(), fileaccess_testing::FifoEnd::kCallReads,
      [&] { return takeHubs(WSQL_build_hub_list(&anchor)); });
  EXPECT_EQ(fromFifo, defaultHub) << "a FIFO";
  // The name has to be free before the next stage, since create_symlink fails on an existing name.
  std::filesystem::remove(file);

  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)), defaultHub) << "a link to /dev/zero";
  std::filesystem::remove(file);

  const std::string hub = "<HUB><VHX_Name>a</VHX_Name><Alias>A</Alias></HUB>";
  std::string large = "<ENTERPRISE>" + hub;
  // The filler alone is 1,048,576 characters, the whole bound, so the markup around it takes the
  // file above it.
  large += "<!--" + std::string(kWsqlMaxHubFileSize, '-') + "-->";
  large += "</ENTERPRISE>";
  dir_.write("HTML/zafxhubs.xml", large);
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)), defaultHub) << "a file above the bound";
  // The counterpart: the same hub in a small file is read, and the default hub then stays out
  // because the list is no longer null.
  dir_.write("HTML/zafxhubs.xml", "<ENTERPRISE>" + hub + "</ENTERPRISE>");
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)),
            (std::vector<HubSeen>{{"a", "", "A", {}, {}}}))
      << "a file within the bound";
}

// The temporary files that a rewrite killed half-way left are removed at the next start; other
// files that look alike are kept.
TEST_F(HubFileTest, TheStartRemovesTheTemporariesOfInterruptedRewrites) {
  dir_.write("HTML/zafxhubs.xml", "<E><HUB><VHX_Name>a</VHX_Name><Alias>A</Alias></HUB></E>");
  dir_.write("HTML/_zafxhubs.xml.Ab3dE9", "<E><HUB>");
  dir_.write("HTML/_zafxhubs.xml.toolong7", "kept");
  dir_.write("HTML/_zafxhubs.xml~", "the backup");
  dir_.write("HTML/_other.xml.Ab3dE9", "kept");
  WSQL_Anchor anchor;
  EXPECT_EQ(takeHubs(WSQL_build_hub_list(&anchor)).size(), 1u);
  const std::filesystem::path html = dir_.path() / "HTML";
  EXPECT_FALSE(std::filesystem::exists(html / "_zafxhubs.xml.Ab3dE9"));
  for (const char* kept : {"zafxhubs.xml", "_zafxhubs.xml.toolong7", "_zafxhubs.xml~",
                           "_other.xml.Ab3dE9"}) {
    EXPECT_TRUE(std::filesystem::exists(html / kept)) << kept;
  }
}

// The rewrites need a running hub list: the added hubs' listeners run on loopback and are
// stopped, joined and deleted at the end.
class HubRewriteTest : public HubFileTest {
 protected:
  // The base SetUp goes first, as it gives the served directory that listeners and rewrites use.
  // WSQL_Add_New_Hub answers 5 unless there is a current list and additions are open, so both are
  // arranged here.
  void SetUp() override {
    HubFileTest::SetUp();
    WSQL_Set_Hub_List(&list_);
    WSQL_ZAQ_StartServers();  // clears an earlier test's stop, so added hubs' listeners serve
    WSQL_Open_Hub_Additions();
  }
  // The order matters. The stop lets the listeners return, the join waits for them, and only then
  // may a hub go, because its thread was started with a pointer to it and destroying a joinable
  // std::thread ends the process. Additions can be closed only once the list is empty, and the
  // list is a member, so it must be withdrawn before the fixture dies.
  void TearDown() override {
    WSQL_ZAQ_StopServer();
    while (auto* hub = static_cast<WSQL_Hub*>(list_.RemoveFirst())) {
      if (hub->listenerThread().joinable()) hub->listenerThread().join();
      delete hub;
    }
    WSQL_Close_Hub_Additions_If_Empty(&list_);
    WSQL_Set_Hub_List(nullptr);
    HubFileTest::TearDown();
  }
  LinkedList list_;
};

// Every hub tag starts a line of its own, because a removal works line by line and looks only at
// the first "<" of each. Hub B has no Service_Name.
const char* const kTwoHubs =
    "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n\n<HUB>\n<VHX_Name>ip:a</VHX_Name>\n"
    "<Service_Name>a</Service_Name>\n<Alias>A</Alias>\n</HUB>\n\n<HUB>\n"
    "<VHX_Name>ip:b</VHX_Name>\n<Alias>B</Alias>\n</HUB>\n\n</ENTERPRISE>\n";

TEST_F(HubRewriteTest, AddThenRemoveGivesTheFileBack) {
  dir_.write("HTML/zafxhubs.xml", kTwoHubs);
  ASSERT_EQ(WSQL_Add_New_Hub("ip:c", "svcc", "C", nullptr), 0);
  EXPECT_EQ(hubFile(), std::string(kTwoHubs).insert(
                           std::string(kTwoHubs).find("</ENTERPRISE>"),
                           "\n<HUB>\n<VHX_Name>ip:c</VHX_Name>\n<Service_Name>svcc</Service_Name>\n"
                           "<Alias>C</Alias>\n</HUB>\n\n"));
  // The backup is made from the old file before the rename puts the new one in its place, so it
  // holds the text from before the addition.
  EXPECT_EQ(readFile(dir_.path() / "HTML/_zafxhubs.xml~"), kTwoHubs) << "backup";
  EXPECT_EQ(list_.size(), 1u) << "the new hub is listed";
  auto hubs = readHubs(hubFile());
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(hubs[2], (HubSeen{"ip:c", "svcc", "C", {}, {}}));

  // The added block starts with an empty line and follows one that was there, so two stand before
  // hub 3 and one after it. The removal writes the first and drops the second; the hub's own
  // dropped lines don't reset that state, so the third is dropped too. One empty line is left, as
  // in the original text.
  ASSERT_EQ(WSQL_Remove_Hubs("#3"), 0);
  EXPECT_EQ(hubFile(), kTwoHubs) << "the empty lines around the removed hub collapse to one";
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "HTML")) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "zafxhubs.xml" || name == "_zafxhubs.xml~") << "left over: " << name;
  }
}

TEST_F(HubRewriteTest, RemovalLists) {
  const std::string three = std::string(kTwoHubs).insert(
      std::string(kTwoHubs).find("</ENTERPRISE>"),
      "<HUB>\n<VHX_Name>ip:c</VHX_Name>\n<Alias>C</Alias>\n</HUB>\n\n");
  struct Case {
    const char* list;
    std::vector<std::string> aliasesLeft;
  };
  // The number to remove moves on when the end tag of the current hub is met. For "#1#3", hub 1
  // goes, the target becomes 3, hub 2 is copied, and hub 3 goes. For "#3#2" the target after hub 3
  // becomes 0, which matches no later hub, so B stays.
  const std::vector<Case> cases = {
      {"#1", {"B", "C"}},
      {"#2", {"A", "C"}},
      {"#1#3", {"B"}},
      {"#3#2", {"A", "B"}},  // a number not above the one before ends the removal
      {"#2#2", {"A", "C"}},
  };
  for (const Case& c : cases) {
    dir_.write("HTML/zafxhubs.xml", three);
    ASSERT_EQ(WSQL_Remove_Hubs(c.list), 0) << c.list;
    std::vector<std::string> aliases;
    for (const HubSeen& hub : readHubs(hubFile())) aliases.push_back(hub.alias);
    EXPECT_EQ(aliases, c.aliasesLeft) << c.list;
    // Three line feeds in a row would be two empty lines together, which the removal must not
    // leave.
    EXPECT_EQ(hubFile().find("\n\n\n"), std::string::npos) << c.list;
  }
  // A list naming a hub the file does not have is refused whole: nothing is removed.
  for (const char* list : {"#9", "#99", "#1#9", "#2#3#4"}) {
    dir_.write("HTML/zafxhubs.xml", three);
    // The earlier removals left a backup. With it gone, its absence afterwards shows that the
    // refusal came before WSQL_Backup_and_Save. For "#1#9", hub 1 is already missing from the
    // temporary copy when the end is reached, but target 9 is still open, so the copy is given up.
    std::filesystem::remove(dir_.path() / "HTML/_zafxhubs.xml~");
    TraceCapture trace("all");
    EXPECT_EQ(WSQL_Remove_Hubs(list), 5) << list;
    EXPECT_EQ(hubFile(), three) << list;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "HTML/_zafxhubs.xml~")) << list;
    EXPECT_TRUE(trace.contains("nothing removed", loq1::kError)) << list;
  }
  dir_.write("HTML/zafxhubs.xml", kTwoHubs);
  ASSERT_EQ(WSQL_Remove_Hubs("#1"), 0);
  EXPECT_EQ(hubFile(),
            "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n\n<HUB>\n<VHX_Name>ip:b</VHX_Name>\n"
            "<Alias>B</Alias>\n</HUB>\n\n</ENTERPRISE>\n");
  // A repeated number ends the removal also when the hub it repeats is the file's last one: the
  // lines after it (the ENTERPRISE end tag among them) stay.
  const std::vector<Case> twoHubCases = {{"#2#2", {"A"}}, {"#2#1", {"A"}}, {"#1#1#2", {"B"}}};
  for (const Case& c : twoHubCases) {
    dir_.write("HTML/zafxhubs.xml", kTwoHubs);
    ASSERT_EQ(WSQL_Remove_Hubs(c.list), 0) << c.list;
    const std::string left = hubFile();
    EXPECT_NE(left.find("</ENTERPRISE>"), std::string::npos) << c.list << ":\n" << left;
    std::vector<std::string> aliases;
    for (const HubSeen& hub : readHubs(left)) aliases.push_back(hub.alias);
    EXPECT_EQ(aliases, c.aliasesLeft) << c.list;
  }
}

// A rewrite is read back before it replaces the file: one that would not parse (here a removal
// that takes the root's end tag, which shares the removed hub's end line) is refused and leaves
// the file and its backup as they were.
TEST_F(HubRewriteTest, ARewriteThatWouldNotParseIsRefused) {
  // Hub 2's end tag and the root's end tag share a line. That line is judged by its first tag,
  // </HUB, and dropped whole, so the copy for "#2" has no </ENTERPRISE>. Hub 1's end tag has its
  // own line, so "#1" still works.
  const std::string shared =
      "<ENTERPRISE>\n<HUB>\n<VHX_Name>ip:a</VHX_Name>\n<Alias>A</Alias>\n</HUB>\n<HUB>\n"
      "<VHX_Name>ip:b</VHX_Name>\n<Alias>B</Alias>\n</HUB></ENTERPRISE>\n";
  dir_.write("HTML/zafxhubs.xml", shared);
  // Known text in the backup shows that the parse check comes before the backup is replaced.
  dir_.write("HTML/_zafxhubs.xml~", "previous");
  TraceCapture trace("all");
  EXPECT_EQ(WSQL_Remove_Hubs("#2"), -1);
  EXPECT_EQ(hubFile(), shared);
  EXPECT_EQ(readFile(dir_.path() / "HTML/_zafxhubs.xml~"), "previous");
  EXPECT_TRUE(trace.contains("would not parse", loq1::kError));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "HTML")) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "zafxhubs.xml" || name == "_zafxhubs.xml~") << "left over: " << name;
  }
  // The hub before it still goes.
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), 0);
  std::vector<std::string> aliases;
  for (const HubSeen& hub : readHubs(hubFile())) aliases.push_back(hub.alias);
  EXPECT_EQ(aliases, std::vector<std::string>{"B"});
}

// A rewrite meets a FIFO or a link to an endless device in the file's place: refused at once.
TEST_F(HubRewriteTest, ARewriteOfAFileThatIsNoRegularFileIsRefusedAtOnce) {
  const std::filesystem::path file = dir_.path() / "HTML/zafxhubs.xml";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(file.string(),
                                                        fileaccess_testing::FifoEnd::kCallReads,
                                                        [] { return WSQL_Remove_Hubs("#1"); }),
            -1);
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1);
  EXPECT_EQ(WSQL_Add_New_Hub("ip:c", "svcc", "C", nullptr), -1);
  // The addition fails while the old file is read, before the step that starts the listener and
  // lists the hub.
  EXPECT_EQ(list_.size(), 0u);
}

TEST_F(HubRewriteTest, BadRemovalListsLeaveTheFile) {
  dir_.write("HTML/zafxhubs.xml", kTwoHubs);
  // Each of these gives the number 0 and is refused before the file is opened: the empty text and
  // "1" lack the "#", "#" and "#x" have no digits, "#-1" is negative, and "#0" is not above the
  // starting value 0.
  for (const char* list : {"#0", "", "1", "#", "#-1", "#x"}) {
    EXPECT_EQ(WSQL_Remove_Hubs(list), 6) << list;
    EXPECT_EQ(hubFile(), kTwoHubs) << list;
  }
  EXPECT_EQ(WSQL_Remove_Hubs(nullptr), 6);
  std::filesystem::remove(dir_.path() / "HTML/zafxhubs.xml");
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1) << "no hub list file";
}

TEST_F(HubRewriteTest, AddedValuesAreEscapedAndChecked) {
  dir_.write("HTML/zafxhubs.xml", kTwoHubs);
  // A value with markup stays a value: no access list appears, the file still parses.
  ASSERT_EQ(WSQL_Add_New_Hub("ip:x</VHX_Name><Access><Query><User>me</User></Query></Access>"
                             "<VHX_Name>y",
                             "s&\"'", "X<", "1920"),
            0);
  auto hubs = readHubs(hubFile());
  ASSERT_EQ(hubs.size(), 3u);
  // The port is not an element of its own in the file: 1920 is kept in brackets at the end of the
  // name and comes back as part of it.
  EXPECT_EQ(hubs[2].name,
            "ip:x</VHX_Name><Access><Query><User>me</User></Query></Access><VHX_Name>y[1920]");
  EXPECT_EQ(hubs[2].serviceName, "s&\"'");
  EXPECT_EQ(hubs[2].alias, "X<");
  EXPECT_FALSE(hubs[2].query.has_value());

  // 256 bytes, one above the limit of 255.
  const std::string longName(kWsqlHubTextLimit + 1, 'n');
  struct Refused {
    const char* what;
    const char *name, *service, *alias, *port;
  };
  const std::vector<Refused> refused = {
      {"empty name", "", "s", "a", nullptr},
      {"empty alias", "n", "s", "", nullptr},
      {"null alias", "n", "s", nullptr, nullptr},
      {"line feed", "n\n<HUB>", "s", "a", nullptr},
      {"control character", "n", "s\x01", "a", nullptr},
      {"long name", longName.c_str(), "s", "a", nullptr},
      {"long port", "n", "s", "a", longName.c_str()},
  };
  const std::string before = hubFile();
  // The values are checked before any lock is taken or file opened, so a refusal can't leave a
  // partial change. An empty or null service name would pass, and so would a null port, but not an
  // empty one.
  for (const Refused& r : refused) {
    EXPECT_EQ(WSQL_Add_New_Hub(r.name, r.service, r.alias, r.port), 6) << r.what;
  }
  EXPECT_EQ(hubFile(), before);
  EXPECT_EQ(list_.size(), 1u) << "refused hubs are not started";
}

TEST_F(HubRewriteTest, NoAdditionOnceTheServerStops) {
  dir_.write("HTML/zafxhubs.xml", kTwoHubs);
  // Closing succeeds only because nothing is listed yet; with a hub in the list it would answer
  // false and additions would stay open.
  ASSERT_TRUE(WSQL_Close_Hub_Additions_If_Empty(&list_));
  EXPECT_EQ(WSQL_Add_New_Hub("c", "", "C", nullptr), 5);
  EXPECT_EQ(list_.size(), 0u);
  EXPECT_EQ(hubFile(), kTwoHubs);
}

// Every name in the served directory with its content ("<dir>" for a directory).
std::map<std::string, std::string> directoryState(const std::filesystem::path& directory) {
  // The map orders the names, so two states compare equal whatever order the directory is walked
  // in. What lies inside a subdirectory is not recorded.
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    state[entry.path().filename()] = entry.is_directory() ? "<dir>" : readFile(entry.path());
  }
  return state;
}

// An addition that cannot be kept in the file starts no listener and changes no file; once the
// cause is gone the same hub is added, kept and served.
TEST_F(HubRewriteTest, AFailedAddStartsNothingAndLeavesTheFiles) {
  const std::filesystem::path html = dir_.path() / "HTML";
  const std::string noEnd =
      "<ENTERPRISE>\n<HUB>\n<VHX_Name>a</VHX_Name>\n<Alias>A</Alias>\n</HUB>\n";
  // 250 characters still fit a file name limit of 255, so the hub list file itself can be written
  // and read. With "_", "." and a six-character suffix the temporary name would have 258.
  const std::string longFileName(250, 'h');  // its temporary file's name is above 255 bytes
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int status;         // 0: any error
    const char* traced;  // the error's trace line holds this
  };
  const std::vector<Case> cases = {
      {"no ENTERPRISE end tag", [&] { dir_.write("HTML/zafxhubs.xml", noEnd); }, -1,
       "has no ENTERPRISE end tag"},
      {"no hub list file", [] {}, -1, "Unable to open"},
      {"the hub list file is a directory",
       [&] { std::filesystem::create_directories(html / "zafxhubs.xml"); }, -1,
       "Unable to open"},
      {"the temporary file cannot be made",
       [&] {
         ::setenv("ZAF_HUB_FILE", longFileName.c_str(), 1);
         dir_.write("HTML/" + longFileName, kTwoHubs);
       },
       -1, "Unable to open"},
      {"the backup cannot be made",
       [&] {
         // The old backup can't be unlinked, the hard link finds its name taken, and the copy
         // can't open a directory for writing. The temporary file is then removed and the errno
         // answered, whose value the test leaves open.
         dir_.write("HTML/zafxhubs.xml", kTwoHubs);
         // A directory that unlink cannot remove holds the backup's name.
         std::filesystem::create_directories(html / "_zafxhubs.xml~/inside");
       },
       0, "could not copy"},
  };
  const std::string service = "add" + std::to_string(::getpid());
  for (const Case& c : cases) {
    // Each case starts from an empty served directory and the default file name, as the cases
    // before it leave files, directories or ZAF_HUB_FILE behind.
    std::filesystem::remove_all(html);
    std::filesystem::create_directories(html);
    ::unsetenv("ZAF_HUB_FILE");
    c.arrange();
    // Taken after the arrangement, so that what the case itself put there belongs to the expected
    // state.
    const auto before = directoryState(html);
    TraceCapture trace("all");
    int status = WSQL_Add_New_Hub("ip:c", service.c_str(), "C", nullptr);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << c.what;
    } else {
      EXPECT_NE(status, 0) << c.what;
    }
    EXPECT_EQ(list_.size(), 0u) << c.what << ": the hub is neither started nor listed";
    EXPECT_EQ(directoryState(html), before) << c.what;
    EXPECT_TRUE(trace.contains(c.traced, loq1::kError)) << c.what;
  }

  // The last case's directory still holds the two-hub file; only the directory in the backup's
  // place has to go for the same addition to succeed.
  std::filesystem::remove_all(html / "_zafxhubs.xml~");
  dir_.write("HTML/index.htm", "start page");
  ASSERT_EQ(WSQL_Add_New_Hub("ip:c", service.c_str(), "C", nullptr), 0);
  auto hubs = readHubs(hubFile());
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(hubs[2].alias, "C");
  ASSERT_EQ(list_.size(), 1u);
  ZAQ1_Address address;
  // Status 0 says only that the listener's thread was started. The address is there once that
  // thread has published it, so the test waits, at most 20 seconds, before it connects.
  ASSERT_TRUE(ZAQ1_WaitPublished(service.c_str(), std::chrono::seconds(20), &address));
  auto reply = httplib::Client(address.host, address.port).Get("/" + service + "/index.htm");
  ASSERT_TRUE(reply) << "the added hub's listener answers";
  EXPECT_EQ(reply->body, "start page");
}

TEST_F(HubRewriteTest, ConcurrentRewritesLeaveAWellFormedFile) {
  dir_.write("HTML/zafxhubs.xml", kTwoHubs);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string alias = "T" + std::to_string(t) + "_" + std::to_string(round);
        EXPECT_EQ(WSQL_Add_New_Hub(("ip:" + alias).c_str(), "", alias.c_str(), nullptr), 0);
        if (round % 2 == 1) {
          // Takes whichever hub is third at that moment, perhaps another thread's. There always is
          // one: a thread has added two hubs before its first removal and four before its second.
          // New hubs go in before the end tag, so A and B stay first and second.
          EXPECT_EQ(WSQL_Remove_Hubs("#3"), 0);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ZAF_XML document;
  std::string text = hubFile();
  ASSERT_EQ(document.parseMessage(text.c_str(), text.size()), 0) << text;
  auto hubs = readHubs(text);
  // Each thread removed twice: 8 * 5 added, 8 * 2 removed, the two first hubs never.
  ASSERT_EQ(hubs.size(), 2u + kThreads * kRounds - kThreads * 2);
  EXPECT_EQ(hubs[0].alias, "A");
  EXPECT_EQ(hubs[1].alias, "B");
  // All 40 are still listed, because a removal changes only the file and leaves the running hubs
  // alone.
  EXPECT_EQ(list_.size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
