// The patch installer's message catalogue: 62 texts looked up by a symbolic id and formatted with
// their printf-style "%s" and "%d" conversions.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// The catalogue text of `id`, or "!" + id + "!" when the catalogue has no such id.
std::string getMessage(const std::string& id);

// One value for a conversion: a text or a whole number. "%s" shows a number in decimal; "%d"
// shows a text as it stands.
class MessageArgument {
 public:
  MessageArgument(const char* text) : text_(text != nullptr ? text : "(null)") {}
  MessageArgument(const std::string& text) : text_(text) {}
  MessageArgument(std::string_view text) : text_(text) {}
  template <std::integral Number>
  MessageArgument(Number number) : text_(std::to_string(number)), isNumber_(true) {}

  const std::string& text() const { return text_; }
  bool isNumber() const { return isNumber_; }

 private:
  std::string text_;
  bool isNumber_ = false;
};

// Longest formatted message; a longer result is cut to this many characters.
constexpr size_t kMessageMaxLength = 1023;

// The text of getMessage(id) with its conversions filled from `arguments` in order. Surplus
// arguments are ignored; a conversion without an argument stays as written ("%s"); "%%" is one
// "%". The result is cut to kMessageMaxLength characters.
std::string formatMessageArguments(const std::string& id,
                                   std::initializer_list<MessageArgument> arguments);

template <typename... Arguments>
std::string formatMessage(const std::string& id, const Arguments&... arguments) {
  return formatMessageArguments(id, {MessageArgument(arguments)...});
}
