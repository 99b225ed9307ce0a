// Marshalling of the agent and proxy RPC interfaces: one writer and one bounds-checked reader of
// stub data, shared by the stubs of both interfaces.
//
// All alignment is relative to the start of the stub data (the packet's data offset): before a
// 16-bit item the position rounds up to a multiple of 2, before a 32-bit item to 4; the skipped
// bytes are written as 0 and never read. A string held in an array of N bytes travels as u16
// length L, L bytes and a NUL, with L at most N - 1. Varying arrays travel as u16 maximum, u16
// count, elements; conformant structures as u16 maximum, their fixed fields, u16 count, elements.
//
// Failures raise through the fault frames (platform/base/fault.h):
//   0x1C010015  a string that does not fit its array (sending or receiving), or lacks its NUL
//   0x1C000007  a count above its maximum, or stub data that end before what is read
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/proxy/transmit.h"
#include "platform/rpc/rpc_repr.h"

// Writes stub data in the local representation into `capacity` bytes at `data` (the packet's
// data offset). Writing past the capacity is a fault of the stub's size bound: it raises
// 0x21020000 and writes nothing.
class StubWriter {
 public:
  StubWriter(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  void align(size_t boundary);
  void u16(uint16_t value);
  void u32(uint32_t value);
  void bytes(const void* source, size_t length);
  // `text` as a string of an array of `arraySize` bytes: 0x1C010015 when it holds arraySize - 1
  // characters or more. Null is the empty string.
  void string(const char* text, size_t arraySize);
  size_t length() const { return position_; }

 private:
  uint8_t* reserve(size_t length);
  uint8_t* data_;
  size_t capacity_;
  size_t position_ = 0;
};

// Reads stub data written in representation `drep` and converts to the local one: integers
// reversed when the integer orders differ, strings through rpc__cvt_string and fixed character
// arrays through the code page tables of `stubData` when the character sets differ; bytes as
// they are. Every read checks the bytes left.
class StubReader {
 public:
  StubReader(const uint8_t* data, size_t length, uint32_t drep, const ZOBR1_StubData& stubData)
      : data_(data), length_(length), drep_(drep), stubData_(stubData) {}
  void align(size_t boundary);
  uint16_t u16();
  uint32_t u32();
  int16_t i16() { return static_cast<int16_t>(u16()); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  void bytes(void* destination, size_t length);
  void fixedCharacters(char* destination, size_t length);
  // A string into an array of `arraySize` bytes, NUL-terminated there.
  void string(char* destination, size_t arraySize);
  size_t remaining() const { return position_ <= length_ ? length_ - position_ : 0; }
  // The next `length` bytes where they are (valid as long as the reader's data), raw.
  const uint8_t* take(size_t length);

 private:
  bool sameCharacters() const;
  const uint8_t* data_;
  size_t length_;
  uint32_t drep_;
  const ZOBR1_StubData& stubData_;
  size_t position_ = 0;
};

// A stub data record filled once (thread-safe), for readers of either interface.
const ZOBR1_StubData& filledStubData();

// Raises 0x1C000007 when `count` exceeds `maximum`.
void checkArrayBound(uint32_t count, uint32_t maximum);

// One StoredRequest in the element form of the request-list operations: align 4, its five words,
// then APPL, TABLE, SIT, LSTDATE, RuleRoot and RuleName as strings, each but the first behind an
// align 2.
void writeStoredRequest(StubWriter& writer, const StoredRequest& entry);
void readStoredRequest(StubReader& reader, StoredRequest& entry);
// Upper bound of the bytes writeStoredRequest writes for `entry` (46 and the string lengths).
size_t storedRequestBound(const StoredRequest& entry);
