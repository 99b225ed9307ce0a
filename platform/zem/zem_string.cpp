/*
 * Keeps text as UTF-16 code units and converts at the edges. The narrow constructors and fromUtf8
 * share one converter, lenient for the former and strict for the latter, and c_str writes the
 * UTF-8 form into a buffer held by the object. Positions and counts are therefore 16-bit units,
 * not characters or bytes. The calls that change a string return the string itself so that they
 * can be chained.
 */
#include "platform/zem/zem_string.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <ostream>

namespace ZEM {

namespace {

// UTF-8 to UTF-16; with `strict` an invalid sequence fails, otherwise it becomes U+FFFD.
bool convertFromUtf8(std::string_view utf8, std::u16string* out, bool strict) {
  out->clear();
  if (utf8.empty()) return true;
  // ICU takes int32_t lengths. Longer text fails in the lenient mode too, and a constructor, which
  // ignores the result, is then left with empty text.
  if (utf8.size() > static_cast<size_t>(INT32_MAX) / 2) return false;
  // One unit per byte is enough: "ü" is two bytes and one unit, and a four-byte character is two
  // units. The surplus is cut off once the real length is known.
  out->resize(utf8.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out->data()), static_cast<int32_t>(out->size()),
                       &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       strict ? U_SENTINEL : 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

String::String(const char* utf8) : String(std::string_view(utf8 ? utf8 : "")) {}
String::String(const std::string& utf8) : String(std::string_view(utf8)) {}
String::String(std::string_view utf8) { convertFromUtf8(utf8, &text_, false); }
String::String(const char16_t* text) : text_(text ? text : u"") {}

bool String::fromUtf8(std::string_view utf8, String* out) {
  // The converter clears its target first, so it works on a local to keep *out intact on failure.
  std::u16string text;
  if (!convertFromUtf8(utf8, &text, true)) return false;
  out->text_ = std::move(text);
  return true;
}

// Refills narrow_ at every call, even on a const string, so threads sharing one object must not
// call it at the same time.
const char* String::c_str() const {
  narrow_.clear();
  if (text_.empty()) return narrow_.c_str();
  // A unit needs at most three bytes, and a surrogate pair needs four for its two units.
  narrow_.resize(text_.size() * 3);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(narrow_.data(), static_cast<int32_t>(narrow_.size()), &length,
                     reinterpret_cast<const UChar*>(text_.data()),
                     static_cast<int32_t>(text_.size()), 0xFFFD, nullptr, &status);
  narrow_.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(length));
  return narrow_.c_str();
}

int String::find(const String& what, int from) const {
  if (from < 0) from = 0;
  size_t at = text_.find(what.text_, static_cast<size_t>(from));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

String String::substr(int position, int count) const {
  if (position < 0) position = 0;
  // std::u16string::substr throws for a position beyond the end, so that case is answered here.
  if (static_cast<size_t>(position) >= text_.size()) return String();
  return String(text_.substr(static_cast<size_t>(position),
                             count < 0 ? std::u16string::npos : static_cast<size_t>(count)));
}

bool String::startsWith(const String& prefix) const {
  return text_.compare(0, prefix.text_.size(), prefix.text_) == 0;
}

String& String::append(const String& more) {
  text_ += more.text_;
  return *this;
}

String& String::assign(const String& text) {
  text_ = text.text_;
  return *this;
}

String& String::trim() {
  auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  size_t begin = 0, end = text_.size();
  while (begin < end && blank(text_[begin])) ++begin;
  while (end > begin && blank(text_[end - 1])) --end;
  text_ = text_.substr(begin, end - begin);
  return *this;
}

String& String::toUpper() {
  if (text_.empty()) return *this;
  // Upper case can be longer, as "ß" becomes "SS". If the result still does not fit, ICU reports a
  // failure and the text stays as it was.
  std::u16string upper(text_.size() * 2 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(reinterpret_cast<UChar*>(upper.data()),
                                static_cast<int32_t>(upper.size()),
                                reinterpret_cast<const UChar*>(text_.data()),
                                static_cast<int32_t>(text_.size()), "", &status);
  if (U_SUCCESS(status)) {
    upper.resize(static_cast<size_t>(length));
    text_ = std::move(upper);
  }
  return *this;
}

String String::replace(const String& text, const String& old, const String& replacement) {
  if (old.text_.empty()) return text;
  std::u16string out;
  size_t from = 0;
  // The search resumes behind the match in the source, so inserted text is never searched again:
  // "aaa" with "aa" to "b" gives "ba".
  for (size_t at; (at = text.text_.find(old.text_, from)) != std::u16string::npos;
       from = at + old.text_.size()) {
    out.append(text.text_, from, at - from);
    out += replacement.text_;
  }
  out.append(text.text_, from, std::u16string::npos);
  return String(std::move(out));
}

String String::operator+(const String& more) const {
  String sum(*this);
  return sum.append(more);
}

std::ostream& operator<<(std::ostream& out, const String& text) { return out << text.c_str(); }

}  // namespace ZEM
