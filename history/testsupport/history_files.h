// Tests only: writers of history fixture files (meta-file lines, records, ATR files) and a
// temporary directory that goes with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testsupport/temp_dir.h"

namespace history_testing {

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("history_test") {}
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Column {
  std::string name;
  std::string type;
  int64_t offset;
  int64_t length;
};

// "name(type,offset,length)" joined by tabs, no line end.
inline std::string metaLine(const std::vector<Column>& columns) {
  std::string line;
  for (const Column& c : columns) {
    if (!line.empty()) line += '\t';
    line += c.name + "(" + c.type + "," + std::to_string(c.offset) + "," + std::to_string(c.length) + ")";
  }
  return line;
}

// One record of a fixed length, filled with blanks; fields are put at their offsets.
class Record {
 public:
  explicit Record(size_t length, char fill = ' ') : bytes_(length, fill) {}
  // A text, blank-padded to `length` (cut when longer).
  Record& text(size_t offset, size_t length, const std::string& value) {
    std::string padded = value.substr(0, length);
    padded.resize(length, ' ');
    bytes_.replace(offset, length, padded);
    return *this;
  }
  // The low `size` bytes of `value`, little-endian.
  Record& number(size_t offset, size_t size, uint64_t value) {
    for (size_t i = 0; i < size; ++i) bytes_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return *this;
  }
  Record& float32(size_t offset, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return number(offset, 4, bits);
  }
  Record& float64(size_t offset, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return number(offset, 8, bits);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// An ATR entry in the agent's layout (only the lines the readers use, and some they skip).
inline std::string atrEntry(const std::string& name, const std::string& table,
                            const std::string& column) {
  std::string text = "entr ATTR\n";
  if (!name.empty()) text += "name " + name + "\n";
  if (!table.empty()) text += "\ttabl " + table + "\n";
  text += "\tcolu " + column + "\n\ttype 4\n\tslng 4\n";
  return text;
}

// A stream in memory for what a program part prints.
class CapturedOutput {
 public:
  CapturedOutput() : file_(open_memstream(&buffer_, &size_)) {}
  ~CapturedOutput() {
    std::fclose(file_);
    std::free(buffer_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace history_testing
