/*
 * Exercises the two prefilter classes on hand-built rows: exact matching, the result codes of
 * AddFilter, refused column positions, shortened names and a random comparison with a std::set.
 * rowWith builds the rows for the matching and random tests, with '#' around the column so that a
 * read at a wrong offset or width shows up as a miss. Where traces are checked, the TraceCapture
 * is created before the calls whose output it must hold.
 */
#include "framework/base/prefilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/trace/trace_capture.h"

namespace {

constexpr int kChar = 9;

// A row of `rowlen` bytes holding `value` padded with blanks at `offset`, '#' elsewhere.
std::string rowWith(const std::string& value, int len, int rowlen, int offset) {
  // The value must not be longer than `len`: the blank count is a size_t subtraction and would
  // wrap to a huge size. With "ABC", 8, 20, 4 the row is four '#', "ABC", five blanks and eight
  // '#'.
  std::string row(static_cast<size_t>(rowlen), '#');
  std::string column = value + std::string(static_cast<size_t>(len) - value.size(), ' ');
  row.replace(static_cast<size_t>(offset), column.size(), column);
  return row;
}

TEST(PreFilterTest, MatchesThePaddedValueExactly) {
  PFSingleColumnArray array("T", "A", "COL", 1, kChar, 8, 20, 4);
  ASSERT_EQ(array.status(), 0);
  EXPECT_EQ(array.AddFilter("ABC", 0), 0);
  EXPECT_EQ(array.FindEntry("ABC     "), 1);
  EXPECT_EQ(array.FindEntry("ABC"), 0);
  struct Case {
    std::string column;
    int expected;
  };
  // The set holds just "ABC" plus five blanks, so a longer text, another case, a leading blank and
  // an all-blank column must each miss.
  const Case cases[] = {{"ABC", 1}, {"ABCD", 0}, {"abc", 0}, {" ABC", 0}, {"", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(array.ProcessRow(rowWith(c.column, 8, 20, 4).c_str()), c.expected) << c.column;
  }
  // The row's bytes count up to a first zero byte.
  std::string row = rowWith("ABC", 8, 20, 4);
  // The column starts at 4, so index 7 is the first blank after "ABC"; the column now reads as the
  // bare "ABC", which differs from the padded entry.
  row[7] = '\0';
  EXPECT_EQ(array.ProcessRow(row.data()), 0);
}

TEST(PreFilterTest, AddFilterResults) {
  TraceCapture trace("error");
  PFSingleColumnArray array("T", "A", "COL", 0, kChar, 8, 8, 0);
  EXPECT_EQ(array.AddFilter("ABC", 0), 0);
  EXPECT_EQ(array.AddFilter("ABC", 0), 3);
  EXPECT_EQ(array.AddFilter("ABC     ", 8), 3) << "the padded form is the same value";
  EXPECT_EQ(array.AddFilter("ABCDEFGHI", 0), 1);
  EXPECT_TRUE(trace.contains("Input value too long, inputlen:9, in_len:8, in:\"ABCDEFGHI\"!"));
  EXPECT_EQ(array.AddFilter("ABCDEFGHIJ", 9), 1);
  EXPECT_EQ(array.AddFilter(nullptr, 0), 1);
  EXPECT_TRUE(trace.contains("Input parm filter is null!"));
  EXPECT_EQ(array.AddFilter("X", -1), 1);
  EXPECT_TRUE(trace.contains("Input filter length is invalid!"));
  EXPECT_EQ(array.AddFilter("XY\0Z", 4), 0) << "a given length may hold any bytes";
  // The two are "ABC" and the value with the zero byte; repeats and errors leave the count alone.
  EXPECT_EQ(array.count(), 2);
}

TEST(PreFilterTest, UnusableColumnsDisableTheArray) {
  struct Case {
    const char* what;
    int type, len, rowlen, offset;
    const char* trace;
  };
  // Offset 13 plus 8 is 21, one byte past a row of 20. With offset 2147483647 the sum would not
  // fit an int, and the column must still be refused.
  const Case cases[] = {
      {"type 5", 5, 8, 20, 0, "Unsupported prefilter datatype: 5, column: T.A.COL!"},
      {"length 0", kChar, 0, 20, 0, "Invalid input row_column_len, column T.A.COL!"},
      {"negative length", kChar, -4, 20, 0, "Invalid input row_column_len"},
      {"negative offset", kChar, 8, 20, -1, "Invalid column offset"},
      {"past the row's end", kChar, 8, 20, 13, "Invalid column offset"},
      {"huge offset", kChar, 8, 20, 2147483647, "Invalid column offset"},
      {"negative row length", kChar, 8, -20, 0, "Invalid column offset"},
  };
  for (const Case& c : cases) {
    TraceCapture trace("error");
    PFSingleColumnArray array("T", "A", "COL", 0, c.type, c.len, c.rowlen, c.offset);
    EXPECT_EQ(array.status(), 1) << c.what;
    EXPECT_EQ(array.AddFilter("A", 0), 1) << c.what;
    EXPECT_TRUE(trace.contains(c.trace)) << c.what;

    // The wrapper answers 0 for the same refusal that the array reports as its status 1.
    PreFilterSingleColumn filter("T", "A", "COL", 0, c.type, c.len, c.rowlen, c.offset);
    EXPECT_EQ(filter.AddFilter("A", 0), 0) << c.what;
    std::string row(64, 'A');
    EXPECT_EQ(filter.ProcessRow(row.c_str()), 0) << c.what;
  }
  // The column may end exactly at the row's end.
  PFSingleColumnArray last("T", "A", "COL", 0, kChar, 8, 20, 12);
  EXPECT_EQ(last.status(), 0);
}

TEST(PreFilterTest, AnEmptySetMatchesNothing) {
  PreFilterSingleColumn filter("T", "A", "COL", 0, kChar, 4, 4, 0);
  for (const char* row : {"    ", "ABCD", "\0\0\0\0"}) EXPECT_EQ(filter.ProcessRow(row), 0);
}

TEST(PreFilterTest, LongNamePartsAreCutForTheTrace) {
  TraceCapture trace("all");
  PFSingleColumnArray array("TABLENAMEOF20CHARSXX", "APPL", "C", 7, kChar, 4, 10, 2);
  array.PrintSelf();
  EXPECT_TRUE(trace.contains("status: 0, TABLENAMEOF.APPL.C, len:4 oper:7 type:9 rowlen:10 offset:2"));
}

TEST(PreFilterTest, AgreesWithASetOverManyRows) {
  constexpr int kLen = 6;
  constexpr int kRowLen = 24;
  constexpr int kOffset = 10;
  std::mt19937 random(29);
  auto randomValue = [&random] {
    // A small alphabet and lengths 1 to kLen, so that rows often hit and near-misses abound.
    std::uniform_int_distribution<int> length(1, kLen);
    std::uniform_int_distribution<int> letter(0, 3);
    std::string value(static_cast<size_t>(length(random)), ' ');
    for (char& c : value) c = static_cast<char>('A' + letter(random));
    return value;
  };
  PreFilterSingleColumn filter("T", "A", "COL", 0, kChar, kLen, kRowLen, kOffset);
  std::set<std::string> expected;
  // Four letters in lengths 1 to 6 give 4 + 16 + 64 + 256 + 1024 + 4096 = 5460 values, so 1000
  // distinct ones can be reached. Repeats do not advance the loop.
  while (expected.size() < 1000) {
    std::string value = randomValue();
    int result = filter.AddFilter(value.c_str(), 0);
    std::string padded = value + std::string(kLen - value.size(), ' ');
    // Looked up before the insert, so a first arrival expects 0 and a repeat 3.
    EXPECT_EQ(result, expected.count(padded) != 0 ? 3 : 0);
    expected.insert(padded);
  }
  int hits = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string value = randomValue();
    std::string row = rowWith(value, kLen, kRowLen, kOffset);
    int wanted = expected.count(row.substr(kOffset, kLen)) != 0 ? 1 : 0;
    ASSERT_EQ(filter.ProcessRow(row.c_str()), wanted) << value;
    hits += wanted;
  }
  // Both outcomes must occur, or the comparison above would have left one of them untested.
  EXPECT_GT(hits, 0);
  EXPECT_LT(hits, 100000);
}

}  // namespace
