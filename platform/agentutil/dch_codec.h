// The DCH field codec of the agent utility library.
//
// Wire layout (fixed: other programs speak it):
//   bytes 0-3   total length of the message, these 4 bytes included, unsigned 32-bit big-endian
//   then fields, each:  tag (16-bit big-endian) | value length L (32-bit big-endian) | L value bytes
// Integers are big-endian on the wire and handed to callers in host order. An encoded
// DCH_requestType field is therefore exactly 8 bytes and a request's own fields start at byte 12.
// Unknown tags are read like any other field (callers skip what they do not expect).
//
// Integer fields: a numeric tag (dch::numericWidth) whose length is 0 or its width, and a
// DCH_value/DCH_attrValue written or read with an integer type letter (A, C, G, S, either case)
// whose length is 2 or 4. Every other value is copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dchshared/dch_protocol.h"

// Bytes that the field header takes before the value.
constexpr uint32_t kDchFieldHeaderSize = 6;
// Bytes of the length word at the start of a message.
constexpr uint32_t kDchLengthWordSize = 4;

// True for the type letters whose values are integers on the wire (A, C, G, S, either case).
bool dchIsIntegerType(char typeLetter);

// Appends one field at `cursor` inside the buffer [message, message + capacity) and stores the
// total length (cursor + field - message) in bytes 0-3. `length` 0 takes the width from the tag:
// text up to its terminating zero, 2 or 4 bytes for numeric tags (value then points to a host-order
// int16_t/int32_t). Returns the number of bytes written, to be added to the cursor by the caller;
// 0 when the field does not fit or the arguments are unusable (the buffer is then left unchanged).
uint32_t ZOX0_FormatDataField(uint8_t* message, size_t capacity, uint8_t* cursor, uint16_t tag,
                              const void* value, uint32_t length, char typeLetter = 0);

// One field as read from a message.
struct DchField {
  uint16_t tag = 0;
  // Points into the message for texts and raw values (not zero-terminated), or into `scratch`
  // for integers converted to host order: valid while both the message and this object live.
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  uint8_t scratch[4] = {};

  // Integer value in host order (0 when the field is not 2 or 4 bytes wide).
  int32_t asInt32() const;
  int16_t asInt16() const;
  uint32_t asUInt32() const { return static_cast<uint32_t>(asInt32()); }
  // The text as a reader with a buffer of `limit` + 1 zeroed bytes sees it: at most `limit`
  // bytes, ending at the first zero byte.
  std::string text(size_t limit) const;
  // The value's bytes as they are.
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(value), length};
  }
};

// Reads the field at `*cursor`, where `end` is one past the last byte of the message, and moves
// the cursor past it. Returns the field's tag (above 0); 0 when no field is left (cursor at end);
// -1 when the field is malformed: a header or value running past `end`, or a tag of 0. Never
// reads at or past `end`. On -1 the cursor is left where it was.
int ZOX0_ExtractDataField(const uint8_t** cursor, const uint8_t* end, DchField* field,
                          char typeLetter = 0);

// Total length from bytes 0-3 (0 when fewer than 4 bytes are given).
uint32_t dchMessageLength(const uint8_t* message, size_t available);
// Stores `total` in bytes 0-3.
void dchSetMessageLength(uint8_t* message, uint32_t total);
// True when the length word equals `received` and the message can hold a request type field.
bool dchMessageIsWhole(const uint8_t* message, size_t received);
// Request type of a request (the 8-byte field at byte 4); -1 when the message does not start
// with a well-formed DCH_requestType field inside `received` bytes.
int32_t dchRequestType(const uint8_t* message, size_t received);

// Builds a message of at most `capacity` bytes. A field that does not fit makes the add fail and
// leaves the message as it was. The server's messages are built in buffers of fixed size (their
// sizes are part of its behaviour); a client's requests have no fixed size and take a buffer that
// grows as fields are added, up to the capacity.
class DchMessageBuilder {
 public:
  enum class Storage {
    kFixed,    // the whole capacity at once
    kGrowing,  // grown as fields are added
  };
  explicit DchMessageBuilder(size_t capacity, Storage storage = Storage::kFixed);
  // Starts a request: the length word and DCH_requestType.
  static DchMessageBuilder request(uint16_t requestType, size_t capacity,
                                   Storage storage = Storage::kFixed);

  bool addInt16(uint16_t tag, int16_t value);
  bool addInt32(uint16_t tag, int32_t value);
  bool addText(uint16_t tag, std::string_view text);
  // Raw bytes, or an integer of width 2/4 in host order when `typeLetter` is an integer type.
  bool addValue(uint16_t tag, const void* value, uint32_t length, char typeLetter = 0);
  // Fields encoded elsewhere (a provider's row), appended as they are: the caller vouches that
  // they are whole fields.
  bool addEncodedFields(const uint8_t* fields, size_t length);

  // True once an add has failed: the message lacks a field its builder wanted in it.
  bool failed() const { return failed_; }
  const uint8_t* data() const { return buffer_.data(); }
  uint8_t* data() { return buffer_.data(); }
  size_t size() const { return used_; }
  size_t capacity() const { return capacity_; }
  std::vector<uint8_t> bytes() const { return {buffer_.begin(), buffer_.begin() + used_}; }
  // The fields only, without the length word.
  std::vector<uint8_t> fields() const {
    return {buffer_.begin() + kDchLengthWordSize, buffer_.begin() + used_};
  }

 private:
  // Writes one field at the end of the message; false (message unchanged) when it does not fit.
  bool append(uint16_t tag, const void* value, uint32_t length, char typeLetter);
  // Makes room for `more` bytes after the message, within the capacity; false when it cannot.
  bool reserve(size_t more);

  std::vector<uint8_t> buffer_;
  size_t capacity_;
  size_t used_;
  bool failed_ = false;
};

// Reads the fields of a message of `received` bytes in order, starting at `offset` (12 skips the
// request type). A message whose length word is not `received` is malformed from the start.
class DchMessageReader {
 public:
  DchMessageReader(const uint8_t* message, size_t received, size_t offset = dch::kFirstFieldOffset);
  // As ZOX0_ExtractDataField: tag, 0 at the end, -1 malformed (and every later call gives -1).
  int next(DchField* field, char typeLetter = 0);
  // Tag of the next field without consuming it (0 at the end, -1 malformed).
  int peekTag() const;
  bool atEnd() const { return cursor_ >= end_; }
  bool malformed() const { return malformed_; }

 private:
  const uint8_t* cursor_;
  const uint8_t* end_;
  bool malformed_ = false;
};
