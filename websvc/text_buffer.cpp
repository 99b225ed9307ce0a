/*
 * Keeps the text in one heap block and grows by copying it into a larger one. tail() sets
 * directWrite_ to mark that a caller may have written behind length_; length() then has sync()
 * count those bytes, which is why append(), grow() and available() ask length() instead of reading
 * length_.
 */
#include "websvc/text_buffer.h"

#include <cstring>
#include <limits>
#include <new>

TextBuffer::TextBuffer(size_t capacity) {
  if (capacity == 0) capacity = kDefaultCapacity;
  storage_.reset(new (std::nothrow) char[capacity]());
  if (storage_) capacity_ = capacity;
}

size_t TextBuffer::length() {
  if (directWrite_) sync();
  return length_;
}

void TextBuffer::clear() {
  length_ = 0;
  directWrite_ = false;
  if (storage_) storage_[0] = '\0';
}

void TextBuffer::sync() {
  directWrite_ = false;
  if (!storage_) return;
  // The scan stops at the last byte at the latest, so a direct write that fills the whole
  // remainder still gets its zero inside the storage.
  length_ += strnlen(storage_.get() + length_, maxLength() - length_);
  storage_[length_] = '\0';
}

int TextBuffer::append(const char* bytes, size_t n) {
  if (!storage_) return 1;
  size_t current = length();
  // Comparing n with the room left avoids the sum current + n, which could wrap.
  if (n > maxLength() - current && grow(n) != 0) return 1;
  std::memcpy(storage_.get() + current, bytes, n);
  length_ = current + n;
  storage_[length_] = '\0';
  return 0;
}

int TextBuffer::grow(size_t n) {
  size_t maximum = maxLength();
  // Makes sure that the doubled sum below cannot wrap.
  if (n > std::numeric_limits<size_t>::max() / 2 - maximum) return 1;
  size_t size = 2 * (n + maximum);
  if (size < 2) size = 2;
  std::unique_ptr<char[]> grown(new (std::nothrow) char[size]());
  if (!grown) return 1;
  // Counts a pending direct write while the old block still exists.
  size_t current = length();
  if (storage_) std::memcpy(grown.get(), storage_.get(), current);
  // Pointers taken earlier from data() or tail() are invalid from here on.
  storage_ = std::move(grown);
  capacity_ = size;
  return 0;
}

char* TextBuffer::tail() {
  if (directWrite_) sync();
  directWrite_ = true;
  return storage_ ? storage_.get() + length_ : nullptr;
}

size_t TextBuffer::available() { return maxLength() - length(); }
