// The real quimbo with its run directory, registry root and configuration directory in a
// temporary directory, on a free UDP port of 127.0.0.1, queried with net-snmp's snmpget:
// interactively, through its named events and signals, and as a service under a test that plays
// systemd's notify socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/snmpmaster/testsupport/snmp_tools.h"
#include "platform/service/testsupport/notify_socket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::eventually;
using e2e::readFile;

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

constexpr const char* kOid = "1.3.6.1.4.1.32473.4711";

class QuimboE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/quimbo_e2e_XXXXXX";
    dir = ::mkdtemp(pattern);
    run = dir / "run";
    config = dir / "config";
    fs::create_directories(config);
    port = snmptest::freeUdpPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (HasFailure()) std::cerr << "---- quimbo output\n" << log() << "----\n";
    fs::remove_all(dir);
  }

  // Starts quimbo with `words`; standard output and error into files of the directory.
  void start(std::vector<std::string> words, std::vector<std::string> extraEnvironment = {}) {
    pid = spawn(std::move(words), std::move(extraEnvironment), "std");
  }
  // Starts a quimbo with `words`; its standard output and error go to the files "<name>out" and
  // "<name>err" of the directory. Its process id (0 when it did not start).
  pid_t spawn(std::vector<std::string> words, std::vector<std::string> extraEnvironment, const std::string& name) {
    std::vector<std::string> environment;
    const char* dropped[] = {"VELTRO_", "ZOX0_REGISTRY_DIR=", "NOTIFY_SOCKET=", "MIBS="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool keep = true;
      for (const char* prefix : dropped) keep = keep && std::strncmp(*entry, prefix, std::strlen(prefix)) != 0;
      if (keep) environment.emplace_back(*entry);
    }
    environment.push_back("VELTRO_RUN_DIR=" + run.string());
    environment.push_back("ZOX0_REGISTRY_DIR=" + (dir / "registry").string());
    environment.push_back(std::string("VELTRO_ENTERPRISE_OID=") + kOid);
    for (const std::string& extra : extraEnvironment) environment.push_back(extra);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    words.insert(words.begin(), QUIMBO_PATH);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (dir / (name + "out")).string();
    std::string err = (dir / (name + "err")).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t started = 0;
    if (posix_spawn(&started, QUIMBO_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) started = 0;
    posix_spawn_file_actions_destroy(&actions);
    return started;
  }
  std::vector<std::string> agentWords() {
    return {"-p", std::to_string(port), "-f", config.string()};
  }
  std::string log() { return readFile(dir / "stderr"); }
  std::string out() { return readFile(dir / "stdout"); }
  // What the run directory holds besides its lock file: each name with its kind.
  std::map<std::string, fs::file_type> runFiles() {
    std::map<std::string, fs::file_type> files;
    for (const auto& entry : fs::directory_iterator(run)) {
      if (entry.path().filename() != "quimbo.lock") {
        files[entry.path().filename().string()] = entry.symlink_status().type();
      }
    }
    return files;
  }
  bool logged(const std::string& text, size_t times = 1) {
    return eventually([&] { return countOf(log(), text) >= times; }, 30s);
  }
  // The exit code, or -1 when it has not ended in time.
  int waitExit() {
    int code = e2e::waitExit(pid, 60s);
    if (code != -1) pid = 0;
    return code;
  }
  void setEvent(const std::string& name) {
    int fd = ::open((run / name).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  bool serving() { return logged("started in"); }

  fs::path dir;
  fs::path run;
  fs::path config;
  uint16_t port = 0;
  pid_t pid = 0;
};

TEST_F(QuimboE2E, InteractiveAnswersSavesTwiceAndEndsOnRunning) {
  start(agentWords());
  ASSERT_TRUE(serving());
  EXPECT_NE(log().find("Config file init.cfg could not be opened. Default settings will be used."),
            std::string::npos);
  EXPECT_EQ(readFile(run / "BrevoQRLPID"), std::to_string(pid) + "\n");

  auto descr = snmptest::snmpget(port, "public", snmptest::kSysDescr);
  ASSERT_EQ(descr.first, 0);
  EXPECT_NE(descr.second.find("Vantor Corporation"), std::string::npos) << descr.second;
  auto oid = snmptest::snmpget(port, "public", snmptest::kSysObjectId);
  ASSERT_EQ(oid.first, 0);
  EXPECT_EQ(oid.second, std::string(".") + kOid);

  setEvent("Dravik Save");
  ASSERT_TRUE(logged("Configuration saved", 1));
  setEvent("Dravik Save");
  ASSERT_TRUE(logged("Configuration saved", 2));
  EXPECT_TRUE(fs::exists(config / "quimbo.conf"));

  setEvent("Dravik Running");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(countOf(log(), "Terminate requested."), 1u) << log();
  EXPECT_EQ(countOf(log(), "Configuration saved"), 2u);
  EXPECT_FALSE(fs::exists(run / "BrevoQRLPID"));
  EXPECT_FALSE(fs::exists(run / "Dravik Save"));
  EXPECT_FALSE(fs::exists(run / "agentx.sock"));
}

TEST_F(QuimboE2E, EachStopSignalEndsAnInteractiveRunWithZero) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // "-s" then "-d": interactive.
    std::vector<std::string> words = {"-s", "-d"};
    for (const std::string& word : agentWords()) words.push_back(word);
    start(words);
    ASSERT_TRUE(serving());
    ASSERT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
    ASSERT_EQ(::kill(pid, signal), 0);
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(countOf(log(), "Terminate requested."), 1u);
  }
}

// A second copy on the same run directory, on the same or another port, ends at once and leaves
// the first's events, stash and socket in place: the first still answers and still stops on its
// event.
TEST_F(QuimboE2E, ASecondCopyOnTheSameRunDirectoryEndsAndLeavesTheFirstRunning) {
  start(agentWords());
  ASSERT_TRUE(serving());
  const std::map<std::string, fs::file_type> files = runFiles();
  const std::map<std::string, fs::file_type> expected = {
      {"BrevoQRLPID", fs::file_type::regular},   {"Dravik Running", fs::file_type::fifo},
      {"Dravik Save", fs::file_type::fifo},      {"agentx.sock", fs::file_type::socket}};
  ASSERT_EQ(files, expected);
  uint16_t otherPort = snmptest::freeUdpPort();
  for (uint16_t secondPort : {port, otherPort}) {
    SCOPED_TRACE(secondPort);
    pid_t second = spawn({"-p", std::to_string(secondPort), "-f", config.string()}, {}, "second");
    ASSERT_GT(second, 0);
    int code = e2e::waitExit(second, 60s);
    if (code == -1) {
      ::kill(second, SIGKILL);
      ::waitpid(second, nullptr, 0);
    }
    EXPECT_EQ(code, 255);
    std::string secondLog = readFile(dir / "seconderr");
    EXPECT_NE(secondLog.find("is in use by another quimbo (process " + std::to_string(pid) + ")"),
              std::string::npos) << secondLog;
    EXPECT_EQ(secondLog.find("started in"), std::string::npos) << secondLog;
    EXPECT_EQ(runFiles(), expected);
    EXPECT_EQ(readFile(run / "BrevoQRLPID"), std::to_string(pid) + "\n");
    EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  }
  setEvent("Dravik Running");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(runFiles().empty());
}

// A stop written while no quimbo runs leaves a regular file where the event belongs; the next
// quimbo replaces it with its FIFO and stops on it.
TEST_F(QuimboE2E, AStopWrittenWhileNoneRanIsReplacedByTheNextStart) {
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::ofstream(run / "Dravik Running") << "x";
  start(agentWords());
  ASSERT_TRUE(serving()) << log();
  EXPECT_TRUE(fs::is_fifo(run / "Dravik Running"));
  EXPECT_EQ(countOf(log(), "Terminate requested."), 0u);
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  setEvent("Dravik Running");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_FALSE(fs::exists(run / "Dravik Running"));
}

// An init.cfg that is a FIFO is not waited on: the agent starts with the default access, and each
// stop signal ends it.
TEST_F(QuimboE2E, AFifoAsInitCfgNeitherBlocksTheStartNorTheStopSignals) {
  ASSERT_EQ(::mkfifo((config / "init.cfg").c_str(), 0600), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    start(agentWords());
    ASSERT_TRUE(serving()) << log();
    EXPECT_NE(log().find("Config file init.cfg could not be opened. Default settings will be used."),
              std::string::npos);
    EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
    ASSERT_EQ(::kill(pid, signal), 0);
    EXPECT_EQ(waitExit(), 0);
  }
}

TEST_F(QuimboE2E, VersionAndUsage) {
  start({"-v"});
  EXPECT_EQ(waitExit(), 0);
  EXPECT_NE(out().find("Veltro SNMP master agent-4.0 (net-snmp 5."), std::string::npos) << out();
  EXPECT_EQ(log().find("Usage"), std::string::npos);

  const std::vector<std::vector<std::string>> bad = {
      {"-x"}, {"-fx0"}, {"-p", "70000"}, {"-p", "x1"}, {"-f", config.string(), "-p"}, {"-h"}};
  for (const auto& words : bad) {
    SCOPED_TRACE(words.front() + (words.size() > 1 ? " " + words[1] : ""));
    start(words);
    EXPECT_EQ(waitExit(), 255);
    EXPECT_EQ(log().rfind(std::string("Usage: ") + QUIMBO_PATH + " -[fhpc]\n\n", 0), 0u) << log();
    EXPECT_TRUE(out().empty());
    EXPECT_FALSE(fs::exists(run / "BrevoQRLPID"));
  }
}

TEST_F(QuimboE2E, ARunDirectoryOthersMayWriteEndsStartUp) {
  fs::create_directories(run);
  ::chmod(run.c_str(), 0777);
  start(agentWords());
  EXPECT_EQ(waitExit(), 255);
  EXPECT_NE(log().find("Error: Failed to initialize message thread"), std::string::npos);
  EXPECT_FALSE(fs::exists(run / "BrevoQRLPID"));
}

TEST_F(QuimboE2E, InitCfgGivesTheAccess) {
  std::ofstream(config / "init.cfg") << "rocommunity e2e-community 127.0.0.1\n";
  start(agentWords());
  ASSERT_TRUE(serving());
  EXPECT_EQ(log().find("could not be opened"), std::string::npos);
  EXPECT_EQ(snmptest::snmpget(port, "e2e-community", snmptest::kSysDescr).first, 0);
  EXPECT_NE(snmptest::snmpget(port, "public", snmptest::kSysDescr, 1, 0).first, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(QuimboE2E, APortInUseEndsAnInteractiveRunWithMinusOne) {
  int holder = snmptest::holdUdpPort(port);
  ASSERT_GE(holder, 0);
  start(agentWords());
  EXPECT_EQ(waitExit(), 255);
  ::close(holder);
  EXPECT_NE(log().find("could not open its ports"), std::string::npos);
  EXPECT_FALSE(fs::exists(run / "BrevoQRLPID"));
}

// Plays systemd: a datagram socket as NOTIFY_SOCKET, SIGTERM as the stop.
class QuimboUnderSystemd : public QuimboE2E {
 protected:
  void SetUp() override {
    QuimboE2E::SetUp();
    ASSERT_TRUE(notify.open((dir / "notify.sock").string()));
  }
  // Notifications up to and including the first that begins with `prefix`.
  std::vector<std::string> until(const std::string& prefix) {
    std::vector<std::string> seen;
    for (std::string message = notify.next(); !message.empty(); message = notify.next()) {
      seen.push_back(message);
      if (message.rfind(prefix, 0) == 0) break;
    }
    return seen;
  }
  void startService() {
    std::vector<std::string> words = {"-s"};
    for (const std::string& word : agentWords()) words.push_back(word);
    start(words, {"NOTIFY_SOCKET=" + notify.path()});
  }
  NotifySocket notify;
};

TEST_F(QuimboUnderSystemd, ReadyAfterInitAnswersAndStopsOnSigterm) {
  startService();
  auto seen = until("READY=1");
  ASSERT_FALSE(seen.empty()) << log();
  EXPECT_EQ(seen.front(), "STATUS=start pending, check point 1\nEXTEND_TIMEOUT_USEC=1000000");
  ASSERT_EQ(seen.back(), "READY=1\nSTATUS=running") << log();
  // READY comes only once the agent serves.
  EXPECT_NE(log().find("started in service mode"), std::string::npos);
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(notify.next().rfind("STOPPING=1", 0), 0u);
  EXPECT_EQ(notify.next(), "STATUS=stopped, exit code 0");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(countOf(log(), "Terminate requested."), 1u);
  EXPECT_FALSE(fs::exists(run / "BrevoQRLPID"));
}

TEST_F(QuimboUnderSystemd, APortInUseStopsWithAnError) {
  int holder = snmptest::holdUdpPort(port);
  ASSERT_GE(holder, 0);
  startService();
  auto seen = until("STATUS=stopped");
  ::close(holder);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "STATUS=stopped, service-specific exit code 1\nEXIT_STATUS=1");
  for (const std::string& message : seen) EXPECT_EQ(message.find("READY=1"), std::string::npos);
  EXPECT_EQ(waitExit(), 255);
}

TEST_F(QuimboUnderSystemd, WithoutAServiceManagerTheServiceStartFails) {
  std::vector<std::string> words = {"-s"};
  for (const std::string& word : agentWords()) words.push_back(word);
  start(words);
  EXPECT_EQ(waitExit(), 255);
  EXPECT_NE(log().find("could not start"), std::string::npos);
}

}  // namespace
