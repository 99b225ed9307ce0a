/*
 * Exercises velcon's name checks, its reader of standard input, its ini reading and writing, and
 * the look-ups that depend on the home directory. The input tests put a pipe in place of
 * descriptor 0 and feed it from a second thread while readStdIn runs on the test's own thread. The
 * home tests point BRISK_HOME at a fresh temporary directory. Descriptor 0 and the environment
 * belong to the whole process, so StdInFromPipe restores the one in its destructor and
 * VelconHomeTest clears its variable in TearDown.
 */
#include "instcfg/velcon.h"

#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velcon {
namespace {

// The instance field is compared only when valid is true.
struct MsnCase {
  const char* msn;
  bool valid;
  const char* instance;
};

// A name needs a colon with text after it, so "abc" and "abc:" fail. The instance is the text
// before the first colon only when a second colon follows: "b:c" gives an empty instance, while
// "a:b:c:d" still gives "a".
TEST(VelconTest, MsnRuleGivesTheInstanceName) {
  const MsnCase cases[] = {
      {"a:b:c", true, "a"},      {"b:c", true, ""},         {":b:c", true, ""},
      {"abc", false, ""},        {"abc:", false, ""},       {"a:b:c:d", true, "a"},
      {"inst-1.x_y:h:UX", true, "inst-1.x_y"},
      // Instance names that would steer a path, a registry key or a command line.
      {"a;b:h:UX", false, ""},   {"../x:h:UX", false, ""},  {"a/b:h:UX", false, ""},
      {".x:h:UX", false, ""},    {"a b:h:UX", false, ""},   {"a~b:h:UX", false, ""},
      {"a\\b:h:UX", false, ""},  {"a$(id):h:UX", false, ""},
  };
  for (const MsnCase& c : cases) {
    // The seed makes a forgotten assignment visible: for "b:c" the function must overwrite it with
    // an empty string.
    ZEM::String instance("unchanged");
    EXPECT_EQ(getInstanceName(c.msn, instance), c.valid) << c.msn;
    if (c.valid) {
      EXPECT_EQ(instance.toUtf8(), c.instance) << c.msn;
    }
  }
  EXPECT_FALSE(isValidInstanceName(std::string(65, 'a')));
  EXPECT_TRUE(isValidInstanceName(std::string(64, 'a')));
}

TEST(VelconTest, ProductCodesAreTwoLettersOrDigits) {
  for (const char* good : {"ux", "UX", "u1", "07"}) EXPECT_TRUE(isValidProductCode(good)) << good;
  // "./" and "u/" have the right length, so the check has to look at both characters as well as
  // the size.
  for (const char* bad : {"", "u", "uxx", "u;", "./", "..", "u ", "~u", "u/"}) {
    EXPECT_FALSE(isValidProductCode(bad)) << bad;
  }
}

// Standard input replaced by a pipe for one test.
class StdInFromPipe {
 public:
  // After the dup2 the extra read descriptor is closed, which leaves descriptor 0 as the pipe's
  // sole read end. Closing descriptor 0 then breaks the pipe for the writer, which the test above
  // the cap relies on.
  StdInFromPipe() {
    saved_ = ::dup(STDIN_FILENO);
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writeEnd_ = ends[1];
  }
  ~StdInFromPipe() {
    closeWriteEnd();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  int writeEnd() const { return writeEnd_; }
  // May be called twice, by the writer thread and again by the destructor; the -1 keeps the second
  // call from closing a descriptor number that has been reused. The tests join the writer first,
  // so the two calls do not race.
  void closeWriteEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

 private:
  int saved_ = -1;
  int writeEnd_ = -1;
};

TEST(VelconTest, ReadStdInTakesTheWholeText) {
  // With writes of at most 700 bytes, 1024 arrives as 700 + 324 and 5000 as seven full writes and
  // one of 100, so one read cannot be relied on to bring everything. Size 0 is end of input at
  // once.
  for (size_t size : {size_t{0}, size_t{1024}, size_t{5000}}) {
    StdInFromPipe input;
    std::string sent(size, 'x');
    // The repeating alphabet shows lost or swapped pieces, which a text of equal characters would
    // hide.
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
      size_t done = 0;
      while (done < sent.size()) {
        ssize_t n = ::write(input.writeEnd(), sent.data() + done, std::min<size_t>(700, sent.size() - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // The reader sees the end of input only when the write end is closed; without this it would
      // block for good.
      input.closeWriteEnd();
    });
    // Old content must be replaced, not appended to; for size 0 the result has to be empty.
    std::string text = "stale";
    bool read = readStdIn(text);
    writer.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(text, sent) << size;
  }
}

TEST(VelconTest, ReadStdInRefusesAStreamAboveTheCap) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer meets a closed pipe once the reader gave up
  StdInFromPipe input;
  std::thread writer([&] {
    std::string block(64 * 1024, 'k');
    size_t total = 0;
    // Goes on until more than the cap has been written, so the reader cannot meet an end of input
    // within the limit.
    while (total <= kMaxStdInBytes) {
      ssize_t n = ::write(input.writeEnd(), block.data(), block.size());
      if (n <= 0) break;  // the reader stopped
      total += static_cast<size_t>(n);
    }
    input.closeWriteEnd();
  });
  std::string text;
  EXPECT_FALSE(readStdIn(text));
  ::close(STDIN_FILENO);  // ends the writer's blocked write
  writer.join();
}

TEST(VelconTest, ReadStdInGoesOnAfterAnInterruptedRead) {
  struct sigaction action {};
  // The handler does nothing but has to exist: the default action of SIGUSR1 would end the
  // process.
  action.sa_handler = [](int) {};
  action.sa_flags = 0;  // no SA_RESTART: a blocked read ends with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  StdInFromPipe input;
  // Taken before the writer starts, because pthread_self inside the lambda would name the writer
  // itself.
  pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    // The data follows only after all the signals, so a reader that treats EINTR as an error or as
    // the end returns without the text.
    for (int i = 0; i < 200; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::yield();
    }
    EXPECT_EQ(::write(input.writeEnd(), "INSTANCE=a\n", 11), 11);
    input.closeWriteEnd();
  });
  std::string text;
  bool read = readStdIn(text);
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(read);
  EXPECT_EQ(text, "INSTANCE=a\n");
}

// The value runs from the equals sign to the line feed, and blanks and the carriage return are
// trimmed: " Ver620 \r" gives "Ver620".
TEST(VelconTest, GetPropertyTakesTheTrimmedValueOrTheDefault) {
  const std::string ini = "[Identity]\nVokVers= Ver620 \r\nZufVers=V620\nLast=tail";
  EXPECT_EQ(getProperty(ini, "VokVers", "Ver610"), "Ver620");
  EXPECT_EQ(getProperty(ini, "ZufVers", "V610"), "V620");
  EXPECT_EQ(getProperty(ini, "ZufVRML", "060100000"), "060100000");  // no such key
  EXPECT_EQ(getProperty(ini, "Last", "dflt"), "dflt");               // no line end after it
}

TEST(VelconTest, IniFileLinesForTemplateAndPlainAgents) {
  std::string plain = instanceIniText("Desc", "ab", "i1", false, "V1", "V2", "V3");
  std::string templated = instanceIniText("Desc", "ab", "i1", true, "V1", "V2", "V3");
  // Splits at line feeds. Text after the last one is not returned but fails the check on start
  // below.
  auto lines = [](const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      result.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(start, text.size());  // every line ends with a line feed
    return result;
  };
  std::vector<std::string> p = lines(plain);
  std::vector<std::string> t = lines(templated);
  // The sizes are asserted, not just expected, because the indexing below would run past a shorter
  // vector.
  ASSERT_EQ(p.size(), 52u);
  ASSERT_EQ(t.size(), 54u);
  EXPECT_EQ(p[6], "[Identity]");
  // The template form has two more lines ahead of [Identity], which moves that section from index
  // 6 to 8 and accounts for 54 lines against 52.
  EXPECT_EQ(t[6], "TemplateSystemTitle=Enter instance name:");
  EXPECT_EQ(t[8], "[Identity]");
  // The product code "ab" appears in upper case after a Z here, and in lower case in the service
  // name.
  EXPECT_EQ(t[10], "VokProd=ZAB");
  EXPECT_EQ(t[37], "Service=zabagent_i1.exe");
  EXPECT_EQ(t[48], "ZABAGENT_i1=@BinPath@\\ZABENV_i1");
}

class VelconHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directories.
    home_ = std::filesystem::temp_directory_path() /
            ("velcon_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "vopytr6");
    ::setenv("BRISK_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRISK_HOME");
    std::filesystem::remove_all(home_);
  }
  void writeFile(const std::string& relative, const std::string& text) {
    std::ofstream(home_ / relative) << text;
  }
  std::filesystem::path home_;
};

TEST_F(VelconHomeTest, CustomXAFoundAsBatchFileIsKeptForTheRun) {
  std::string path;
  // A failed look-up is not remembered: the same code is found once the file exists.
  EXPECT_FALSE(getAgentXA("k1", path));
  writeFile("vopytr6/k1_xa.bat", "exit 0\n");
  ASSERT_TRUE(getAgentXA("k1", path));
  EXPECT_EQ(path, (home_ / "vopytr6/k1_xa.bat").string());
  // The second look-up answers from the cache, without the file system.
  std::filesystem::remove(home_ / "vopytr6/k1_xa.bat");
  std::string again;
  ASSERT_TRUE(getAgentXA("k1", again));
  EXPECT_EQ(again, path);

  // With both files present the .exe wins. A fresh code is used because k1 is already cached.
  writeFile("vopytr6/k2_xa.exe", "");
  writeFile("vopytr6/k2_xa.bat", "");
  ASSERT_TRUE(getAgentXA("k2", path));
  EXPECT_EQ(path, (home_ / "vopytr6/k2_xa.exe").string());
  EXPECT_FALSE(getAgentXA("./", path));

  // A batch file is run through /bin/sh, an .exe directly. The arguments stay separate words, so
  // the semicolon in "x;y:h:K1" reaches the script as plain text instead of ending a command.
  auto command = agentXACommand("/a/k1_xa.bat", {"-i", "x;y:h:K1"});
  ASSERT_EQ(command.size(), 4u);
  EXPECT_EQ(command[0].toUtf8(), "/bin/sh");
  EXPECT_EQ(command[1].toUtf8(), "/a/k1_xa.bat");
  EXPECT_EQ(command[3].toUtf8(), "x;y:h:K1");
  EXPECT_EQ(agentXACommand("/a/k2_xa.exe", {"-r"}).size(), 2u);
}

TEST_F(VelconHomeTest, EnvironmentDefaultsFollowTheHome) {
  ::unsetenv("KEYFILE_DIR");
  ::unsetenv("QZNRTE_DIR");
  ::unsetenv("SYSTEMDRIVE");
  // With the variables unset the defaults are filled in; the second call below shows that a value
  // already set is kept.
  checkEnvironmentVariables();
  EXPECT_EQ(std::string(std::getenv("KEYFILE_DIR")), (home_ / "keyfiles").string());
  EXPECT_EQ(std::string(std::getenv("QZNRTE_DIR")), kDefaultRuntimeDirectory);
  ::setenv("QZNRTE_DIR", "kept", 1);
  checkEnvironmentVariables();
  EXPECT_EQ(std::string(std::getenv("QZNRTE_DIR")), "kept");
  ::unsetenv("KEYFILE_DIR");
  ::unsetenv("QZNRTE_DIR");
}

}  // namespace
}  // namespace velcon
