// The real mendrix program against a temporary home: gcab-made patch archives, the fake
// installer tools (ZufCInfo, zufcli) and version files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch/testsupport/fake_installer_tools.h"
#include "patch/testsupport/test_support.h"
#include "platform/cabinet/testsupport/cabinet_builder.h"
#include "platform/process/process.h"
#include "tests/e2e/testsupport/e2e_process.h"

// POSIX leaves it to the program to declare this variable. mendrix() walks it up to the closing
// null pointer and copies the entries that the child process is to inherit.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using cabinet_testing::readBytes;
using cabinet_testing::writeBytes;
using patch_testing::FakeInstallerTools;
using patch_testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// Tests compare standard output as a whole, so the blank lines around the sentence are part of the
// expected text. A successful install prints nothing else; a report or a validation prints its own
// text first.
const char kSuccess[] = "\nCommand completed successfully.\n\n";

// What one finished run of mendrix left behind. The two streams are kept apart because error
// messages are expected on `err`, while the closing "Command completed ..." sentence is expected
// on `out`.
struct Outcome {
  // No exit status is -1, so a result that was never filled in cannot pass for success.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// "patch.ini" of product `code` at level `version` (VVRRMMFF), with more sections after it.
std::string patchIni(const std::string& code, const std::string& version,
                     const std::string& more = "", const std::string& patchName = "fixpack") {
  // The level is cut into pairs of digits: "06100200" gives productVer=06, productRel=10,
  // productMod=02 and productLvl=00. It needs its eight digits, since substr() throws when the
  // start lies past the end. `more` follows productLvl directly, so a first line such as
  // "productEXE=zex.exe" still belongs to [ProductInfo], up to the next section header.
  return "[ProductInfo]\nproductCode=" + code + "\npatchName=" + patchName +
         "\npatchDescriptiveName=Fix pack for " + code + "\nproductVer=" + version.substr(0, 2) +
         "\nproductRel=" + version.substr(2, 2) + "\nproductMod=" + version.substr(4, 2) +
         "\nproductLvl=" + version.substr(6, 2) + "\n" + more;
}

// Relative path -> contents ("<dir>" for a directory) of everything below `root`, leaving out
// the top-level entries named in `skip`.
std::map<std::string, std::string> treeOf(const fs::path& root,
                                          const std::vector<std::string>& skip = {}) {
  // The map orders the entries by path, so two snapshots compare equal whatever order the file
  // system lists them in. A difference shows added, removed and changed files alike.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Names are relative to `root`, so "patchlogs" matches the entry directly below it. The
    // comparison takes the whole relative path, which is why a deeper entry such as
    // "InstallYTR/fake_calls" can be skipped too.
    std::string name = fs::relative(it->path(), root).string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) {
      // Skipping the entry alone is not enough: the iterator would still descend, and a child such
      // as "patchlogs/mendrix.log" is not in `skip` and would be listed.
      it.disable_recursion_pending();
      continue;
    }
    tree[name] = it->is_directory() ? "<dir>" : readBytes(it->path().string());
  }
  return tree;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Empty lines in between are kept,
// and a last line without a newline counts as a line. history().back() is therefore the last entry
// written, not an empty string.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A world holding the home ("home/") with the installer tools, and a place for archives.
class MendrixTest : public ::testing::Test {
 protected:
  // home_ and archives_ end in a slash, so tests append file names to them directly. mendrix is
  // given a path with that slash as well, and the expected messages are built from the same
  // string.
  MendrixTest()
      : home_(world_.home() + "home/"), archives_(world_.home() + "archives/"), tools_(home_) {
    // The archives directory stands beside the home, not in it, so a snapshot of the home does not
    // include the patch archives.
    fs::create_directories(archives_);
    fs::create_directories(home_ + "patchlogs");
    // The tests read the return code for the OS agent from "rc.txt" in this directory. It also
    // shows up in the exact directory listings that some tests compare.
    fs::create_directories(home_ + "vopytr6/agentdepot");
  }

  // mendrix with `words`, in an environment without the home or the debug switch. Ended (exit
  // code 137) when it runs longer than a minute, so a run that hangs fails instead of waiting.
  // `wrapper` runs in front of it (a shell that sets a limit, then runs "$@").
  Outcome mendrix(const std::vector<std::string>& words,
                  const std::vector<std::string>& wrapper = {}) {
    // The order is wrapper, timeout, mendrix, words. With a shell wrapper, "$@" therefore starts
    // at "timeout", and a limit set by the shell is inherited by mendrix.
    std::vector<std::string> argv = wrapper;
    for (const char* word : {"timeout", "-s", "KILL", "60", MENDRIX_PATH}) argv.push_back(word);
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      // rfind() with position 0 looks at the start of the entry alone, so this is a prefix test.
      // The "=" belongs to the prefix: a longer variable name that merely begins the same way is
      // still passed on.
      if (text.rfind("BRISK_HOME=", 0) != 0 && text.rfind("PATCH_DEBUG=", 0) != 0) {
        environment.push_back(text);
      }
    }
    ProcessOptions options;
    // The options hold a pointer to the local vector, which has to stay alive until runProcess()
    // returns.
    options.environment = &environment;
    Outcome run;
    ProcessResult result = runProcess(argv, &run.out, &run.err, options);
    // An ASSERT_ macro cannot be used here, as it returns without a value and this function
    // returns an Outcome. When the process does not run, the failure is recorded and the caller
    // goes on.
    EXPECT_EQ(result.outcome, ProcessOutcome::kRan);
    run.exitCode = result.exitCode;
    return run;
  }

  // A gcab cabinet of `files` named `name` in `directory` (default: the archives directory).
  std::string archive(const std::string& name, const Files& files, std::string directory = "") {
    // `directory` needs its trailing slash, because the archive name is appended to it as it is.
    // Tests that need several archives of the same name give each one its own directory.
    if (directory.empty()) directory = archives_;
    // The files are laid out here under the relative paths they shall have in the cabinet. The
    // directory is removed after the build, so nothing from one archive is lying around when the
    // next one is made.
    std::string staging = world_.home() + "staging/";
    std::vector<std::string> names;
    for (const auto& [file, contents] : files) {
      writeBytes(staging + file, contents);
      names.push_back(file);
    }
    std::string output;
    fs::create_directories(directory);
    EXPECT_TRUE(
        cabinet_testing::makeCabinetWithGcab(staging, names, directory + name, true, &output))
        << output;
    fs::remove_all(staging);
    return directory + name;
  }

  // An installed agent "z<code>" at 06.10.00.00 ("EX" gives "zex" and "ZEXWIQOT.ver").
  void installAgent(const std::string& code, const std::string& description) {
    // This writes the version file and nothing else. A test that needs an instance adds it with
    // tools_.addInstance(), and one that needs an executable writes it below "vopytr6".
    tools_.writeVersionFile("Z" + code + "WIQOT.ver", code, description, "06100000",
                            "Z" + code + "WIQOT");
  }

  std::string log() const { return readBytes(home_ + "patchlogs/mendrix.log"); }
  std::vector<std::string> history() const {
    return linesOf(readBytes(home_ + "patchlogs/patches.hist"));
  }
  // Returns the whole line, so tests compare with "VRMF=06100100" and not with the bare level. A
  // file without such a line gives an empty string, which then shows up in the failed comparison.
  std::string vrmf(const std::string& versionFile) const {
    for (const std::string& line : linesOf(readBytes(home_ + "InstallYTR/ver/" + versionFile))) {
      if (line.rfind("VRMF", 0) == 0) return line;
    }
    return "";
  }
  // The calls of the agent tool, as "stop zex inst1" or "start zej".
  std::vector<std::string> agentCalls() const {
    // call[0] is the tool, call[1] the action and the rest are its arguments, whose first two
    // characters are an option prefix that is cut off. A nameless instance has no second argument
    // and gives "stop zej". Calls of the other tool are passed over, so the result is the order of
    // stops and starts.
    std::vector<std::string> result;
    for (const std::vector<std::string>& call : tools_.calls()) {
      if (call[0] != "zufcli") continue;
      std::string text = call[1] == "-stopagent" ? "stop" : "start";
      for (size_t i = 2; i < call.size(); ++i) text += " " + call[i].substr(2);
      result.push_back(text);
    }
    return result;
  }

  // Starts mendrix with `words` without waiting for it (its output goes nowhere), in a process
  // group of its own (as a terminal's foreground job); its process id.
  pid_t startMendrix(const std::vector<std::string>& words) {
    // There is no timeout in front here: the process id has to be that of mendrix itself, so that
    // a signal sent to it reaches the program under test. The caller must collect the process with
    // e2e::waitExit().
    std::vector<std::string> argv = {MENDRIX_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> environment =
        e2e::environmentWith({}, {"BRISK_HOME=", "PATCH_DEBUG="});
    std::vector<char*> arguments = e2e::pointersTo(argv);
    std::vector<char*> variables = e2e::pointersTo(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With this flag and group 0 the child becomes the leader of a new group whose id is its
    // process id. kill(-pid, ...) then reaches mendrix and the commands it runs but not the test
    // program, which stays in its old group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // posix_spawn() returns its error number instead of setting errno, so 0 means success. Callers
    // check the id with ASSERT_GT before they send a signal, because kill(-1, ...) would address
    // every process the test is allowed to signal.
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, arguments.data(),
                          variables.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }
  // The agent "zex" with its running instance "inst1", its agents' directory "vopytr6" a link to
  // `agents`, which holds the executable and the instance's copy.
  void agentsDirectoryLinkedTo(const std::string& agents) {
    installAgent("EX", "Sample agent");
    tools_.addInstance("EX", "inst1", true);
    // The constructor made a real directory of this name, and a link cannot be created over it.
    // Its "agentdepot" goes with it and is therefore made again in the link's target.
    fs::remove_all(home_ + "vopytr6");
    fs::create_directories(agents + "agentdepot");
    fs::create_directory_symlink(agents, home_ + "vopytr6");
    writeBytes(agents + "zex.exe", "exe old");
    writeBytes(agents + "zex_inst1.exe", "exe old");
  }
  // The OS agent and the agent "zex" installed and running, and a patch of the OS agent that
  // names "zex" as a dependent: both are stopped for it. The archive's path.
  std::string osAgentPatchWithADependent() {
    // Stopping the OS agent makes mendrix pause for ten seconds. That gives the signal tests a
    // known span in which the agents are down and no file has been installed yet.
    installAgent("EJ", "OS agent");
    installAgent("EX", "Sample agent");
    tools_.addInstance("EJ", "", true);
    tools_.addInstance("EX", "inst1", true);
    return archive("zej_winnt_pexa_fp0001.cab",
                   {{"patch.ini", patchIni("zej", "06100100", "[Dependents]\nex=yes\n")},
                    {"updated_files/vopytr6/zej.txt", "new"}});
  }
  // How often `text` is in the log.
  size_t logCount(const std::string& text) const {
    // The log grows over several runs in the same home. A test that waits for a message of the
    // current run compares this count with the one taken before the start.
    std::string all = log();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  // A small file system of its own at `path` (created), unmounted after the test; false (the
  // test then skips) when this process may not mount one.
  bool mountSmallFileSystem(const std::string& path, const std::string& size) {
    // Mounting can still be refused to root, for instance in a container, so the result of mount()
    // is checked too. A path is recorded for TearDown() after a successful mount, so nothing else
    // is ever unmounted.
    if (::geteuid() != 0) return false;
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounts_.push_back(path);
    return true;
  }
  // TearDown() runs before the fixture's members are destroyed, so the mounts are gone before
  // world_ is. MNT_DETACH takes a mount out of the tree even if something still has a file open on
  // it.
  void TearDown() override {
    for (const std::string& path : mounts_) ::umount2(path.c_str(), MNT_DETACH);
  }
  // The names in `directory`.
  static std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order. Sorting lets a test compare the complete listing, and
    // that catches a leftover temporary file whatever its name is.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are initialised in the order of their declaration: home_ and archives_ are built from
  // world_, and tools_ from home_. Moving one of them up would make it use a member that is not
  // constructed yet.
  TempDir world_;
  std::string home_;
  std::string archives_;
  FakeInstallerTools tools_;
  std::vector<std::string> mounts_;
};

// The history line's fields before the user and the date.
std::string historyHead(const std::string& line) {
  // " | PASS" is seven characters long, so the cut keeps the status and drops the user and date
  // that vary: "zej | winnt | pexa | fixpack | PASS | user | date" ends after "PASS". A line
  // without a status comes back whole and fails the comparison visibly.
  size_t cut = line.find(" | PASS | ");
  if (cut == std::string::npos) cut = line.find(" | FAIL | ");
  return cut == std::string::npos ? line : line.substr(0, cut + 7);
}

// These five lines open a new history file, so the first patch entry of a fresh home is at index
// 5.
const std::vector<std::string> kHistoryHeader = {
    std::string(80, '#'),
    "# Vantor Selvar Monitoring Patch History File",
    "#",
    "# Format: <Product Code> | <Architecture> | <Comp> | <Patch Name> | PASS/FAIL | <user> | "
    "<date>",
    std::string(80, '#')};

// One run over a directory with four archives for three products. Their names list as zew, zex,
// zex, zux, but the expected history is zew, zux, zex, zex: qova goes in before pexa, and the two
// archives of one product keep their order.
TEST_F(MendrixTest, InstallsADirectoryInTargetOrder) {
  tools_.writeVersionFile("ZEWWICLI.ver", "EW", "Command line client", "06100000", "ZEWWICLI");
  tools_.writeVersionFile("ZEYWIVHX.ver", "EY", "Hub server", "06100000", "ZEYWIVHX");
  tools_.writeVersionFile("ZUXWIVHX.ver", "UX", "Hub support for UX", "06100000", "ZUXWIVHX");
  installAgent("EX", "Sample agent");
  tools_.addInstance("EX", "inst1", true);
  // The copy for the instance has its extension in capitals and must still be replaced by the new
  // executable. The log file begins with the same name but is no copy of it and must keep its
  // contents.
  writeBytes(home_ + "vopytr6/zex.exe", "exe old");
  writeBytes(home_ + "vopytr6/zex_inst1.EXE", "exe old");
  writeBytes(home_ + "vopytr6/zex_inst1.log", "log");
  writeBytes(home_ + "bin/zewcli.txt", "cli old");

  // Listing order: qire, pexa, pexa, qova.
  const std::string marker = " >> ../../markers.txt";
  // The commands append to "../../markers.txt" and the test reads that file directly in the home,
  // so they must run two levels below it, in "temp/zew". The printed base name of the working
  // directory confirms this.
  archive("zew_winnt_qire_fp0001.cab",
          {{"patch.ini", patchIni("zew", "06100100",
                                  "[PostCommands]\necho qire post $(basename \"$(pwd)\")" +
                                      marker + "\n", "cli_fix")},
           {"updated_files/bin/zewcli.txt", "cli new"}});
  // The commands are chosen for what could get lost on the way from the descriptor to the shell:
  // nested quotes, a "=" inside a command ("level=2"), and percent signs with a backslash for
  // printf.
  archive("zex_winnt_pexa_fp0001.cab",
          {{"patch.ini",
            patchIni("zex", "06100100",
                     "productEXE=zex.exe\n[PrePatchCommands]\necho prepatch "
                     "$(basename \"$(pwd)\") 'two words'" + marker +
                         "\n[PreCommands]\necho pre fp1 level=2" + marker +
                         "\n[PostCommands]\nprintf '%s %s\\n' post fp1" + marker + "\n",
                     "agent_fix_1")},
           {"updated_files/vopytr6/zex.exe", "exe fp1"}});
  // The second archive raises the same product from 06100100 to 06100200 and brings a file for
  // directories that do not exist yet. It has no [PrePatchCommands], so the marker file holds a
  // single "prepatch" line.
  archive("zex_winnt_pexa_fp0002.cab",
          {{"patch.ini", patchIni("zex", "06100200",
                                  "productEXE=zex.exe\n[PreCommands]\necho pre fp2" + marker +
                                      "\n",
                                  "agent_fix_2")},
           {"updated_files/vopytr6/zex.exe", "exe fp2"},
           {"updated_files/newdir/sub/f.txt", "new file"}});
  archive("zux_winnt_qova_fp0001.cab",
          {{"patch.ini", patchIni("zux", "06100100", "", "hub_fix")},
           {"updated_files/hub/zux/support.txt", "support"}});

  Outcome run = mendrix({"-h", home_, "-i", archives_});

  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, kSuccess);
  EXPECT_EQ(readBytes(home_ + "bin/zewcli.txt"), "cli new");
  EXPECT_EQ(readBytes(home_ + "hub/zux/support.txt"), "support");
  EXPECT_EQ(readBytes(home_ + "newdir/sub/f.txt"), "new file");
  // Both archives carry this file, so the contents tell which one was applied last.
  EXPECT_EQ(readBytes(home_ + "vopytr6/zex.exe"), "exe fp2");
  EXPECT_EQ(readBytes(home_ + "vopytr6/zex_inst1.EXE"), "exe fp2");
  EXPECT_EQ(readBytes(home_ + "vopytr6/zex_inst1.log"), "log");
  EXPECT_EQ(vrmf("ZEWWICLI.ver"), "VRMF=06100100");
  EXPECT_EQ(vrmf("ZUXWIVHX.ver"), "VRMF=06100100");
  EXPECT_EQ(vrmf("ZEXWIQOT.ver"), "VRMF=06100200");
  EXPECT_EQ(readBytes(home_ + "markers.txt"),
            "qire post zew\nprepatch zex two words\npre fp1 level=2\npost fp1\npre fp2\n");
  // Each archive of the agent gets a stop and a start of its own; the two are not merged into one
  // pause. The patches for zew and zux cause no agent calls.
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"stop zex inst1", "start zex inst1",
                                                    "stop zex inst1", "start zex inst1"}));
  EXPECT_TRUE(tools_.isRunning("EX", "inst1"));
  EXPECT_FALSE(fs::exists(home_ + "temp/zex"));
  EXPECT_FALSE(fs::exists(home_ + "temp/zew"));

  std::vector<std::string> lines = history();
  // Five header lines and four entries: the header is written once, not for each patch.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), kHistoryHeader);
  // The patch name is padded to 20 characters, so "cli_fix" is followed by 13 blanks and then the
  // separator.
  EXPECT_EQ(historyHead(lines[5]), "zew | winnt | qire | cli_fix              | PASS");
  EXPECT_EQ(historyHead(lines[6]), "zux | winnt | qova | hub_fix              | PASS");
  EXPECT_EQ(historyHead(lines[7]), "zex | winnt | pexa | agent_fix_1          | PASS");
  EXPECT_EQ(historyHead(lines[8]), "zex | winnt | pexa | agent_fix_2          | PASS");
  EXPECT_NE(log().find("Command completed successfully."), std::string::npos);
  // The two archives of "zex" share their temporary directory: each finds it as the other left it.
  EXPECT_EQ(log().find("Unable to remove temporary directory"), std::string::npos) << log();
}

TEST_F(MendrixTest, OsAgentIsStoppedPausedForAndStartedAfterTheReturnCodeFile) {
  installAgent("EJ", "OS agent");
  // The empty name stands for an agent without named instances, so its calls read "stop zej" and
  // "start zej".
  tools_.addInstance("EJ", "", true);
  std::string file = archive("zej_winnt_pexa_fp0001.cab",
                             {{"patch.ini", patchIni("zej", "06100100")},
                              {"updated_files/vopytr6/zej.txt", "new"}});

  auto start = std::chrono::steady_clock::now();
  // The job comes before the home here, the other way round than in most tests; both orders have
  // to work.
  Outcome run = mendrix({"-i", file, "-h", home_});
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"stop zej", "start zej"}));
  EXPECT_TRUE(tools_.isRunning("EJ", ""));
  EXPECT_EQ(readBytes(home_ + "vopytr6/agentdepot/rc.txt"), "0");
  EXPECT_NE(log().find("Sleeping for 10 seconds to wait for agents to stop"), std::string::npos);
  // The time covers the whole run, so it can prove that the pause was not cut short but gives no
  // upper limit.
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(historyHead(history().back()), "zej | winnt | pexa | fixpack              | PASS");
}

// A command that fails by itself is treated differently from a signal: mendrix ends with 21, not
// with the command's own 2, and the agents are not started again. No file is installed, the
// version stays as it was and the later commands do not run.
TEST_F(MendrixTest, FailingPreCommandLeavesTheAgentsStopped) {
  installAgent("EX", "Sample agent");
  tools_.addInstance("EX", "inst1", true);
  std::string file = archive(
      "zex_winnt_pexa_fp0001.cab",
      {{"patch.ini", patchIni("zex", "06100100",
                              "[PreCommands]\necho to-out; echo to-err >&2; exit 2\n"
                              "[PostCommands]\necho never > ../../post.txt\n")},
       {"updated_files/vopytr6/zex.exe", "new"}});

  Outcome run = mendrix({"-h", home_, "-i", file});

  EXPECT_EQ(run.exitCode, 21);
  // The descriptor line is handed to the shell as a whole and quoted in the message as a whole;
  // its semicolons do not split it into several commands.
  EXPECT_NE(run.err.find("Bad return code from echo to-out; echo to-err >&2; exit 2: 2"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Command completed with errors."), std::string::npos);
  std::string text = log();
  EXPECT_NE(text.find("): stdOut: to-out\n"), std::string::npos) << text;
  EXPECT_NE(text.find("): stdErr: to-err\n"), std::string::npos);
  EXPECT_FALSE(tools_.isRunning("EX", "inst1"));
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"stop zex inst1"}));
  EXPECT_FALSE(fs::exists(home_ + "vopytr6/zex.exe"));
  EXPECT_FALSE(fs::exists(home_ + "post.txt"));
  EXPECT_EQ(vrmf("ZEXWIQOT.ver"), "VRMF=06100000");
  EXPECT_EQ(historyHead(history().back()), "zex | winnt | pexa | fixpack              | FAIL");
}

TEST_F(MendrixTest, MissingCommandFailsWithTheCodeOfItsList) {
  installAgent("EX", "Sample agent");
  struct Case {
    const char* section;
    // Each list has its own exit code, so a caller can tell at which stage the patch failed. The
    // 127 in the message is the shell's status for a command it cannot find.
    int code;
  } cases[] = {{"PrePatchCommands", 22}, {"PreCommands", 21}, {"PostCommands", 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    std::string file = archive(
        "zex_winnt_pexa_fp0001.cab",
        {{"patch.ini", patchIni("zex", "06100100",
                                std::string("[") + c.section + "]\nno_such_command_qq --flag\n")}});
    Outcome run = mendrix({"-h", home_, "-i", file});
    EXPECT_EQ(run.exitCode, c.code) << run.err;
    EXPECT_NE(run.err.find("Bad return code from no_such_command_qq --flag: 127"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(historyHead(history().back()), "zex | winnt | pexa | fixpack              | FAIL");
  }
}

TEST_F(MendrixTest, RefusedPackagesGiveTheirCodes) {
  installAgent("EX", "Sample agent");
  tools_.writeVersionFile("ZEYWIVHX.ver", "EY", "Hub server", "06100000", "ZEYWIVHX");
  // The hub is running, and that is what makes its package refused with 35.
  tools_.addInstance("EY", "", true);
  const std::string ini = patchIni("zex", "06100100");
  // This archive and the backlevel one have the same file name, so each gets its own directory.
  // The product code "zqq" in the descriptor has no version file in the home.
  std::string missingProduct =
      archive("zex_winnt_pexa_fp0001.cab", {{"patch.ini", patchIni("zqq", "06100100")}},
              world_.home() + "missing/");
  std::string backlevel = archive("zex_winnt_pexa_fp0001.cab",
                                  {{"patch.ini", patchIni("zex", "06000100")}},
                                  world_.home() + "backlevel/");
  std::string hub = archive("zey_winnt_qova_fp0001.cab",
                            {{"patch.ini", patchIni("zey", "06100100")}},
                            world_.home() + "hub/");
  std::string otherPlatform = archive("zex_li6243_pexa_fp0001.cab", {{"patch.ini", ini}},
                                      world_.home() + "other/");
  // The directory now holds an archive for another platform, a plain file and, below, a directory
  // named like an archive. None of the three may count as an applicable patch.
  writeBytes(world_.home() + "other/readme.txt", "not a patch");
  fs::create_directories(world_.home() + "other/zex_winnt_pexa_fp0002.cab");
  fs::create_directories(world_.home() + "empty");
  // This cabinet is written byte by byte because archive() would have to create its files on disk
  // first. Three steps up from "home/temp/zex" is the directory that holds the home, so an escaped
  // file would show up in the comparison of the trees.
  writeBytes(world_.home() + "traversal/zex_winnt_pexa_fp0001.cab",
             cabinet_testing::writeCabinetBytes(
                 {{"patch.ini", ini}, {"..\\..\\..\\escaped.txt", "evil"}}));

  // The same package gives different codes by the way it is named: the hub archive as a file gives
  // 35 and its directory gives 32, and the one for another platform gives 34 and 32. An empty
  // directory gives 31, a path that does not exist 30.
  struct Case {
    std::string path;
    int code;
    std::string message;  // on standard error
  } cases[] = {
      {missingProduct, 9, "The following product code zqq for the product"},
      {backlevel, 11, "Can't install backlevel patch version: 06.00.01.00. Installed version "
                      "is 06.10.00.00"},
      {hub, 35, "includes updates for the Hubrano. The server\nis currently running"},
      {world_.home() + "hub", 32, "Unable to locate or install patch files which are applicable"},
      {otherPlatform, 34, "can not be installed."},
      {world_.home() + "other", 32, "Unable to locate or install patch files"},
      {world_.home() + "empty", 31, "Unable to locate patch files in directory specified"},
      {world_.home() + "nowhere", 30, "Unable to locate path or file specified"},
      {world_.home() + "traversal/zex_winnt_pexa_fp0001.cab", 3, "Unable to extract CAB file"},
  };
  const auto outside = treeOf(world_.path(), {"home"});
  for (const Case& c : cases) {
    // Reporting has to refuse a package with the same code and message as installing does.
    for (const char* job : {"-i", "-t"}) {
      SCOPED_TRACE(c.path + " " + job);
      Outcome run = mendrix({"-h", home_, job, c.path});
      EXPECT_EQ(run.exitCode, c.code);
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_NE(run.out.find("Command completed with errors."), std::string::npos);
    }
  }
  // The snapshot was taken before the first run, so this covers all the refused packages together:
  // nothing outside the home was added, changed or removed.
  EXPECT_EQ(treeOf(world_.path(), {"home"}), outside);
  EXPECT_FALSE(fs::exists(home_ + "vopytr6/zex.exe"));
  // A refused package leaves no history entry, unlike one whose command failed, which is entered
  // as FAIL.
  EXPECT_FALSE(fs::exists(home_ + "patchlogs/patches.hist"));
}

// The home's agents directory, and the package directory, given as links to directories.
TEST_F(MendrixTest, FoldersThatAreLinksToDirectoriesAreUsedAsDirectories) {
  const std::string agents = world_.home() + "agents/";
  agentsDirectoryLinkedTo(agents);
  archive("zex_winnt_pexa_fp0001.cab",
          {{"patch.ini", patchIni("zex", "06100100", "productEXE=zex.exe\n")},
           {"updated_files/vopytr6/zex.exe", "exe new"}});
  fs::create_directory_symlink(archives_, world_.home() + "linkdir");

  // The report runs before the install, while the old files are still in place. The path it lists
  // is the one through the home's link, not the directory the link points to.
  Outcome report = mendrix({"-h", home_, "-t", world_.home() + "linkdir"});
  EXPECT_EQ(report.exitCode, 0) << report.err;
  EXPECT_NE(report.out.find("    " + home_ + "vopytr6/zex_inst1.exe\n"), std::string::npos)
      << "the instance copy is listed: " << report.out;

  Outcome install = mendrix({"-h", home_, "-i", world_.home() + "linkdir"});
  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(readBytes(agents + "zex.exe"), "exe new");
  EXPECT_EQ(readBytes(agents + "zex_inst1.exe"), "exe new") << "the instance copy is refreshed";
  // The new files must arrive behind the link. Replacing the link by a real directory would also
  // make the paths in the home look right, but would leave the real agents' directory outdated.
  EXPECT_TRUE(fs::is_symlink(home_ + "vopytr6"));
  EXPECT_EQ(log().find("Could not locate"), std::string::npos);
}

// The agents' directory on another file system: each file is copied beside its target and
// renamed into place, never deleted first.
TEST_F(MendrixTest, InstallsOntoAnotherFileSystem) {
  // rename() cannot move a file from one file system to another, so a file unpacked below the home
  // cannot simply be renamed to its target here. The archive replaces one file and adds another,
  // which covers both cases.
  const std::string agents = world_.home() + "other_fs/";
  if (!mountSmallFileSystem(agents, "4m")) GTEST_SKIP() << "mounting a file system needs root";
  agentsDirectoryLinkedTo(agents);
  archive("zex_winnt_pexa_fp0001.cab",
          {{"patch.ini", patchIni("zex", "06100100", "productEXE=zex.exe\n")},
           {"updated_files/vopytr6/zex.exe", "exe new"},
           {"updated_files/vopytr6/added.dll", "added"}});

  Outcome install = mendrix({"-h", home_, "-i", archives_});

  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(readBytes(agents + "zex.exe"), "exe new");
  EXPECT_EQ(readBytes(agents + "zex_inst1.exe"), "exe new");
  EXPECT_EQ(readBytes(agents + "added.dll"), "added");
  EXPECT_EQ(namesIn(agents),
            (std::vector<std::string>{"added.dll", "agentdepot", "zex.exe", "zex_inst1.exe"}))
      << "no temporary is left";
  EXPECT_EQ(vrmf("ZEXWIQOT.ver"), "VRMF=06100100");
}

// A copy of the product's executable that cannot be written whole (here: a file-size limit)
// leaves the instance's copy as it was.
TEST_F(MendrixTest, AFailedInstanceCopyKeepsTheCopyThatWasThere) {
  installAgent("EX", "Sample agent");
  // One MiB is above the limit in either reading of 256 blocks (128 or 256 KiB). The patch itself
  // brings a file of five bytes, so its installation stays within the limit and the copy for the
  // instance is what fails.
  std::string executable(1024 * 1024, 'n');
  writeBytes(home_ + "vopytr6/zex.exe", executable);
  writeBytes(home_ + "vopytr6/zex_inst1.exe", "exe old");
  archive("zex_winnt_pexa_fp0001.cab",
          {{"patch.ini", patchIni("zex", "06100100", "productEXE=zex.exe\n")},
           {"updated_files/bin/small.txt", "small"}});
  // At most 256 blocks (128 or 256 KiB) per file, a write past it failing instead of a signal.
  const std::vector<std::string> limited = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$@\"",
                                            "sh"};

  // The shell takes the "sh" after the script as its own name, so "$@" begins with the timeout
  // command. An ignored signal stays ignored across exec, and so mendrix gets a write error
  // instead of being ended.
  Outcome install = mendrix({"-h", home_, "-i", archives_}, limited);

  EXPECT_EQ(install.exitCode, 33) << install.err;
  EXPECT_EQ(readBytes(home_ + "vopytr6/zex_inst1.exe"), "exe old");
  // EXPECT_EQ would print a megabyte of text on failure; this form prints just the expression.
  EXPECT_TRUE(readBytes(home_ + "vopytr6/zex.exe") == executable);
  EXPECT_EQ(namesIn(home_ + "vopytr6"),
            (std::vector<std::string>{"agentdepot", "zex.exe", "zex_inst1.exe"}))
      << "no temporary is left";
  EXPECT_EQ(historyHead(history().back()), "zex | winnt | pexa | fixpack              | FAIL");
}

// SIGINT or SIGTERM while the agents are stopped for a patch: the patch is not installed, the
// agents are started again, the OS agent is told the outcome, and the history has the failure.
TEST_F(MendrixTest, AStopSignalDuringTheInstallStartsTheStoppedAgentsAgain) {
  std::string file = osAgentPatchWithADependent();
  const std::string pausing = "Sleeping for 10 seconds to wait for agents to stop";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // Both signals are tried in the same home, where the log and the recorded calls carry over
    // from the first pass. The counts taken here separate this pass from the one before.
    size_t pausesBefore = logCount(pausing);
    size_t callsBefore = agentCalls().size();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = startMendrix({"-h", home_, "-i", file});
    ASSERT_GT(pid, 0);
    // The message about the pause appears once the agents have been stopped, so from here on the
    // signal arrives while they are down.
    ASSERT_TRUE(e2e::eventually([&] { return logCount(pausing) > pausesBefore; },
                                std::chrono::seconds(30)));
    EXPECT_FALSE(tools_.isRunning("EJ", ""));
    EXPECT_TRUE(fs::exists(home_ + "patchlogs/mendrix.stopped"));
    ::kill(pid, signal);
    // The exit code follows the shell's convention of 128 plus the signal number: 143 for SIGTERM
    // and 130 for SIGINT.
    EXPECT_EQ(e2e::waitExit(pid, std::chrono::seconds(30)), 128 + signal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the pause ends with the signal";

    EXPECT_TRUE(tools_.isRunning("EJ", ""));
    EXPECT_TRUE(tools_.isRunning("EX", "inst1"));
    std::vector<std::string> calls = agentCalls();
    // The dependent agent is stopped before the OS agent and also started before it. The calls of
    // the earlier pass are cut off at callsBefore.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + callsBefore, calls.end()),
              (std::vector<std::string>{"stop zex inst1", "stop zej", "start zex inst1",
                                        "start zej"}));
    // The OS agent's return code file gets the same value as the exit code, so the two tell the
    // same outcome.
    EXPECT_EQ(readBytes(home_ + "vopytr6/agentdepot/rc.txt"), std::to_string(128 + signal));
    EXPECT_FALSE(fs::exists(home_ + "vopytr6/zej.txt"));
    EXPECT_EQ(vrmf("ZEJWIQOT.ver"), "VRMF=06100000");
    EXPECT_EQ(historyHead(history().back()), "zej | winnt | pexa | fixpack              | FAIL");
    EXPECT_FALSE(fs::exists(home_ + "patchlogs/mendrix.stopped"));
  }
}

// SIGINT from a terminal reaches the whole job: a patch command it ends stops the install too.
TEST_F(MendrixTest, AnInterruptThatEndsAPatchCommandStartsTheStoppedAgentsAgain) {
  installAgent("EX", "Sample agent");
  tools_.addInstance("EX", "inst1", true);
  // The command writes its marker before it sleeps, which tells the test that mendrix has reached
  // [PreCommands]. The agent has been stopped by then, and the 30 seconds leave time to interrupt.
  std::string file = archive(
      "zex_winnt_pexa_fp0001.cab",
      {{"patch.ini", patchIni("zex", "06100100",
                              "[PreCommands]\necho started > ../../started.txt; sleep 30\n")},
       {"updated_files/vopytr6/zex.exe", "new"}});
  auto start = std::chrono::steady_clock::now();
  pid_t pid = startMendrix({"-h", home_, "-i", file});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(e2e::eventually([&] { return fs::exists(home_ + "started.txt"); },
                              std::chrono::seconds(40)));
  EXPECT_FALSE(tools_.isRunning("EX", "inst1"));
  ::kill(-pid, SIGINT);
  EXPECT_EQ(e2e::waitExit(pid, std::chrono::seconds(40)), 128 + SIGINT);
  // Less than the 30 seconds of the sleep, counted from before the start, proves that the command
  // was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(tools_.isRunning("EX", "inst1"));
  EXPECT_FALSE(fs::exists(home_ + "vopytr6/zex.exe"));
  EXPECT_EQ(historyHead(history().back()), "zex | winnt | pexa | fixpack              | FAIL");
}

// A run killed while the agents were stopped: the next run starts them first.
TEST_F(MendrixTest, TheRunAfterAKilledInstallStartsTheAgentsItLeftStopped) {
  // SIGKILL cannot be caught, so the killed run has no chance to start the agents or to write its
  // history entry. The next run has to do both.
  std::string file = osAgentPatchWithADependent();
  pid_t pid = startMendrix({"-h", home_, "-i", file});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(e2e::eventually(
      [&] { return logCount("Sleeping for 10 seconds to wait for agents to stop") > 0; },
      std::chrono::seconds(30)));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(e2e::waitExit(pid, std::chrono::seconds(30)), 128 + SIGKILL);
  EXPECT_FALSE(tools_.isRunning("EJ", ""));
  EXPECT_FALSE(tools_.isRunning("EX", "inst1"));

  // The next run, even one that finds nothing to install.
  fs::create_directories(world_.home() + "empty");
  // The recovery does not hide the result of the new run: it still ends with 31 for an empty
  // directory. The return code file and the history entry describe the killed run instead, with
  // 137 (128 + 9) and FAIL.
  Outcome next = mendrix({"-h", home_, "-i", world_.home() + "empty"});
  EXPECT_EQ(next.exitCode, 31) << next.err;
  EXPECT_TRUE(tools_.isRunning("EJ", ""));
  EXPECT_TRUE(tools_.isRunning("EX", "inst1"));
  EXPECT_EQ(readBytes(home_ + "vopytr6/agentdepot/rc.txt"), std::to_string(128 + SIGKILL));
  EXPECT_EQ(historyHead(history().back()), "zej | winnt | pexa | fixpack              | FAIL");
  EXPECT_NE(log().find("The installation of zej_winnt_pexa_fp0001.cab ended before it started "
                       "the agents it had stopped."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home_ + "patchlogs/mendrix.stopped"));

  // Once only: a further run starts nothing.
  size_t calls = agentCalls().size();
  // The number of calls must not grow: with "mendrix.stopped" gone, there is nothing left to
  // recover.
  EXPECT_EQ(mendrix({"-h", home_, "-i", world_.home() + "empty"}).exitCode, 31);
  EXPECT_EQ(agentCalls().size(), calls);
}

// A version file's name in another case ("ZEXWIQOT.VER") is the product's version file.
TEST_F(MendrixTest, VersionFilesAreFoundWithoutRegardToCase) {
  tools_.writeVersionFile("ZEXWIQOT.VER", "EX", "Sample agent", "06100000", "ZEXWIQOT");
  std::string file = archive("zex_winnt_pexa_fp0001.cab",
                             {{"patch.ini", patchIni("zex", "06100100")},
                              {"updated_files/bin/zex.txt", "new"}});
  Outcome run = mendrix({"-h", home_, "-i", file});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readBytes(home_ + "bin/zex.txt"), "new");
  // The update has to go into the file that was found, with its name unchanged, and not into a
  // second one in the usual spelling.
  EXPECT_EQ(vrmf("ZEXWIQOT.VER"), "VRMF=06100100");
}

// A FIFO named like an archive: refused at once, never waited on for a writer.
TEST_F(MendrixTest, AFifoNamedLikeAnArchiveIsRefusedWithoutWaiting) {
  tools_.writeVersionFile("ZUXWIQOT.ver", "UX", "Agent UX", "06100000", "ZUXWIQOT");
  const std::string fifo = archives_ + "zux_winnt_pexa_fp0001.cab";
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. A run that waited would be killed after a minute and show 137 instead of 3.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* job : {"-t", "-i"}) {
    SCOPED_TRACE(job);
    Outcome run = mendrix({"-h", home_, job, fifo});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("Unable to extract CAB file"), std::string::npos) << run.err;
  }
}

TEST_F(MendrixTest, ReportPrintsWhatAnInstallWouldDoAndChangesNothing) {
  installAgent("EX", "Sample agent");
  tools_.addInstance("EX", "inst1", true);
  // A second instance without a name. The report lists it by the agent's description alone, beside
  // "inst1 instance of Sample agent".
  tools_.addInstance("EX", "", true);
  writeBytes(home_ + "vopytr6/zex.exe", "exe old");
  writeBytes(home_ + "vopytr6/zex_inst1.exe", "exe old");
  std::string file = archive(
      "zex_winnt_pexa_fp0001.cab",
      {{"patch.ini", patchIni("zex", "06100100",
                              "productEXE=zex.exe\n[PrePatchCommands]\necho a > ../../a.txt\n"
                              "[PostCommands]\necho b > ../../b.txt\nexit 3\n")},
       {"updated_files/vopytr6/zex.exe", "exe new"},
       {"updated_files/lib/x/y.so", "lib"}});
  // The log, and the fake tools' own record of their calls, change.
  const std::vector<std::string> changing = {"patchlogs", "InstallYTR/fake_calls"};
  // Commands that would leave files behind ("a.txt" and "b.txt") make this comparison meaningful:
  // running one of them would add an entry to the tree.
  const auto before = treeOf(home_, changing);

  Outcome run = mendrix({"-h", home_, "-t", file});

  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string rule(70, '=');
  // The whole text is compared, including its blank lines. "lib/x/y.so" comes before the
  // executable although the archive was given them the other way round, and "exit 3" is merely
  // listed: had it been run, the exit code would not be 0.
  EXPECT_EQ(run.out,
            "\n" + rule + "\nProcessing patch file: " + file + "\n    Fix pack for zex\n\n"
            "The following commands will be executed before agent instances are stopped:\n"
            "    echo a > ../../a.txt\n\n"
            "The following agent instances will be stopped during the patch application and "
            "restarted afterwards:\n"
            "    inst1 instance of Sample agent\n    Sample agent\n\n"
            "No commands to be executed after stopping the agent instances.\n"
            "\nThe following files will be installed or replaced with new files:\n"
            "    " + home_ + "lib/x/y.so\n    " + home_ + "vopytr6/zex.exe\n\n"
            "The following files will be updated with a new copy of " + home_ +
            "vopytr6/zex.exe\n    " + home_ + "vopytr6/zex_inst1.exe\n\n"
            "The following commands will be executed before restarting any previously stopped "
            "agents:\n    echo b > ../../b.txt\n    exit 3\n\n" + kSuccess);
  // erase() returns how many entries it removed, so the next check also demands that "temp"
  // exists. Taking it out makes the two snapshots comparable.
  auto after = treeOf(home_, changing);
  // The report's temporary directory is gone again; only its empty parent stays.
  EXPECT_EQ(after.erase("temp"), 1u);
  EXPECT_TRUE(fs::is_empty(home_ + "temp"));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(agentCalls().empty());
}

TEST_F(MendrixTest, ValidatesADescriptor) {
  std::string good = world_.home() + "good.ini";
  writeBytes(good, patchIni("zex", "06100100"));
  std::string noSection = world_.home() + "nosection.ini";
  writeBytes(noSection, "[Other]\na=b\n");
  std::string noProperty = world_.home() + "noproperty.ini";
  // The section is there but the other properties are missing, which has a code of its own (7),
  // apart from a missing section (6) and a missing file (5).
  writeBytes(noProperty, "[ProductInfo]\nproductCode=zex\n");
  struct Case {
    std::string path;
    int code;
  } cases[] = {{good, 0}, {world_.home() + "none.ini", 5}, {noSection, 6}, {noProperty, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome run = mendrix({"-vi", c.path, "-h", home_});
    EXPECT_EQ(run.exitCode, c.code) << run.err;
    if (c.code == 0) {
      EXPECT_EQ(run.out, "\n" + good + " is valid\n\n" + kSuccess);
    }
  }
}

TEST_F(MendrixTest, CommandLineThatDoesNotFitPrintsTheUsage) {
  // The lines stand for no words at all, no job, a job without its path, an unknown option, the
  // home given twice, two jobs without a home, a second job after a complete one, and "-utest"
  // with a word after it.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-h", home_},
      {"-h", home_, "-i"},
      {"-h", home_, "-x", "p"},
      {"-h", home_, "-h", home_},
      {"-i", "p", "-t", "p"},
      {"-h", home_, "-i", "p", "-t"},
      {"-h", home_, "-utest", "p"},
  };
  for (const std::vector<std::string>& words : lines) {
    Outcome run = mendrix(words);
    // The number of words is printed on failure as a hint to which line it was.
    EXPECT_EQ(run.exitCode, 1) << words.size();
    EXPECT_EQ(run.out.rfind("\nUsage: mendrix -h <YTR home> [OPTIONS]\n\n", 0), 0u) << run.out;
  }
  // The fixture has created "patchlogs", so a log could have been written. Its absence shows that
  // a wrong command line is turned down before the log is opened.
  EXPECT_FALSE(fs::exists(home_ + "patchlogs/mendrix.log"));
}

TEST_F(MendrixTest, MissingHomeGivesTwoAndNoLog) {
  std::string missing = world_.home() + "nohome";
  Outcome run = mendrix({"-h", missing, "-t", archives_});
  EXPECT_EQ(run.exitCode, 2);
  // The path is passed without a final slash, and the message shows it with one, so mendrix
  // completes it before the check. The missing directory must not be created either.
  EXPECT_EQ(run.err, "Invalid path to YTR home: " + missing + "/\n");
  EXPECT_FALSE(fs::exists(missing));
}

// The self-test takes its words by position: the home is the second and "-utest" the third, while
// the first can be any word. It finds its archive in the home's "temp" directory, without being
// given a path.
TEST_F(MendrixTest, SelfTestAppliesTheArchiveBelowTheHome) {
  installAgent("EH", "Self-test agent");
  archive("zeh_winnt_pexa_fp0001.cab",
          {{"patch.ini", patchIni("zeh", "06100100")},
           {"updated_files/selftest.txt", "applied"}},
          home_ + "temp/");
  Outcome run = mendrix({"anything", home_, "-utest"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind(std::string(40, '-') + "\n- Testing patchProcesser API's\n", 0), 0u);
  // The file lies directly below "updated_files" in the archive, so it lands directly in the home.
  EXPECT_EQ(readBytes(home_ + "selftest.txt"), "applied");
  EXPECT_EQ(vrmf("ZEHWIQOT.ver"), "VRMF=06100100");

  // Without an archive the self-test says so and still ends with 0.
  fs::remove_all(home_ + "temp");
  // With "temp" gone there is no archive to find. The exit code stays 0, so the message on
  // standard error is the one sign that nothing was applied.
  run = mendrix({"x", home_, "-utest"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.err.find("Can't initialize patch processor, Error: "), std::string::npos);
}

}  // namespace
