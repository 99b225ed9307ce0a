// The attribute-name table of rolvex: which attribute name (Group.Attribute) belongs to a history
// column TABLE.COLUMN, from the ATR attribute files that the agent writes.
//
// Every file of the directory whose name contains "atr" in either case is read, in sorted name
// order. A line is: leading tabs and backspaces, a four-character keyword, one separator
// character, further blanks, the value to the end of the line (a final carriage return dropped,
// trailing blanks and tabs removed, cut at kMaxValue characters). Lines shorter than five
// characters carry nothing; so do keywords other than "entr", "name", "tabl" and "colu" ("//"
// comments among them). Lines are read whole, up to kMaxLine bytes (the rest of a longer line is
// skipped, never read as a line of its own).
//
// Entries: "entr" and the end of each file close the entry being read; an entry with a column and
// an attribute name adds a record with the entry's "tabl", or else the file's (the last "tabl" of
// the file so far). The attribute name stays for the next entries of the run; column and entry
// table are forgotten. Keys are the full table and column names, compared ignoring case.
//
// Everything is reported on `out` (the converter's standard output); no failure ends the run:
// the table then stays empty and names are left as they are. One thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace history {

class AttributeNameTable {
 public:
  static constexpr size_t kMaxValue = 65;      // a value is cut after this many characters
  static constexpr size_t kMaxAttribute = 64;  // an attribute name as kept
  static constexpr size_t kMaxLine = 1 << 20;  // bytes of one ATR line read

  // Builds the table once (later calls do nothing). `attrlib` is the value of ATTRLIB, or null
  // when it is not set (the directory is then "./ATTRLIB/").
  void Build(const char* attrlib, std::FILE* out);

  // The attribute name for a TABLE.COLUMN name (case ignored), or null when there is none.
  const std::string* Find(std::string_view name) const;

  // Every (key, attribute name) pair, in key order.
  std::vector<std::pair<std::string, std::string>> Entries() const;

  bool built() const { return built_; }
  size_t size() const { return keys_.size(); }

 private:
  struct Record {
    std::string attribute;
    std::string key;  // table "." column
  };

  bool ReadFile(const std::string& path, std::string* attribute, std::FILE* out);

  bool built_ = false;
  std::vector<Record> records_;
  std::vector<size_t> keys_;  // indices into records_, sorted by key ignoring case
};

}  // namespace history
