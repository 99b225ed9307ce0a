/*
 * Checks the helpers, mostly through tables of inputs and expected results. Where time matters, a
 * test fixes both things the answer depends on: a ManualClock gives the instant and a LocalZone
 * the time zone, so the expected digits are the same on every machine. The zone is set through the
 * TZ environment variable, which the whole process shares, so such tests must not run beside
 * threads that use local time.
 */
#include "websvc/utility.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/agentutil/testsupport/manual_clock.h"

namespace {

// 14:05:09 on 3 March 2008, UTC.
constexpr int64_t kMarch3rd2008 = 1204553109;

// Local time is the zone `zone` while the object lives.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // Copied now, because the pointer from getenv may become invalid once setenv changes the
    // variable.
    saved_ = had_ ? tz : "";
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ itself; tzset() makes the new zone take effect.
    tzset();
  }
  ~LocalZone() {
    // A variable that was not set is removed again, since an empty TZ need not mean the same zone
    // as an unset one.
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_;
  std::string saved_;
};

// With n 2 "abc" and "ABD" agree; with n 3 the pair C and D decides. "ab" against "ABC" compares
// the ending zero with C, so the shorter text comes first.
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
    // caseCompareN answers a character difference, of which only the sign is of interest: 'C' -
    // 'D' becomes -1.
    const int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.sign) << c.a << " / " << c.b << " n=" << c.n;
  }
}

// "_1abc" shows that a leading underscore is dropped although underscores are kept elsewhere, and
// "123_" that a text without letters ends up empty.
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

// Some rows fix less obvious results: "a$$b" has no components and its variable simply disappears,
// "$hh$mm$" ends at the second "$" and leaves "mm$" as plain text, and "xx" is carried through as
// letters.
TEST(DateTimeVariable, ParseAndInsert) {
  struct Case {
    const char* text;
    int result;
    std::vector<int> codes;  // when the result is 0
    int start, end;
    const char* inserted;    // at 14:05:09 on 3 March 2008
  } cases[] = {
      {"$yymmddhhmiss$", 0, {1, 2, 3, 4, 5, 6}, 0, 14, "080303140509"},
      {"export$yymmdd$.xml", 0, {1, 2, 3}, 6, 14, "export080303.xml"},
      {"file$hhmm$.txt", 0, {4, 5}, 4, 10, "file1405.txt"},
      {"$YYMODD$", 0, {1, 2, 3}, 0, 8, "080303"},
      {"$HhMiSs$", 0, {4, 5, 6}, 0, 8, "140509"},
      {"a$yyxx$b", 0, {1, 0}, 1, 7, "a08xxb"},
      {"a$$b", 0, {}, 1, 3, "ab"},
      {"$yymmddhhmissss$", 0, {1, 2, 3, 4, 5, 6}, 0, 16, "080303140509"},
      {"$hh$mm$", 0, {4}, 0, 4, "14mm$"},
      {"$mm$", 6, {}, 0, 0, nullptr},
      {"$ddmm$", 6, {}, 0, 0, nullptr},
      {"$yyy$", 6, {}, 0, 0, nullptr},
      {"file$single.txt", 5, {}, -1, 0, "file$single.txt"},
      {"no variable", 5, {}, -1, 0, "no variable"},
      {"", 5, {}, -1, 0, ""},
  };
  LocalZone utc("UTC0");
  zox::ManualClock clock(kMarch3rd2008);
  for (const Case& c : cases) {
    DateTimeVariable variable;
    ASSERT_EQ(parseDateTimeVariable(c.text, variable), c.result) << c.text;
    // A malformed variable may leave the record partly filled, so nothing more is checked. Result
    // 5 goes on, because start -1 must give the text back unchanged.
    if (c.result == 6) continue;
    EXPECT_EQ(variable.start, c.start) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(variable.end, c.end) << c.text;
      // Only the first count codes belong to the variable.
      EXPECT_EQ(std::vector<int>(variable.codes, variable.codes + variable.count), c.codes)
          << c.text;
    }
    EXPECT_EQ(insertDateTimeValue(c.text, variable, clock), c.inserted) << c.text;
  }
}

TEST(DateTimeVariable, InsertIsBoundedByTheTextItIsGiven) {
  LocalZone utc("UTC0");
  zox::ManualClock clock(kMarch3rd2008);
  DateTimeVariable variable;
  ASSERT_EQ(parseDateTimeVariable("long$yymmdd$name", variable), 0);
  // A record read from another text never reaches past this one.
  EXPECT_EQ(insertDateTimeValue("ab", variable, clock), "ab");
  // The start, 4, lies inside this text but the recorded end, 12, does not. All three recorded
  // components are still written, although the text shows only "yy".
  EXPECT_EQ(insertDateTimeValue("long$yy", variable, clock), "long080303");
}

TEST(GenTimeStamp, SixteenCharactersOfLocalTime) {
  {
    LocalZone utc("UTC0");
    zox::ManualClock clock(kMarch3rd2008);
    EXPECT_EQ(genTimeStamp(clock), "1080303140509000");
  }
  {
    // Five hours behind UTC: the same local time five hours later.
    LocalZone eastern("EST5");
    // A positive number in a POSIX zone such as EST5 means west of Greenwich, so 5 * 3600 seconds
    // are added to the instant to reach 14:05:09 again.
    zox::ManualClock clock(kMarch3rd2008 + 5 * 3600);
    EXPECT_EQ(genTimeStamp(clock), "1080303140509000");
  }
  LocalZone utc("UTC0");
  zox::ManualClock lastCentury(915148799);  // 23:59:59 on 31 December 1998
  // 1998 / 100 - 19 is 0, so the stamp begins with the century digit 0 and then 98.
  EXPECT_EQ(genTimeStamp(lastCentury), "0981231235959000");
  // This call uses the default clock, so only the length can be foretold.
  EXPECT_EQ(genTimeStamp().size(), 16u);
}

}  // namespace
