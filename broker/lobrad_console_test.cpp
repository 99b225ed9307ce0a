// lobrad's reading of standard input: lines, the end of the input, and inputs that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "broker/lobrad.h"

namespace {

namespace fs = std::filesystem;

TEST(LobradReadLine, LinesUpToTheEndOfTheInput) {
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::fputs("lookup * * *\n\nlast without line feed", in);
  std::rewind(in);
  std::string line;
  ASSERT_TRUE(lobrad::readLine(in, &line));
  EXPECT_EQ(line, "lookup * * *");
  ASSERT_TRUE(lobrad::readLine(in, &line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(lobrad::readLine(in, &line));
  EXPECT_EQ(line, "last without line feed");
  EXPECT_FALSE(lobrad::readLine(in, &line));
  std::fclose(in);
}

// Standard input that fails on every read (a directory) is an end after a few attempts, with a
// message; it was read again for ever. Run in a child that is killed when it does not end.
TEST(LobradReadLine, AnInputThatKeepsFailingEnds) {
  char pattern[] = "/tmp/lobrad_console_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::FILE* in = std::fopen(pattern, "r");
  ASSERT_NE(in, nullptr);
  std::fflush(stdout);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string line;
    ::_exit(lobrad::readLine(in, &line) ? 1 : 0);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "reading a directory as input never ends";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(in);
  fs::remove_all(pattern);
}

// A non-blocking input is waited for, not given up: a line written in parts arrives whole.
TEST(LobradReadLine, ANonBlockingInputIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  std::thread writer([&] {
    for (const char* part : {"loo", "kup", " *", "\n"}) {
      std::this_thread::yield();
      ASSERT_GT(::write(fds[1], part, std::strlen(part)), 0);
    }
    ::close(fds[1]);
  });
  std::string line;
  EXPECT_TRUE(lobrad::readLine(in, &line));
  EXPECT_EQ(line, "lookup *");
  EXPECT_FALSE(lobrad::readLine(in, &line));
  writer.join();
  std::fclose(in);
}

}  // namespace
