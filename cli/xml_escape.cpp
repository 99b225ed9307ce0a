/*
 * Escapes text for XML in one pass, byte by byte, so UTF-8 sequences go through unchanged. The
 * append functions do the work and add to what the caller's string already holds; the escape
 * functions run them on an empty string.
 */
#include "cli/xml_escape.h"

void appendXmlText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void appendXmlAttributeValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      // ">" and "'" pass through here, as neither can end a value in double quotes.
      default: out += c;
    }
  }
}

std::string escapeXmlText(std::string_view text) {
  std::string out;
  appendXmlText(out, text);
  return out;
}

std::string escapeXmlAttributeValue(std::string_view value) {
  std::string out;
  appendXmlAttributeValue(out, value);
  return out;
}
