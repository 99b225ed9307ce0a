/*
 * Checks the buffer at its edges: an exact fill and the growth after it, reuse after emptying,
 * direct writes through tail(), and a growth request too large to represent. The expected sizes
 * follow from the growth rule and from the one byte kept back for the zero.
 */
#include "websvc/text_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TextBuffer, DefaultCapacityAndGrowthAtTheBoundary) {
  TextBuffer buffer;
  EXPECT_EQ(buffer.maxLength(), 10239u);
  std::string fill(10000, 'a');
  ASSERT_EQ(buffer.append(fill.data(), fill.size()), 0);
  // Exactly what is left fits without growing.
  std::string rest(buffer.maxLength() - buffer.length(), 'b');
  ASSERT_EQ(buffer.append(rest.data(), rest.size()), 0);
  EXPECT_EQ(buffer.maxLength(), 10239u);
  EXPECT_EQ(buffer.length(), 10239u);
  EXPECT_EQ(buffer.available(), 0u);
  // One byte more grows to 2 * (n + maximum length).
  ASSERT_EQ(buffer.append("c", 1), 0);
  // The new capacity is 2 * 10240 = 20480 bytes, of which 20479 can hold text.
  EXPECT_EQ(buffer.maxLength(), 2u * (1 + 10239) - 1);
  EXPECT_EQ(buffer.length(), 10240u);
  EXPECT_EQ(std::string(buffer.data()), fill + rest + "c");
}

TEST(TextBuffer, ClearThenShorterAppendLeavesNoOldTextBehindTheZero) {
  TextBuffer buffer(64);
  ASSERT_EQ(buffer.append("a long first text", 17), 0);
  buffer.clear();
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_STREQ(buffer.data(), "");
  // The new text overwrites only the front of the storage; the zero that append() puts after it is
  // what ends the text there.
  ASSERT_EQ(buffer.append("short", 5), 0);
  EXPECT_EQ(buffer.length(), 5u);
  EXPECT_STREQ(buffer.data(), "short");
}

TEST(TextBuffer, TextWrittenThroughTailIsCountedNext) {
  TextBuffer buffer(32);
  ASSERT_EQ(buffer.append("ab", 2), 0);
  char* tail = buffer.tail();
  // Of 31 text bytes 2 are used; snprintf's size includes the zero, hence the + 1.
  std::snprintf(tail, buffer.maxLength() - 2 + 1, "%d-%s", 42, "x");
  EXPECT_EQ(buffer.length(), 6u);
  EXPECT_STREQ(buffer.data(), "ab42-x");
  // A second tail() counts the first write before handing out the new end.
  std::strcpy(buffer.tail(), "yz");
  std::strcpy(buffer.tail(), "!");
  EXPECT_EQ(buffer.length(), 9u);
  EXPECT_STREQ(buffer.data(), "ab42-xyz!");
  // A direct write that fills the whole remainder stays within the storage.
  size_t left = buffer.available();
  // left (31 - 9 = 22) is taken before tail(), because available() calls length(), which would end
  // the direct write that tail() begins. No zero is written here; length() has to supply it.
  std::memset(buffer.tail(), 'q', left);
  EXPECT_EQ(buffer.length(), buffer.maxLength());
  EXPECT_EQ(buffer.data()[buffer.length()], '\0');
}

TEST(TextBuffer, GrowKeepsTextAndRefusesAnImpossibleSize) {
  TextBuffer buffer(4);
  ASSERT_EQ(buffer.append("abc", 3), 0);
  ASSERT_EQ(buffer.grow(0), 0);
  // Capacity 4 holds 3 text bytes, so grow(0) allocates 2 * (0 + 3) = 6 bytes.
  EXPECT_EQ(buffer.maxLength(), 5u);
  EXPECT_STREQ(buffer.data(), "abc");
  // The request is above the limit of half the size_t range less 5, so grow() refuses it before
  // allocating.
  EXPECT_EQ(buffer.grow(static_cast<size_t>(-1) / 2), 1);
  EXPECT_STREQ(buffer.data(), "abc");
  EXPECT_EQ(buffer.maxLength(), 5u);
}

}  // namespace
