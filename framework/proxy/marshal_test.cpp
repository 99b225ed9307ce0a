#include "framework/proxy/marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/fault.h"

namespace {

const ZOBR1_StubData& stubData() { return filledStubData(); }

const uint32_t kBigEndian = drep::make(drep::kIntBigEndian, drep::kCharAscii);
const uint32_t kEbcdic = drep::make(drep::kIntLittleEndian, drep::kCharEbcdic);
const uint32_t kOtherFloat = drep::make(drep::kIntLittleEndian, drep::kCharAscii, 3);

TEST(StubWriterTest, AlignsRelativeToTheStubDataAndZeroesTheGaps) {
  uint8_t buffer[32];
  std::memset(buffer, 0xEE, sizeof buffer);
  StubWriter w(buffer, sizeof buffer);
  w.bytes("a", 1);
  w.u16(0x0102);  // at 2
  w.bytes("b", 1);
  w.u32(0x03040506);  // at 8
  w.string("hi", 3);  // u16 at 12, "hi", NUL
  EXPECT_EQ(w.length(), 17u);
  const uint8_t expected[17] = {'a', 0, 0x02, 0x01, 'b', 0, 0, 0, 0x06, 0x05, 0x04, 0x03, 2, 0, 'h', 'i', 0};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
}

TEST(StubWriterTest, StringLimitsAndCapacity) {
  uint8_t buffer[64];
  struct Case {
    std::string text;
    size_t arraySize;
    uint32_t raised;
  } cases[] = {{"", 1, 0}, {"abc", 4, 0}, {"abcd", 4, 0x1C010015u}, {std::string(40, 'x'), 34, 0x1C010015u}};
  for (const Case& c : cases) {
    StubWriter w(buffer, sizeof buffer);
    EXPECT_EQ(HOP1_RunInFrame([&] { w.string(c.text.c_str(), c.arraySize); }), c.raised) << c.text;
  }
  StubWriter small(buffer, 5);
  EXPECT_EQ(HOP1_RunInFrame([&] { small.u32(1); small.u16(2); }), 0x21020000u);
}

TEST(StubReaderTest, EveryTruncationIsAnInvalidBound) {
  uint8_t buffer[64];
  StubWriter w(buffer, sizeof buffer);
  w.u16(7);
  w.u32(0x11223344);
  w.string("node", 10);
  w.bytes("XYZ", 3);
  size_t whole = w.length();
  for (size_t length = 0; length <= whole; ++length) {
    char text[10];
    char fixed[3];
    uint32_t word = 0;
    uint32_t raised = HOP1_RunInFrame([&] {
      StubReader r(buffer, length, ZOBR1_StaticData, stubData());
      EXPECT_EQ(r.u16(), 7);
      word = r.u32();
      r.string(text, sizeof text);
      r.fixedCharacters(fixed, 3);
    });
    if (length < whole) {
      EXPECT_EQ(raised, 0x1C000007u) << length;
    } else {
      EXPECT_EQ(raised, 0u);
      EXPECT_EQ(word, 0x11223344u);
      EXPECT_STREQ(text, "node");
      EXPECT_EQ(std::string(fixed, 3), "XYZ");
    }
  }
}

TEST(StubReaderTest, StringsMustFitAndEndWithTheirNul) {
  struct Case {
    std::vector<uint8_t> wire;
    size_t arraySize;
    uint32_t raised;
  } cases[] = {
      {{3, 0, 'a', 'b', 'c', 0}, 4, 0},
      {{3, 0, 'a', 'b', 'c', 0}, 3, 0x1C010015u},  // longer than its array
      {{3, 0, 'a', 'b', 'c', 'd'}, 8, 0x1C010015u},  // no NUL behind the three bytes
      {{0, 0, 0}, 1, 0},
      {{0xFF, 0xFF, 'a'}, 8, 0x1C010015u},
      {{5, 0, 'a', 'b'}, 8, 0x1C000007u},  // ends early
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.arraySize, '#');
    uint32_t raised = HOP1_RunInFrame([&] {
      StubReader r(c.wire.data(), c.wire.size(), ZOBR1_StaticData, stubData());
      r.string(out.data(), out.size());
    });
    EXPECT_EQ(raised, c.raised) << c.wire.size() << " " << c.arraySize;
    if (raised == 0) {
      EXPECT_EQ(out[c.wire[0]], '\0');
    }
  }
}

TEST(StubReaderTest, ConvertsByRepresentation) {
  const uint8_t* toEbcdic = rpcAsciiToEbcdic();
  struct Case {
    uint32_t drep;
    std::vector<uint8_t> wire;  // u16, u32, string "Ok", fixed "AB"
  } cases[] = {
      {ZOBR1_StaticData, {0x34, 0x12, 0, 0, 0x78, 0x56, 0x34, 0x12, 2, 0, 'O', 'k', 0, 'A', 'B'}},
      {kOtherFloat, {0x34, 0x12, 0, 0, 0x78, 0x56, 0x34, 0x12, 2, 0, 'O', 'k', 0, 'A', 'B'}},
      {kBigEndian, {0x12, 0x34, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 2, 'O', 'k', 0, 'A', 'B'}},
      {kEbcdic,
       {0x34, 0x12, 0, 0, 0x78, 0x56, 0x34, 0x12, 2, 0, toEbcdic['O'], toEbcdic['k'], 0, toEbcdic['A'],
        toEbcdic['B']}},
  };
  for (const Case& c : cases) {
    StubReader r(c.wire.data(), c.wire.size(), c.drep, stubData());
    EXPECT_EQ(r.u16(), 0x1234) << c.drep;
    EXPECT_EQ(r.u32(), 0x12345678u);
    char text[3];
    r.string(text, sizeof text);
    EXPECT_STREQ(text, "Ok");
    char fixed[2];
    r.fixedCharacters(fixed, 2);
    EXPECT_EQ(std::string(fixed, 2), "AB");
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(StubReaderTest, ArrayBound) {
  EXPECT_EQ(HOP1_RunInFrame([] { checkArrayBound(3, 3); }), 0u);
  EXPECT_EQ(HOP1_RunInFrame([] { checkArrayBound(4, 3); }), 0x1C000007u);
}

TEST(StoredRequestWireTest, EntryRoundTripAndBound) {
  StoredRequest e{};
  e.firstTimeWord = 1;
  e.secondTimeWord = 2;
  e.ST = 3;
  e.TYPE = 4;
  e.SNUPD = 5;
  std::memset(e.APPL, 'a', 11);
  std::memset(e.TABLE, 't', 11);
  std::memset(e.SIT, 's', 33);
  std::memset(e.LSTDATE, 'd', 16);
  std::memset(e.RuleRoot, 'r', 33);
  std::memset(e.RuleName, 'n', 33);
  std::vector<uint8_t> buffer(400);
  StubWriter w(buffer.data(), buffer.size());
  w.bytes("x", 1);  // the entry starts aligned to 4 whatever came before
  writeStoredRequest(w, e);
  EXPECT_LE(w.length(), 1 + storedRequestBound(e));
  StubReader r(buffer.data(), w.length(), ZOBR1_StaticData, stubData());
  char x;
  r.bytes(&x, 1);
  StoredRequest back{};
  readStoredRequest(r, back);
  EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);
  EXPECT_EQ(r.remaining(), 0u);

  std::memset(e.SIT, 's', sizeof e.SIT);  // no terminator in its field
  StubWriter again(buffer.data(), buffer.size());
  EXPECT_EQ(HOP1_RunInFrame([&] { writeStoredRequest(again, e); }), 0x1C010015u);
}

}  // namespace
