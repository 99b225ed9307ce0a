// Whole lines from the text files rolvex reads (meta-files, ATR files), however long, up to a cap.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace history {

enum class LineRead {
  kLine,     // a line (its line feed and a final carriage return removed)
  kTooLong,  // a line longer than the cap: `line` holds its first `cap` bytes, the rest was read
  kEnd,      // nothing more to read
  kError,    // a read error
};

// Reads the next line of `file` into `line`. A line ends at a line feed or at the end of the
// file; the text keeps its bytes as read (a zero byte included).
LineRead ReadWholeLine(std::FILE* file, size_t cap, std::string* line);

}  // namespace history
