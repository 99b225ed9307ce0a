/*
 * Tests the UTF-16 string and the array and string map that hold such strings. The string cases
 * pin down conversion in both modes, positions counted in 16-bit units, and the edge cases of
 * searching and replacing. The container cases check that a bad index or a missing key leaves the
 * stored data and the caller's value alone.
 */
#include "platform/zem/zem_string.h"

#include <gtest/gtest.h>

#include "platform/zem/zem_containers.h"

namespace {

using ZEM::String;

TEST(ZemString, Utf8InAndOutAnd16BitData) {
  String text("Grüße ✓ 𝄞");
  EXPECT_STREQ(text.c_str(), "Grüße ✓ 𝄞");
  EXPECT_EQ(text.length(), 10) << "16-bit units: the last character takes two";
  EXPECT_EQ(text.getData()[2], u'ü');
  EXPECT_EQ(String(u"abc"), String("abc"));
  String strict;
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape.
  EXPECT_FALSE(String::fromUtf8("a\xff" "b", &strict));
  // A lead byte without its continuation byte is invalid as well.
  EXPECT_FALSE(String::fromUtf8("\xc3", &strict));
  EXPECT_TRUE(String::fromUtf8("ok", &strict));
  EXPECT_EQ(strict, String("ok"));
  EXPECT_STREQ(String("a\xff").c_str(), "a\xef\xbf\xbd") << "lenient: U+FFFD";
  EXPECT_STREQ(String().c_str(), "");
}

TEST(ZemString, FindSubstrTrimUpperReplace) {
  String text("  INSTANCE=x INSTANCE=y \t\n");
  EXPECT_EQ(text.find("INSTANCE="), 2);
  // Starting at 3 passes over the match at 2, so the second one at 13 is found.
  EXPECT_EQ(text.find("INSTANCE=", 3), 13);
  EXPECT_EQ(text.find("nothing"), -1);
  EXPECT_EQ(text.substr(2, 8), String("INSTANCE"));
  EXPECT_EQ(text.substr(100), String());
  EXPECT_EQ(String(text).trim(), String("INSTANCE=x INSTANCE=y"));
  EXPECT_EQ(String("ud_ß").toUpper(), String("UD_SS"));
  EXPECT_EQ(String::replace("ZUDLOQ1.LOG and ZUDLOQ1.LOG", "ZUDLOQ1.LOG", "ZUDLOQ1_i.log"),
            String("ZUDLOQ1_i.log and ZUDLOQ1_i.log"));
  EXPECT_EQ(String::replace("aaa", "aa", "b"), String("ba"));
  EXPECT_EQ(String::replace("abc", "", "x"), String("abc"));
  EXPECT_EQ(String("a") + String("b"), String("ab"));
  EXPECT_NE(String("a"), String("A"));
  EXPECT_TRUE(String("{DES:none:a}x").startsWith("{DES:none:a}"));
}

TEST(ZemArray, AccessPastTheEndIsReportedNotFatal) {
  ZEM::Array<String> names;
  names.add("first");
  EXPECT_EQ(names.getSize(), 1);
  EXPECT_EQ(names[0], String("first"));
  for (int bad : {1, -1, 1000}) {
    // Index 1 is the first one past a single element. What is written there must not be seen by
    // the next read, which expects an empty string.
    names[bad] = String("scribbled");  // goes to the array's own spare value
    EXPECT_EQ(names[bad], String()) << bad;
    String value("kept");
    EXPECT_FALSE(names.get(bad, &value));
    EXPECT_EQ(value, String("kept"));
  }
  EXPECT_EQ(names.getSize(), 1);
  EXPECT_EQ(names[0], String("first"));
}

TEST(ZemStrStrMap, PutGetReplace) {
  ZEM::StrStrMap map;
  String value("untouched");
  EXPECT_FALSE(map.get("VHX_HOST", value));
  EXPECT_EQ(value, String("untouched"));
  map.put("VHX_HOST", "a");
  map.put("VHX_HOST", "b");
  ASSERT_TRUE(map.get("VHX_HOST", value));
  EXPECT_EQ(value, String("b"));
  EXPECT_EQ(map.getSize(), 1);
}

}  // namespace
