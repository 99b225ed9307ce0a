#include "history/line_reader.h"

#include <cerrno>

#include "platform/fileaccess/checked_open.h"

namespace history {

std::FILE* OpenForReading(const std::string& path) {
  fileaccess::FileDescriptor fd;
  if (int error = fileaccess::openChecked(path, fileaccess::Kind::kRegularFile, &fd)) {
    errno = error;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file != nullptr) fd.release();
  return file;
}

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
  if (!line->empty() && line->back() == '\r' && !cut) line->pop_back();
  return cut ? LineRead::kTooLong : LineRead::kLine;
}

}  // namespace history
