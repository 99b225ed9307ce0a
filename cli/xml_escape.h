// Escaping of text written into XML: element text and attribute values (the latter for values
// enclosed in double-quote characters). What these write parses back to the same characters.
#pragma once

#include <string>
#include <string_view>

// Appends `text` as element content: "&", "<" and ">" become entity references, and a carriage
// return a character reference (a parser would otherwise turn it into a line feed).
void appendXmlText(std::string& out, std::string_view text);

// Appends `value` for use between double-quote characters: "&", "<" and "\"" become entity
// references, and tab, line feed and carriage return character references (a parser turns them
// into spaces in attribute values otherwise).
void appendXmlAttributeValue(std::string& out, std::string_view value);

std::string escapeXmlText(std::string_view text);
std::string escapeXmlAttributeValue(std::string_view value);
