// The real quimbo with its run directory, registry root and configuration directory in a
// temporary directory, on a free UDP port of 127.0.0.1, queried with net-snmp's snmpget:
// interactively, through its named events and signals, and as a service under a test that plays
// systemd's notify socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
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

// A scripted AgentX sub-agent: a connection to the master's Unix socket (-1 when refused, or at
// once when the socket's queue is full). Non-blocking: replies are waited for with poll.
int connectAgentX(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An AgentX Open PDU (version 1, network byte order): a time-out of 5 s, no sub-agent OID and
// the description "e2e".
std::string agentXOpen(uint32_t packetId) {
  auto word = [](std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  };
  std::string payload = {5, 0, 0, 0, 0, 0, 0, 0};  // time-out, reserved; empty OID
  word(payload, 3);
  payload += std::string("e2e\0", 4);  // the description, padded to four bytes
  std::string pdu = {1, 1, 0x10, 0};   // version, Open, network byte order, reserved
  word(pdu, 0);                        // session
  word(pdu, 0);                        // transaction
  word(pdu, packetId);
  word(pdu, static_cast<uint32_t>(payload.size()));
  return pdu + payload;
}

// The type of the next AgentX PDU on `fd` (18 is a Response), -1 when none came within 20 s.
int agentXReplyType(int fd) {
  char header[20];
  size_t got = 0;
  while (got < sizeof header) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 20000) <= 0) return -1;
    ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return static_cast<unsigned char>(header[1]);
}

// Processor seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
    const char* dropped[] = {"VELTRO_", "ZOX0_REGISTRY_DIR=", "NOTIFY_SOCKET=", "MIBS=", "LSAN_OPTIONS="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool keep = true;
      for (const char* prefix : dropped) keep = keep && std::strncmp(*entry, prefix, std::strlen(prefix)) != 0;
      if (keep) environment.emplace_back(*entry);
    }
    environment.push_back("VELTRO_RUN_DIR=" + run.string());
    environment.push_back("ZOX0_REGISTRY_DIR=" + (dir / "registry").string());
    environment.push_back(std::string("VELTRO_ENTERPRISE_OID=") + kOid);
    // net-snmp keeps a little of each AgentX session that ends (its own allocation, not ours).
    fs::path suppressions = dir / "lsan.supp";
    std::ofstream(suppressions) << "leak:libnetsnmp.so\nleak:libnetsnmpagent.so\n";
    environment.push_back("LSAN_OPTIONS=suppressions=" + suppressions.string());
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
    if (errorFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // SIGPIPE at its default, as a shell starts it (this test ignores it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // The child inherits the descriptor limit in force while it is spawned.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (descriptorLimit != 0) {
      rlimit lowered = saved;
      lowered.rlim_cur = descriptorLimit;
      ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    pid_t started = 0;
    if (posix_spawn(&started, QUIMBO_PATH, &actions, &attributes, argv.data(), envp.data()) != 0) started = 0;
    if (descriptorLimit != 0) ::setrlimit(RLIMIT_NOFILE, &saved);
    posix_spawnattr_destroy(&attributes);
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

  // Standard error of the next quimbo to this descriptor instead of its file (-1: the file).
  int errorFd = -1;
  // The descriptor limit of the next quimbo (0: this process's).
  rlim_t descriptorLimit = 0;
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

// A sub-agent that opens a session and goes away before the answer, and a reader of the log that
// goes away, each leave the agent serving: a write to them fails, the process goes on.
TEST_F(QuimboE2E, ASubAgentThatGoesAwayBeforeItsAnswerLeavesTheAgentServing) {
  start(agentWords());
  ASSERT_TRUE(serving());
  for (uint32_t packet = 1; packet <= 3; ++packet) {
    int fd = connectAgentX(run / "agentx.sock");
    ASSERT_GE(fd, 0);
    std::string open = agentXOpen(packet);
    ASSERT_EQ(::write(fd, open.data(), open.size()), static_cast<ssize_t>(open.size()));
    ::close(fd);
  }
  // A sub-agent that stays gets its answer: the agent read the others' Opens before this one's.
  int stays = connectAgentX(run / "agentx.sock");
  ASSERT_GE(stays, 0);
  std::string open = agentXOpen(4);
  ASSERT_EQ(::write(stays, open.data(), open.size()), static_cast<ssize_t>(open.size()));
  EXPECT_EQ(agentXReplyType(stays), 18);
  ::close(stays);
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(QuimboE2E, AReaderOfTheLogThatGoesAwayLeavesTheAgentServing) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  errorFd = pipe[1];
  start(agentWords());
  ::close(pipe[1]);
  errorFd = -1;
  // As "quimbo ... 2>&1 | head -1": the first line read, then the reader ends.
  char first[1];
  ASSERT_EQ(::read(pipe[0], first, 1), 1);
  ::close(pipe[0]);
  ASSERT_TRUE(eventually([&] { return fs::exists(run / "agentx.sock") && fs::is_fifo(run / "Dravik Save"); }, 30s));
  // Each request and save writes log lines into the closed pipe.
  setEvent("Dravik Save");
  EXPECT_TRUE(eventually([&] { return fs::exists(config / "quimbo.conf"); }, 30s));
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0);
}

// What the agent saves is what the next start serves: a sysContact set over SNMP, the engine's
// identity, and its boots counted up once per start (RFC 3414).
TEST_F(QuimboE2E, TheSavedStoreIsReadAtTheNextStart) {
  std::ofstream(config / "init.cfg") << "rwcommunity e2e-write 127.0.0.1\n";
  std::string engineId;
  for (int boot = 1; boot <= 3; ++boot) {
    SCOPED_TRACE(boot);
    start(agentWords());
    ASSERT_TRUE(serving()) << log();
    auto boots = snmptest::snmpget(port, "e2e-write", snmptest::kEngineBoots);
    ASSERT_EQ(boots.first, 0);
    EXPECT_EQ(boots.second, std::to_string(boot));
    auto id = snmptest::snmpget(port, "e2e-write", snmptest::kEngineId);
    ASSERT_EQ(id.first, 0);
    if (boot == 1) {
      engineId = id.second;
      ASSERT_EQ(snmptest::snmpset(port, "e2e-write", snmptest::kSysContact, "s", "ops@example.org"), 0);
      // Saved on the event; the stop saves again.
      setEvent("Dravik Save");
      ASSERT_TRUE(logged("Configuration saved"));
    } else {
      EXPECT_EQ(id.second, engineId);
    }
    auto contact = snmptest::snmpget(port, "e2e-write", snmptest::kSysContact);
    ASSERT_EQ(contact.first, 0);
    EXPECT_EQ(contact.second, "\"ops@example.org\"");
    setEvent("Dravik Running");
    ASSERT_EQ(waitExit(), 0);
  }
}

// More sub-agents than descriptors: the agent takes what its limit allows, the others wait
// without the loop spinning, SNMP requests are answered, and a waiting sub-agent is taken once
// others go.
TEST_F(QuimboE2E, SubAgentsBeyondTheDescriptorLimitWaitWhileTheAgentServes) {
  descriptorLimit = 256;
  start(agentWords());
  descriptorLimit = 0;
  ASSERT_TRUE(serving());
  std::vector<int> peers;
  // As many as the agent takes and its socket's queue holds, up to 300.
  for (int i = 0; i < 300; ++i) {
    int fd = -1;
    if (!eventually([&] { return (fd = connectAgentX(run / "agentx.sock")) >= 0; }, 2s)) break;
    peers.push_back(fd);
  }
  ASSERT_FALSE(peers.empty());
  EXPECT_TRUE(logged("new AgentX connections wait", 1));
  double before = cpuSeconds(pid);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  std::this_thread::sleep_for(1s);  // a window to measure the processor time in, not a wait
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A spinning loop takes a whole processor; a waiting one next to nothing.
  EXPECT_LT(cpuSeconds(pid) - before, wall / 2) << "processor seconds in " << wall << " s";

  // The last connection waits in the queue; once the others go it is taken and answered.
  int last = peers.back();
  peers.pop_back();
  for (int fd : peers) ::close(fd);
  std::string open = agentXOpen(1);
  ASSERT_EQ(::write(last, open.data(), open.size()), static_cast<ssize_t>(open.size()));
  EXPECT_EQ(agentXReplyType(last), 18);
  ::close(last);
  EXPECT_TRUE(logged("AgentX connections are taken again."));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0);
}

// quimbo-event never waits: after an abnormal end the events' FIFOs have no reader, and it says
// so at once; on a running quimbo it stops it.
TEST_F(QuimboE2E, TheEventCommandNeverWaits) {
  auto event = [&](const std::string& name) {
    return e2e::runProgram({"/bin/sh", QUIMBO_EVENT_PATH, run.string(), name}, nullptr, 30s).first;
  };
  start(agentWords());
  ASSERT_TRUE(serving());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitExit(), 128 + SIGKILL);
  ASSERT_TRUE(fs::is_fifo(run / "Dravik Running"));
  EXPECT_EQ(event("Running"), 1);
  EXPECT_EQ(event("Save"), 1);
  EXPECT_EQ(event("Other"), 2);

  start(agentWords());
  ASSERT_TRUE(serving()) << log();
  EXPECT_EQ(event("Save"), 0);
  EXPECT_TRUE(logged("Configuration saved"));
  EXPECT_EQ(event("Running"), 0);
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(event("Running"), 1);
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
