// The reader of ATR attribute files into the catalogue (catalog.h).
//
// An ATR file is a text file of keyword lines: a four-character keyword, a blank, and a value to
// the end of the line (further blanks before the value are skipped). An entry begins with "entr"
// (ATTR or HIDDEN); the reader takes "name" (Group.Attribute), "appl", "tabl" (both stay for the
// following entries of the file), "colu", "type", "slng", "scal", "opgr" and the enumeration
// pairs "vale"/"vali", and ignores every other line. A keyword matches when its first letter is as
// written (lower case) and its next three match ignoring case, whatever follows them ("names x" is
// a name line, "NAME x" is not).
//
// Each finished entry with a column and an attribute name adds a column to the table
// APPLICATION.TABLE (created with the entry's object name and the file name as listed when new),
// unless it is left out: a HIDDEN entry, an "opgr 0" entry (except for the applications Y6HUB,
// ZEL and ZAR), a name with two points, or an "entr" value other than ATTR or HIDDEN; the
// applications Y6HUB and ZAR keep an entry with exactly one of those reasons.
//
// Bad input never stops a file: lines longer than 1023 characters are cut there (the rest of the
// line is dropped, never read as a line of its own), a line ends at a zero byte, blanks and
// carriage returns around values are removed, unknown type numbers are traced and leave the
// type as it is, broken enumeration pairs are dropped, a file that does not open is traced and the
// other files are read.
//
// One parser fills one catalogue and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websvc/catalog.h"

class AttributeFileParser {
 public:
  // The longest line kept, without its end.
  static constexpr size_t kMaxLine = 1023;
  // What the reader keeps of each text.
  static constexpr size_t kMaxApplication = 9;
  static constexpr size_t kMaxTable = 11;
  static constexpr size_t kMaxColumn = 11;
  static constexpr size_t kMaxName = 79;

  // The parser adds to `catalog`, which must outlive it.
  explicit AttributeFileParser(WSQL_Catalog& catalog);
  virtual ~AttributeFileParser();
  AttributeFileParser(const AttributeFileParser&) = delete;
  AttributeFileParser& operator=(const AttributeFileParser&) = delete;

  // Reads one file: 0, or 8 when it does not open. `directory` null: getDirectory().
  int parseFile(const char* directory, const std::string& fileName);
  // Reads every file whose name contains "atr" or "ATR" in `directory`, or with null in each
  // directory that QV_ATTRLIB (else ATTRLIB, else ".") names, several separated by ":". Files are
  // read in name order, directory by directory. The result is that of the last file read (0 when
  // none); a directory that cannot be listed gives 8 with the error trace, and the others are
  // still read.
  int parseDir(const char* directory);

  int openFile(const std::string& path);
  // One line without its end into `line`: 0; 5 at the end of the file; 2 when no file is open.
  int readLine(std::string& line);
  int closeFile();

  // "QV_ATTRLIB" when that variable is set, else "ATTRLIB".
  std::string getEnvName() const;
  // The value of QV_ATTRLIB, else of ATTRLIB, else ".".
  std::string getDirectory() const;
  // "directory/fileName"; `directory` null: getDirectory().
  std::string getFullName(const char* directory, const std::string& fileName) const;

  // Hands the line's value to its keyword's handler; 0 for an ignored line.
  int parseLine(std::string_view line);
  // Ends the entry being read: 0 when it was added or left out, 5 when none is pending (no column
  // or no attribute name), 7 when the table or column could not be added.
  int doPending();
  int doUnknown(std::string_view line, std::string_view value);
  int doEntry(std::string_view value);
  int doAttribute(std::string_view value);
  int doColumn(std::string_view value);
  int doTable(std::string_view value);
  int doType(std::string_view value);
  int doLength(std::string_view value);
  int doApplication(std::string_view value);
  int doOperationGroup(std::string_view value);
  int doVale(std::string_view value);
  int doVali(std::string_view value);
  int doScale(std::string_view value);

 private:
  void clearState();
  void resetEntry();
  // One "vale" (shownName) or "vali" line: starts a pending enumeration or completes it; a pending
  // one that gets a second text of the same kind is dropped.
  int pairEnumeration(std::string_view value, bool shownName);

  WSQL_Catalog& catalog_;
  // The file being read, as listed: the source file of the tables it creates.
  std::string sourceFile_;
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;

  // Parse state. Application, table and object name stay for the following entries of a file.
  std::string application_;
  std::string objectName_;
  std::string tableName_;
  std::string attributeName_;
  std::string columnName_;
  int32_t length_ = 4;
  int32_t typeCode_ = 0;
  int32_t skipCount_ = 0;
  int32_t scale_ = 0;
  std::vector<WSQL_Enum> enumerations_;
  std::optional<WSQL_Enum> pendingEnum_;
};
