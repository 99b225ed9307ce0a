// The columns of a history file as rolvex converts them: the meta-file line read into column
// descriptors, and records written as delimited text.
//
// Meta-file line (see framework/base/history.h for the format): descriptors
// "name(type,offset,length)" separated by one character (a tab as written). The list ends at the
// line's end, at text without a "(" after the last descriptor, or at a "(" with nothing after it.
// Errors, after which no descriptor is kept:
//  - a descriptor without its offset ("Line # 165 ...") or its length ("Line # 173 ...");
//  - a name longer than kMaxName or a type longer than kMaxType characters;
//  - a negative offset or length, or one that does not fit in 31 bits;
//  - a record length (the largest offset + length of all descriptors, whatever their order)
//    of 0 or above kMaxRecordLength; no descriptor at all (an empty meta-file).
//
// Record conversion, per column in meta-file order, the fields separated by the delimiter and the
// record ended by a line feed:
//   "char"   the field up to its first zero byte, trailing blanks and tabs removed, in quotes;
//   "byte"   the field up to its first zero byte, in quotes;
//     for the column named "WRITETIME" (at least 5 bytes long) the text is its first length - 5
//     bytes followed by "00000" (in place of the seconds and milliseconds), up to its first zero
//     byte: a zero among those bytes ends it before the "00000";
//   "short" "%hd", "ushort" "%hu", "long" "%d", "ulong" "%u", "uint" "%u" (2 and 4 bytes),
//   "int" a signed number of its length (1, 2, 4 or 8 bytes), "float" "%f" (4 bytes),
//   "double" "%f" (8 bytes); numbers are little-endian;
//   "BLANK" for any other type, an "int" of another length, and a number whose bytes would end
//   beyond the record.
// Nothing is ever read outside the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace history {

class AttributeNameTable;

constexpr size_t kMaxName = 64;
constexpr size_t kMaxType = 10;
constexpr int64_t kMaxRecordLength = 16 * 1024 * 1024;
constexpr size_t kMaxMetaLine = 1 << 20;  // bytes of the meta-file's first line

enum class ColumnKind { kChar, kByte, kShort, kUShort, kInt8, kInt16, kInt32, kInt64, kUInt32,
                        kFloat, kDouble, kBlank };

struct ColumnDescriptor {
  std::string name;  // after the attribute-name look-up
  std::string type;  // as written in the meta-file
  int64_t offset = 0;
  int64_t length = 0;
  ColumnKind kind = ColumnKind::kBlank;
  bool writeTime = false;  // a text column named WRITETIME of at least 5 bytes
};

struct MetaFile {
  std::vector<ColumnDescriptor> columns;
  int64_t recordLength = 0;
};

// Parses the meta-file's first line (without its line end). Names found in `names` (may be null)
// are replaced by their attribute names. On an error prints its lines on `out` and answers false.
bool ParseMetaLine(std::string_view line, const AttributeNameTable* names, MetaFile* meta,
                   std::FILE* out);

// Reads the first line of the meta-file and parses it; false (lines on `out`) when the line is
// missing, longer than kMaxMetaLine or malformed.
bool ReadMetaFile(std::FILE* file, const AttributeNameTable* names, MetaFile* meta, std::FILE* out);

// Writes records of one meta-file as text.
class RecordFormatter {
 public:
  RecordFormatter(const MetaFile& meta, std::string delimiter);

  // The header line: each name in quotes; without `keepGroup` from the character after its first
  // "." (the whole name when it has none).
  void AppendHeader(bool keepGroup, std::string* out) const;
  // One record of recordLength() bytes as one line.
  void AppendRecord(const unsigned char* record, std::string* out) const;
  size_t recordLength() const { return recordLength_; }

 private:
  std::vector<ColumnDescriptor> columns_;
  size_t recordLength_;
  std::string delimiter_;
};

// Text of whole lines held before it is written.
constexpr size_t kMaxPendingText = 64 * 1024;

// Converts every record of `in` (a short last record has its missing bytes as zero) and appends
// the lines to `out`, in writes of whole lines of about kMaxPendingText bytes (at most that plus
// one record's line): on an unbuffered `out` every write ends at a line's end. 0; 1 for a read
// error; 2 for a write error.
int ConvertRecords(std::FILE* in, std::FILE* out, const RecordFormatter& formatter);

}  // namespace history
