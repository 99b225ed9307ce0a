/*
 * Runs ClientProcess against real /bin children on the system clock, and checks the parsing of the
 * terminate setting. The two shell scripts touch a file once they are ready, and the test waits
 * for that file before terminate(), so the signal meets a child in a known state. Afterwards
 * waitpid must fail with ECHILD, which proves that terminate() itself reaped the child.
 */
#include "agent/startup/client_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// True once the file exists (the child has set itself up).
bool waitForFile(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the ready files of parallel runs apart, so another run's
    // file cannot end the wait early.
    dir = std::filesystem::temp_directory_path() /
          ("client_process_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(ClientProcessTest, AProcessThatTakesSigtermIsEndedAndReaped) {
  // The agent blocks the stop signals in its threads; the client process must not inherit that.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // A blocked-signal mask passes through fork and exec, so without a reset on the start path the
  // child would not react to SIGTERM.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ClientProcess client(zox::systemClock(), 60s);
  std::string ready = (dir / "ready").string();
  // exec makes sleep take over the shell's process id, so SIGTERM reaches sleep itself and leaves
  // no orphan behind.
  std::string line = "/bin/sh -c \"touch " + ready + "; exec sleep 60\"";
  long handle = client.start(line.c_str());
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitForFile(ready));
  int error = -1;
  bool killed = true;
  EXPECT_TRUE(client.terminate(&error, &killed));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(killed);
  // Reaped: no child of that number is left.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(handle), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(client.handle(), -1);
}

TEST_F(ClientProcessTest, AProcessThatIgnoresSigtermIsKilledAfterTheGrace) {
  ClientProcess client(zox::systemClock(), 200ms);
  std::string ready = (dir / "ready").string();
  // The trap is set before the touch: once the file exists SIGTERM is ignored, and only the
  // SIGKILL after 200 ms ends the loop.
  std::string line = "/bin/sh -c \"trap '' TERM; touch " + ready + "; while :; do sleep 1; done\"";
  long handle = client.start(line.c_str());
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitForFile(ready));
  int error = -1;
  bool killed = false;
  EXPECT_TRUE(client.terminate(&error, &killed));
  EXPECT_TRUE(killed);
  EXPECT_EQ(::waitpid(static_cast<pid_t>(handle), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ClientProcessTest, AProcessThatEndedByItselfIsReapedAndNoneStartedIsAnError) {
  ClientProcess client;
  long handle = client.start("/bin/true");
  ASSERT_GT(handle, 0);
  int error = -1;
  EXPECT_TRUE(client.terminate(&error));
  // The first call set pid_ to -1, so the second reports ESRCH without signalling anything.
  EXPECT_FALSE(client.terminate(&error));
  EXPECT_EQ(error, ESRCH);

  ClientProcess missing;
  EXPECT_EQ(missing.start("/nonexistent/program"), -1);
  EXPECT_FALSE(missing.terminate(&error));
}

TEST(ClientProcessSetting, OnlyAnUpperCaseYAsksForTheEnd) {
  EXPECT_TRUE(terminateClientProcessRequested("Y"));
  EXPECT_TRUE(terminateClientProcessRequested("YES"));
  EXPECT_FALSE(terminateClientProcessRequested("y"));
  EXPECT_FALSE(terminateClientProcessRequested("N"));
  EXPECT_FALSE(terminateClientProcessRequested(""));
  EXPECT_FALSE(terminateClientProcessRequested(nullptr));
}

}  // namespace
