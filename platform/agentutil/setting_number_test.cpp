/*
 * Feeds fixed texts to the two number readers and compares the results with literal expectations.
 * A table drives readSettingNumber and checks value, found and whole separately, while
 * readSettingNumberInRange is checked call by call for either the number or nullopt.
 */
#include "platform/agentutil/setting_number.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct NumberCase {
  // A null text is a legal input here and is expected to act like an empty one.
  const char* text;
  int32_t value;
  // Tells whether any number was read; whole adds that only blanks surround it, so "12abc" gives
  // 12 with found true and whole false.
  bool found;
  bool whole;
};

TEST(SettingNumber, OneRuleForBlanksSignsAndDigits) {
  const NumberCase cases[] = {
      {nullptr, 0, false, false},
      {"", 0, false, false},
      {"   ", 0, false, false},
      {"1920", 1920, true, true},
      {"1920 ", 1920, true, true},  // a trailing blank, as a shell script may leave it
      {" \t1920\r\n", 1920, true, true},
      {"+7", 7, true, true},
      {"-5", -5, true, true},
      {"-0", 0, true, true},
      {"  42 rows", 42, true, false},
      {"12abc", 12, true, false},
      {"1 2", 1, true, false},
      {"abc", 0, false, false},
      {"+", 0, false, false},
      {"- 5", 0, false, false},
      {"0x10", 0, true, false},
      {"99999999999", INT32_MAX, true, true},
      {"-99999999999", INT32_MIN, true, true},
      {"2147483647", INT32_MAX, true, true},
      {"-2147483648", INT32_MIN, true, true},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    zox::SettingNumber number = zox::readSettingNumber(c.text);
    EXPECT_EQ(number.value, c.value);
    EXPECT_EQ(number.found, c.found);
    EXPECT_EQ(number.whole, c.whole);
  }
}

TEST(SettingNumber, RangeIsInclusiveAndRefusesWhatIsNotANumber) {
  EXPECT_EQ(zox::readSettingNumberInRange("1", 1, 65535), 1);
  EXPECT_EQ(zox::readSettingNumberInRange("65535", 1, 65535), 65535);
  EXPECT_EQ(zox::readSettingNumberInRange("65536", 1, 65535), std::nullopt);
  EXPECT_EQ(zox::readSettingNumberInRange("0", 1, 65535), std::nullopt);
  EXPECT_EQ(zox::readSettingNumberInRange("-1", 1, 65535), std::nullopt);
  // Refused here, although readSettingNumber reports the same text as found and whole with the
  // value clamped to INT32_MAX.
  EXPECT_EQ(zox::readSettingNumberInRange("99999999999", 1, 65535), std::nullopt);
  EXPECT_EQ(zox::readSettingNumberInRange("port", 1, 65535), std::nullopt);
  // The letters after it refuse the text even though 12 lies in the range.
  EXPECT_EQ(zox::readSettingNumberInRange("12ab", 1, 65535), std::nullopt);
  EXPECT_EQ(zox::readSettingNumberInRange(" 1920 ", 1, 65535), 1920);
}

}  // namespace
