// scripts/run-dacoru, which `make run` uses, as a person runs it: it says when the agent answers,
// creates the attribute directory it points the agent at, and stops the agent on Ctrl-C; the
// README's walk-through with the example provider holds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/testsupport/provider_process.h"
#include "tests/e2e/testsupport/agent_process.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunDacoruE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/run_dacoru_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    run_ = dir_ / "run";
    port_ = e2e::freeTcpAndUdpPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- script output\n" << output() << "---- trace\n"
                << e2e::readFile(run_ / "trace.log") << "----\n";
    }
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGTERM);
      if (e2e::waitExit(pid_, 30s) == -1) ::kill(-pid_, SIGKILL);
    }
    e2e::runProgram({ZILCTL_PATH, "-s", (run_ / "zil.sock").string(), "stop"});
    fs::remove_all(dir_);
  }

  // Starts the script in a process group of its own, its output in out.log.
  bool startScript() {
    // The build tree: dacoru is <build>/agent/startup/dacoru.
    const std::string build = fs::path(DACORU_PATH).parent_path().parent_path().parent_path();
    std::vector<std::string> words = {"/bin/sh", RUN_DACORU_SCRIPT, build, run_.string(),
                                      std::to_string(port_)};
    std::vector<std::string> environment = e2e::AgentProcess::withoutAgentSettings();
    std::vector<char*> argv = e2e::pointersTo(words);
    std::vector<char*> envp = e2e::pointersTo(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "out.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int spawned = posix_spawn(&pid_, words[0].c_str(), &actions, &attributes, argv.data(),
                              envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0;
  }
  std::string output() const { return e2e::readFile(dir_ / "out.log"); }
  std::pair<int, std::string> zilctl(std::vector<std::string> words) {
    words.insert(words.begin(), {ZILCTL_PATH, "-s", (run_ / "zil.sock").string(), "-w", "30"});
    return e2e::runProgram(words);
  }
  // The rows of a sample of a new request on the example table.
  std::vector<std::vector<std::string>> sampleExampleTable(const std::string& table) {
    auto [opened, reply] = zilctl({"open", "DEMOAPP00", table, "subnode=demohost:DEMOAPP00"});
    EXPECT_EQ(opened, 0) << reply;
    const std::string handle = reply.substr(reply.find(' ') + 1, reply.find_first_of("\r\n") -
                                                                     reply.find(' ') - 1);
    auto [sampled, rows] = zilctl({"sample", handle});
    EXPECT_EQ(sampled, 0) << rows;
    zilctl({"close", handle});
    return e2e::listingRows(rows);
  }
  static bool holds(const std::vector<std::vector<std::string>>& rows, const std::string& disk) {
    for (const auto& row : rows) {
      for (const std::string& field : row) {
        if (field == disk) return true;
      }
    }
    return false;
  }

  fs::path dir_, run_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(RunDacoruE2E, SaysWhenReadyKeepsRowsCopiesAttributesAndStopsOnCtrlC) {
  ASSERT_TRUE(startScript());
  ASSERT_TRUE(e2e::eventually(
      [&] { return output().find("run-dacoru: the agent is ready") != std::string::npos; }, 60s));
  // Ready means answering at once.
  EXPECT_EQ(zilctl({"identity"}).first, 0);
  EXPECT_TRUE(fs::is_directory(run_ / "attrlib"));

  coretest::ProviderProcess provider(DCH_PROVIDER_PATH, run_ / "provider.def", port_);
  ASSERT_TRUE(provider.waitForLine("online DISKS", 30s));
  std::string table;
  ASSERT_TRUE(e2e::eventually([&] {
    for (const auto& row : e2e::listingRows(zilctl({"tables"}).second)) {
      if (row.size() >= 2 && row[0] == "DEMOAPP00") table = row[1];
    }
    return !table.empty();
  }, 30s));
  // Rows until the agent's data wait takes them, then one sent before its request is opened:
  // the request's first sample has it.
  int n = 0;
  ASSERT_TRUE(e2e::eventually([&] {
    const std::string disk = "sda" + std::to_string(++n);
    EXPECT_TRUE(provider.send("DISKS|" + disk + "|1234"));
    EXPECT_TRUE(provider.waitForLine("sent ", 10s));
    return e2e::eventually([&] { return holds(sampleExampleTable(table), disk); }, 1s);
  }, 30s));
  ASSERT_TRUE(provider.send("DISKS|sdz9|77"));
  ASSERT_TRUE(provider.waitForLine("sent ", 10s));
  EXPECT_TRUE(e2e::eventually([&] { return holds(sampleExampleTable(table), "sdz9"); }, 10s));

  // The generation copied the attribute file into ATTRLIB.
  EXPECT_FALSE(fs::is_empty(run_ / "attrlib"));
  EXPECT_EQ(e2e::readFile(run_ / "trace.log").find("could not open output ATR file"),
            std::string::npos);

  provider.send("quit");
  // Ctrl-C reaches the script (and the agent, which a shell without job control leaves
  // ignoring it): the agent stops and the script ends with its exit code.
  ASSERT_EQ(::kill(-pid_, SIGINT), 0);
  EXPECT_EQ(e2e::waitExit(pid_, 30s), 0);
  pid_ = 0;
  EXPECT_NE(zilctl({"identity"}).first, 0);
  EXPECT_NE(e2e::readFile(run_ / "trace.log").find("shutdown complete"), std::string::npos);
}

}  // namespace
