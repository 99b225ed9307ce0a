// Reader of history files and their meta-files.
//
// A history file is a flat file of fixed-length binary records with no header. Its meta-file
// (by convention the history file's name with ".hdr" appended) holds one line that describes the
// record, descriptors separated by single TAB characters:
//
//   name(type,offset,length)[\tname(type,offset,length)...]
//
// name is [table "."] column, at most 49 characters; the column is the text after the first ".",
// upper-cased and cut to 12 characters. type is one of the names of historyTypeCode (anything
// else is code 0); offset and length are decimal numbers of at most 9 characters. The record
// length is the offset plus length of the LAST descriptor. Other programs write and read these
// formats: they are kept exactly.
//
// The caller fills a ZIL_HistoryData with the file names, a column list of the columns it wants
// (HistColumn, name in upper case) and the size of its output row; the meta-file then fills each
// listed column's place in the record, and every record read copies the listed columns into the
// row. Nothing read from either file can make a copy leave the record or the row: a descriptor
// of a listed column that ends beyond the record, or whose column would end beyond the row, is a
// parse error.
//
// One ZIL_HistoryData serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "framework/base/linked_list.h"

// Results of every operation.
constexpr int kHistOk = 0;
constexpr int kHistBadArgument = 1;  // also every meta-file parse error
constexpr int kHistColumnNotFound = 2;
constexpr int kHistEndOfFile = 11;
constexpr int kHistFileError = 3001;

// File selectors of ZIL_OpenHistoryFiles and ZIL_CloseHistoryFiles.
constexpr uint16_t kHistMetaFile = 1;
constexpr uint16_t kHistSourceFile = 2;

// Limits of the meta-file's texts.
constexpr size_t kHistMaxNameLength = 49;     // a descriptor's name, table part included
constexpr size_t kHistMaxColumnLength = 12;   // a column name as kept
constexpr size_t kHistMaxTypeLength = 12;     // a type name
constexpr size_t kHistMaxNumberLength = 9;    // an offset or length text
constexpr int kHistMetaLineSize = 4001;       // buffer of ZIL_SetupSampleMetafile (4000 characters)

// One descriptor of a meta-file line as written, "name(type,offset,length)": views into the line,
// no limit applied.
struct HistMetaText {
  std::string_view name;
  std::string_view type;
  std::string_view offset;
  std::string_view length;
};

// What HistMetaScanner::Next found at its place in the line.
enum class HistMetaScan {
  kDescriptor,     // a whole descriptor; the scanner stands just after its ")"
  kNoOpenParen,    // no "(" in the rest of the line
  kNoFirstComma,   // a "(" but no "," after it: `type` holds the rest of the line
  kNoSecondComma,  // `type` and `offset` (the rest of the line) are set
  kNoCloseParen,   // `type`, `offset` and `length` (the rest of the line) are set
};

// Walks a meta-file line one descriptor at a time. The name is the text before the next "(", the
// type runs to the next ",", the offset to the next ",", the length to the next ")". What stands
// between two descriptors is the caller's rule: it looks at rest() and skips the separator.
// Readers with their own limits (the history converter, ZIL_parseMetaBuffer) share this scanner.
class HistMetaScanner {
 public:
  explicit HistMetaScanner(std::string_view line) : rest_(line) {}
  // Reads the descriptor at the current place into `text` (partly, for the failures).
  HistMetaScan Next(HistMetaText* text);
  // What follows the last descriptor read (or the whole line before the first).
  std::string_view rest() const { return rest_; }
  // Steps over one separator character.
  void SkipSeparator() {
    if (!rest_.empty()) rest_.remove_prefix(1);
  }

 private:
  std::string_view rest_;
};

// A meta-file offset or length: leading blanks, an optional sign, digits; what follows the digits
// is ignored and text without digits reads as 0. False for a negative number or one above
// INT32_MAX (the value is then not set).
bool ZIL_ReadMetaNumber(std::string_view text, int64_t* value);

// The type code of a type name: "struct" 0, "int" 1, "uint" 2, "long" 3, "ulong" 4, "short" 5,
// "ushort" 6, "float" 7, "double" 8, "char" 9, "string" 10, "byte" and "bitstring" 11, "utf8" 12,
// "user defined" 13; compared exactly; any other text gives 0.
int historyTypeCode(const char* name, size_t length);

// One wanted column: where it lies in the record (from the meta-file) and where it goes in the
// caller's row.
class HistColumn {
 public:
  // The name is cut to 12 characters; the WRITETIME flag starts at 0.
  HistColumn(const char* name, int length, int rowOffset, int metaOffset, int type);

  char colname[kHistMaxColumnLength + 1];
  int32_t length;
  int32_t rowoffset;
  int32_t mfoffset;
  int32_t colflag;  // 1 for the column named WRITETIME
  int32_t type;
};

// A column list whose element deleter deletes the HistColumn (owned by the list).
LinkedList* ZIL_NewHistColumnList();

struct ZIL_HistoryData {
  LinkedList* columnList;  // of HistColumn; owned by the caller
  char tablename[13];
  char SourceFileName[257];
  char MetaFileName[257];
  FILE* fpSourceFile;      // open history file, or null
  FILE* fpMetaFile;        // open meta-file, or null
  int32_t recordLength;    // 0 until a parse succeeds
  int32_t request_type;    // the caller's; printed only
  int32_t rowLength;       // bytes of the caller's output row: every listed column ends within it
};

// Opens MetaFileName ("r") into fpMetaFile or SourceFileName ("rb") into fpSourceFile. 0; 1 for
// another selector or a name without its terminator; 3001 when the open fails.
int ZIL_OpenHistoryFiles(ZIL_HistoryData* data, uint16_t file);
// Closes the selected file if one is open and clears its pointer; a failing close is only traced.
// 0, or 1 for another selector.
int ZIL_CloseHistoryFiles(ZIL_HistoryData* data, uint16_t file);
// Reads one line (at most size - 1 characters, line feed included) from fpMetaFile. 0; 3001 (and
// an empty buffer) when nothing can be read; 1 without an open meta-file or buffer.
int ZIL_ReadMetafileRecord(ZIL_HistoryData* data, char* buffer, int size);
// Parses a meta-file line: updates every listed column that a descriptor names and sets
// recordLength. 1 on a parse error, with nothing updated and recordLength 0.
int ZIL_parseMetaBuffer(const char* text, ZIL_HistoryData* data);
// Opens the meta-file, reads its first line (at most 4000 characters; a longer line is a parse
// error), parses it and closes the file. The first failure.
int ZIL_SetupSampleMetafile(ZIL_HistoryData* data);
// Reads one record of recordLength bytes into `record` (of `recordSize` bytes). 0; 11 at the end
// of the file (a trailing partial record is not a record); 3001 on a read error; 1 before a
// successful parse, without an open history file, or when the buffer is smaller than a record.
int ZIL_ReadHistoryRecord(ZIL_HistoryData* data, char* record, size_t recordSize);
// Copies one column from the record into the row. A WRITETIME column of 16 characters or more
// first gets "00000" in place of its seconds and milliseconds, in the record itself. 0, or 1 when
// the column does not lie within both buffers (nothing is copied).
int ZIL_CopyHistoryColumn(const HistColumn* column, char* row, size_t rowSize, char* record,
                          size_t recordSize);
// Reads one record, then copies every listed column into the row (of rowLength bytes), in list
// order through `columns`, an iterator over the column list. The record's result when it is not
// 0; otherwise the first failing copy's, or 0.
int ZIL_ReadHistoryRow(ZIL_HistoryData* data, char* row, char* record, size_t recordSize,
                       LinkedListIter* columns);
// Traces the record's fields and columns (detail trace). 1 and an error trace for a null record.
int Print_ZIL_HistoryData(const ZIL_HistoryData* data);

// The named column's values; 2 (traced) when the list has no such column.
int GetColumnInfo(LinkedList* columns, const char* name, int* length, int* rowOffset,
                  int* metaOffset, int* type);
// The first column whose name equals `name` exactly (case-sensitive), or null.
HistColumn* findColumn(LinkedList* columns, const char* name);
// Updates the named column; does nothing when the list has none.
void SetColumnInfo(LinkedList* columns, const char* name, int length, int metaOffset, int flag,
                   int type);
