/*
 * Runs the registry on real files in a temporary directory of the test's own and compares the
 * file, the walk, the name list and the managers asked for with what is expected. The fixture's
 * factory records each request and keeps the TableManagers it makes, because the registry does not
 * own them. Construction does the reading and rewriting, so a test prepares the file first and
 * then opens the registry. The single-copy guard is tested once with child processes running
 * TABLE_FILE_HOLDER and once within the process, with a clock that records its pauses.
 */
#include "agent/core/table_manager_list.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/framework/zil.h"
#include "platform/trace/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text, so a test that must tell the two apart checks fs::exists as
// well.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the old content; the stream closes on return, so a registry opened next reads the whole
// text.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Gives a test its own directory, named by process id and test name, so that tests running in
// parallel do not meet on one table file or lock.
class TableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tblmgr_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its directory behind and its process id can come back; old files would
    // upset the directory listing in CompactionTable.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "ZOXATBLS";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A registry on the test's file; managers are recorded by name (none is created for a table
  // named in `failing`).
  std::unique_ptr<tableManagerList> open(std::set<std::string> failing = {}) {
    TableManagerListOptions options;
    options.path = path_.string();
    options.productName = "dacoru";
    // The registry keeps its options after this function returns, so `failing` is captured by
    // value. `this` is captured too: a registry must not outlive the fixture.
    options.createManager = [this, failing](const std::string& appl, const std::string& table,
                                            int16_t snmp) -> TableManager* {
      // Recorded before the refusal below, so `created_` holds the refused tables as well.
      created_.push_back(appl + " " + table + " " + std::to_string(snmp));
      if (failing.count(table) != 0) return nullptr;
      managers_.push_back(std::make_unique<TableManager>(appl.c_str(), table.c_str()));
      return managers_.back().get();
    };
    return std::make_unique<tableManagerList>(options);
  }

  fs::path dir_;
  fs::path path_;
  std::vector<std::string> created_;
  std::vector<std::unique_ptr<TableManager>> managers_;
};

// One row of CompactionTable: the file before construction and what must be left in the file, the
// walk and the name list afterwards.
struct CompactionCase {
  const char* name;
  std::string file;          // nullptr-like "<none>" leaves the file missing
  std::string rewritten;     // the file afterwards
  // Only the tables whose manager was created; a refused one is in `failing` and stays in the
  // file.
  std::vector<std::string> registered;  // "appl table snmp" in order
  std::optional<std::string> names;
  const char* message;       // a trace fragment, or ""
  std::set<std::string> failing = {};
};

TEST_F(TableFileTest, CompactionTable) {
  // 6 + 300 + 2 = 308 characters without the newline, over the limit of 255.
  const std::string longLine = "APP01 " + std::string(300, 'T') + " 0\n";
  // Lines compete when both names agree without their last two digits: "APPA01 APPXYZAB01" and
  // "APPA02 APPXYZAB02" are both APPA / APPXYZAB, so release 02 survives whichever comes first.
  const std::vector<CompactionCase> cases = {
      {"newer release second", "APPA01 APPXYZAB01 0\nAPPA02 APPXYZAB02 0\n",
       "APPA02 APPXYZAB02 0\n", {"APPA02 APPXYZAB02 0"}, ";APPA;", ""},
      {"newer release first", "APPA02 APPXYZAB02 0\nAPPA01 APPXYZAB01 0\n",
       "APPA02 APPXYZAB02 0\n", {"APPA02 APPXYZAB02 0"}, ";APPA;", ""},
      {"identical lines keep the later", "APPA01 APPXYZAB01 0\nAPPA01 APPXYZAB01 1\n",
       "APPA01 APPXYZAB01 1\n", {"APPA01 APPXYZAB01 1"}, ";APPA;", ""},
      // A name that begins with another application's name is another application.
      {"prefix is another application", "APP01 APPXYZAB01 0\nAPPB02 APPXYZAB02 0\n",
       "APP01 APPXYZAB01 0\nAPPB02 APPXYZAB02 0\n",
       {"APP01 APPXYZAB01 0", "APPB02 APPXYZAB02 0"}, ";APP;APPB;", ""},
      {"other tables stay", "APPA01 APPT1AAA01 0\nAPPA01 APPT2BBB01 1\n",
       "APPA01 APPT1AAA01 0\nAPPA01 APPT2BBB01 1\n",
       {"APPA01 APPT1AAA01 0", "APPA01 APPT2BBB01 1"}, ";APPA;", ""},
      {"missing SNMP field", "APPA01 APPXYZAB01\n", "APPA01 APPXYZAB01 0\n",
       {"APPA01 APPXYZAB01 0"}, ";APPA;", "Warning: missing SNMP token"},
      {"CRLF and no trailing newline", "APPA01 APPXYZAB01 0\r\nAPPB01 APBXYZAB01 1",
       "APPA01 APPXYZAB01 0\nAPPB01 APBXYZAB01 1\n",
       {"APPA01 APPXYZAB01 0", "APPB01 APBXYZAB01 1"}, ";APPA;APPB;", ""},
      {"one field skipped, the rest kept", "APPA01 APPXYZAB01 0\nLONELY01\nAPPB01 APBXYZAB01 0\n",
       "APPA01 APPXYZAB01 0\nAPPB01 APBXYZAB01 0\n",
       {"APPA01 APPXYZAB01 0", "APPB01 APBXYZAB01 0"}, ";APPA;APPB;",
       "missing corresponding tableName in table manager file"},
      {"long line skipped", "APPA01 APPXYZAB01 0\n" + longLine + "APPB01 APBXYZAB01 0\n",
       "APPA01 APPXYZAB01 0\nAPPB01 APBXYZAB01 0\n",
       {"APPA01 APPXYZAB01 0", "APPB01 APBXYZAB01 0"}, ";APPA;APPB;",
       "line 2 of table manager file"},
      {"release not two digits", "APPAX1 APPXYZABX1 0\nAPPB01 APBXYZAB01 0\n",
       "APPB01 APBXYZAB01 0\n", {"APPB01 APBXYZAB01 0"}, ";APPB;",
       "has a release that is not two digits"},
      {"binary bytes", std::string("APP\x01" "A01 APPXYZAB01 0\nAPPB01 APBXYZAB01 0\n"),
       "APPB01 APBXYZAB01 0\n", {"APPB01 APBXYZAB01 0"}, ";APPB;", "holds control characters"},
      {"empty file", "", "", {}, ";", ""},
      {"failed manager keeps the line and the rest",
       "APPA01 APPXYZAB01 0\nAPPB01 APBXYZAB01 0\nAPPC01 APCXYZAB01 0\n",
       "APPA01 APPXYZAB01 0\nAPPB01 APBXYZAB01 0\nAPPC01 APCXYZAB01 0\n",
       {"APPA01 APPXYZAB01 0", "APPC01 APCXYZAB01 0"}, ";APPA;APPC;",
       "Error: allocating TblMgr for applName [APPB01] tableName [APBXYZAB01]",
       {"APBXYZAB01"}},
  };
  for (const CompactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, c.file);
    created_.clear();
    // Must exist before the registry is opened, since the messages are written during
    // construction.
    TraceCapture trace("error,flow");
    // Destroyed at the end of each turn, which gives up the guard; otherwise the next row could
    // not take it on the same path.
    auto registry = open(c.failing);
    EXPECT_EQ(0, registry->failed());
    EXPECT_EQ(c.rewritten, readFile(path_));
    std::vector<std::string> registered;
    for (const auto& [appl, table] : registry->walk()) registered.push_back(appl + " " + table);
    std::vector<std::string> expectedPairs;
    // The walk gives no SNMP flag, so it is cut off here: "APPA01 APPXYZAB01 0" becomes "APPA01
    // APPXYZAB01".
    for (const std::string& r : c.registered) expectedPairs.push_back(r.substr(0, r.rfind(' ')));
    EXPECT_EQ(expectedPairs, registered);
    std::vector<std::string> madeOk;
    for (const std::string& made : created_) {
      // Picks the middle word: "APPB01 APBXYZAB01 0" gives "APBXYZAB01", the form used in
      // `failing`.
      std::string table = made.substr(made.find(' ') + 1);
      table = table.substr(0, table.find(' '));
      if (c.failing.count(table) == 0) madeOk.push_back(made);
    }
    // This comparison also covers the SNMP flag passed to the factory, which the walk cannot show.
    EXPECT_EQ(c.registered, madeOk);
    EXPECT_EQ(c.names, registry->getApplNameList());
    if (*c.message != '\0') {
      EXPECT_TRUE(trace.contains(c.message)) << c.message;
    }
    // No temporary file is left beside the table file.
    std::set<std::string> files;
    for (const auto& file : fs::directory_iterator(dir_)) files.insert(file.path().filename());
    EXPECT_EQ((std::set<std::string>{"ZOXATBLS", "ZOXATBLS.lock"}), files);
  }
}

TEST_F(TableFileTest, MissingFileIsCreatedAndNamesAddedLaterAreListed) {
  auto registry = open();
  EXPECT_EQ(0, registry->failed());
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(std::optional<std::string>(";"), registry->getApplNameList());
  TableManager manager("APP01", "APPXYZAB01");
  EXPECT_EQ(0, registry->addEntry("APP01", "APPXYZAB01", &manager, 1, 1));
  EXPECT_EQ("APP01 APPXYZAB01 1\n", readFile(path_));
  EXPECT_EQ(std::optional<std::string>(";APP;"), registry->getApplNameList());
  EXPECT_EQ(&manager, registry->getTblMgr("APP01", "APPXYZAB01"));
  // The lookup is exact: neither another release nor, below, a table name that is one character
  // short may match.
  EXPECT_EQ(nullptr, registry->getTblMgr("APP02", "APPXYZAB01"));
  EXPECT_EQ(nullptr, registry->getTblMgr("APP01", "APPXYZAB0"));
}

TEST_F(TableFileTest, NameListMembershipIsWholeNames) {
  auto registry = open();
  // One manager serves for all entries, because the registry only stores the pointer.
  TableManager manager("X", "Y");
  // A name and the name with one more letter, shorter first: both are listed.
  registry->addEntry("ABC01", "ABCAAAAA01", &manager, 0, 0);
  registry->addEntry("ABCD01", "ABCBBBBB01", &manager, 0, 0);
  // A name contained in a listed name is a name of its own too.
  registry->addEntry("BC01", "BCXCCCCC01", &manager, 0, 0);
  // Without its release this is ABC again, so the name list must not grow.
  registry->addEntry("ABC02", "ABCAAAAA02", &manager, 0, 0);
  EXPECT_EQ(std::optional<std::string>(";ABC;ABCD;BC;"), registry->getApplNameList());
  EXPECT_EQ(1, registry->isApplNameInList("ABCD"));
  EXPECT_EQ(0, registry->isApplNameInList("AB"));
  // The list does contain "C;ABCD;", but behind a B. Only a search that includes the leading ";"
  // rejects it.
  EXPECT_EQ(0, registry->isApplNameInList("C;ABCD"));
}

TEST_F(TableFileTest, NonNumericReleaseFailsTheRegistry) {
  auto registry = open();
  TableManager manager("X", "Y");
  TraceCapture trace("error");
  EXPECT_EQ(1, registry->addEntry("APPXX", "APPXYZABXX", &manager, 1, 0));
  EXPECT_TRUE(trace.contains("Error: applName<APPXX> tableName<APPXYZABXX> RR<XX> not numeric."));
  // These names are good, yet they are refused: the failure above is permanent, and nothing is
  // stored or appended.
  EXPECT_EQ(1, registry->addEntry("APP01", "APPXYZAB01", &manager, 1, 0));
  EXPECT_EQ(0u, registry->getNoOfElements());
  EXPECT_EQ("", readFile(path_));
}

TEST_F(TableFileTest, OversizedFileIsLeftUntouched) {
  // Lines of 20 bytes up to the first size over the limit of 4194304, which is 4194320. Each line
  // is valid, so only the size can make the registry fail.
  std::string big;
  while (big.size() <= kMaxTableFileBytes) big += "APPA01 APPXYZAB01 0\n";
  writeFile(path_, big);
  auto registry = open();
  EXPECT_EQ(1, registry->failed());
  // A compaction would have reduced the identical lines to a single one of 20 bytes.
  EXPECT_EQ(big.size(), fs::file_size(path_));
}

TEST_F(TableFileTest, DeepMatchMovesToHeadAndThresholdRises) {
  auto registry = open();
  TableManager manager("X", "Y");
  for (int i = 0; i < 30; ++i) {
    char table[16];
    // New entries go to the end of the walk, so i = 19 gives "APPT001901" as entry 20 and i = 20
    // gives "APPT002001" as entry 21.
    std::snprintf(table, sizeof table, "APPT%04d01", i);
    registry->addEntry("APP01", table, &manager, 0, 0);
  }
  // Entry 21 of the walk moves to the head; entry 20 does not.
  registry->getTblMgr("APP01", "APPT001901");
  EXPECT_EQ("APPT000001", registry->walk().front().second);
  registry->getTblMgr("APP01", "APPT002001");
  EXPECT_EQ("APPT002001", registry->walk().front().second);
  EXPECT_EQ("APPT000001", registry->walk()[1].second);
  // The lookup of APPT002001 was the first move, so these 100 turns bring the total to 101. The
  // threshold is still 20 before the last of them and 40 after it.
  for (int move = 1; move < 101; ++move) {
    EXPECT_EQ(20, registry->getHeadOfListThreshold());
    // Index 25 is entry 26, always deeper than 20, so each lookup is a move. The copy made by
    // walk() lives until the call ends, which keeps the c_str() pointer valid.
    registry->getTblMgr("APP01", registry->walk()[25].second.c_str());
  }
  EXPECT_EQ(40, registry->getHeadOfListThreshold());
}

TEST_F(TableFileTest, NameListReadersAgainstWriters) {
  auto registry = open();
  TableManager manager("X", "Y");
  std::atomic<bool> done{false};
  // Copies the list while the main thread extends it; a copy taken in the middle of an append
  // could lack its closing ";".
  std::thread reader([&] {
    while (!done) {
      std::optional<std::string> list = registry->getApplNameList();
      ASSERT_TRUE(list.has_value());
      ASSERT_EQ(';', list->front());
      ASSERT_EQ(';', list->back());
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Without the release these are A0 to A199, all different, so the name list grows on every
    // turn.
    std::string appl = "A" + std::to_string(i) + "01";
    registry->addEntry(appl.c_str(), ("ABC" + std::to_string(i) + "01").c_str(), &manager, 1, 0);
    registry->getTblMgr(appl.c_str(), "nothing");
  }
  // Must come before the join, or the reader would loop forever.
  done = true;
  reader.join();
  EXPECT_EQ(200u, registry->getNoOfElements());
}

// A second agent on the same file ends after its fifth try; the first keeps running.
TEST_F(TableFileTest, SecondCopyOnTheSameFileEnds) {
  int toHolder[2], fromHolder[2];
  // Without O_CLOEXEC the holder would keep the write end of its own input open and never see it
  // end. The descriptors made by dup2 do not carry the flag and survive the exec.
  ASSERT_EQ(0, ::pipe2(toHolder, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(fromHolder, O_CLOEXEC));
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::dup2(toHolder[0], 0);
    ::dup2(fromHolder[1], 1);
    ::execl(TABLE_FILE_HOLDER, TABLE_FILE_HOLDER, path_.c_str(), "hold", nullptr);
    ::_exit(127);
  }
  ::close(toHolder[0]);
  ::close(fromHolder[1]);
  std::string ready;
  char c;
  pollfd p{fromHolder[0], POLLIN, 0};
  // The holder prints READY once its registry is constructed, so the second copy meets a guard
  // already taken. The 30 seconds apply to each byte.
  while (ready.find("READY") == std::string::npos && ::poll(&p, 1, 30000) == 1 &&
         ::read(fromHolder[0], &c, 1) == 1) {
    ready += c;
  }
  ASSERT_NE(std::string::npos, ready.find("READY"));

  int errPipe[2];
  ASSERT_EQ(0, ::pipe2(errPipe, O_CLOEXEC));
  pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::dup2(errPipe[1], 2);
    ::execl(TABLE_FILE_HOLDER, TABLE_FILE_HOLDER, path_.c_str(), "second", nullptr);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  // Read to the end before waiting for the process, since a child blocked on a full pipe would
  // never exit.
  std::string errors;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(errPipe[0], buffer, sizeof buffer)) > 0) errors.append(buffer, n);
  ::close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(second, ::waitpid(second, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos,
            errors.find("Determine if another copy of dacoru is already active on this system.  "
                        "Exiting..."))
      << errors;
  size_t retries = 0;
  for (size_t at = errors.find("is currently in use, retrying..."); at != std::string::npos;
       at = errors.find("is currently in use, retrying...", at + 1)) {
    ++retries;
  }
  // Five tries have four pauses between them; the fifth failure ends the process without a retry
  // message.
  EXPECT_EQ(4u, retries);

  // The first copy still runs and ends normally when told to.
  EXPECT_EQ(0, ::waitpid(holder, &status, WNOHANG));
  ::close(toHolder[1]);
  // Closing the pipe ended the holder's input, so its read loop stops and it returns 0.
  ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  ::close(fromHolder[0]);
}

TEST_F(TableFileTest, GuardRetriesThroughTheSleeperAndExitHandler) {
  // An flock belongs to the open file description, so a second open conflicts even within one
  // process.
  auto first = open();
  // Records the pauses and returns at once; real ones would take 4 x 3 = 12 seconds.
  struct CountingClock final : zox::Clock {
    TimePoint now() override { return {}; }
    int64_t wallSeconds() override { return 0; }
    void sleepFor(std::chrono::milliseconds d) override { pauses.push_back(d); }
    std::vector<std::chrono::milliseconds> pauses;
  } clock;
  int exitStatus = -1;
  TableManagerListOptions options;
  options.path = path_.string();
  options.productName = "dacoru";
  options.clock = &clock;
  // Returns instead of ending the process, so construction stops and leaves the registry failed.
  options.exitHandler = [&](int status) { exitStatus = status; };
  options.createManager = [](const std::string&, const std::string&, int16_t) { return nullptr; };
  tableManagerList second(options);
  EXPECT_EQ(1, exitStatus);
  EXPECT_EQ(1, second.failed());
  std::vector<std::chrono::milliseconds> expected(4, std::chrono::seconds(3));
  EXPECT_EQ(expected, clock.pauses);
}

}  // namespace
