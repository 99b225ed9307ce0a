// scripts/run-websvc, which `make run-websvc` uses, as a person runs it: it loads the fixture hub
// with the password given, starts the server, and refuses a second run in the same directory
// while the first server runs (the second would load the hub again under it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/datahub/testsupport/raw_http.h"
#include "tests/e2e/testsupport/e2e_process.h"
#include "tests/e2e/testsupport/websvc_host.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunWebsvcE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/run_websvc_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    run_ = dir_ / "run";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- first run's output\n" << output() << "----\n";
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGTERM);
      if (e2e::waitExit(pid_, 30s) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    fs::remove_all(dir_);
  }
  // The script's words and environment: plain http on a free port, the password given.
  std::vector<std::string> words() const {
    // The build tree: websvc_host is <build>/tests/tools/websvc_host.
    const std::string build = fs::path(WEBSVC_HOST_PATH).parent_path().parent_path().parent_path();
    return {"/bin/sh", RUN_WEBSVC_SCRIPT, build, run_.string()};
  }
  static std::vector<std::string> environment(const std::string& password) {
    std::vector<std::string> variables = e2e::WebServiceHost::environmentWithoutServerSettings();
    std::erase_if(variables, [](const std::string& entry) {
      return entry.rfind("WEBSVC_PASSWORD=", 0) == 0;
    });
    variables.push_back("WEBSVC_PASSWORD=" + password);
    variables.push_back("ZAQ_LISTEN=alpha=127.0.0.1:0");
    return variables;
  }
  // Starts the script in the background, its output in out.log.
  bool startFirst(const std::string& password) {
    std::vector<std::string> argvWords = words();
    std::vector<std::string> variables = environment(password);
    std::vector<char*> argv = e2e::pointersTo(argvWords);
    std::vector<char*> envp = e2e::pointersTo(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "out.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0;
  }
  std::string output() const { return e2e::readFile(dir_ / "out.log"); }
  // The login of SYSADMIN with `password` on the first run's server: the page, or the refusal.
  std::string login(const std::string& password) {
    return rawExchange(port_, "GET /alpha/default.htm?action=login&userid=SYSADMIN&password=" +
                                  password + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                       30);
  }

  fs::path dir_, run_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(RunWebsvcE2E, ASecondRunInTheSameDirectoryIsRefusedWhileTheFirstServes) {
  ASSERT_TRUE(startFirst("first-pw"));
  ASSERT_TRUE(e2e::eventually(
      [&] {
        std::smatch match;
        std::string text = output();
        if (!std::regex_search(text, match, std::regex("<alpha> listens on http://127\\.0\\.0\\.1:([0-9]+)")))
          return false;
        port_ = std::stoi(match[1]);
        return true;
      },
      60s));
  EXPECT_EQ(login("first-pw").rfind("HTTP/1.1 200", 0), 0u);

  std::vector<std::string> variables = environment("second-pw");
  auto [code, secondOutput] = e2e::runProgram(words(), &variables, 60s);
  EXPECT_EQ(code, 1) << secondOutput;
  // The hub was not loaded again: the first password still logs in, the second does not.
  EXPECT_EQ(login("first-pw").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(login("second-pw").rfind("HTTP/1.1 401", 0), 0u);

  // Once the first server has ended, the directory may be run again.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(e2e::waitExit(pid_, 30s), 0);
  pid_ = 0;
  ASSERT_TRUE(startFirst("third-pw"));
  EXPECT_TRUE(e2e::eventually(
      [&] { return std::regex_search(output(), std::regex("<alpha> listens on http://")); }, 60s))
      << output();
}

}  // namespace
