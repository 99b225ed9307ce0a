/*
 * Checks the splitter by cutting a table of texts completely, and by cutting a record in part and
 * taking the remainder, with the position carried from call to call.
 */
#include "agent/core/text_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udl {
namespace {

// Every field nextField gives, then what restField gives at that point.
std::vector<std::string> fields(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t pos = 0;
  // An empty field is still a value, so the loop ends at nullopt and not at the gap in "a,,b".
  while (std::optional<std::string_view> field = nextField(text, pos, separator)) {
    out.emplace_back(*field);
  }
  return out;
}

TEST(TextFields, FieldsUntilTheTextIsUsedUp) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fields, fields(c.text, ',')) << c.text;
  }
}

TEST(TextFields, RestKeepsItsSeparatorsAndEndsTheText) {
  size_t pos = 0;
  const std::string_view record = "GRP,S,300,A,B";
  EXPECT_EQ("GRP", nextField(record, pos, ','));
  EXPECT_EQ("S", nextField(record, pos, ','));
  EXPECT_EQ("300", nextField(record, pos, ','));
  EXPECT_EQ("A,B", restField(record, pos));
  EXPECT_EQ(std::nullopt, restField(record, pos));
  // The record has 13 characters and restField left the position at 14, which both functions take
  // as used up.
  EXPECT_EQ(std::nullopt, nextField(record, pos, ','));

  size_t end = 0;
  const std::string_view short_ = "GRP";
  EXPECT_EQ("GRP", nextField(short_, end, ','));
  EXPECT_EQ(std::nullopt, restField(short_, end));  // no field behind the last separator
}

}  // namespace
}  // namespace udl
