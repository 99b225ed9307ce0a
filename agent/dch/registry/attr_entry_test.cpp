/*
 * Checks how an attribute entry sizes, fills, refuses, resets and reads back its value, and how it
 * averages samples per key list. The table-driven tests build an entry through makeAttribute, call
 * setValue or resetValue, and compare the whole storage through storageOf, so bytes behind a short
 * value are checked too. Data length and storage size are tested as separate quantities, since a
 * short value lowers the first and leaves the second. The later tests feed samples to
 * RunningAverage directly, then look up average records by key list, where record identity,
 * creation order and the dropping of the oldest record matter.
 */
#include "agent/dch/registry/attr_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/agentutil/brisktime.h"
#include "platform/trace/trace_capture.h"

namespace {

using dch::attrAverageEntry;
using dch::attrInfoEntry;
using dch::RunningAverage;

attrInfoEntry makeAttribute(char type, int16_t length) {
  return attrInfoEntry("ATTR", "help", type, length, " ", false, false, false, " ");
}

// Gives the number's bytes in the machine's own order, as a provider's memory would hold them.
// Only lengths 2 and 4 carry the value; another length yields that many zero bytes. With length 2
// the value must fit 16 bits, or the cast changes it.
std::vector<uint8_t> bytesOf(int32_t value, size_t length) {
  std::vector<uint8_t> bytes(length);
  if (length == 2) {
    int16_t number = static_cast<int16_t>(value);
    std::memcpy(bytes.data(), &number, 2);
  } else if (length == 4) {
    std::memcpy(bytes.data(), &value, 4);
  }
  return bytes;
}

// Copies storageSize() bytes rather than getDataLength(), so the terminator and the padding behind
// a short value take part in the comparison. An entry without storage gives an empty vector.
std::vector<uint8_t> storageOf(const attrInfoEntry& attribute) {
  if (attribute.getValue() == nullptr) return {};
  return {attribute.getValue(), attribute.getValue() + attribute.storageSize()};
}

TEST(AttrInfoEntry, StorageAtCreationFollowsTypeAndLength) {
  // Storage and data length are listed apart because they can differ: 'A' with length 3 gets no
  // storage yet keeps data length 3, and 'D' with length 5 gets 6 bytes, the sixth for the
  // terminating zero.
  struct Case {
    char type;
    int16_t length;
    size_t storage;
    int16_t dataLength;
  } cases[] = {
      {'A', 2, 2, 2}, {'A', 4, 4, 4}, {'A', 3, 0, 3}, {'C', 4, 4, 4}, {'G', 2, 2, 2},
      {'G', 8, 0, 8},
      // A switch always has 2 bytes and is never sent with more than it has.
      {'S', 2, 2, 2}, {'S', 4, 2, 2}, {'S', 1, 2, 1},
      {'D', 5, 6, 5}, {'O', 1, 2, 1}, {'U', 3, 4, 3}, {'T', 20, 21, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.length));
    attrInfoEntry attribute = makeAttribute(c.type, c.length);
    EXPECT_EQ(attribute.storageSize(), c.storage);
    EXPECT_EQ(attribute.getDataLength(), c.dataLength);
    std::vector<uint8_t> storage = storageOf(attribute);
    if (c.type == 'D' || c.type == 'O' || c.type == 'U') {
      std::vector<uint8_t> blanks(static_cast<size_t>(c.length), ' ');
      blanks.push_back(0);
      EXPECT_EQ(storage, blanks);
    } else if (c.type != 'T') {
      // Type 'T' is left out because its starting text is the current time; the next test covers
      // it. For an entry without storage both sides are empty vectors.
      EXPECT_EQ(storage, std::vector<uint8_t>(c.storage, 0));
    }
  }
}

TEST(AttrInfoEntry, TimeAttributeStartsWithTheTimeTextCutOrPadded) {
  // Length 20 is longer than the time text, so this entry shows the padding with zeros, and length
  // 7 below shows the cut.
  attrInfoEntry longer = makeAttribute('T', 20);
  std::string text(reinterpret_cast<const char*>(longer.getValue()));
  ASSERT_EQ(text.size(), kBriskTimeLength);
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  for (size_t i = kBriskTimeLength; i < longer.storageSize(); ++i) EXPECT_EQ(longer.getValue()[i], 0);

  // The second entry reads the clock again, so the comparison relies on the first seven digits not
  // changing between the two creations.
  attrInfoEntry shorter = makeAttribute('T', 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shorter.getValue())), text.substr(0, 7));
}

TEST(AttrInfoEntry, UnicodeMarkerMakesTypeU) {
  // The type passed is 'A', but the unicode flag (the third of the three) overrides it. Storage
  // then follows the text rule: 4 bytes plus a terminator make 5, where an 'A' would have 4.
  attrInfoEntry attribute("N", "h", 'A', 4, " ", false, false, true, " ");
  EXPECT_EQ(attribute.getType(), 'U');
  EXPECT_EQ(attribute.storageSize(), 5u);
}

// Every type letter with a value of matching, shorter and longer length. Under AddressSanitizer
// a write or read outside the storage fails the test.
TEST(AttrInfoEntry, SetValueStoresOnlyWhatFitsItsStorage) {
  struct Case {
    const char* name;
    char type;
    int16_t attrLength;
    std::vector<uint8_t> value;
    bool stored;
    int16_t dataLength;        // after the call
    std::vector<uint8_t> storage;  // after the call
    bool warns;
  };
  const std::vector<uint8_t> text8 = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  std::vector<Case> cases;
  for (char type : {'A', 'C', 'G'}) {
    cases.push_back({"4 into 4", type, 4, bytesOf(-7, 4), true, 4, bytesOf(-7, 4), false});
    // A 2-byte number in a 4-byte attribute is stored as it is, not widened: its two bytes come
    // first, two zeros follow, and the data length drops to 2.
    cases.push_back({"2 into 4", type, 4, bytesOf(300, 2), true, 2,
                     {bytesOf(300, 2)[0], bytesOf(300, 2)[1], 0, 0}, false});
    cases.push_back({"2 into 2", type, 2, bytesOf(-2, 2), true, 2, bytesOf(-2, 2), false});
    // Too long a number is refused whole, not cut, because part of its bytes would be a different
    // number. Here the refusal also writes an error trace.
    cases.push_back({"4 into 2", type, 2, bytesOf(70000, 4), false, 2, {0, 0}, true});
    // Number values of odd sizes such as 1 or 3 are refused without a trace, and both storage and
    // data length stay as they were.
    cases.push_back({"1 into 2", type, 2, {9}, false, 2, {0, 0}, false});
    cases.push_back({"3 into 4", type, 4, {1, 2, 3}, false, 4, {0, 0, 0, 0}, false});
    cases.push_back({"no storage", type, 8, bytesOf(5, 4), false, 8, {}, false});
  }
  cases.push_back({"S 2", 'S', 2, bytesOf(1, 2), true, 2, bytesOf(1, 2), false});
  cases.push_back({"S 4 into 2", 'S', 2, bytesOf(1, 4), false, 2, {0, 0}, true});
  cases.push_back({"S 1", 'S', 2, {1}, false, 2, {0, 0}, false});
  // Storage of a switch is 2 bytes whatever was declared, so a 2-byte value fits and the data
  // length ends at 2.
  cases.push_back({"S declared 4, 2 given", 'S', 4, bytesOf(3, 2), true, 2, bytesOf(3, 2), false});
  for (char type : {'D', 'O', 'U', 'T'}) {
    // The rest of a text's storage becomes zeros, not the blanks it was created with: "xy" in
    // length 5 leaves x, y and four zeros.
    cases.push_back({"text shorter", type, 5, {'x', 'y'}, true, 2, {'x', 'y', 0, 0, 0, 0}, false});
    cases.push_back({"text matching", type, 5, {'1', '2', '3', '4', '5'}, true, 5,
                     {'1', '2', '3', '4', '5', 0}, false});
    cases.push_back({"text longer is cut", type, 5, text8, true, 5,
                     {'a', 'b', 'c', 'd', 'e', 0}, false});
    // An empty text counts as stored. The data length becomes 0 and the initial blanks are wiped,
    // which differs from passing a null value.
    cases.push_back({"empty text", type, 3, {}, true, 0, {0, 0, 0, 0}, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + c.name);
    // The capture lives for one case, so a warning from one row cannot count for the next.
    TraceCapture trace("error");
    attrInfoEntry attribute = makeAttribute(c.type, c.attrLength);
    // The exact-size heap copy lets AddressSanitizer see any read past the value.
    std::unique_ptr<uint8_t[]> value(new uint8_t[c.value.size() + (c.value.empty() ? 1 : 0)]);
    if (!c.value.empty()) std::memcpy(value.get(), c.value.data(), c.value.size());
    EXPECT_EQ(attribute.setValue(value.get(), static_cast<uint32_t>(c.value.size())), c.stored);
    EXPECT_EQ(attribute.getDataLength(), c.dataLength);
    // A refused 'T' value would leave the creation time in the storage, for which no row could
    // give fixed bytes.
    if (c.type != 'T' || c.stored) {
      EXPECT_EQ(storageOf(attribute), c.storage);
    }
    EXPECT_EQ(trace.contains("-> value ignored"), c.warns);
  }
}

TEST(AttrInfoEntry, NullValueChangesNothing) {
  attrInfoEntry attribute = makeAttribute('D', 3);
  // Marking the value absent first lets the test see that a null value does not clear that mark
  // either.
  attribute.setValueIgnore();
  EXPECT_FALSE(attribute.setValue(nullptr, 3));
  EXPECT_TRUE(attribute.getValueIgnore());
  EXPECT_EQ(storageOf(attribute), (std::vector<uint8_t>{' ', ' ', ' ', 0}));
}

// A value that is not stored must not make a reset (absent) value count as present again.
TEST(AttrInfoEntry, OnlyAStoredValueMakesTheValuePresent) {
  attrInfoEntry attribute = makeAttribute('A', 2);
  attribute.setValueIgnore();
  auto tooLong = bytesOf(5, 4);
  EXPECT_FALSE(attribute.setValue(tooLong.data(), 4));
  EXPECT_TRUE(attribute.getValueIgnore());
  auto fits = bytesOf(5, 2);
  EXPECT_TRUE(attribute.setValue(fits.data(), 2));
  EXPECT_FALSE(attribute.getValueIgnore());
}

TEST(AttrInfoEntry, ResetValueGivesZeroBlanksOrTime) {
  struct Case {
    char type;
    int16_t length;
    std::vector<uint8_t> value;
    std::vector<uint8_t> reset;
  } cases[] = {
      {'A', 4, bytesOf(99, 4), {0, 0, 0, 0}},
      {'S', 2, bytesOf(1, 2), {0, 0}},
      {'D', 3, {'a', 'b'}, {' ', ' ', ' ', 0}},
      {'U', 2, {'z'}, {' ', ' ', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type));
    attrInfoEntry attribute = makeAttribute(c.type, c.length);
    ASSERT_TRUE(attribute.setValue(c.value.data(), static_cast<uint32_t>(c.value.size())));
    // For 'D' with length 3 and value "ab" the data length is 2 before and after the reset,
    // although the storage then holds three blanks.
    int16_t dataLength = attribute.getDataLength();
    attribute.resetValue();
    EXPECT_EQ(storageOf(attribute), c.reset);
    EXPECT_EQ(attribute.getDataLength(), dataLength);  // left as it was
  }
  attrInfoEntry time = makeAttribute('T', 10);
  // The old text holds no digit, so the digits-only check below passes only if the reset replaced
  // all ten characters.
  const char old[] = "xxxxxxxxxx";
  ASSERT_TRUE(time.setValue(old, 10));
  time.resetValue();
  std::string text(reinterpret_cast<const char*>(time.getValue()));
  EXPECT_EQ(text.size(), 10u);
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
}

TEST(AttrInfoEntry, KeyTextEndsAtTheFirstZeroAndNeverPassesTheStorage) {
  attrInfoEntry text = makeAttribute('D', 4);
  const char value[] = {'h', 'o', 0, 't'};
  ASSERT_TRUE(text.setValue(value, 4));
  EXPECT_EQ(text.keyText(), "ho");
  ASSERT_TRUE(text.setValue("host", 4));
  EXPECT_EQ(text.keyText(), "host");

  // A number's storage has no terminator, and none of the bytes 1, 2, 3, 4 is zero, so keyText has
  // to stop at the storage size.
  attrInfoEntry number = makeAttribute('C', 4);
  auto bytes = bytesOf(0x01020304, 4);
  ASSERT_TRUE(number.setValue(bytes.data(), 4));
  EXPECT_EQ(number.keyText(), std::string(bytes.begin(), bytes.end()));
}

// In the row "restart after several samples", 10 + 20 - 100 is negative, so the last average, 15,
// stands in for the earlier samples: (15 - 100) / 2 is -42.5, cut to -42. In the last row the sum
// stays positive, and 32766 / 3 gives 10922.
TEST(RunningAverage, FollowsTheAverageRuleWithItsRestart) {
  struct Case {
    const char* name;
    uint32_t length;
    std::vector<int32_t> samples;
    std::vector<int32_t> averages;
  } cases[] = {
      {"rising", 2, {10, 20, 30}, {10, 15, 20}},
      {"negative sum restarts from the last average", 2, {10, -30}, {10, -10}},
      {"first sample negative", 2, {-5}, {-5}},
      {"restart after several samples", 4, {10, 20, -100}, {10, 15, -42}},
      {"truncates toward zero", 4, {1, 2}, {1, 1}},
      // A 32-bit sum would overflow here and restart; the 64-bit sum does not.
      {"large values", 4, {2000000000, 2000000000, 2000000000}, {2000000000, 2000000000, 2000000000}},
      {"16-bit extremes", 2, {32767, 32767, -32768}, {32767, 32767, 10922}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningAverage average;
    std::vector<int32_t> got;
    for (int32_t sample : c.samples) got.push_back(average.add(sample, c.length));
    EXPECT_EQ(got, c.averages);
  }
}

TEST(AttrInfoEntry, AverageRecordsPerKeyListKeepOneKeylessRecord) {
  attrInfoEntry load = makeAttribute('A', 4);
  // The pointer is compared again after more records are added, so the container must not move its
  // records when it grows.
  attrAverageEntry* keyless = load.averageEntryFor({});
  ASSERT_NE(keyless, nullptr);
  EXPECT_EQ(load.averageEntryFor({}), keyless);
  EXPECT_TRUE(keyless->keys().empty());

  attrAverageEntry* first = load.averageEntryFor({"h1", "80"});
  attrAverageEntry* second = load.averageEntryFor({"h1", "81"});
  EXPECT_NE(first, second);
  EXPECT_NE(first, keyless);
  EXPECT_EQ(load.averageEntryFor({"h1", "80"}), first);
  // Key lists of different shape never meet: ("h1") is not ("h1", "").
  EXPECT_NE(load.averageEntryFor({"h1"}), load.averageEntryFor({"h1", ""}));
  // A key list longer than five is matched on its first five.
  attrAverageEntry* five = load.averageEntryFor({"a", "b", "c", "d", "e"});
  EXPECT_EQ(load.averageEntryFor({"a", "b", "c", "d", "e", "f"}), five);
  // Key positions count from 1, and a position past the fifth gives null.
  ASSERT_NE(five->getKey(5), nullptr);
  EXPECT_EQ(*five->getKey(5), "e");
  EXPECT_EQ(five->getKey(6), nullptr);
  // The six are: no keys, h1/80, h1/81, h1 alone, h1 with an empty key, and a to e.
  EXPECT_EQ(load.averageRecords().size(), 6u);
  EXPECT_EQ(&load.averageRecords().front(), keyless);  // creation order
}

TEST(AttrInfoEntry, AverageRecordsAreBoundedOldestFirst) {
  attrInfoEntry load = makeAttribute('A', 4);
  // The lookup of "500" at the end needs a bound above 500, as the keys run from "0" to bound - 1.
  const size_t bound = attrInfoEntry::kMaxAverageRecords;
  for (size_t i = 0; i < bound; ++i) load.averageEntryFor({std::to_string(i)})->getNewAverage(7, 4);
  ASSERT_EQ(load.averageRecords().size(), bound);
  attrAverageEntry* newest = load.averageEntryFor({"new"});
  EXPECT_EQ(load.averageRecords().size(), bound);
  EXPECT_EQ(*load.averageRecords().front().getKey(1), "1");  // "0" was dropped
  EXPECT_EQ(&load.averageRecords().back(), newest);
  // The dropped combination starts a fresh series when it comes back.
  attrAverageEntry* again = load.averageEntryFor({"0"});
  EXPECT_EQ(again->getNumberOfSamples(), 0);
  // Bringing "0" back into the full list pushed out "1", so "2" is now the oldest.
  EXPECT_EQ(*load.averageRecords().front().getKey(1), "2");
  // A record still held is found, not recreated.
  EXPECT_EQ(load.averageEntryFor({"500"})->getNumberOfSamples(), 1);
}

}  // namespace
