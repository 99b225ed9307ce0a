/*
 * Pins down the text made from meta-file lines and binary records, byte for byte. One group of
 * tests sends a line through Parse, fills a Record at the same offsets and compares what Line
 * returns; others check the header, the accepted and refused lines, and reading from streams. The
 * last test measures through a custom stream how the output is cut into writes. Offsets in the
 * meta line and in the Record calls must be kept in step by hand.
 */
#include "history/history_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "history/attribute_names.h"
#include "history/testsupport/history_files.h"

namespace {

using history::MetaFile;
using history::ParseMetaLine;
using history::RecordFormatter;
using history_testing::CapturedOutput;
using history_testing::Column;
using history_testing::Record;
using history_testing::metaLine;

// A fatal assertion needs a void function, so a failed parse is only recorded here; the caller
// then gets an empty MetaFile and goes on.
MetaFile Parse(const std::string& line) {
  CapturedOutput out;
  MetaFile meta;
  EXPECT_TRUE(ParseMetaLine(line, nullptr, &meta, out.file())) << line << "\n" << out.text();
  return meta;
}

std::string Line(const MetaFile& meta, const std::string& record, const std::string& delimiter = ",") {
  RecordFormatter formatter(meta, delimiter);
  // AppendRecord takes no size, so the record's length has to match the one derived from the meta
  // line.
  EXPECT_EQ(record.size(), formatter.recordLength());
  std::string text;
  formatter.AppendRecord(reinterpret_cast<const unsigned char*>(record.data()), &text);
  return text;
}

TEST(HistoryColumns, EveryTypeIsWrittenAsItsTableSays) {
  // Three columns must come out as BLANK: the unknown type "string", the "int" of 3 bytes, and
  // "Char", because type names are matched with their case. The last column ends at 62 + 2 = 64,
  // the record length.
  MetaFile meta = Parse(metaLine({{"T.C", "char", 0, 6},      {"T.B", "byte", 6, 6},
                                  {"T.S", "short", 12, 2},    {"T.US", "ushort", 14, 2},
                                  {"T.L", "long", 16, 4},     {"T.UL", "ulong", 20, 4},
                                  {"T.I", "int", 24, 4},      {"T.UI", "uint", 28, 4},
                                  {"T.F", "float", 32, 4},    {"T.D", "double", 36, 8},
                                  {"T.X", "string", 44, 4},   {"T.I1", "int", 48, 1},
                                  {"T.I2", "int", 49, 2},     {"T.I8", "int", 51, 8},
                                  {"T.I3", "int", 59, 3},     {"T.CASE", "Char", 62, 2}}));
  EXPECT_EQ(meta.recordLength, 64);
  Record record(64);
  // Negative numbers are stored as two's complement bits: 0xff in one byte reads back as -1,
  // 0x8000 in two as -32768. 1.5 and -2.25 are exact in binary, so their six decimals involve no
  // rounding.
  record.text(0, 6, "ab").text(6, 6, "ab")
      .number(12, 2, static_cast<uint16_t>(-2)).number(14, 2, 65535)
      .number(16, 4, static_cast<uint32_t>(-7)).number(20, 4, 4294967295u)
      .number(24, 4, static_cast<uint32_t>(-123456)).number(28, 4, 3000000000u)
      .float32(32, 1.5f).float64(36, -2.25)
      .number(48, 1, 0xff).number(49, 2, 0x8000).number(51, 8, static_cast<uint64_t>(-5000000000LL));
  EXPECT_EQ(Line(meta, record.bytes()),
            "\"ab\",\"ab    \",-2,65535,-7,4294967295,-123456,3000000000,1.500000,-2.250000,BLANK,"
            "-1,-32768,-5000000000,BLANK,BLANK\n");
}

TEST(HistoryColumns, TextsEndAtAZeroByteAndCharDropsTrailingBlanksAndTabs) {
  MetaFile meta = Parse("A(char,0,8)\tB(byte,8,8)\tC(char,16,8)");
  Record record(24);
  // The explicit size 5 keeps the zero byte, at which a plain literal would end. The "byte" column
  // keeps its tab and blanks up to 8 characters, where "char" drops them.
  record.text(0, 8, "x \t").text(8, 8, "y \t").text(16, 8, std::string("ab\0cd", 5));
  EXPECT_EQ(Line(meta, record.bytes(), "|"), "\"x\"|\"y \t     \"|\"ab\"\n");
}

TEST(HistoryColumns, WriteTimeLosesSecondsAndMillisecondsUnlessTooShort) {
  MetaFile meta = Parse("T.A(char,0,2)\tWRITETIME(char,2,16)\tWRITETIME(char,18,4)\tX.WRITETIME(char,22,16)");
  Record record(38);
  record.text(2, 16, "1080313203554123").text(18, 4, "12  ").text(22, 16, "1080313203554123");
  // Only the column named exactly WRITETIME is changed; one shorter than 5 bytes is plain text.
  EXPECT_EQ(Line(meta, record.bytes()), "\"\",\"1080313203500000\",\"12\",\"1080313203554123\"\n");
}

// The stamped text ends at its first zero byte like any text: a zero among the first length - 5
// bytes ends it there, without the "00000"; one among the replaced bytes does not.
TEST(HistoryColumns, WriteTimeEndsAtItsFirstZeroByte) {
  // Two literals below are split after the zero byte, since \013 would be read as one octal
  // escape. The fourth case shows that a WRITETIME ended early loses its trailing blanks like
  // other "char" text. W.B shows that the next column is still read from its own offset.
  MetaFile meta = Parse("WRITETIME(char,0,16)\tW.B(char,16,1)");
  struct Case {
    std::string stored;
    std::string written;
  } cases[] = {
      {"1080313203554123", "1080313203500000"},
      {std::string("10803132035\0\0\0\0\0", 16), "1080313203500000"},
      {std::string("10803\0" "13203554123", 16), "10803"},
      {std::string("108  \0" "13203554123", 16), "108"},
      {std::string(16, '\0'), ""},
  };
  for (const Case& c : cases) {
    Record record(17);
    record.text(0, 16, c.stored).text(16, 1, "b");
    EXPECT_EQ(Line(meta, record.bytes()), "\"" + c.written + "\",\"b\"\n") << c.written;
  }
}

TEST(HistoryColumns, RecordLengthIsTheFarthestColumnWhateverItsPlace) {
  // The length 4 + 100 = 104 comes from the first descriptor, and the second, ending at 4, must
  // not lower it. Fields are written in descriptor order, not by offset.
  MetaFile meta = Parse("T.LONG(char,4,100)\tT.FIRST(char,0,4)");
  EXPECT_EQ(meta.recordLength, 104);
  Record record(104);
  record.text(0, 4, "abcd").text(4, 100, std::string(100, 'z'));
  EXPECT_EQ(Line(meta, record.bytes()), "\"" + std::string(100, 'z') + "\",\"abcd\"\n");
}

TEST(HistoryColumns, TheExportSnapshotsLongColumnIsWrittenWhole) {
  MetaFile meta = Parse("SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");
  ASSERT_EQ(meta.recordLength, 32032);
  // 6 + 31990 + 7 = 32003 characters, 3 more than the column holds, so the closing tag loses its
  // last 3.
  std::string xml = "<rows>" + std::string(31990, 'r') + "</rows>";
  ASSERT_GT(xml.size(), 32000u);
  Record record(32032);
  record.text(0, 16, "sysadmin").text(16, 16, "1260218101010000").text(32, 32000, xml);
  EXPECT_EQ(Line(meta, record.bytes()),
            "\"sysadmin\",\"1260218101000000\",\"" + xml.substr(0, 32000) + "\"\n");
}

TEST(HistoryColumns, ANumberThatWouldEndBeyondTheRecordIsBlank) {
  // A "double" declared 4 bytes long and a "short" of 1 byte at the end of the record.
  MetaFile meta = Parse("A(char,0,3)\tD(double,3,4)\tS(short,7,1)\tI(short,5,1)");
  EXPECT_EQ(meta.recordLength, 8);
  EXPECT_EQ(Line(meta, Record(8, '\0').bytes()), "\"\",BLANK,BLANK,0\n");
}

TEST(HistoryColumns, HeaderKeepsOrDropsTheGroup) {
  MetaFile meta = Parse("Group.Attribute(char,0,4)\tBARE(char,4,4)\tA.B.C(char,8,4)");
  RecordFormatter formatter(meta, ";");
  std::string header;
  formatter.AppendHeader(false, &header);
  EXPECT_EQ(header, "\"Attribute\";\"BARE\";\"B.C\"\n");
  header.clear();
  formatter.AppendHeader(true, &header);
  EXPECT_EQ(header, "\"Group.Attribute\";\"BARE\";\"A.B.C\"\n");
}

TEST(HistoryColumns, LineEndsAndTrailingTextEndTheListWithoutError) {
  // The size 23 in the last case carries the zero byte along: 11 characters, the zero, 11 more.
  // The parser stops at the zero and sees one column.
  struct Case {
    std::string line;
    size_t columns;
  } cases[] = {
      {"A(char,0,4)", 1},           {"A(char,0,4)\n", 1},         {"A(char,0,4)\r", 1},
      {"A(char,0,4)\t", 1},         {"A(char,0,4)\tjunk", 1},     {"A(char,0,4)\tB(", 1},
      {"A(char,0,4)\tB(char,4,4)", 2}, {"A(char,0,4) B(char,4,4)", 2},
      {std::string("A(char,0,4)\0B(char,4,4)", 23), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.line).columns.size(), c.columns) << c.line;
  }
  // A leading blank belongs to the name, while the one between two descriptors is consumed as the
  // separator.
  MetaFile meta = Parse(" A(char,0,4) B(char,4,4)");
  EXPECT_EQ(meta.columns[0].name, " A");
  EXPECT_EQ(meta.columns[1].name, "B");
}

TEST(HistoryColumns, MalformedMetaFilesAreErrors) {
  const std::string name64(64, 'N'), name65(65, 'N');
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"", "no column"},
      {"no descriptor here", "no column"},
      {"A(char", "Line # 165 :Error reading meta-file: Incorrect format"},
      {"A(char,0,4)\tB(char", "Line # 165 :Error reading meta-file: Incorrect format"},
      {"A(char,0", "Line # 173 :Error reading meta-file: Incorrect format"},
      {"A(char,0,4)\tB(char,4,", "Line # 173 :Error reading meta-file: Incorrect format"},
      {"A(char,0,3200", "Line # 173 :Error reading meta-file: Incorrect format"},
      {name65 + "(char,0,4)", "name too long"},
      {"A(unsignedint,0,4)", "type too long"},
      {"A(char,-1,4)", "bad offset"},
      {"A(char,0,-4)", "bad length"},
      {"A(char,0,99999999999999999999)", "bad length"},
      {"A(char,2147483647,2147483647)", "column beyond the largest record"},
      {"A(char,0,16777217)", "column beyond the largest record"},
      {"A(char,0,0)", "record length 0"},
  };
  for (const Case& c : cases) {
    CapturedOutput out;
    MetaFile meta;
    // A leftover value that a failed parse must reset to 0.
    meta.recordLength = 77;
    EXPECT_FALSE(ParseMetaLine(c.line, nullptr, &meta, out.file())) << c.line;
    EXPECT_NE(out.text().find(c.message), std::string::npos) << c.line << "\n" << out.text();
    EXPECT_TRUE(meta.columns.empty());
    EXPECT_EQ(meta.recordLength, 0);
  }
  // The largest values still accepted: 64 characters of name, 10 of type and 16 MiB of record,
  // each one below a refused case above.
  EXPECT_EQ(Parse(name64 + "(unsignedin,0,16777216)").recordLength, 16777216);
}

TEST(HistoryColumns, TheFirstLineIsReadWholeUpToItsCap) {
  // The last column's length stands beyond 4095 characters.
  std::string line;
  // Each piece has 24 to 28 characters, 5380 for all 200, which passes 4095.
  for (int i = 0; i < 200; ++i) line += "TABLE.COLUMN" + std::to_string(i) + "(char," + std::to_string(i) + ",1)\t";
  line += "SNAPSHOT.XMLDATA(char,200,32000)";
  ASSERT_GT(line.size(), 4095u);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  std::fputs((line + "\r\nSECOND(char,0,1)\n").c_str(), file.get());
  std::rewind(file.get());
  CapturedOutput out;
  MetaFile meta;
  ASSERT_TRUE(history::ReadMetaFile(file.get(), nullptr, &meta, out.file()));
  // The 200 columns of the loop and XMLDATA; SECOND stands on the next line and must not be read.
  EXPECT_EQ(meta.columns.size(), 201u);
  EXPECT_EQ(meta.columns.back().length, 32000);
  EXPECT_EQ(meta.recordLength, 32200);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> huge(std::tmpfile(), &std::fclose);
  std::string tooLong(history::kMaxMetaLine + 1, 'x');
  std::fputs(tooLong.c_str(), huge.get());
  std::rewind(huge.get());
  EXPECT_FALSE(history::ReadMetaFile(huge.get(), nullptr, &meta, out.file()));
  EXPECT_NE(out.text().find("longer than"), std::string::npos);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> empty(std::tmpfile(), &std::fclose);
  EXPECT_FALSE(history::ReadMetaFile(empty.get(), nullptr, &meta, out.file()));
  EXPECT_NE(out.text().find("the file is empty"), std::string::npos);
}

TEST(HistoryColumns, AShortLastRecordReadsItsMissingBytesAsZero) {
  MetaFile meta = Parse("A(char,0,4)\tN(long,4,4)\tB(byte,8,4)");
  RecordFormatter formatter(meta, ",");
  // The second record is cut to 6 bytes: its text and the low half of its number. Zeros supply the
  // rest, so N is still 2 and B is empty, where padding with blanks would have given four of them
  // in quotes.
  std::string bytes = Record(12).text(0, 4, "one").number(4, 4, 1).text(8, 4, "b").bytes() +
                      Record(12).text(0, 4, "two").number(4, 4, 2).bytes().substr(0, 6);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::tmpfile(), &std::fclose);
  std::fwrite(bytes.data(), 1, bytes.size(), in.get());
  std::rewind(in.get());
  CapturedOutput out;
  ASSERT_EQ(history::ConvertRecords(in.get(), out.file(), formatter), 0);
  EXPECT_EQ(out.text(), "\"one\",1,\"b   \"\n\"two\",2,\"\"\n");
}

}  // namespace

namespace {

// A stream whose writes are counted and measured, not kept.
struct WriteMeter {
  size_t largest = 0;
  size_t total = 0;
  size_t lines = 0;
  // Stays false after the first write that ends inside a line.
  bool endsAtLines = true;
};

// The write callback for fopencookie; returning `size` reports everything as written. An empty
// write is ruled out before data[size - 1] is read.
ssize_t MeterWrite(void* cookie, const char* data, size_t size) {
  auto* meter = static_cast<WriteMeter*>(cookie);
  meter->largest = std::max(meter->largest, size);
  meter->total += size;
  for (size_t i = 0; i < size; ++i) meter->lines += data[i] == '\n' ? 1 : 0;
  meter->endsAtLines = meter->endsAtLines && size > 0 && data[size - 1] == '\n';
  return static_cast<ssize_t>(size);
}

// Many columns over few bytes make a record's text hundreds of times its size: the text goes out
// as it is made, in whole lines, never a whole chunk's text at once.
TEST(HistoryColumns, ConversionWritesWholeLinesAsItGoesWhateverTheTextGrowsTo) {
  std::vector<Column> columns;
  // All 280 columns read the same 8 bytes, so a record of 8 bytes becomes a line of at least 280 *
  // 9 = 2520 characters.
  for (int i = 0; i < 280; ++i) columns.push_back({"C" + std::to_string(i), "double", 0, 8});
  MetaFile meta = Parse(metaLine(columns));
  RecordFormatter formatter(meta, "\t");
  constexpr size_t kRecords = 8192;
  std::string records;
  for (size_t i = 0; i < kRecords; ++i) records += Record(8).float64(0, 0.5 * double(i)).bytes();
  // fmemopen reads from the string's own buffer, so `records` must stay unchanged and outlive the
  // stream.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
      fmemopen(records.data(), records.size(), "rb"), &std::fclose);
  ASSERT_NE(in, nullptr);

  // Declared before `out`, so that it still exists when fclose runs on the stream.
  WriteMeter meter;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(
      fopencookie(&meter, "w", cookie_io_functions_t{nullptr, MeterWrite, nullptr, nullptr}), &std::fclose);
  ASSERT_NE(out, nullptr);
  // Without buffering, the converter's writes reach MeterWrite as it makes them; a stdio buffer
  // could cut the text in the middle of a line.
  ASSERT_EQ(std::setvbuf(out.get(), nullptr, _IONBF, 0), 0);
  ASSERT_EQ(history::ConvertRecords(in.get(), out.get(), formatter), 0);
  EXPECT_EQ(meter.lines, kRecords);
  // The 65536 bytes of records grow to at least 2520 / 8 = 315 times their size.
  EXPECT_GT(meter.total, 100 * records.size());
  EXPECT_TRUE(meter.endsAtLines);
  // The input is one chunk of the reader; its text (over 100 times as large) never goes at once.
  EXPECT_LE(meter.largest, size_t{1} << 20);
}

}  // namespace
