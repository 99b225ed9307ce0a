// ZEM::String: the configuration library's text, 16-bit code units (UTF-16) with UTF-8 at the
// edges. Made from narrow text, which is read as UTF-8 (an invalid sequence becomes U+FFFD; use
// fromUtf8 to refuse it instead); c_str() gives the UTF-8 form back.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ZEM {

class String {
 public:
  String() = default;
  String(const char* utf8);  // NOLINT: implicit, as the library's callers pass literals
  String(const std::string& utf8);  // NOLINT
  String(std::string_view utf8);  // NOLINT
  String(const char16_t* text);  // NOLINT
  String(std::u16string text) : text_(std::move(text)) {}  // NOLINT

  // Strict UTF-8: false (and *out untouched) for an invalid sequence.
  static bool fromUtf8(std::string_view utf8, String* out);

  // The UTF-8 form; valid until the string is changed or destroyed.
  const char* c_str() const;
  std::string toUtf8() const { return c_str(); }
  // Zero-terminated 16-bit text.
  const char16_t* getData() const { return text_.c_str(); }
  const std::u16string& text() const { return text_; }

  int length() const { return static_cast<int>(text_.size()); }
  bool isEmpty() const { return text_.empty(); }
  // Position of the first occurrence at or after `from`, or -1.
  int find(const String& what, int from = 0) const;
  // `count` code units from `position` (-1: to the end); a position past the end gives "".
  String substr(int position, int count = -1) const;
  bool startsWith(const String& prefix) const;

  String& append(const String& more);
  String& assign(const String& text);
  // Strips white space (blank, tab, line feed, carriage return, vertical tab, form feed) at both
  // ends.
  String& trim();
  String& toUpper();

  // `text` with every occurrence of `old` replaced by `replacement` (an empty `old` changes
  // nothing).
  static String replace(const String& text, const String& old, const String& replacement);

  String operator+(const String& more) const;
  String& operator+=(const String& more) { return append(more); }
  bool operator==(const String& other) const { return text_ == other.text_; }
  bool operator!=(const String& other) const { return text_ != other.text_; }
  bool operator<(const String& other) const { return text_ < other.text_; }

 private:
  std::u16string text_;
  mutable std::string narrow_;
};

// Writes the UTF-8 form (test output and logs).
std::ostream& operator<<(std::ostream& out, const String& text);

}  // namespace ZEM
