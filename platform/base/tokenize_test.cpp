/*
 * Checks the tokenizer with a table of texts and their expected tokens, then follows the cursor
 * and the buffer through a text of two tokens.
 */
#include "platform/base/tokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the text by value because tokenizing writes zeros into it; the strings returned are copies
// that outlive this buffer.
std::vector<std::string> tokens(std::string text, const char* delimiters) {
  std::vector<std::string> out;
  char* cursor = text.data();
  while (char* token = VEN1_Tokenize(&cursor, delimiters)) out.emplace_back(token);
  return out;
}

TEST(TokenizeTest, SplitsAtEveryDelimiter) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a;b;c", ";", {"a", "b", "c"}},
      {"a;;b", ";", {"a", "", "b"}},
      {";", ";", {"", ""}},
      {"", ";", {""}},
      {"abc", ";", {"abc"}},
      {"a;b~c", ";~", {"a", "b", "c"}},
      {"a;b", "", {"a;b"}},
      {"a;b", nullptr, {"a;b"}},
      {"a;", ";", {"a", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens(c.text, c.delimiters), c.expected) << '"' << c.text << '"';
  }
}

TEST(TokenizeTest, TerminatesInPlaceAndEndsWithNull) {
  char text[] = "k=v;x";
  char* cursor = text;
  char* first = VEN1_Tokenize(&cursor, ";");
  EXPECT_EQ(first, text);
  // The ";" at index 3 of "k=v;x" is now a zero, and the cursor stands at index 4.
  EXPECT_EQ(text[3], '\0');
  EXPECT_STREQ(VEN1_Tokenize(&cursor, ";"), "x");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(VEN1_Tokenize(&cursor, ";"), nullptr);
  EXPECT_EQ(VEN1_Tokenize(nullptr, ";"), nullptr);
}

}  // namespace
