/*
 * Encodes and decodes tagged big-endian fields in raw buffers, and wraps the two directions in a
 * builder and a reader. For a single field the builder makes room, formats at its used end and
 * advances by the count returned, while the formatter rewrites the length word. The reader
 * compares that word with the received size once, then moves a cursor field by field until the end
 * or the first malformed field. Both directions ask integerWidth whether a value is converted as
 * an integer or copied as bytes.
 */
#include "platform/agentutil/dch_codec.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

void putBigEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void putBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint16_t getBigEndian16(const uint8_t* in) {
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t getBigEndian32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Width of an integer value carried by (tag, length, type letter); 0 when the value is raw bytes.
uint32_t integerWidth(uint16_t tag, uint32_t length, char typeLetter) {
  // A type letter overrides the tag: four bytes under DCH_status are an integer without a letter,
  // but raw bytes with 'X'.
  if (typeLetter != 0) {
    if (dchIsIntegerType(typeLetter) && (length == 2 || length == 4)) return length;
    return 0;
  }
  uint32_t width = dch::numericWidth(tag);
  // Any other length under a numeric tag means raw bytes, so an 11-byte text under DCH_status is
  // copied unchanged.
  if (width != 0 && (length == 0 || length == width)) return width;
  return 0;
}

}  // namespace

bool dchIsIntegerType(char typeLetter) {
  // The cast is needed because toupper is undefined for a negative char.
  switch (std::toupper(static_cast<unsigned char>(typeLetter))) {
    case 'A':
    case 'C':
    case 'G':
    case 'S':
      return true;
    default:
      return false;
  }
}

uint32_t ZOX0_FormatDataField(uint8_t* message, size_t capacity, uint8_t* cursor, uint16_t tag,
                              const void* value, uint32_t length, char typeLetter) {
  // A cursor exactly at the end of the buffer passes here and is refused by the room check below.
  if (message == nullptr || cursor == nullptr || cursor < message + kDchLengthWordSize ||
      cursor > message + capacity) {
    return 0;
  }
  uint32_t width = integerWidth(tag, length, typeLetter);
  uint32_t valueLength = length;
  if (width != 0) {
    valueLength = width;
  } else if (length == 0 && value != nullptr) {
    // This path needs zero-terminated text. A value with embedded zeros, or without a terminator,
    // must come with its length.
    valueLength = static_cast<uint32_t>(std::strlen(static_cast<const char*>(value)));
  }
  // A null value with length 0 is refused for a numeric tag, whose width is then not 0, but writes
  // an empty field for other tags.
  if (valueLength != 0 && value == nullptr) return 0;

  size_t offset = static_cast<size_t>(cursor - message);
  size_t room = capacity - offset;
  // The header is subtracted from the room instead of added to valueLength, because that 32-bit
  // sum could wrap. With capacity 20 and offset 4 the room is 16: a 10-byte value fits, an 11-byte
  // one does not.
  if (room < kDchFieldHeaderSize || room - kDchFieldHeaderSize < valueLength) return 0;
  size_t total = offset + kDchFieldHeaderSize + valueLength;
  if (total > UINT32_MAX) return 0;

  // Every refusal lies above this point, which is what leaves the buffer unchanged on a return of
  // 0.
  putBigEndian16(cursor, tag);
  putBigEndian32(cursor + 2, valueLength);
  uint8_t* out = cursor + kDchFieldHeaderSize;
  if (width == 2) {
    int16_t number;
    // memcpy because `value` need not be aligned for an integer.
    std::memcpy(&number, value, sizeof number);
    putBigEndian16(out, static_cast<uint16_t>(number));
  } else if (width == 4) {
    int32_t number;
    std::memcpy(&number, value, sizeof number);
    putBigEndian32(out, static_cast<uint32_t>(number));
  } else if (valueLength != 0) {
    std::memcpy(out, value, valueLength);
  }
  // The total ends at this field, so formatting at an earlier cursor drops the fields after it
  // from the message.
  dchSetMessageLength(message, static_cast<uint32_t>(total));
  return kDchFieldHeaderSize + valueLength;
}

int ZOX0_ExtractDataField(const uint8_t** cursor, const uint8_t* end, DchField* field,
                          char typeLetter) {
  if (cursor == nullptr || *cursor == nullptr || end == nullptr || field == nullptr) return -1;
  const uint8_t* at = *cursor;
  if (at >= end) return 0;
  size_t available = static_cast<size_t>(end - at);
  if (available < kDchFieldHeaderSize) return -1;
  uint16_t tag = getBigEndian16(at);
  uint32_t length = getBigEndian32(at + 2);
  // At least 6 bytes are available here, so the subtraction cannot wrap, and even a length of
  // 0xFFFFFFFF compares correctly.
  if (tag == 0 || length > available - kDchFieldHeaderSize) return -1;

  // Nothing is stored before the checks pass: a return of 0 or -1 leaves the caller's field as it
  // was.
  field->tag = tag;
  field->length = length;
  field->value = at + kDchFieldHeaderSize;
  // On the wire a value's width is its length: an empty numeric field is an empty field, not an
  // integer (length 0 means "take the width from the tag" only when writing).
  uint32_t width = length == 0 ? 0 : integerWidth(tag, length, typeLetter);
  if (width == 2) {
    int16_t number = static_cast<int16_t>(getBigEndian16(field->value));
    std::memcpy(field->scratch, &number, sizeof number);
    // The field now points into itself. A copy of this DchField would still point at the scratch
    // bytes of the original.
    field->value = field->scratch;
  } else if (width == 4) {
    int32_t number = static_cast<int32_t>(getBigEndian32(field->value));
    std::memcpy(field->scratch, &number, sizeof number);
    field->value = field->scratch;
  }
  *cursor = at + kDchFieldHeaderSize + length;
  return tag;
}

// Reads the bytes as host order, which holds only if extraction converted them; a DCH_value
// therefore needs its integer type letter at extraction. A 2-byte value is sign-extended, so
// 0xFFFE gives -2.
int32_t DchField::asInt32() const {
  if (value == nullptr) return 0;
  if (length == 4) {
    int32_t number;
    std::memcpy(&number, value, sizeof number);
    return number;
  }
  if (length == 2) return asInt16();
  return 0;
}

// A 4-byte field gives 0 here, not its lower half.
int16_t DchField::asInt16() const {
  if (value == nullptr || length != 2) return 0;
  int16_t number;
  std::memcpy(&number, value, sizeof number);
  return number;
}

std::string DchField::text(size_t limit) const {
  if (value == nullptr) return {};
  size_t n = length < limit ? length : limit;
  const char* begin = reinterpret_cast<const char*>(value);
  const void* zero = std::memchr(begin, '\0', n);
  if (zero != nullptr) n = static_cast<size_t>(static_cast<const char*>(zero) - begin);
  return std::string(begin, n);
}

uint32_t dchMessageLength(const uint8_t* message, size_t available) {
  if (message == nullptr || available < kDchLengthWordSize) return 0;
  return getBigEndian32(message);
}

void dchSetMessageLength(uint8_t* message, uint32_t total) { putBigEndian32(message, total); }

// Checks sizes only; whether the first field really is a request type is left to dchRequestType.
bool dchMessageIsWhole(const uint8_t* message, size_t received) {
  return received >= dch::kFirstFieldOffset && dchMessageLength(message, received) == received;
}

int32_t dchRequestType(const uint8_t* message, size_t received) {
  if (message == nullptr || received < dch::kFirstFieldOffset) return -1;
  const uint8_t* cursor = message + dch::kRequestTypeOffset;
  DchField field;
  int tag = ZOX0_ExtractDataField(&cursor, message + received, &field);
  if (tag != dch::DCH_requestType || field.length != 2) return -1;
  // Going through uint16_t prevents sign extension: a type of 0xFFFF returns 65535 and cannot be
  // confused with the -1 for failure.
  return static_cast<uint16_t>(field.asInt16());
}

// ---- builder -------------------------------------------------------------------------------

namespace {

// The first buffer of a growing message: most requests fit.
constexpr size_t kGrowingStartSize = 256;

}  // namespace

// A capacity below 4 is raised to 4, so the length word always has its place and a new builder
// already holds a valid message without fields.
DchMessageBuilder::DchMessageBuilder(size_t capacity, Storage storage)
    : capacity_(capacity < kDchLengthWordSize ? kDchLengthWordSize : capacity),
      used_(kDchLengthWordSize) {
  // Sized in the body because buffer_ is declared before capacity_ and would be initialised ahead
  // of it.
  buffer_.resize(storage == Storage::kFixed ? capacity_ : std::min(capacity_, kGrowingStartSize));
  dchSetMessageLength(buffer_.data(), kDchLengthWordSize);
}

DchMessageBuilder DchMessageBuilder::request(uint16_t requestType, size_t capacity,
                                             Storage storage) {
  DchMessageBuilder builder(capacity, storage);
  // With a capacity below 12 this add fails, and the builder is returned with failed() set.
  builder.addInt16(dch::DCH_requestType, static_cast<int16_t>(requestType));
  return builder;
}

bool DchMessageBuilder::reserve(size_t more) {
  // used_ stays at or below capacity_, so the subtraction cannot wrap.
  if (more > capacity_ - used_) return false;
  size_t need = used_ + more;
  if (need > buffer_.size()) {
    // At least doubles, so that many small adds cause few reallocations. A resize can move the
    // buffer, which invalidates pointers taken earlier from data().
    buffer_.resize(std::min(capacity_, std::max(need, buffer_.size() * 2)));
  }
  return true;
}

bool DchMessageBuilder::append(uint16_t tag, const void* value, uint32_t length,
                               char typeLetter) {
  // Every caller gives the value's length (an integer's is its width): that is what it takes.
  uint32_t n = 0;
  if (reserve(kDchFieldHeaderSize + static_cast<size_t>(length))) {
    // The buffer's address is taken after reserve(), which may have moved it.
    n = ZOX0_FormatDataField(buffer_.data(), buffer_.size(), buffer_.data() + used_, tag, value,
                             length, typeLetter);
  }
  used_ += n;
  // A written field is at least 6 bytes, so 0 can only mean refusal. Nothing clears failed_ again.
  if (n == 0) failed_ = true;
  return n != 0;
}

bool DchMessageBuilder::addEncodedFields(const uint8_t* fields, size_t length) {
  if ((length != 0 && fields == nullptr) || !reserve(length) ||
      used_ + length > UINT32_MAX) {
    failed_ = true;
    return false;
  }
  if (length != 0) std::memcpy(buffer_.data() + used_, fields, length);
  used_ += length;
  // These fields bypass the formatter, so the length word has to be updated here.
  dchSetMessageLength(buffer_.data(), static_cast<uint32_t>(used_));
  return true;
}

bool DchMessageBuilder::addInt16(uint16_t tag, int16_t value) {
  // When the tag does not imply this width, the letter 'S' forces integer encoding; without it the
  // bytes would go out in host order.
  return append(tag, &value, 2, dch::numericWidth(tag) == 2 ? 0 : 'S');
}

bool DchMessageBuilder::addInt32(uint16_t tag, int32_t value) {
  return append(tag, &value, 4, dch::numericWidth(tag) == 4 ? 0 : 'A');
}

// The letter 'X' marks the value as bytes, so a 4-character text under DCH_status is not converted
// as an integer.
bool DchMessageBuilder::addText(uint16_t tag, std::string_view text) {
  if (text.size() > UINT32_MAX) return false;
  // An empty text is written with an explicit empty value: length 0 means "up to the zero", and
  // an empty view may point into a longer text (or nowhere).
  return append(tag, text.empty() ? "" : text.data(), static_cast<uint32_t>(text.size()), 'X');
}

bool DchMessageBuilder::addValue(uint16_t tag, const void* value, uint32_t length,
                                 char typeLetter) {
  // A raw value of length 0 is an empty field, written through the text path.
  if (length == 0) return addText(tag, std::string_view());
  // Without a letter the value counts as raw bytes even under a numeric tag, unlike a direct call
  // of the formatter.
  return append(tag, value, length, typeLetter != 0 ? typeLetter : 'X');
}

// ---- reader --------------------------------------------------------------------------------

DchMessageReader::DchMessageReader(const uint8_t* message, size_t received, size_t offset) {
  // The length word must agree with what arrived: a message that claims more or less than its
  // bytes is not read at all.
  if (message == nullptr || received < kDchLengthWordSize ||
      dchMessageLength(message, received) != received) {
    malformed_ = true;
    received = 0;
    offset = 0;
  }
  // An offset beyond the message means no fields, not an error: a bare 4-byte message read from
  // offset 12 gives 0 at once.
  if (offset > received) offset = received;
  cursor_ = message + offset;
  end_ = message + received;
}

int DchMessageReader::next(DchField* field, char typeLetter) {
  if (malformed_) return -1;
  int tag = ZOX0_ExtractDataField(&cursor_, end_, field, typeLetter);
  // Latches the failure, because the cursor stays on the bad field and nothing after it can be
  // located.
  if (tag < 0) malformed_ = true;
  return tag;
}

int DchMessageReader::peekTag() const {
  if (malformed_) return -1;
  // Works on a copy of the cursor, so next() still sees the field. A malformed field found here is
  // not latched; next() does that when it reaches it.
  const uint8_t* probe = cursor_;
  DchField field;
  return ZOX0_ExtractDataField(&probe, end_, &field);
}
