/*
 * Turns the one-line meta-file into column places and a record length, then reads fixed-length
 * records and copies the listed columns into the caller's row. Parsing works in stages: the line
 * becomes a vector of descriptors, each listed column is checked against record and row, and then
 * the list is updated. The record length joins the two halves: it is 0 until a parse succeeds, and
 * reading refuses to start while it is 0. The caller opens the history file separately, since the
 * setup call handles just the meta-file.
 */
#include "framework/base/history.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"

namespace {

struct TypeName {
  const char* name;
  int code;
};
// Two names share code 11. Code 0 is both "struct" and the answer for an unknown name, so a caller
// cannot tell these apart by the code.
constexpr TypeName kTypeNames[] = {
    {"struct", 0}, {"int", 1},    {"uint", 2},   {"long", 3},     {"ulong", 4},
    {"short", 5},  {"ushort", 6}, {"float", 7},  {"double", 8},   {"char", 9},
    {"string", 10}, {"byte", 11}, {"bitstring", 11}, {"utf8", 12}, {"user defined", 13},
};

constexpr char kWriteTime[] = "WRITETIME";
// The shortest column whose seconds and milliseconds can be zeroed: the overwrite covers bytes 11
// to 15, so 16 bytes must exist.
constexpr size_t kTimeStampLength = 16;

// The list stores plain void pointers, so the cast back is what makes the right destructor run.
// Every entry of such a list must therefore be a HistColumn created with new.
void deleteColumn(void* value) { delete static_cast<HistColumn*>(value); }

// Looks no further than the array itself, which strlen would not guarantee for an unterminated
// name.
bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// A descriptor after all limits were applied. It owns its column name, because the upper-cased and
// cut text no longer matches the characters in the line.
struct Descriptor {
  std::string column;
  int32_t type;
  int32_t offset;
  int32_t length;
};

// The descriptors of a meta-file line, or false (traced) on a parse error.
bool parseDescriptors(const char* text, std::vector<Descriptor>* out) {
  HistMetaScanner scanner(text);
  for (;;) {
    HistMetaText field;
    switch (scanner.Next(&field)) {
      case HistMetaScan::kDescriptor:
        break;
      case HistMetaScan::kNoOpenParen:
        LOQ1_TRACE(loq1::kError, "Parse error, opening paren not found.\n");
        return false;
      case HistMetaScan::kNoFirstComma:
      case HistMetaScan::kNoSecondComma:
        LOQ1_TRACE(loq1::kError, "Premature end of data. Comma not found.\n");
        return false;
      case HistMetaScan::kNoCloseParen:
        LOQ1_TRACE(loq1::kError, "Premature end of data. Closing paren not found.\n");
        return false;
    }
    // The scanner applies no limits, so a view can be as long as the line. The message prints just
    // the allowed length.
    if (field.name.size() > kHistMaxNameLength) {
      LOQ1_TRACE(loq1::kError, "Parse error, name longer than %zu characters: <%.*s>\n",
                 kHistMaxNameLength, static_cast<int>(kHistMaxNameLength), field.name.data());
      return false;
    }
    if (field.type.size() > kHistMaxTypeLength) {
      LOQ1_TRACE(loq1::kError, "Parse error, type longer than %zu characters: <%.*s>\n",
                 kHistMaxTypeLength, static_cast<int>(kHistMaxTypeLength), field.type.data());
      return false;
    }
    // Nine digits give at most 999999999, so each value fits 32 bits, and so does an offset plus a
    // length, at most 1999999998.
    if (field.offset.size() > kHistMaxNumberLength || field.length.size() > kHistMaxNumberLength) {
      LOQ1_TRACE(loq1::kError, "Parse error, offset or length longer than %zu characters.\n",
                 kHistMaxNumberLength);
      return false;
    }
    Descriptor descriptor;
    int64_t offset = 0, length = 0;
    // With at most nine characters the upper limit of the number reader cannot be reached, so a
    // failure here means a negative value.
    if (!ZIL_ReadMetaNumber(field.offset, &offset) || !ZIL_ReadMetaNumber(field.length, &length)) {
      // The printed span runs from the name to the closing paren: both views lie in the same line,
      // and the 1 adds the paren. For "A(char,-1,4)" that is 12 characters.
      LOQ1_TRACE(loq1::kError, "Parse error, negative offset or length in <%.*s>\n",
                 static_cast<int>(field.length.data() + field.length.size() + 1 - field.name.data()),
                 field.name.data());
      return false;
    }
    descriptor.offset = static_cast<int32_t>(offset);  // at most 9 digits
    descriptor.length = static_cast<int32_t>(length);
    descriptor.type = historyTypeCode(field.type.data(), field.type.size());
    std::string_view column = field.name;
    // Cuts at the first dot, so "a.b.c" leaves "b.c". The table part goes before the 12-character
    // cut and so uses up none of it.
    if (size_t dot = column.find('.'); dot != std::string_view::npos) column.remove_prefix(dot + 1);
    descriptor.column.assign(column.substr(0, kHistMaxColumnLength));
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : descriptor.column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out->push_back(std::move(descriptor));

    std::string_view rest = scanner.rest();
    // A tab promises another descriptor: a line that ends in a tab fails in the next pass with no
    // opening paren.
    if (!rest.empty() && rest[0] == '\t') {
      scanner.SkipSeparator();
      continue;
    }
    // Text after the line feed is not looked at. A carriage return is not accepted as an end and
    // is reported as <d>.
    if (rest.empty() || rest[0] == '\n') return true;
    LOQ1_TRACE(loq1::kError, "Error, found unexpected char <%x>\n",
               static_cast<unsigned>(static_cast<unsigned char>(rest[0])));
    return false;
  }
}

// Calculates in 64 bits so that a large offset plus a large length cannot wrap around and pass.
// The ends are inclusive: in a record of 16 bytes, offset 12 with length 4 fits and offset 13 does
// not.
bool columnWithin(const HistColumn& column, int64_t metaOffset, int64_t length, int64_t recordLength,
                  int64_t rowLength) {
  return metaOffset >= 0 && length >= 0 && metaOffset + length <= recordLength &&
         column.rowoffset >= 0 && column.rowoffset + length <= rowLength;
}

}  // namespace

// Moves the place in the line only when a whole descriptor was read; after a failure rest() is
// what it was before the call. The views point into the caller's line, which must outlive them.
HistMetaScan HistMetaScanner::Next(HistMetaText* text) {
  *text = HistMetaText{};
  const size_t open = rest_.find('(');
  if (open == std::string_view::npos) return HistMetaScan::kNoOpenParen;
  // Takes everything up to the paren, so a separator that the caller did not skip would become
  // part of the name.
  text->name = rest_.substr(0, open);
  std::string_view inside = rest_.substr(open + 1);
  const size_t comma1 = inside.find(',');
  if (comma1 == std::string_view::npos) {
    text->type = inside;
    return HistMetaScan::kNoFirstComma;
  }
  text->type = inside.substr(0, comma1);
  inside.remove_prefix(comma1 + 1);
  const size_t comma2 = inside.find(',');
  if (comma2 == std::string_view::npos) {
    text->offset = inside;
    return HistMetaScan::kNoSecondComma;
  }
  text->offset = inside.substr(0, comma2);
  inside.remove_prefix(comma2 + 1);
  const size_t close = inside.find(')');
  if (close == std::string_view::npos) {
    text->length = inside;
    return HistMetaScan::kNoCloseParen;
  }
  text->length = inside.substr(0, close);
  rest_ = inside.substr(close + 1);
  return HistMetaScan::kDescriptor;
}

// Stops at the first character that is not a digit: "12abc" reads as 12 and "x" as 0.
bool ZIL_ReadMetaNumber(std::string_view text, int64_t* value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t number = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    number = number * 10 + (text[i++] - '0');
    // Tested after every digit, so the 64-bit number cannot overflow however long the text is.
    // 2147483647 passes and 2147483648 is refused.
    if (number > INT32_MAX) return false;
  }
  // "-0" is accepted as 0.
  if (negative && number != 0) return false;
  *value = number;
  return true;
}

int historyTypeCode(const char* name, size_t length) {
  for (const TypeName& t : kTypeNames) {
    // The name is a view into the line without a terminator, so lengths are compared first and
    // memcmp stays within both texts.
    if (std::strlen(t.name) == length && std::memcmp(t.name, name, length) == 0) return t.code;
  }
  return 0;
}

HistColumn::HistColumn(const char* name, int length, int rowOffset, int metaOffset, int type)
    : length(length), rowoffset(rowOffset), mfoffset(metaOffset), colflag(0), type(type) {
  // strncpy writes no terminator when the name has 12 characters or more; the zeroed thirteenth
  // byte supplies it.
  std::memset(colname, 0, sizeof colname);
  if (name != nullptr) std::strncpy(colname, name, kHistMaxColumnLength);
}

LinkedList* ZIL_NewHistColumnList() { return new LinkedList(deleteColumn); }

int ZIL_OpenHistoryFiles(ZIL_HistoryData* data, uint16_t file) {
  if (data == nullptr) return kHistBadArgument;
  if (file != kHistMetaFile && file != kHistSourceFile) {
    LOQ1_TRACE(loq1::kError, "Invalid input arg hist_file=<%d>\n", file);
    return kHistBadArgument;
  }
  const char* name = file == kHistMetaFile ? data->MetaFileName : data->SourceFileName;
  // Both name arrays have the same size, so one sizeof serves either file.
  if (!terminatedWithin(name, sizeof data->MetaFileName)) return kHistBadArgument;
  // The caller names the file: a FIFO or device in its place is refused, never waited on.
  FILE* fp = fileaccess::openReadableStream(name);
  if (fp == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error opening source file %s, errno = %d\n", name, errno);
    return kHistFileError;
  }
  (file == kHistMetaFile ? data->fpMetaFile : data->fpSourceFile) = fp;
  // The stored pointer is replaced without a look at its old value, so a file still open in that
  // slot has to be closed before this call.
  return kHistOk;
}

int ZIL_CloseHistoryFiles(ZIL_HistoryData* data, uint16_t file) {
  if (data == nullptr) return kHistBadArgument;
  if (file != kHistMetaFile && file != kHistSourceFile) {
    LOQ1_TRACE(loq1::kError, "Invalid input arg hist_file=<%d>\n", file);
    return kHistBadArgument;
  }
  FILE*& slot = file == kHistMetaFile ? data->fpMetaFile : data->fpSourceFile;
  FILE* fp = slot;
  // Cleared before the close, because a stream may not be used again after fclose even when that
  // fails. A second close then finds null and succeeds.
  slot = nullptr;
  if (fp != nullptr && std::fclose(fp) != 0) {
    const char* name = file == kHistMetaFile ? data->MetaFileName : data->SourceFileName;
    LOQ1_TRACE(loq1::kError, "Error closing source file %.256s, errno = %d\n", name, errno);
  }
  return kHistOk;
}

int ZIL_ReadMetafileRecord(ZIL_HistoryData* data, char* buffer, int size) {
  // fgets needs room for one character and the terminator, hence at least 2.
  if (data == nullptr || buffer == nullptr || size < 2) return kHistBadArgument;
  // A missing stream, the end of the file and a read error all take this path and leave an empty
  // string.
  if (data->fpMetaFile == nullptr || std::fgets(buffer, size, data->fpMetaFile) == nullptr) {
    buffer[0] = '\0';
    LOQ1_TRACE(loq1::kError, "Error occured reading file <%.256s>\n", data->MetaFileName);
    return kHistFileError;
  }
  return kHistOk;
}

int ZIL_parseMetaBuffer(const char* text, ZIL_HistoryData* data) {
  if (text == nullptr || data == nullptr) return kHistBadArgument;
  // Reset first, so that after any parse failure the record reader refuses to work with an earlier
  // file's length.
  data->recordLength = 0;
  std::vector<Descriptor> descriptors;
  if (!parseDescriptors(text, &descriptors)) return kHistBadArgument;
  // A successful parse has pushed at least one descriptor, so back() is valid.
  const Descriptor& last = descriptors.back();
  int64_t recordLength = static_cast<int64_t>(last.offset) + last.length;
  // 0 is also the mark for "not parsed", so it cannot serve as a real length.
  if (recordLength == 0) {
    LOQ1_TRACE(loq1::kError, "Parse error, record length 0.\n");
    return kHistBadArgument;
  }
  // Every listed column must lie within the record and the caller's row before any is changed.
  if (data->columnList != nullptr) {
    // Checks all before changing any, so a bad descriptor late in the line leaves the list as it
    // was. Descriptors of columns that are not listed are skipped and may reach beyond the record.
    for (const Descriptor& d : descriptors) {
      HistColumn* column = findColumn(data->columnList, d.column.c_str());
      if (column == nullptr) continue;
      if (!columnWithin(*column, d.offset, d.length, recordLength, data->rowLength)) {
        LOQ1_TRACE(loq1::kError,
                   "Parse error, column %s (offset %d, length %d, row offset %d) does not fit the "
                   "record of %lld bytes or the row of %d bytes.\n",
                   d.column.c_str(), d.offset, d.length, column->rowoffset,
                   static_cast<long long>(recordLength), data->rowLength);
        return kHistBadArgument;
      }
    }
    // When the line names a column twice, both places were checked and the later one stays.
    for (const Descriptor& d : descriptors) {
      SetColumnInfo(data->columnList, d.column.c_str(), d.length, d.offset,
                    d.column == kWriteTime ? 1 : 0, d.type);
    }
  }
  data->recordLength = static_cast<int32_t>(recordLength);
  return kHistOk;
}

// Once the open has succeeded, every outcome passes through the close at the end. A null argument
// is already refused by the open.
int ZIL_SetupSampleMetafile(ZIL_HistoryData* data) {
  int status = ZIL_OpenHistoryFiles(data, kHistMetaFile);
  if (status != kHistOk) return status;
  std::vector<char> line(kHistMetaLineSize);
  status = ZIL_ReadMetafileRecord(data, line.data(), kHistMetaLineSize);
  if (status == kHistOk) {
    size_t length = std::strlen(line.data());
    bool lineEnded = length > 0 && line[length - 1] == '\n';
    // A full buffer without a line feed is either a line of exactly 4000 characters or a cut one.
    // The next character tells: the end of the file or a line feed means that the line was
    // complete.
    if (!lineEnded && length == static_cast<size_t>(kHistMetaLineSize - 1)) {
      int next = std::fgetc(data->fpMetaFile);
      if (next != EOF && next != '\n') {
        // Parsing the cut line would give a wrong record length.
        LOQ1_TRACE(loq1::kError, "Parse error, line of <%.256s> longer than %d characters.\n",
                   data->MetaFileName, kHistMetaLineSize - 1);
        status = kHistBadArgument;
      }
    }
    if (status == kHistOk) status = ZIL_parseMetaBuffer(line.data(), data);
  }
  ZIL_CloseHistoryFiles(data, kHistMetaFile);
  return status;
}

int ZIL_ReadHistoryRecord(ZIL_HistoryData* data, char* record, size_t recordSize) {
  if (data == nullptr || record == nullptr || data->fpSourceFile == nullptr) return kHistBadArgument;
  if (data->recordLength <= 0) {
    LOQ1_TRACE(loq1::kError, "No record length: the meta-file of %.256s was not parsed.\n",
               data->SourceFileName);
    return kHistBadArgument;
  }
  size_t wanted = static_cast<size_t>(data->recordLength);
  // Keeps the fread below within the caller's buffer.
  if (recordSize < wanted) {
    LOQ1_TRACE(loq1::kError, "Record buffer of %zu bytes is smaller than a record of %zu bytes.\n",
               recordSize, wanted);
    return kHistBadArgument;
  }
  size_t read = std::fread(record, 1, wanted, data->fpSourceFile);
  if (read == wanted) return kHistOk;
  // A short last record counts as the end: with 20-byte records a file of 50 bytes gives two, and
  // the third read gets 10 bytes. The buffer has then been partly overwritten.
  if (std::feof(data->fpSourceFile)) return kHistEndOfFile;
  LOQ1_TRACE(loq1::kError, "Error reading file=%.256s,errno=%d, expected %d bytes, read %d bytes\n",
             data->SourceFileName, errno, data->recordLength, static_cast<int>(read));
  return kHistFileError;
}

int ZIL_CopyHistoryColumn(const HistColumn* column, char* row, size_t rowSize, char* record,
                          size_t recordSize) {
  if (column == nullptr) return kHistBadArgument;
  // Comes before the bounds check, so a column that no descriptor filled in, with length 0 and
  // offset -1, is passed over without an error.
  if (column->length == 0) return kHistOk;
  if (row == nullptr || record == nullptr ||
      !columnWithin(*column, column->mfoffset, column->length, static_cast<int64_t>(recordSize),
                    static_cast<int64_t>(rowSize))) {
    LOQ1_TRACE(loq1::kError, "Column %s does not fit the record or the row; not copied.\n",
               column->colname);
    return kHistBadArgument;
  }
  char* field = record + column->mfoffset;
  if (column->colflag != 0 && static_cast<size_t>(column->length) >= kTimeStampLength) {
    // In "1080313203554123" this replaces "54123", giving "1080313203500000". The record itself
    // changes, so a later column that overlaps these bytes gets the zeros too.
    std::memcpy(field + 11, "00000", 5);
  }
  std::memcpy(row + column->rowoffset, field, static_cast<size_t>(column->length));
  return kHistOk;
}

int ZIL_ReadHistoryRow(ZIL_HistoryData* data, char* row, char* record, size_t recordSize,
                       LinkedListIter* columns) {
  int status = ZIL_ReadHistoryRecord(data, record, recordSize);
  if (status != kHistOk) return status;
  if (columns == nullptr) return kHistOk;
  // Lets the caller use one iterator for all records; without it the second row would start at the
  // end of the list.
  columns->Reset();
  // A negative row length would become huge as a size_t, so it counts as 0 and every column with a
  // length is refused.
  size_t rowSize = data->rowLength > 0 ? static_cast<size_t>(data->rowLength) : 0;
  int result = kHistOk;
  while (void* value = columns->Next()) {
    // Bounded by the record's length and not the buffer's size, since bytes after the record were
    // not read from the file.
    int copied = ZIL_CopyHistoryColumn(static_cast<HistColumn*>(value), row, rowSize, record,
                                       static_cast<size_t>(data->recordLength));
    // Keeps the first failure but goes on copying, so the row can be partly filled when an error
    // is returned.
    if (result == kHistOk) result = copied;
  }
  return result;
}

int Print_ZIL_HistoryData(const ZIL_HistoryData* data) {
  if (data == nullptr) {
    LOQ1_TRACE(loq1::kError, "Input parm histdata is NULL");
    return kHistBadArgument;
  }
  // Skips the walk over the list when nothing would be written.
  if (!LOQ1_On(loq1::kDetail)) return kHistOk;
  // The precisions stop the output at the array's last usable character even when a name has no
  // terminator.
  LOQ1_TRACE(loq1::kDetail,
             "ZIL_HistoryData @%p: columnList=%p, tablename=%.12s, SourceFileName=%.256s, "
             "MetaFileName=%.256s, fpSourceFile=%p, fpMetaFile=%p, recordLength=%d, "
             "request_type=%d\n",
             static_cast<const void*>(data), static_cast<void*>(data->columnList), data->tablename,
             data->SourceFileName, data->MetaFileName, static_cast<void*>(data->fpSourceFile),
             static_cast<void*>(data->fpMetaFile), data->recordLength, data->request_type);
  if (data->columnList == nullptr) return kHistOk;
  LinkedListIter it(data->columnList);
  while (void* value = it.Next()) {
    auto* c = static_cast<HistColumn*>(value);
    LOQ1_TRACE(loq1::kDetail,
               "HistColumn @%p: colname=%s, length=%d, rowoffset=%d, mfoffset=%d, colflag=%d, "
               "type=%d\n",
               static_cast<void*>(c), c->colname, c->length, c->rowoffset, c->mfoffset, c->colflag,
               c->type);
  }
  return kHistOk;
}

// With duplicates the first entry wins. The pointer still belongs to the list and is valid as long
// as its entry.
HistColumn* findColumn(LinkedList* columns, const char* name) {
  if (columns == nullptr || name == nullptr) return nullptr;
  LinkedListIter it(columns);
  while (void* value = it.Next()) {
    auto* column = static_cast<HistColumn*>(value);
    if (std::strcmp(column->colname, name) == 0) return column;
  }
  return nullptr;
}

int GetColumnInfo(LinkedList* columns, const char* name, int* length, int* rowOffset,
                  int* metaOffset, int* type) {
  if (length == nullptr || rowOffset == nullptr || metaOffset == nullptr || type == nullptr) {
    return kHistBadArgument;
  }
  HistColumn* column = findColumn(columns, name);
  // The four outputs are left untouched when the column is missing.
  if (column == nullptr) {
    LOQ1_TRACE(loq1::kError, "history column %s not found!", name != nullptr ? name : "(null)");
    return kHistColumnNotFound;
  }
  *length = column->length;
  *rowOffset = column->rowoffset;
  *metaOffset = column->mfoffset;
  *type = column->type;
  return kHistOk;
}

// Leaves the row offset alone, as that is the caller's choice and not part of the meta-file.
void SetColumnInfo(LinkedList* columns, const char* name, int length, int metaOffset, int flag,
                   int type) {
  HistColumn* column = findColumn(columns, name);
  if (column == nullptr) return;
  column->length = length;
  column->mfoffset = metaOffset;
  column->colflag = flag;
  column->type = type;
}
