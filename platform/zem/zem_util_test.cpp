/*
 * Tests the directory lookup, file and command helpers against the real file system and real child
 * processes. Each test gets an empty directory of its own from the fixture, which also clears
 * BRISK_HOME afterwards. The cases look at what is left behind on failure as much as at the
 * results: untouched strings, null buffers and exact error numbers.
 */
#include "platform/zem/zem_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using ZEM::String;
using ZEM::Util;

// Gives each test a fresh root_ and removes it with everything in it afterwards.
class ZemUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("zem_util_" + std::to_string(::getpid()));
    // A run that was cut short may have left a directory under the same process id.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("BRISK_HOME");
    fs::remove_all(root_);
  }
  void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(ZemUtil, HomeAndConfigurationDirectory) {
  String home("unchanged");
  ::unsetenv("BRISK_HOME");
  EXPECT_FALSE(Util::getBriskHomeDir(home));
  // The same variable goes through both failing calls, so the check below covers both of them.
  EXPECT_FALSE(Util::getBriskConfigDir(home));
  EXPECT_EQ(home, String("unchanged"));
  ::setenv("BRISK_HOME", "/opt/brisk", 1);
  ASSERT_TRUE(Util::getBriskHomeDir(home));
  EXPECT_EQ(home, String("/opt/brisk/"));
  ::setenv("BRISK_HOME", "/opt/brisk/", 1);
  ASSERT_TRUE(Util::getBriskConfigDir(home));
  EXPECT_EQ(home, String("/opt/brisk/vopytr6/"));
}

TEST_F(ZemUtil, ReadCopyDeleteFiles) {
  // The length is given because the text holds a zero byte, at which a plain literal would end. It
  // shows that reading and copying go by size and not by terminator.
  writeFile(root_ / "zudqot.exe", std::string("bin\0ary", 7));
  fs::permissions(root_ / "zudqot.exe", fs::perms::owner_all | fs::perms::group_read);
  char* buffer = nullptr;
  ASSERT_EQ(Util::readFile(String((root_ / "zudqot.exe").string()), &buffer), 0);
  EXPECT_EQ(std::string(buffer, 7), std::string("bin\0ary", 7));
  EXPECT_EQ(buffer[7], '\0');
  std::free(buffer);
  // `buffer` still holds the freed address here, so the null check that follows proves that the
  // call resets it.
  EXPECT_EQ(Util::readFile(String((root_ / "missing").string()), &buffer), ENOENT);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Util::readFile(String(root_.string()), &buffer), EISDIR);
  // A FIFO named as a product's file: refused at once, never waited on for a writer.
  ASSERT_EQ(::mkfifo((root_ / "ZUDENV").c_str(), 0600), 0);
  EXPECT_EQ(Util::readFile(String((root_ / "ZUDENV").string()), &buffer), EISDIR);

  String directory(root_.string() + "/");
  ASSERT_EQ(Util::copyFile(String((root_ / "zudqot.exe").string()), directory, "zudqot_i1.exe"), 0);
  std::string copied;
  ASSERT_EQ(Util::readFile(String((root_ / "zudqot_i1.exe").string()), copied), 0);
  EXPECT_EQ(copied, std::string("bin\0ary", 7));
  // The mode is 0740, which a copy created with a usual default mode would not have.
  EXPECT_EQ(fs::status(root_ / "zudqot_i1.exe").permissions(),
            fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(Util::copyFile(String((root_ / "missing.exe").string()), directory, "x.exe"), ENOENT);
  // The name is refused before anything is opened, so nothing appears outside the directory.
  EXPECT_EQ(Util::copyFile(String((root_ / "zudqot.exe").string()), directory, "../escape"), EINVAL);

  EXPECT_TRUE(Util::pathExists(String((root_ / "zudqot_i1.exe").string())));
  EXPECT_TRUE(Util::deleteFile(String((root_ / "zudqot_i1.exe").string())));
  EXPECT_FALSE(Util::pathExists(String((root_ / "zudqot_i1.exe").string())));
  EXPECT_FALSE(Util::deleteFile(String((root_ / "zudqot_i1.exe").string())));
}

TEST_F(ZemUtil, ReadFileIsBounded) {
  fs::path big = root_ / "big";
  { std::ofstream out(big, std::ios::binary); }
  // Setting the size makes a file one byte over the limit without writing 16 MiB of data.
  fs::resize_file(big, Util::kMaxReadFile + 1);
  // Starts with content, to show that a refused read leaves nothing old behind.
  std::string bytes("x");
  EXPECT_EQ(Util::readFile(String(big.string()), bytes), EFBIG);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(ZemUtil, RunsAProgramWithArgumentsInputAndEnvironmentNeverThroughAShell) {
  int exitCode = -1;
  String out, err;
  // The ";" and "$(...)" reach the program as they are.
  ASSERT_TRUE(Util::runCommandEnv({"/bin/sh", "-c", "cat; echo \"$1\" >&2; exit 3", "sh",
                                   "a;b $(nothing)"},
                                  nullptr, exitCode, out, err, "input text\n", false));
  // The word "sh" after the script becomes $0, so "a;b $(nothing)" is $1. The three results come
  // back separately: the exit status, the echoed input and the error output.
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(out, String("input text\n"));
  EXPECT_EQ(err, String("a;b $(nothing)\n"));

  ::setenv("ZEM_TEST_INHERITED", "inherited", 1);
  ::setenv("ZEM_TEST_ONLY_HERE", "here", 1);
  // One name is new and one is also set in this process, so the output tells adding, overriding
  // and replacing apart.
  std::vector<String> environment{"ZEM_TEST_GIVEN=given", "ZEM_TEST_INHERITED=again"};
  const char* show = "echo \"$ZEM_TEST_GIVEN/$ZEM_TEST_INHERITED/$ZEM_TEST_ONLY_HERE\"";
  ASSERT_TRUE(Util::runCommandEnv({"/bin/sh", "-c", show}, &environment, exitCode, out, err, "",
                                  true));
  EXPECT_EQ(out, String("given/again/here\n"));
  ASSERT_TRUE(Util::runCommandEnv({"/bin/sh", "-c", show}, &environment, exitCode, out, err, "",
                                  false));
  // Without the inherited variables the third name is unset, and the text after the last "/" is
  // empty.
  EXPECT_EQ(out, String("given/again/\n"));
  ::unsetenv("ZEM_TEST_INHERITED");
  ::unsetenv("ZEM_TEST_ONLY_HERE");

  EXPECT_FALSE(Util::runCommandEnv({(root_ / "no such program").string()}, nullptr, exitCode, out,
                                   err, "", false));
  // An empty command has no program to start and must fail like a missing one.
  EXPECT_FALSE(Util::runCommandEnv({}, nullptr, exitCode, out, err, "", false));
}

TEST_F(ZemUtil, PlainFileNames) {
  for (const char* good : {"zudqot_inst1.ini", "host_ud_.cfg", "a b"})
    EXPECT_TRUE(Util::isPlainFileName(good)) << good;
  // Covers each reason for refusal: empty, leading dot, either kind of slash, and a control
  // character.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "tab\t"})
    EXPECT_FALSE(Util::isPlainFileName(bad)) << bad;
  EXPECT_FALSE(Util::getHostName().isEmpty());
  EXPECT_EQ(Util::joinPath("/a/", "b"), String("/a/b"));
  EXPECT_EQ(Util::joinPath("/a", "b"), String("/a/b"));
}

}  // namespace
