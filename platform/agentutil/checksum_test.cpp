/*
 * Compares ZOX0_ComputeCheckSum with literal results for text, empty, zero-filled and full-range
 * input, and checks that the length argument decides which bytes count. Any change to the sums
 * makes a pinned value fail.
 */
#include "platform/agentutil/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Work files keep these sums between runs and builds: the values are pinned.
TEST(Checksum, PinnedValues) {
  // All 256 byte values in order, so bytes of 0x80 and above are covered as well.
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  struct Case {
    std::string bytes;
    uint16_t sum;
  } cases[] = {
      {"123456789", 0x29B1},
      {"", 0xFFFF},
      {"A", 0xB915},
      {std::string(1, '\0'), 0xE1F0},
      {std::string(2, '\0'), 0x1D0F},
      {std::string("ABC\0DEF", 7), 0x91FF},  // bytes after a zero count
      {"DUDIVE help text, with commas", 0x40B0},
      {allBytes, 0x3FBD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(ZOX0_ComputeCheckSum(c.bytes.data(), c.bytes.size(), 0), c.sum);
  }
}

TEST(Checksum, CoversExactlyTheGivenLength) {
  const char text[] = "123456789XYZ";
  EXPECT_EQ(ZOX0_ComputeCheckSum(text, 9, 0), 0x29B1);
  EXPECT_NE(ZOX0_ComputeCheckSum(text, 10, 0), 0x29B1);
  // A null pointer gives the result of empty input, although the length says 5.
  EXPECT_EQ(ZOX0_ComputeCheckSum(nullptr, 5, 0), 0xFFFF);
}

}  // namespace
