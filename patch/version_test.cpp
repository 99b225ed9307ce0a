/*
 * Checks which texts Version parses and which fall back to 06100000, how short and over-long
 * fields are kept, and how levels are ordered. Parsing and ordering are driven by tables. The
 * trace line is compared too, because the fields alone do not tell which form was taken: "123456"
 * and "12.34.56" give the same ones.
 */
#include "patch/version.h"

#include <gtest/gtest.h>

#include "patch/testsupport/test_support.h"

namespace {

using patch_testing::LogCapture;

TEST(VersionTest, SetVersionForms) {
  const struct {
    const char* text;
    const char* versionString;
    const char* dotted;
    const char* trace;  // the TRACE line, %s replaced by the text
  } cases[] = {
      {"123456", "12345600", "12.34.56.00",
       "Version string provided: 123456. Will pad with 00 on the end."},
      {"12.34.56", "12345600", "12.34.56.00",
       "Version string provided: 12.34.56. Will pad ff with 00."},
      {"12345678", "12345678", "12.34.56.78", "Version string provided: 12345678."},
      {"12.34.56.78", "12345678", "12.34.56.78", "Version string provided: 12.34.56.78."},
      {"ab.cd.ef.gh", "abcdefgh", "ab.cd.ef.gh", "Version string provided: ab.cd.ef.gh."},
      {"1.2.3.4", "06100000", "06.10.00.00",
       "Unrecognized VVRRMMFF version string format provided: 1.2.3.4. Defaulting to 06100000"},
      {"", "06100000", "06.10.00.00", "Missing VVRRMMFF version string:  Defaulting to 06100000"},
      {"0610", "06100000", "06.10.00.00",
       "Unrecognized VVRRMMFF version string format provided: 0610. Defaulting to 06100000"},
      {"12345678901", "06100000", "06.10.00.00",
       "Unrecognized VVRRMMFF version string format provided: 12345678901. Defaulting to "
       "06100000"},
  };
  for (const auto& c : cases) {
    // Made anew for each case and before the Version, whose constructor writes the line; a line
    // from an earlier case cannot satisfy the check.
    LogCapture log;
    Version version(c.text);
    EXPECT_EQ(version.getVersionString(), c.versionString) << c.text;
    EXPECT_EQ(version.getDottedVersionString(), c.dotted) << c.text;
    EXPECT_TRUE(log.has(c.trace)) << c.text;
  }
}

// The version's own self-test.
TEST(VersionTest, FieldsAndEquality) {
  Version a("123456");
  Version b("12.34.56.78");
  EXPECT_EQ(a.getVV(), "12");
  EXPECT_EQ(a.getRR(), "34");
  EXPECT_EQ(a.getMM(), "56");
  EXPECT_EQ(a.getFF(), "00");
  EXPECT_EQ(b.getFF(), "78");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, Version("12345600"));
  EXPECT_EQ(Version().getVersionString(), "06100000");

  // "100" is cut to "10", while "6" and the empty text stay short. Joined without dots they give
  // "6100x"; the dotted form still shows the empty field, as "6.10..0x".
  Version cut("6", "100", "", "0x");
  EXPECT_EQ(cut.getVersionString(), "6100x");
  EXPECT_EQ(cut.getDottedVersionString(), "6.10..0x");
  Version copy = cut;
  EXPECT_EQ(copy, cut);
  // A failed parse replaces all four fields, so nothing of the copied value remains.
  copy.setVersion("bad");
  EXPECT_EQ(copy.getVersionString(), "06100000");
}

TEST(VersionTest, OrderFieldByField) {
  // The pairs with one-character fields tell numbers from text: as bytes "6" would sort above "07"
  // and "1" above "02", yet both must come out lower. In the last pair the empty field is compared
  // as bytes and sorts below "00".
  const struct {
    Version lower;
    Version higher;
  } ordered[] = {
      {Version("12345600"), Version("12345678")},
      {Version("06100000"), Version("06100500")},
      {Version("06100500"), Version("06200000")},
      // A one-character field counts as its number, below every two-digit one above it.
      {Version("6", "10", "00", "00"), Version("07100000")},
      {Version("6", "10", "00", "00"), Version("10100000")},
      {Version("06", "1", "00", "00"), Version("06020000")},
      {Version("06", "10", "00", "00"), Version("06", "10", "00", "0a")},  // byte order
      {Version("06", "10", "", "00"), Version("06100000")},
  };
  for (const auto& c : ordered) {
    // Names the pair in a failure message, since the assertions below would print only the
    // expression.
    SCOPED_TRACE(c.lower.getDottedVersionString() + " < " + c.higher.getDottedVersionString());
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_TRUE(c.lower <= c.higher);
    EXPECT_TRUE(c.higher > c.lower);
    EXPECT_TRUE(c.higher >= c.lower);
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_FALSE(c.lower >= c.higher);
  }
  // "6" and "06" are the same level, though not the same text.
  Version six("6", "10", "00", "00");
  Version zeroSix("06100000");
  // Neither is less than the other, so both <= and >= hold, while != still sees different texts.
  EXPECT_FALSE(six < zeroSix);
  EXPECT_FALSE(zeroSix < six);
  EXPECT_TRUE(six <= zeroSix);
  EXPECT_TRUE(six >= zeroSix);
  EXPECT_NE(six, zeroSix);
  EXPECT_EQ(six.getVersionString(), "6100000");
}

}  // namespace
