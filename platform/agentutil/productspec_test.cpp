/*
 * Exercises the product specification against real files in a temporary directory made for each
 * test, looking at both the query results and the bytes on disk. The fixture loads the default
 * instance first, so each test body starts from an empty specification. The module's state is
 * shared by the whole process, so tests rely on the fixture to reset it and reload explicitly to
 * show that values came from the file. The last test adds concurrent writers and a reader that
 * watches the file for torn or lost content.
 */
#include "platform/agentutil/productspec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as empty,
// which FileWatcher reports as a fault.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Goes around the module to plant content that ZOX0_UpdateProductSpec would not produce.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class ProductSpec : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/prodspec_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // A value inherited from the environment would otherwise take effect in the test that clears
    // the directory override.
    unsetenv("ZOX0_PRODSPEC_DIR");
    ZOX0_SetProductSpecDirectory(directory_.string());
    // Also discards items left by the previous test: the new directory has no file, so the load
    // installs an empty map.
    ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  }
  void TearDown() override {
    // The override would otherwise keep naming a directory that is about to be deleted.
    ZOX0_SetProductSpecDirectory("");
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
  fs::path defaultFile() const { return directory_ / "prodspec.txt"; }

  fs::path directory_;
};

TEST_F(ProductSpec, UpdatedItemsAreQueriedAndSurviveAReload) {
  EXPECT_EQ(productSpecFilePath(), defaultFile().string());
  EXPECT_FALSE(fs::exists(defaultFile()));  // nothing written until the first update
  EXPECT_EQ(ZOX0_QueryProductSpec(2), std::nullopt);

  ASSERT_NE(ZOX0_UpdateProductSpec(2, "mynode"), 0);
  ASSERT_NE(ZOX0_UpdateProductSpec(21, "1920"), 0);
  ASSERT_NE(ZOX0_UpdateProductSpec(0, ""), 0);  // set, though empty
  ASSERT_NE(ZOX0_UpdateProductSpec(2, "othernode"), 0);
  ASSERT_NE(ZOX0_UpdateProductSpec(21, nullptr), 0);  // removed
  ASSERT_NE(ZOX0_UpdateProductSpec(47, nullptr), 0);  // removing an unset item is fine

  // Run twice, first against the items in memory and then after a reload, so a difference between
  // the map and the file shows up.
  auto expectState = [] {
    EXPECT_EQ(ZOX0_QueryProductSpec(2), "othernode");
    EXPECT_EQ(ZOX0_QueryProductSpec(0), "");
    EXPECT_EQ(ZOX0_QueryProductSpec(21), std::nullopt);
    EXPECT_EQ(ZOX0_QueryProductSpec(47), std::nullopt);
  };
  expectState();
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);  // everything again from the file
  expectState();
}

TEST_F(ProductSpec, PersonalityModeIsItemZeroSetToAnyText) {
  EXPECT_FALSE(isPersonalityMode());
  // The empty text is the telling case: the mode depends on the item being present, not on its
  // content.
  ASSERT_NE(ZOX0_UpdateProductSpec(0, ""), 0);
  EXPECT_TRUE(isPersonalityMode());
  ASSERT_NE(ZOX0_UpdateProductSpec(0, "Y"), 0);
  EXPECT_TRUE(isPersonalityMode());
  ASSERT_NE(ZOX0_UpdateProductSpec(0, nullptr), 0);
  EXPECT_FALSE(isPersonalityMode());
}

TEST_F(ProductSpec, InstancesKeepSeparateFiles) {
  ASSERT_NE(ZOX0_UpdateProductSpec(3, "default product"), 0);
  ASSERT_NE(ZOX0_InitializeProductSpec("INST1", 0), 0);
  EXPECT_EQ(productSpecFilePath(), (directory_ / "prodspec_INST1.txt").string());
  // INST1 has no file yet, so its load must replace the default instance's items with an empty map
  // rather than add to them.
  EXPECT_EQ(ZOX0_QueryProductSpec(3), std::nullopt);
  ASSERT_NE(ZOX0_UpdateProductSpec(3, "instance product"), 0);

  ASSERT_NE(ZOX0_InitializeProductSpec(nullptr, 0), 0);  // nullptr is the default instance too
  EXPECT_EQ(ZOX0_QueryProductSpec(3), "default product");
  ASSERT_NE(ZOX0_InitializeProductSpec("INST1", 0), 0);
  EXPECT_EQ(ZOX0_QueryProductSpec(3), "instance product");
}

TEST_F(ProductSpec, EveryTextSurvivesTheFile) {
  // Each text aims at one hazard of the line format: the separator, the comment sign, blanks at
  // the ends, line ends, text that looks like an escape, a final backslash, bytes above 127 and
  // the greatest length.
  const std::string texts[] = {
      "plain",
      "with = and # inside",
      "#starts like a comment",
      "  leading and trailing blanks  ",
      "line one\nline two",
      "carriage\rreturn and\r\n both",
      "back\\slash and \\n that is not a line feed",
      "ends with a backslash\\",
      "UTF-8 caf\xc3\xa9 \xe2\x82\xac",
      std::string(kProductSpecMaxText, 'x'),
  };
  int item = 100;
  // The texts take items 100 to 109 in order; the loop after the reload counts through the same
  // numbers.
  for (const auto& text : texts) ASSERT_NE(ZOX0_UpdateProductSpec(item++, text.c_str()), 0);
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  item = 100;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 30));
    EXPECT_EQ(ZOX0_QueryProductSpec(item++), text);
  }
}

TEST_F(ProductSpec, UnreadableLinesAreSkippedWithAWarning) {
  writeFile(defaultFile(),
            "# written by hand\n"
            "\n"
            "1=OX\n"
            "no equals sign\n"
            "=no item\n"
            "x2=letters in the item\n"
            "-3=negative\n"
            "256=out of range\n"
            "1000=far out of range\n"
            "4=bad escape \\q\n"
            "5=dangling escape \\\n"
            "6=" + std::string(kProductSpecMaxText + 1, 'y') + "\n"
            "2=first\r\n"
            "2=second wins\n"
            "255=last item\n"
            "17=ASFS SNMP");  // no final line feed
  // Created after the file is planted and before the load, so it is in place when the warnings are
  // traced.
  TraceCapture capture("error");
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  // The nine are: no '=', no item, letters, a minus sign, 256, 1000, an unknown escape, a dangling
  // escape and a text one byte too long. The comment and blank lines must not be counted.
  EXPECT_EQ(capture.count("ignored"), 9u);
  EXPECT_TRUE(capture.contains("line 4 ignored"));
  EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");
  EXPECT_EQ(ZOX0_QueryProductSpec(2), "second wins");
  EXPECT_EQ(ZOX0_QueryProductSpec(255), "last item");
  EXPECT_EQ(ZOX0_QueryProductSpec(17), "ASFS SNMP");
  // Item 3 is included because a parser that dropped the sign of "-3" would set it.
  for (int item : {3, 4, 5, 6}) EXPECT_EQ(ZOX0_QueryProductSpec(item), std::nullopt) << item;
}

TEST_F(ProductSpec, RefusedUpdatesChangeNothing) {
  ASSERT_NE(ZOX0_UpdateProductSpec(1, "OX"), 0);
  const std::string before = readFile(defaultFile());
  const std::string tooLong(kProductSpecMaxText + 1, 'z');
  // One item below the range, one above it, and a valid item with a text of 4097 bytes.
  struct Case {
    int item;
    const char* text;
  } cases[] = {{-1, "x"}, {kProductSpecMaxItem + 1, "x"}, {1, tooLong.c_str()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(ZOX0_UpdateProductSpec(c.item, c.text), 0);
    // Comparing the whole file shows that a refused update does not even rewrite it differently.
    EXPECT_EQ(readFile(defaultFile()), before);
    EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");
  }
  EXPECT_EQ(ZOX0_QueryProductSpec(-1), std::nullopt);
  EXPECT_EQ(ZOX0_QueryProductSpec(kProductSpecMaxItem + 1), std::nullopt);
}

// An update that cannot be written reports failure and keeps the items it had.
TEST_F(ProductSpec, FailedWriteKeepsTheOldItems) {
  const fs::path blocked = directory_ / "blocked";
  fs::create_directory(blocked);
  ZOX0_SetProductSpecDirectory(blocked.string());
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  ASSERT_NE(ZOX0_UpdateProductSpec(1, "OX"), 0);
  // The directory becomes a plain file: no temporary file can be made there any more.
  fs::remove_all(blocked);
  // A plain file in the directory's place blocks the write even for a user whom permission bits
  // would not stop.
  writeFile(blocked, "not a directory");
  TraceCapture capture("error");
  EXPECT_EQ(ZOX0_UpdateProductSpec(1, "changed"), 0);
  EXPECT_EQ(ZOX0_UpdateProductSpec(2, "added"), 0);
  EXPECT_TRUE(capture.contains("Error:"));
  // The old value proves that the changed copy was dropped, and the unset item 2 below proves the
  // same for an addition.
  EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");
  EXPECT_EQ(ZOX0_QueryProductSpec(2), std::nullopt);
  EXPECT_EQ(readFile(blocked), "not a directory");
}

TEST_F(ProductSpec, FailedInitializationKeepsTheLoadedItems) {
  ASSERT_NE(ZOX0_UpdateProductSpec(1, "OX"), 0);
  // One character over the limit of 64; the same letter 64 times is accepted further down.
  const std::string longName(65, 'a');
  const char* badInstances[] = {"../escape", "a/b", ".hidden", "two words", "semi;colon",
                                longName.c_str()};
  for (const char* instance : badInstances) {
    SCOPED_TRACE(instance);
    EXPECT_EQ(ZOX0_InitializeProductSpec(instance, 0), 0);
    EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");
    // The path must stay as well as the items, or the next update would write them to another
    // instance's file.
    EXPECT_EQ(productSpecFilePath(), defaultFile().string());
  }
  EXPECT_NE(ZOX0_InitializeProductSpec(std::string(64, 'a').c_str(), 0), 0);
  EXPECT_NE(ZOX0_InitializeProductSpec("Inst-2.b_c", 0), 0);

  // A file too large to be a product specification.
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  // The content is a single comment line, so its size of one byte over the limit is the only
  // reason to refuse it.
  writeFile(directory_ / "prodspec_BIG.txt", std::string(kProductSpecMaxFileSize + 1, '#'));
  EXPECT_EQ(ZOX0_InitializeProductSpec("BIG", 0), 0);
  EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");
  // Exactly the limit is accepted. This load replaces the items with an empty map, which is why
  // the default instance is loaded again before the next case.
  writeFile(directory_ / "prodspec_BIG.txt", std::string(kProductSpecMaxFileSize, '#'));
  EXPECT_NE(ZOX0_InitializeProductSpec("BIG", 0), 0);

  // A directory where the file should be.
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  fs::create_directory(directory_ / "prodspec_DIR.txt");
  EXPECT_EQ(ZOX0_InitializeProductSpec("DIR", 0), 0);
  EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");

  // A FIFO no one writes to: refused at once, never waited on.
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  ASSERT_EQ(::mkfifo((directory_ / "prodspec_FIFO.txt").c_str(), 0600), 0);
  EXPECT_EQ(ZOX0_InitializeProductSpec("FIFO", 0), 0);
  EXPECT_EQ(ZOX0_QueryProductSpec(1), "OX");
}

TEST_F(ProductSpec, DirectoryComesFromTheSettingThenTheDefault) {
  const fs::path fromSetting = directory_ / "setting";
  ZOX0_SetProductSpecDirectory("");
  setenv("ZOX0_PRODSPEC_DIR", fromSetting.c_str(), 1);
  // The directory does not exist yet, and initialisation still succeeds, because a missing file is
  // an empty specification.
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  EXPECT_EQ(productSpecFilePath(), (fromSetting / "prodspec.txt").string());
  ASSERT_NE(ZOX0_UpdateProductSpec(1, "OX"), 0);  // creates the missing directory
  EXPECT_TRUE(fs::is_regular_file(fromSetting / "prodspec.txt"));
  unsetenv("ZOX0_PRODSPEC_DIR");

  // The working directory belongs to the whole process, so it is saved here and restored right
  // after the load.
  const fs::path saved = fs::current_path();
  fs::current_path(directory_);
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  fs::current_path(saved);  // the path was fixed at initialisation
  EXPECT_EQ(productSpecFilePath(), (directory_ / "prodspec" / "prodspec.txt").string());
  // Runs with the old working directory restored, so the file lands in the right place only if the
  // stored path is absolute.
  ASSERT_NE(ZOX0_UpdateProductSpec(1, "OX"), 0);
  EXPECT_TRUE(fs::is_regular_file(directory_ / "prodspec" / "prodspec.txt"));
}

// Reads the file as a reader in another process would. It must be whole (the header, then only
// well-formed lines "<item>=v<thread>-<n>", each ended by a line feed) and never older than what
// was read before: a thread's items only move forward to a larger n.
class FileWatcher {
 public:
  explicit FileWatcher(fs::path path) : path_(std::move(path)) {}

  // Returns an empty text when the file is fine, else what is wrong with it.
  std::string check() {
    std::string content = readFile(path_);
    // The file exists before watching starts and is replaced by rename, so an empty read would
    // mean that it was missing or truncated in place.
    if (content.empty()) return "empty file";
    // With position 0, rfind tests only for a prefix instead of searching the whole content.
    if (content.rfind("# ", 0) != 0) return "no header";
    if (content.back() != '\n') return "no final line feed";
    std::istringstream lines(content);
    std::string line;
    std::getline(lines, line);
    std::map<int, int> seenNow;
    while (std::getline(lines, line)) {
      // For "12=v1-4" the item is 12 and the number after the dash is 4.
      size_t equals = line.find('=');
      size_t dash = line.find('-');
      if (equals == std::string::npos || line.compare(equals + 1, 1, "v") != 0 ||
          dash == std::string::npos) {
        return "torn line <" + line + ">";
      }
      int item = std::atoi(line.substr(0, equals).c_str());
      // Items from 200 up are left out: threads take turns on item 200, so its number may rightly
      // go down, and item 250 holds "v-before", which has no number.
      if (item < 200) seenNow[item] = std::atoi(line.c_str() + dash + 1);
    }
    for (const auto& [item, n] : latest_) {
      auto now = seenNow.find(item);
      // A missing item counts as going back too, since this would be an update lost by a writer
      // that started from an older map.
      if (now == seenNow.end() || now->second < n) {
        return "item " + std::to_string(item) + " went back from " + std::to_string(n);
      }
    }
    // Only a sound read becomes the new baseline; after a fault the earlier numbers stay in force.
    latest_ = std::move(seenNow);
    return "";
  }

 private:
  fs::path path_;
  std::map<int, int> latest_;
};

// Eight threads make 80 updates each while the reader polls the file. Every update rewrites the
// whole file, so a lost item would show that two updates had started from the same map.
TEST_F(ProductSpec, ConcurrentUpdatesLoseNothingAndNeverTearTheFile) {
  constexpr int kThreads = 8;
  constexpr int kUpdates = 40;
  ASSERT_NE(ZOX0_UpdateProductSpec(250, "v-before"), 0);  // the file exists from here on
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  std::string firstBadRead;
  std::thread reader([&] {
    FileWatcher watcher(defaultFile());
    while (writing.load()) {
      std::string why = watcher.check();
      // Keeps only the first fault. The plain string needs no lock, because this thread alone
      // writes it and the test reads it after the join.
      if (!why.empty() && badReads.fetch_add(1) == 0) firstBadRead = why;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &failures] {
      for (int n = 0; n < kUpdates; ++n) {
        // Each thread owns two items and all share item 200.
        std::string text = "v" + std::to_string(t) + "-" + std::to_string(n);
        // Thread t alternates between items 10 + 2t and 11 + 2t: thread 0 uses 10 and 11, thread 7
        // uses 24 and 25, so no two threads share these.
        if (ZOX0_UpdateProductSpec(10 + 2 * t + n % 2, text.c_str()) == 0) ++failures;
        if (ZOX0_UpdateProductSpec(200, text.c_str()) == 0) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers are joined, so the reader keeps checking through the last
  // update.
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badReads.load(), 0) << firstBadRead;

  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int parity = 0; parity < 2; ++parity) {
      // With 40 updates the last even n is 38 and the last odd n is 39, so parity 0 expects 38 and
      // parity 1 expects 39.
      int lastN = kUpdates - 2 + parity;
      EXPECT_EQ(ZOX0_QueryProductSpec(10 + 2 * t + parity),
                "v" + std::to_string(t) + "-" + std::to_string(lastN));
    }
  }
  // The shared item holds some thread's last text.
  auto shared = ZOX0_QueryProductSpec(200);
  ASSERT_TRUE(shared.has_value());
  // Whichever thread wrote item 200 last was making its own final update, so the number must be 39
  // whatever the interleaving.
  EXPECT_NE(shared->find("-" + std::to_string(kUpdates - 1)), std::string::npos) << *shared;
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(directory_)) {
    EXPECT_EQ(entry.path().filename(), "prodspec.txt");
  }
}

}  // namespace
