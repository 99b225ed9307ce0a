/*
 * Turns the meta-file line into column descriptors and binary records into delimited text.
 * ParseMetaLine scans the descriptors one by one, tracks the farthest byte they reach as the
 * record length, and settles each column's kind once that length is final. RecordFormatter copies
 * the result and relies on those kinds to read fields without further bounds checks.
 * ConvertRecords feeds it records from a file and writes the text in batches of whole lines. The
 * meta-file must have been parsed successfully first, as the record length is used as a divisor.
 */
#include "history/history_columns.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "framework/base/history.h"
#include "history/attribute_names.h"
#include "history/line_reader.h"

namespace history {

namespace {

constexpr char kWriteTime[] = "WRITETIME";
constexpr size_t kSecondsAndMilliseconds = 5;

struct TypeKind {
  std::string_view type;
  ColumnKind kind;
  int64_t bytes;  // bytes a number takes; 0 for texts and "int" (its own length)
};
// Matched exactly, case included, so "Char" finds nothing and becomes BLANK. The widths are those
// of the file, not of the host's C types: "long" is 4 bytes on every platform.
constexpr TypeKind kTypes[] = {
    {"char", ColumnKind::kChar, 0},      {"byte", ColumnKind::kByte, 0},
    {"short", ColumnKind::kShort, 2},    {"ushort", ColumnKind::kUShort, 2},
    {"long", ColumnKind::kInt32, 4},     {"ulong", ColumnKind::kUInt32, 4},
    {"int", ColumnKind::kInt32, 0},      {"uint", ColumnKind::kUInt32, 4},
    {"float", ColumnKind::kFloat, 4},    {"double", ColumnKind::kDouble, 8},
};

// The kind a descriptor is written as, once its place in the record is known.
ColumnKind KindOf(const ColumnDescriptor& column, int64_t recordLength) {
  for (const TypeKind& t : kTypes) {
    if (t.type != column.type) continue;
    int64_t bytes = t.bytes;
    ColumnKind kind = t.kind;
    if (t.type == "int") {
      switch (column.length) {
        case 1: kind = ColumnKind::kInt8; break;
        case 2: kind = ColumnKind::kInt16; break;
        case 4: kind = ColumnKind::kInt32; break;
        case 8: kind = ColumnKind::kInt64; break;
        default: return ColumnKind::kBlank;
      }
      bytes = column.length;
    }
    // Fixed-width types are read at their own width, not the declared length, so they can pass the
    // record's end: a double at offset 3 of an 8-byte record needs 3 + 8 = 11 bytes and becomes
    // BLANK. Texts have 0 here and need no test, as their offset + length already counted towards
    // recordLength.
    if (bytes > 0 && column.offset + bytes > recordLength) return ColumnKind::kBlank;
    return kind;
  }
  return ColumnKind::kBlank;
}

// Answers false in every case so that callers can return it directly. The precision is needed
// because a string_view has no terminating zero; it also caps the quoted text at 80 characters.
bool Fail(std::FILE* out, const char* reason, std::string_view text) {
  std::fprintf(out, "Error reading meta-file: %s: %.*s\n", reason,
               static_cast<int>(std::min<size_t>(text.size(), 80)), text.data());
  return false;
}

// Builds the value from single bytes, so neither the host's byte order nor the field's alignment
// matters. Bytes FE FF give 0xFFFE, which the caller's cast to int16_t turns into -2.
uint64_t LittleEndian(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

template <typename Number>
void AppendNumber(Number value, std::string* out) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  out->append(text, result.ptr);
}

void AppendFixed(double value, std::string* out) {
  char text[400];  // the longest double in fixed notation with 6 decimals is 317 characters
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  out->append(text, result.ptr);
}

}  // namespace

bool ParseMetaLine(std::string_view line, const AttributeNameTable* names, MetaFile* meta,
                   std::FILE* out) {
  *meta = MetaFile{};
  // A zero byte ends the text as it would a C string.
  line = line.substr(0, line.find('\0'));
  HistMetaScanner scanner(line);
  std::vector<ColumnDescriptor> columns;
  int64_t recordLength = 0;
  // Inside the switch, break goes on to use the descriptor, while continue returns to the loop
  // test, which ends the loop once `more` is false.
  for (bool more = true; more;) {
    HistMetaText text;
    switch (scanner.Next(&text)) {
      case HistMetaScan::kDescriptor:
        break;
      case HistMetaScan::kNoOpenParen:
        more = false;  // no further name
        continue;
      case HistMetaScan::kNoFirstComma:
        if (text.type.empty()) {  // a name with nothing after it: the line's end
          more = false;
          continue;
        }
        std::fprintf(out, "Line # %d :Error reading meta-file: Incorrect format\n", 165);
        return false;
      case HistMetaScan::kNoSecondComma:
      case HistMetaScan::kNoCloseParen:
        std::fprintf(out, "Line # %d :Error reading meta-file: Incorrect format\n", 173);
        return false;
    }
    if (text.name.size() > kMaxName) return Fail(out, "name too long", text.name);
    if (text.type.size() > kMaxType) return Fail(out, "type too long", text.type);
    ColumnDescriptor column;
    if (!ZIL_ReadMetaNumber(text.offset, &column.offset)) {
      return Fail(out, "bad offset", text.offset);
    }
    if (!ZIL_ReadMetaNumber(text.length, &column.length)) {
      return Fail(out, "bad length", text.length);
    }
    // The sum is made in int64_t, so 2147483647 + 2147483647 gives 4294967294 and is refused
    // instead of wrapping.
    if (column.offset + column.length > kMaxRecordLength) {
      return Fail(out, "column beyond the largest record", text.name);
    }
    recordLength = std::max(recordLength, column.offset + column.length);
    column.name.assign(text.name);
    column.type.assign(text.type);
    // Must come before the look-up below, which may replace the name. The minimum length keeps the
    // subtraction of 5 in AppendRecord from going below zero. The type is not tested here;
    // AppendRecord reads the flag only for texts.
    column.writeTime = column.name == kWriteTime && column.length >= 5;
    if (names != nullptr) {
      if (const std::string* attribute = names->Find(column.name)) column.name = *attribute;
    }
    columns.push_back(std::move(column));
    if (scanner.rest().empty()) break;
    scanner.SkipSeparator();
  }
  if (columns.empty()) {
    std::fprintf(out, "Error reading meta-file: no column\n");
    return false;
  }
  if (recordLength == 0) {
    std::fprintf(out, "Error reading meta-file: record length 0\n");
    return false;
  }
  // A later column can still lengthen the record, so the kinds wait until the loop is done. `meta`
  // is filled only from here on, which leaves it empty after every error.
  for (ColumnDescriptor& column : columns) column.kind = KindOf(column, recordLength);
  meta->columns = std::move(columns);
  meta->recordLength = recordLength;
  return true;
}

bool ReadMetaFile(std::FILE* file, const AttributeNameTable* names, MetaFile* meta,
                  std::FILE* out) {
  std::string line;
  switch (ReadWholeLine(file, kMaxMetaLine, &line)) {
    case LineRead::kLine:
      return ParseMetaLine(line, names, meta, out);
    case LineRead::kTooLong:
      std::fprintf(out, "Error reading meta-file: first line longer than %zu bytes\n", kMaxMetaLine);
      return false;
    case LineRead::kEnd:
      std::fprintf(out, "Error reading meta-file: the file is empty\n");
      return false;
    case LineRead::kError:
      std::fprintf(out, "Error reading meta-file: read error\n");
      return false;
  }
  return false;
}

RecordFormatter::RecordFormatter(const MetaFile& meta, std::string delimiter)
    : columns_(meta.columns),
      recordLength_(static_cast<size_t>(meta.recordLength)),
      delimiter_(std::move(delimiter)) {}

void RecordFormatter::AppendHeader(bool keepGroup, std::string* out) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) *out += delimiter_;
    std::string_view name = columns_[i].name;
    if (!keepGroup) {
      // Only the first dot counts: A.B.C becomes B.C.
      if (size_t dot = name.find('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    }
    *out += '"';
    *out += name;
    *out += '"';
  }
  *out += '\n';
}

void RecordFormatter::AppendRecord(const unsigned char* record, std::string* out) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) *out += delimiter_;
    const ColumnDescriptor& column = columns_[i];
    const unsigned char* field = record + column.offset;
    switch (column.kind) {
      case ColumnKind::kChar:
      case ColumnKind::kByte: {
        // A WRITETIME is its first length - 5 bytes followed by "00000"; like any text it ends at
        // its first zero byte, so a zero among those bytes also drops the "00000".
        size_t length = static_cast<size_t>(column.length);
        // Shortened before the zero is looked for, so a zero in the 5 replaced bytes has no
        // effect. Of 16 bytes 11 are kept: 1080313203554123 becomes 10803132035 and then
        // 1080313203500000.
        if (column.writeTime) length -= kSecondsAndMilliseconds;
        const void* zero = std::memchr(field, 0, length);
        if (zero != nullptr) length = static_cast<size_t>(static_cast<const unsigned char*>(zero) - field);
        const bool stamped = column.writeTime && zero == nullptr;
        // Stamped text is not trimmed, as removing blanks would move the "00000" to the left. A
        // WRITETIME ended early by a zero is trimmed like other "char" text.
        if (column.kind == ColumnKind::kChar && !stamped) {
          while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\t')) --length;
        }
        *out += '"';
        out->append(reinterpret_cast<const char*>(field), length);
        if (stamped) out->append("00000");
        *out += '"';
        break;
      }
      case ColumnKind::kShort:
      case ColumnKind::kInt16:
        AppendNumber(static_cast<int16_t>(LittleEndian(field, 2)), out);
        break;
      case ColumnKind::kUShort:
        AppendNumber(static_cast<uint16_t>(LittleEndian(field, 2)), out);
        break;
      case ColumnKind::kInt8:
        AppendNumber(static_cast<int>(static_cast<int8_t>(field[0])), out);
        break;
      case ColumnKind::kInt32:
        AppendNumber(static_cast<int32_t>(LittleEndian(field, 4)), out);
        break;
      case ColumnKind::kInt64:
        AppendNumber(static_cast<int64_t>(LittleEndian(field, 8)), out);
        break;
      case ColumnKind::kUInt32:
        AppendNumber(static_cast<uint32_t>(LittleEndian(field, 4)), out);
        break;
      case ColumnKind::kFloat: {
        uint32_t bits = static_cast<uint32_t>(LittleEndian(field, 4));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        AppendFixed(value, out);
        break;
      }
      case ColumnKind::kDouble: {
        uint64_t bits = LittleEndian(field, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        AppendFixed(value, out);
        break;
      }
      case ColumnKind::kBlank:
        out->append("BLANK");
        break;
    }
  }
  *out += '\n';
}

int ConvertRecords(std::FILE* in, std::FILE* out, const RecordFormatter& formatter) {
  const size_t recordLength = formatter.recordLength();
  constexpr size_t kChunk = 1 << 20;
  // At least one record, since a record may be up to 16 MiB and so larger than a chunk. For
  // records of 32032 bytes this gives 32 of them, or 1025024 bytes.
  const size_t perChunk = std::max<size_t>(1, kChunk / recordLength);
  std::vector<unsigned char> chunk(perChunk * recordLength);
  // A record's text can be many times its bytes: the lines go out whenever this much is pending,
  // so the memory held stays bounded whatever the columns make of a record.
  std::string text;
  text.reserve(2 * kMaxPendingText);
  auto flush = [&]() {
    bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
    text.clear();
    return ok;
  };
  for (;;) {
    size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    // Returns at once: the bytes of this read are not converted, and lines still pending are not
    // written.
    if (std::ferror(in)) return 1;
    size_t whole = got / recordLength;
    for (size_t i = 0; i < whole; ++i) {
      formatter.AppendRecord(chunk.data() + i * recordLength, &text);
      if (text.size() >= kMaxPendingText && !flush()) return 2;
    }
    // fread comes up short only at the end of the file or on an error, so a cut record can only be
    // the last. The buffer may still hold bytes of the previous read there, hence the clearing.
    // The padded record fits, since a remainder means that `whole` is below perChunk.
    size_t partial = got % recordLength;
    if (partial > 0) {
      unsigned char* last = chunk.data() + whole * recordLength;
      std::memset(last + partial, 0, recordLength - partial);
      formatter.AppendRecord(last, &text);
    }
    if (got < chunk.size()) break;  // the end of the file
  }
  // The fflush makes errors on text still buffered by stdio show in the return value.
  if (!flush() || std::fflush(out) != 0) return 2;
  return 0;
}

}  // namespace history
