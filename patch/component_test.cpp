/*
 * Checks the component code in two layers. The first tests hand made-up tool output straight to a
 * YTRComponent and look at the parsed fields and instances. The registry tests work on a temporary
 * home with fake tools, whose recorded calls and running state show what was really executed. A
 * registry reads everything while it is constructed, so version files, tool output and a
 * LogCapture for its messages have to be in place before that.
 */
#include "patch/component.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "patch/testsupport/fake_installer_tools.h"
#include "patch/testsupport/test_support.h"

namespace {

namespace fs = std::filesystem;
using patch_testing::FakeInstallerTools;
using patch_testing::LogCapture;
using patch_testing::ScopedEnv;
using patch_testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// "QUGVHX" and "QAFZEWWICLI" hold two markers each and pin the order of the checks. "vhx" shows
// that case counts, and the empty ID shows that agent is the fallback.
TEST(ComponentTypeTest, FirstMatchOfTheComponentIdWins) {
  struct Case {
    const char* id;
    int type;
  } cases[] = {
      {"ZEYWIVHX", kComponentHubServer},   {"ZAGWIQUG", kComponentPortalServer},
      {"ZUVWIQAF", kComponentPortalDesktop}, {"ZEWWICLI", kComponentCommandLineClient},
      {"ZEJWINT", kComponentAgent},        {"QUGVHX", kComponentHubServer},
      {"QAFZEWWICLI", kComponentPortalDesktop}, {"", kComponentAgent},
      {"vhx", kComponentAgent},
  };
  for (const Case& c : cases) EXPECT_EQ(componentTypeFromId(c.id), c.type) << c.id;
}

// Six header lines, as ZufCInfo prints them.
const std::string kHeader =
    "h1\nh2 EJ x..Running inst0\nh3\nh4\nh5\nh6\n";

// The second header line looks like a running EJ instance, so "inst0" would turn up in the results
// if header lines were parsed. In the row with empty lines, h1 to h5 and the "zu EJ" line are the
// six non-empty lines, so that line counts as header and no instance is found.
TEST(ComponentInstancesTest, RunningInstancesFromTheComponentInfoOutput) {
  // A name of 100000 characters must come through whole, so a fixed-size line buffer would fail
  // this row.
  const std::string longName(100000, 'n');
  struct Case {
    const char* name;
    std::string productCode;
    int type;
    std::string output;
    std::vector<std::string> instances;
  } cases[] = {
      {"named and trimmed", "EJ", 0,
       kHeader + "zu EJ Agent..Running  inst1 \t\r\nzu EJ Agent..Running\n", {"inst1", ""}},
      {"duplicates kept", "ej", 0,
       kHeader + "zu EJ a..Running one\nzu EJ a..Running one\n", {"one", "one"}},
      {"other codes and stopped lines ignored", "EJ", 0,
       kHeader + "zu EK a..Running k\nzu EJ a..Stopped s\nEJ zu a..Running wrongword\n", {}},
      {"empty lines do not count as header lines", "EJ", 0,
       "h1\n\nh2\nh3\n\nh4\nh5\nzu EJ a..Running x\n", {}},
      {"hub server unnamed", "EY", 1, kHeader + "zu EY Hub..Running HUB_main\n", {""}},
      {"portal server sought as OD", "AG", 2,
       kHeader + "zu AG p..Running p1\nzu OD p..Running p2\n", {""}},
      {"only a header", "EJ", 0, kHeader, {}},
      {"fewer than six lines", "EJ", 0, "zu EJ a..Running x\n", {}},
      {"a word alone", "EJ", 0, kHeader + "..Running\nEJ\n  \n", {}},
      {"long line", "EJ", 0, kHeader + "zu EJ a..Running " + longName + "\n", {longName}},
      {"no line end at all", "EJ", 0, kHeader + "zu EJ a..Running last", {"last"}},
      {"empty output", "EJ", 0, "", {}},
      {"a server other than zey and zag is not read", "UV", 3, kHeader + "zu UV a..Running x\n", {}},
  };
  for (const Case& c : cases) {
    // The output is passed in as text, so no tool runs and "/home/" need not exist.
    YTRComponent component("/home/", c.productCode, "Product", "06100000", "winnt", c.type,
                           c.output);
    EXPECT_EQ(component.getRunningInstances(), c.instances) << c.name;
  }
}

TEST(ComponentInstancesTest, FieldsAsTheVersionFileGivesThem) {
  LogCapture log;
  struct Case {
    const char* code;
    const char* stored;
  } cases[] = {{"EJ", "zej"}, {"ej", "zej"}, {"ABC", "abc"}, {"zUd", "zud"}};
  for (const Case& c : cases) {
    YTRComponent component("/home/", c.code, "Desc", "06.20.01.02", "winnt", 0, "");
    EXPECT_EQ(component.getProductCode(), c.stored);
    EXPECT_EQ(component.getVersion().getVersionString(), "06200102");
    EXPECT_EQ(component.getDescription(), "Desc");
    EXPECT_EQ(component.getArchitecture(), "winnt");
  }
  // These are the literal trace texts, so rewording a trace in the component breaks the test.
  EXPECT_TRUE(log.has("YTRComponent::YTRComponent(EJ) entry"));
  EXPECT_TRUE(log.has("YTRComponent::intialize entry"));
  EXPECT_TRUE(log.has("YTRComponent::initialize exit"));
}

// A home with the fake tools and BRISK_HOME pointing at it.
class ComponentRegistryTest : public ::testing::Test {
 protected:
  // dir_ is declared first because both the environment value and the fake tools take their path
  // from it.
  ComponentRegistryTest() : env_("BRISK_HOME", dir_.home()), tools_(dir_.home()) {}

  TempDir dir_;
  ScopedEnv env_;
  FakeInstallerTools tools_;
};

// Four files are usable. The others fail by name (ZQAY.ver, ZEH.ver.bak, ZUD.verx), by content (a
// to f) or because there is no file to read (g and h), and none of them may stop the build.
TEST_F(ComponentRegistryTest, BuildsOneComponentPerUsableVersionFile) {
  tools_.addInstance("EJ", "inst1", true);
  tools_.addInstance("EJ", "inst2", false);
  tools_.addInstance("EJ", "", true);
  tools_.addInstance("EY", "", true);
  tools_.writeVersionFile("zejwinnt.ver", "EJ", "Agent EJ", "06200100", "ZEJWINNT");
  // This ID holds both VHX and QUG and must give a hub server. The short version "062001" is
  // expected back filled up to "06200100".
  tools_.writeVersionFile("ZEYWIVHX.ver", "EY", "Hubrano", "062001", "ZEYWIVHXQUG");
  tools_.writeVersionFile("ZAGWIQUG.ver", "AG", "Vistaro", "06.20.01.05", "ZAGWIQUG");
  tools_.writeVersionFile("kabwinnt.VER", "AB", "Upper ending", "06200100", "X");
  tools_.writeVersionFile("ZQAY.ver", "QA", "Skipped", "06200100", "X");
  tools_.writeVersionFile("ZEH.ver.bak", "EH", "Skipped", "06200100", "X");
  tools_.writeVersionFile("ZUD.verx", "UD", "Skipped", "06200100", "X");
  std::string ver = tools_.versionDirectory();
  // Files a to f each break one rule. Properties are read in the order code, description, version,
  // ID and reading stops at the first one missing, so e_nocode.ver is reported for its product
  // code although it lacks others too.
  std::ofstream(ver + "a_nosection.ver") << "Product Code=EK\n";
  std::ofstream(ver + "b_nodesc.ver") << "[COMPONENT INFO]\nProduct Code=EK\nVRMF=06200100\n";
  std::ofstream(ver + "c_novrmf.ver") << "[COMPONENT INFO]\nProduct Code=EK\nDesc=x\n";
  std::ofstream(ver + "d_noid.ver") << "[COMPONENT INFO]\nProduct Code=EK\nDesc=x\nVRMF=1\n";
  std::ofstream(ver + "e_nocode.ver") << "[COMPONENT INFO]\nDesc=x\n";
  // "../x" is present but is not made of letters and digits, so it is refused before it can become
  // part of a path or an argument.
  std::ofstream(ver + "f_badcode.ver")
      << "[COMPONENT INFO]\nProduct Code=../x\nDesc=x\nVRMF=1\nComponentID=x\n";
  // The link is listed, but opening it fails with ENOENT, whose text is expected in the log below.
  fs::create_symlink(ver + "missing", ver + "g_dangling.ver");
  fs::create_directory(ver + "h_directory.ver");

  LogCapture log;
  YTRComponentRegistry registry;
  ASSERT_NE(registry.getComponents(), nullptr);
  // By file name the order is kabwinnt, ZAGWIQUG, zejwinnt, ZEYWIVHX. A plain byte comparison
  // would put both upper-case names first and give zag, zey, zab, zej.
  std::vector<std::string> codes;
  for (const auto& component : *registry.getComponents()) codes.push_back(component->getProductCode());
  // Listing order without regard to case; ".VER" is a version file too.
  EXPECT_EQ(codes, (std::vector<std::string>{"zab", "zag", "zej", "zey"}));

  for (const char* line :
       {"Missing section: COMPONENT INFO", "Missing property: Desc", "Missing property: VRMF",
        "Missing property: ComponentID", "Missing property: Product Code",
        "Invalid property: Product Code"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  EXPECT_TRUE(log.has("Unable to read file [" + ver + "g_dangling.ver]: " + std::strerror(ENOENT)));

  YTRComponent* agent = registry.getInstalledComponent("zej", kComponentAgent);
  ASSERT_NE(agent, nullptr);
  // "inst2" was added as not running and must be absent; the empty string is the unnamed instance.
  EXPECT_EQ(agent->getRunningInstances(), (std::vector<std::string>{"inst1", ""}));
  EXPECT_EQ(agent->getDescription(), "Agent EJ");
  YTRComponent* hub = registry.getInstalledComponent("zey", kComponentHubServer);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->getVersion().getVersionString(), "06200100");
  EXPECT_EQ(hub->getRunningInstances(), std::vector<std::string>{""});
  // Code and type must both match: "zey" exists, but as a hub server, and "ZEY" does not equal the
  // stored lower-case code.
  EXPECT_EQ(registry.getInstalledComponent("zey", kComponentAgent), nullptr);
  EXPECT_EQ(registry.getInstalledComponent("ZEY", kComponentHubServer), nullptr);
  // Registry components carry the architecture "winnt", so both lookups give the same object and
  // "linux" finds nothing.
  EXPECT_EQ(registry.getInstalledComponentByArch("zag", kComponentPortalServer, "winnt"),
            registry.getInstalledComponent("zag", kComponentPortalServer));
  EXPECT_EQ(registry.getInstalledComponentByArch("zag", kComponentPortalServer, "linux"), nullptr);
  // One tool run serves every version file.
  EXPECT_EQ(tools_.calls(), (Calls{{"ZufCInfo", "-r"}}));
}

// Version files are found without regard to case, the directories above them included.
TEST_F(ComponentRegistryTest, VersionDirectoryInAnotherCaseIsRead) {
  tools_.addInstance("EH", "", true);
  tools_.writeVersionFile("zehwiqot.ver", "EH", "Agent EH", "06200100", "ZEHWIQOT");
  // Renamed after the version file is written and before the registry is built, so the directory
  // is there only as "VER" when it is looked up.
  fs::rename(tools_.versionDirectory(), dir_.home() + "InstallYTR/VER");
  YTRComponentRegistry registry;
  ASSERT_NE(registry.getComponents(), nullptr);
  YTRComponent* agent = registry.getInstalledComponent("zeh", kComponentAgent);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->getVersion().getVersionString(), "06200100");
}

// A version file is present in both halves, so the empty registry follows from the lack of tool
// output alone. A tool that cannot be run is also logged as an error.
TEST_F(ComponentRegistryTest, ComponentInfoToolMissingOrSilentGivesAnEmptyRegistry) {
  tools_.writeVersionFile("zejwinnt.ver", "EJ", "Agent EJ", "06200100", "ZEJWINNT");
  {
    tools_.setComponentInfoOutput("");
    YTRComponentRegistry registry;
    EXPECT_EQ(registry.getComponents(), nullptr);
    EXPECT_EQ(registry.getInstalledComponent("zej", kComponentAgent), nullptr);
  }
  {
    tools_.removeComponentInfoTool();
    LogCapture log;
    YTRComponentRegistry registry;
    EXPECT_EQ(registry.getComponents(), nullptr);
    EXPECT_EQ(registry.getInstalledComponent("zej", kComponentAgent), nullptr);
    EXPECT_TRUE(log.has("Unable to run ZufCInfo -r"));
  }
}

// Exit code 3 is logged, yet "inst1" is still taken from what the tool printed. A failing tool is
// thus treated differently from a missing one.
TEST_F(ComponentRegistryTest, ComponentInfoFailingStillGivesItsOutput) {
  tools_.addInstance("EJ", "inst1", true);
  tools_.setComponentInfoExitCode(3);
  tools_.writeVersionFile("zejwinnt.ver", "EJ", "Agent EJ", "06200100", "ZEJWINNT");
  LogCapture log;
  YTRComponentRegistry registry;
  EXPECT_TRUE(log.has("Bad return code from ZufCInfo -r: 3"));
  EXPECT_TRUE(log.has("ZufCInfo -r returned: 3"));
  YTRComponent* agent = registry.getInstalledComponent("zej", kComponentAgent);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->getRunningInstances(), std::vector<std::string>{"inst1"});
}

TEST_F(ComponentRegistryTest, StartAndStopThroughTheAgentTool) {
  tools_.addInstance("EJ", "inst1", true);
  tools_.addInstance("EJ", "inst1", true);
  // The output is set by hand so that "inst1" is sure to be listed twice, which is the case the
  // first stop needs.
  tools_.setComponentInfoOutput(kHeader + "zu EJ a..Running inst1\nzu EJ a..Running inst1\n");
  tools_.writeVersionFile("zejwinnt.ver", "EJ", "Agent EJ", "06200100", "ZEJWINNT");
  tools_.writeVersionFile("zagwiqug.ver", "AG", "Vistaro", "06200100", "ZAGWIQUG");
  YTRComponentRegistry registry;
  YTRComponent* agent = registry.getInstalledComponent("zej", kComponentAgent);
  YTRComponent* portal = registry.getInstalledComponent("zag", kComponentPortalServer);
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(portal, nullptr);

  ErrorInfo error;
  LogCapture log;
  EXPECT_TRUE(agent->stopInstance("inst1", &error));  // listed twice: one goes
  EXPECT_EQ(agent->getRunningInstances(), std::vector<std::string>{"inst1"});
  // The component's list and the real state may differ: one "inst1" entry is left although the
  // fake tool has the instance stopped.
  EXPECT_FALSE(tools_.isRunning("EJ", "inst1"));
  // "Primary" is not listed yet, so the list becomes inst1, Primary; the start of "inst1" below
  // must not add a third entry.
  EXPECT_TRUE(agent->startInstance("Primary", &error));
  EXPECT_TRUE(tools_.isRunning("EJ", "Primary"));
  EXPECT_TRUE(agent->startInstance("inst1", &error));  // already listed: not added again
  EXPECT_EQ(agent->getRunningInstances(), (std::vector<std::string>{"inst1", "Primary"}));
  EXPECT_TRUE(agent->startInstance("", &error));
  // The output had no running "OD" line, so the portal's list is empty. The stop succeeds all the
  // same, and the recorded call names the product "-azod".
  EXPECT_TRUE(portal->stopInstance("", &error));
  // Successful calls leave the record as it was created.
  EXPECT_EQ(error.code, 0);
  EXPECT_TRUE(log.has("stop agent returned: 0"));
  EXPECT_TRUE(log.has("stdout: zufcli: done"));
  EXPECT_TRUE(log.has("startInstance(Primary) entry"));

  const std::string tool = "zufcli";
  // The component-info call of the registry comes first. The unnamed instance gives a call with no
  // -i argument at all.
  EXPECT_EQ(tools_.calls(), (Calls{{"ZufCInfo", "-r"},
                                   {tool, "-stopagent", "-azej", "-iinst1"},
                                   {tool, "-startagent", "-azej", "-iPrimary"},
                                   {tool, "-startagent", "-azej", "-iinst1"},
                                   {tool, "-startagent", "-azej"},
                                   {tool, "-stopagent", "-azod"}}));
}

// Codes 12 and 14 belong to the unnamed instance and to "Primary", 13 and 15 to other names. Each
// row runs against a tool that exits with 4 and then against one that is missing, and both must
// give the same code and text.
TEST_F(ComponentRegistryTest, AgentToolFailingGivesTheCodesAndTexts) {
  tools_.writeVersionFile("zejwinnt.ver", "EJ", "Agent EJ", "06200100", "ZEJWINNT");
  tools_.setComponentInfoOutput(kHeader + "zu EJ a..Running inst1\n");
  YTRComponentRegistry registry;
  YTRComponent* agent = registry.getInstalledComponent("zej", kComponentAgent);
  ASSERT_NE(agent, nullptr);
  // The hint about a different userid belongs to the stop messages and is absent from the start
  // messages.
  const std::string stopTail =
      "  The agent for product Agent EJ may be running under a different userid and must be "
      "manually stopped before applying the patch.";
  struct Case {
    bool start;
    const char* instance;
    int32_t code;
    std::string message;
  } cases[] = {
      {true, "Primary", 12, "Unable to start agent for product Agent EJ."},
      {true, "", 12, "Unable to start agent for product Agent EJ."},
      {true, "inst2", 13, "Unable to start instance inst2 of agent for product Agent EJ."},
      {false, "", 14, "Unable to stop agent for product Agent EJ." + stopTail},
      {false, "Primary", 14, "Unable to stop agent for product Agent EJ." + stopTail},
      {false, "inst1", 15, "Unable to stop instance inst1 of agent for product Agent EJ." + stopTail},
  };
  // The failing tool comes first because removing the tool is not undone within the loop.
  for (bool missingTool : {false, true}) {
    if (missingTool) {
      tools_.removeAgentTool();
    } else {
      tools_.setAgentToolExitCode(4);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.instance) + (missingTool ? " missing tool" : " failing tool"));
      LogCapture log;
      ErrorInfo error;
      bool done = c.start ? agent->startInstance(c.instance, &error)
                          : agent->stopInstance(c.instance, &error);
      EXPECT_FALSE(done);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      EXPECT_TRUE(log.has(c.message));
      // The list must hold exactly "inst1" after each row, whether the failed call was a start of
      // "inst2" or a stop of "inst1" itself.
      EXPECT_EQ(agent->getRunningInstances(), std::vector<std::string>{"inst1"});
      // Without a record the failure is still only a false answer.
      EXPECT_FALSE(c.start ? agent->startInstance(c.instance, nullptr)
                           : agent->stopInstance(c.instance, nullptr));
    }
  }
}

// The process registry keeps the home of its first use. Another test in this program calling
// getInstance() earlier would fix a different home, and the lookup and the call count here would
// fail.
TEST_F(ComponentRegistryTest, TheProcessRegistryIsMadeOnce) {
  tools_.writeVersionFile("zejwinnt.ver", "EJ", "Agent EJ", "06200100", "ZEJWINNT");
  YTRComponentRegistry& first = YTRComponentRegistry::getInstance();
  EXPECT_EQ(&first, &YTRComponentRegistry::getInstance());
  EXPECT_NE(first.getInstalledComponent("zej", kComponentAgent), nullptr);
  // A second build would have run ZufCInfo again and recorded two calls.
  EXPECT_EQ(tools_.calls().size(), 1u);
}

}  // namespace
