/*
 * Splits a stream into lines in bounded memory, reading on past the cap to the line feed.
 */
#include "history/line_reader.h"

namespace history {

LineRead ReadWholeLine(std::FILE* file, size_t cap, std::string* line) {
  line->clear();
  bool read = false;
  bool cut = false;
  int c;
  while ((c = std::getc(file)) != EOF) {
    read = true;
    if (c == '\n') break;
    if (line->size() < cap) {
      line->push_back(static_cast<char>(c));
    } else {
      cut = true;
    }
  }
  if (std::ferror(file)) return LineRead::kError;
  if (!read) return LineRead::kEnd;
  // After a cut the last stored byte is not the line's end, so it stays.
  if (!line->empty() && line->back() == '\r' && !cut) line->pop_back();
  return cut ? LineRead::kTooLong : LineRead::kLine;
}

}  // namespace history
