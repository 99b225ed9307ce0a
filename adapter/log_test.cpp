/*
 * Checks option parsing and the resulting log lines through the public functions. Level and path
 * are global to the process, so each test ends by parsing no options, which restores the defaults.
 */
#include "adapter/log.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace brokal {
namespace {

// The argument array points into `words`, which outlives the call. The closing null is not counted
// in argc, as for main.
void parse(std::vector<std::string> words) {
  words.insert(words.begin(), "brokal");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  parseLogOptions(static_cast<int>(words.size()), argv.data());
}

TEST(BrokalLog, LevelOption) {
  const struct {
    std::vector<std::string> words;
    int level;
  } cases[] = {
      {{}, 3},           {{"-l", "5"}, 5},       {{"-l", "1"}, 1},  {{"-l", "0"}, 3},
      {{"-l", "6"}, 3},  {{"-l", "word"}, 3},    {{"-l"}, 3},       {{"x", "-l", "4", "y"}, 4},
      {{"-f", "-l"}, 3},  // the value after -f is not looked at again
  };
  for (const auto& one : cases) {
    parse(one.words);
    EXPECT_EQ(logLevel(), one.level) << ::testing::PrintToString(one.words);
  }
  parse({});
}

TEST(BrokalLog, FileOptionAndLines) {
  // The process id keeps parallel runs out of each other's directory.
  auto directory = std::filesystem::temp_directory_path() / ("brokal_log_" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  std::string path = (directory / "log.txt").string();
  parse({"-f", path, "-l", "2"});
  EXPECT_EQ(logFilePath(), path);
  logMessage(2, "written %d", 2);
  logMessage(3, "not written");
  logFormatted(1, "%s", std::string(3000, 'x').c_str());
  // The log file is closed after every line, so its text can be read back at once.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string file = text.str();
  EXPECT_NE(file.find("----------------------------------------\n"), std::string::npos);
  EXPECT_NE(file.find(": brokal: written 2\n"), std::string::npos);
  EXPECT_EQ(file.find("not written"), std::string::npos);
  // A formatted text is cut to 2047 characters, then to the line's 1023.
  EXPECT_NE(file.find(std::string(1023, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(file.find(std::string(1024, 'x')), std::string::npos);

  parse({"-f", ""});
  EXPECT_EQ(logFilePath(), "");
  // Joining with "" adds a trailing separator, so the path cut to 255 characters still names a
  // file inside the directory if the directory's own path is short enough.
  std::string longPath = (directory / "").string() + std::string(300, 'p');
  parse({"-f", longPath});
  EXPECT_EQ(logFilePath(), longPath.substr(0, 255));
  // Clears the path before the directory goes, so later lines do not try to reach it.
  parse({});
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace brokal
