/*
 * Runs RolvexMain as a whole in a temporary directory and checks the exit code, the messages and
 * the files left behind. The fixture supplies the clock, the message stream and the attribute
 * directory, and its helpers write a meta-file and a source of two fixed records. A default run
 * moves H01 to H01.old and appends the rows to H01.045, so a test that converts again must write
 * the source again first. For a refused run the checks turn round: the source, and an earlier
 * rename target where there is one, must keep their bytes.
 */
#include "history/rolvex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "history/testsupport/history_files.h"
#include "platform/agentutil/testsupport/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using history_testing::CapturedOutput;
using history_testing::Record;
using history_testing::TempDir;
using history_testing::atrEntry;
using history_testing::readFile;

// Noon local time on 14 February 2026, day 45 of the year.
int64_t Day45() {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 1 give February 2026; January's 31 days
  // plus 14 make day 45.
  local.tm_year = 126;
  local.tm_mon = 1;
  local.tm_mday = 14;
  local.tm_hour = 12;
  // A negative value lets mktime work out daylight saving. The run converts back with localtime_r,
  // so the default suffix is .045 in whatever time zone the tests run.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// Each column gives type, offset and length. 0+8, 8+16 and 24+4 fill exactly the 28 bytes that
// Records() lays out, so the two must change together.
constexpr char kMeta[] = "SYSTBL.HOST(char,0,8)\tWRITETIME(char,8,16)\tSYSTBL.CPU(long,24,4)";

class RolvexTest : public ::testing::Test {
 protected:
  RolvexTest() : clock_(Day45()) {
    // WRITETIME has no entry here, so headers show it under its meta-file name, while HOST and CPU
    // become Host_Name and CPU_Percent, with "System." in front under -g.
    dir_.write("ATTRLIB/sys.atr", atrEntry("System.Host_Name", "SYSTBL", "HOST") +
                                      atrEntry("System.CPU_Percent", "SYSTBL", "CPU"));
    attrlib_ = dir_ / "ATTRLIB";
  }

  // The times end in 30123 and 45999, and both rows are expected to end in 00000: the last five
  // digits are cleared, not rounded. The -1 shows that the number is read as signed.
  std::string Records() const {
    return Record(28).text(0, 8, "alpha").text(8, 16, "1260214101530123").number(24, 4, 42).bytes() +
           Record(28).text(0, 8, "beta").text(8, 16, "1260214101545999").number(24, 4, -1).bytes();
  }
  // The source H01 and its meta-file in the temporary directory.
  std::string WriteSource(const std::string& meta = kMeta) {
    dir_.write("H01.hdr", meta);
    return dir_.write("H01", Records());
  }
  // The words are a copy that lives until the call returns, so the c_str pointers stay valid.
  // "rolvex" fills argv[0], which the parser skips.
  int Run(std::vector<std::string> words) {
    std::vector<const char*> argv{"rolvex"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    history::RolvexContext context{clock_, out_.file(), attrlib_.c_str()};
    return history::RolvexMain(static_cast<int>(argv.size()), argv.data(), context);
  }
  std::string H(const std::string& suffix = "") { return dir_ / ("H01" + suffix); }

  TempDir dir_;
  // Read afresh by each Run, so a test can point it at another directory beforehand.
  std::string attrlib_;
  zox::ManualClock clock_;
  CapturedOutput out_;
};

TEST_F(RolvexTest, DefaultNamesOnDay45ReplaceTheOldFileAndAppendToTheDaysOutput) {
  WriteSource();
  dir_.write("H01.old", "an older history file");
  ASSERT_EQ(Run({"-s", H()}), 0) << out_.text();
  // Comparing the whole text fixes the order too: settings, attribute table, then the move. The
  // single .atr file counts as one entry although it holds two names.
  EXPECT_EQ(out_.text(),
            "Source file is : " + H() + "\nDefinition file is : " + H(".hdr") +
                "\nSource file will be renamed to : " + H(".old") + "\nDestination file is : " +
                H(".045") + "\nDelimitor set as : \t\nFound " + attrlib_ +
                " as ATTRLIB\nUsing " + attrlib_ +
                "/ as ATTRLIB\nEntry found sys.atr\nThere were 1 entries for various attribute "
                "files\nFound an earlier version of " + H(".old") + "\n" + H(".old") +
                " will be replaced with new " + H() + "\nRename succeeded : " + H() +
                " being renamed to " + H(".old") + "\n");
  EXPECT_FALSE(fs::exists(H()));
  EXPECT_EQ(readFile(H(".old")), Records());
  EXPECT_EQ(readFile(H(".045")),
            "\"alpha\"\t\"1260214101500000\"\t42\n\"beta\"\t\"1260214101500000\"\t-1\n");
}

TEST_F(RolvexTest, HeaderWithAndWithoutGroupAndAppendingOptionsInAnyCase) {
  WriteSource();
  const std::string output = dir_ / "out.csv";
  // Only a lowercased copy of each word is compared with the options; values are taken from argv
  // as typed, so the capital in H01 survives.
  ASSERT_EQ(Run({"-H", "-O", output, "-D", ",", H()}), 0) << out_.text();
  // The first run moved H01 away. The second replaces H01.old and adds its own header and rows
  // behind those already in the output.
  WriteSource();
  ASSERT_EQ(Run({"-h", "-G", "-o", output, "-d", ";", "-s", H()}), 0) << out_.text();
  EXPECT_EQ(readFile(output),
            "\"Host_Name\",\"WRITETIME\",\"CPU_Percent\"\n"
            "\"alpha\",\"1260214101500000\",42\n\"beta\",\"1260214101500000\",-1\n"
            "\"System.Host_Name\";\"WRITETIME\";\"System.CPU_Percent\"\n"
            "\"alpha\";\"1260214101500000\";42\n\"beta\";\"1260214101500000\";-1\n");
}

TEST_F(RolvexTest, OptionsSetNamesThatTheSourceNeverReplaces) {
  WriteSource();
  dir_.write("other.meta", kMeta);
  // Defaults are filled in after the whole command line is parsed, and only into names still
  // empty, so giving -s last overrides nothing.
  ASSERT_EQ(Run({"-m", dir_ / "other.meta", "-r", dir_ / "moved", "-o", dir_ / "o", "-s", H()}), 0)
      << out_.text();
  EXPECT_NE(out_.text().find("Definition file is : " + (dir_ / "other.meta")), std::string::npos);
  EXPECT_EQ(readFile(dir_ / "moved"), Records());
  EXPECT_TRUE(fs::exists(dir_ / "o"));
  EXPECT_FALSE(fs::exists(H(".045")));
}

TEST_F(RolvexTest, UsageErrorsEndWithOne) {
  const std::string usage = history::kRolvexUsage;
  // One byte more than kMaxPath (1023) allows.
  const std::string longPath(1024, 'p');
  struct Case {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
      {{}, usage},
      {{"H01", "two", "three"}, usage},
      {{"-s"}, usage},
      {{"-h", "-d"}, usage},
      {{"-s", "H01", "-o"}, usage},
      {{"-h", "-g"}, usage},
      {{"-x", "H01"}, "Unknown option:-x\n" + usage},
      {{"-s", longPath}, longPath + " : Path name too long\n"},
      {{longPath}, longPath + " : Path name is too long\n"},
      {{"-d", "abcdef", "H01"}, "abcdef : Delimitor is too long\n"},
      {{"-s", std::string(1020, 'p')}, std::string(1020, 'p') + ".hdr : Path name too long\n"},
  };
  // These cases end in the parser or in FillDefaults, before a file is opened, so a null attrlib
  // does no harm and the message is the entire output. The 1020-byte source passes the parser, but
  // ".hdr" makes it 1024, over the limit of 1023.
  for (const Case& c : cases) {
    CapturedOutput out;
    std::vector<const char*> argv{"rolvex"};
    for (const std::string& word : c.words) argv.push_back(word.c_str());
    history::RolvexContext context{clock_, out.file(), nullptr};
    EXPECT_EQ(history::RolvexMain(static_cast<int>(argv.size()), argv.data(), context), 1)
        << c.words.size();
    EXPECT_EQ(out.text(), c.printed);
  }
  // One word may follow a bare source: it is read as usual.
  WriteSource();
  EXPECT_EQ(Run({H(), "-h"}), 0) << out_.text();
  EXPECT_EQ(readFile(H(".045")).substr(0, 11), "\"Host_Name\"");
}

TEST_F(RolvexTest, MetaFileAndOutputFailuresLeaveTheSourceUnderItsOwnName) {
  struct Case {
    const char* meta;  // null: no meta-file
    const char* message;
  } cases[] = {
      {nullptr, "Open failed for meta file : "},
      {"SYSTBL.HOST(char,0,8)\tWRITETIME(char,8", "Error parsing the meta-file\n"},
      {"SYSTBL.HOST(char,0,8)\tWRITETIME(char,8,16", "Error parsing the meta-file\n"},
      {"", "Error parsing the meta-file\n"},
  };
  for (const Case& c : cases) {
    CapturedOutput out;
    WriteSource();
    // WriteSource has just put a good H01.hdr in place, so each round has to overwrite or remove
    // it.
    if (c.meta != nullptr) dir_.write("H01.hdr", c.meta); else fs::remove(H(".hdr"));
    history::RolvexContext context{clock_, out.file(), attrlib_.c_str()};
    const std::string source = H();
    const char* argv[] = {"rolvex", source.c_str()};
    EXPECT_EQ(history::RolvexMain(2, argv, context), 1);
    EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
    EXPECT_EQ(readFile(H()), Records()) << c.message;
    EXPECT_FALSE(fs::exists(H(".old")));
    // The output is opened only after the meta-file has been parsed, so not even an empty one may
    // appear.
    EXPECT_FALSE(fs::exists(H(".045")));
  }
  // An output that cannot be opened (a directory of that name).
  WriteSource();
  fs::create_directory(H(".045"));
  EXPECT_EQ(Run({H()}), 1);
  EXPECT_NE(out_.text().find("Open failed for destn. file\n"), std::string::npos);
  EXPECT_EQ(readFile(H()), Records());
  EXPECT_FALSE(fs::exists(H(".old")));
}

TEST_F(RolvexTest, AnOutputThatIsTheSourceItsRenameTargetOrTheMetaFileIsRefused) {
  // Appending to the source or the meta-file would write text into the records or the column list
  // being read; writing to the rename target would send the lines to a file that the rename then
  // unlinks.
  const std::vector<std::string> cases[] = {
      {"-o", H(), H()},
      {"-o", dir_ / "./H01", H()},
      {"-o", H(".old"), H()},
      {"-r", dir_ / "moved", "-o", dir_ / "moved", H()},
      {"-o", H(".hdr"), H()},
      {"-m", dir_ / "meta", "-o", dir_ / "./meta", H()},
  };
  // OutputIsAnInput compares device and inode, not path text, so the "./" spellings must be
  // refused as well.
  for (const std::vector<std::string>& words : cases) {
    WriteSource();
    dir_.write("meta", kMeta);
    dir_.write("H01.old", "an older history file");
    // With "moved" absent, opening the output creates it. OpenOutput then finds that it is also
    // the rename target and removes what it created, which the last check of the round confirms.
    fs::remove(dir_ / "moved");
    CapturedOutput out;
    std::vector<const char*> argv{"rolvex"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    history::RolvexContext context{clock_, out.file(), attrlib_.c_str()};
    EXPECT_EQ(history::RolvexMain(static_cast<int>(argv.size()), argv.data(), context), 1)
        << words[1];
    EXPECT_NE(out.text().find("Open failed for destn. file\n"), std::string::npos) << out.text();
    EXPECT_EQ(readFile(H()), Records()) << words[1];
    EXPECT_EQ(readFile(H(".old")), "an older history file") << words[1];
    EXPECT_EQ(readFile(H(".hdr")), kMeta) << words[1];
    EXPECT_EQ(readFile(dir_ / "meta"), kMeta) << words[1];
    EXPECT_FALSE(fs::exists(dir_ / "moved")) << words[1];
  }
}

// A FIFO in the place of any file the run reads or writes ends the run at once (an open would
// wait for a peer for ever), and nothing is moved or written.
TEST_F(RolvexTest, AFifoInPlaceOfAFileEndsTheRunWithoutWaiting) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"H01", "Open failed for source file : "},
      {"H01.hdr", "Open failed for meta file : "},
      {"H01.045", "Open failed for destn. file\n"},
  };
  for (const Case& c : cases) {
    WriteSource();
    dir_.write("H01.old", "an older history file");
    fs::remove(dir_ / c.name);
    // mkfifo fails on a name that exists, hence the removal just before it.
    ASSERT_EQ(::mkfifo((dir_ / c.name).c_str(), 0600), 0);
    CapturedOutput out;
    const std::string source = H();
    const char* argv[] = {"rolvex", source.c_str()};
    history::RolvexContext context{clock_, out.file(), attrlib_.c_str()};
    EXPECT_EQ(history::RolvexMain(2, argv, context), 1) << c.name;
    EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
    EXPECT_EQ(readFile(H(".old")), "an older history file") << c.name;
    EXPECT_TRUE(fs::is_fifo(dir_ / c.name)) << c.name;
    // Clears the FIFO so that the next round writes regular files under these names.
    fs::remove(dir_ / c.name);
  }
  // An attribute file that is a FIFO is passed over; the others give their names.
  WriteSource();
  ASSERT_EQ(::mkfifo((dir_ / "ATTRLIB/other.atr").c_str(), 0600), 0);
  EXPECT_EQ(Run({"-h", H()}), 0) << out_.text();
  EXPECT_EQ(out_.text().find("other.atr"), std::string::npos) << out_.text();
  // Fourteen characters: the quoted Host_Name takes 11, the tab one, and the start of "WRITETIME"
  // two.
  EXPECT_EQ(readFile(H(".045")).substr(0, 14), "\"Host_Name\"\t\"W");
}

TEST_F(RolvexTest, ARenameThatKeepsFailingIsTriedThreeTimesTwoSecondsApart) {
  // A missing source passes the regular-file check, which lets ENOENT through, and so reaches the
  // rename and its retries.
  dir_.write("H01.hdr", kMeta);  // no source file
  EXPECT_EQ(Run({"-s", H()}), 1);
  const std::string text = out_.text();
  EXPECT_NE(text.find("Rename operation failed: Will retry in 2 seconds\n"
                      "Rename operation failed: Will retry in 2 seconds\n"
                      "Rename operation failed. Aborting...\n"),
            std::string::npos)
      << text;
  // A pause follows the first and the second failure but not the third: 2 x 2 seconds.
  EXPECT_EQ(clock_.elapsed(), std::chrono::seconds(4));
}

TEST_F(RolvexTest, WithoutAttributeFilesTheMetaFileNamesAreWritten) {
  WriteSource();
  // With no attribute names to look up, the header falls back to the meta-file's own column names,
  // table prefix included.
  attrlib_ = dir_ / "empty";
  fs::create_directory(attrlib_);
  ASSERT_EQ(Run({"-h", "-g", H()}), 0);
  EXPECT_NE(out_.text().find("No ATR  files in current directory!\n"), std::string::npos);
  // The header takes 39 characters with its line feed (13, 11 and 12 for the names, two tabs), and
  // the quoted alpha 7 more.
  EXPECT_EQ(readFile(H(".045")).substr(0, 46), "\"SYSTBL.HOST\"\t\"WRITETIME\"\t\"SYSTBL.CPU\"\n\"alpha\"");
}

}  // namespace
