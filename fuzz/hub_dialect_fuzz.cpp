// Feeds arbitrary text to the hub's dialect translation: a text it accepts comes out with every
// quote and comment marker inside a '...' literal, and translates again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/hub/dialect.h"

namespace {

bool historyTable(const std::string& name) {
  return name.size() > 5 && name.compare(name.size() - 5, 5, "_HIST") == 0 &&
         name.find('X') != std::string::npos;
}

// Outside single-quoted literals there is no double quote and no comment marker.
bool onlyLiteralsHoldQuotes(const std::string& text) {
  bool inLiteral = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inLiteral) {
      if (c == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') ++i;
        else inLiteral = false;
      }
      continue;
    }
    if (c == '\'') inLiteral = true;
    else if (c == '"' || c == '`' || c == '[') return false;
    else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') return false;
    else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') return false;
  }
  return !inLiteral;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const hub::Translation first = hub::translateDialect(text, historyTable);
  if (!first.ok) {
    if (first.error.empty() || !first.text.empty()) abort();
    return 0;
  }
  if (!onlyLiteralsHoldQuotes(first.text)) abort();
  const hub::Translation second = hub::translateDialect(first.text, historyTable);
  if (!second.ok || second.text != first.text || !second.atTargets.empty() ||
      second.markerColumns.size() != first.markerColumns.size())
    abort();
  return 0;
}
