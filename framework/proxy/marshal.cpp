#include "framework/proxy/marshal.h"

#include <cstring>

#include "framework/base/condition_codes.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace.h"

namespace {
size_t roundUp(size_t position, size_t boundary) { return (position + boundary - 1) / boundary * boundary; }
}  // namespace

// ---- writer

uint8_t* StubWriter::reserve(size_t length) {
  if (length > capacity_ || position_ > capacity_ - length) {
    LOQ1_TRACE(loq1::kError, "Error: stub data of %zu bytes exceed the bound of %zu", position_ + length, capacity_);
    HOP1__Raise(agx::kInvariantViolated);
  }
  uint8_t* at = data_ + position_;
  position_ += length;
  return at;
}

void StubWriter::align(size_t boundary) {
  size_t target = roundUp(position_, boundary);
  if (target == position_) return;
  std::memset(reserve(target - position_), 0, target - position_);
}

void StubWriter::u16(uint16_t value) {
  align(2);
  std::memcpy(reserve(2), &value, 2);
}

void StubWriter::u32(uint32_t value) {
  align(4);
  std::memcpy(reserve(4), &value, 4);
}

void StubWriter::bytes(const void* source, size_t length) {
  if (length == 0) return;
  std::memcpy(reserve(length), source, length);
}

void StubWriter::string(const char* text, size_t arraySize) {
  if (!text) text = "";
  size_t length = strnlen(text, arraySize);
  if (length + 1 > arraySize || length > 0xFFFF) {
    LOQ1_TRACE(loq1::kError, "Error: string of %zu characters or more for an array of %zu", length, arraySize);
    HOP1__Raise(rpc_status::kStringTooLong);
  }
  u16(static_cast<uint16_t>(length));
  bytes(text, length);
  *reserve(1) = 0;
}

// ---- reader

const uint8_t* StubReader::take(size_t length) {
  if (position_ > length_ || length > length_ - position_) {
    LOQ1_TRACE(loq1::kError, "Error: stub data of %zu bytes end before %zu more at %zu", length_, length, position_);
    HOP1__Raise(rpc_status::kInvalidBound);
  }
  const uint8_t* at = data_ + position_;
  position_ += length;
  return at;
}

void StubReader::align(size_t boundary) { position_ = roundUp(position_, boundary); }

uint16_t StubReader::u16() {
  align(2);
  uint16_t value;
  ZOBR1_ConvertArray(drep_, convert_kind::kInt16, take(2), &value, 1);
  return value;
}

uint32_t StubReader::u32() {
  align(4);
  uint32_t value;
  ZOBR1_ConvertArray(drep_, convert_kind::kInt32, take(4), &value, 1);
  return value;
}

void StubReader::bytes(void* destination, size_t length) {
  if (length == 0) return;
  std::memcpy(destination, take(length), length);
}

bool StubReader::sameCharacters() const {
  return drep::characters(drep_) == drep::characters(stubData_.localDrep);
}

void StubReader::fixedCharacters(char* destination, size_t length) {
  const uint8_t* source = take(length);
  if (sameCharacters()) {
    if (length) std::memcpy(destination, source, length);
    return;
  }
  const uint8_t* table = drep::characters(stubData_.localDrep) == drep::kCharAscii ? stubData_.ebcdicToAscii
                                                                                  : stubData_.asciiToEbcdic;
  for (size_t i = 0; i < length; ++i) destination[i] = static_cast<char>(table[source[i]]);
}

void StubReader::string(char* destination, size_t arraySize) {
  uint16_t length = u16();
  if (size_t{length} + 1 > arraySize) {
    LOQ1_TRACE(loq1::kError, "Error: received string of %u characters for an array of %zu", length, arraySize);
    HOP1__Raise(rpc_status::kStringTooLong);
  }
  const char* source = reinterpret_cast<const char*>(take(size_t{length} + 1));
  if (source[length] != '\0') {
    // Without its NUL right behind the L bytes the string is not what its length says.
    LOQ1_TRACE(loq1::kError, "Error: received string of %u characters not ended by its NUL", length);
    HOP1__Raise(rpc_status::kStringTooLong);
  }
  if (sameCharacters()) {
    std::memcpy(destination, source, size_t{length} + 1);
  } else {
    rpc__cvt_string(drep_, stubData_.localDrep, source, destination);
  }
}

void checkArrayBound(uint32_t count, uint32_t maximum) {
  if (count > maximum) {
    LOQ1_TRACE(loq1::kError, "Error: array count %u above its maximum %u", count, maximum);
    HOP1__Raise(rpc_status::kInvalidBound);
  }
}

// ---- request-list entries

void writeStoredRequest(StubWriter& writer, const StoredRequest& entry) {
  writer.u32(entry.firstTimeWord);
  writer.u32(entry.secondTimeWord);
  writer.u32(entry.ST);
  writer.u32(entry.TYPE);
  writer.u32(entry.SNUPD);
  writer.string(entry.APPL, sizeof entry.APPL);
  writer.string(entry.TABLE, sizeof entry.TABLE);
  writer.string(entry.SIT, sizeof entry.SIT);
  writer.string(entry.LSTDATE, sizeof entry.LSTDATE);
  writer.string(entry.RuleRoot, sizeof entry.RuleRoot);
  writer.string(entry.RuleName, sizeof entry.RuleName);
}

void readStoredRequest(StubReader& reader, StoredRequest& entry) {
  entry.firstTimeWord = reader.u32();
  entry.secondTimeWord = reader.u32();
  entry.ST = reader.u32();
  entry.TYPE = reader.u32();
  entry.SNUPD = reader.u32();
  reader.string(entry.APPL, sizeof entry.APPL);
  reader.string(entry.TABLE, sizeof entry.TABLE);
  reader.string(entry.SIT, sizeof entry.SIT);
  reader.string(entry.LSTDATE, sizeof entry.LSTDATE);
  reader.string(entry.RuleRoot, sizeof entry.RuleRoot);
  reader.string(entry.RuleName, sizeof entry.RuleName);
}

size_t storedRequestBound(const StoredRequest& entry) {
  return 46 + strnlen(entry.APPL, sizeof entry.APPL) + strnlen(entry.TABLE, sizeof entry.TABLE) +
         strnlen(entry.SIT, sizeof entry.SIT) + strnlen(entry.LSTDATE, sizeof entry.LSTDATE) +
         strnlen(entry.RuleRoot, sizeof entry.RuleRoot) + strnlen(entry.RuleName, sizeof entry.RuleName);
}

const ZOBR1_StubData& filledStubData() {
  static const ZOBR1_StubData data = [] {
    ZOBR1_StubData d{};
    d.size = sizeof d;
    ZOBR1_InitData(&d);
    return d;
  }();
  return data;
}
