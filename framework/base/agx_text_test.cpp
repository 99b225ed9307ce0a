/*
 * Runs the text functions over tables of cases, each named by SCOPED_TRACE so that a failure shows
 * its input. The two plain splitters share one signature, so expectSplits drives both from
 * TokenCase tables. AGX_NextTokenFromOption has its own table, because its cases also say whether
 * the destination is written and whether an error is traced. Destinations are filled with marker
 * characters beforehand, so a missing write or terminator shows up.
 */
#include "framework/base/agx_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "platform/trace/trace_capture.h"

namespace {

// The length is applied before trimming: "ab  " with 3 is cut to "ab " and then to "ab", while
// "abcd" with 2 has no blank to lose. The tab in "ab\t " stays, since trimming stops at the first
// character that is not a space.
TEST(CopyUnpadTest, Cases) {
  const struct {
    const char* source;
    size_t length;
    const char* expected;
  } cases[] = {
      {"ab  ", 0, "ab"}, {"ab  ", 3, "ab"}, {"   ", 0, ""}, {"ab", 0, "ab"},
      {"a b ", 0, "a b"}, {"ab\t ", 0, "ab\t"}, {"", 0, ""}, {"abcd", 2, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.source + "' " + std::to_string(c.length));
    // The in-place form writes a zero into its source, so it needs a writable copy rather than the
    // literal.
    std::string inPlace = c.source;
    EXPECT_EQ(AGX_CopyUnpad(nullptr, inPlace.data(), c.length), inPlace.data());
    // The comparison goes through c_str() because the cut does not change the size of the
    // std::string.
    EXPECT_STREQ(inPlace.c_str(), c.expected);

    std::string source = c.source;
    char destination[16];
    std::memset(destination, 'x', sizeof(destination));
    EXPECT_EQ(AGX_CopyUnpad(destination, source.data(), c.length), destination);
    EXPECT_STREQ(destination, c.expected);
    EXPECT_EQ(source, c.source);  // with a destination the source is left alone
  }
}

// One call of a splitter with its expected results. The size includes the terminating zero, so a
// token of 7 characters needs 8.
struct TokenCase {
  const char* source;
  const char* delimiters;  // or the pattern
  size_t destinationSize;
  const char* token;
  const char* rest;  // nullptr: the call answers null
};

// Each destination is allocated at its exact size, so ASan sees any write past it.
std::unique_ptr<char[]> exactDestination(size_t size) {
  auto destination = std::make_unique<char[]>(size);
  // make_unique fills the array with zeros, which would hide a missing terminator; the "x"
  // characters replace them.
  std::memset(destination.get(), 'x', size);
  return destination;
}

using Splitter = const char* (*)(char*, size_t, const char*, const char*);

// Takes a pointer range so that tables of different lengths can share it. A null rest and an empty
// one are different results: null means no separator or no fit, "" means that the source ended
// just after the separator.
void expectSplits(Splitter split, const TokenCase* begin, const TokenCase* end) {
  for (const TokenCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string("'") + c->source + "' size " + std::to_string(c->destinationSize));
    auto destination = exactDestination(c->destinationSize);
    const char* rest = split(destination.get(), c->destinationSize, c->source, c->delimiters);
    EXPECT_STREQ(destination.get(), c->token);
    if (c->rest == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      // ASSERT leaves the function here, so the next comparison gets a non-null text.
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c->rest);
    }
  }
}

TEST(NextTokenTest, Cases) {
  const TokenCase cases[] = {
      {"a,,b", ",", 8, "a", "b"},
      {"abc", ",", 8, "abc", nullptr},
      {"a,", ",", 8, "a", ""},
      {",a", ",", 8, "", "a"},
      {"a b;c", " ;", 8, "a", "b;c"},
      {"abc", "", 8, "abc", nullptr},       // an empty delimiter set has no delimiter
      {"abcdefgh,i", ",", 8, "", nullptr},  // 8 characters do not fit 8 bytes
      {"abcdefg,i", ",", 8, "abcdefg", "i"},
      {"abcdefgh", ",", 8, "", nullptr},
      {"abcdefgh", "", 4, "", nullptr},
      {"", ",", 1, "", nullptr},
  };
  expectSplits(AGX_NextToken, std::begin(cases), std::end(cases));
}

// The destination starts as "xyz", so the empty text proves that the call cleared it.
TEST(NextTokenTest, NullSourceLeavesAnEmptyText) {
  char destination[4] = "xyz";
  EXPECT_EQ(AGX_NextToken(destination, sizeof(destination), nullptr, ","), nullptr);
  EXPECT_STREQ(destination, "");
  EXPECT_EQ(AGX_SplitAtPattern(destination, sizeof(destination), nullptr, "=>"), nullptr);
  EXPECT_EQ(AGX_NextTokenFromOption(destination, sizeof(destination), nullptr, " "), nullptr);
}

TEST(SplitAtPatternTest, Cases) {
  const TokenCase cases[] = {
      {"key=>value", "=>", 16, "key", "value"},
      {"key=value", "=>", 16, "key=value", nullptr},
      {"=>value", "=>", 16, "", "value"},
      {"key=>", "=>", 16, "key", ""},
      {"key=>value", "", 16, "key=>value", nullptr},
      {"longkey=>value", "=>", 4, "", nullptr},
      {"key=>value", "=>", 4, "key", "value"},
  };
  expectSplits(AGX_SplitAtPattern, std::begin(cases), std::end(cases));
}

// The rows pair the answer with what is left in the destination. "y" has no stop at all and writes
// nothing, while "x " finds its token first and fails afterwards, so "x" stays. Both trace the
// error; a list that ends properly at ")" also answers null but without it.
TEST(NextTokenFromOptionTest, Cases) {
  const struct {
    const char* option;
    const char* delimiters;
    size_t destinationSize;
    const char* token;  // nullptr: the destination is not written
    const char* rest;
    bool errorTrace;
  } cases[] = {
      {"x y)", " ", 8, "x", "y)", false},
      {"y)", " ", 8, "y", nullptr, false},
      {"  y  )", " ", 8, "y", nullptr, false},
      {"y", " ", 8, nullptr, nullptr, true},
      {"x ", " ", 8, "x", nullptr, true},
      {")", " ", 8, nullptr, nullptr, false},
      {"", " ", 8, nullptr, nullptr, true},
      {"a,b)", ",", 8, "a", "b)", false},
      {"abcdefgh y)", " ", 8, "", nullptr, false},  // does not fit: empty text, null
      {"abcdefg y)", " ", 8, "abcdefg", "y)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.option + "'");
    TraceCapture trace("error");
    auto destination = exactDestination(c.destinationSize);
    // "#" marks a destination that was not written, which a null token in the table expects to
    // find again.
    destination[0] = '#';
    destination[1] = '\0';
    const char* rest =
        AGX_NextTokenFromOption(destination.get(), c.destinationSize, c.option, c.delimiters);
    EXPECT_STREQ(destination.get(), c.token != nullptr ? c.token : "#");
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c.rest);
    }
    // A token that does not fit traces an error too, but with another text, so its row expects
    // false.
    EXPECT_EQ(trace.contains("Invalid option string, no closing parenthesis found."), c.errorTrace);
  }
}

// Tests both sides of the limit: 18 delimiters still split "a,b)" into "a" and "b)", while 19 are
// refused before the destination is touched, so the "#" remains.
TEST(NextTokenFromOptionTest, RefusesADelimiterSetOverEighteenCharacters) {
  char destination[8] = "#";
  const std::string eighteen(18, ',');
  EXPECT_STREQ(AGX_NextTokenFromOption(destination, sizeof(destination), "a,b)", eighteen.c_str()),
               "b)");
  EXPECT_STREQ(destination, "a");
  const std::string nineteen(19, ',');
  std::strcpy(destination, "#");
  EXPECT_EQ(AGX_NextTokenFromOption(destination, sizeof(destination), "a,b)", nineteen.c_str()),
            nullptr);
  EXPECT_STREQ(destination, "#");
}

TEST(CaseTest, ConvertAndCompare) {
  // The conversions work in place, so this must be an array; the second call starts from the
  // lower-case result of the first.
  char text[] = "MiXeD 1!";
  EXPECT_STREQ(AGX_ConvertToLower(text), "mixed 1!");
  EXPECT_STREQ(AGX_ConvertToUpper(text), "MIXED 1!");

  EXPECT_EQ(AGX_CaseCompare("abc", "ABC"), 0);
  EXPECT_LT(AGX_CaseCompare("abc", "abd"), 0);
  // The shorter text sorts first because its terminating zero is compared with "C".
  EXPECT_LT(AGX_CaseCompare("ab", "abc"), 0);
  EXPECT_GT(AGX_CaseCompare("abc", "ab"), 0);
  EXPECT_EQ(AGX_CaseCompare("", ""), 0);
  // The answer is the difference of the folded characters, 65 - 66, and not just a sign.
  EXPECT_EQ(AGX_CaseCompare("a", "b"), -1);
  // Bytes above 127 compare as signed values and are not folded.
  EXPECT_LT(AGX_CaseCompare("\xE9", "a"), 0);
  // These are the Latin-1 codes of one letter in its two cases, which a locale-aware folding could
  // treat as equal.
  EXPECT_NE(AGX_CaseCompare("\xE9", "\xC9"), 0);
  // Only a to z fold: '[' (0x5B) and '{' (0x7B) differ.
  EXPECT_NE(AGX_CaseCompare("[", "{"), 0);
}

// Symbols count by their place in the alphabet: "*" is 62 and "#" is 63, so "#" has all bits of
// "*" but not the reverse. "B" and "C" are 11 and 12 and share just bit 8, so that row fails. In
// "0000F" against "00005" position 4 is tested, and 15 contains 5.
TEST(FeatureBitTest, Cases) {
  const struct {
    const char* affinity;
    const char* feature;
    int expected;
  } cases[] = {
      {"0A", "02", 1},   {"0A", "04", 0},   {"0A", "", 0},     {"0A", "00", 1},
      {"0", "02", 0},    {"", "02", 0},     {nullptr, "1", 0}, {"1", nullptr, 0},
      {"#", "*", 1},     {"#", "#", 1},     {"*", "#", 0},     {"A", "A", 1},
      {"B", "C", 0},     {"-A", "02", 1},   {"-", "1", 0},     {"-", "0", 1},
      {"0A", "0-", 0},   {"0A", "-2", 0},   {"0000F", "00005", 1},
  };
  for (const auto& c : cases) {
    // The nulls are replaced for the message because a std::string cannot be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.affinity ? c.affinity : "null") + " / " +
                 (c.feature ? c.feature : "null"));
    EXPECT_EQ(AGX_CheckForFeatureBit(c.affinity, c.feature), c.expected);
  }
}

}  // namespace
