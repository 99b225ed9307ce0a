// A growable text buffer: the body of a reply, a whole file read into memory.
//
// The text always has a zero byte behind it (so data() is a zero-terminated text, also after
// clear()). A caller may write straight behind the text through tail(): the next length() then
// counts what was written, up to the first zero byte. Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <memory>

class TextBuffer {
 public:
  static constexpr size_t kDefaultCapacity = 10240;

  // Capacity in bytes, 0 meaning kDefaultCapacity. When the storage cannot be allocated the
  // buffer has capacity 0 and every append fails (valid() is false).
  explicit TextBuffer(size_t capacity = 0);
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  bool valid() const { return storage_ != nullptr; }
  // Number of text bytes; re-counts after a direct write through tail().
  size_t length();
  // Empties the text; the storage keeps its size.
  void clear();
  // Counts what a direct write added behind the text.
  void sync();
  char* data() { return storage_.get(); }
  // Appends n bytes: 0, or 1 when growing failed (nothing appended).
  int append(const char* bytes, size_t n);
  // Grows to 2 * (n + maxLength()) bytes: 0, or 1 when there is no memory (buffer unchanged).
  int grow(size_t n);
  // Longest text the storage holds now (capacity - 1).
  size_t maxLength() const { return capacity_ == 0 ? 0 : capacity_ - 1; }
  // Where a direct write goes; at most available() bytes, then a zero, may be written there.
  char* tail();
  size_t available();

 private:
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t length_ = 0;
  bool directWrite_ = false;
};
