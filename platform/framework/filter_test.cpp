// Filter triplets of a request: each operator on each column type, the joining of triplets, and
// the comparisons the adapters call directly.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/framework/zil.h"

namespace {

// A request over one row layout: TEXT (9, 8 bytes), INT (3), SHORT (5), UNI (12, 6 bytes).
class RowRequest : public qvagx {
 public:
  // Passes the filters to the base through detail, with neither context nor manager. The row size
  // of 20 is where the last column ends: 14 + 6.
  RowRequest(std::vector<FLT1_FILTERINFO> filters) : qvagx(detail(std::move(filters)), nullptr, nullptr) {
    SetRowSize(20);
  }
  int NumColumns() override { return 4; }
  int GetColumnInfo(ColumnInfo* info, int column) override {
    static const ColumnInfo columns[] = {{"TEXT", 0, 8, zil::kColumnText},
                                         {"INT", 8, 4, zil::kColumnInteger},
                                         {"SHORT", 12, 2, zil::kColumnShort},
                                         {"UNI", 14, 6, zil::kColumnUnicode}};
    // Checked before the array is indexed, so a walk that goes past the last column gets a code
    // and not stray memory.
    if (column < 0 || column > 3) return zil::kColumnOutOfRange;
    *info = columns[column];
    return 0;
  }

 private:
  // The base constructor needs a pointer to a detail before this object has members of its own, so
  // a thread-local one lends its storage. It is reset first, so nothing of an earlier request
  // remains; the next request on the same thread overwrites it.
  static RequestDetail* detail(std::vector<FLT1_FILTERINFO> filters) {
    static thread_local RequestDetail value;
    value = RequestDetail();
    value.predicates = std::move(filters);
    return &value;
  }
};

// Builds the 20 bytes of the layout above. Texts are padded with blanks and cut at 8 and 6 bytes
// without a terminator; numbers are copied in the machine's own byte order.
std::string row(const char* text, int32_t integer, int16_t shortValue, const char* unicode) {
  std::string bytes(20, ' ');
  std::memcpy(bytes.data(), text, std::min<size_t>(std::strlen(text), 8));
  std::memcpy(bytes.data() + 8, &integer, 4);
  std::memcpy(bytes.data() + 12, &shortValue, 2);
  std::memcpy(bytes.data() + 14, unicode, std::min<size_t>(std::strlen(unicode), 6));
  return bytes;
}

// Leaves valueLength unset; the walk test below shows that the request supplies it. A join of 0
// suits a single or last triplet.
FLT1_FILTERINFO triplet(const char* column, int16_t op, const char* value, int16_t join = 0) {
  FLT1_FILTERINFO filter;
  filter.columnName = column;
  filter.compareOperator = op;
  filter.value = value;
  filter.logicalOperator = join;
  return filter;
}

struct OperatorCase {
  const char* column;
  int16_t op;
  const char* value;
  bool passes;  // for the row ("beta", 20, -3, "héé")
};

void PrintTo(const OperatorCase& c, std::ostream* out) {
  *out << c.column << " op " << c.op << " " << c.value;
}

class FilterOperatorTest : public ::testing::TestWithParam<OperatorCase> {};

TEST_P(FilterOperatorTest, OneTripletOnTheRow) {
  const OperatorCase& c = GetParam();
  RowRequest request({triplet(c.column, c.op, c.value)});
  // The UNI text has 1 + 2 + 2 = 5 bytes in UTF-8, so one blank pads its 6-byte column. A nonzero
  // answer from CheckForException means that the row passes.
  std::string bytes = row("beta", 20, -3, "h\xC3\xA9\xC3\xA9");
  EXPECT_EQ(request.CheckForException(bytes.data()) != 0, c.passes)
      << c.column << " op " << c.op << " " << c.value;
}

// LIKE on a number works on its decimal text, so "2*" matches 20. A value that is no number fails
// every comparison shown, even NE with "". Operators 0 and 9 fail although the texts are equal,
// and EQ "bet" shows that a prefix is not a match.
INSTANTIATE_TEST_SUITE_P(
    EachOperatorAndType, FilterOperatorTest,
    ::testing::Values(
        OperatorCase{"TEXT", zil::kCompareEQ, "beta", true}, OperatorCase{"TEXT", zil::kCompareEQ, "bet", false},
        OperatorCase{"TEXT", zil::kCompareNE, "beta", false}, OperatorCase{"TEXT", zil::kCompareNE, "alpha", true},
        OperatorCase{"TEXT", zil::kCompareGE, "beta", true}, OperatorCase{"TEXT", zil::kCompareGE, "c", false},
        OperatorCase{"TEXT", zil::kCompareLE, "beta", true}, OperatorCase{"TEXT", zil::kCompareLE, "alpha", false},
        OperatorCase{"TEXT", zil::kCompareLT, "c", true}, OperatorCase{"TEXT", zil::kCompareLT, "beta", false},
        OperatorCase{"TEXT", zil::kCompareGT, "alpha", true}, OperatorCase{"TEXT", zil::kCompareGT, "beta", false},
        OperatorCase{"TEXT", zil::kCompareLIKE, "b*", true}, OperatorCase{"TEXT", zil::kCompareLIKE, "?eta", true},
        OperatorCase{"TEXT", zil::kCompareLIKE, "b?", false},
        OperatorCase{"INT", zil::kCompareEQ, "20", true}, OperatorCase{"INT", zil::kCompareEQ, "2", false},
        OperatorCase{"INT", zil::kCompareNE, "20", false}, OperatorCase{"INT", zil::kCompareGE, "20", true},
        OperatorCase{"INT", zil::kCompareGE, "21", false}, OperatorCase{"INT", zil::kCompareLE, "19", false},
        OperatorCase{"INT", zil::kCompareLT, "100", true}, OperatorCase{"INT", zil::kCompareGT, "-5", true},
        // Numbers compare as numbers, not as texts: 20 < 100 although "20" > "100".
        OperatorCase{"INT", zil::kCompareGT, "100", false}, OperatorCase{"INT", zil::kCompareLIKE, "2*", true},
        OperatorCase{"INT", zil::kCompareEQ, "twenty", false}, OperatorCase{"INT", zil::kCompareNE, "", false},
        OperatorCase{"SHORT", zil::kCompareEQ, "-3", true}, OperatorCase{"SHORT", zil::kCompareLT, "0", true},
        OperatorCase{"SHORT", zil::kCompareGE, "-2", false}, OperatorCase{"SHORT", zil::kCompareNE, "3", true},
        OperatorCase{"UNI", zil::kCompareEQ, "h\xC3\xA9\xC3\xA9", true}, OperatorCase{"UNI", zil::kCompareLIKE, "h*", true},
        OperatorCase{"UNI", zil::kCompareGT, "h", true}, OperatorCase{"UNI", zil::kCompareLE, "a", false},
        // Unknown columns and operators never pass.
        OperatorCase{"NOPE", zil::kCompareNE, "x", false}, OperatorCase{"TEXT", 9, "beta", false},
        OperatorCase{"TEXT", 0, "beta", false}));

TEST(FilterTest, NoTripletPassesEveryRow) {
  RowRequest request({});
  std::string bytes = row("x", 0, 0, "");
  EXPECT_NE(request.CheckForException(bytes.data()), 0);
}

// The second case tells the two readings apart: strictly from left to right, (true OR false) AND
// false would be false, but true is expected.
TEST(FilterTest, AndBindsTighterThanOr) {
  std::string bytes = row("beta", 20, -3, "u");
  struct Case {
    std::vector<FLT1_FILTERINFO> filters;
    bool passes;
  } cases[] = {
      // false AND true OR true -> (false AND true) OR true = true
      {{triplet("INT", zil::kCompareEQ, "1", zil::kLogicalAND), triplet("TEXT", zil::kCompareEQ, "beta", zil::kLogicalOR),
        triplet("SHORT", zil::kCompareEQ, "-3")}, true},
      // true OR false AND false -> true OR (false AND false) = true
      {{triplet("INT", zil::kCompareEQ, "20", zil::kLogicalOR), triplet("TEXT", zil::kCompareEQ, "x", zil::kLogicalAND),
        triplet("SHORT", zil::kCompareEQ, "9")}, true},
      // false OR true AND false -> false OR (true AND false) = false
      {{triplet("INT", zil::kCompareEQ, "1", zil::kLogicalOR), triplet("TEXT", zil::kCompareEQ, "beta", zil::kLogicalAND),
        triplet("SHORT", zil::kCompareEQ, "9")}, false},
      {{triplet("INT", zil::kCompareEQ, "20", zil::kLogicalAND), triplet("TEXT", zil::kCompareEQ, "beta")}, true},
      {{triplet("INT", zil::kCompareEQ, "20", zil::kLogicalAND), triplet("TEXT", zil::kCompareEQ, "zeta")}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    RowRequest request(cases[i].filters);
    EXPECT_EQ(request.CheckForException(bytes.data()) != 0, cases[i].passes) << "case " << i;
  }
}

TEST(FilterTest, ColumnOutsideTheRowNeverPasses) {
  RowRequest request({triplet("UNI", zil::kCompareNE, "zzz")});
  // The column would need bytes 14 to 19 of a 16-byte row. NE would hold for the text in the
  // buffer, so a failure here proves that the size check comes first.
  request.SetRowSize(16);  // UNI (14..20) no longer fits
  std::string bytes = row("a", 1, 1, "b");
  EXPECT_EQ(request.CheckForException(bytes.data()), 0);
}

TEST(FilterTest, GetFilterInfoWalksTheTripletsThenAnswers63) {
  RowRequest request({triplet("TEXT", zil::kCompareEQ, "a", zil::kLogicalAND), triplet("INT", zil::kCompareGT, "1")});
  FLT1_FILTERINFO* info = nullptr;
  ASSERT_EQ(request.GetFilterInfo(&info), 0);
  EXPECT_EQ(info->columnName, "TEXT");
  EXPECT_EQ(info->valueLength, 1);
  ASSERT_EQ(request.GetFilterInfo(&info), 0);
  EXPECT_EQ(info->columnName, "INT");
  // The end of the walk clears the pointer and also rewinds, so the following call starts again at
  // the first triplet.
  EXPECT_EQ(request.GetFilterInfo(&info), zil::kNoMoreFilters);
  EXPECT_EQ(info, nullptr);
  ASSERT_EQ(request.GetFilterInfo(&info), 0);  // a new walk
  EXPECT_EQ(info->columnName, "TEXT");
}

TEST(FilterTest, LengthFormStopsAtZeroAndIgnoresTrailingBlanks) {
  const char column[8] = {'a', 'b', ' ', ' ', '\0', 'z', 'z', 'z'};
  // Of the 8 bytes, reading stops at the NUL before the z's, and the two blanks left after "ab"
  // are ignored.
  EXPECT_EQ(qvagx::IsException(zil::kCompareEQ, column, "ab", 8), 1);
  EXPECT_EQ(qvagx::IsException(zil::kCompareEQ, column, "ab", 1), 0);  // only "a" is read
  // The first "ab" is followed by "cabd", too much for one "?", so the star has to be tried again
  // further on, up to the second "ab" and its "d".
  EXPECT_EQ(qvagx::IsException(zil::kCompareLIKE, "abcabd", "*ab?"), 1);
  // "a*c" uses up the whole text and no "d" is left for the end of the pattern.
  EXPECT_EQ(qvagx::IsException(zil::kCompareLIKE, "abc", "a*c*d"), 0);
  // A null column gives 0, not a crash.
  EXPECT_EQ(qvagx::IsException(zil::kCompareEQ, nullptr, "a"), 0);
}

}  // namespace
