/*
 * Runs real programs through runProcess and reads the real /proc through listProcesses, so the
 * cases need /bin/sh, /bin/sleep and common tools such as head, tr, wc and cat. Scripts reach the
 * shell through one small helper; other cases place a program of their own in a temporary
 * directory. The process-list case spawns its child directly, because runProcess returns only
 * after the child has ended and could never show it running.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

ProcessResult runShell(const std::string& script, std::string* out, std::string* err,
                       const ProcessOptions& options = {}) {
  return runProcess({"/bin/sh", "-c", script}, out, err, options);
}

// Removes its directory in the destructor, so a failed ASSERT, which returns early from the test
// body, still cleans up.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "process_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RunProcessTest, ExitCodesAndOutputs) {
  // A signal end is expected as 128 plus the signal number: SIGTERM is 15 and gives 143, SIGKILL
  // is 9 and gives 137. "$$" is the shell itself, so the signal hits the direct child.
  struct Case {
    const char* script;
    int exitCode;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", ""},
      {"printf 'a b'; printf e >&2; exit 255", 255, "a b", "e"},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
      {"kill -KILL $$", 128 + SIGKILL, "", ""},
  };
  for (const Case& c : cases) {
    std::string out = "kept:", err;
    ProcessResult r = runShell(c.script, &out, &err);
    EXPECT_EQ(r.outcome, ProcessOutcome::kRan) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(out, std::string("kept:") + c.out) << c.script;  // appended, not replaced
    EXPECT_EQ(err, c.err) << c.script;
  }
}

TEST(RunProcessTest, LargeStandardErrorBeforeStandardOutputDoesNotDeadlock) {
  std::string out, err;
  // One MiB per stream is far more than a pipe holds. A parent that read standard output to its
  // end first would wait forever, since the child is still stuck writing standard error.
  ProcessResult r = runShell(
      "head -c 1048576 /dev/zero | tr '\\000' e >&2; head -c 1048576 /dev/zero | tr '\\000' o",
      &out, &err);
  ASSERT_EQ(r.outcome, ProcessOutcome::kRan);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(err, std::string(1048576, 'e'));
  EXPECT_EQ(out, std::string(1048576, 'o'));
}

TEST(RunProcessTest, MissingProgramCouldNotStartAndThisProcessGoesOn) {
  // The first name holds a slash and is used as a path, the second is searched in PATH; both must
  // report the failed start itself, not an exit code of a started child.
  for (const char* program : {"/nonexistent/program", "no-such-program-on-path-4711"}) {
    std::string out, err;
    ProcessResult r = runProcess({program, "x"}, &out, &err);
    EXPECT_EQ(r.outcome, ProcessOutcome::kCouldNotStart) << program;
    EXPECT_EQ(r.error, ENOENT) << program;
  }
  std::string out;
  EXPECT_EQ(runProcess({}, &out, &out).outcome, ProcessOutcome::kCouldNotStart);
  TempDir dir;
  fs::path notExecutable = dir.path() / "plain";
  // The script is valid but has no execute permission, so the refusal comes from the mode alone.
  // The stream is a temporary, closed at the end of the statement.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  EXPECT_EQ(runProcess({notExecutable.string()}, &out, &out).outcome,
            ProcessOutcome::kCouldNotStart);
  EXPECT_EQ(runShell("exit 7", &out, &out).exitCode, 7);
}

TEST(RunProcessTest, ArgumentsReachTheProgramUnchanged) {
  TempDir dir;
  fs::path program = dir.path() / "dir with blanks" / "my program";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";
  fs::permissions(program, fs::perms::owner_all);
  std::string out, err;
  // Each argument would change if a shell parsed it: the blank would split, the quotes and the
  // empty word would vanish, $HOME would expand. The brackets printed by the program make the
  // empty argument visible as "[]".
  ProcessResult r = runProcess({program.string(), "a b", "\"q\"", "", "$HOME;x"}, &out, &err);
  ASSERT_EQ(r.outcome, ProcessOutcome::kRan);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out, "[a b][\"q\"][][$HOME;x]");
}

TEST(RunProcessTest, StandardInputIsDevNullOrTheGivenText) {
  std::string out, err;
  ASSERT_EQ(runShell("wc -c", &out, &err).exitCode, 0);
  EXPECT_EQ(std::stoi(out), 0);

  // 1,048,576 bytes plus a distinct ending: the text has to go out in parts while the echo is
  // read, and "end" shows that the last part arrived.
  std::string big(1 << 20, 'i');
  big += "end";
  ProcessOptions options;
  options.input = &big;
  out.clear();
  ASSERT_EQ(runShell("cat", &out, &err, options).outcome, ProcessOutcome::kRan);
  EXPECT_EQ(out, big);  // written and read back at once, no deadlock

  // A child that reads nothing and ends: the rest of the input is dropped, this process lives.
  out.clear();
  ProcessResult r = runShell("exit 4", &out, &err, options);
  EXPECT_EQ(r.outcome, ProcessOutcome::kRan);
  EXPECT_EQ(r.exitCode, 4);
}

TEST(RunProcessTest, EnvironmentIsInheritedOrReplaced) {
  ::setenv("PROCESS_TEST_INHERITED", "yes", 1);
  std::string out, err;
  runShell("printf '%s' \"$PROCESS_TEST_INHERITED\"", &out, &err);
  EXPECT_EQ(out, "yes");

  // The given list replaces the environment whole, so the variable set above prints as nothing
  // after the "|".
  std::vector<std::string> environment = {"ONLY=this"};
  ProcessOptions options;
  options.environment = &environment;
  out.clear();
  runShell("printf '%s|%s' \"$ONLY\" \"$PROCESS_TEST_INHERITED\"", &out, &err, options);
  EXPECT_EQ(out, "this|");
}

TEST(RunProcessTest, NullTextsGoToOwnStreams) {
  // The capture redirects descriptors 1 and 2 themselves, so it also sees bytes that runProcess
  // writes without going through stdio.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ProcessResult r = runShell("printf to-out; printf to-err >&2", nullptr, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out, "to-out");
  EXPECT_EQ(err, "to-err");
}

// Pid and name must match in one entry; a listed pid under a cut name does not count.
bool running(const std::string& name, pid_t pid) {
  std::vector<ProcessEntry> list;
  int error = 0;
  EXPECT_TRUE(listProcesses(&list, &error)) << error;
  return std::any_of(list.begin(), list.end(), [&](const ProcessEntry& p) {
    return p.pid == pid && p.name == name;
  });
}

TEST(ListProcessesTest, FindsAChildByNameUntilItEnds) {
  TempDir dir;
  // One name short enough for the kernel's command name and one that it cuts.
  for (std::string name : {"zufconfg.exe", "a-rather-long-program-name"}) {
    fs::path copy = dir.path() / name;
    fs::copy_file("/bin/sleep", copy);
    std::string path = copy.string();
    std::vector<char*> argv = {path.data(), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The second name has 26 characters and the kernel keeps "a-rather-long-p", so a match proves
    // that the name was completed from the executable's link.
    EXPECT_TRUE(running(name, pid)) << name;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for by now; until then it would keep its /proc entry even though
    // it was killed.
    EXPECT_FALSE(running(name, pid)) << name;
  }
}

}  // namespace
