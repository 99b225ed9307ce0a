// The master agent on a loop thread, queried over 127.0.0.1 with net-snmp's snmpget.
#include "platform/snmpmaster/master_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/snmpmaster/run_directory.h"
#include "platform/snmpmaster/stash.h"
#include "platform/snmpmaster/testsupport/snmp_tools.h"

// net-snmp does not free all of its tables when it is started again in one process, as these
// tests do (quimbo starts it once, and its runs show no leak).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnetsnmp.so\nleak:libnetsnmpmibs.so\nleak:libnetsnmpagent.so\n";
}

namespace {

namespace fs = std::filesystem;

// One run directory for the process (the setting is read once), removed at its end.
fs::path runDirectory() {
  struct Holder {
    Holder() {
      char pattern[] = "/tmp/snmpmaster_run_XXXXXX";
      base = ::mkdtemp(pattern);
      ::setenv("VELTRO_RUN_DIR", (base / "run").c_str(), 1);
    }
    ~Holder() { fs::remove_all(base); }
    fs::path base;
  };
  static Holder holder;
  return holder.base / "run";
}

class MasterAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runDirectory();
    char pattern[] = "/tmp/snmpmaster_XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "config");
    port = snmptest::freeUdpPort();
    ASSERT_NE(port, 0);
    agent = veltro::QBMasterCreate();
    ASSERT_NE(agent, nullptr);
    agent->SetRootDir((dir / "bin").string() + "/");
    ASSERT_TRUE(agent->SetVendor("Vantor Corporation", "1.3.6.1.4.1.32473.7"));
    ASSERT_TRUE(agent->SetConfigDir("../config"));
    ASSERT_TRUE(agent->SetServicePort(port));
  }
  void TearDown() override {
    stop();
    veltro::QBMasterDestroy(agent);
    fs::remove_all(dir);
  }
  // Init and Main on a loop thread, as the wrapper's service thread runs them.
  bool start() {
    std::promise<bool> initialised;
    auto result = initialised.get_future();
    loop = std::thread([this, &initialised] {
      bool ok = agent->Init(veltro::VELTRO_MODE_INTERACTIVE);
      initialised.set_value(ok);
      if (ok) mainResult = agent->Main();
    });
    return result.get();
  }
  void stop() {
    if (!loop.joinable()) return;
    agent->Terminate();
    loop.join();
  }
  fs::path dir;
  uint16_t port = 0;
  veltro::CMasterAgent* agent = nullptr;
  std::thread loop;
  int mainResult = -2;
};

TEST_F(MasterAgentTest, AnswersTheSystemGroupFromLoopbackWithTheDefaultCommunity) {
  EXPECT_FALSE(agent->ReadCfg());
  ASSERT_TRUE(start());
  auto descr = snmptest::snmpget(port, "public", snmptest::kSysDescr);
  ASSERT_EQ(descr.first, 0);
  EXPECT_NE(descr.second.find("Vantor Corporation"), std::string::npos) << descr.second;
  auto oid = snmptest::snmpget(port, "public", snmptest::kSysObjectId);
  ASSERT_EQ(oid.first, 0);
  EXPECT_EQ(oid.second, ".1.3.6.1.4.1.32473.7");
  // Another community is not answered.
  EXPECT_NE(snmptest::snmpget(port, "private", snmptest::kSysDescr, 1, 0).first, 0);

  // The AgentX master listens on an owner-only socket in the run directory.
  struct stat status {};
  fs::path socket = runDirectory() / "agentx.sock";
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  stop();
  EXPECT_EQ(mainResult, 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(MasterAgentTest, InitCfgDirectivesReplaceTheDefaultAccess) {
  std::ofstream(dir / "config" / "init.cfg")
      << "# access for the tests\n\n  rocommunity s3cret 127.0.0.1\nsyslocation test bench\n";
  ASSERT_TRUE(agent->ReadCfg());
  ASSERT_TRUE(start());
  auto location = snmptest::snmpget(port, "s3cret", ".1.3.6.1.2.1.1.6.0");
  ASSERT_EQ(location.first, 0);
  EXPECT_EQ(location.second, "\"test bench\"");
  EXPECT_NE(snmptest::snmpget(port, "public", snmptest::kSysDescr, 1, 0).first, 0);
}

TEST_F(MasterAgentTest, SavesFromAnotherThreadWriteThePersistentStoreInTheConfigDirectory) {
  ASSERT_TRUE(start());
  agent->SaveConfig();
  agent->SaveConfig();
  ASSERT_TRUE(e2e::eventually([&] { return agent->SavesDone() == 2; }));
  EXPECT_TRUE(fs::exists(dir / "config" / "quimbo.conf"));
  stop();
  EXPECT_EQ(mainResult, 0);
  // Only net-snmp's store (with its backups) and its certificate index.
  for (const auto& entry : fs::directory_iterator(dir / "config")) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("quimbo.conf", 0) == 0 || name == "cert_indexes") << name;
  }
}

TEST_F(MasterAgentTest, SuspendedItAnswersNothingUntilResumed) {
  ASSERT_TRUE(start());
  ASSERT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  agent->Suspend();
  ASSERT_TRUE(e2e::eventually([&] { return agent->Suspended(); }));
  EXPECT_EQ(agent->SavesDone(), 1);  // a suspend saves first
  EXPECT_NE(snmptest::snmpget(port, "public", snmptest::kSysDescr, 1, 0).first, 0);
  agent->Resume();
  ASSERT_TRUE(e2e::eventually([&] { return !agent->Suspended(); }));
  EXPECT_EQ(snmptest::snmpget(port, "public", snmptest::kSysDescr).first, 0);
  // Terminate ends a suspended loop as well.
  agent->Suspend();
  ASSERT_TRUE(e2e::eventually([&] { return agent->Suspended(); }));
  stop();
  EXPECT_EQ(mainResult, 0);
}

// A FIFO as init.cfg is no configuration, and reading it never waits for a writer.
TEST_F(MasterAgentTest, AFifoAsInitCfgIsNotRead) {
  ASSERT_EQ(::mkfifo((dir / "config" / "init.cfg").c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return agent->ReadCfg(); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "ReadCfg waits for a writer of the FIFO";
    int writer = ::open((dir / "config" / "init.cfg").c_str(), O_WRONLY | O_NONBLOCK);
    read.wait();
    ::close(writer);
  }
  EXPECT_FALSE(read.get());
}

// A failed Init leaves the AgentX socket at its name alone: it never bound it.
TEST_F(MasterAgentTest, APortInUseFailsInitAndLeavesTheSocketAtItsName) {
  int holder = snmptest::holdUdpPort(port);
  ASSERT_GE(holder, 0);
  fs::path path = runDirectory() / "agentx.sock";
  std::string error;
  ASSERT_TRUE(veltro::ClaimRunDirectory(&error)) << error;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_FALSE(agent->Init(veltro::VELTRO_MODE_INTERACTIVE));
  EXPECT_EQ(agent->Main(), -1);
  EXPECT_TRUE(fs::is_socket(path));
  ::close(listener);
  fs::remove(path);
  ::close(holder);
}

TEST_F(MasterAgentTest, SettersRefuseBadValues) {
  EXPECT_FALSE(agent->SetServicePort(-1));
  EXPECT_FALSE(agent->SetServicePort(65536));
  EXPECT_TRUE(agent->SetServicePort(0));
  EXPECT_TRUE(agent->SetServicePort(65535));
  for (const char* oid : {"", "1", "1.3.", ".1.3", "1..3", "1.3.x", "1.3.6.12345678901"}) {
    EXPECT_FALSE(agent->SetVendor("Vantor Corporation", oid)) << oid;
  }
  EXPECT_FALSE(agent->SetVendor("line\nbreak", "1.3.6.1.4.1.32473"));
  EXPECT_FALSE(agent->SetConfigDir(""));
  ASSERT_TRUE(agent->SetConfigDir("/etc/quimbo"));
  EXPECT_EQ(agent->ConfigDir(), "/etc/quimbo");
  ASSERT_TRUE(agent->SetConfigDir("../config"));
  EXPECT_EQ(agent->ConfigDir(), (dir / "bin").string() + "/../config");
  // One agent per process.
  EXPECT_EQ(veltro::QBMasterCreate(), nullptr);
  auto info = agent->AgentInfo(false);
  EXPECT_NE(info.c.find("net-snmp 5."), std::string::npos) << info.c;
}

TEST(StashTest, HoldsTheTextWholeUntilClosed) {
  runDirectory();
  int handle = StashOpen(0xBC01, "BrevoQRLPID");
  ASSERT_NE(handle, 0);
  EXPECT_EQ(StashPut(handle, 0xBC02, "1\n", 2), 0);  // another key
  ASSERT_EQ(StashPut(handle, 0xBC01, "4711\n", 5), 1);
  fs::path file = runDirectory() / "BrevoQRLPID";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "4711\n");
  StashClose(handle, 0xBC01);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(StashOpen(0xBC01, "../escape"), 0);
  EXPECT_EQ(StashOpen(0xBC01, ""), 0);

  // Closed, it removes only the text it wrote: not one another process put in its place.
  handle = StashOpen(0xBC01, "BrevoQRLPID");
  ASSERT_EQ(StashPut(handle, 0xBC01, "4711\n", 5), 1);
  std::ofstream(file.string() + ".other") << "815\n";
  fs::rename(file.string() + ".other", file);  // made before the old one goes: another inode
  StashClose(handle, 0xBC01);
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
}

// The run directory is shared: a FIFO put in place of the stash's temporary file, waiting for a
// reader, would hold the writer for ever.
TEST(StashTest, AFifoInPlaceOfItsTemporaryFileIsRefusedWithoutWaiting) {
  runDirectory();
  int handle = StashOpen(0xBC01, "BrevoQRLPID");
  ASSERT_NE(handle, 0);
  const fs::path fifo = runDirectory() / "BrevoQRLPID.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                fifo, fileaccess_testing::FifoEnd::kCallWrites,
                [&] { return StashPut(handle, 0xBC01, "4711\n", 5); }),
            0);
  EXPECT_FALSE(fs::exists(runDirectory() / "BrevoQRLPID"));
  fs::remove(fifo);
  StashClose(handle, 0xBC01);
}

// The run directory is locked for the process that claims it: its lock file names the owner and
// no other open of it can take the lock while the owner lives.
TEST(RunDirectoryTest, TheClaimLocksTheDirectoryForThisProcess) {
  runDirectory();
  std::string error;
  ASSERT_TRUE(veltro::ClaimRunDirectory(&error)) << error;
  ASSERT_TRUE(veltro::ClaimRunDirectory(&error)) << error;  // once per process
  fs::path lock = runDirectory() / "quimbo.lock";
  std::ifstream in(lock);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
  int other = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);
}

}  // namespace
