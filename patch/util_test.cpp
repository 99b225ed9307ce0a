/*
 * Exercises patch/util against the real system: it starts shells and small programs, makes files
 * and a FIFO in temporary directories, and runs a renamed copy of sleep as the console process.
 * Scope guards put the environment variable and the log sink back and remove the directories,
 * while the working directory and the sleepers are restored by hand inside their tests. Captured
 * log lines are checked where the return value alone would not show which path was taken.
 */
#include "patch/util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "patch/testsupport/test_support.h"

namespace {

namespace fs = std::filesystem;
using patch_testing::LogCapture;
using patch_testing::ScopedEnv;
using patch_testing::startSleeper;
using patch_testing::stopSleeper;
using patch_testing::TempDir;

TEST(RunCommandTest, CollectsBothStreamsAndTheExitCode) {
  LogCapture log;
  // A value the child does not return, so that a code never stored would show.
  int exitCode = -99;
  std::string out, err;
  // Different texts on the two streams and an exit code of 3 would reveal swapped streams or a
  // code that was lost.
  ASSERT_EQ(runCommand({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, &exitCode, &out,
                       &err),
            RunCommandResult::kRan);
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
  EXPECT_TRUE(log.has("runCommand entry"));
  // Index 2 is the whole script: it travels as one element, however many blanks it holds.
  EXPECT_TRUE(log.has("cmdArray[2]: printf out; printf err >&2; exit 3"));
  EXPECT_TRUE(log.has("runCommand exit"));

  // Emptied here so that the check below does not depend on the runner clearing its output
  // strings.
  out.clear();
  err.clear();
  ASSERT_EQ(runCommand({"/bin/true"}, &exitCode, &out, &err), RunCommandResult::kRan);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out + err, "");
  // No exit-code pointer is fine too.
  EXPECT_EQ(runCommand({"/bin/true"}, nullptr, &out, &err), RunCommandResult::kRan);
}

TEST(RunCommandTest, ChildEndedBySignalGivesNonZeroCode) {
  int exitCode = 0;
  std::string out, err;
  // $$ is the shell's own process number, so the shell kills itself; with SIGKILL being 9 the
  // expected code is 137.
  ASSERT_EQ(runCommand({"/bin/sh", "-c", "kill -KILL $$"}, &exitCode, &out, &err),
            RunCommandResult::kRan);
  EXPECT_EQ(exitCode, 128 + SIGKILL);
}

TEST(RunCommandTest, LargeStandardErrorFirstEndsWholeWithoutDeadlock) {
  int exitCode = -1;
  std::string out, err;
  // One mebibyte is more than a pipe normally holds. A runner that read standard output to its end
  // before touching standard error would hang here, since the child would block on its first write
  // stage and never reach printf. tr turns the NUL bytes into "e" so that the content can be
  // compared.
  ASSERT_EQ(runCommand({"/bin/sh", "-c",
                        "head -c 1048576 /dev/zero | tr '\\000' e >&2; printf done"},
                       &exitCode, &out, &err),
            RunCommandResult::kRan);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(err, std::string(1048576, 'e'));
  EXPECT_EQ(out, "done");
}

TEST(RunCommandTest, MissingProgramCouldNotStartAndThisProcessGoesOn) {
  LogCapture log;
  int exitCode = -7;
  std::string out, err;
  // Capture covers the call alone, so that messages from the assertions below are not swallowed.
  testing::internal::CaptureStdout();
  RunCommandResult result = runCommand({"/nonexistent/zufcli", "-r"}, &exitCode, &out, &err);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, RunCommandResult::kCouldNotStart);
  EXPECT_EQ(exitCode, -7);  // untouched: nothing ran
  EXPECT_EQ(printed,
            "\nA failure occurred while attempting to launch a process to call YTR commands.\n");
  EXPECT_TRUE(log.has("ERROR: Unable to create process: " + std::to_string(ENOENT)));
  EXPECT_EQ(runCommand({"/bin/true"}, &exitCode, &out, &err), RunCommandResult::kRan);
}

TEST(RunCommandTest, ProgramPathWithBlanksRunsWithItsArgumentsUnchanged) {
  TempDir dir;
  // The script puts each argument in its own brackets: had "two words" been split, the output
  // would start with "[two][words]". The blanks in the program's path test the same for
  // cmdArray[0].
  std::string program = dir.write("Install YTR/my tool", "#!/bin/sh\nprintf '[%s]' \"$@\"\n");
  // A file written through a stream has no execute permission, and the script could not be started
  // without it.
  fs::permissions(program, fs::perms::owner_all);
  int exitCode = -1;
  std::string out, err;
  ASSERT_EQ(runCommand({program, "two words", "\"quoted\""}, &exitCode, &out, &err),
            RunCommandResult::kRan);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out, "[two words][\"quoted\"]");
}

TEST(UtilTest, Trim) {
  const std::pair<const char*, const char*> cases[] = {
      {" zeh\t", "zeh"}, {"\r\n a b \r\n", "a b"}, {" \t \t", ""}, {"", ""},
      {"x", "x"},        {"\va\v", "\va\v"},       {"#c = d ", "#c = d"},
  };
  for (const auto& [input, expected] : cases) {
    // trim works in place, so each case needs its own modifiable copy.
    std::string text = input;
    Util::trim(text);
    EXPECT_EQ(text, expected) << "[" << input << "]";
  }
}

TEST(UtilTest, Tokenize) {
  using Pieces = std::vector<std::string>;
  // Delimiters are a set of characters, not a separator string: with ", " a comma, a blank or both
  // together make one gap. An empty set never splits.
  const struct {
    const char* text;
    const char* delimiters;
    Pieces pieces;
  } cases[] = {
      {"1,2,3,4", ",", {"1", "2", "3", "4"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {",a,,b,", ",", {"a", "b"}},
      {"li6243, ls3246 lx8266", ", ", {"li6243", "ls3246", "lx8266"}},
      {"zeh__li_pexa_fp1.tar", "_", {"zeh", "li", "pexa", "fp1.tar"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Util::tokenize(c.text, c.delimiters), c.pieces) << c.text;
  }
}

TEST(UtilTest, ReadFileByLines) {
  using Lines = std::vector<std::string>;
  // The case with a NUL gives its length, 5, because a literal would otherwise end at that byte.
  // The line of 100000 characters shows that length alone does not split or cut a line.
  const struct {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"a\r\nb\n", {"a", "b", ""}},
      {"\n\n\r\n", {""}},
      {"", {""}},
      {"one", {"one"}},
      {"a\rb\nc", {"a\rb", "c"}},
      {"x\r", {"x\r"}},
      {std::string("n\0l\nz", 5), {std::string("n\0l", 3), "z"}},
      {std::string(100000, 'w') + "\n", {std::string(100000, 'w'), ""}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("f", c.bytes);
    // The old entry must be gone afterwards, which shows that the vector is replaced and not
    // appended to.
    Lines lines = {"stale"};
    EXPECT_EQ(Util::readFileByLines(path, &lines), 0);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(UtilTest, ReadFileErrors) {
  TempDir dir;
  LogCapture log;
  std::string contents = "stale";
  EXPECT_EQ(Util::readFile("", &contents), EINVAL);
  EXPECT_TRUE(log.has("filename omitted"));
  EXPECT_EQ(Util::readFile(dir.home() + "missing", &contents), ENOENT);
  EXPECT_EQ(Util::readFile(dir.path().string(), &contents), EINVAL);
  EXPECT_TRUE(log.has("Directory specified instead of a file: " + dir.path().string()));
  std::string fifo = dir.home() + "fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Util::readFile(fifo, &contents), EINVAL);  // refused, never blocks
  EXPECT_EQ(contents, "");

  std::string path = dir.write("big", std::string(100, 'b'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99, and the failure
  // leaves no partial contents.
  EXPECT_EQ(Util::readFile(path, &contents, 100), 0);
  EXPECT_EQ(contents, std::string(100, 'b'));
  EXPECT_EQ(Util::readFile(path, &contents, 99), EFBIG);
  EXPECT_EQ(contents, "");
  // One byte over the default limit, which readFileByLines uses because it passes none. On failure
  // the vector stays empty, unlike for an empty file, which gives one empty line.
  std::string overCap = dir.write("huge", std::string(Util::kMaxReadFileSize + 1, 'h'));
  std::vector<std::string> lines;
  EXPECT_EQ(Util::readFileByLines(overCap, &lines), EFBIG);
  EXPECT_TRUE(lines.empty());
}

TEST(UtilTest, HomeAndPaths) {
  {
    // The inner block ends this setting before the next one begins, so the guards restore the
    // variable in reverse order.
    ScopedEnv home("BRISK_HOME", "\"/opt/my home/\"");
    EXPECT_EQ(getHome(), "/opt/my home/");
    EXPECT_EQ(Util::getTempPath("zeh"), "/opt/my home/temp/zeh");
  }
  const std::pair<const char*, const char*> homes[] = {
      {"/opt/ytr/", "/opt/ytr/"}, {"\"", "\""}, {"\"\"", ""}, {"\"a", "\"a"}, {"\"\"x\"\"", "\"x\""}};
  for (const auto& [value, expected] : homes) {
    ScopedEnv home("BRISK_HOME", value);
    EXPECT_EQ(getHome(), expected) << value;
  }
  ScopedEnv unset("BRISK_HOME", std::nullopt);
  EXPECT_EQ(getHome(), "");

  for (const char* plain : {"zeh", "Z01", "a"}) EXPECT_TRUE(Util::isLettersAndDigits(plain)) << plain;
  // The last case is one accented letter as two UTF-8 bytes, both outside the ASCII ranges.
  for (const char* other : {"", "z-h", "z h", "..", "\xc3\xa9"}) {
    EXPECT_FALSE(Util::isLettersAndDigits(other)) << other;
  }

  EXPECT_EQ(Util::stripDotSegment("/h/./a/./b"), "/h/a/./b");
  EXPECT_EQ(Util::stripDotSegment("/h/a"), "/h/a");
  EXPECT_EQ(Util::stripDotSegment("/h/../a"), "/h/../a");
}

TEST(UtilTest, DirectoriesAndInstalledServers) {
  TempDir dir;
  ScopedEnv home("BRISK_HOME", dir.home());
  LogCapture log;
  EXPECT_FALSE(Util::isQovaInstalled());
  // With no file on disk to match, the path in the log has the spelling that was asked for.
  EXPECT_TRUE(log.has("Path does not exist: " + dir.home() + "InstallYTR/ver/ZEYWIVHX.ver"));
  // An empty file is enough, since only its presence counts.
  dir.write("InstallYTR/ver/ZAGWIQUG.ver", "");
  EXPECT_TRUE(Util::isQopiInstalled());
  EXPECT_FALSE(Util::isQoluInstalled());
  // The version files are found without regard to case.
  dir.write("InstallYTR/ver/zuvwiqaf.VER", "");
  EXPECT_TRUE(Util::isQoluInstalled());
  EXPECT_TRUE(Util::pathExists(dir.path().string()));

  // The working directory belongs to the whole process. It has to be put back before dir is
  // removed at the end of the test, or later tests would start in a deleted directory.
  std::string before = Util::getCurrentDirectory();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(Util::changeDirectory(dir.path().string()));
  // getcwd reports the path with links resolved, and the temporary directory may lie behind one,
  // hence canonical.
  EXPECT_EQ(fs::path(Util::getCurrentDirectory()), fs::canonical(dir.path()));
  EXPECT_FALSE(Util::changeDirectory(dir.home() + "missing"));
  ASSERT_TRUE(Util::changeDirectory(before));
}

TEST(UtilTest, ComputerAndUserNames) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Util::getComputerName(), host);
  std::string user = Util::getUserName();
  EXPECT_FALSE(user.empty());
  std::string out, err;
  int exitCode = -1;
  // id -un prints the name of the effective user, the same one getUserName looks up, followed by a
  // line feed that trim removes.
  runCommand({"/usr/bin/id", "-un"}, &exitCode, &out, &err);
  Util::trim(out);
  EXPECT_EQ(user, out);
}

// One case, run in order: other cases of this file may run at the same time in other processes.
TEST(UtilTest, ConfigConsoleRunningOnlyWhileAProcessOfThatNameRuns) {
  TempDir dir;
  // The process list covers the whole machine, so this test needs one on which no such console is
  // running.
  ASSERT_FALSE(isConfigConsoleRunning());
  for (const char* name : {"zufconfg", "ZufConfg.EXE"}) {
    pid_t pid = startSleeper(dir, name);
    EXPECT_TRUE(isConfigConsoleRunning()) << name;
    // stopSleeper also waits for the process, so it has left the list before the next check.
    stopSleeper(pid);
    EXPECT_FALSE(isConfigConsoleRunning()) << name;
  }
  // Near misses: one character more at the end, one more at the front, and a cut extension.
  for (const char* name : {"zufconfg2", "xzufconfg", "zufconfg.ex"}) {
    pid_t pid = startSleeper(dir, name);
    EXPECT_FALSE(isConfigConsoleRunning()) << name;
    stopSleeper(pid);
  }
}

}  // namespace
