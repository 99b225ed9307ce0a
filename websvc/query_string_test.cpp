/*
 * Runs the splitter and the decoder over tables of inputs and expected results, with a helper that
 * turns the split buffer into comparable pairs of strings.
 */
#include "websvc/query_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websvc/http_response.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs split(std::string text, int max = 20) {
  // The splitter writes terminators into its text, so it gets a writable copy, which has to
  // outlive the reads of the pairs below.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  QueryParameter parameters[30];
  int count = splitQueryString(copy.data(), parameters, max);
  Pairs pairs;
  for (int i = 0; i < count; ++i) pairs.emplace_back(parameters[i].name, parameters[i].value);
  return pairs;
}

TEST(QueryString, SplitTable) {
  struct Case {
    const char* text;
    Pairs pairs;
  } cases[] = {
      {"a=1&b&c=x%41+y", {{"a", "1"}, {"b", ""}, {"c", "xA y"}}},
      {"", {}},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1&", {{"a", "1"}}},
      {"n%41me=v%41", {{"n%41me", "vA"}}},  // names are not decoded
      {"a=b=c", {{"a", "b=c"}}},
      {"password=se%26cret&x=1", {{"password", "se&cret"}, {"x", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text), c.pairs) << c.text;

  std::string many;
  for (int i = 0; i < 25; ++i) many += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
  // The helper's bound of 20 stops the split after p19, whose "&" was already cut, so its value is
  // "19" without the rest of the text.
  Pairs twenty = split(many);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.back(), (std::pair<std::string, std::string>{"p19", "19"}));
}

TEST(QueryString, DecodeTable) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"%", "%"},          {"%4", "%4"},       {"%zz", "%zz"},     {"%4a", "J"},
      {"%4A", "J"},        {"a+b", "a b"},     {"%00", "%00"},     {"x%", "x%"},
      {"%%41", "%A"},      {"%e2%82%ac", "\xe2\x82\xac"},          {"%g1%41", "%g1A"},
      {"+%2B+", " + "},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    decodeURLValue(text.data());
    // Decoding shortens the text but not the string's size, so the comparison goes through c_str()
    // and ends at the new terminator.
    EXPECT_EQ(std::string(text.c_str()), c.out) << c.in;
  }
  EXPECT_EQ(hexPairToChar("4a"), 0x4A);
  EXPECT_EQ(hexPairToChar("FF"), 0xFF);
}

}  // namespace
