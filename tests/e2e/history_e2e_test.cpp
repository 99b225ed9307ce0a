// rolvex and xportel as processes: a history file converted with attribute names from an ATTRLIB
// directory, a bad meta-file that leaves the source in place, and an export through the
// history-export library into its spool directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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

}  // namespace
