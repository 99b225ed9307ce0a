/*
 * Builds quoted literals and checks identifiers and numbers in single passes over the text. The
 * checks accept a text only when all of it fits the form, so leftover characters make them fail.
 */
#include "websvc/sql_text.h"

#include <cctype>

namespace {

bool isWordCharacter(char c) {
  // The cast keeps bytes above 127, such as those of UTF-8, from reaching isalnum as negative
  // values, which is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWord(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isWordCharacter(c)) return false;
  }
  return true;
}

}  // namespace

bool sqlLiteral(std::string_view text, char quote, bool unicode, std::string& out) {
  out.clear();
  if (text.find('\0') != std::string_view::npos) return false;
  out.reserve(text.size() + 3);
  if (unicode) out += 'N';
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return true;
}

std::string sqlLiteral(std::string_view text, char quote, bool unicode) {
  std::string out;
  // The result can be ignored because a refused text leaves out empty.
  sqlLiteral(text, quote, unicode, out);
  return out;
}

bool isSqlIdentifier(std::string_view text, bool qualified) {
  size_t point = text.find('.');
  if (point == std::string_view::npos) return isWord(text);
  if (!qualified) return false;
  // Only the first point splits, so A.B.C leaves "B.C", which isWord refuses.
  return isWord(text.substr(0, point)) && isWord(text.substr(point + 1));
}

bool isNumberText(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." passes and "." fails.
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}
