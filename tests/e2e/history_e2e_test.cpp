// rolvex and xportel as processes: a history file converted with attribute names from an ATTRLIB
// directory, a bad meta-file that leaves the source in place, and an export through the
// history-export library into its spool directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "history/testsupport/history_files.h"
#include "platform/base/testsupport/base_testing.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace {

namespace fs = std::filesystem;
using history_testing::Record;
using history_testing::TempDir;
using history_testing::atrEntry;
using history_testing::metaLine;
using history_testing::readFile;

const std::string kMeta = metaLine({{"NTDISK.DISKNAME", "char", 0, 32},
                                    {"WRITETIME", "char", 32, 16},
                                    {"NTDISK.PCTFREE", "long", 48, 4},
                                    {"NTDISK.RATE", "float", 52, 4}});

std::string Records() {
  return Record(56).text(0, 32, "C:").text(32, 16, "1260218093012345").number(48, 4, 87)
             .float32(52, 0.5f).bytes() +
         Record(56).text(0, 32, "D:").text(32, 16, "1260218093512345").number(48, 4, 3)
             .float32(52, 12.25f).bytes();
}

TEST(HistoryE2E, RolvexConvertsAHistoryFileWithNamesFromTheAttributeFiles) {
  TempDir dir;
  dir.write("attr/disk.atr", atrEntry("Logical_Disk.Disk_Name", "NTDISK", "DISKNAME") +
                                 atrEntry("Logical_Disk.Free_Percent", "NTDISK", "PCTFREE"));
  ScopedEnvironment environment("ATTRLIB", (dir / "attr").c_str());
  const std::string source = dir.write("NTDISK", Records());
  dir.write("NTDISK.hdr", kMeta);
  const std::string output = dir / "NTDISK.csv";

  auto [rc, printed] = e2e::runProgram({ROLVEX_PATH, "-h", "-d", ",", "-o", output, source});
  EXPECT_EQ(rc, 0) << printed;
  EXPECT_NE(printed.find("Entry found disk.atr\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Rename succeeded : " + source + " being renamed to " + source + ".old\n"),
            std::string::npos);
  EXPECT_EQ(readFile(output),
            "\"Disk_Name\",\"WRITETIME\",\"Free_Percent\",\"RATE\"\n"
            "\"C:\",\"1260218093000000\",87,0.500000\n"
            "\"D:\",\"1260218093500000\",3,12.250000\n");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(readFile(source + ".old"), Records());

  // A meta-file without the last length: exit 1, the new source stays where it is.
  dir.write("NTDISK", Records());
  dir.write("NTDISK.hdr", "NTDISK.DISKNAME(char,0,32)\tWRITETIME(char,32,");
  auto [bad, message] = e2e::runProgram({ROLVEX_PATH, "-o", output, "-s", source});
  EXPECT_EQ(bad, 1);
  EXPECT_NE(message.find("Error parsing the meta-file\n"), std::string::npos) << message;
  EXPECT_EQ(readFile(source), Records());

  auto [usage, text] = e2e::runProgram({ROLVEX_PATH});
  EXPECT_EQ(usage, 1);
  EXPECT_EQ(text.rfind("USAGE : rolvex", 0), 0u);
}

// A FIFO named as the source, the meta-file or the output: rolvex ends with 1 at once instead of
// waiting for a writer, and the FIFO is neither moved nor replaced.
TEST(HistoryE2E, RolvexEndsAtOnceOnAFifo) {
  for (const char* fifo : {"H03", "H03.hdr", "H03.csv"}) {
    TempDir dir;
    const std::string source = dir.write("H03", Records());
    dir.write("H03.hdr", kMeta);
    fs::remove(dir / fifo);
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
    auto [rc, printed] =
        e2e::runProgram({ROLVEX_PATH, "-o", dir / "H03.csv", source}, nullptr, std::chrono::seconds(30));
    EXPECT_EQ(rc, 1) << fifo << "\n" << printed;
    EXPECT_TRUE(fs::is_fifo(dir / fifo)) << fifo;
    EXPECT_FALSE(fs::exists(dir / "H03.old")) << fifo;
  }
}

// Records first to last - 1 of the meta-file above, each with its number as PCTFREE, and the
// lines rolvex writes for them with "-d ,".
std::string NumberedRecords(int first, int last) {
  std::string bytes;
  for (int i = first; i < last; ++i) {
    bytes += Record(56).text(0, 32, "C:").text(32, 16, "1260218093012345").number(48, 4, i)
                 .float32(52, 0.5f).bytes();
  }
  return bytes;
}
std::string NumberedLines(int first, int last) {
  std::string text;
  for (int i = first; i < last; ++i) text += "\"C:\",\"1260218093000000\"," + std::to_string(i) + ",0.500000\n";
  return text;
}

// A run that fails writing its output (the file size limit, SIGXFSZ ignored) or is killed while
// it writes (SIGXFSZ at its default) leaves the output with its earlier rows only or a torn row;
// the next ordinary run, with a new source already there, puts the moved file's rows and then the
// new ones into the output, each once, and nothing torn.
TEST(HistoryE2E, RolvexRowsOfAFailedOrKilledRunReachTheOutputOnceAtTheNextRun) {
  constexpr int kRows = 20000;
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "failed");
    TempDir dir;
    const std::string source = dir.write("H01", NumberedRecords(0, kRows));
    dir.write("H01.hdr", kMeta);
    const std::string output = dir.write("H01.csv", "earlier\n");
    // 200 blocks of 512 bytes: a part of the rows.
    const std::string limited = std::string(killed ? "" : "trap '' XFSZ; ") + "ulimit -f 200 && exec \"$0\" \"$@\"";
    auto [first, printed] =
        e2e::runProgram({"/bin/sh", "-c", limited, ROLVEX_PATH, "-d", ",", "-o", output, source});
    if (killed) {
      EXPECT_EQ(first, -1) << printed;
    } else {
      EXPECT_EQ(first, 1) << printed;
      EXPECT_NE(printed.find("Write failed for destn. file\n"), std::string::npos) << printed;
      EXPECT_EQ(readFile(output), "earlier\n") << "a failed run leaves no row of its own";
    }
    ASSERT_FALSE(fs::exists(source));

    dir.write("H01", NumberedRecords(kRows, kRows + 100));
    auto [second, again] = e2e::runProgram({ROLVEX_PATH, "-d", ",", "-o", output, source});
    EXPECT_EQ(second, 0) << again;
    const std::string text = readFile(output);
    EXPECT_TRUE(text == "earlier\n" + NumberedLines(0, kRows + 100)) << text.size() << " bytes";
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(readFile(source + ".old"), NumberedRecords(kRows, kRows + 100));

    // Nothing is left to finish: a third run of a new source adds only its own rows.
    dir.write("H01", NumberedRecords(0, 1));
    EXPECT_EQ(e2e::runProgram({ROLVEX_PATH, "-d", ",", "-o", output, source}).first, 0);
    EXPECT_TRUE(readFile(output) == "earlier\n" + NumberedLines(0, kRows + 100) + NumberedLines(0, 1));
  }
}

// One run at a time appends to an output: while another holds it, a run ends with 1 and moves
// nothing; runs started together either convert all their rows or leave their source in place,
// and the output holds whole rows only.
TEST(HistoryE2E, RolvexRunsOnOneOutputOneAtATime) {
  TempDir dir;
  dir.write("H05.hdr", kMeta);
  const std::string output = dir.write("H05.csv", "");
  // The output held by another run, then the source (the same source, another output).
  for (bool sourceHeld : {false, true}) {
    SCOPED_TRACE(sourceHeld ? "source" : "output");
    const std::string source = dir.write("H05", NumberedRecords(0, 10));
    const std::string held = sourceHeld ? source : output;
    int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto [rc, printed] = e2e::runProgram({ROLVEX_PATH, "-m", dir / "H05.hdr", "-d", ",", "-o", output, source});
    ::close(holder);
    EXPECT_EQ(rc, 1);
    const std::string message = sourceHeld ? " : Source file is in use by another run\n"
                                           : " : Destination file is in use by another run\n";
    EXPECT_NE(printed.find(held + message), std::string::npos) << printed;
    EXPECT_EQ(readFile(source), NumberedRecords(0, 10));
    EXPECT_FALSE(fs::exists(source + ".old"));
    EXPECT_FALSE(fs::exists(source + ".old.pending"));
    EXPECT_EQ(readFile(output), "");
    fs::remove(source);
  }

  constexpr int kRuns = 3;
  constexpr int kRows = 30000;
  std::vector<pid_t> runs;
  std::vector<std::string> sources;
  for (int run = 0; run < kRuns; ++run) {
    sources.push_back(dir.write("S" + std::to_string(run), NumberedRecords(run * kRows, (run + 1) * kRows)));
  }
  for (int run = 0; run < kRuns; ++run) {
    std::vector<std::string> words = {ROLVEX_PATH, "-m", dir / "H05.hdr", "-d", ",", "-o", output, sources[run]};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, ROLVEX_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    runs.push_back(pid);
  }
  std::string expected;
  for (int run = 0; run < kRuns; ++run) {
    int rc = e2e::waitExit(runs[run], std::chrono::seconds(120));
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    if (rc == 0) {
      expected += NumberedLines(run * kRows, (run + 1) * kRows);
      EXPECT_FALSE(fs::exists(sources[run]));
    } else {
      EXPECT_EQ(readFile(sources[run]), NumberedRecords(run * kRows, (run + 1) * kRows));
    }
  }
  // Whole rows only, each run's rows together: compared as sorted lines and as runs of lines.
  std::multiset<std::string> got;
  std::istringstream lines(readFile(output));
  for (std::string line; std::getline(lines, line);) got.insert(line);
  std::multiset<std::string> wanted;
  std::istringstream expectedLines(expected);
  for (std::string line; std::getline(expectedLines, line);) wanted.insert(line);
  EXPECT_TRUE(got == wanted) << got.size() << " lines, " << wanted.size() << " expected";
}

TEST(HistoryE2E, XportelRunsTheExportCommandIntoTheSpoolDirectory) {
  TempDir dir;
  const std::string spool = dir / "spool";
  ScopedEnvironment environment("ZAB_SPOOL_DIR", spool.c_str());
  const std::string source = dir.write("H02", Records());
  dir.write("H02.hdr", kMeta);

  auto [rc, printed] = e2e::runProgram({XPORTEL_PATH, source});
  ASSERT_EQ(rc, 0) << printed;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(spool)) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 3u);
  std::string stem;
  for (const std::string& name : names) {
    if (name.size() > 5 && name.substr(name.size() - 5) == ".args") stem = name.substr(0, name.size() - 5);
  }
  ASSERT_FALSE(stem.empty());
  EXPECT_EQ(readFile(fs::path(spool) / (stem + ".H02")), Records());
  EXPECT_EQ(readFile(fs::path(spool) / (stem + ".H02.hdr")), kMeta);
  EXPECT_EQ(printed, "Exported " + source + " to " + spool + "/" + stem + "\n");
  EXPECT_EQ(readFile(source), Records()) << "the export copies; the history file stays";

  EXPECT_EQ(e2e::runProgram({XPORTEL_PATH}).first, 1);
  EXPECT_EQ(e2e::runProgram({XPORTEL_PATH, dir / "absent"}).first, 2);
}

// An export killed half way (kill -9) leaves its reservation and partial copies; the next export
// removes them, and leaves alone an entry whose maker still holds its reservation.
TEST(HistoryE2E, XportelRemovesWhatAnExportKilledHalfWayLeft) {
  TempDir dir;
  const std::string spool = dir / "spool";
  ScopedEnvironment environment("ZAB_SPOOL_DIR", spool.c_str());
  fs::create_directories(spool);
  const std::string dead = spool + "/cmd-20260101000000-4242-0";
  const std::string live = spool + "/cmd-20260101000000-4343-0";
  for (const std::string& stem : {dead, live}) {
    dir.write(fs::relative(stem + ".args.part", dir.path()), "");
    dir.write(fs::relative(stem + ".H02", dir.path()), "partial");
    dir.write(fs::relative(stem + ".H02.hdr", dir.path()), "");
    for (const char* suffix : {".args.part", ".H02", ".H02.hdr"}) {
      // Made an hour ago.
      const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (stem + suffix).c_str(), times, 0), 0);
    }
  }
  int holder = ::open((live + ".args.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const std::string source = dir.write("H02", Records());
  dir.write("H02.hdr", kMeta);

  auto [rc, printed] = e2e::runProgram({XPORTEL_PATH, source});
  ::close(holder);
  ASSERT_EQ(rc, 0) << printed;
  for (const char* suffix : {".args.part", ".H02", ".H02.hdr"}) {
    EXPECT_FALSE(fs::exists(dead + suffix)) << suffix;
    EXPECT_TRUE(fs::exists(live + suffix)) << suffix;
  }
  size_t records = 0;
  for (const auto& entry : fs::directory_iterator(spool)) records += entry.path().extension() == ".args" ? 1 : 0;
  EXPECT_EQ(records, 1u);
}

}  // namespace
