/*
 * Cuts a text into views, with the caller's position as the only state between calls.
 */
#include "agent/core/text_fields.h"

namespace udl {

std::optional<std::string_view> nextField(std::string_view text, size_t& pos, char separator) {
  if (pos > text.size()) return std::nullopt;
  size_t end = text.find(separator, pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view field = text.substr(pos, end - pos);
  // For the last field this is size + 1: "a" leaves 2, and the next call gives nullopt.
  pos = end + 1;
  return field;
}

std::optional<std::string_view> restField(std::string_view text, size_t& pos) {
  if (pos > text.size()) return std::nullopt;
  std::string_view rest = text.substr(pos);
  pos = text.size() + 1;
  return rest;
}

}  // namespace udl
