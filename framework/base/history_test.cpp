/*
 * Tests the history reader from the text of a meta-file line up to whole rows read from real
 * files. The fixture gives each test a fresh directory, an empty column list and an access record
 * that points to both; a test lists its columns, parses a line or runs the setup, and then reads.
 * Listed columns start with offset and type -1, so a test can see whether a parse touched them.
 * The default row of 32032 bytes just holds the example line's columns.
 */
#include "framework/base/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/trace/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// A column as a caller lists it, without a place in the record: that has to come from the parse.
struct ColumnWanted {
  const char* name;
  int length;
  int rowOffset;
};

// An access record over a column list of its own, with files in a fresh directory.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // files. Removing the directory first clears what an aborted run may have left.
    dir_ = fs::temp_directory_path() /
           ("history_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    columns_.reset(ZIL_NewHistColumnList());
    data_ = ZIL_HistoryData{};
    // The access record holds a plain pointer; the fixture's unique_ptr remains the owner of the
    // list.
    data_.columnList = columns_.get();
    data_.rowLength = 32032;
    setNames("hist", "hist.hdr");
  }
  void TearDown() override {
    // Closes before the directory goes. Tests that opened nothing pass null pointers here, which
    // the close accepts.
    ZIL_CloseHistoryFiles(&data_, kHistSourceFile);
    ZIL_CloseHistoryFiles(&data_, kHistMetaFile);
    fs::remove_all(dir_);
  }

  void want(const std::vector<ColumnWanted>& wanted) {
    for (const ColumnWanted& w : wanted) {
      // The list's deleter frees the new column. A failing assertion leaves only this helper, not
      // the test that called it.
      ASSERT_EQ(columns_->AppendEntry(new HistColumn(w.name, w.length, w.rowOffset, -1, -1)), 0);
    }
  }
  HistColumn* column(const char* name) { return findColumn(columns_.get(), name); }
  void setNames(const std::string& source, const std::string& meta) {
    // snprintf cuts a long path but always terminates it, which the open requires.
    std::snprintf(data_.SourceFileName, sizeof data_.SourceFileName, "%s", (dir_ / source).c_str());
    std::snprintf(data_.MetaFileName, sizeof data_.MetaFileName, "%s", (dir_ / meta).c_str());
  }
  void writeFile(const char* name, const std::string& bytes) {
    // Binary mode keeps the bytes exact, and the stream closes at the end of the function, so the
    // data is on hand for the reader.
    std::ofstream out(dir_ / name, std::ios::binary);
    out << bytes;
  }

  fs::path dir_;
  std::unique_ptr<LinkedList> columns_;
  ZIL_HistoryData data_{};
};

// Each descriptor starts where the one before it ends: 0 + 16, 16 + 16, 32 + 32000. The last one
// gives the record length of 32032.
constexpr char kExample[] =
    "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";

TEST_F(HistoryTest, TheExampleLineDescribesThreeCharColumnsOf32032Bytes) {
  want({{"USERID", 0, 0}, {"WRITETIME", 0, 16}, {"XMLDATA", 0, 32}});
  ASSERT_EQ(ZIL_parseMetaBuffer(kExample, &data_), kHistOk);
  EXPECT_EQ(data_.recordLength, 32032);
  struct Expected {
    const char* name;
    int offset, length, flag;
  };
  // The flag is 1 just for WRITETIME, which also shows that a name without a table part is
  // recognised.
  for (const Expected& e : {Expected{"USERID", 0, 16, 0}, Expected{"WRITETIME", 16, 16, 1},
                            Expected{"XMLDATA", 32, 32000, 0}}) {
    HistColumn* c = column(e.name);
    ASSERT_NE(c, nullptr) << e.name;
    EXPECT_EQ(c->mfoffset, e.offset) << e.name;
    EXPECT_EQ(c->length, e.length) << e.name;
    EXPECT_EQ(c->colflag, e.flag) << e.name;
    EXPECT_EQ(c->type, 9) << e.name;
  }
  int length, rowOffset, metaOffset, type;
  EXPECT_EQ(GetColumnInfo(columns_.get(), "XMLDATA", &length, &rowOffset, &metaOffset, &type), 0);
  EXPECT_EQ(length, 32000);
  EXPECT_EQ(rowOffset, 32);
  EXPECT_EQ(metaOffset, 32);
  EXPECT_EQ(type, 9);
}

TEST_F(HistoryTest, ColumnNamesAreUpperCasedAndMatchedExactly) {
  // Lists the same name in both cases. The parser upper-cases "cpu_pct" and compares exactly, so
  // just the first entry can be updated.
  want({{"CPU_PCT", 0, 0}, {"cpu_pct", 0, 8}});
  ASSERT_EQ(ZIL_parseMetaBuffer("sys.cpu_pct(int,0,4)\n", &data_), kHistOk);
  EXPECT_EQ(data_.recordLength, 4);
  EXPECT_EQ(column("CPU_PCT")->type, 1);
  EXPECT_EQ(column("CPU_PCT")->length, 4);
  EXPECT_EQ(column("cpu_pct")->type, -1) << "a lower-case listed name is never found";

  TraceCapture trace("error");
  int length, rowOffset, metaOffset, type;
  EXPECT_EQ(GetColumnInfo(columns_.get(), "cpu_PCT", &length, &rowOffset, &metaOffset, &type),
            kHistColumnNotFound);
  EXPECT_TRUE(trace.contains("history column cpu_PCT not found!"));
}

TEST_F(HistoryTest, TypeNamesAndNumberTexts) {
  struct Case {
    const char* line;
    int type, offset, length;
  };
  // Unknown type names, a different case and an empty type all give 0. Numbers may have leading
  // blanks, a plus sign or trailing text, and a text without digits reads as 0.
  const Case cases[] = {
      {"A(int,0,4)", 1, 0, 4},           {"A(uint,0,4)", 2, 0, 4},
      {"A(ulong,0,4)", 4, 0, 4},         {"A(bitstring,0,4)", 11, 0, 4},
      {"A(user defined,0,4)", 13, 0, 4}, {"A(utf8,0,4)", 12, 0, 4},
      {"A(varchar,0,4)", 0, 0, 4},       {"A(Char,0,4)", 0, 0, 4},
      {"A(,0,4)", 0, 0, 4},              {"A(char,  8,  4)", 9, 8, 4},
      {"A(char,12abc,4)", 9, 12, 4},     {"A(char,x,4)", 9, 0, 4},
      {"A(char,000000008,4)", 9, 8, 4},  {"T.A(char,+2,4)", 9, 2, 4},
  };
  for (const Case& c : cases) {
    // A fresh column for each case, so no value can be left over from the case before.
    columns_->Clear();
    want({{"A", 0, 0}});
    ASSERT_EQ(ZIL_parseMetaBuffer(c.line, &data_), kHistOk) << c.line;
    EXPECT_EQ(column("A")->type, c.type) << c.line;
    EXPECT_EQ(column("A")->mfoffset, c.offset) << c.line;
    EXPECT_EQ(column("A")->length, c.length) << c.line;
  }
}

TEST_F(HistoryTest, TheLastDescriptorGivesTheRecordLength) {
  want({{"B", 0, 0}});
  // A reaches to 100 while the record is 10 + 5 = 15 bytes long. That passes here because A is not
  // listed.
  ASSERT_EQ(ZIL_parseMetaBuffer("A(char,0,100)\tB(char,10,5)", &data_), kHistOk);
  EXPECT_EQ(data_.recordLength, 15);
  EXPECT_EQ(column("B")->mfoffset, 10);

  // A listed column reaching beyond that shorter record would be read out of the record.
  want({{"A", 0, 100}});
  EXPECT_EQ(ZIL_parseMetaBuffer("A(char,0,100)\tB(char,10,5)", &data_), kHistBadArgument);
  // The length of 15 from the first parse must not survive the failed one.
  EXPECT_EQ(data_.recordLength, 0);
}

TEST_F(HistoryTest, BadLinesAreParseErrorsThatChangeNothing) {
  want({{"A", 0, 0}, {"B", 0, 16}});
  data_.rowLength = 64;
  // One name at the limit and one just over it.
  const std::string name49(49, 'N');
  const std::string name50(50, 'N');
  // The line is a std::string because one case contains a zero byte, which a plain C string could
  // not carry past its end.
  struct Case {
    std::string line;
    const char* trace;
  };
  // The cases reach each kind of parse error in turn: missing punctuation, a wrong separator,
  // texts over their limits, negative numbers, an empty record and columns that do not fit. For
  // B(char,4,60) the record of 64 bytes is long enough, but the row offset 16 + 60 = 76 exceeds
  // the row of 64.
  const Case cases[] = {
      {"A(char,0,4)\t", "opening paren not found"},
      {"", "opening paren not found"},
      {"A(char,0,4", "Closing paren not found"},
      {"A(char,0)", "Comma not found"},
      {"A(char0,4)", "Comma not found"},
      {"A(char,0,4) ", "unexpected char <20>"},
      {"A(char,0,4)\r\n", "unexpected char <d>"},
      {"A(char,0,4)B(char,4,4)", "unexpected char <42>"},
      {name50 + "(char,0,4)", "name longer than 49"},
      {std::string(5000, 'x') + "(char,0,4)", "name longer than 49"},
      {"A(unsigned char,0,4)", "type longer than 12"},
      {"A(char,0,1234567890)", "longer than 9"},
      {"A(char,0000000000,4)", "longer than 9"},
      {"A(char,-1,4)", "negative"},
      {"A(char,0,-4)", "negative"},
      {"A(char,0,0)", "record length 0"},
      {"A(char,4,4)\tB(char,0,2)", "does not fit"},     // A ends beyond the record of 2
      {"A(char,0,4)\tB(char,4,60)", "does not fit"},    // B at row offset 16 ends beyond 64
      {"A(char,999999999,999999999)", "does not fit"},  // beyond the row
      {std::string("A(char,0,4)\0B(char,4,4)", 23) + "\xff\xfe(", "opening paren"},
      {"\x01\x02\x80\xff", "opening paren not found"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message from an earlier line cannot satisfy the check.
    TraceCapture trace("error");
    // Any value but 0 would do: it proves that the parse resets the length itself.
    data_.recordLength = 77;
    // Set again for each line, because the case with the zero byte parses and does update A.
    column("A")->mfoffset = -1;
    column("B")->mfoffset = -1;
    int status = ZIL_parseMetaBuffer(c.line.c_str(), &data_);
    if (c.line.find('\0') != std::string::npos) {
      // A zero byte ends the text: what is before it is a whole line.
      EXPECT_EQ(status, kHistOk);
      continue;
    }
    EXPECT_EQ(status, kHistBadArgument) << c.line.substr(0, 60);
    EXPECT_EQ(data_.recordLength, 0) << c.line.substr(0, 60);
    EXPECT_TRUE(trace.contains(c.trace)) << c.line.substr(0, 60);
    EXPECT_EQ(column("A")->mfoffset, -1) << c.line.substr(0, 60);
    EXPECT_EQ(column("B")->mfoffset, -1) << c.line.substr(0, 60);
  }
  // The limits themselves are accepted.
  EXPECT_EQ(ZIL_parseMetaBuffer((name49 + "(char,0,4)").c_str(), &data_), kHistOk);
  // Type name and both numbers stand exactly at their limits of 12 and 9 characters.
  EXPECT_EQ(ZIL_parseMetaBuffer("A(user defined,000000000,000000004)", &data_), kHistOk);
}

TEST_F(HistoryTest, SetupReadsOnlyTheFirstLineOfTheMetaFile) {
  want({{"USERID", 0, 0}, {"WRITETIME", 0, 16}, {"XMLDATA", 0, 32}});
  // The second line would give a record length of 1, so a reader that went on past the line feed
  // would be noticed.
  writeFile("hist.hdr", std::string(kExample) + "\nOTHER(char,0,1)\n");
  EXPECT_EQ(ZIL_SetupSampleMetafile(&data_), kHistOk);
  EXPECT_EQ(data_.recordLength, 32032);
  EXPECT_EQ(data_.fpMetaFile, nullptr);
}

TEST_F(HistoryTest, SetupFailuresCloseTheMetaFile) {
  TraceCapture trace("error");
  // No meta-file has been written yet, so the open itself fails.
  EXPECT_EQ(ZIL_SetupSampleMetafile(&data_), kHistFileError);  // no file
  EXPECT_TRUE(trace.contains("Error opening source file"));

  // The open succeeds on an empty file and the read fails, so this is the first case in which
  // there is a stream to close.
  writeFile("hist.hdr", "");
  EXPECT_EQ(ZIL_SetupSampleMetafile(&data_), kHistFileError);
  EXPECT_TRUE(trace.contains("Error occured reading file <"));
  EXPECT_EQ(data_.fpMetaFile, nullptr);

  // A line cut at 4000 characters would give a wrong record length.
  std::string longLine = "A(char,0,4)";
  while (longLine.size() < 5000) longLine += "\tB(char,4,4)";
  // All descriptors are valid, so the refusal can come only from the length of the line.
  writeFile("hist.hdr", longLine + "\n");
  EXPECT_EQ(ZIL_SetupSampleMetafile(&data_), kHistBadArgument);
  EXPECT_EQ(data_.recordLength, 0);
  EXPECT_EQ(data_.fpMetaFile, nullptr);

  // Exactly 4000 characters still fit, with or without a line feed.
  std::string fits = "A(char,0,4)";
  while (fits.size() + 12 <= 4000 - 21) fits += "\tB(char,4,4)";
  // The loop stops at 11 + 330 * 12 = 3971 characters. The last descriptor then needs a tab, a
  // name of 4000 - 3971 - 11 = 18 characters and the 10 of "(char,0,8)", which makes 4000 and
  // stays below the name limit of 49.
  fits += "\t" + std::string(4000 - fits.size() - 11, 'C') + "(char,0,8)";
  ASSERT_EQ(fits.size(), 4000u);
  // The first content has the end of the file after character 4000, the second a line feed; both
  // count as a complete line.
  for (const std::string& content : {fits, fits + "\n"}) {
    writeFile("hist.hdr", content);
    EXPECT_EQ(ZIL_SetupSampleMetafile(&data_), kHistOk);
    EXPECT_EQ(data_.recordLength, 8);
  }
}

TEST_F(HistoryTest, RecordsAreReadUntilAPartialRecordEndsTheFile) {
  want({{"A", 0, 0}, {"WRITETIME", 0, 4}});
  ASSERT_EQ(ZIL_parseMetaBuffer("T.A(char,0,4)\tT.WRITETIME(char,4,16)", &data_), kHistOk);
  ASSERT_EQ(data_.recordLength, 20);
  // Two records of 20 bytes and 10 bytes of a third.
  writeFile("hist", "AAAA1080313203554123BBBB1080313203554999CCCCCCCCCC");  // 2.5 records
  ASSERT_EQ(ZIL_OpenHistoryFiles(&data_, kHistSourceFile), kHistOk);

  char record[20];
  char row[32];
  data_.rowLength = sizeof row;
  // One iterator serves all the reads below, which works because each row read resets it.
  LinkedListIter columns(columns_.get());
  // The dots make a write beyond the 20 copied bytes visible.
  std::memset(row, '.', sizeof row);
  ASSERT_EQ(ZIL_ReadHistoryRow(&data_, row, record, sizeof record, &columns), kHistOk);
  // The time stamp starts at byte 4, so the zeros land on bytes 15 to 19 of the record.
  EXPECT_EQ(std::string(row, 20), "AAAA1080313203500000");
  EXPECT_EQ(std::string(record, 20), "AAAA1080313203500000") << "zeroed in the record too";
  EXPECT_EQ(row[20], '.');
  ASSERT_EQ(ZIL_ReadHistoryRow(&data_, row, record, sizeof record, &columns), kHistOk);
  EXPECT_EQ(std::string(row, 20), "BBBB1080313203500000");
  // The 10 bytes left are not a record, and the call returns before any column is copied.
  EXPECT_EQ(ZIL_ReadHistoryRow(&data_, row, record, sizeof record, &columns), kHistEndOfFile);
  EXPECT_EQ(ZIL_ReadHistoryRecord(&data_, record, sizeof record), kHistEndOfFile);
}

TEST_F(HistoryTest, ShortFilesAndUnusableReads) {
  want({{"A", 0, 0}});
  char record[8];
  writeFile("hist", "abc");
  ASSERT_EQ(ZIL_OpenHistoryFiles(&data_, kHistSourceFile), kHistOk);
  // The file is open, so the refusal comes from the record length, which is still 0.
  EXPECT_EQ(ZIL_ReadHistoryRecord(&data_, record, sizeof record), kHistBadArgument)
      << "no record length before a parse";
  ASSERT_EQ(ZIL_parseMetaBuffer("A(char,0,4)", &data_), kHistOk);
  EXPECT_EQ(ZIL_ReadHistoryRecord(&data_, record, 3), kHistBadArgument) << "buffer too small";
  // The file's 3 bytes are fewer than the 4 of a record, which counts as the end and not as a read
  // error.
  EXPECT_EQ(ZIL_ReadHistoryRecord(&data_, record, sizeof record), kHistEndOfFile);
  EXPECT_EQ(ZIL_CloseHistoryFiles(&data_, kHistSourceFile), kHistOk);
  EXPECT_EQ(data_.fpSourceFile, nullptr);
  // After the close the stream pointer is null, which is refused although the record length is
  // still set.
  EXPECT_EQ(ZIL_ReadHistoryRecord(&data_, record, sizeof record), kHistBadArgument);
  EXPECT_EQ(ZIL_CloseHistoryFiles(&data_, kHistSourceFile), kHistOk) << "closing twice";
}

TEST_F(HistoryTest, FileSelectorsAndNames) {
  TraceCapture trace("error");
  EXPECT_EQ(ZIL_OpenHistoryFiles(&data_, 3), kHistBadArgument);
  EXPECT_TRUE(trace.contains("Invalid input arg hist_file=<3>"));
  EXPECT_EQ(ZIL_CloseHistoryFiles(&data_, 0), kHistBadArgument);
  // Fills all 257 bytes, so the check for a terminator must stop at the end of the array.
  std::memset(data_.SourceFileName, 'x', sizeof data_.SourceFileName);  // no terminator
  EXPECT_EQ(ZIL_OpenHistoryFiles(&data_, kHistSourceFile), kHistBadArgument);
  EXPECT_EQ(Print_ZIL_HistoryData(nullptr), kHistBadArgument);
  EXPECT_TRUE(trace.contains("Input parm histdata is NULL"));
}

// The caller names the history files: a FIFO in their place, without a writer, would hold the
// open for ever.
TEST_F(HistoryTest, AFifoNamedAsAHistoryFileIsRefusedWithoutWaiting) {
  for (uint16_t file : {kHistSourceFile, kHistMetaFile}) {
    SCOPED_TRACE(file);
    // The fixture's own names are used, so the open finds the FIFO exactly where it expects the
    // file.
    const fs::path fifo = dir_ / (file == kHistMetaFile ? "hist.hdr" : "hist");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                  fifo, fileaccess_testing::FifoEnd::kCallReads,
                  [&] { return ZIL_OpenHistoryFiles(&data_, file); }),
              kHistFileError);
  }
  // A refused open returns before it stores a pointer.
  EXPECT_EQ(data_.fpSourceFile, nullptr);
  EXPECT_EQ(data_.fpMetaFile, nullptr);
}

TEST_F(HistoryTest, ACopyNeverLeavesTheRecordOrTheRow) {
  char record[16];
  char row[16];
  // Different fill characters show afterwards which row bytes came from the record.
  std::memset(record, 'r', sizeof record);
  std::memset(row, '.', sizeof row);
  struct Case {
    int length, rowOffset, metaOffset;
    int expected;
  };
  // The accepted cases end exactly at byte 16 of record or row, and the refused ones go one byte
  // further or start below 0. Length 0 is accepted even at offset 99, because nothing is copied.
  const Case cases[] = {
      {4, 0, 12, kHistOk},          {4, 12, 0, kHistOk},          {0, 99, 99, kHistOk},
      {4, 0, 13, kHistBadArgument}, {4, 13, 0, kHistBadArgument}, {-1, 0, 0, kHistBadArgument},
      {4, -1, 0, kHistBadArgument}, {4, 0, -1, kHistBadArgument},
  };
  for (const Case& c : cases) {
    HistColumn column("A", c.length, c.rowOffset, c.metaOffset, 9);
    EXPECT_EQ(ZIL_CopyHistoryColumn(&column, row, sizeof row, record, sizeof record), c.expected)
        << c.length << " " << c.rowOffset << " " << c.metaOffset;
  }
  // Just the two accepted copies with a length left their marks, at bytes 0 to 3 and 12 to 15.
  EXPECT_EQ(std::string(row, 16), "rrrr........rrrr");
}

}  // namespace
