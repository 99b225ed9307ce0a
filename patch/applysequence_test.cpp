/*
 * Runs a PatchProcessor against a temporary home with fake installer tools and checks what a run
 * leaves behind: tool calls, pauses, the return-code file, the history and the reported error.
 * Each test first writes version files and instances, then calls the fixture's processor(), which
 * packs a real cabinet and builds the component registry at that moment. Agents or instances added
 * after that call are missing from the registry. The fixture's sleeper collects pauses in a
 * vector, so waits are checked without costing time.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch/patchprocessor.h"
#include "patch/testsupport/fake_installer_tools.h"
#include "patch/testsupport/test_support.h"
#include "platform/cabinet/testsupport/cabinet_builder.h"

namespace {

namespace fs = std::filesystem;
using cabinet_testing::readBytes;
using cabinet_testing::writeBytes;
using patch_testing::FakeInstallerTools;
using patch_testing::LogCapture;
using patch_testing::ScopedEnv;
using patch_testing::TempDir;

// `more` lands after the last key of [ProductInfo], so it has to open its own section, as
// "[PreCommands]\nsetup --now\n" does. Left empty, it gives a patch with neither commands nor
// dependents.
std::string patchIni(const std::string& code, const std::string& more = "") {
  return "[ProductInfo]\nproductCode=" + code +
         "\npatchName=p\npatchDescriptiveName=d\nproductVer=06\nproductRel=10\nproductMod=01\n"
         "productLvl=00\n" +
         more;
}

// A home with the fake tools and an archive "<code>_winnt_<target>_fp0001.cab" of "patch.ini"
// and one updated file; every pause is recorded instead of waited out.
class ApplySequenceTest : public ::testing::Test {
 protected:
  // The recording sleeper captures `this` and is installed while previousSleeper_ is initialised.
  // pauses_ is declared before that member, so the vector it fills already exists.
  ApplySequenceTest()
      : home_(dir_.home() + "home/"), homeEnv_("BRISK_HOME", home_), tools_(home_),
        previousSleeper_(setPatchSleeper(
            [this](std::chrono::milliseconds duration) { pauses_.push_back(duration); })) {
    // The tests read patches.hist and rc.txt from these two directories. The history test later
    // removes patchlogs to force a write error, so the directory has to exist beforehand.
    fs::create_directories(home_ + "patchlogs");
    fs::create_directories(home_ + "vopytr6/agentdepot");
  }
  // The installed sleeper points into this fixture, so the former one has to be back before the
  // members go away.
  ~ApplySequenceTest() override { setPatchSleeper(previousSleeper_); }

  // The component ID built here, such as "ZEJWIQOT" for "EJ", holds none of the markers of the
  // other component types, so the registry files it as an agent.
  void installAgent(const std::string& code) {
    tools_.writeVersionFile("Z" + code + "WIQOT.ver", code, "Agent " + code, "06100000",
                            "Z" + code + "WIQOT");
  }

  // A processor of the archive, initialised, looking components up in a registry made now.
  std::unique_ptr<PatchProcessor> processor(const std::string& code, const std::string& ini,
                                            const std::string& target = "pexa") {
    std::string staging = dir_.home() + "staging/";
    writeBytes(staging + "patch.ini", ini);
    writeBytes(staging + "updated_files/new.txt", "new");
    std::string archive = dir_.home() + code + "_winnt_" + target + "_fp0001.cab";
    std::string output;
    EXPECT_TRUE(cabinet_testing::makeCabinetWithGcab(
        staging, {"patch.ini", "updated_files/new.txt"}, archive, false, &output))
        << output;
    // With the staging tree gone, the processor can get patch.ini and new.txt from the archive
    // alone.
    fs::remove_all(staging);
    // The processor receives a plain pointer and registry_ keeps the ownership. A second call in
    // the same test would destroy the registry given to the first processor.
    registry_ = std::make_unique<YTRComponentRegistry>();
    std::unique_ptr<PatchProcessor> result = PatchProcessor::createProcessor(archive, home_, nullptr);
    result->setComponentRegistry(registry_.get());
    ErrorInfo error;
    EXPECT_TRUE(result->initialize(&error)) << error.message;
    return result;
  }

  // A fresh history has five header lines followed by one line per recorded apply, which is why
  // one run gives 6 lines and two updates give 7.
  std::vector<std::string> historyLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readBytes(home_ + "patchlogs/patches.hist"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Drops the ZufCInfo calls made by the registry and joins the arguments of the rest, so
  // {"zufcli", "-stopagent", "-azeb", "-itwo"} becomes "-stopagent -azeb -itwo".
  std::vector<std::string> toolCalls() const {
    std::vector<std::string> result;
    for (const auto& call : tools_.calls()) {
      if (call[0] != "zufcli") continue;
      std::string text = call[1];
      for (size_t i = 2; i < call.size(); ++i) text += " " + call[i];
      result.push_back(text);
    }
    return result;
  }

  // The declaration order matters: home_ is built from dir_, and homeEnv_ and tools_ are built
  // from home_.
  TempDir dir_;
  std::string home_;
  ScopedEnv homeEnv_;
  FakeInstallerTools tools_;
  std::vector<std::chrono::milliseconds> pauses_;
  PatchSleeper previousSleeper_;
  std::unique_ptr<YTRComponentRegistry> registry_;
};

// A pre-command that cannot be started fails the run before new.txt reaches the home. The stopped
// agent must still be started again, and both rc.txt and the history must record the failure.
TEST_F(ApplySequenceTest, CommandThatCannotStartEndsWith999AndStillRestartsTheOsAgent) {
  installAgent("EJ");
  tools_.addInstance("EJ", "", true);
  auto p = processor("zej", patchIni("zej", "[PreCommands]\nsetup --now\n"));
  std::vector<std::vector<std::string>> asked;
  // The runner leaves its output arguments untouched, so the expected message and code have to
  // come from the kCouldNotStart answer alone.
  p->setCommandRunner([&](const std::vector<std::string>& cmdArray, int*, std::string*,
                          std::string*) {
    asked.push_back(cmdArray);
    return RunCommandResult::kCouldNotStart;
  });
  LogCapture log;
  ErrorInfo error;

  EXPECT_FALSE(p->run(&error));

  EXPECT_EQ(error.code, kExitCouldNotStartProcess);
  EXPECT_EQ(error.message, "Unable to run setup --now");
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"/bin/sh", "-c", "setup --now"}}));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{kAgentStopPause});
  EXPECT_EQ(toolCalls(), (std::vector<std::string>{"-stopagent -azej", "-startagent -azej"}));
  EXPECT_TRUE(tools_.isRunning("EJ", ""));
  EXPECT_EQ(readBytes(home_ + "vopytr6/agentdepot/rc.txt"), "999");
  EXPECT_FALSE(fs::exists(home_ + "new.txt"));
  ASSERT_EQ(historyLines().size(), 6u);
  EXPECT_NE(historyLines().back().find(" | FAIL | "), std::string::npos);
}

// The record passed to run() already holds 27. A successful apply must write "0" to rc.txt from
// its own outcome and not from that leftover code.
TEST_F(ApplySequenceTest, GoodApplyTellsTheOsAgentZeroDespiteAnEarlierIgnoredFailure) {
  installAgent("EJ");
  tools_.addInstance("EJ", "", true);
  auto p = processor("zej", patchIni("zej"));
  ErrorInfo error;
  error.code = 27;  // as a clean-up of an already removed directory leaves it

  EXPECT_TRUE(p->run(&error)) << error.message;

  EXPECT_EQ(readBytes(home_ + "vopytr6/agentdepot/rc.txt"), "0");
  EXPECT_EQ(readBytes(home_ + "new.txt"), "new");
  EXPECT_NE(historyLines().back().find(" | PASS | "), std::string::npos);
}

TEST_F(ApplySequenceTest, StartDependentsTriesEveryInstanceAndReportsTheFirstFailure) {
  installAgent("EA");
  installAgent("EB");
  tools_.addInstance("EA", "one", true);
  tools_.addInstance("EB", "two", true);
  auto p = processor("zea", patchIni("zea", "[Dependents]\nzeb\n"));
  ErrorInfo error;
  ASSERT_TRUE(p->stopDependents(&error));
  // Set after the stops have succeeded, so just the starts fail with exit code 4.
  tools_.setAgentToolExitCode(4);

  // Both starts fail and both are attempted. The error keeps the first one, instance "one" of EA,
  // because zea is started before zeb.
  EXPECT_FALSE(p->startDependents(&error));

  EXPECT_EQ(error.code, kErrorStartInstance);
  EXPECT_EQ(error.message, "Unable to start instance one of agent for product Agent EA.");
  // Stopped in the order of the dependents (the patched product last), started by code.
  EXPECT_EQ(toolCalls(), (std::vector<std::string>{"-stopagent -azeb -itwo",
                                                   "-stopagent -azea -ione",
                                                   "-startagent -azea -ione",
                                                   "-startagent -azeb -itwo"}));
}

// With "all" as dependent, EB is passed over because its instance is not running, and EY because
// "ZEYWIVHX" makes it a hub server. The two stops of EA share a single pause.
TEST_F(ApplySequenceTest, StopAllStopsEveryAgentAndNoServer) {
  installAgent("EA");
  installAgent("EB");
  tools_.writeVersionFile("ZEYWIVHX.ver", "EY", "Hub", "06100000", "ZEYWIVHX");
  tools_.addInstance("EA", "one", true);
  tools_.addInstance("EA", "two", true);
  tools_.addInstance("EB", "", false);
  tools_.addInstance("EY", "", true);
  auto p = processor("zea", patchIni("zea", "[Dependents]\nall\n"));
  ErrorInfo error;

  EXPECT_TRUE(p->stopDependents(&error));

  EXPECT_EQ(toolCalls(),
            (std::vector<std::string>{"-stopagent -azea -ione", "-stopagent -azea -itwo"}));
  EXPECT_EQ(p->stoppedAgents(),
            (std::map<std::string, std::vector<std::string>>{{"zea", {"one", "two"}}}));
  EXPECT_EQ(pauses_.size(), 1u);
}

// An agent with the patched product's own code is running here, yet the target "qolu" alone
// decides that nothing is stopped. The call still succeeds and logs why.
TEST_F(ApplySequenceTest, OnlyAgentAndClientPatchesAndTheServersStopAnything) {
  tools_.writeVersionFile("ZUVWIQAF.ver", "UV", "Desktop", "06100000", "ZUVWIQAF");
  installAgent("UV");
  tools_.addInstance("UV", "", true);
  auto p = processor("zuv", patchIni("zuv"), "qolu");
  LogCapture log;
  ErrorInfo error;

  EXPECT_TRUE(p->stopDependents(&error));

  EXPECT_TRUE(toolCalls().empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(
      log.has("This patch is not target for a pexa or qire, no dependents will be stopped"));
}

// The agent is installed but has no instance, so there is nothing to stop and nothing to wait for.
TEST_F(ApplySequenceTest, NoRunningAgentMeansNoPause) {
  installAgent("EA");
  auto p = processor("zea", patchIni("zea"));
  ErrorInfo error;
  EXPECT_TRUE(p->stopDependents(&error));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(p->stoppedAgents().empty());
}

TEST_F(ApplySequenceTest, CommandsRunInTheTemporaryDirectoryAndTheOldOneComesBack) {
  installAgent("EA");
  auto p = processor("zea", patchIni("zea"));
  const std::string before = Util::getCurrentDirectory();
  ErrorInfo error;
  // The relative names where.txt and args.txt must land in the temporary directory. The two spaces
  // in "a  b" survive only if the line reaches the shell unsplit.
  ASSERT_TRUE(p->runScripts({"pwd > where.txt", "echo \"a  b\" c=d > args.txt"}, &error))
      << error.message;
  EXPECT_EQ(Util::getCurrentDirectory(), before);
  EXPECT_EQ(readBytes(p->getTempDirectory() + "where.txt"),
            fs::canonical(p->getTempDirectory()).string() + "\n");
  EXPECT_EQ(readBytes(p->getTempDirectory() + "args.txt"), "a  b c=d\n");

  // The first failing line ends the list; the directory still comes back.
  EXPECT_FALSE(p->runScripts({"exit 5", "touch never.txt"}, &error));
  // The script's own exit status 5 appears in the message, while the code is -1.
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(error.message, "Bad return code from exit 5: 5");
  EXPECT_FALSE(fs::exists(p->getTempDirectory() + "never.txt"));
  EXPECT_EQ(Util::getCurrentDirectory(), before);
}

TEST_F(ApplySequenceTest, HistoryGetsItsHeaderOnceAndPaddedFields) {
  installAgent("EA");
  auto p = processor("zea", patchIni("zea"));
  p->updatePatchRegistry(true);
  p->updatePatchRegistry(false);
  std::vector<std::string> lines = historyLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string(80, '#'));
  EXPECT_EQ(lines[4], std::string(80, '#'));
  std::string user = Util::getUserName();
  // Short user names are filled with blanks to 15 characters and longer ones stay whole: "abcd"
  // gains 11 blanks.
  user.resize(std::max<size_t>(user.size(), 15), ' ');
  const std::string head = "zea | winnt | pexa | p                    | PASS | " + user + " | ";
  EXPECT_EQ(lines[5].substr(0, head.size()), head);
  EXPECT_NE(lines[6].find(" | FAIL | "), std::string::npos);
  // "%m/%d/%Y %H:%M:%S"
  EXPECT_EQ(lines[5].size() - lines[5].rfind(" | ") - 3, 19u);

  // A history that cannot be written is logged; nothing else changes.
  fs::remove_all(home_ + "patchlogs");
  LogCapture log;
  p->updatePatchRegistry(true);
  bool logged = false;
  for (const std::string& line : log.lines()) {
    // rfind with position 0 matches at the start of the line only, so the text must be logged at
    // error level to count.
    logged |= line.rfind("ERROR", 0) == 0 &&
              line.find("Unable to update patch history file") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
