/*
 * Checks the log through its real destinations and through a capture. The tests of the file,
 * standard output and standard error set BRISK_HOME and PATCH_DEBUG before initLog, because that
 * call settles the destination; then they log and compare the text that came out. The others
 * capture the lines instead and look at the error record, or at which files are left on disk.
 */
#include "patch/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "patch/testsupport/test_support.h"
#include "patch/util.h"

namespace {

namespace fs = std::filesystem;
using patch_testing::LogCapture;
using patch_testing::RealLogDestination;
using patch_testing::ScopedEnv;
using patch_testing::TempDir;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kRule(78, '=');

// The build date and time are matched by pattern, the text before them exactly. An ASSERT in a
// helper leaves only the helper, so the calling test goes on after a failure.
void expectHeader(const std::string& text) {
  std::string expected = kRule + "\n YTR Patch Log File\n   System Name: " +
                         Util::getComputerName() + "\n   User Name:   " + Util::getUserName() +
                         "\n   Process ID:  " + std::to_string(::getpid()) + "\n   Build Date:  ";
  ASSERT_EQ(text.compare(0, expected.size(), expected), 0) << text;
  std::string rest = text.substr(expected.size());
  EXPECT_TRUE(std::regex_search(
      rest, std::regex("^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n" + kRule + "\n")))
      << rest;
}

TEST(LogTest, FileHasHeaderThenOneLinePerCallWithLevelTimeFileAndLine) {
  RealLogDestination realLog;
  TempDir dir;
  ScopedEnv home("BRISK_HOME", dir.home());
  ScopedEnv debug("PATCH_DEBUG", std::nullopt);
  initLog();
  EXPECT_EQ(logPath(), dir.home() + "patchlogs/mendrix.log");
  // __LINE__ + 1 names the next line, so nothing may be put between this and the log call; the
  // same holds for the two pairs below.
  int errorLine = __LINE__ + 1;
  PATCH_LOG_ERROR("bad %s", "thing");
  int infoLine = __LINE__ + 1;
  PATCH_LOG_INFO("%d items", 3);
  int traceLine = __LINE__ + 1;
  PATCH_LOG_TRACE("%s", "100% as written");

  std::string text = readAll(dir.path() / "patchlogs" / "mendrix.log");
  expectHeader(text);
  // The search starts at 1 because the header opens with the same rule at 0. The match is
  // therefore the closing rule, and the log lines begin 78 + 1 characters after its start.
  std::string body = text.substr(text.find(kRule + "\n", 1) + kRule.size() + 1);
  const std::string time = "[0-9]{2}:[0-9]{2}:[0-9]{2}";
  std::string expected = "ERROR " + time + " \\(log_test\\.cpp," + std::to_string(errorLine) +
                         "\\): bad thing\n" + "INFO  " + time + " \\(log_test\\.cpp," +
                         std::to_string(infoLine) + "\\): 3 items\n" + "TRACE " + time +
                         " \\(log_test\\.cpp," + std::to_string(traceLine) +
                         "\\): 100% as written\n";
  // regex_match needs the whole body to fit, so an extra line would fail too.
  EXPECT_TRUE(std::regex_match(body, std::regex(expected))) << body;

  // A second run appends.
  initLog();
  PATCH_LOG_INFO("again");
  std::string after = readAll(dir.path() / "patchlogs" / "mendrix.log");
  // The old text unchanged at the front shows that the second header went behind it instead of
  // replacing it.
  EXPECT_EQ(after.compare(0, text.size(), text), 0);
  EXPECT_NE(after.find("): again\n"), std::string::npos);
}

TEST(LogTest, DebugWritesToStandardOutputAndMakesNoDirectory) {
  RealLogDestination realLog;
  TempDir dir;
  ScopedEnv home("BRISK_HOME", dir.home());
  // An empty value still counts as set, since initLog only tests getenv for null.
  ScopedEnv debug("PATCH_DEBUG", "");
  // The capture must begin before initLog, which writes the header at once.
  testing::internal::CaptureStdout();
  initLog();
  PATCH_LOG_INFO("to the console %d", 1);
  std::string out = testing::internal::GetCapturedStdout();
  expectHeader(out);
  EXPECT_TRUE(std::regex_search(out, std::regex("\nINFO  [0-9:]{8} \\(log_test\\.cpp,[0-9]+\\): "
                                                "to the console 1\n$")))
      << out;
  EXPECT_FALSE(fs::exists(dir.path() / "patchlogs"));
  EXPECT_EQ(logPath(), "");
}

TEST(LogTest, UnwritableLogGoesToStandardErrorAndTheRunGoesOn) {
  RealLogDestination realLog;
  TempDir dir;
  ScopedEnv debug("PATCH_DEBUG", std::nullopt);
  // The home is a file, so "patchlogs" cannot be made under it.
  std::string notADirectory = dir.write("file", "x");
  ScopedEnv home("BRISK_HOME", notADirectory + "/");
  testing::internal::CaptureStderr();
  initLog();
  PATCH_LOG_ERROR("lost line");
  std::string err = testing::internal::GetCapturedStderr();
  std::string cantWrite = "Unable to write to log file: " + notADirectory + "/patchlogs/mendrix.log\n";
  EXPECT_EQ(err, cantWrite + cantWrite);  // the header and the line
}

// A FIFO where the log belongs: no reader ever comes, and the run must not wait for one.
TEST(LogTest, AFifoInPlaceOfTheLogIsUnwritableNotAHang) {
  RealLogDestination realLog;
  TempDir dir;
  ScopedEnv debug("PATCH_DEBUG", std::nullopt);
  // Made by hand so that the FIFO is in place before initLog; creating a directory that exists is
  // not an error there.
  fs::create_directories(dir.path() / "patchlogs");
  std::string log = dir.home() + "patchlogs/mendrix.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  ScopedEnv home("BRISK_HOME", dir.home());
  testing::internal::CaptureStderr();
  initLog();
  PATCH_LOG_ERROR("lost line");
  std::string err = testing::internal::GetCapturedStderr();
  std::string cantWrite = "Unable to write to log file: " + log + "\n";
  EXPECT_EQ(err, cantWrite + cantWrite);  // the header and the line
}

TEST(LogTest, ReportErrorLogsTheMessageAsWrittenAndFillsTheRecord) {
  LogCapture log;
  ErrorInfo error;
  // The text holds "% " and "%s"; used as a format it would ask for arguments that were not
  // passed.
  PATCH_REPORT_ERROR(&error, 9, "Missing patch prerequisite: 50% %s");
  EXPECT_EQ(error.code, 9);
  EXPECT_EQ(error.message, "Missing patch prerequisite: 50% %s");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("ERROR ", 0), 0u);
  EXPECT_TRUE(log.has("Missing patch prerequisite: 50% %s"));
  PATCH_REPORT_ERROR(nullptr, 9, "no record");  // a null record is allowed
  EXPECT_TRUE(log.has("no record"));
}

TEST(LogTest, CleanOldLogsDeletesTheOldestOnlyAboveTen) {
  // 10 is the highest count that deletes nothing, 11 the lowest that deletes a file.
  for (int logs : {10, 11}) {
    TempDir dir;
    ScopedEnv home("BRISK_HOME", dir.home());
    LogCapture log;
    auto now = fs::file_time_type::clock::now();
    // The ages run from 0 to at most 10 hours, except for index 5 with 100, so the file to go is
    // neither the first nor the last written.
    for (int i = 0; i < logs; ++i) {
      std::string path = dir.write("logs/mendrix_" + std::to_string(i) + ".log", "x");
      // Log 5 is the oldest.
      fs::last_write_time(path, now - std::chrono::hours(i == 5 ? 100 : i));
    }
    // Not counted: other names, and a directory with a matching name.
    dir.write("logs/mendrix_old.txt", "x");
    dir.write("logs/other_1.log", "x");
    fs::create_directories(dir.path() / "logs" / "mendrix_dir.log");
    // Older than the counted files, at 1000 hours against 100, so it would be the one deleted if
    // the name test let it through.
    fs::last_write_time(dir.path() / "logs" / "other_1.log", now - std::chrono::hours(1000));

    cleanOldLogs();
    bool deleted = logs == 11;
    EXPECT_EQ(fs::exists(dir.path() / "logs" / "mendrix_5.log"), !deleted) << logs;
    // Counts by type, prefix and ending as cleanOldLogs does, so the directory with a matching
    // name stays out. Both rounds end at 10: 10 untouched, or 11 less one.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "logs")) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.rfind("mendrix_", 0) == 0 && name.ends_with(".log")) {
        ++left;
      }
    }
    EXPECT_EQ(left, 10) << logs;
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "other_1.log"));
    EXPECT_EQ(log.has("Deleting old file: " + (dir.path() / "logs" / "mendrix_5.log").string()),
              deleted);
  }
}

}  // namespace
