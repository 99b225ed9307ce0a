/*
 * Checks the SQL text helpers with tables of inputs and expected answers, including texts that try
 * to end a literal early or add SQL after a name or number. Each failure prints the input text,
 * which identifies the row.
 */
#include "websvc/sql_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(SqlLiteralTest, QuotesAreDoubledAndTheNFormPrefixed) {
  struct Case {
    std::string text;
    char quote;
    bool unicode;
    std::string expected;
  };
  // A text of two quotes becomes six: each is doubled and one is added at either end. Only the
  // chosen quote character is doubled, so a'b stays unchanged between double quotes.
  const Case cases[] = {
      {"Sit_1", '"', false, "\"Sit_1\""},
      {"", '"', false, "\"\""},
      {"a\"b", '"', false, "\"a\"\"b\""},
      {"a'b", '"', false, "\"a'b\""},
      {"a'b", '\'', false, "'a''b'"},
      {"x\" OR 1=1 --", '"', false, "\"x\"\" OR 1=1 --\""},
      {"\"\"", '"', false, "\"\"\"\"\"\""},
      {"caf\xC3\xA9", '"', true, "N\"caf\xC3\xA9\""},
      {"it's", '\'', true, "N'it''s'"},
      {"a;b)--c", '\'', false, "'a;b)--c'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlLiteral(c.text, c.quote, c.unicode), c.expected) << c.text;
  }
}

TEST(SqlLiteralTest, AZeroByteIsRefused) {
  // Starts with old content to show that a refusal also clears it.
  std::string out = "old";
  // The explicit length 3 keeps the zero byte; without it the string would end after "a".
  EXPECT_FALSE(sqlLiteral(std::string("a\0b", 3), '"', false, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(sqlLiteral("ab", '"', false, out));
  EXPECT_EQ(out, "\"ab\"");
}

TEST(SqlIdentifierTest, WordsAndQualifiedNames) {
  struct Case {
    const char* text;
    bool qualified;
    bool expected;
  };
  // The same Y6HUB.TNODELST fails or passes depending on qualified alone.
  const Case cases[] = {
      {"NODE", false, true},          {"Y6HUB.TNODELST", false, false},
      {"Y6HUB.TNODELST", true, true}, {"APPL_1.TAB_2", true, true},
      {"", false, false},             {".TABLE", true, false},
      {"APPL.", true, false},         {"A.B.C", true, false},
      {"NODE;", false, false},        {"NO DE", false, false},
      {"NODE\"", false, false},       {"*ALL_VHX", false, false},
      {"caf\xC3\xA9", false, false},  {"--", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSqlIdentifier(c.text, c.qualified), c.expected) << c.text;
  }
}

TEST(NumberTextTest, OnlyPlainDecimalNumbers) {
  struct Case {
    const char* text;
    bool expected;
  };
  // "1e" and "1e+" fail because an exponent needs at least one digit.
  const Case cases[] = {
      {"0", true},      {"-12", true},   {"+7", true},      {"3.25", true},   {".5", true},
      {"5.", true},     {"1e10", true},  {"1.5E-3", true},  {"", false},      {"-", false},
      {".", false},     {"1e", false},   {"1e+", false},    {" 1", false},    {"1 ", false},
      {"0x1F", false},  {"1;", false},   {"1 OR 1=1", false}, {"1--", false}, {"1.2.3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNumberText(c.text), c.expected) << c.text;
  }
}
