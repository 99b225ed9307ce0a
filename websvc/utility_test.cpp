#include "websvc/utility.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseCompareN, ComparesAtMostNCharactersIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int sign;  // -1, 0, 1
  } cases[] = {
      {"abc", "ABD", 2, 0},   {"abc", "ABD", 3, -1}, {"ABD", "abc", 3, 1},
      {"abc", "xyz", 0, 0},   {"ab", "AB", 10, 0},   {"ab", "ABC", 10, -1},
      {"ABC", "ab", 10, 1},   {"", "", 5, 0},        {"yy", "YYmm", 2, 0},
  };
  for (const Case& c : cases) {
    const int result = caseCompareN(c.a, c.b, c.n);
    const int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.sign) << c.a << " / " << c.b << " n=" << c.n;
  }
}

TEST(ToIdentifier, KeepsLettersDigitsAndUnderscoreFromTheFirstLetter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"A.B", "AB"},          {"Disk_Name", "Disk_Name"}, {"_1abc", "abc"},
      {"12 Free %", "Free"},  {"", ""},                   {"123_", ""},
      {"Write Time", "WriteTime"}, {"\xC3\xA9t\xC3\xA9", "t"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(toIdentifier(text), 0);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
