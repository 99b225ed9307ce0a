// Y6HUB.RMTFILE through the framework, on files in a temporary directory: rows of whole lines in
// plain and UTF-8 mode, the definition held while the application goes offline, and the requests
// that must answer no rows.
#include "agent/tables/y6hub_rmtfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/core/user_data_list.h"
#include "agent/tables/testsupport/framework_fixture.h"
#include "platform/trace/trace_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace rmtfile;
using tablestest::columnText;
using tablestest::equals;
using tablestest::zeroTerminated;

// The name is 15 characters long: a source of 4, the colon and a table name of 10. With this
// origin, the selectors "*CAT", "*ATTR" and "*ODI" lead to ABCCAT02, ABCATR02 and ABCODI02.
const char kOrigin[] = "src1:ABCX1Y2Z02";  // application key ABC, release 02

// Gives each test its own file directory and a map that plays the set of online applications. A
// test calls start() before it fetches; definitions and files may be added before or after, since
// they are looked up when a request is sampled.
class Rmtfile : public tablestest::FrameworkFixture {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side apart; leftovers of an
    // earlier process with the same id are removed first.
    dir_ = fs::temp_directory_path() / ("rmtfile_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The framework stops first, so that no request reads the directory while it is removed or calls
  // the look-up, which points into this fixture.
  void TearDown() override {
    stopFramework();
    fs::remove_all(dir_);
  }
  void start(bool utf8Server = false) {
    RmtfileOptions options;
    options.directory = dir_.string();
    options.lookup = [this](const char* name) -> std::shared_ptr<userDataList> {
      std::lock_guard<std::mutex> lock(mutex_);
      ++lookups_;
      // Only the application key counts: "ABCX1Y2Z02" finds the entry "ABC".
      auto found = online_.find(std::string(name).substr(0, 3));
      if (found == online_.end()) return nullptr;
      // The copy has to be made before the erase, which invalidates the iterator and drops the
      // map's own reference.
      auto definition = found->second;
      if (offlineAtLookup_) online_.erase(found);  // goes offline while the sample reads
      return definition;
    };
    zil::FrameworkOptions framework;
    framework.utf8Server = utf8Server;
    startFramework(
        [options] {
          // A failed assertion leaves only this lambda: the failure is recorded, but start() and
          // the test carry on.
          ASSERT_EQ(0, TableManager::RegisterWithManager(new y6hub_rmtfile_manager(options)));
        },
        framework);
  }
  void bringOnline(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    online_[key] = std::make_shared<userDataList>((key + "APPL").c_str(), "06.10.02", "06.10.01");
  }
  void writeFile(const std::string& name, const std::string& content) {
    // Binary mode keeps the line feeds as written. The temporary stream closes at the end of the
    // statement, so the content is complete before the next fetch; an existing file is replaced.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // Opens a new request, samples it once and closes it. An empty origin or selector leaves that
  // filter out altogether. A refused open and a sample without rows both give an empty result, so
  // tests that care about the reason check the trace as well.
  std::vector<std::string> fetch(const std::string& origin, const std::string& selector,
                                 int sampleType = IntfSampleType_demand) {
    std::vector<FLT1_FILTERINFO> filters;
    if (!origin.empty()) filters.push_back(equals("ORIGINNODE", origin));
    if (!selector.empty()) filters.push_back(equals("RMTFILE", selector));
    uint32_t handle = open("Y6HUB", "RMTFILE", filters, sampleType);
    if (handle == 0) return {};
    auto rows = sample(handle);
    control().close(handle);
    return rows;
  }
  // The rows' text (plain or UTF-8 column), joined by line feeds as the server would.
  static std::string joined(const std::vector<std::string>& rows, bool utf8 = false) {
    // Each row comes without its last line feed, which is added back here. Equality with the
    // file's content therefore proves that no line was lost, split or reordered.
    std::string text;
    for (const auto& row : rows) {
      text += utf8 ? zeroTerminated(row, kFileRowU8Offset, kFileRowU8Length)
                   : zeroTerminated(row, kFileRowOffset, kFileRowLength);
      text += '\n';
    }
    return text;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<userDataList>> online_;
  bool offlineAtLookup_ = false;
  int lookups_ = 0;
};

TEST_F(Rmtfile, ThreeShortLinesMakeOneRow) {
  start();
  bringOnline("ABC");
  writeFile("ABCCAT02", "one\ntwo\nthree\n");
  auto rows = fetch(kOrigin, "*CAT");
  ASSERT_EQ(1u, rows.size());
  const std::string& row = rows[0];
  ASSERT_EQ(static_cast<size_t>(kRowSize), row.size());
  EXPECT_EQ("one\ntwo\nthree", columnText(row, kFileRowOffset, kFileRowLength));
  // "one\ntwo\nthree" takes 3 + 1 + 3 + 1 + 5 = 13 characters; the other 499 bytes of the column
  // must be zero.
  EXPECT_EQ(std::string(kFileRowLength - 13, '\0'), row.substr(13, kFileRowLength - 13));
  EXPECT_EQ(kOrigin, columnText(row, kOriginNodeOffset, kOriginNodeLength));
  // Unlike the file text, the filter columns are padded with blanks: 17 of them after the 15
  // characters of the origin.
  EXPECT_EQ(std::string(32 - std::strlen(kOrigin), ' '),
            row.substr(kOriginNodeOffset + std::strlen(kOrigin), 32 - std::strlen(kOrigin)));
  EXPECT_EQ("*CAT", columnText(row, kRmtFileOffset, kRmtFileLength));
  EXPECT_EQ(std::string(kFileRowU8Length, '\0'), row.substr(kFileRowU8Offset));
}

TEST_F(Rmtfile, RowsHoldWholeLinesUpTo511Characters) {
  start();
  bringOnline("ABC");
  std::string line(59, 'x');
  std::string file;
  for (int i = 0; i < 10; ++i) file += line + "\n";  // 600 bytes
  writeFile("ABCATR02", file);
  auto rows = fetch(kOrigin, "*ATTR");
  ASSERT_EQ(2u, rows.size());
  // A line takes 60 bytes with its line feed, so 8 lines (480) fit into 511 and a ninth (540) does
  // not. Less the last line feed that leaves 479 characters, and 119 for the two remaining lines.
  EXPECT_EQ(8 * 60 - 1, static_cast<int>(columnText(rows[0], 0, kFileRowLength).size()));
  EXPECT_EQ(2 * 60 - 1, static_cast<int>(columnText(rows[1], 0, kFileRowLength).size()));
  EXPECT_EQ(file, joined(rows));

  // Lines of every length up to a full row come back whole.
  std::string mixed;
  // 37 and 511 have no common factor, so the 300 lengths all differ. They run from 0 (an empty
  // line, at i = 0) to 510 (at i = 290), which with its line feed fills a row of 511 exactly.
  for (int i = 0; i < 300; ++i) mixed += std::string(static_cast<size_t>(i * 37 % 511), 'a' + i % 26) + "\n";
  writeFile("ABCCAT02", mixed);
  rows = fetch(kOrigin, "*CAT");
  EXPECT_GT(rows.size(), 100u);
  EXPECT_EQ(mixed, joined(rows));
}

TEST_F(Rmtfile, ObjectDefinitionsInUtf8ForAUtf8Server) {
  start(/*utf8Server=*/true);
  bringOnline("ABC");
  std::string file;
  // "Größe " is 6 characters but 8 bytes, so a line takes 50 or 51 bytes and the file 2030, too
  // much for one row of 1023.
  for (int i = 0; i < 40; ++i) file += "Größe " + std::to_string(i) + std::string(40, 'z') + "\n";
  writeFile("ABCODI02", file);
  writeFile("ABCCAT02", "catalogue\n");
  // "*ODI" decides; what follows does not matter.
  auto rows = fetch(kOrigin, "*ODI_FILE");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(file, joined(rows, /*utf8=*/true));
  for (const auto& row : rows) {
    // In UTF-8 mode the plain column is blank, whereas a plain row leaves the UTF-8 column zero.
    EXPECT_EQ(std::string(kFileRowLength, ' '), row.substr(kFileRowOffset, kFileRowLength));
    EXPECT_LE(columnText(row, kFileRowU8Offset, kFileRowU8Length).size(), kUtf8Capacity);
  }
  // The first row holds 20 lines, 1009 bytes without the last line feed, which shows that the
  // larger capacity is in use.
  EXPECT_GT(columnText(rows[0], kFileRowU8Offset, kFileRowU8Length).size(), kPlainCapacity);
  // Other files stay plain.
  rows = fetch(kOrigin, "*CAT");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("catalogue", columnText(rows[0], kFileRowOffset, kFileRowLength));
  EXPECT_EQ(std::string(kFileRowU8Length, '\0'), rows[0].substr(kFileRowU8Offset));
}

TEST_F(Rmtfile, ObjectDefinitionsArePlainForOtherServers) {
  start(/*utf8Server=*/false);
  writeFile("ABCODI02", "Größe\n");
  auto rows = fetch(kOrigin, "*ODI");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("Größe", columnText(rows[0], kFileRowOffset, kFileRowLength));
}

TEST_F(Rmtfile, ApplicationNotOnline) {
  start();
  writeFile("ABCODI02", "odi\n");
  writeFile("ABCCAT02", "cat\n");
  // The object-definition file is served without a definition; the catalogue is not.
  auto rows = fetch(kOrigin, "*ODI");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("odi", columnText(rows[0], 0, kFileRowLength));
  // The capture starts after the ODI request, so the message can only come from the catalogue
  // request.
  TraceCapture trace("error");
  EXPECT_TRUE(fetch(kOrigin, "*CAT").empty());
  EXPECT_TRUE(trace.contains("definition list not found"));
}

TEST_F(Rmtfile, DefinitionStaysWhileTheApplicationGoesOfflineDuringTheSample) {
  start();
  bringOnline("ABC");
  // A weak reference observes the definition without keeping it alive. Once the look-up has erased
  // the map entry, the sample holds the only counted reference.
  std::weak_ptr<userDataList> watched = online_["ABC"];
  offlineAtLookup_ = true;
  writeFile("ABCCAT02", "cat\n");
  auto rows = fetch(kOrigin, "*CAT");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(1, lookups_);
  EXPECT_TRUE(watched.expired()) << "the sample gave its reference back";
}

TEST_F(Rmtfile, SampleTypesOtherThanDemandAnswerNothing) {
  start();
  bringOnline("ABC");
  writeFile("ABCCAT02", "cat\n");
  for (int type : {IntfSampleType_undefined, IntfSampleType_exception, IntfSampleType_interval,
                   IntfSampleType_event}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(fetch(kOrigin, "*CAT", type).empty());
  }
  // Shows that the file and the application were in order, so the empty answers above were due to
  // the sample type.
  EXPECT_EQ(1u, fetch(kOrigin, "*CAT").size());
}

TEST_F(Rmtfile, RefusedRequestsAnswerNoRows) {
  start();
  bringOnline("ABC");
  // These odd keys are online on purpose: the refusal must come from the check of the key, not
  // from a definition that is not found.
  bringOnline("..x");
  bringOnline("AB/");
  writeFile("ABCCAT02", "cat\n");
  writeFile("ABCATR02", "");
  writeFile("ABCODI02", std::string(2000, 'l') + "\n");
  writeFile("ABCCAT03", "no line feed at all");
  // Releases 04 to 06 have well-formed names but are no regular files. The pipe has no writer, so
  // an ordinary blocking open for reading would hang the test instead of failing it.
  fs::create_directories(dir_ / "ABCCAT04");
  fs::create_symlink("/etc/hostname", dir_ / "ABCCAT05");
  ASSERT_EQ(0, mkfifo((dir_ / "ABCCAT06").c_str(), 0600));
  // The expected trace text tells which check refused the request. In "src:../x", for example, the
  // table name "../x" is already too short, so its characters are never judged as a key.
  struct Case {
    const char* label;
    std::string origin, selector;
    const char* trace;
  } cases[] = {
      {"no origin node", "", "*CAT", "missing origin node or file selector"},
      {"no selector", kOrigin, "", "missing origin node or file selector"},
      {"unknown selector", kOrigin, "*XYZ", "unrecognised file selector"},
      {"selector without star", kOrigin, "CAT", "unrecognised file selector"},
      {"no colon", "ABCX1Y2Z02", "*CAT", "missing source or table name"},
      {"nothing after the colon", "src1:", "*CAT", "missing source or table name"},
      {"table name of 1", "src1:A", "*CAT", "table name too short"},
      {"table name of 4", "src1:AB02", "*CAT", "table name too short"},
      {"../x", "../x", "*CAT", "missing source or table name"},
      {"src:../x", "src:../x", "*CAT", "table name too short"},
      {"dots as key", "src:..x1202", "*CAT", "not an application key"},
      {"a/b", "a/b", "*CAT", "missing source or table name"},
      {"slash in key", "src:AB/1202", "*CAT", "not an application key"},
      {"release not digits", "src:ABCX1Y2Z/2", "*CAT", "not an application key"},
      {"missing file", "src1:ABCX1Y2Z09", "*CAT", "file not opened"},
      {"empty file", kOrigin, "*ATTR", "no records"},
      {"one 2000-byte line", kOrigin, "*ODI", "no line feed"},
      {"no line feed", "src1:ABCX1Y2Z03", "*CAT", "no line feed"},
      {"directory", "src1:ABCX1Y2Z04", "*CAT", "file not opened"},
      {"symbolic link", "src1:ABCX1Y2Z05", "*CAT", "file not opened"},
      {"pipe", "src1:ABCX1Y2Z06", "*CAT", "file not opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture for each case keeps a message of an earlier case from satisfying this one.
    TraceCapture trace("error");
    EXPECT_TRUE(fetch(c.origin, c.selector).empty());
    EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
  }
}

TEST_F(Rmtfile, AFailedRequestStaysFailed) {
  start();
  bringOnline("ABC");
  uint32_t handle = open("Y6HUB", "RMTFILE", {equals("ORIGINNODE", kOrigin), equals("RMTFILE", "*CAT")});
  ASSERT_NE(0u, handle);
  EXPECT_TRUE(sample(handle).empty());  // no file yet
  writeFile("ABCCAT02", "cat\n");
  // The file exists by now, so this empty answer comes from the request's error flag alone.
  EXPECT_TRUE(sample(handle).empty());
  EXPECT_EQ(1u, fetch(kOrigin, "*CAT").size());  // a new request reads it
  control().close(handle);
}

TEST_F(Rmtfile, TextAfterTheLastLineFeedIsDroppedWithATraceLine) {
  start();
  bringOnline("ABC");
  writeFile("ABCCAT02", "a\nb\nlast line without line feed");
  TraceCapture trace("error");
  auto rows = fetch(kOrigin, "*CAT");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("a\nb", columnText(rows[0], 0, kFileRowLength));
  EXPECT_TRUE(trace.contains("27 characters after the last line feed"));
  // A line longer than a row after short ones: the short ones go out, then the request fails.
  writeFile("ABCCAT02", "short\n" + std::string(700, 'l') + "\nmore\n");
  rows = fetch(kOrigin, "*CAT");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("short", columnText(rows[0], 0, kFileRowLength));
  EXPECT_TRUE(trace.contains("no line feed"));
}

TEST_F(Rmtfile, ColumnsAndFilterNames) {
  start();
  uint32_t handle = open("Y6HUB", "RMTFILE", {equals("ORIGINNODE", kOrigin), equals("RMTFILE", "*ODI")});
  ASSERT_NE(0u, handle);
  // The columns follow each other without gaps: 512 + 32 = 544, 544 + 32 = 576, and 576 + 1024 =
  // 1600, the row size.
  std::vector<ColumnLayout> expected = {{"filerow", 0, 512, 9},
                                        {"originnode", 512, 32, 9},
                                        {"rmtfile", 544, 32, 9},
                                        {"filerowU8", 576, 1024, 12}};
  EXPECT_EQ(expected, columnLayout(handle));
  qvagx* request = qvagx::UseHandle(handle);
  ASSERT_NE(nullptr, request);
  std::string row(kRowSize, '\0');
  std::memcpy(row.data() + kRmtFileOffset, "*ODI", 4);
  std::memcpy(row.data() + kFileRowU8Offset, "Größe", std::strlen("Größe"));
  EXPECT_NE(0, request->ColumnIsException(row.data(), "RMTFILE", zil::kCompareEQ, "*ODI"));
  EXPECT_NE(0, request->ColumnIsException(row.data(), "FILEROWU8", zil::kCompareEQ, "Größe"));
  // Filter names are matched in upper case, although the layout reports "rmtfile". An unmatched
  // name accepts nothing, not even a comparison with empty text.
  EXPECT_EQ(0, request->ColumnIsException(row.data(), "rmtfile", zil::kCompareEQ, "*ODI"));
  EXPECT_EQ(0, request->ColumnIsException(row.data(), "OTHER", zil::kCompareEQ, ""));
  // Gives back the reference taken by UseHandle before the handle is closed.
  request->Drop();
  control().close(handle);
}

// The init function with the process-wide look-up and the working directory.
TEST_F(Rmtfile, InitRegistersTheTableOnce) {
  fs::path oldDir = fs::current_path();
  // y6hub_rmtfile_init takes the working directory as the file directory, so it has to be changed
  // before the framework starts, and changed back before TearDown removes it.
  fs::current_path(dir_);
  bringOnline("ABC");
  setRmtfileDefinitionLookup([this](const char* name) -> std::shared_ptr<userDataList> {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = online_.find(std::string(name).substr(0, 3));
    return found == online_.end() ? nullptr : found->second;
  });
  int32_t first = -1, second = -1;
  startFramework([&] {
    first = y6hub_rmtfile_init();
    second = y6hub_rmtfile_init();
  });
  EXPECT_EQ(0, first);
  EXPECT_EQ(3, second);  // already registered
  EXPECT_NE(nullptr, getRmtfileManager());
  writeFile("ABCCAT02", "cat\n");
  EXPECT_EQ(1u, fetch(kOrigin, "*CAT").size());
  stopFramework();
  EXPECT_EQ(nullptr, getRmtfileManager());
  // The look-up captures this fixture; left in place, it would outlive it and be called by
  // managers that later tests create.
  setRmtfileDefinitionLookup({});
  fs::current_path(oldDir);
}

}  // namespace
