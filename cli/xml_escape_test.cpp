/*
 * Checks raw texts against their expected forms as element text and as attribute value, then
 * checks that appending keeps what the string already held.
 */
#include "cli/xml_escape.h"

#include <gtest/gtest.h>

TEST(XmlEscape, TextAndAttributeValues) {
  struct Case {
    std::string raw, text, attribute;
  } cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9"},
      {"a&b", "a&amp;b", "a&amp;b"},
      {"<x>", "&lt;x&gt;", "&lt;x>"},
      {"]]>", "]]&gt;", "]]>"},
      {"\"q\" 'a'", "\"q\" 'a'", "&quot;q&quot; 'a'"},
      {"t\tl\nc\r", "t\tl\nc&#13;", "t&#9;l&#10;c&#13;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeXmlText(c.raw), c.text) << c.raw;
    EXPECT_EQ(escapeXmlAttributeValue(c.raw), c.attribute) << c.raw;
  }
  // The "<a>" already in the string must stay markup; just the appended "<" is escaped.
  std::string out = "<a>";
  appendXmlText(out, "1<2");
  EXPECT_EQ(out, "<a>1&lt;2");
}
