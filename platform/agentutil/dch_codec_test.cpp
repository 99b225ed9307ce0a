/*
 * Tests the codec at two levels: single fields through the format and extract functions, and whole
 * messages through the builder and reader. Literal byte sequences fix the wire layout, round trips
 * show that both directions agree, and full buffers or damaged messages must be refused without
 * side effects. Messages from a plain builder are read from offset 4, just behind the length word,
 * while the reader's default of 12 also skips a request type.
 */
#include "platform/agentutil/dch_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace dch;

TEST(DchCodec, RequestTypeFieldIsEightBytesSoHandlersStartAtTwelve) {
  auto message = DchMessageBuilder::request(dp_online, 64);
  ASSERT_EQ(message.size(), 12u);
  // Bytes 4-5 are the tag 0x0010, bytes 6-9 the value length 2 and bytes 10-11 the type 0x1015,
  // which makes 4 + 2 + 4 + 2 = 12.
  const std::vector<uint8_t> expected = {0, 0, 0, 12, 0x00, 0x10, 0, 0, 0, 2, 0x10, 0x15};
  EXPECT_EQ(message.bytes(), expected);
  EXPECT_EQ(dchRequestType(message.data(), message.size()), dp_online);
}

TEST(DchCodec, WireLayoutIsBigEndian) {
  DchMessageBuilder message(64);
  ASSERT_TRUE(message.addInt32(DCH_handle, 0x01020304));
  ASSERT_TRUE(message.addText(DCH_applName, "ABC"));
  // The total is 4 for the length word, 6 + 4 for the handle and 6 + 3 for the name: 23.
  const std::vector<uint8_t> expected = {0, 0, 0, 23,                                   // length
                                         0x00, 0x80, 0, 0, 0, 4, 1, 2, 3, 4,             // handle
                                         0x00, 0x20, 0, 0, 0, 3, 'A', 'B', 'C'};         // name
  EXPECT_EQ(message.bytes(), expected);
}

// Every kind of field written with ZOX0_FormatDataField comes back with ZOX0_ExtractDataField.
TEST(DchCodec, RoundTripsEveryKindOfField) {
  // The formatter copies 2 or 4 bytes straight from these variables, so each must have exactly the
  // width that its tag or explicit length calls for.
  const int16_t requestType = static_cast<int16_t>(dc_waitOnData);
  const int16_t control = 0xDD;
  const int32_t status = -1;
  const uint32_t handle = 0xFFFFFFF0u;
  const int32_t ttl = 300;
  const int16_t shortValue = -2;
  const int32_t longValue = -123456;
  const char text[] = "HELLO_WORLD";
  const char infoText[] = "a\0b;c";  // explicit length keeps the embedded zero
  // Three bytes for the euro sign and four for the rest, 7 in all. The space also ends the last
  // hex escape.
  const char unicode[] = "\xE2\x82\xAC uro";
  struct Case {
    const char* name;
    uint16_t tag;
    const void* value;
    uint32_t length;  // as passed to the writer
    char type;
    // The value length expected in the field header. It differs from `length` where 0 was passed:
    // the request type goes in with 0 and is stored with 2.
    uint32_t wireLength;
    int32_t expectInt;  // checked when the value is an integer
    bool integer;
  } cases[] = {
      {"request type", DCH_requestType, &requestType, 0, 0, 2, requestType, true},
      {"control field", DCH_controlField, &control, 0, 0, 2, control, true},
      {"status negative", DCH_status, &status, 0, 0, 4, -1, true},
      {"handle high bit", DCH_handle, &handle, 0, 0, 4, static_cast<int32_t>(handle), true},
      {"ttl explicit width", DCH_TTL, &ttl, 4, 0, 4, 300, true},
      {"text to its zero", DCH_applName, text, 0, 0, sizeof text - 1, 0, false},
      {"explicit length text", DCH_infoText, infoText, 5, 0, 5, 0, false},
      {"utf-8 text", DCH_attrName, unicode, 0, 0, sizeof unicode - 1, 0, false},
      {"2-byte value of a switch", DCH_value, &shortValue, 2, 'S', 2, -2, true},
      {"4-byte value of a gauge, lower-case", DCH_value, &longValue, 4, 'g', 4, -123456, true},
      {"display value stays bytes", DCH_value, text, 5, 'D', 5, 0, false},
      {"status carrying text keeps its bytes", DCH_status, text, 11, 0, 11, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[128] = {};
    // Starts at byte 4 because the formatter refuses a cursor inside the length word.
    uint32_t written = ZOX0_FormatDataField(buffer, sizeof buffer, buffer + 4, c.tag, c.value,
                                            c.length, c.type);
    ASSERT_EQ(written, kDchFieldHeaderSize + c.wireLength);
    // The length word counts itself: a status field of 6 + 4 bytes gives a total of 14.
    EXPECT_EQ(dchMessageLength(buffer, sizeof buffer), 4 + written);

    const uint8_t* cursor = buffer + 4;
    DchField field;
    // The type letter is not stored in the message, so the reading side must be given the same one
    // to convert a DCH_value back.
    ASSERT_EQ(ZOX0_ExtractDataField(&cursor, buffer + 4 + written, &field, c.type), c.tag);
    EXPECT_EQ(cursor, buffer + 4 + written);
    ASSERT_EQ(field.length, c.wireLength);
    if (c.integer) {
      EXPECT_EQ(field.asInt32(), c.expectInt);
    } else {
      EXPECT_EQ(std::memcmp(field.value, c.value, c.wireLength), 0);
    }
    // A cursor exactly at the end must give 0, the normal end, and not -1.
    const uint8_t* done = cursor;
    EXPECT_EQ(ZOX0_ExtractDataField(&done, buffer + 4 + written, &field), 0);
  }
}

TEST(DchCodec, TextIsCutAtItsLimitAndAtAZero) {
  DchMessageBuilder message(512);
  // Longer than kHelpTextMax. All 300 bytes travel in the message; only text() cuts them, to 245.
  std::string help(300, 'h');
  ASSERT_TRUE(message.addText(DCH_helpText, help));
  // The explicit length carries all five bytes, the zero included. The cut to "ab" happens in
  // text(), not in the builder.
  ASSERT_TRUE(message.addValue(DCH_sourceName, "ab\0cd", 5));
  DchMessageReader reader(message.data(), message.size(), 4);
  DchField field;
  ASSERT_EQ(reader.next(&field), DCH_helpText);
  EXPECT_EQ(field.text(kHelpTextMax), std::string(245, 'h'));
  ASSERT_EQ(reader.next(&field), DCH_sourceName);
  EXPECT_EQ(field.text(kSourceNameMax), "ab");
  EXPECT_EQ(reader.next(&field), 0);
}

// Length 0 normally makes the writer take the width of a numeric tag and read an integer from the
// value. addText avoids this with a non-integer type letter, so the formatter measures the empty
// string and writes only a header.
TEST(DchCodec, EmptyTextIsAnEmptyField) {
  DchMessageBuilder message(64);
  ASSERT_TRUE(message.addText(DCH_status, ""));  // numeric tag, empty text: no integer read
  ASSERT_TRUE(message.addText(DCH_hostInfo, ""));
  DchMessageReader reader(message.data(), message.size(), 4);
  DchField field;
  ASSERT_EQ(reader.next(&field), DCH_status);
  EXPECT_EQ(field.length, 0u);
  ASSERT_EQ(reader.next(&field), DCH_hostInfo);
  EXPECT_EQ(field.text(16), "");
}

TEST(DchCodec, AnEmptyNumericFieldIsReadAsEmpty) {
  // status with a zero value length: nothing may be read behind the header.
  const uint8_t bytes[] = {0, 0, 0, 10, 0x00, 0x11, 0, 0, 0, 0};
  // A heap block of exactly 10 bytes, so that a read of four value bytes behind the header would
  // leave the allocation and show under a memory checker.
  auto exact = std::make_unique<uint8_t[]>(sizeof bytes);
  std::memcpy(exact.get(), bytes, sizeof bytes);
  DchMessageReader reader(exact.get(), sizeof bytes, 4);
  DchField field;
  ASSERT_EQ(reader.next(&field), DCH_status);
  EXPECT_EQ(field.length, 0u);
  EXPECT_EQ(field.asInt32(), 0);
  EXPECT_EQ(reader.next(&field), 0);
}

TEST(DchCodec, UnknownTagsAreReadAndCanBeSkipped) {
  DchMessageBuilder message = DchMessageBuilder::request(dp_offline, 64);
  // The reader needs only the length to step over this field, 6 + 6 bytes, and so reaches the
  // handle behind it.
  ASSERT_TRUE(message.addText(0x7777, "future"));
  ASSERT_TRUE(message.addInt32(DCH_handle, 9));
  DchMessageReader reader(message.data(), message.size());
  DchField field;
  ASSERT_EQ(reader.next(&field), 0x7777);
  ASSERT_EQ(reader.next(&field), DCH_handle);
  EXPECT_EQ(field.asUInt32(), 9u);
}

TEST(DchCodec, WriterRefusesAFieldThatDoesNotFitAndLeavesTheMessage) {
  // Exactly full: a 4-byte length word and one 6+10 byte field in 20 bytes.
  DchMessageBuilder message(20);
  ASSERT_TRUE(message.addText(DCH_applName, "0123456789"));
  EXPECT_EQ(message.size(), 20u);
  auto before = message.bytes();
  // No room is left, so reserve() refuses both fields before the formatter touches the buffer.
  EXPECT_FALSE(message.addText(DCH_attrGroup, "X"));
  EXPECT_FALSE(message.addInt16(DCH_controlField, 1));
  EXPECT_EQ(message.bytes(), before);
  EXPECT_EQ(dchMessageLength(message.data(), message.size()), 20u);
}

// A request's buffer grows as fields come: it writes the bytes a fixed buffer would and stops at
// its capacity just as a fixed one does.
TEST(DchCodec, GrowingBuilderWritesTheSameBytesUpToItsCapacity) {
  const std::string big(1000, 'x');  // beyond a growing builder's first buffer
  // Takes the builder by reference so that both storage kinds receive the same calls in the same
  // order.
  auto fill = [&big](DchMessageBuilder& message) {
    EXPECT_TRUE(message.addInt32(DCH_handle, 7));
    EXPECT_TRUE(message.addText(DCH_applName, big));
    EXPECT_TRUE(message.addInt16(DCH_controlField, 0x10));
  };
  auto fixed = DchMessageBuilder::request(dp_data, 1100);
  auto growing = DchMessageBuilder::request(dp_data, 1100, DchMessageBuilder::Storage::kGrowing);
  fill(fixed);
  // The buffer starts at 256 bytes. The big text needs 22 + 1006 = 1028, more than twice 256, so
  // it grows to 1028; the control field then asks for double that and is held to the capacity of
  // 1100.
  fill(growing);
  // bytes() returns only the used part, so spare room in either buffer plays no role.
  EXPECT_EQ(growing.bytes(), fixed.bytes());
  EXPECT_FALSE(growing.failed());
  // 12 + 10 + 1006 + 8 = 1036 bytes used: a field of 6 + 60 does not fit, one of 6 + 58 just does.
  auto before = growing.bytes();
  EXPECT_FALSE(growing.addText(DCH_attrGroup, std::string(60, 'y')));
  EXPECT_EQ(growing.bytes(), before);
  EXPECT_TRUE(growing.failed());
  // An earlier failure does not block later adds: this one succeeds, and failed() keeps reporting
  // the field that was lost.
  EXPECT_TRUE(growing.addText(DCH_attrGroup, std::string(58, 'y')));
  EXPECT_EQ(growing.size(), 1100u);
  EXPECT_EQ(dchMessageLength(growing.data(), growing.size()), 1100u);
}

TEST(DchCodec, EncodedFieldsAreAppendedAsTheyAre) {
  DchMessageBuilder row(64);
  ASSERT_TRUE(row.addText(DCH_attrName, "N"));
  ASSERT_TRUE(row.addValue(DCH_attrValue, "v", 1));
  const std::vector<uint8_t> fields = row.fields();
  // Two fields of 6 + 1 bytes. fields() leaves out the row's own length word, which would
  // otherwise land in the middle of the message and be read as a field header.
  ASSERT_EQ(fields.size(), 14u);
  auto message = DchMessageBuilder::request(dp_data, 40, DchMessageBuilder::Storage::kGrowing);
  ASSERT_TRUE(message.addEncodedFields(fields.data(), fields.size()));
  // 12 bytes of request and 14 of row. The length word must have followed as well, or the reader
  // below would reject the message.
  EXPECT_EQ(message.size(), 26u);
  DchMessageReader reader(message.data(), message.size());
  DchField field;
  ASSERT_EQ(reader.next(&field), DCH_attrName);
  ASSERT_EQ(reader.next(&field), DCH_attrValue);
  EXPECT_EQ(field.text(8), "v");
  EXPECT_EQ(reader.next(&field), 0);

  // 14 more would make 40, 15 do not fit: refused, the message as it was.
  auto before = message.bytes();
  // The zeros would not form valid fields, but that plays no part: the size is refused before
  // anything is copied.
  const std::vector<uint8_t> tooMany(15, 0);
  EXPECT_FALSE(message.addEncodedFields(tooMany.data(), tooMany.size()));
  EXPECT_EQ(message.bytes(), before);
  EXPECT_TRUE(message.failed());
}

TEST(DchCodec, WriterRejectsUnusableArguments) {
  // The message is the first 32 bytes of a larger array, so a cursor past its end stays a valid
  // pointer.
  uint8_t storage[40] = {};
  uint8_t* buffer = storage;
  EXPECT_EQ(ZOX0_FormatDataField(nullptr, 32, buffer, DCH_status, "x", 1), 0u);
  EXPECT_EQ(ZOX0_FormatDataField(buffer, 32, buffer + 2, DCH_status, "x", 1), 0u);  // in the length word
  EXPECT_EQ(ZOX0_FormatDataField(buffer, 32, buffer + 33, DCH_status, "x", 1), 0u);  // past the end
  // A null value with an explicit length has nothing to copy, so it is refused although the cursor
  // and the room are fine.
  EXPECT_EQ(ZOX0_FormatDataField(buffer, 32, buffer + 4, DCH_applName, nullptr, 3), 0u);
}

// Each malformed input is rejected; the buffer is allocated to exactly its size, so ASan reports
// any read past the end.
TEST(DchCodec, MalformedInputsAreRejectedWithoutReadingPastTheEnd) {
  auto valid = DchMessageBuilder::request(dp_online, 64);
  valid.addText(DCH_applName, "APPL");
  const std::vector<uint8_t> good = valid.bytes();  // 12 + 6 + 4 = 22 bytes

  // Takes the bytes by value, so `good` stays intact for the cases that follow.
  auto withLength = [](std::vector<uint8_t> bytes, uint32_t length) {
    dchSetMessageLength(bytes.data(), length);
    return bytes;
  };
  // Sets the length word to the shortened size, so the reader accepts the message and meets the
  // broken field itself. Cut to 15 bytes, 3 of the 6 header bytes remain; cut to 20, 2 of the 4
  // value bytes.
  auto truncated = [&](size_t n) {
    std::vector<uint8_t> bytes(good.begin(), good.begin() + n);
    return withLength(bytes, static_cast<uint32_t>(n));
  };
  std::vector<uint8_t> valueLengthPastEnd = good;
  valueLengthPastEnd[14] = 0x7F;  // value length of the name field: 0x7F000004
  std::vector<uint8_t> hugeLength = good;
  // With 32-bit arithmetic 0xFFFFFFFF + 6 wraps to 5, which would seem to fit into the 10 bytes
  // left. The case fails if the bounds check adds instead of subtracting.
  hugeLength[14] = 0xFF, hugeLength[15] = 0xFF, hugeLength[16] = 0xFF, hugeLength[17] = 0xFF;
  std::vector<uint8_t> zeroTag = good;
  // Only the tag changes; the lengths stay right, so nothing but the rule against tag 0 can reject
  // this message.
  zeroTag[12] = 0, zeroTag[13] = 0;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"zero-length message", {}},
      {"length word shorter than itself", withLength({0, 0, 0, 0}, 3)},
      {"truncated field header", truncated(15)},
      {"truncated field value", truncated(20)},
      {"value length past the end", valueLengthPastEnd},
      {"value length of 4 GiB", hugeLength},
      {"total length larger than the bytes", withLength(good, 23)},
      {"total length smaller than the bytes", withLength(good, 21)},
      {"total length of 2^31", withLength(good, 0x80000000u)},
      {"tag zero", zeroTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exact = std::make_unique<uint8_t[]>(c.bytes.size() + 1);  // +1: never a zero-size array
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    // From offset 4 the intact request type is read first, so the cases with a bad second field
    // also show that good fields before it are still delivered.
    DchMessageReader reader(exact.get(), c.bytes.size(), 4);
    DchField field;
    int tag;
    // The loop ends because each field read moves the cursor by at least its 6-byte header.
    while ((tag = reader.next(&field)) > 0) {
      // A converted integer lives in the field's own scratch bytes, so the bounds only apply to
      // values that point into the message.
      if (field.value != field.scratch) {
        ASSERT_LE(field.value + field.length, exact.get() + c.bytes.size());
      }
    }
    // Ending with -1 and not 0 shows that the damage was reported and not taken for the normal
    // end.
    EXPECT_EQ(tag, -1);
    EXPECT_TRUE(reader.malformed());
  }
}

TEST(DchCodec, RequestTypeMustBeTheFirstField) {
  DchMessageBuilder notARequest(64);
  notARequest.addText(DCH_applName, "APPLX");
  // The field is present and well formed, but dchRequestType looks only at byte 4, where the name
  // stands.
  notARequest.addInt16(DCH_requestType, dp_online);
  EXPECT_EQ(dchRequestType(notARequest.data(), notARequest.size()), -1);

  auto shortMessage = DchMessageBuilder::request(dp_data, 64);
  // One byte less than the 12 that the length word and the request type field take.
  EXPECT_EQ(dchRequestType(shortMessage.data(), 11), -1);
}

TEST(DchCodec, ReaderStopsForGoodAfterAMalformedField) {
  auto message = DchMessageBuilder::request(dp_data, 64);
  message.addInt32(DCH_handle, 1);
  std::vector<uint8_t> bytes = message.bytes();
  bytes.push_back(0);  // one stray byte: a field header cannot fit
  // Keeps the length word in step with the added byte, 23 in all; otherwise the constructor would
  // reject the message and the handle could not be read first.
  dchSetMessageLength(bytes.data(), static_cast<uint32_t>(bytes.size()));
  DchMessageReader reader(bytes.data(), bytes.size());
  DchField field;
  EXPECT_EQ(reader.next(&field), DCH_handle);
  // Peeking meets the same stray byte but consumes nothing, so the next() below finds it again and
  // latches the failure.
  EXPECT_EQ(reader.peekTag(), -1);
  EXPECT_EQ(reader.next(&field), -1);
  EXPECT_EQ(reader.next(&field), -1);
}

}  // namespace
