/*
 * Checks the conversions, UUID and status texts, packets and the location-broker table against
 * fixed expected bytes. The conversion tests build representation words with drep::make and
 * compare whole outputs. The packet and broker tests touch process-wide state: the first compares
 * the packet count with its value at the start, while the second needs an empty broker table and
 * leaves it empty.
 */
#include "platform/rpc/rpc_repr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_settings.h"

namespace {

TEST(RpcReprTest, LocalRepresentationIsLittleEndianAsciiIeee) {
  // The literal pins the local word, so this holds only on a little-endian machine.
  EXPECT_EQ(ZOBR1_StaticData, 0x00000001u);
  ZOBR1_StubData data{};
  data.size = 80;
  ZOBR1_InitData(&data);
  EXPECT_EQ(data.size, 80u);
  EXPECT_EQ(data.localDrep, ZOBR1_StaticData);
  EXPECT_EQ(data.asciiToEbcdic, rpcAsciiToEbcdic());
  EXPECT_EQ(data.ebcdicToAscii, rpcEbcdicToAscii());
}

// The round trip must hold for all 256 bytes. That alone would also pass with identity tables,
// which is why fixed pairs follow.
TEST(RpcReprTest, CodePage37TablesAreInversePermutations) {
  const uint8_t* toEbcdic = rpcAsciiToEbcdic();
  const uint8_t* toAscii = rpcEbcdicToAscii();
  std::set<uint8_t> seen;
  for (int b = 0; b < 256; ++b) {
    seen.insert(toEbcdic[b]);
    EXPECT_EQ(toAscii[toEbcdic[b]], b) << b;
  }
  // 256 distinct outputs from 256 inputs: no two characters share an EBCDIC byte.
  EXPECT_EQ(seen.size(), 256u);
  struct Known {
    char ascii;
    uint8_t ebcdic;
  };
  // These pairs fail on the identity fallback, where 'A' would stay 0x41. 'I' to 'J' jumps from
  // 0xC9 to 0xD1, a gap of the EBCDIC alphabet, and the brackets tell code page 37 from its close
  // relatives, such as 1047, that place them elsewhere.
  const Known known[] = {{'A', 0xC1}, {'I', 0xC9}, {'J', 0xD1}, {'Z', 0xE9}, {'a', 0x81},
                         {'z', 0xA9}, {'0', 0xF0}, {'9', 0xF9}, {' ', 0x40}, {'.', 0x4B},
                         {'[', 0xBA}, {']', 0xBB}, {'\0', 0x00}};
  for (const auto& k : known) {
    EXPECT_EQ(toEbcdic[static_cast<uint8_t>(k.ascii)], k.ebcdic) << k.ascii;
  }
}

TEST(RpcReprTest, CvtStringTranslatesOnlyAcrossCharacterRepresentations) {
  const uint32_t ebcdic = drep::make(drep::kIntLittleEndian, drep::kCharEbcdic);
  const char ebcdicHello[] = {'\xC8', '\x85', '\x93', '\x93', '\x96', '\0'};
  char out[16];
  // Filled without a NUL, so the comparison fails if the terminator is not copied.
  std::memset(out, 'x', sizeof out);
  rpc__cvt_string(ebcdic, ZOBR1_StaticData, ebcdicHello, out);
  EXPECT_STREQ(out, "Hello");
  char back[16];
  rpc__cvt_string(ZOBR1_StaticData, ebcdic, out, back);
  // Compares 6 bytes, the five letters and the NUL, since sizeof counts the explicit terminator.
  EXPECT_EQ(std::memcmp(back, ebcdicHello, sizeof ebcdicHello), 0);
  // Same character representation, other integer order: a plain copy.
  rpc__cvt_string(drep::make(drep::kIntBigEndian, drep::kCharAscii), ZOBR1_StaticData, "Hi", out);
  EXPECT_STREQ(out, "Hi");
}

TEST(RpcReprTest, ConvertArrayByKind) {
  // The words are 0x000, 0x011 and 0x101. Against the local 0x001 the first differs in integer
  // order alone, the second in characters alone and the third in the floating point field alone.
  const uint32_t bigAscii = drep::make(drep::kIntBigEndian, drep::kCharAscii);
  const uint32_t littleEbcdic = drep::make(drep::kIntLittleEndian, drep::kCharEbcdic);
  const uint32_t littleAsciiOtherFloat = drep::make(drep::kIntLittleEndian, drep::kCharAscii, 1);
  struct Case {
    const char* name;
    uint32_t drep;
    int kind;
    std::vector<uint8_t> in;
    uint32_t count;
    uint32_t elementLength;
    std::vector<uint8_t> out;
  };
  // Each case shows which field its kind reacts to. "characters same rep" has the other integer
  // order and still keeps 0xC1, while "int16 same order" has the other character set and still
  // keeps 12 34.
  const Case cases[] = {
      {"bytes never change", bigAscii, convert_kind::kBytes, {0xC1, 1, 2}, 3, 0, {0xC1, 1, 2}},
      {"characters from EBCDIC", littleEbcdic, convert_kind::kCharacters, {0xC1, 0x81, 0x40}, 3, 0, {'A', 'a', ' '}},
      {"characters same rep", bigAscii, convert_kind::kCharacters, {0xC1, 'a'}, 2, 0, {0xC1, 'a'}},
      {"int16 reversed", bigAscii, convert_kind::kInt16, {0x12, 0x34, 0xAB, 0xCD}, 2, 0, {0x34, 0x12, 0xCD, 0xAB}},
      {"int16 same order", littleEbcdic, convert_kind::kInt16, {0x12, 0x34}, 1, 0, {0x12, 0x34}},
      {"int32 reversed", bigAscii, convert_kind::kInt32, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 0, {4, 3, 2, 1, 8, 7, 6, 5}},
      {"int32 float field only differs", littleAsciiOtherFloat, convert_kind::kInt32, {1, 2, 3, 4}, 1, 0, {1, 2, 3, 4}},
      {"kind 12 of 8 bytes reversed", bigAscii, convert_kind::kWide, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"kind 13 of 2 bytes reversed", bigAscii, convert_kind::kWide2, {1, 2}, 1, 2, {2, 1}},
      {"kind 12 of 4 bytes copied", littleEbcdic, convert_kind::kWide, {1, 2, 3, 4}, 1, 4, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    // 0xEE occurs in no expected output, so a byte left unwritten shows as a mismatch.
    std::vector<uint8_t> out(c.in.size(), 0xEE);
    EXPECT_EQ(ZOBR1_ConvertArray(c.drep, c.kind, c.in.data(), out.data(), c.count, c.elementLength), 0u)
        << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    // In place gives the same result.
    std::vector<uint8_t> inPlace = c.in;
    ZOBR1_ConvertArray(c.drep, c.kind, inPlace.data(), inPlace.data(), c.count, c.elementLength);
    EXPECT_EQ(inPlace, c.out) << c.name << " in place";
  }
  uint8_t buffer[8] = {};
  // Kind 3 is not among the known kinds; a wide element of 3 bytes fits the buffer but is not a
  // permitted length.
  EXPECT_EQ(ZOBR1_ConvertArray(bigAscii, 3, buffer, buffer, 1), rpc_status::kInvalidArgument);
  EXPECT_EQ(ZOBR1_ConvertArray(bigAscii, convert_kind::kWide, buffer, buffer, 1, 3),
            rpc_status::kInvalidArgument);
}

TEST(RpcReprTest, UuidTextAndEquality) {
  const NcsUuid agent{0x6F21B9A2, 0xEB62, 0, 2, {0xC6, 0xD2, 0x23, 0x0C, 0, 0, 0}};
  char text[kUuidTextSize];
  uuid__encode(&agent, text);
  // The first 12 digits are timeHigh and timeLow, then come the family 02 and the seven host
  // bytes. The reserved field does not appear in the text.
  EXPECT_STREQ(text, "6f21b9a2eb62.02.c6.d2.23.0c.00.00.00");
  uuid__encode(&uuid__nil, text);
  EXPECT_STREQ(text, "000000000000.00.00.00.00.00.00.00.00");
  NcsUuid copy = agent;
  EXPECT_TRUE(uuid__equal(&copy, &agent));
  // Changes the very last byte, to show that the comparison reaches the end of the UUID.
  copy.host[6] = 1;
  EXPECT_FALSE(uuid__equal(&copy, &agent));
}

TEST(RpcReprTest, StatusTexts) {
  char text[128];
  // Starts non-zero, so the check proves that success writes 0.
  uint32_t st = 1;
  error__c_text(rpc_status::kConnectionRefused, text, sizeof text, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_STREQ(text, "connection refused (rpc runtime)");
  // A code without a known text is answered in hex and still counts as success.
  error__c_text(0x21020001, text, sizeof text, &st);
  EXPECT_STREQ(text, "status 0x21020001");
  // Room for 11 bytes gives 10 characters and the NUL: the text is cut, not refused.
  error__c_text(rpc_status::kConnectionRefused, text, 11, &st);
  EXPECT_STREQ(text, "connection");
  // With size 0 not even the NUL fits, and only this case reports an error.
  error__c_text(rpc_status::kConnectionRefused, text, 0, &st);
  EXPECT_EQ(st, rpc_status::kBufferTooSmall);
}

TEST(RpcReprTest, PacketsCountAndCarryTheDataOffset) {
  long before = rpc__packets_in_use();
  // Compared with the count taken before, so packets held elsewhere in the process do not disturb
  // the test.
  uint8_t* packet = rpc__alloc_pkt(5000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(rpc__packets_in_use(), before + 1);
  // Writes 64 + 5000 = 5064 bytes from the packet's start. The runtime's prefix lies ahead of that
  // pointer, so it survives and rpc__free_pkt still finds its marker.
  std::memset(packet, 0xAB, rpc__data_offset() + 5000u);  // the whole packet is writable
  rpc__free_pkt(packet);
  EXPECT_EQ(rpc__packets_in_use(), before);
  // One byte over the largest body is answered with null.
  EXPECT_EQ(rpc__alloc_pkt(kRpcMaxBody + 1), nullptr);
  EXPECT_EQ(rpc__data_offset(), kFrameHeaderSize);
}

TEST(RpcReprTest, BrokerEntriesReplaceAndUnregister) {
  // This process's table only: no broker daemon is looked for.
  RpcSettings settings = rpcSettings();
  settings.brokerPort = 0;
  rpcSetSettings(settings);
  const NcsUuid object{1, 2, 3, 4, {5}};
  const NcsUuid interfaceId{9, 9, 9, 9, {9}};
  // Zero-filled first, since broker entries compare their addresses byte by byte.
  RpcSocketAddress address{};
  address.family = kFamilyIp;
  address.port = 1918;
  address.netaddr[0] = 127;
  address.netaddr[3] = 1;
  broker_entry entry{};
  uint32_t st = 1;
  lb__register(&object, &uuid__nil, &interfaceId, lb_flags::kLocalOnly, "first", &address,
               kSocketAddressLength, &entry, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_STREQ(entry.annotation, "first");
  EXPECT_EQ(entry.saddrLength, kSocketAddressLength);
  EXPECT_EQ(entry.saddr.port, 1918);
  // Same object, interface and address as before, with other flags and another annotation: this
  // must replace the first entry, not add one.
  lb__register(&object, &uuid__nil, &interfaceId, 0, "second", &address, kSocketAddressLength,
               &entry, &st);
  ASSERT_EQ(st, 0u);
  auto entries = lbEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].annotation, "second");
  // 64 characters is one more than the 63 that fit an annotation besides its NUL.
  std::string tooLong(64, 'a');
  lb__register(&object, &uuid__nil, &interfaceId, 0, tooLong.c_str(), &address,
               kSocketAddressLength, &entry, &st);
  EXPECT_EQ(st, rpc_status::kStringTooLong);
  // The entry still identifies the second registration; the refused one did not disturb it.
  lb__unregister(&entry, &st);
  EXPECT_EQ(st, 0u);
  // The first call removed the only match, so the same entry is now unknown.
  lb__unregister(&entry, &st);
  EXPECT_EQ(st, rpc_status::kBrokerNotFound);
  EXPECT_TRUE(lbEntries().empty());
}

}  // namespace
